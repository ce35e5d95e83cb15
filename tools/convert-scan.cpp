// convert-scan IN OUT: reads a scan file and writes it again in the format of
// OUT's extension, unmoved; for turning the shipped examples into PLY and PCD.

#include <cstdio>
#include <cstring>

#include "scanio/ScanFile.h"

namespace {

const char* const kUsage =
    "usage: convert-scan IN OUT\n"
    "\n"
    "Reads the scan IN and writes it, unmoved, in the format of OUT's extension.\n"
    "Formats, by extension (either case):\n"
    "  .ply .pcd .xyz .pts  point clouds (a .ply with faces is a mesh)\n"
    "  .obj .stl .off       meshes (written only from a mesh)\n"
    "  .txt                 a point count, then x y z per point\n"
    "Exit status: 0 converted, 1 a file that could not be read or written, 2 a\n"
    "malformed command line.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const cloudreg::RigidTransform identity = cloudreg::identityTransform();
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
