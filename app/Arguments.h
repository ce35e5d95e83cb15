#pragma once

#include <cstdint>
#include <iostream>
#include <string>

// Sets the five run arguments from the positional command line, defaults first
// ("model.txt", "data.txt", 0, "config.txt", "output.txt"), and prints the
// INPUT block on `out`. Arguments after the fifth are ignored.
void parseArguments(int argc, const char* const* argv, std::string& modelFName, std::string& dataFName,
                    int32_t& NdDownsampled, std::string& configFName, std::string& outputFName,
                    std::ostream& out = std::cout);

// The leading decimal integer of `text` after optional white space and sign,
// 0 when there is none ("300abc" gives 300). Values beyond 32 bits saturate.
int32_t leadingInteger(const char* text);
