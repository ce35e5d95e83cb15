#pragma once

namespace cloudreg {

// One run of the tool: arguments, settings, point files, grid, registration,
// console report and result file. Gives the process exit status: 0 after a
// complete run, -2 for a configuration file that cannot be read or a setting
// the engine refuses, -1 for a point file that cannot be read or a cloud the
// engine refuses, -3 when the result file cannot be written, 1 for a failure
// inside the engine (memory, a matrix error), each after one line that says
// what went wrong.
int runTool(int argc, const char* const* argv);

}  // namespace cloudreg
