#include "cloudreg/Registration.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

#include "cloudreg/Error.h"
#include "registration/RegistrationSolver.h"

namespace cloudreg {

namespace {

void checkData(const Point3* data, size_t count) {
    if (count == 0 || data == nullptr) {
        throw InvalidCloud("data", "it holds no points");
    }
    if (count > static_cast<size_t>(INT32_MAX)) {
        throw InvalidCloud("data", "it holds more than 2147483647 points");
    }
    for (size_t i = 0; i < count; ++i) {
        const Point3& p = data[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            throw InvalidCloud("data", "point " + std::to_string(i + 1) + " has a coordinate that is not finite");
        }
    }
}

}  // namespace

RegistrationResult registerCloud(const Model& model, const Point3* data, size_t count,
                                 const SearchSettings& settings, SearchObserver* observer) {
    checkSearchSettings(settings);
    checkData(data, count);
    const int32_t dataCount = static_cast<int32_t>(count);
    checkInlierCount(settings, dataCount);

    const std::clock_t start = std::clock();
    RegistrationResult result;
    {
        RegistrationSolver solver(model.data(), data, dataCount, settings, observer);
        solver.searchRotation();
        result.pose = solver.optimalPose();
        result.error = solver.optimalError;
        result.lowerBound = solver.stopLowerBound;
        result.epsilon = solver.sseThreshold();
        result.stoppedBy = solver.stoppedBy;
        result.dataCount = dataCount;
        result.inlierCount = solver.inlierCount();
        result.statistics = solver.statistics;
    }
    result.seconds = static_cast<double>(std::clock() - start) / static_cast<double>(CLOCKS_PER_SEC);
    if (observer != nullptr) {
        observer->stopped(result);
    }
    return result;
}

}  // namespace cloudreg
