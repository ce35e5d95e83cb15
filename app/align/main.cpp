/*
 * Hands the command line to runAlign and returns its status.
 */
#include "app/align/AlignDriver.h"

int main(int argc, char** argv) { return cloudreg::alignapp::runAlign(argc, argv); }
