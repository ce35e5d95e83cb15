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

// A rotation matrix in single precision, row-major.
struct Rotation3 {
    float m[3][3];
};

// Processor seconds since `start`. The difference stays a full-width clock_t
// so that long runs do not wrap.
double secondsSince(std::clock_t start) {
    const std::clock_t elapsed = std::clock() - start;
    return static_cast<double>(elapsed) / static_cast<double>(CLOCKS_PER_SEC);
}

// The rotation of angle |c| about c / |c|, by Rodrigues' formula in single
// precision; the identity for c = 0. `theta` is |c|.
Rotation3 centreRotation(float cx, float cy, float cz, float theta) {
    Rotation3 r{};
    if (!(theta > 0.0f)) {
        r.m[0][0] = r.m[1][1] = r.m[2][2] = 1.0f;
        return r;
    }
    const float ax = cx / theta;
    const float ay = cy / theta;
    const float az = cz / theta;
    const float co = static_cast<float>(std::cos(static_cast<double>(theta)));
    const float si = static_cast<float>(std::sin(static_cast<double>(theta)));
    const float v = 1.0f - co;
    r.m[0][0] = ax * ax * v + co;
    r.m[0][1] = ax * ay * v - az * si;
    r.m[0][2] = ax * az * v + ay * si;
    r.m[1][0] = ax * ay * v + az * si;
    r.m[1][1] = ay * ay * v + co;
    r.m[1][2] = ay * az * v - ax * si;
    r.m[2][0] = ax * az * v - ay * si;
    r.m[2][1] = ay * az * v + ax * si;
    r.m[2][2] = az * az * v + co;
    return r;
}

// target[i] = R * source[i], each coordinate summed left to right in single precision.
void rotatePoints(const Rotation3& r, const Point3* source, Point3* target, int count) {
    for (int i = 0; i < count; ++i) {
        const Point3& p = source[i];
        target[i].x = r.m[0][0] * p.x + r.m[0][1] * p.y + r.m[0][2] * p.z;
        target[i].y = r.m[1][0] * p.x + r.m[1][1] * p.y + r.m[1][2] * p.z;
        target[i].z = r.m[2][0] * p.x + r.m[2][1] * p.y + r.m[2][2] * p.z;
    }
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

bool RegistrationSolver::boundChild(RotationCube& child) {
    const float half = child.width * 0.5f;
    const float cx = child.minX + half;
    const float cy = child.minY + half;
    const float cz = child.minZ + half;
    const float theta = static_cast<float>(std::sqrt(static_cast<double>(cx * cx + cy * cy + cz * cz)));
    // Angle-axis vectors longer than pi repeat rotations already inside the
    // ball; a child wholly outside it holds nothing new.
    if (static_cast<double>(theta) - static_cast<double>(child.width) * 1.732050808 * 0.5 > 3.1415926536) {
        return false;
    }
    ++statistics.rotationCubesEvaluated;

    const Rotation3 r = centreRotation(cx, cy, cz, theta);
    if (theta > 0.0f) {
        rotatePoints(r, dataPoints_, rotatedData.data(), dataCount_);
    } else {
        std::copy(dataPoints_, dataPoints_ + dataCount_, rotatedData.begin());
    }

    // Upper bound: the best translation for the centre rotation. Better than
    // the optimum, it becomes the optimum, and ICP refines it.
    TranslationCube bestOfCentre{};
    const float upper = searchTranslation(nullptr, &bestOfCentre);
    if (optimalError > upper) {
        optimalError = upper;
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
                optimalRotation.data[row][col] = static_cast<double>(r.m[row][col]);
            }
        }
        const float halfCube = bestOfCentre.width * 0.5f;
        optimalTranslation.data[0][0] = static_cast<double>(bestOfCentre.minX + halfCube);
        optimalTranslation.data[1][0] = static_cast<double>(bestOfCentre.minY + halfCube);
        optimalTranslation.data[2][0] = static_cast<double>(bestOfCentre.minZ + halfCube);
        observer_.centreImproved(optimalError);
        double seconds = 0.0;
        if (refineOptimum(seconds)) {
            observer_.icpImproved(optimalError, seconds);
        }
    }

    // Lower bound over every rotation of the child and every translation,
    // against the optimum as this very child may just have improved it.
    child.upperBound = upper;
    child.lowerBound = searchTranslation(radiiForLevel(child.level), nullptr);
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

        const float childWidth = node.width * 0.5f;
        for (int k = 0; k < 8; ++k) {
            RotationCube child = childCube(node, k, childWidth);
            child.level = node.level + 1;
            if (!boundChild(child)) {
                continue;
            }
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
