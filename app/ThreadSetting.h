#pragma once

#include <cstdint>
#include <string>

#include "cloudreg/Settings.h"  // kMostThreads

namespace cloudreg {

// The thread count given by the value of CLOUDREG_THREADS, or null when it is
// not set: 0, meaning every processor the process may run on, for null;
// otherwise the whole number it holds, from 1 to kMostThreads, written with
// digits alone. Gives the empty text on success and otherwise what is wrong,
// in words that follow "Invalid environment setting CLOUDREG_THREADS=...: ".
std::string readThreadSetting(const char* value, int32_t& threads);

// The same for this process's own CLOUDREG_THREADS; the text on failure is
// the whole sentence, "Invalid environment setting CLOUDREG_THREADS=...: ...".
std::string readThreadEnvironment(int32_t& threads);

}  // namespace cloudreg
