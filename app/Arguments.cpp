#include "app/Arguments.h"

#include "config/NumberText.h"

namespace cloudreg {

RunArguments parseArguments(int argc, const char* const* argv) {
    RunArguments arguments;
    // Position k is given when the count, program name included, exceeds k.
    if (argc > 1) arguments.modelFName = argv[1];
    if (argc > 2) arguments.dataFName = argv[2];
    if (argc > 3) arguments.NdDownsampled = saturatingInteger(argv[3]);
    if (argc > 4) arguments.configFName = argv[4];
    if (argc > 5) arguments.outputFName = argv[5];
    return arguments;
}

}  // namespace cloudreg
