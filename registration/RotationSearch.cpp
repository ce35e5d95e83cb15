#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <queue>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "registration/TrimmedError.h"

namespace cloudreg {

namespace {

using RotationQueue = std::priority_queue<RotationCube, std::vector<RotationCube>, CubeOrder>;

// Processor seconds since `start`. The difference stays a full-width clock_t
// so that long runs do not wrap.
double secondsSince(std::clock_t start) {
    const std::clock_t elapsed = std::clock() - start;
    return static_cast<double>(elapsed) / static_cast<double>(CLOCKS_PER_SEC);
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
    seconds = secondsSince(start);
    // Strict: an equal error is no improvement and keeps the pose it had.
    if (!(optimalError > refined)) {
        return false;
    }
    optimalError = refined;
    optimalRotation = rotation;
    optimalTranslation = translation;
    return true;
}

void RegistrationSolver::prepareChildren(const RotationCube& node) {
    const float childWidth = node.width * 0.5f;
    for (int k = 0; k < 8; ++k) {
        RotationChild& child = children_[k];
        child.cube = childCube(node, k, childWidth);
        child.cube.level = node.level + 1;
        child.upper.done = false;
        child.lower.done = false;
        const float half = child.cube.width * 0.5f;
        const float cx = child.cube.minX + half;
        const float cy = child.cube.minY + half;
        const float cz = child.cube.minZ + half;
        const float theta = static_cast<float>(std::sqrt(static_cast<double>(cx * cx + cy * cy + cz * cz)));
        // Angle-axis vectors longer than pi repeat rotations already inside
        // the ball; a child wholly outside it holds nothing new.
        child.insideBall =
            !(static_cast<double>(theta) - static_cast<double>(child.cube.width) * 1.732050808 * 0.5 > 3.1415926536);
        if (!child.insideBall) {
            continue;
        }
        child.rotation = centreRotation(cx, cy, cz, theta);
        if (theta > 0.0f) {
            rotatePoints(child.rotation, dataPoints_, child.points.data(), dataCount_);
        } else {
            std::copy(dataPoints_, dataPoints_ + dataCount_, child.points.begin());
        }
    }
}

TranslationSearchInput RegistrationSolver::inputFor(const RotationChild& child, const float* radii) const {
    return TranslationSearchInput{grid_,  child.points.data(), dataCount_,   inlierCount_,  trimEnabled_,
                                  radii,  initialTranslation_, optimalError, sseThreshold_};
}

void RegistrationSolver::speculate(int first, bool withFirstUpper) {
    if (runner_.threads() <= 1) {
        return;  // one thread computes each bound when the walk needs it, and nothing twice
    }
    // Taken before the loop: a deeper level adds a row, which no search may
    // see happen.
    const float* radii = radiiForLevel(children_[first].cube.level);
    struct Task {
        RotationChild* child;
        BoundSearch* search;
        const float* radii;
    };
    Task tasks[16];
    int count = 0;
    for (int k = first; k < 8; ++k) {
        RotationChild& child = children_[k];
        if (!child.insideBall) {
            continue;
        }
        if (k > first || withFirstUpper) {
            tasks[count++] = Task{&child, &child.upper, nullptr};
        }
        tasks[count++] = Task{&child, &child.lower, radii};
    }
    const float start = optimalError;
    runner_.forEach(count, [&](int i) {
        const Task& task = tasks[i];
        task.search->result = cloudreg::searchTranslation(inputFor(*task.child, task.radii), task.search->scratch);
        task.search->start = start;
        task.search->done = true;
    });
}

const TranslationSearchResult& RegistrationSolver::settle(const RotationChild& child, BoundSearch& search,
                                                          const float* radii) {
    // Equal starts give equal results, bit for bit.
    if (!search.done || search.start != optimalError) {
        search.result = cloudreg::searchTranslation(inputFor(child, radii), search.scratch);
        search.start = optimalError;
        search.done = true;
    }
    // Counted once, for the result the search goes on with, as one thread counts.
    ++statistics.translationSearches;
    statistics.translationCubesEvaluated += search.result.cubesEvaluated;
    statistics.gridLookups += search.result.gridLookups;
    return search.result;
}

bool RegistrationSolver::boundChild(int k) {
    RotationChild& child = children_[k];
    if (!child.insideBall) {
        return false;
    }
    ++statistics.rotationCubesEvaluated;

    // Upper bound: the best translation for the centre rotation. Better than
    // the optimum, it becomes the optimum, and ICP refines it.
    const TranslationSearchResult& upper = settle(child, child.upper, nullptr);
    if (optimalError > upper.bestError) {
        optimalError = upper.bestError;
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
                optimalRotation.data[row][col] = static_cast<double>(child.rotation.m[row][col]);
            }
        }
        const TranslationCube& best = upper.bestCube;
        const float halfCube = best.width * 0.5f;
        optimalTranslation.data[0][0] = static_cast<double>(best.minX + halfCube);
        optimalTranslation.data[1][0] = static_cast<double>(best.minY + halfCube);
        optimalTranslation.data[2][0] = static_cast<double>(best.minZ + halfCube);
        observer_.centreImproved(optimalError);
        double seconds = 0.0;
        if (refineOptimum(seconds)) {
            observer_.icpImproved(optimalError, seconds);
        }
        // Every bound not settled yet started from the old optimum.
        speculate(k, false);
    }

    // Lower bound over every rotation of the child and every translation,
    // against the optimum as this very child may just have improved it.
    child.cube.upperBound = upper.bestError;
    child.cube.lowerBound = settle(child, child.lower, radiiForLevel(child.cube.level)).bestError;
    return true;
}

float RegistrationSolver::searchRotation() {
    optimalError = startingError();
    observer_.initialError(optimalError);
    // A first local refinement: a good upper bound early prunes far more cubes.
    double seconds = 0.0;
    if (refineOptimum(seconds)) {
        observer_.firstIcpImproved(optimalError, seconds, optimalPose());
    }

    RotationQueue queue;
    queue.push(initialRotation_);
    float lastLowerBound = 0.0f;  // of the last child bounded
    int64_t searchCount = 0;
    while (!queue.empty()) {
        const RotationCube node = queue.top();
        queue.pop();
        // Not strict: a gap exactly equal to the tolerance is good enough.
        if (sseThreshold_ >= optimalError - node.lowerBound) {
            stoppedBy = StopReason::ToleranceMet;
            stopLowerBound = node.lowerBound;
            return optimalError;
        }
        if (searchCount > 0 && searchCount % 100 == 0) {
            observer_.progress(node.lowerBound, node.level);
        }
        ++searchCount;
        // The initial cube (level 0) was never bounded itself, so it is
        // always split once, even when it has no width.
        if (node.level > 0 && cannotBeSplit(node)) {
            continue;
        }
        ++statistics.rotationCubesProcessed;

        prepareChildren(node);
        speculate(0, true);
        for (int k = 0; k < 8; ++k) {
            if (!boundChild(k)) {
                continue;
            }
            const RotationCube& child = children_[k].cube;
            lastLowerBound = child.lowerBound;
            // Not below the best error means nothing in the child can beat it.
            if (!(child.lowerBound >= optimalError)) {
                queue.push(child);
            }
        }
    }
    stoppedBy = StopReason::AllCubesRuledOut;
    stopLowerBound = lastLowerBound;
    return optimalError;
}

}  // namespace cloudreg
