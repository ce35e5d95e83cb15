#include "registration/RegistrationSolver.h"

#include <cassert>
#include <cmath>
#include <cstddef>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Levels whose radius rows initialize computes up front; deeper rows are
// added by radiiForLevel when the search first reaches them.
constexpr int kPrecomputedLevels = 20;

template <typename T>
void release(std::vector<T>& buffer) {
    std::vector<T>().swap(buffer);
}

}  // namespace

RegistrationSolver::RegistrationSolver() {
    // The full angle-axis ball of radius pi fits in the cube [-pi, pi]^3.
    const float minusPi = static_cast<float>(-kPi);
    initialRotation = RotationCube{minusPi, minusPi, minusPi, static_cast<float>(2.0 * kPi), 0.0f, 0.0f, 0};
    initialTranslation = TranslationCube{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    trimEnabled = true;
}

void RegistrationSolver::buildDistanceTransform() {
    assert(modelCount > 0 && modelPoints != nullptr);
    const size_t count = static_cast<size_t>(modelCount);
    std::vector<double> xs(count), ys(count), zs(count);
    for (size_t i = 0; i < count; ++i) {
        xs[i] = static_cast<double>(modelPoints[i].x);
        ys[i] = static_cast<double>(modelPoints[i].y);
        zs[i] = static_cast<double>(modelPoints[i].z);
    }
    distanceGrid.build(xs.data(), ys.data(), zs.data(), modelCount);
}

void RegistrationSolver::initialize() {
    // The command line rejects empty clouds and trim fractions that keep no
    // point before it gets here; the engine only states what it relies on.
    assert(modelCount > 0 && modelPoints != nullptr);
    assert(dataCount > 0 && dataPoints != nullptr);
    const size_t count = static_cast<size_t>(dataCount);

    statistics = SearchStatistics{};

    dataNorms.assign(count, 0.0f);
    for (size_t j = 0; j < count; ++j) {
        const Point3& p = dataPoints[j];
        const float squares = p.x * p.x + p.y * p.y + p.z * p.z;
        dataNorms[j] = static_cast<float>(std::sqrt(static_cast<double>(squares)));
    }

    rotationRadii.clear();
    for (int level = 0; level < kPrecomputedLevels; ++level) {
        appendRadiusRow();
    }

    pointDistances.assign(count, 0.0f);
    rotatedData.assign(count, Point3{0.0f, 0.0f, 0.0f});
    icpData.assign(count, Point3{0.0f, 0.0f, 0.0f});

    const size_t models = static_cast<size_t>(modelCount);
    modelCopy.resize(3 * models);
    for (size_t i = 0; i < models; ++i) {
        modelCopy[3 * i] = modelPoints[i].x;
        modelCopy[3 * i + 1] = modelPoints[i].y;
        modelCopy[3 * i + 2] = modelPoints[i].z;
    }
    dataCopy.resize(3 * count);
    for (size_t i = 0; i < count; ++i) {
        dataCopy[3 * i] = dataPoints[i].x;
        dataCopy[3 * i + 1] = dataPoints[i].y;
        dataCopy[3 * i + 2] = dataPoints[i].z;
    }

    icp.buildIndex(modelCopy.data(), modelCount);
    // The ICP stop test works per kept pair and far below the search's own
    // tolerance, so that a refinement is never cut short by it.
    icp.convergenceThreshold = mseThreshold / 10000.0f;
    icp.trimFraction = trimFraction;
    icp.trimEnabled = trimEnabled;

    bestRotationCube = initialRotation;
    bestTranslationCube = initialTranslation;
    optimalRotation = DenseMatrix::identity3();
    optimalTranslation = DenseMatrix(3, 1);

    // Single precision and truncation, exactly as the ICP engine computes its
    // own count of kept pairs, so both agree on how many points count.
    if (trimEnabled) {
        inlierCount = static_cast<int32_t>((1.0f - trimFraction) * static_cast<float>(dataCount));
    } else {
        inlierCount = dataCount;
    }
    assert(inlierCount > 0 && inlierCount <= dataCount);

    // Errors are sums over the inliers, so the per-point tolerance scales with them.
    sseThreshold = static_cast<float>(inlierCount) * mseThreshold;
}

void RegistrationSolver::appendRadiusRow() {
    const int level = static_cast<int>(rotationRadii.size());
    // Half the edge and then half the space diagonal of a cube of this level:
    // the largest angle between its centre rotation and any rotation in it.
    const double width = static_cast<double>(initialRotation.width) / std::ldexp(1.0, level);
    const float halfWidth = static_cast<float>(width * 0.5);
    float angle = static_cast<float>(static_cast<double>(halfWidth) * 1.732050808);
    // No rotation is farther than pi from another.
    if (static_cast<double>(angle) > 3.1415926536) {
        angle = static_cast<float>(kPi);
    }
    // Chord of that angle on the unit sphere: how far a point at distance 1
    // from the origin can move while the rotation ranges over the cube.
    const float chord = 2.0f * static_cast<float>(std::sin(static_cast<double>(angle * 0.5f)));

    std::vector<float> row(dataNorms.size());
    for (size_t j = 0; j < row.size(); ++j) {
        row[j] = dataNorms[j] * chord;
    }
    rotationRadii.push_back(std::move(row));
}

const float* RegistrationSolver::radiiForLevel(int level) {
    assert(level >= 0);
    // A very small tolerance can drive the search below the precomputed
    // levels. Those cubes get their rows from the same formula rather than a
    // clamped shallower row: a shallower row would still be a valid bound but
    // a needlessly loose one, and stopping the split there would lose the
    // guarantee. The depth is finite (cubes stop splitting once single
    // precision cannot halve them), so the table stays small.
    while (static_cast<int>(rotationRadii.size()) <= level) {
        appendRadiusRow();
    }
    return rotationRadii[static_cast<size_t>(level)].data();
}

void RegistrationSolver::clear() {
    release(rotatedData);
    release(icpData);
    release(dataNorms);
    release(pointDistances);
    release(rotationRadii);
    release(modelCopy);
    release(dataCopy);
    release(translationQueue);
}
