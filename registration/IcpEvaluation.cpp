#include <cstddef>

#include "registration/RegistrationSolver.h"
#include "registration/TrimmedError.h"

namespace cloudreg {

float RegistrationSolver::refineWithIcp(RigidTransform& pose) {
    const int svdFailures =
        icp_.run(dataPoints_, static_cast<uint32_t>(dataCount_), pose, icp_.maxIterations, icp_.convergenceThreshold);
    for (int i = 0; i < svdFailures; ++i) {
        observer_.svdNotConverged();
    }

    // The engine's own nearest-neighbour error is not comparable with the
    // search's errors; the refined pose is scored with the grid instead, the
    // way the searches score every pose.
    return scorePose(pose);
}

float RegistrationSolver::scorePose(const RigidTransform& pose) {
    statistics_.gridLookups += dataCount_;
    return scorePoseInto(pose, scratch_.distances.data());
}

float RegistrationSolver::scorePoseInto(const RigidTransform& pose, float* distances) const {
    const std::array<double, 4>& r0 = pose[0];
    const std::array<double, 4>& r1 = pose[1];
    const std::array<double, 4>& r2 = pose[2];
    for (int i = 0; i < dataCount_; ++i) {
        const double x = static_cast<double>(dataPoints_[i].x);
        const double y = static_cast<double>(dataPoints_[i].y);
        const double z = static_cast<double>(dataPoints_[i].z);
        // The pose is applied in double, as it was refined, and only the moved
        // point is rounded to the grid's single precision.
        const float qx = static_cast<float>(((x * r0[0] + y * r0[1]) + z * r0[2]) + r0[3]);
        const float qy = static_cast<float>(((x * r1[0] + y * r1[1]) + z * r1[2]) + r1[3]);
        const float qz = static_cast<float>(((x * r2[0] + y * r2[1]) + z * r2[2]) + r2[3]);
        distances[i] = grid_.distanceAt(qx, qy, qz);
    }
    return trimmedError(distances, dataCount_, trim_.inliers, trim_.enabled);
}

}  // namespace cloudreg
