#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "cloudreg/Point3.h"
#include "distance/DistanceGrid.h"
#include "distance/PooledDistances.h"
#include "registration/Cubes.h"

namespace cloudreg {

// Everything one translation search reads. It is a pure function of these:
// two searches with equal inputs give equal results, whatever ran before.
struct TranslationSearchInput {
    const DistanceGrid& grid;
    const Point3* points;  // the data points rotated by the rotation under evaluation
    int count;
    int inlierCount;  // 1 to count
    bool trimEnabled;
    // Per-point rotation uncertainty radii (lower-bound mode), or null for
    // the distances as they are (upper-bound mode).
    const float* radii;
    TranslationCube domain;  // the cube of translations searched; its lowerBound is 0
    float startBound;        // the best error so far: only better translations count
    float tolerance;         // stop once no open cube can beat the best by more than this
    // Read between cubes, from whatever thread runs the search: once true,
    // the search gives up (see `abandoned`). Null: it never does.
    const std::atomic<bool>* stop = nullptr;
    // Lower-bound mode only: when the search stops on its tolerance, the
    // result is also held below the lower bounds of the cubes still open
    // (and of those too small to split that were set aside), so that it
    // bounds the reduced error of every translation of the domain from below
    // instead of being the smallest value evaluated (see
    // SearchSettings::honestBounds).
    bool honestBound = false;
    // Lower-bound mode only: how the lookups of points outside the grid are
    // lowered (DistanceGrid::OutsideLowering; the default lowers nothing).
    DistanceGrid::OutsideLowering outside{};
    // Lower-bound mode only: lookups read this coarser view of the grid,
    // which never exceeds the grid's own (distance/PooledDistances.h). Null,
    // the default: the grid itself.
    const PooledDistances* pooled = nullptr;
    // Lower-bound mode with honestBound only: cubes narrower than this are
    // not split but set aside with their bounds, as those too small to
    // split are. For a caller whose rotation cube moves each point by far
    // more than such a cube's translations do, so that splitting the
    // rotations tightens the bound sooner. 0, the default: every cube may
    // be split.
    float narrowestSplit = 0.0f;
    // Lower-bound mode with honestBound only: once a value below
    // `looseBelow` is found, the search stops within `looseTolerance`
    // instead of `tolerance`. For a caller that only asks whether the bound
    // reaches `looseBelow` and wants a rough value when it does not (the
    // separation: such a cube is split anyway). Minus infinity, the
    // default, never loosens it.
    float looseBelow = -std::numeric_limits<float>::infinity();
    float looseTolerance = 0.0f;
};

// Storage a search works in, kept from call to call so that the thousands of
// searches of a run do not each allocate: the per-point distances (count
// floats, overwritten and reordered) and the queue's heap.
struct TranslationScratch {
    std::vector<float> distances;
    std::vector<TranslationCube> heap;
};

struct TranslationSearchResult {
    // The best error found: never above startBound; below it when some
    // translation of the domain beats it (in lower-bound mode: a reduced
    // error below it). With honestBound in lower-bound mode, the smaller of
    // that and the smallest lower bound left open at the stop: no
    // translation of the domain has a reduced error below it.
    float bestError;
    bool improved;  // a child's upper bound beat the bound it started from
    // The child whose centre gave bestError, when improved; its bounds carry
    // no meaning.
    TranslationCube bestCube;
    int64_t cubesEvaluated;  // translation children bounded
    int64_t gridLookups;
    // Given up because `stop` was set: bestError is then no bound of anything.
    bool abandoned = false;
};

// The inner branch-and-bound over translation cubes for one rotation.
TranslationSearchResult searchTranslation(const TranslationSearchInput& input, TranslationScratch& scratch);

}  // namespace cloudreg
