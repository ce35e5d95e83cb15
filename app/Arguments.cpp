#include "app/Arguments.h"

#include <cstdlib>
#include <limits>

int32_t leadingInteger(const char* text) {
    // strtol reads the same prefix as atoi but, unlike atoi, has a defined
    // result for digits that overflow; saturating keeps an absurd count
    // absurd instead of wrapping it into a plausible one.
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

void parseArguments(int argc, const char* const* argv, std::string& modelFName, std::string& dataFName,
                    int32_t& NdDownsampled, std::string& configFName, std::string& outputFName,
                    std::ostream& out) {
    modelFName = "model.txt";
    dataFName = "data.txt";
    NdDownsampled = 0;
    configFName = "config.txt";
    outputFName = "output.txt";

    // Position k is given when the count, program name included, exceeds k.
    if (argc > 1) modelFName = argv[1];
    if (argc > 2) dataFName = argv[2];
    if (argc > 3) NdDownsampled = leadingInteger(argv[3]);
    if (argc > 4) configFName = argv[4];
    if (argc > 5) outputFName = argv[5];

    out << "INPUT:" << std::endl;
    out << "(modelFName)->(" << modelFName << ")" << std::endl;
    out << "(dataFName)->(" << dataFName << ")" << std::endl;
    out << "(NdDownsampled)->(" << NdDownsampled << ")" << std::endl;
    out << "(configFName)->(" << configFName << ")" << std::endl;
    out << "(outputFName)->(" << outputFName << ")" << std::endl;
    out << std::endl;
}
