#pragma once

// The candidate pairs' coarse alignment: how much two views overlap once
// matched by their local surface features, only to choose which pairs the
// proven alignment gets. The pose found is never used to place anything.

#include <cstdint>
#include <memory>

#include "merge/Merge.h"

namespace cloudreg::merge {

// A view thinned to one point a voxel, with its points' features and the
// search trees over both; built once per view, read by every pair at once.
struct CoarseView;
struct CoarseViewDeleter {
    void operator()(CoarseView* view) const;
};
using CoarseViewPtr = std::unique_ptr<CoarseView, CoarseViewDeleter>;

CoarseViewPtr coarseView(const ViewPoints& view, double voxel);

// The mean of the shares of each view's thinned points that lie within 1.5
// voxels of the other after the best pose a seeded RANSAC over their feature
// matches finds (0 to 1). The same bits for the same views, voxel and seed,
// whatever thread runs it.
double coarseOverlap(const CoarseView& from, const CoarseView& to, double voxel, uint64_t seed);

}  // namespace cloudreg::merge
