#pragma once

// One run of the tool: arguments, settings, point files, grid, registration,
// console report and result file. Gives the process exit status: 0 after a
// complete run, -3 when the result file cannot be written. The earlier
// failures (configuration -2, point files -1) end the process where they are
// found.
int runTool(int argc, const char* const* argv);
