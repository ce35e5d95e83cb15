#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <queue>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "registration/SelectKth.h"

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

void printProgress(std::ostream& out, const RotationCube& node) {
    char line[96];
    std::snprintf(line, sizeof line, "LB=%f  L=%d\n", static_cast<double>(node.lowerBound), node.level);
    out << line;
}

}  // namespace

float RegistrationSolver::searchRotation() {
    assert(inlierCount > 0 && inlierCount <= dataCount);
    assert(pointDistances.size() == static_cast<size_t>(dataCount));
    std::ostream& log = *out;

    // Starting error of the identity pose, on the same trimmed grid measure
    // as every later error and bound.
    optimalError = 0.0f;
    for (int i = 0; i < dataCount; ++i) {
        const Point3& p = dataPoints[i];
        pointDistances[static_cast<size_t>(i)] = distanceGrid.distanceAt(p.x, p.y, p.z);
    }
    statistics.gridLookups += dataCount;
    if (trimEnabled) {
        selectKth(pointDistances.data(), static_cast<uint32_t>(dataCount - 1), static_cast<uint32_t>(inlierCount - 1));
    }
    for (int i = 0; i < inlierCount; ++i) {
        const float d = pointDistances[static_cast<size_t>(i)];
        optimalError += d * d;
    }
    log << "Error*: " << optimalError << " (Init)" << std::endl;

    // A first local refinement: a good upper bound early prunes far more cubes.
    DenseMatrix workRotation = optimalRotation;
    DenseMatrix workTranslation = optimalTranslation;
    std::clock_t icpStart = std::clock();
    float refined = refineWithIcp(workRotation, workTranslation);
    // Strict: an equal error is no improvement and keeps the identity pose.
    if (optimalError > refined) {
        optimalError = refined;
        optimalRotation = workRotation;
        optimalTranslation = workTranslation;
        log << "Error*: " << refined << " (ICP " << secondsSince(icpStart) << "s)" << std::endl;
        log << "ICP-ONLY Rotation Matrix:" << std::endl;
        log << workRotation << std::endl;
        log << "ICP-ONLY Translation Vector:" << std::endl;
        log << workTranslation << std::endl;
    }

    RotationQueue queue;
    // The initial cube carries lower bound 0 and level 0 from the constructor.
    queue.push(initialRotation);
    float lastLowerBound = 0.0f;
    int64_t searchCount = 0;
    TranslationCube bestOfCentre{};
    const int count = dataCount;

    while (true) {
        if (queue.empty()) {
            log << "Rotation Queue Empty" << std::endl;
            log << "Error*: " << optimalError << ", LB: " << lastLowerBound << std::endl;
            return optimalError;
        }
        const RotationCube node = queue.top();
        queue.pop();

        // Not strict: a gap exactly equal to the tolerance is good enough.
        if (sseThreshold >= optimalError - node.lowerBound) {
            log << "Error*: " << optimalError << ", LB: " << node.lowerBound << ", epsilon: " << sseThreshold
                << std::endl;
            return optimalError;
        }

        if (searchCount > 0 && searchCount % 100 == 0) {
            printProgress(log, node);
        }
        ++searchCount;
        // The initial cube (level 0) was never bounded itself, so it is
        // always split once, even when it has no width.
        if (node.level > 0 && cannotBeSplit(node)) {
            continue;
        }
        ++statistics.rotationCubesProcessed;

        const float cw = node.width * 0.5f;
        const int childLevel = node.level + 1;
        for (int k = 0; k < 8; ++k) {
            RotationCube child{};
            child.minX = node.minX + static_cast<float>(k & 1) * cw;
            child.minY = node.minY + static_cast<float>((k >> 1) & 1) * cw;
            child.minZ = node.minZ + static_cast<float>((k >> 2) & 1) * cw;
            child.width = cw;
            child.level = childLevel;
            const float cx = child.minX + cw * 0.5f;
            const float cy = child.minY + cw * 0.5f;
            const float cz = child.minZ + cw * 0.5f;

            const float theta = static_cast<float>(std::sqrt(static_cast<double>(cx * cx + cy * cy + cz * cz)));
            // Angle-axis vectors longer than pi repeat rotations already inside
            // the ball; a child wholly outside it holds nothing new.
            if (static_cast<double>(theta) - static_cast<double>(cw) * 1.732050808 * 0.5 > 3.1415926536) {
                continue;
            }
            ++statistics.rotationCubesEvaluated;

            const Rotation3 r = centreRotation(cx, cy, cz, theta);
            if (theta > 0.0f) {
                rotatePoints(r, dataPoints, rotatedData.data(), count);
            } else {
                for (int i = 0; i < count; ++i) {
                    rotatedData[static_cast<size_t>(i)] = dataPoints[i];
                }
            }

            // Upper bound: the best translation for the centre rotation.
            const float upper = searchTranslation(nullptr, &bestOfCentre);
            if (optimalError > upper) {
                optimalError = upper;
                bestRotationCube = child;
                bestTranslationCube = bestOfCentre;
                for (int row = 0; row < 3; ++row) {
                    for (int col = 0; col < 3; ++col) {
                        optimalRotation.data[row][col] = static_cast<double>(r.m[row][col]);
                    }
                }
                const float half = bestOfCentre.width * 0.5f;
                optimalTranslation.data[0][0] = static_cast<double>(bestOfCentre.minX + half);
                optimalTranslation.data[1][0] = static_cast<double>(bestOfCentre.minY + half);
                optimalTranslation.data[2][0] = static_cast<double>(bestOfCentre.minZ + half);
                log << "Error*: " << optimalError << std::endl;

                icpStart = std::clock();
                workRotation = optimalRotation;
                workTranslation = optimalTranslation;
                refined = refineWithIcp(workRotation, workTranslation);
                if (optimalError > refined) {
                    optimalError = refined;
                    optimalRotation = workRotation;
                    optimalTranslation = workTranslation;
                    log << "Error*: " << refined << "(ICP " << secondsSince(icpStart) << "s)" << std::endl;
                }
            }

            // Lower bound over every rotation of the child and every translation.
            const float lower = searchTranslation(radiiForLevel(childLevel), nullptr);
            lastLowerBound = lower;

            // Compared with the optimum as just improved by this very child.
            if (lower >= optimalError) {
                continue;
            }
            child.upperBound = upper;
            child.lowerBound = lower;
            queue.push(child);
        }
    }
}
