// Registers as build/cloudreg does, through the program's own readers of the
// point files and the configuration file and with all the data points, and
// prints the pose with every bit of its doubles (17 significant digits),
// which the program's result file rounds to seven decimals. The Python tests
// compare cloudreg.register with it bit for bit.
//
// Usage: program-pose MODEL DATA CONFIG
#include <cstdio>
#include <exception>

#include "pointfile/PointFile.h"
#include "cloudreg/cloudreg.h"
#include "config/Settings.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: program-pose MODEL DATA CONFIG\n");
        return 2;
    }
    try {
        const cloudreg::Settings settings = cloudreg::loadSettings(argv[3]).settings;
        cloudreg::PointCloud model = cloudreg::loadPointFile(argv[1]);
        const cloudreg::PointCloud data = cloudreg::loadPointFile(argv[2]);
        const cloudreg::Model built(std::move(model.points), settings.grid);
        const cloudreg::RegistrationResult result = cloudreg::registerCloud(built, data.points, settings.search);
        for (const auto& row : result.pose.rotation) {
            std::printf("%.17g %.17g %.17g\n", row[0], row[1], row[2]);
        }
        std::printf("%.17g %.17g %.17g\n", result.pose.translation[0], result.pose.translation[1],
                    result.pose.translation[2]);
        std::printf("%.9g %.9g\n", static_cast<double>(result.error), static_cast<double>(result.provenLowerBound));
    } catch (const std::exception& failed) {
        std::fprintf(stderr, "program-pose: %s\n", failed.what());
        return 1;
    }
    return 0;
}
