#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "registration/ProcessorTime.h"
#include "registration/RegistrationSolver.h"
#include "registration/TrimmedError.h"

namespace cloudreg {

namespace {

bool sameCube(const RotationCube& a, const RotationCube& b) {
    return a.minX == b.minX && a.minY == b.minY && a.minZ == b.minZ && a.width == b.width && a.level == b.level;
}

// Up to `count` cubes of `heap` in the order they will come off it (as long as
// nothing is pushed meanwhile), found by walking the heap from its root
// without changing it.
std::vector<RotationCube> nextInQueue(const std::vector<RotationCube>& heap, int count) {
    std::vector<RotationCube> next;
    if (count <= 0 || heap.empty()) {
        return next;
    }
    // Candidates are heap positions whose parents have been taken; the
    // smallest in cube order comes next.
    const CubeOrder order;
    auto later = [&](size_t a, size_t b) { return order(heap[a], heap[b]); };
    std::vector<size_t> candidates{0};
    while (!candidates.empty() && static_cast<int>(next.size()) < count) {
        std::pop_heap(candidates.begin(), candidates.end(), later);
        const size_t at = candidates.back();
        candidates.pop_back();
        next.push_back(heap[at]);
        for (size_t child = 2 * at + 1; child <= 2 * at + 2 && child < heap.size(); ++child) {
            candidates.push_back(child);
            std::push_heap(candidates.begin(), candidates.end(), later);
        }
    }
    return next;
}

}  // namespace

float RegistrationSolver::startingError() {
    // The identity pose, on the same trimmed grid measure as every later
    // error and bound.
    float* distances = scratch_.distances.data();
    for (int i = 0; i < dataCount_; ++i) {
        const Point3& p = dataPoints_[i];
        distances[i] = grid_.distanceAt(p.x, p.y, p.z);
    }
    statistics.gridLookups += dataCount_;
    return trimmedError(distances, dataCount_, inlierCount_, trimEnabled_);
}

bool RegistrationSolver::refineOptimum(double& seconds) {
    const std::clock_t start = std::clock();
    DenseMatrix rotation = optimalRotation;
    DenseMatrix translation = optimalTranslation;
    const float refined = refineWithIcp(rotation, translation);
    seconds = processorSecondsSince(start);
    // Strict: an equal error is no improvement and keeps the pose it had.
    if (!(optimalError > refined)) {
        return false;
    }
    optimalError = refined;
    optimalRotation = rotation;
    optimalTranslation = translation;
    return true;
}

RotationSplit& RegistrationSolver::splitOf(const RotationCube& node) {
    // Cubes are unique in the queue: each comes from splitting its parent once.
    RotationSplit* oldest = nullptr;
    for (const std::unique_ptr<RotationSplit>& split : splits_) {
        if (sameCube(split->node, node)) {
            split->lastUse = batch_;
            return *split;
        }
        if (split->lastUse < batch_ && (oldest == nullptr || split->lastUse < oldest->lastUse) &&
            reclaim(*split)) {
            oldest = split.get();
        }
    }
    if (oldest == nullptr) {
        splits_.push_back(std::make_unique<RotationSplit>());
        oldest = splits_.back().get();
        for (RotationChild& child : oldest->children) {
            child.points.assign(static_cast<size_t>(dataCount_), Point3{0.0f, 0.0f, 0.0f});
        }
    }
    RotationSplit& split = *oldest;
    split.node = node;
    split.lastUse = batch_;
    const float childWidth = node.width * 0.5f;
    for (int k = 0; k < 8; ++k) {
        RotationChild& child = split.children[k];
        child.cube = childCube(node, k, childWidth);
        child.cube.level = node.level + 1;
        child.upper.phase.store(BoundSearch::kIdle, std::memory_order_relaxed);
        child.lower.phase.store(BoundSearch::kIdle, std::memory_order_relaxed);
        child.upper.radii = nullptr;
        child.lower.radii = radiiForLevel(child.cube.level);
        const CubeCentre centre = cubeCentre(child.cube.minX, child.cube.minY, child.cube.minZ, child.cube.width);
        child.insideBall = centre.insideBall;
        if (!child.insideBall) {
            continue;
        }
        child.rotation = centreRotation(centre.x, centre.y, centre.z, centre.theta);
        if (centre.theta > 0.0f) {
            rotatePoints(child.rotation, dataPoints_, child.points.data(), dataCount_);
        } else {
            std::copy(dataPoints_, dataPoints_ + dataCount_, child.points.begin());
        }
    }
    return split;
}

void RegistrationSolver::request(RotationChild& child, BoundSearch& search, float start) {
    int phase = search.phase.load(std::memory_order_acquire);
    if (phase == BoundSearch::kDone && search.start == start) {
        return;  // computed from this very optimum already
    }
    if (phase == BoundSearch::kRunning) {
        return;  // a thread is at it; if it starts from an old optimum, settle computes it again
    }
    if (phase == BoundSearch::kPending) {
        // Handed out from an old optimum and not begun: taken back, so that
        // its start can change. A thread that claimed it meanwhile keeps it.
        if (search.start == start ||
            !search.phase.compare_exchange_strong(phase, BoundSearch::kIdle, std::memory_order_acq_rel)) {
            return;
        }
    }
    search.start = start;
    search.phase.store(BoundSearch::kPending, std::memory_order_release);
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    runner_.submit([this, &child, &search] {
        // An earlier hand-out that was taken back and handed out again
        // leaves two tasks for one search: whichever claims it computes it,
        // from the start it holds then.
        int expected = BoundSearch::kPending;
        if (search.phase.compare_exchange_strong(expected, BoundSearch::kRunning, std::memory_order_acq_rel)) {
            try {
                search.result = cloudreg::searchTranslation(inputFor(child.points.data(), search.radii, search.start), search.scratch);
            } catch (...) {
                search.failure = std::current_exception();
            }
            search.phase.store(BoundSearch::kDone, std::memory_order_release);
        }
        outstanding_.fetch_sub(1, std::memory_order_acq_rel);
    });
}

void RegistrationSolver::speculate(RotationSplit& current, int first, bool withFirstUpper) {
    if (runner_.threads() <= 1) {
        return;  // one thread computes each bound when the walk needs it, and nothing twice
    }
    ++batch_;
    current.lastUse = batch_;
    const float start = optimalError;
    for (int k = first; k < 8; ++k) {
        RotationChild& child = current.children[k];
        if (child.insideBall) {
            if (k > first || withFirstUpper) {
                request(child, child.upper, start);
            }
            request(child, child.lower, start);
        }
    }
    // The next cubes in queue order, as far as the queue shows them now; a
    // cube the current split adds may still come first, which only leaves a
    // prepared split waiting longer.
    for (const RotationCube& next : nextInQueue(queue_, splitsAhead_)) {
        if (next.level > 0 && cannotBeSplit(next)) {
            continue;
        }
        RotationSplit& split = splitOf(next);
        for (RotationChild& child : split.children) {
            if (child.insideBall) {
                request(child, child.upper, start);
                request(child, child.lower, start);
            }
        }
    }
}

bool RegistrationSolver::reclaim(RotationSplit& split) {
    for (RotationChild& child : split.children) {
        for (BoundSearch* search : {&child.upper, &child.lower}) {
            int phase = BoundSearch::kPending;
            search->phase.compare_exchange_strong(phase, BoundSearch::kIdle, std::memory_order_acq_rel);
            if (search->phase.load(std::memory_order_acquire) == BoundSearch::kRunning) {
                return false;
            }
        }
    }
    return true;
}

TranslationSearchResult RegistrationSolver::settle(RotationChild& child, BoundSearch& search) {
    TranslationSearchResult result{};
    for (;;) {
        int phase = search.phase.load(std::memory_order_acquire);
        if (phase == BoundSearch::kRunning) {
            if (search.start == optimalError) {
                std::this_thread::yield();  // the very result wanted, nearly there
                continue;
            }
            // From an old optimum and still running: computed here instead,
            // in this thread's own storage.
            result = cloudreg::searchTranslation(inputFor(child.points.data(), search.radii, optimalError), scratch_);
            break;
        }
        if (phase == BoundSearch::kPending &&
            !search.phase.compare_exchange_strong(phase, BoundSearch::kRunning, std::memory_order_acq_rel)) {
            continue;  // claimed by a thread just now
        }
        if (phase == BoundSearch::kDone) {
            if (search.failure) {
                std::rethrow_exception(search.failure);
            }
            if (search.start == optimalError) {
                result = search.result;  // equal starts give equal results, bit for bit
                break;
            }
        }
        // Never computed, or from an old optimum: computed now.
        search.start = optimalError;
        // In this thread's own storage, warm from the searches before.
        search.result = cloudreg::searchTranslation(inputFor(child.points.data(), search.radii, optimalError), scratch_);
        search.phase.store(BoundSearch::kDone, std::memory_order_release);
        result = search.result;
        break;
    }
    // Counted once, for the result the search goes on with, as one thread counts.
    countSearch(result);
    return result;
}

void RegistrationSolver::waitForSpeculation() {
    while (outstanding_.load(std::memory_order_acquire) > 0) {
        std::this_thread::yield();
    }
}

namespace {
// Thrown when a bound search gave up on the stop flag: the child's bounds
// are unknown, so the rotation search ends there.
struct SearchAbandoned {};

const TranslationSearchResult& unlessAbandoned(const TranslationSearchResult& result) {
    if (result.abandoned) {
        throw SearchAbandoned{};
    }
    return result;
}
}  // namespace

bool RegistrationSolver::boundChild(RotationSplit& split, int k) {
    RotationChild& child = split.children[k];
    if (!child.insideBall) {
        return false;
    }
    ++statistics.rotationCubesEvaluated;

    if (lowerBoundFirst_) {
        child.cube.lowerBound = lowerBoundOf(split, child);
        if (!(child.cube.lowerBound < optimalError)) {
            // Ruled out: its centre cannot beat the optimum either. Its
            // upper search, handed out ahead, is left unsettled.
            child.cube.upperBound = child.cube.lowerBound;
            return true;
        }
    }

    // Upper bound: the best translation for the centre rotation. Better than
    // the optimum, it becomes the optimum, and ICP refines it.
    const TranslationSearchResult upper = unlessAbandoned(settle(child, child.upper));
    if (optimalError > upper.bestError) {
        adoptCentre(child.rotation, upper.bestCube, upper.bestError);
        // Every bound not settled yet started from the old optimum (this
        // child's lower one is settled already when it came first).
        if (lowerBoundFirst_) {
            speculate(split, k + 1, true);
        } else {
            speculate(split, k, false);
        }
    }

    child.cube.upperBound = upper.bestError;
    if (!lowerBoundFirst_) {
        // Against the optimum as this very child may just have improved it.
        child.cube.lowerBound = lowerBoundOf(split, child);
    }
    return true;
}

void RegistrationSolver::adoptCentre(const Rotation3& rotation, const TranslationCube& best, float error) {
    optimalError = error;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            optimalRotation.data[row][col] = static_cast<double>(rotation.m[row][col]);
        }
    }
    const float halfCube = best.width * 0.5f;
    optimalTranslation.data[0][0] = static_cast<double>(best.minX + halfCube);
    optimalTranslation.data[1][0] = static_cast<double>(best.minY + halfCube);
    optimalTranslation.data[2][0] = static_cast<double>(best.minZ + halfCube);
    observer_.centreImproved(optimalError);
    double seconds = 0.0;
    if (refineOptimum(seconds)) {
        observer_.icpImproved(optimalError, seconds);
    }
}

float RegistrationSolver::lowerBoundOf(RotationSplit& split, RotationChild& child) {
    // Over every rotation of the child and every translation, from the optimum at hand.
    float bound = unlessAbandoned(settle(child, child.lower)).bestError;
    if (childBoundAtLeastParent_) {
        // The parent's rotations hold the child's, so its bound holds here too.
        bound = std::max(bound, split.node.lowerBound);
    }
    return bound;
}

void RegistrationSolver::findStartingOptimum() {
    optimalError = startingError();
    observer_.initialError(optimalError);
    // A first local refinement: a good upper bound early prunes far more cubes.
    double seconds = 0.0;
    if (refineOptimum(seconds)) {
        observer_.firstIcpImproved(optimalError, seconds, optimalPose());
    }
    if (useSeed_) {
        adoptSeed();
    }
    if (multiStart_) {
        multiStart();
    }
}

float RegistrationSolver::searchRotation() {
    findStartingOptimum();
    if (batched_) {
        return searchInRounds();
    }

    std::vector<RotationCube>& queue = queue_;
    const CubeOrder order;
    queue.clear();
    queue.push_back(initialRotation_);
    float lastLowerBound = 0.0f;  // of the last child bounded
    // The smallest lower bound of the cubes too small to split: they leave
    // the queue without being ruled out, so what is proven stays below them.
    float setAsideBound = optimalError;
    int64_t searchCount = 0;
    const auto proven = [&](float openBound) { return std::min({openBound, setAsideBound, optimalError}); };
    while (!queue.empty()) {
        // The same heap operations as a std::priority_queue in cube order.
        std::pop_heap(queue.begin(), queue.end(), order);
        const RotationCube node = queue.back();
        queue.pop_back();
        // Not strict: a gap exactly equal to the tolerance is good enough.
        if (sseThreshold_ >= optimalError - node.lowerBound) {
            waitForSpeculation();
            stoppedBy = StopReason::ToleranceMet;
            stopLowerBound = node.lowerBound;
            provenLowerBound = proven(node.lowerBound);
            return optimalError;
        }
        // The node has the smallest bound of every queued cube.
        const SearchState state{statistics.rotationCubesProcessed, optimalError, proven(node.lowerBound),
                                sseThreshold_};
        if (!observer_.keepSearching(state) || (stop_ != nullptr && stop_->load(std::memory_order_relaxed))) {
            waitForSpeculation();
            stoppedBy = StopReason::StoppedEarly;
            stopLowerBound = node.lowerBound;
            provenLowerBound = state.lowerBound;
            return optimalError;
        }
        if (searchCount > 0 && searchCount % 100 == 0) {
            observer_.progress(node.lowerBound, node.level);
        }
        ++searchCount;
        // The initial cube (level 0) was never bounded itself, so it is
        // always split once, even when it has no width.
        if (node.level > 0 && cannotBeSplit(node)) {
            setAsideBound = std::min(setAsideBound, node.lowerBound);
            continue;
        }
        ++statistics.rotationCubesProcessed;

        RotationSplit& split = splitOf(node);
        speculate(split, 0, true);
        try {
            for (int k = 0; k < 8; ++k) {
                if (!boundChild(split, k)) {
                    continue;
                }
                const RotationCube& child = split.children[k].cube;
                lastLowerBound = child.lowerBound;
                // Not below the best error means nothing in the child can beat it.
                if (!(child.lowerBound >= optimalError)) {
                    queue.push_back(child);
                    std::push_heap(queue.begin(), queue.end(), order);
                }
            }
        } catch (const SearchAbandoned&) {
            // The node's own bound still holds for its children not bounded
            // yet; those bounded may have come out lower.
            waitForSpeculation();
            stoppedBy = StopReason::StoppedEarly;
            stopLowerBound = node.lowerBound;
            provenLowerBound =
                proven(queue.empty() ? node.lowerBound : std::min(node.lowerBound, queue.front().lowerBound));
            return optimalError;
        }
    }
    waitForSpeculation();
    stoppedBy = StopReason::AllCubesRuledOut;
    stopLowerBound = lastLowerBound;
    provenLowerBound = proven(optimalError);
    return optimalError;
}

}  // namespace cloudreg
