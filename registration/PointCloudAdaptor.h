#pragma once

#include <cstddef>

#include "cloudreg/Point3.h"

namespace cloudreg {

// The data-set adaptor the kd-tree reads the model points through. It borrows
// the points; whoever builds a tree over it keeps them alive and unchanged.
struct PointCloudAdaptor {
    const Point3* points = nullptr;
    size_t count = 0;

    size_t kdtree_get_point_count() const { return count; }

    // Squared distance between a query and entry idx, summed x, y, z in single precision.
    float kdtree_distance(const float* query, size_t idx, size_t /*size*/) const {
        const Point3& p = points[idx];
        const float dx = query[0] - p.x;
        const float dy = query[1] - p.y;
        const float dz = query[2] - p.z;
        return dx * dx + dy * dy + dz * dz;
    }

    float kdtree_get_pt(size_t idx, size_t dim) const {
        const Point3& p = points[idx];
        return dim == 0 ? p.x : (dim == 1 ? p.y : p.z);
    }

    // No precomputed box: the library computes it from the points.
    template <class BoundingBox>
    bool kdtree_get_bbox(BoundingBox& /*box*/) const {
        return false;
    }
};

}  // namespace cloudreg
