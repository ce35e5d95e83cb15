#include <cassert>
#include <cstddef>

#include "registration/RegistrationSolver.h"
#include "registration/TrimmedError.h"

namespace cloudreg {

float RegistrationSolver::refineWithIcp(DenseMatrix& rotation, DenseMatrix& translation) {
    assert(rotation.rows == 3 && rotation.cols == 3 && translation.rows == 3 && translation.cols == 1);

    const int svdFailures = icp_.run(dataPoints_, static_cast<uint32_t>(dataCount_), rotation, translation,
                                     icp_.maxIterations, icp_.convergenceThreshold);
    for (int i = 0; i < svdFailures; ++i) {
        observer_.svdNotConverged();
    }

    // The engine's own nearest-neighbour error is not comparable with the
    // search's errors; the refined pose is scored with the grid instead, the
    // way the searches score every pose.
    return scorePose(rotation, translation);
}

float RegistrationSolver::scorePose(const DenseMatrix& rotation, const DenseMatrix& translation) {
    statistics_.gridLookups += dataCount_;
    return scorePoseInto(rotation, translation, scratch_.distances.data());
}

float RegistrationSolver::scorePoseInto(const DenseMatrix& rotation, const DenseMatrix& translation,
                                        float* distances) const {
    const double* const* r = rotation.data;
    const double* const* t = translation.data;
    for (int i = 0; i < dataCount_; ++i) {
        const double x = static_cast<double>(dataPoints_[i].x);
        const double y = static_cast<double>(dataPoints_[i].y);
        const double z = static_cast<double>(dataPoints_[i].z);
        // The pose is applied in double, as it was refined, and only the moved
        // point is rounded to the grid's single precision.
        const float qx = static_cast<float>(((x * r[0][0] + y * r[0][1]) + z * r[0][2]) + t[0][0]);
        const float qy = static_cast<float>(((x * r[1][0] + y * r[1][1]) + z * r[1][2]) + t[1][0]);
        const float qz = static_cast<float>(((x * r[2][0] + y * r[2][1]) + z * r[2][2]) + t[2][0]);
        distances[i] = grid_.distanceAt(qx, qy, qz);
    }
    return trimmedError(distances, dataCount_, trim_.inliers, trim_.enabled);
}

}  // namespace cloudreg
