#include <cassert>
#include <cstddef>

#include "registration/RegistrationSolver.h"
#include "registration/SelectKth.h"

float RegistrationSolver::refineWithIcp(DenseMatrix& rotation, DenseMatrix& translation) {
    assert(inlierCount > 0 && inlierCount <= dataCount);
    assert(rotation.rows == 3 && rotation.cols == 3 && translation.rows == 3 && translation.cols == 1);

    icp.run(dataCopy.data(), static_cast<uint32_t>(dataCount), rotation, translation, icp.maxIterations,
            icp.convergenceThreshold);

    // The engine's own nearest-neighbour error is not comparable with the
    // search's errors; the refined pose is scored with the grid instead, the
    // way the searches score every pose.
    const double* const* r = rotation.data;
    const double* const* t = translation.data;
    float error = 0.0f;
    for (int i = 0; i < dataCount; ++i) {
        const double x = static_cast<double>(dataPoints[i].x);
        const double y = static_cast<double>(dataPoints[i].y);
        const double z = static_cast<double>(dataPoints[i].z);
        // The pose is applied in double, as it was refined, and only the moved
        // point is rounded to the grid's single precision.
        Point3 q;
        q.x = static_cast<float>(((x * r[0][0] + y * r[0][1]) + z * r[0][2]) + t[0][0]);
        q.y = static_cast<float>(((x * r[1][0] + y * r[1][1]) + z * r[1][2]) + t[1][0]);
        q.z = static_cast<float>(((x * r[2][0] + y * r[2][1]) + z * r[2][2]) + t[2][0]);
        icpData[static_cast<size_t>(i)] = q;
        const float d = distanceGrid.distanceAt(q.x, q.y, q.z);
        if (trimEnabled) {
            pointDistances[static_cast<size_t>(i)] = d;
        } else {
            // Without trimming every point counts, in data order.
            error += d * d;
        }
    }
    statistics.gridLookups += dataCount;

    if (trimEnabled) {
        float* distances = pointDistances.data();
        selectKth(distances, static_cast<uint32_t>(dataCount - 1), static_cast<uint32_t>(inlierCount - 1));
        for (int j = 0; j < inlierCount; ++j) {
            error += distances[j] * distances[j];
        }
    }
    return error;
}
