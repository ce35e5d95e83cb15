/*
 * Passes the command line to runMerge, whose status becomes the exit code.
 */
#include "app/merge/MergeDriver.h"

int main(int argc, char** argv) { return cloudreg::mergeapp::runMerge(argc, argv); }
