#pragma once

#include <cstdint>
#include <memory>

#include "registration/PointCloudAdaptor.h"
#include "matrix/DenseMatrix.h"

// One data point's nearest model point during an ICP iteration.
struct Correspondence {
    double squaredDistance;
    int32_t dataIndex;
    int32_t modelIndex;
};

// qsort comparison: ascending squared distance; never reports equality.
int compareCorrespondences(const void* a, const void* b);

struct KdTreeIndex;  // the kd-tree over `cloud`, defined where it is built

// Local refinement of a rigid pose (model ~ R * p + t) by trimmed iterative
// closest point: nearest model points from a kd-tree, the inlierCount closest
// pairs kept, the best rigid fit of those pairs by SVD composed onto the pose.
class TrimmedIcp {
public:
    uint32_t maxIterations = 10000;
    float convergenceThreshold = 1e-6f;  // per kept pair
    float trimFraction = 0.0f;
    bool trimEnabled = true;
    std::unique_ptr<KdTreeIndex> index;
    PointCloudAdaptor cloud;  // the engine's own copy of the model points

    TrimmedIcp();
    TrimmedIcp(const TrimmedIcp&) = delete;
    TrimmedIcp& operator=(const TrimmedIcp&) = delete;
    ~TrimmedIcp();

    // `points` holds `count` model points packed x, y, z.
    void buildIndex(const float* points, int count);

    // `points` holds `count` data points packed x, y, z. `rotation` (3x3) and
    // `translation` (3x1) hold the start pose and receive the refined pose.
    // Iterates until the kept error falls by less than `threshold` per kept
    // pair or `iterationLimit` is reached; the first iteration always updates.
    // When no pair is kept (no data, or a trim fraction that keeps none), or
    // there is no model to pair with, there is nothing to fit and the pose is
    // returned unchanged.
    void run(const float* points, uint32_t count, DenseMatrix& rotation, DenseMatrix& translation,
             uint32_t iterationLimit, float threshold);
};
