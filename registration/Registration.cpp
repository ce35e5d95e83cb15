/*
 * Validates a registration's inputs, runs one solver over them and gathers the outcome into a
 * single result. The overload taking raw points checks them, then forwards to the one taking a
 * CheckedRegistration, which does the work. There the rotation search comes first, then the
 * optional separation, then the reading of the solver's state, since the separation can still
 * change the optimum.
 */
#include "cloudreg/Registration.h"

#include <cstdint>
#include <ctime>

#include "registration/ProcessorTime.h"
#include "registration/CloudCheck.h"
#include "registration/RegistrationSolver.h"
#include "registration/SeparationSearch.h"
#include "registration/StrictCertificate.h"

namespace cloudreg {

CheckedRegistration checkRegistration(const Point3* data, size_t count, const Point3* model, size_t modelCount,
                                      const SearchSettings& settings) {
    checkSearchSettings(settings);
    checkCloud("data", data, count);
    const int32_t inliers = checkInlierCount(settings, static_cast<int32_t>(count));
    checkCloud("model", model, modelCount);
    checkDataSpan(data, count, model, modelCount, inliers, settings.mseThreshold);
    return CheckedRegistration(data, count, settings, inliers);
}

RegistrationResult registerCloud(const Model& model, const Point3* data, size_t count, const SearchSettings& settings,
                                 SearchObserver* observer) {
    return registerCloud(model, checkRegistration(data, count, model.data().points.data(), model.size(), settings),
                         observer);
}

RegistrationResult registerCloud(const Model& model, const CheckedRegistration& checked, SearchObserver* observer) {
    const Point3* data = checked.data();
    const SearchSettings& settings = checked.settings();
    const int32_t dataCount = static_cast<int32_t>(checked.count());

    // Started after the checks, so their time is not in the seconds reported.
    const std::clock_t start = std::clock();
    RegistrationResult result;
    {
        // The block destroys the solver before the clock is read: its destructor waits for bounds
        // still being computed ahead, so their processor time is counted and none is running when
        // the observer is told of the end.
        RegistrationSolver solver(model.data(), data, dataCount, settings, observer);
        solver.searchRotation();
        if (settings.separation) {
            // May replace the optimum with a better pose it finds.
            result.separation = separateOptimum(solver, settings);
        }
        result.pose = solver.optimalPose();
        result.error = solver.optimalError();
        result.lowerBound = solver.stopLowerBound();
        result.provenLowerBound = solver.provenLowerBound();
        result.epsilon = solver.tolerance();
        result.stoppedBy = solver.stoppedBy();
        result.dataCount = dataCount;
        // Read from the solver, since a trim estimated during the search can change the count the
        // checks worked out.
        result.inlierCount = solver.inlierCount();
        result.trimEstimate = solver.trimEstimate();
        result.statistics = solver.statistics();
        if (settings.strict) {
            result.strictMargin = solver.strictMargin();
            // Uses the pose and inlier count stored above, so it must follow them.
            result.exactError = exactTrimmedError(model.data(), data, dataCount, result.inlierCount, result.pose);
            // Starts from the proven bound, not from the one the search stopped at.
            result.exactLowerBound = exactLowerBound(result.provenLowerBound, result.inlierCount, result.strictMargin);
            if (settings.separation) {
                result.separation.exactLowerBound =
                    exactLowerBound(result.separation.lowerBound, result.inlierCount, result.strictMargin);
            }
        }
    }
    result.seconds = processorSecondsSince(start);
    if (observer != nullptr) {
        observer->stopped(result);
    }
    return result;
}

}  // namespace cloudreg
