#pragma once

namespace cloudreg {

// One run of the tool: arguments, settings, point files, grid, registration,
// console report and result file. Gives the process exit status: 0 after a
// complete run (or the usage or version text for --help, -h or --version as
// the one argument), -2 for a configuration file that cannot be read or used
// or a setting the engine refuses, -1 for a point file that cannot be read
// or a cloud the engine refuses, -3 for a result path that names an input or
// where no file can be created (both found before any work) and when the
// result cannot be written at the end, 1 for a failure inside the engine
// (memory, a matrix error), each after one line that says what went wrong.
// Warnings (configuration lines not read, settings missing, a pose outside
// its cube) go to standard error and change nothing else.
int runTool(int argc, const char* const* argv);

}  // namespace cloudreg
