#include <iostream>
#include <new>

#include "app/Driver.h"

int main(int argc, char** argv) {
    // The engine reports its own failures as exceptions that runTool turns
    // into one line and a status. An ordinary allocation that the machine
    // cannot satisfy (a huge cloud or buffer) is the one other exception that
    // can arrive, and it ends the run with one line too, instead of an abort.
    try {
        return cloudreg::runTool(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "ERROR: Out of memory: a point cloud or a buffer of the registration is too large for this machine"
                  << std::endl;
        return 1;
    }
}
