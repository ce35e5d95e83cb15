#pragma once

#include <cstdint>
#include <iostream>
#include <vector>

#include "registration/Cubes.h"
#include "registration/Point3.h"
#include "registration/TrimmedIcp.h"
#include "distance/DistanceGrid.h"
#include "matrix/DenseMatrix.h"

// Cheap counters of the work a registration does, for benchmarks and tests.
// initialize resets them; they never influence the search.
struct SearchStatistics {
    int64_t rotationCubesProcessed = 0;     // taken off the rotation queue and split
    int64_t rotationCubesEvaluated = 0;     // children bounded (inside the ball of radius pi)
    int64_t translationSearches = 0;        // calls of searchTranslation
    int64_t translationCubesEvaluated = 0;  // translation children bounded
    int64_t gridLookups = 0;                // distanceAt calls of searches and ICP scoring
};

// The one object that carries a registration from start to end. Fields are
// public: the driver and the configuration loader write them directly.
//
// Lifecycle: construct, configure, assign the clouds, buildDistanceTransform,
// set the final dataCount, initialize, searchRotation, clear, read the pose.
class RegistrationSolver {
public:
    int32_t modelCount = 0;
    int32_t dataCount = 0;
    const Point3* modelPoints = nullptr;  // borrowed from the driver
    const Point3* dataPoints = nullptr;   // borrowed from the driver

    RotationCube initialRotation{};
    TranslationCube initialTranslation{};
    DistanceGrid distanceGrid;
    RotationCube bestRotationCube{};
    TranslationCube bestTranslationCube{};

    float mseThreshold = 0.0f;
    float sseThreshold = 0.0f;
    float optimalError = 0.0f;
    DenseMatrix optimalRotation;     // 3x3 after initialize
    DenseMatrix optimalTranslation;  // 3x1 after initialize
    float trimFraction = 0.0f;
    int32_t inlierCount = 0;
    bool trimEnabled = true;

    // Per-run buffers, allocated by initialize and released by clear.
    std::vector<float> dataNorms;
    std::vector<float> pointDistances;
    std::vector<std::vector<float>> rotationRadii;  // one row per cube level
    std::vector<Point3> rotatedData;
    std::vector<Point3> icpData;
    TrimmedIcp icp;
    std::vector<float> modelCopy;  // x, y, z per model point
    std::vector<float> dataCopy;   // x, y, z per data point
    // Storage of the translation search's queue, kept from one call to the
    // next so that the thousands of calls of a run do not each allocate it.
    std::vector<TranslationCube> translationQueue;

    // Progress and result lines of the search go here.
    std::ostream* out = &std::cout;

    SearchStatistics statistics;

    RegistrationSolver();

    void buildDistanceTransform();
    void initialize();
    float searchRotation();
    // radii: dataCount floats for the lower-bound mode, or null for the upper bound.
    // outCube: receives the cube whose centre gave the best error, or null.
    float searchTranslation(const float* radii, TranslationCube* outCube);
    float refineWithIcp(DenseMatrix& rotation, DenseMatrix& translation);
    void clear();

    // The radius row of a rotation cube level; rows beyond the precomputed
    // ones are added on demand with the same formula.
    const float* radiiForLevel(int level);

private:
    // Appends the radius row of the next level to rotationRadii.
    void appendRadiusRow();
};
