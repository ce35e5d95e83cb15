/*
 * Turns the text of CLOUDREG_THREADS into a thread count and reports a bad value as text instead
 * of throwing; threads stays 0 unless a valid count was read.
 */
#include "app/ThreadSetting.h"

#include <cstdlib>

namespace cloudreg {

std::string readThreadSetting(const char* value, int32_t& threads) {
    threads = 0;
    if (value == nullptr) {
        return std::string();
    }
    const std::string text(value);
    const std::string expected = "must be a whole number from 1 to " + std::to_string(kMostThreads);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return expected;
    }
    // Leading zeros are harmless; the digits after them decide. Counting
    // them first keeps a long run of digits from overflowing.
    const size_t first = text.find_first_not_of('0');
    // "0008" leaves one digit and reads as 8, "000" has none left and is refused, and "12345" is
    // refused before stol sees it.
    if (first == std::string::npos || text.size() - first > 4) {
        return expected;
    }
    const int32_t count = static_cast<int32_t>(std::stol(text.substr(first)));
    if (count < 1 || count > kMostThreads) {
        return expected;
    }
    threads = count;
    return std::string();
}

std::string readThreadEnvironment(int32_t& threads) {
    const char* value = std::getenv("CLOUDREG_THREADS");
    const std::string problem = readThreadSetting(value, threads);
    // An unset variable gives no problem text, so value is not null where the message uses it.
    return problem.empty() ? problem
                           : "Invalid environment setting CLOUDREG_THREADS=" + std::string(value) + ": " + problem;
}

}  // namespace cloudreg
