// convert-scan IN OUT: reads a scan file and writes it again in the format of
// OUT's extension, unmoved; for turning the shipped examples into PLY and PCD.

#include <cstdio>

#include "scanio/ScanFile.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: convert-scan IN OUT\n");
        return 2;
    }
    const double identity[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    try {
        const cloudreg::scanio::Scan scan = cloudreg::scanio::readScan(argv[1]);
        scan.writeMoved(argv[2], identity);
        std::printf("%s (%s) -> %s\n", argv[1], scan.description().c_str(), argv[2]);
    } catch (const cloudreg::scanio::ScanFileError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
