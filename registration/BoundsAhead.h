#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "cloudreg/Point3.h"
#include "registration/CentreRotation.h"
#include "registration/Cubes.h"
#include "registration/TranslationSearch.h"
#include "threads/Parallel.h"

namespace cloudreg {

// One of the two bound searches of a rotation child, with the optimum it
// starts from. A translation search is a pure function of its inputs, so a
// result computed ahead (on another thread) is exactly the one the search
// would compute now as long as the optimum still has the value it started
// from.
//
// Its phase says who may touch it: while kPending, a thread may claim it
// (kRunning) and compute; while kRunning only that thread writes the result;
// kIdle and kDone belong to the search's own thread.
struct BoundSearch {
    enum Phase : int { kIdle, kPending, kRunning, kDone };

    TranslationScratch scratch;
    TranslationSearchResult result{};
    const float* radii = nullptr;  // the child's level's row for the lower bound, null for the upper
    float start = 0.0f;
    std::atomic<int> phase{kIdle};
    std::exception_ptr failure;  // what a computation ahead threw, passed on when the result is needed
};

// A child of the rotation cube being split: its cube, its centre rotation and
// the data rotated by it, and its two bounds.
struct RotationChild {
    RotationCube cube{};
    bool insideBall = false;
    Rotation3 rotation{};
    std::vector<Point3> points;
    BoundSearch upper;  // the centre rotation's best translation
    BoundSearch lower;  // with the radii of the child's level
};

// The split of one rotation cube into its eight children.
struct RotationSplit {
    RotationCube node{};
    RotationChild children[8];
    uint64_t lastUse = 0;  // which split of the search needed it last, for reuse of the oldest
};

// Which of a child's two bounds.
enum class ChildBound { Upper, Lower };

// The bounds of the one-cube-at-a-time rotation search, with other threads
// computing ahead of it: the bounds of the split at hand from the child the
// search is at on, and those of the splits of the next cubes in queue order,
// all from the optimum of the moment. Whatever was computed ahead is the
// result the search would compute itself, or is computed again; so the
// search sees the bounds, the statistics and the order of one thread.
class BoundsAhead {
public:
    // The translation search of `points` from the optimum `start` (radii null
    // for the upper bound), in `scratch`: a pure function of its inputs.
    using Search = std::function<TranslationSearchResult(const Point3* points, const float* radii, float start,
                                                         TranslationScratch& scratch)>;
    // Fills a split's children for `node`: cubes, ball tests, centre
    // rotations, rotated data, the lower bound's radii.
    using Prepare = std::function<void(RotationSplit& split, const RotationCube& node)>;

    // `queue` is the search's heap of open cubes in cube order, read to find
    // the next cubes. `lowerFirst`: each child's lower bound is asked for
    // before its upper one. `dataCount` points per child.
    BoundsAhead(const ParallelRunner& runner, const std::vector<RotationCube>& queue, bool lowerFirst,
                int32_t dataCount, Search search, Prepare prepare);
    BoundsAhead(const BoundsAhead&) = delete;
    BoundsAhead& operator=(const BoundsAhead&) = delete;
    // Waits for computations ahead still running, which use the splits.
    ~BoundsAhead();

    // The split of `node`, the one prepared ahead when there is one, for the
    // search to bound now from the optimum `optimum`; with several threads,
    // its bounds and the next cubes' are handed out at once.
    RotationSplit& splitOf(const RotationCube& node, float optimum);
    // The bound of child k of `split` from the optimum `optimum`: the result
    // computed ahead from that very value (waited for when it is being
    // computed), else computed now in `here`. A new optimum, or a new split,
    // first hands the other threads every bound still ahead of this one.
    TranslationSearchResult boundFrom(RotationSplit& split, int k, ChildBound which, float optimum,
                                      TranslationScratch& here);
    // Blocks until no computation ahead is left running.
    void wait();
    // The splits held, each 8 children of the data: reused once the search
    // has moved on, so that a long search holds a few, not one per cube.
    size_t splitsHeld() const { return splits_.size(); }

private:
    void speculate(RotationSplit& split, int k, ChildBound which, float optimum);
    void request(RotationChild& child, BoundSearch& search, float start);
    bool reclaim(RotationSplit& split);
    RotationSplit& prepared(const RotationCube& node);

    const ParallelRunner& runner_;
    const std::vector<RotationCube>& queue_;
    const bool lowerFirst_;
    const int32_t dataCount_;
    const Search search_;
    const Prepare prepare_;
    // How many cubes of the queue beyond the one being split are prepared
    // and bounded ahead (none with one thread).
    int splitsAhead_ = 0;
    std::vector<std::unique_ptr<RotationSplit>> splits_;
    uint64_t use_ = 0;
    // What the last hand-out was for: nothing is handed out again while the
    // split and the optimum stay.
    const RotationSplit* handedSplit_ = nullptr;
    float handedStart_ = 0.0f;
    // Computations ahead handed out and not yet ended.
    std::atomic<int> outstanding_{0};
};

}  // namespace cloudreg
