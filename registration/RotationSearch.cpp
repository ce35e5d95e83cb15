#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include "registration/ProcessorTime.h"
#include "registration/RegistrationSolver.h"
#include "registration/TrimmedError.h"

namespace cloudreg {

float RegistrationSolver::startingError() {
    // The identity pose, on the same trimmed grid measure as every later
    // error and bound.
    float* distances = scratch_.distances.data();
    for (int i = 0; i < dataCount_; ++i) {
        const Point3& p = dataPoints_[i];
        distances[i] = grid_.distanceAt(p.x, p.y, p.z);
    }
    statistics_.gridLookups += dataCount_;
    return trimmedError(distances, dataCount_, trim_.inliers, trim_.enabled);
}

bool RegistrationSolver::refineOptimum(double& seconds) {
    const std::clock_t start = std::clock();
    RigidTransform pose = optimum_.pose;
    const float refined = refineWithIcp(pose);
    seconds = processorSecondsSince(start);
    // Strict: an equal error is no improvement and keeps the pose it had.
    if (!(optimum_.error > refined)) {
        return false;
    }
    optimum_.error = refined;
    optimum_.pose = pose;
    return true;
}

void RegistrationSolver::prepareSplit(RotationSplit& split, const RotationCube& node) {
    const float childWidth = node.width * 0.5f;
    for (int k = 0; k < 8; ++k) {
        RotationChild& child = split.children[k];
        child.cube = childCube(node, k, childWidth);
        child.cube.level = node.level + 1;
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

TranslationSearchResult RegistrationSolver::childBound(RotationSplit& split, int k, ChildBound which) {
    const TranslationSearchResult result = unlessAbandoned(ahead_.boundFrom(split, k, which, optimum_.error, scratch_));
    // Counted once, for the result the search goes on with, as one thread counts.
    countSearch(result);
    return result;
}

bool RegistrationSolver::boundChild(RotationSplit& split, int k) {
    RotationChild& child = split.children[k];
    if (!child.insideBall) {
        return false;
    }
    ++statistics_.rotationCubesEvaluated;

    if (settings_.lowerBoundFirst) {
        child.cube.lowerBound = lowerBoundOf(split, k);
        if (!(child.cube.lowerBound < optimum_.error)) {
            // Ruled out: its centre cannot beat the optimum either.
            child.cube.upperBound = child.cube.lowerBound;
            return true;
        }
    }

    // Upper bound: the best translation for the centre rotation. Better than
    // the optimum, it becomes the optimum, and ICP refines it.
    const TranslationSearchResult upper = childBound(split, k, ChildBound::Upper);
    if (optimum_.error > upper.bestError) {
        adoptCentre(child.rotation, upper.bestCube, upper.bestError);
    }

    child.cube.upperBound = upper.bestError;
    if (!settings_.lowerBoundFirst) {
        // Against the optimum as this very child may just have improved it.
        child.cube.lowerBound = lowerBoundOf(split, k);
    }
    return true;
}

void RegistrationSolver::adoptCentre(const Rotation3& rotation, const TranslationCube& best, float error) {
    optimum_.error = error;
    optimum_.pose = centrePose(rotation, best);
    observer_.centreImproved(optimum_.error);
    double seconds = 0.0;
    if (refineOptimum(seconds)) {
        observer_.icpImproved(optimum_.error, seconds);
    }
}

float RegistrationSolver::lowerBoundOf(RotationSplit& split, int k) {
    // Over every rotation of the child and every translation, from the optimum at hand.
    float bound = childBound(split, k, ChildBound::Lower).bestError;
    if (settings_.parentBound) {
        // The parent's rotations hold the child's, so its bound holds here too.
        bound = std::max(bound, split.node.lowerBound);
    }
    return bound;
}

void RegistrationSolver::findStartingOptimum() {
    optimum_.error = startingError();
    observer_.initialError(optimum_.error);
    // A first local refinement: a good upper bound early prunes far more cubes.
    double seconds = 0.0;
    if (refineOptimum(seconds)) {
        observer_.firstIcpImproved(optimum_.error, seconds, optimalPose());
    }
    if (settings_.useSeed) {
        adoptSeed();
    }
    if (settings_.multiStartIcp) {
        multiStart();
    }
}

float RegistrationSolver::stopAt(StopReason reason, float lowerBound, float provenLowerBound) {
    // Nothing computed ahead outlives the search, which may go on with the
    // solver's threads (the separation).
    ahead_.wait();
    stop_.reason = reason;
    stop_.lowerBound = lowerBound;
    stop_.provenLowerBound = provenLowerBound;
    return optimum_.error;
}

float RegistrationSolver::searchRotation() {
    findStartingOptimum();
    if (settings_.batchedRotationSearch) {
        return searchInRounds();
    }

    std::vector<RotationCube>& queue = queue_;
    const CubeOrder order;
    queue.clear();
    queue.push_back(initialRotation_);
    float lastLowerBound = 0.0f;  // of the last child bounded
    // The smallest lower bound of the cubes too small to split: they leave
    // the queue without being ruled out, so what is proven stays below them.
    float setAsideBound = optimum_.error;
    int64_t searchCount = 0;
    const auto proven = [&](float openBound) { return std::min({openBound, setAsideBound, optimum_.error}); };
    while (!queue.empty()) {
        // The same heap operations as a std::priority_queue in cube order.
        std::pop_heap(queue.begin(), queue.end(), order);
        const RotationCube node = queue.back();
        queue.pop_back();
        // Not strict: a gap exactly equal to the tolerance is good enough.
        if (trim_.tolerance >= optimum_.error - node.lowerBound) {
            return stopAt(StopReason::ToleranceMet, node.lowerBound, proven(node.lowerBound));
        }
        // The node has the smallest bound of every queued cube.
        const SearchState state{statistics_.rotationCubesProcessed, optimum_.error, proven(node.lowerBound),
                                trim_.tolerance};
        if (!observer_.keepSearching(state) || (stopFlag_ != nullptr && stopFlag_->load(std::memory_order_relaxed))) {
            return stopAt(StopReason::StoppedEarly, node.lowerBound, state.lowerBound);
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
        ++statistics_.rotationCubesProcessed;

        RotationSplit& split = ahead_.splitOf(node, optimum_.error);
        try {
            for (int k = 0; k < 8; ++k) {
                if (!boundChild(split, k)) {
                    continue;
                }
                const RotationCube& child = split.children[k].cube;
                lastLowerBound = child.lowerBound;
                // Not below the best error means nothing in the child can beat it.
                if (!(child.lowerBound >= optimum_.error)) {
                    queue.push_back(child);
                    std::push_heap(queue.begin(), queue.end(), order);
                }
            }
        } catch (const SearchAbandoned&) {
            // The node's own bound still holds for its children not bounded
            // yet; those bounded may have come out lower.
            return stopAt(StopReason::StoppedEarly, node.lowerBound,
                          proven(queue.empty() ? node.lowerBound
                                               : std::min(node.lowerBound, queue.front().lowerBound)));
        }
    }
    return stopAt(StopReason::AllCubesRuledOut, lastLowerBound, proven(optimum_.error));
}

}  // namespace cloudreg
