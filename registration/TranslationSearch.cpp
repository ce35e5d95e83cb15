#include <cassert>
#include <cstddef>
#include <queue>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "registration/SelectKth.h"

namespace {

using TranslationQueue = std::priority_queue<TranslationCube, std::vector<TranslationCube>, CubeOrder>;

// Both bounds of one translation child from the per-point distances already
// in `distances` (trimmed to the first `inliers` entries when trimming is on).
// The sums run in index order in single precision: the stop and pruning tests
// compare them exactly, so two runs must add the same values the same way.
struct ChildBounds {
    float upper;
    float lower;
};

ChildBounds sumBounds(const float* distances, int inliers, float tau) {
    float upper = 0.0f;
    float lower = 0.0f;
    for (int i = 0; i < inliers; ++i) {
        const float d = distances[i];
        upper += d * d;
        // Moving the translation anywhere within the child moves each point by
        // at most tau, so its distance drops by at most tau; a point that can
        // reach the model adds nothing.
        const float reduced = d - tau;
        if (reduced > 0.0f) {
            lower += reduced * reduced;
        }
    }
    return ChildBounds{upper, lower};
}

}  // namespace

float RegistrationSolver::searchTranslation(const float* radii, TranslationCube* outCube) {
    assert(inlierCount > 0 && inlierCount <= dataCount);
    assert(rotatedData.size() == static_cast<size_t>(dataCount));
    assert(pointDistances.size() == static_cast<size_t>(dataCount));
    ++statistics.translationSearches;

    const int count = dataCount;
    const Point3* points = rotatedData.data();
    float* distances = pointDistances.data();

    // Starting from the current optimum prunes every translation that cannot
    // beat it, and a result below it tells the caller that a better pose exists.
    float bestError = optimalError;
    TranslationQueue queue;
    // The initial cube itself is never bounded, only its descendants; its
    // lower bound of 0 makes the first stop test compare against bestError alone.
    queue.push(initialTranslation);

    bool splittingInitialCube = true;
    while (!queue.empty()) {
        const TranslationCube node = queue.top();
        queue.pop();

        // Strict: a gap exactly equal to the tolerance still searches on.
        if (sseThreshold > bestError - node.lowerBound) {
            break;
        }
        // The initial cube was never bounded itself, so it is always split
        // once, even when it has no width.
        if (!splittingInitialCube && cannotBeSplit(node)) {
            continue;
        }
        splittingInitialCube = false;

        const float cw = node.width * 0.5f;
        // Half the space diagonal of a child: the farthest any translation in
        // the child lies from its centre.
        const float tau = static_cast<float>(static_cast<double>(cw) * 0.866025404);

        for (int k = 0; k < 8; ++k) {
            TranslationCube child{};
            child.minX = node.minX + static_cast<float>(k & 1) * cw;
            child.minY = node.minY + static_cast<float>((k >> 1) & 1) * cw;
            child.minZ = node.minZ + static_cast<float>((k >> 2) & 1) * cw;
            child.width = cw;
            const float cx = child.minX + cw * 0.5f;
            const float cy = child.minY + cw * 0.5f;
            const float cz = child.minZ + cw * 0.5f;

            for (int i = 0; i < count; ++i) {
                const Point3& p = points[i];
                float d = distanceGrid.distanceAt(p.x + cx, p.y + cy, p.z + cz);
                if (radii != nullptr) {
                    // Lower-bound mode: the point may come this much closer while
                    // the rotation ranges over its cube.
                    d -= radii[i];
                }
                if (d < 0.0f) {
                    d = 0.0f;
                }
                distances[i] = d;
            }
            if (trimEnabled) {
                // The same tau for every point, so the inlierCount smallest
                // distances are also the smallest reduced ones: one selection
                // serves both bounds.
                selectKth(distances, static_cast<uint32_t>(count - 1), static_cast<uint32_t>(inlierCount - 1));
            }
            const ChildBounds bounds = sumBounds(distances, inlierCount, tau);
            ++statistics.translationCubesEvaluated;
            statistics.gridLookups += count;

            if (bestError > bounds.upper) {
                bestError = bounds.upper;
                if (outCube != nullptr) {
                    *outCube = child;
                }
            }

            // Not below the best error means nothing in the child can beat it.
            if (bounds.lower >= bestError) {
                continue;
            }
            child.upperBound = bounds.upper;
            child.lowerBound = bounds.lower;
            queue.push(child);
        }
    }
    return bestError;
}
