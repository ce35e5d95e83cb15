#pragma once

// A view's points as Open3D's cloud, for the placement's Open3D calls.

#include <open3d/geometry/PointCloud.h>

#include <cstddef>
#include <cstdint>

#include "align/Sampling.h"
#include "merge/Merge.h"

namespace cloudreg::merge {

// A seeded sample of at most `most` of the view's points.
inline open3d::geometry::PointCloud sampledCloud(const ViewPoints& view, size_t most, uint64_t seed) {
    open3d::geometry::PointCloud cloud;
    for (const size_t i : align::sampleIndices(view.count, most, seed)) {
        cloud.points_.emplace_back(view.points[3 * i], view.points[3 * i + 1], view.points[3 * i + 2]);
    }
    return cloud;
}

}  // namespace cloudreg::merge
