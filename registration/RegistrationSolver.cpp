#include "registration/RegistrationSolver.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>

#include "registration/StrictCertificate.h"

namespace cloudreg {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Levels whose radius rows initialize computes up front; deeper rows are
// added by radiiForLevel when the search first reaches them.
constexpr int kPrecomputedLevels = 20;

}  // namespace

RegistrationSolver::RegistrationSolver(const ModelData& model, const Point3* dataPoints, int32_t dataCount,
                                       const SearchSettings& settings, SearchObserver* observer)
    : settings_(settings),
      grid_(model.grid),
      dataPoints_(dataPoints),
      dataCount_(dataCount),
      initialRotation_{settings.rotationMin[0],
                       settings.rotationMin[1],
                       settings.rotationMin[2],
                       settings.rotationWidth,
                       0.0f,
                       0.0f,
                       0},
      initialTranslation_{settings.translationMin[0],
                          settings.translationMin[1],
                          settings.translationMin[2],
                          settings.translationWidth,
                          0.0f,
                          0.0f},
      honestBounds_(settings.honestBounds || settings.strict),
      observer_(observer != nullptr ? *observer : silent_),
      stopFlag_(observer_.stopFlag()),
      runner_(resolveThreadCount(settings.threads)),
      icp_(model.tree),
      ahead_(
          runner_, queue_, settings.lowerBoundFirst, dataCount,
          [this](const Point3* points, const float* radii, float start, TranslationScratch& scratch) {
              return cloudreg::searchTranslation(inputFor(points, radii, start), scratch);
          },
          [this](RotationSplit& split, const RotationCube& node) { prepareSplit(split, node); }) {
    if (settings_.strict) {
        strictMargin_ = cloudreg::strictMargin(model, runner_);
        outside_ = outsideLoweringFor(grid_, strictMargin_);
    }

    const size_t count = static_cast<size_t>(dataCount_);
    dataNorms_.assign(count, 0.0f);
    for (size_t j = 0; j < count; ++j) {
        const Point3& p = dataPoints_[j];
        const float squares = p.x * p.x + p.y * p.y + p.z * p.z;
        dataNorms_[j] = static_cast<float>(std::sqrt(static_cast<double>(squares)));
    }
    for (int level = 0; level < kPrecomputedLevels; ++level) {
        appendRadiusRow();
    }
    scratch_.distances.assign(count, 0.0f);

    // A stop asked for during the refinements ends them too (the search
    // then ends at its first test of the flag).
    icp_.stop = stopFlag_;
    if (settings_.parallelIcp) {
        icp_.runner = &runner_;
    }

    setTrim(settings_.trimFraction, settings_.mseThreshold);
    trimEstimate_.trimFraction = trim_.fraction;
    trimEstimate_.mseThreshold = trim_.pointTolerance;
    assert(trim_.inliers > 0 && trim_.inliers <= dataCount_);
}

RegistrationSolver::~RegistrationSolver() = default;

void RegistrationSolver::appendRadiusRow() {
    const int level = static_cast<int>(rotationRadii_.size());
    // Half the edge and then half the space diagonal of a cube of this level:
    // the largest angle between its centre rotation and any rotation in it.
    const double width = static_cast<double>(initialRotation_.width) / std::ldexp(1.0, level);
    const float halfWidth = static_cast<float>(width * 0.5);
    float angle = static_cast<float>(static_cast<double>(halfWidth) * 1.732050808);
    // No rotation is farther than pi from another.
    if (static_cast<double>(angle) > 3.1415926536) {
        angle = static_cast<float>(kPi);
    }
    // Chord of that angle on the unit sphere: how far a point at distance 1
    // from the origin can move while the rotation ranges over the cube.
    const float chord = 2.0f * static_cast<float>(std::sin(static_cast<double>(angle * 0.5f)));

    std::vector<float> row(dataNorms_.size());
    for (size_t j = 0; j < row.size(); ++j) {
        row[j] = dataNorms_[j] * chord;
    }
    rotationRadii_.push_back(std::move(row));
}

const float* RegistrationSolver::radiiForLevel(int level) {
    assert(level >= 0);
    // A very small tolerance can drive the search below the precomputed
    // levels. Those cubes get their rows from the same formula rather than a
    // clamped shallower row: a shallower row would still be a valid bound but
    // a needlessly loose one, and stopping the split there would lose the
    // guarantee. The depth is finite (cubes stop splitting once single
    // precision cannot halve them), so the table stays small.
    while (static_cast<int>(rotationRadii_.size()) <= level) {
        appendRadiusRow();
    }
    return rotationRadii_[static_cast<size_t>(level)].data();
}

TranslationSearchInput RegistrationSolver::inputFor(const Point3* points, const float* radii, float start) const {
    return TranslationSearchInput{grid_,           points,    dataCount_,          trim_.inliers,
                                  trim_.enabled,   radii,     initialTranslation_, start,
                                  trim_.tolerance, stopFlag_, honestBounds_,       outside_};
}

void RegistrationSolver::countSearch(const TranslationSearchResult& result) {
    ++statistics_.translationSearches;
    statistics_.translationCubesEvaluated += result.cubesEvaluated;
    statistics_.gridLookups += result.gridLookups;
}

float RegistrationSolver::searchTranslation(const Point3* points, const float* radii, float start,
                                            TranslationCube* outCube) {
    const TranslationSearchResult result = cloudreg::searchTranslation(inputFor(points, radii, start), scratch_);
    countSearch(result);
    if (result.improved && outCube != nullptr) {
        *outCube = result.bestCube;
    }
    return result.bestError;
}

}  // namespace cloudreg
