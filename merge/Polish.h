#pragma once

// The last step of a trusted edge before placement: from the pair's proven
// and refined pose, a robust point-to-plane ICP between the two whole views
// (each a seeded sample of at most kPolishPoints), the error's scale the
// pair's own inlier RMS error, then half of it, Tukey's loss at that scale
// and correspondences within three times it. The pair's refinement trims a
// fixed share of the data, which for views that overlap in part leaves
// points of the parts only one view has pulling at the pose; the tighter,
// robust polish lets only the shared surface count. On half views of a
// 1.7 m figure it took the edges' errors from 0.15-0.9 degrees to
// 0.02-0.3. It is taken only when it stays within `moveDegrees` and
// `moveDistance` (of the data view's centroid) of the pair's pose, so it
// can never carry an edge into another fit: the proof and separation of
// the pair still hold for the basin it stays in.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "merge/Merge.h"

namespace cloudreg::merge {

// Polishes edges[e] for every e in `which`, `threads` at once; the same
// bits at every thread count.
void polishEdges(const std::vector<ViewPoints>& views, std::vector<MergeEdge>& edges, const std::vector<size_t>& which,
                 double moveDegrees, double moveDistance, uint64_t seed, int threads);

}  // namespace cloudreg::merge
