/*
 * Holds the help text and turns the command line into run arguments by position, leaving the
 * default in place for each one not given. Neither the files nor the sign of the count is checked
 * here.
 */
#include "app/Arguments.h"

#include "config/NumberText.h"

namespace cloudreg {

// The statuses 253 to 255 are what a shell sees of the driver's -3 to -1, since only the low eight
// bits of an exit status survive: -3 + 256 = 253. The defaults named here repeat those of
// RunArguments, so the two must change together.
const char* const kUsage =
    "Usage: cloudreg [MODEL [DATA [COUNT [CONFIG [RESULT]]]]]\n"
    "       cloudreg --help | -h | --version\n"
    "\n"
    "Registers the DATA point cloud against the MODEL cloud: the rotation and\n"
    "translation that bring DATA onto MODEL with the least trimmed error,\n"
    "searched globally within the cubes of the configuration file.\n"
    "\n"
    "Arguments, by position (later ones need the earlier ones):\n"
    "  MODEL   model point file (default model.txt)\n"
    "  DATA    data point file (default data.txt)\n"
    "  COUNT   number of data points to use, the first ones of DATA; 0 or\n"
    "          absent for all of them (default 0)\n"
    "  CONFIG  configuration file of \"key = value\" lines (default config.txt)\n"
    "  RESULT  result file written at the end: the time, the rotation's three\n"
    "          rows, the translation (default output.txt)\n"
    "A point file holds the number of points, then x y z for each point.\n"
    "\n"
    "Environment:\n"
    "  CLOUDREG_THREADS  threads to use, 1 to 1024; unset for every processor\n"
    "\n"
    "Exit status:\n"
    "  0    registered, result written\n"
    "  1    the engine failed (out of memory, a numerical fault)\n"
    "  253  the result file cannot be written\n"
    "  254  the configuration file or a setting cannot be used\n"
    "  255  a point file cannot be read or its cloud cannot be used\n"
    "\n"
    "The settings, their limits and how to judge a result: README.md.\n";

RunArguments parseArguments(int argc, const char* const* argv) {
    RunArguments arguments;
    // Position k is given when the count, program name included, exceeds k.
    if (argc > 1) arguments.modelFName = argv[1];
    if (argc > 2) arguments.dataFName = argv[2];
    // With argc 4, the program name and three arguments, CONFIG and RESULT keep their defaults.
    // The driver takes a count of 0 or below as all points.
    if (argc > 3) arguments.NdDownsampled = saturatingInteger(argv[3]);
    if (argc > 4) arguments.configFName = argv[4];
    if (argc > 5) arguments.outputFName = argv[5];
    return arguments;
}

}  // namespace cloudreg
