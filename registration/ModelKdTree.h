#pragma once

#include <cstddef>
#include <memory>

#include "cloudreg/Point3.h"

namespace cloudreg {

// The kd-tree over the model points that the trimmed ICP asks for nearest
// neighbours: single-precision coordinates, squared Euclidean distance, leaves
// of at most 10 points. It borrows the points, which must outlive it
// unchanged. Read-only once built, so several threads may query it at once.
class ModelKdTree {
public:
    ModelKdTree(const Point3* points, size_t count);
    ModelKdTree(const ModelKdTree&) = delete;
    ModelKdTree& operator=(const ModelKdTree&) = delete;
    ~ModelKdTree();

    const Point3* points() const;
    size_t size() const;

    // The model point nearest to `query` (x, y, z) and its squared distance,
    // searched with 32 checks, eps 0 and sorted results. The squared distance
    // starts at the largest finite float, so it stays there when no point is
    // nearer (a query that is not a number).
    void nearest(const float* query, size_t& index, float& squaredDistance) const;

private:
    struct Tree;
    std::unique_ptr<Tree> tree_;
};

}  // namespace cloudreg
