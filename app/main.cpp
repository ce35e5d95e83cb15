#include <iostream>
#include <new>

#include "app/Driver.h"

int main(int argc, char** argv) {
    // Nothing in the tool throws on purpose; an allocation that the machine
    // cannot satisfy (a huge cloud or buffer) is the one exception that can
    // arrive, and it ends the run with one line instead of an abort.
    try {
        return runTool(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "ERROR: Out of memory: a point cloud or a buffer of the registration is too large for this machine"
                  << std::endl;
        return 1;
    }
}
