#pragma once

namespace cloudreg::alignapp {

// The whole program: reads the scans, aligns them, writes the outputs, and
// returns the exit status (see the usage text).
int runAlign(int argc, const char* const* argv);

}  // namespace cloudreg::alignapp
