// Prints the configuration keys as entries of a libFuzzer dictionary, so the
// fuzzer's words are the reader's own; fuzz/run adds them to config.dict.

#include <cstdio>

#include "config/SettingKeys.h"

int main() {
    std::printf("# The configuration keys, from config/SettingKeys.h.\n");
    for (const char* known : cloudreg::kSettingKeys) {
        std::printf("\"%s\"\n", known);
    }
    std::printf("\"%s\"\n", cloudreg::keys::kGridCache);
    return 0;
}
