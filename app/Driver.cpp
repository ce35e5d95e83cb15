#include "app/Driver.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

#include "app/Arguments.h"
#include "app/PointFile.h"
#include "config/Settings.h"
#include "registration/RegistrationSolver.h"

namespace {

// Processor seconds between two clock readings. The difference keeps the full
// width of clock_t: narrowing it to 32 bits would wrap after about 36 minutes
// of processor time at a microsecond tick.
double secondsBetween(std::clock_t start, std::clock_t end) {
    return static_cast<double>(end - start) / static_cast<double>(CLOCKS_PER_SEC);
}

// The grid is fitted around the model's bounding box; a model whose points
// all coincide leaves that box, and so the grid, without extent.
bool allPointsCoincide(const PointCloud& cloud) {
    const Point3& first = cloud.points[0];
    for (const Point3& p : cloud.points) {
        if (p.x != first.x || p.y != first.y || p.z != first.z) {
            return false;
        }
    }
    return true;
}

// A requested count above what the data file holds would make the solver read
// past the end of the cloud, so the file's own count is used instead.
int32_t effectiveDataCount(int32_t NdDownsampled, const PointCloud& data, const std::string& dataFName) {
    if (NdDownsampled <= 0) {
        return data.count;
    }
    if (NdDownsampled > data.count) {
        std::cerr << "Warning: NdDownsampled " << NdDownsampled << " is more than the " << data.count
                  << " points of data file '" << dataFName << "'; using all " << data.count << std::endl;
        return data.count;
    }
    return NdDownsampled;
}

void writeMatrixValue(std::ostream& out, double value) {
    char field[64];
    std::snprintf(field, sizeof field, "%12.7f ", value);
    out << field;
}

// Seven lines: the registration time, the three rotation rows, the three
// translation values. Written only after the registration has succeeded, so a
// failed run never truncates an earlier result. Gives false when the file
// cannot be opened or the data did not reach it.
bool writeResultFile(const std::string& outputFName, double seconds, const DenseMatrix& rotation,
                     const DenseMatrix& translation) {
    std::ofstream file(outputFName);
    if (!file.is_open()) {
        return false;
    }
    file << seconds << '\n';
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            writeMatrixValue(file, rotation.data[r][c]);
        }
        file << '\n';
    }
    for (int r = 0; r < 3; ++r) {
        writeMatrixValue(file, translation.data[r][0]);
        file << '\n';
    }
    file.close();
    return !file.fail();
}

}  // namespace

int runTool(int argc, const char* const* argv) {
    RegistrationSolver solver;

    std::string modelFName;
    std::string dataFName;
    int32_t NdDownsampled = 0;
    std::string configFName;
    std::string outputFName;
    parseArguments(argc, argv, modelFName, dataFName, NdDownsampled, configFName, outputFName);

    loadSettings(solver, configFName);
    // Checked before the point files are read, so that a mistyped setting is
    // reported at once rather than after loading large clouds.
    rejectSettingProblem(findGridSettingProblem(solver, configFName));
    rejectSettingProblem(findSearchSettingProblem(solver, configFName));

    const PointCloud model = loadPointFile(modelFName);
    if (allPointsCoincide(model)) {
        rejectPointFile(modelFName, "all points coincide, so the distance grid would have no extent");
    }
    const PointCloud data = loadPointFile(dataFName);
    solver.modelCount = model.count;
    solver.modelPoints = model.points.data();
    solver.dataCount = data.count;
    solver.dataPoints = data.points.data();

    const int32_t dataCount = effectiveDataCount(NdDownsampled, data, dataFName);
    // The trimmed count depends on the final data count, and a run without a
    // single inlier has no error to minimise; found before the grid is built.
    rejectSettingProblem(findTrimSettingProblem(solver, dataCount, configFName));

    std::cout << "Building Distance Transform..." << std::flush;
    const std::clock_t buildStart = std::clock();
    solver.buildDistanceTransform();
    const std::clock_t buildEnd = std::clock();
    std::cout << secondsBetween(buildStart, buildEnd) << "s (CPU)" << std::endl;

    solver.dataCount = dataCount;
    std::cout << "Model ID: " << modelFName << " (" << solver.modelCount << "), Data ID: " << dataFName << " ("
              << solver.dataCount << ")" << std::endl;

    std::cout << "Registering..." << std::endl;
    const std::clock_t registrationStart = std::clock();
    solver.initialize();
    solver.searchRotation();
    solver.clear();
    const std::clock_t registrationEnd = std::clock();
    const double registrationSeconds = secondsBetween(registrationStart, registrationEnd);

    std::cout << "Optimal Rotation Matrix:" << std::endl;
    std::cout << solver.optimalRotation << std::endl;
    std::cout << "Optimal Translation Vector:" << std::endl;
    std::cout << solver.optimalTranslation << std::endl;
    std::cout << "Finished in " << registrationSeconds << std::endl;

    // A result that cannot be stored is a failed run: the caller would
    // otherwise go on with an old file or none, believing it current.
    if (!writeResultFile(outputFName, registrationSeconds, solver.optimalRotation, solver.optimalTranslation)) {
        std::cerr << "Unable to open result file '" << outputFName << "'" << std::endl;
        return -3;
    }
    return 0;
}
