#pragma once

#include <cstdint>
#include <string>

namespace cloudreg {

// The five positional run arguments.
struct RunArguments {
    std::string modelFName = "model.txt";
    std::string dataFName = "data.txt";
    int32_t NdDownsampled = 0;  // as parsed: 0 when absent, a negative value unchanged
    std::string configFName = "config.txt";
    std::string outputFName = "output.txt";
};

// The run arguments from the positional command line, defaults for those not
// given. Arguments after the fifth are ignored; the third is read like atoi,
// saturating beyond 32 bits.
RunArguments parseArguments(int argc, const char* const* argv);

// The --help text: the arguments, the environment and the exit statuses.
extern const char* const kUsage;

}  // namespace cloudreg
