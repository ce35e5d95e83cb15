#pragma once

#include <atomic>
#include <cstdint>

#include "cloudreg/Point3.h"
#include "cloudreg/RigidTransform.h"
#include "matrix/DenseMatrix.h"
#include "registration/ModelKdTree.h"
#include "threads/Parallel.h"

namespace cloudreg {

// One data point's nearest model point during an ICP iteration.
struct Correspondence {
    double squaredDistance;
    int32_t dataIndex;
    int32_t modelIndex;
};

// qsort comparison: ascending squared distance; never reports equality.
int compareCorrespondences(const void* a, const void* b);

// Local refinement of a rigid pose (model ~ R * p + t) by trimmed iterative
// closest point: nearest model points from the model's kd-tree, the
// inlierCount closest pairs kept, the best rigid fit of those pairs by SVD
// composed onto the pose. It only reads the tree, so engines on several
// threads may share one.
class TrimmedIcp {
public:
    uint32_t maxIterations = 10000;
    float convergenceThreshold = 1e-6f;  // per kept pair
    // Sorted: the pairs of an iteration are taken nearest first, as the
    // trimmed error counts them; off, in data order.
    bool trimEnabled = true;
    // The pairs kept of each iteration (the inlier count), at most the
    // points run with: by default all of them.
    uint32_t inlierCount = UINT32_MAX;
    // Read before every iteration: once true, the refinement ends with the
    // pose it has reached, so that a stop asked for while many refinements
    // run (the starts before a search) need not wait for them. Null: never.
    const std::atomic<bool>* stop = nullptr;
    // Set: the nearest-point queries of an iteration are spread over these
    // threads, in fixed blocks of points, each point's answer its own, so
    // the result does not depend on the thread count. Null: the caller's
    // thread alone.
    const ParallelRunner* runner = nullptr;

    explicit TrimmedIcp(const ModelKdTree& tree) : tree_(tree) {}

    // `rotation` (3x3) and `translation` (3x1) hold the start pose and receive
    // the refined pose. Iterates until the kept error falls by less than
    // `threshold` per kept pair or `iterationLimit` is reached; the first
    // iteration always updates. When no pair is kept (no data, or a trim
    // fraction that keeps none), or there is no model to pair with, there is
    // nothing to fit and the pose is returned unchanged. Gives the number of
    // pose fits whose SVD did not converge (they go on with the matrices as
    // computed), for the caller to report.
    int run(const Point3* points, uint32_t count, DenseMatrix& rotation, DenseMatrix& translation,
            uint32_t iterationLimit, float threshold) const;
    // The same for a pose held as one transform.
    int run(const Point3* points, uint32_t count, RigidTransform& pose, uint32_t iterationLimit, float threshold) const;

private:
    const ModelKdTree& tree_;
};

}  // namespace cloudreg
