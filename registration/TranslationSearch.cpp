#include <algorithm>
#include <cassert>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__SSE2__) && !defined(CLOUDREG_NO_SIMD)
#include <emmintrin.h>
#endif

#include "registration/TranslationSearch.h"
#include "registration/SelectKth.h"

namespace cloudreg {

namespace {

// Both bounds of one translation child. The sums run in index order in single
// precision: the stop and pruning tests compare them exactly, so two runs
// must add the same values the same way.
struct ChildBounds {
    float upper;
    float lower;
};

// One point's terms of both bounds, added to the running sums. Moving the
// translation anywhere within the child moves each point by at most tau, so
// its distance drops by at most tau; a point that can reach the model adds
// nothing to the lower bound.
//
// The lower term is computed for every point rather than branched on:
// whether a point can reach the model is a coin toss that no predictor
// learns. A reduced distance that is not above 0 (or not a number) becomes
// +0 and adds +0, which leaves the sum's bits as they are: the sum starts at
// +0 and only grows, so it is never -0, the one value that adding +0 changes.
inline void addPoint(float d, float tau, ChildBounds& sums) {
    sums.upper += d * d;
    const float reduced = d - tau;
#if defined(__SSE2__) && !defined(CLOUDREG_NO_SIMD)
    // maxss(a, b) is exactly a > b ? a : b, unordered giving b; the compiler
    // would branch on the plain expression.
    const float reaching = _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(reduced), _mm_setzero_ps()));
#else
    const float reaching = reduced > 0.0f ? reduced : 0.0f;
#endif
    sums.lower += reaching * reaching;
}

ChildBounds sumBounds(const float* distances, int inliers, float tau) {
    ChildBounds sums{0.0f, 0.0f};
    for (int i = 0; i < inliers; ++i) {
        addPoint(distances[i], tau, sums);
    }
    return sums;
}

// How many points ahead the cell of a lookup is requested from memory. A
// large grid is far bigger than any cache and the points of one child land
// all over it, so nearly every lookup waits for memory; asking early lets
// many of those waits overlap. Only a hint: nothing is read or changed by it.
constexpr int kPrefetchDistance = 16;

// Grids of up to this many cells (8 MB of distances, about a last-level
// cache) are mostly read from the caches anyway, and there the index
// arithmetic of the requests costs more than the waits it saves.
constexpr double kCacheResidentCells = 2097152.0;

// Points whose distances are looked up before their bounds are summed, when
// the sums are taken as the lookups go (see untrimmedBounds).
constexpr int kBlock = 64;

// Requests the cell that distanceAt will read for (x, y, z), for points
// inside the grid; points outside it are rare and computed anyway. The index
// arithmetic is the grid's own, so the request goes to the cell the lookup
// reads.
//
// Forced inline: the compiler counts a prefetch as free of effects, so a
// call of a function that does nothing else would be dropped as dead code.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void
prefetchCell(const DistanceGrid& grid, float x, float y, float z) {
#if defined(__GNUC__)
    const DistanceGrid::GridIndex cell = grid.indexOfPoint(x, y, z);
    if (grid.contains(cell)) {
        __builtin_prefetch(grid.distances + grid.cellOf(cell));
    }
#else
    (void)grid;
    (void)x;
    (void)y;
    (void)z;
#endif
}

// The rotated points moved to one child's centre, and what the
// per-point loops need to look them up.
struct ChildLookup {
    const DistanceGrid& grid;
    const Point3* points;
    int count;
    float cx, cy, cz;
    const float* radii;                     // lower-bound mode only
    DistanceGrid::OutsideLowering outside;  // lower-bound mode only
    const PooledDistances* pooled;          // lower-bound mode only: null for the grid itself

#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    void
    prefetch(int i) const {
        if (i < count) {
            const Point3& p = points[i];
            prefetchCell(grid, p.x + cx, p.y + cy, p.z + cz);
        }
    }

#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    void
    prefetchFirst() const {
        for (int i = 0; i < kPrefetchDistance; ++i) {
            prefetch(i);
        }
    }

    // Point i's distance, reduced by its rotation radius in lower-bound mode
    // and clamped at 0. One instantiation per mode keeps the mode test out of
    // the per-point loop.
    // MayBePooled false: the grid itself, without a test per point (a
    // pooled view is never prefetched, so the prefetching loops pass false).
    template <bool WithRadii, bool MayBePooled>
    float distance(int i) const {
        const Point3& p = points[i];
        float d = !WithRadii                          ? grid.distanceAt(p.x + cx, p.y + cy, p.z + cz)
                  : !MayBePooled || pooled == nullptr ? grid.lowerDistanceAt(p.x + cx, p.y + cy, p.z + cz, outside)
                                                      : pooled->lowerDistanceAt(p.x + cx, p.y + cy, p.z + cz, outside);
        if (WithRadii) {
            // The point may come this much closer while the rotation ranges over its cube.
            d -= radii[i];
        }
        if (d < 0.0f) {
            d = 0.0f;
        }
        return d;
    }

    // Distances of points begin .. end - 1 into `out`; with Prefetch, each
    // cell is requested a few points before it is read.
    template <bool WithRadii, bool Prefetch>
    void distances(int begin, int end, float* out) const {
        for (int i = begin; i < end; ++i) {
            if (Prefetch) {
                prefetch(i + kPrefetchDistance);
            }
            out[i] = distance<WithRadii, !Prefetch>(i);
        }
    }
};

// Without trimming every point is an inlier, in index order, so both sums can
// be taken block by block as the distances come. The partial sums never
// decrease (every term is at least 0) and the upper one is never below the
// lower one, so once the lower sum reaches `bestError` the child can neither
// improve on it nor be queued, and its remaining points need no lookup.
// Returns the number of points looked up; `sums` holds the whole sums only
// when that is `count`. The lookups of a block are a loop of their own, so
// that many of them wait for memory at once.
template <bool WithRadii, bool Prefetch>
int untrimmedBounds(const ChildLookup& child, float tau, float bestError, float* distances, ChildBounds& sums) {
    if (Prefetch) {
        child.prefetchFirst();
    }
    for (int begin = 0; begin < child.count; begin += kBlock) {
        const int end = std::min(begin + kBlock, child.count);
        child.distances<WithRadii, Prefetch>(begin, end, distances);
        for (int i = begin; i < end; ++i) {
            addPoint(distances[i], tau, sums);
        }
        if (sums.lower >= bestError) {
            return end;
        }
    }
    return child.count;
}

// Calls `body` with the two modes of the per-point loops as compile-time
// constants, so that each combination gets a loop without mode tests.
template <typename Body>
auto withModes(bool withRadii, bool prefetch, Body body) {
    using Yes = std::true_type;
    using No = std::false_type;
    if (withRadii) {
        return prefetch ? body(Yes{}, Yes{}) : body(Yes{}, No{});
    }
    return prefetch ? body(No{}, Yes{}) : body(No{}, No{});
}

}  // namespace

TranslationSearchResult searchTranslation(const TranslationSearchInput& input, TranslationScratch& scratch) {
    const int count = input.count;
    const int inlierCount = input.inlierCount;
    const bool trimEnabled = input.trimEnabled;
    const float* radii = input.radii;
    const DistanceGrid& grid = input.grid;
    assert(inlierCount > 0 && inlierCount <= count);

    TranslationSearchResult result{input.startBound, false, TranslationCube{}, 0, 0};
    scratch.distances.resize(static_cast<size_t>(count));
    float* distances = scratch.distances.data();
    // Without trimming the sums cover every point in index order, and a child
    // can be decided before its last lookup.
    const bool untrimmed = !trimEnabled && inlierCount == count;
    const double gridCells = static_cast<double>(grid.gridSize) * static_cast<double>(grid.gridSize) *
                             static_cast<double>(grid.gridSize);
    // A pooled view is small enough for the caches.
    const bool prefetch = gridCells > kCacheResidentCells && (radii == nullptr || input.pooled == nullptr);

    // Starting from the current optimum prunes every translation that cannot
    // beat it, and a result below it tells the caller that a better pose exists.
    float& bestError = result.bestError;

    // A binary heap in cube order, in storage kept from call to call. The
    // same pushes and pops on an empty heap give the same order as a fresh
    // priority queue would, so only the allocations go.
    std::vector<TranslationCube>& heap = scratch.heap;
    heap.clear();
    const CubeOrder order;
    // The initial cube itself is never bounded, only its descendants; its
    // lower bound of 0 makes the first stop test compare against bestError alone.
    heap.push_back(input.domain);

    // An honest bound must stay below every cube not ruled out: those left
    // in the heap at the stop, and those too small to split, which leave it
    // without being ruled out.
    const bool honest = input.honestBound && radii != nullptr;
    float setAsideBound = std::numeric_limits<float>::infinity();

    bool splittingInitialCube = true;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), order);
        const TranslationCube node = heap.back();
        heap.pop_back();

        // Strict: a gap exactly equal to the tolerance still searches on.
        const float tolerance = honest && bestError < input.looseBelow ? input.looseTolerance : input.tolerance;
        if (tolerance > bestError - node.lowerBound) {
            if (honest) {
                // The node has the smallest lower bound of every open cube.
                bestError = std::min({bestError, node.lowerBound, setAsideBound});
            }
            return result;
        }
        if (input.stop != nullptr && input.stop->load(std::memory_order_relaxed)) {
            result.abandoned = true;
            break;
        }
        // The initial cube was never bounded itself, so it is always split
        // once, even when it has no width.
        if (!splittingInitialCube && (cannotBeSplit(node) || (honest && node.width < input.narrowestSplit))) {
            setAsideBound = std::min(setAsideBound, node.lowerBound);
            continue;
        }
        splittingInitialCube = false;

        const float cw = node.width * 0.5f;
        const float halfChild = cw * 0.5f;
        // Half the space diagonal of a child: the farthest any translation in
        // the child lies from its centre.
        const float tau = static_cast<float>(static_cast<double>(cw) * 0.866025404);
        // The early decision needs every lower term to be at most its upper
        // term, which holds for tau >= 0, that is for any cube of real width.
        const bool sumWhileLooking = untrimmed && tau >= 0.0f;

        for (int k = 0; k < 8; ++k) {
            TranslationCube child = childCube(node, k, cw);
            const ChildLookup lookup{grid,
                                     input.points,
                                     count,
                                     child.minX + halfChild,
                                     child.minY + halfChild,
                                     child.minZ + halfChild,
                                     radii,
                                     input.outside,
                                     input.pooled};
            ++result.cubesEvaluated;

            ChildBounds bounds{0.0f, 0.0f};
            if (sumWhileLooking) {
                const int lookedUp = withModes(radii != nullptr, prefetch, [&](auto withRadii, auto prefetching) {
                    return untrimmedBounds<decltype(withRadii)::value, decltype(prefetching)::value>(lookup, tau,
                                                                                                     bestError,
                                                                                                     distances, bounds);
                });
                result.gridLookups += lookedUp;
                if (lookedUp < count) {
                    // Decided early: neither a better error nor a queued cube.
                    continue;
                }
            } else {
                if (prefetch) {
                    lookup.prefetchFirst();
                }
                withModes(radii != nullptr, prefetch, [&](auto withRadii, auto prefetching) {
                    lookup.template distances<decltype(withRadii)::value, decltype(prefetching)::value>(0, count,
                                                                                                        distances);
                });
                result.gridLookups += count;
                if (trimEnabled) {
                    // The same tau for every point, so the inlierCount smallest
                    // distances are also the smallest reduced ones: one selection
                    // serves both bounds.
                    selectKth(distances, static_cast<uint32_t>(count - 1), static_cast<uint32_t>(inlierCount - 1));
                }
                bounds = sumBounds(distances, inlierCount, tau);
            }

            if (bestError > bounds.upper) {
                bestError = bounds.upper;
                result.improved = true;
                result.bestCube = child;
            }

            // Not below the best error means nothing in the child can beat it.
            if (bounds.lower >= bestError) {
                continue;
            }
            child.upperBound = bounds.upper;
            child.lowerBound = bounds.lower;
            heap.push_back(child);
            std::push_heap(heap.begin(), heap.end(), order);
        }
    }
    if (honest && !result.abandoned) {
        bestError = std::min(bestError, setAsideBound);
    }
    return result;
}

}  // namespace cloudreg
