// The separation (SearchSettings::separation): its lower bound beyond the
// angle checked against poses scored by brute force on the model's grid, a
// symmetric model flagged, an asymmetric one separated, a better pose beyond
// the angle adopted, the same result at any thread count, the main search
// untouched, its early ends, and the searched cubes kept to.
//
// A proof over every rotation takes the separation thousands of rotation
// cubes, seconds even on small clouds, so the fixtures that must be proven
// search a cube of rotations about the truth; the symmetric box, whose
// answer is flagged before any cube is split, searches them all.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cloudreg/cloudreg.h"
#include "registration/ModelData.h"
#include "tests/support/Bits.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::Point3;
using cloudreg::RegistrationResult;
using cloudreg::SearchSettings;
using cloudreg::SeparationEnd;
using cloudreg::SeparationResult;
using synthetic::Matrix3;
using synthetic::Vector3;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

// ---------------------------------------------------------------------------
// Rotations

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 c{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            c[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
    }
    return c;
}

Matrix3 transposed(const Matrix3& a) {
    Matrix3 t{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) t[i][j] = a[j][i];
    }
    return t;
}

Matrix3 rotationOf(const cloudreg::Pose& pose) { return synthetic::poseFrom(pose).rotation; }

// Radians of the rotation between a and b.
double angleBetween(const Matrix3& a, const Matrix3& b) { return synthetic::rotationAngleDegrees(a, b) * kDegree; }

double length(const Vector3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// A unit vector uniform on the sphere.
Vector3 randomAxis(std::mt19937& generator) {
    for (;;) {
        const Vector3 v{synthetic::detail::gaussian(generator), synthetic::detail::gaussian(generator),
                        synthetic::detail::gaussian(generator)};
        const double l = length(v);
        if (l > 1e-9) return {v[0] / l, v[1] / l, v[2] / l};
    }
}

Matrix3 turn(const Vector3& axis, double angle) {
    return synthetic::angleAxisToMatrix(axis[0] * angle, axis[1] * angle, axis[2] * angle);
}

// The axis of a rotation of about half a turn: the column of (R + I) / 2 =
// n n^T with the largest diagonal, normalised; its sign is arbitrary.
Vector3 halfTurnAxis(const Matrix3& r) {
    int j = 0;
    for (int k = 1; k < 3; ++k) {
        if (r[k][k] > r[j][j]) j = k;
    }
    Vector3 n{(r[0][j] + (j == 0 ? 1.0 : 0.0)) / 2.0, (r[1][j] + (j == 1 ? 1.0 : 0.0)) / 2.0,
              (r[2][j] + (j == 2 ? 1.0 : 0.0)) / 2.0};
    const double l = length(n);
    for (double& c : n) c /= l;
    return n;
}

// The angle-axis vector of a rotation, of length 0 to pi.
Vector3 angleAxisOf(const Matrix3& r) {
    const Vector3 s{r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1]};
    const double sine = 0.5 * length(s);
    const double cosine = 0.5 * (r[0][0] + r[1][1] + r[2][2] - 1.0);
    const double angle = std::atan2(sine, cosine);
    if (sine > 1e-3 || cosine > 0.0) {
        const double scale = sine > 1e-12 ? angle / (2.0 * sine) : 0.5;
        return {s[0] * scale, s[1] * scale, s[2] * scale};
    }
    Vector3 n = halfTurnAxis(r);
    if (n[0] * s[0] + n[1] * s[1] + n[2] * s[2] < 0.0) n = {-n[0], -n[1], -n[2]};
    return {n[0] * angle, n[1] * angle, n[2] * angle};
}

// Whether the rotation is one of the searched cube's (within `slack` radians
// along each axis). A half turn has two angle-axis vectors, v and -v.
bool inRotationCube(const Matrix3& r, const SearchSettings& search, double slack) {
    const auto inside = [&](const Vector3& v) {
        for (int k = 0; k < 3; ++k) {
            const double low = static_cast<double>(search.rotationMin[k]) - slack;
            const double high = static_cast<double>(search.rotationMin[k]) + search.rotationWidth + slack;
            if (!(v[k] >= low && v[k] <= high)) return false;
        }
        return true;
    };
    const Vector3 v = angleAxisOf(r);
    return inside(v) || (length(v) > kPi - 1e-3 && inside({-v[0], -v[1], -v[2]}));
}

bool inTranslationCube(const double t[3], const SearchSettings& search, double slack) {
    for (int k = 0; k < 3; ++k) {
        const double low = static_cast<double>(search.translationMin[k]) - slack;
        const double high = static_cast<double>(search.translationMin[k]) + search.translationWidth + slack;
        if (!(t[k] >= low && t[k] <= high)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Problems

// Points uniform over the surface of a box with half sides a, b, c about the
// origin: with three different sides its only symmetries are the half turns
// about its three axes, each of which fits two samples as well as the
// identity does.
std::vector<Point3> sampleBox(int count, const double half[3], uint32_t seed) {
    std::mt19937 generator(seed);
    const double areas[3] = {half[1] * half[2], half[0] * half[2], half[0] * half[1]};  // faces normal to x, y, z
    const double total = areas[0] + areas[1] + areas[2];
    std::vector<Point3> points;
    points.reserve(static_cast<size_t>(count));
    while (static_cast<int>(points.size()) < count) {
        const double pick = synthetic::detail::uniform01(generator) * total;
        const int normal = pick < areas[0] ? 0 : pick < areas[0] + areas[1] ? 1 : 2;
        double p[3];
        for (int axis = 0; axis < 3; ++axis) {
            p[axis] = half[axis] * (2.0 * synthetic::detail::uniform01(generator) - 1.0);
        }
        p[normal] = synthetic::detail::uniform01(generator) < 0.5 ? -half[normal] : half[normal];
        points.push_back({static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
    }
    return points;
}

enum class Shape { Surface, Box };

constexpr double kBoxHalfSides[3] = {0.8, 0.5, 0.3};

// A registration problem and the settings it is searched with.
struct Recipe {
    Shape shape = Shape::Surface;
    int modelCount = 5000;
    int dataCount = 100;
    Vector3 rotation{0.5, -0.3, 0.4};  // angle-axis of the true pose, radians
    Vector3 translation{0.05, -0.08, 0.04};
    int outliers = 0;
    float trimFraction = 0.0f;
    double noise = 0.0;
    int gridSize = 64;
    // Below the answer's error per point, so that the search proves
    // something, and not far below it, so that it stays quick.
    float mseThreshold = 0.0003f;
    // Rotations searched: the angle-axis cube of this half width about the
    // truth, or every rotation when 0.
    float rotationHalfWidth = 0.8f;
    float separationAngle = static_cast<float>(30.0 * kDegree);
    int64_t separationCubeBudget = 20000;
    uint32_t seed = 1;
};

struct Problem {
    explicit Problem(const Recipe& recipe)
        : recipe(recipe),
          truth{synthetic::angleAxisToMatrix(recipe.rotation[0], recipe.rotation[1], recipe.rotation[2]),
                recipe.translation},
          model(points(recipe, recipe.modelCount, recipe.seed), grid(recipe)),
          data(points(recipe, recipe.dataCount, recipe.seed + 1000)) {
        if (recipe.outliers > 0) {
            synthetic::replaceWithOutliers(data, recipe.outliers, -0.9, 0.9, recipe.seed + 2000);
        }
        if (recipe.noise > 0.0) {
            synthetic::addNoise(data, recipe.noise, recipe.seed + 3000);
        }
        synthetic::applyPose(data, synthetic::inverse(truth));
        search.mseThreshold = recipe.mseThreshold;
        search.trimFraction = recipe.trimFraction;
        for (int axis = 0; axis < 3; ++axis) search.translationMin[axis] = -0.5f;
        search.translationWidth = 1.0f;
        if (recipe.rotationHalfWidth > 0.0f) {
            for (int axis = 0; axis < 3; ++axis) {
                search.rotationMin[axis] = static_cast<float>(recipe.rotation[axis] - recipe.rotationHalfWidth);
            }
            search.rotationWidth = 2.0f * recipe.rotationHalfWidth;
        }
        search.separation = true;
        search.separationAngle = recipe.separationAngle;
        search.separationCubeBudget = recipe.separationCubeBudget;
    }

    static std::vector<Point3> points(const Recipe& recipe, int count, uint32_t seed) {
        return recipe.shape == Shape::Box ? sampleBox(count, kBoxHalfSides, seed)
                                          : synthetic::sampleSurface(count, seed);
    }
    static cloudreg::GridSettings grid(const Recipe& recipe) {
        cloudreg::GridSettings settings;
        settings.gridSize = recipe.gridSize;
        settings.expandFactor = 1.5;
        return settings;
    }

    RegistrationResult run(const SearchSettings& settings, cloudreg::SearchObserver* observer = nullptr) const {
        return cloudreg::registerCloud(model, data, settings, observer);
    }
    RegistrationResult run(cloudreg::SearchObserver* observer = nullptr) const { return run(search, observer); }
    RegistrationResult runWithoutSeparation() const {
        SearchSettings off = search;
        off.separation = false;
        return run(off);
    }

    double cellSize() const { return model.gridGeometry().cellSize; }
    double degreesToTruth(const cloudreg::Pose& pose) const {
        return synthetic::rotationAngleDegrees(rotationOf(pose), truth.rotation);
    }

    Recipe recipe;
    synthetic::Pose truth;
    cloudreg::Model model;
    std::vector<Point3> data;
    SearchSettings search;
};

// The asymmetric surface at a moderate pose. On a 64-cell grid a pose a few
// degrees off fits it within a quarter cell per point of the answer, so it
// is separated from the poses beyond 30 degrees.
Recipe surface() { return Recipe{}; }

// The box, its rotations all searched.
Recipe box() {
    Recipe recipe;
    recipe.shape = Shape::Box;
    recipe.rotation = {0.4, 0.7, -0.2};
    recipe.translation = {-0.06, 0.03, 0.1};
    recipe.rotationHalfWidth = 0.0f;
    recipe.separationAngle = static_cast<float>(10.0 * kDegree);
    // Four right poses for the main search to prove: a looser tolerance
    // keeps that short.
    recipe.mseThreshold = 0.0004f;
    recipe.seed = 11;
    return recipe;
}

// Turned 150 degrees about the surface's shortest axis, so that the ICP from
// the identity fits the data to the surface's near twin half a turn from the
// truth, and with a tolerance wide enough that the main search stops right
// after it: only the separation can find the right pose. (A far wider
// tolerance would also loosen the ICP's convergence, which is tied to it.)
Recipe wrongBasin() {
    Recipe recipe;
    recipe.rotation = {0.1, -0.08, 2.62};
    recipe.translation = {0.04, 0.07, -0.05};
    recipe.mseThreshold = 0.01f;
    recipe.seed = 7;
    return recipe;
}

// ---------------------------------------------------------------------------
// Errors by brute force

// Scores poses of the data on the model's grid the plain way: every point
// moved in double and rounded to float (as the engine moves them), its grid
// distance read, and the squares of the inlierCount smallest summed in double.
class BruteForce {
public:
    BruteForce(const Problem& problem, int inliers)
        : grid_(problem.model.data().grid),
          data_(problem.data),
          inliers_(inliers),
          search_(problem.search),
          distances_(problem.data.size()) {
        for (const Point3& p : data_) {
            centroid_[0] += p.x;
            centroid_[1] += p.y;
            centroid_[2] += p.z;
        }
        for (double& c : centroid_) c /= static_cast<double>(data_.size());
        const std::vector<Point3>& model = problem.model.data().points;
        for (const Point3& p : model) {
            modelCentroid_[0] += p.x;
            modelCentroid_[1] += p.y;
            modelCentroid_[2] += p.z;
        }
        for (double& c : modelCentroid_) c /= static_cast<double>(model.size());
    }

    double error(const Matrix3& r, const Vector3& t) {
        for (size_t i = 0; i < data_.size(); ++i) {
            const double x = data_[i].x, y = data_[i].y, z = data_[i].z;
            const float qx = static_cast<float>(((x * r[0][0] + y * r[0][1]) + z * r[0][2]) + t[0]);
            const float qy = static_cast<float>(((x * r[1][0] + y * r[1][1]) + z * r[1][2]) + t[1]);
            const float qz = static_cast<float>(((x * r[2][0] + y * r[2][1]) + z * r[2][2]) + t[2]);
            distances_[i] = static_cast<double>(grid_.distanceAt(qx, qy, qz));
        }
        const size_t kept = static_cast<size_t>(inliers_);
        if (kept < distances_.size()) {
            std::nth_element(distances_.begin(), distances_.begin() + static_cast<std::ptrdiff_t>(kept - 1),
                             distances_.end());
        }
        double sum = 0.0;
        for (size_t i = 0; i < kept; ++i) sum += distances_[i] * distances_[i];
        return sum;
    }
    double error(const cloudreg::Pose& pose) {
        const synthetic::Pose p = synthetic::poseFrom(pose);
        return error(p.rotation, p.translation);
    }

    // The smallest error found for rotation r over the translation cube: a
    // pattern search on the grid error, from two cells down to an eighth of
    // one, from the best of the starts (the translation that brings the
    // centroids together, and for each reference pose the one that keeps
    // the data's centroid where the reference puts it).
    double bestOverTranslations(const Matrix3& r, const std::vector<synthetic::Pose>& references, double cell) {
        Vector3 t{};
        for (int k = 0; k < 3; ++k) {
            t[k] = modelCentroid_[k] - (r[k][0] * centroid_[0] + r[k][1] * centroid_[1] + r[k][2] * centroid_[2]);
        }
        t = clamped(t);
        double value = error(r, t);
        for (const synthetic::Pose& reference : references) {
            Vector3 start{};
            for (int k = 0; k < 3; ++k) {
                start[k] = reference.translation[k];
                for (int j = 0; j < 3; ++j) start[k] += (reference.rotation[k][j] - r[k][j]) * centroid_[j];
            }
            start = clamped(start);
            const double tried = error(r, start);
            if (tried < value) {
                value = tried;
                t = start;
            }
        }
        for (double step = 2.0 * cell; step >= cell / 8.0; step /= 2.0) {
            for (bool moved = true; moved;) {
                moved = false;
                for (int axis = 0; axis < 3 && !moved; ++axis) {
                    for (const double sign : {-1.0, 1.0}) {
                        Vector3 next = t;
                        next[axis] += sign * step;
                        next = clamped(next);
                        const double tried = error(r, next);
                        if (tried < value) {
                            value = tried;
                            t = next;
                            moved = true;
                            break;
                        }
                    }
                }
            }
        }
        return value;
    }

private:
    Vector3 clamped(Vector3 t) const {
        for (int k = 0; k < 3; ++k) {
            const double low = search_.translationMin[k];
            t[k] = std::min(std::max(t[k], low), low + static_cast<double>(search_.translationWidth));
        }
        return t;
    }

    const cloudreg::DistanceGrid& grid_;
    const std::vector<Point3>& data_;
    int inliers_;
    SearchSettings search_;
    std::vector<double> distances_;
    double centroid_[3] = {0.0, 0.0, 0.0};
    double modelCentroid_[3] = {0.0, 0.0, 0.0};
};

// The engine sums single-precision squares: its sum of a few hundred terms
// may lie this fraction from the one in double.
constexpr double kSummationSlack = 1e-4;

// ---------------------------------------------------------------------------
// What every separation must say of itself

void expectConsistent(const Problem& problem, const RegistrationResult& result) {
    const SeparationResult& s = result.separation;
    ASSERT_NE(s.end, SeparationEnd::NotRun);
    EXPECT_EQ(s.angle, static_cast<double>(problem.search.separationAngle));
    const double floor = result.inlierCount * (problem.cellSize() / 2.0) * (problem.cellSize() / 2.0);
    EXPECT_NEAR(s.floor, floor, floor * 1e-5);
    const double goal = (1.0 + cloudreg::kSeparationAmbiguity) * result.error + s.floor;
    EXPECT_NEAR(s.goal, goal, goal * 1e-5);
    EXPECT_GE(s.lowerBound, 0.0f);
    EXPECT_LE(s.lowerBound, s.goal);
    EXPECT_EQ(s.proven, s.lowerBound >= s.goal);
    EXPECT_EQ(s.end == SeparationEnd::GoalReached, s.proven);
    EXPECT_EQ(s.end == SeparationEnd::Ambiguous, s.ambiguous);
    // One threshold decides both ways: a runner-up below the goal, and only
    // that, makes the answer ambiguous.
    EXPECT_EQ(s.ambiguous, s.hasRunnerUp && s.runnerUpError < s.goal);
    if (s.hasRunnerUp) {
        // The poses' rotations are orthonormal to about 1e-6, and near a half
        // turn the angle between two such matrices depends on how it is
        // measured by about 1e-4.
        EXPECT_NEAR(s.runnerUpAngle, angleBetween(rotationOf(result.pose), rotationOf(s.runnerUp)), 1e-3);
        EXPECT_GT(s.runnerUpAngle, s.angle);
        // Beyond the angle, so within what the bound covers; and had it beaten
        // the answer it would have replaced it.
        EXPECT_GE(s.runnerUpError, s.lowerBound);
        EXPECT_GE(s.runnerUpError, result.error);
    }
    EXPECT_LE(result.provenLowerBound, result.error);
}

// ---------------------------------------------------------------------------
// Bit-for-bit comparison of two results, the processor seconds left out

#define EXPECT_SAME_BITS(a, b) EXPECT_EQ(testsupport::bitsOf(a), testsupport::bitsOf(b)) << #a

void expectSamePose(const cloudreg::Pose& a, const cloudreg::Pose& b) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_SAME_BITS(a.rotation[r][c], b.rotation[r][c]);
        EXPECT_SAME_BITS(a.translation[r], b.translation[r]);
    }
}

// Everything but the separation.
void expectSameMainResult(const RegistrationResult& a, const RegistrationResult& b) {
    expectSamePose(a.pose, b.pose);
    EXPECT_SAME_BITS(a.error, b.error);
    EXPECT_SAME_BITS(a.lowerBound, b.lowerBound);
    EXPECT_SAME_BITS(a.provenLowerBound, b.provenLowerBound);
    EXPECT_SAME_BITS(a.epsilon, b.epsilon);
    EXPECT_EQ(a.stoppedBy, b.stoppedBy);
    EXPECT_SAME_BITS(a.exactError, b.exactError);
    EXPECT_SAME_BITS(a.exactLowerBound, b.exactLowerBound);
    EXPECT_SAME_BITS(a.strictMargin, b.strictMargin);
    EXPECT_EQ(a.dataCount, b.dataCount);
    EXPECT_EQ(a.inlierCount, b.inlierCount);
    EXPECT_EQ(a.statistics.rotationCubesProcessed, b.statistics.rotationCubesProcessed);
    EXPECT_EQ(a.statistics.rotationCubesEvaluated, b.statistics.rotationCubesEvaluated);
    EXPECT_EQ(a.statistics.translationSearches, b.statistics.translationSearches);
    EXPECT_EQ(a.statistics.translationCubesEvaluated, b.statistics.translationCubesEvaluated);
    EXPECT_EQ(a.statistics.gridLookups, b.statistics.gridLookups);
}

void expectSameSeparation(const SeparationResult& a, const SeparationResult& b) {
    EXPECT_EQ(a.end, b.end);
    EXPECT_SAME_BITS(a.angle, b.angle);
    EXPECT_SAME_BITS(a.lowerBound, b.lowerBound);
    EXPECT_SAME_BITS(a.goal, b.goal);
    EXPECT_SAME_BITS(a.floor, b.floor);
    EXPECT_EQ(a.proven, b.proven);
    EXPECT_EQ(a.ambiguous, b.ambiguous);
    EXPECT_EQ(a.hasRunnerUp, b.hasRunnerUp);
    expectSamePose(a.runnerUp, b.runnerUp);
    EXPECT_SAME_BITS(a.runnerUpError, b.runnerUpError);
    EXPECT_SAME_BITS(a.runnerUpAngle, b.runnerUpAngle);
    EXPECT_SAME_BITS(a.exactLowerBound, b.exactLowerBound);
    EXPECT_EQ(a.answersReplaced, b.answersReplaced);
    EXPECT_EQ(a.rotationCubesProcessed, b.rotationCubesProcessed);
    EXPECT_EQ(a.rotationCubesEvaluated, b.rotationCubesEvaluated);
    EXPECT_EQ(a.translationSearches, b.translationSearches);
}

// A named fixture for the parameterised tests.
struct Fixture {
    const char* name;
    std::function<Recipe()> recipe;
};

void PrintTo(const Fixture& fixture, std::ostream* out) { *out << fixture.name; }

std::string fixtureName(const testing::TestParamInfo<Fixture>& info) { return info.param.name; }

// ---------------------------------------------------------------------------
// The bound is a bound

const Fixture kBoundFixtures[] = {
    // Proven: the bound is the goal.
    {"Separated", surface},
    // A runner-up found a few degrees beyond the angle, where the bound is tightest.
    {"TenDegrees",
     [] {
         Recipe recipe = surface();
         recipe.separationAngle = static_cast<float>(10.0 * kDegree);
         return recipe;
     }},
    // Trimmed sums, with outliers and noise; the budget ends it on a bound
    // between 0 and the goal.
    {"TrimmedOutliersBudgetSpent",
     [] {
         Recipe recipe = surface();
         recipe.noise = 0.005;
         recipe.outliers = 10;
         recipe.trimFraction = 0.1f;
         recipe.separationCubeBudget = 450;
         recipe.seed = 5;
         return recipe;
     }},
    // Proven around an answer the separation found itself.
    {"AfterTheAnswerWasReplaced", wrongBasin},
    {"SymmetricBox", box},
};

class SeparationBoundTest : public testing::TestWithParam<Fixture> {};

// No pose beyond the angle scores below the bound: rotations of the searched
// cube drawn at random, just beyond the angle (where an asymmetric model's
// errors beyond it are smallest), half turns (where a symmetric one fits
// again) and about the runner-up, each with the best translation a local
// search over the cube finds from several starts.
TEST_P(SeparationBoundTest, NoPoseBeyondTheAngleScoresBelowIt) {
    const Problem problem(GetParam().recipe());
    const RegistrationResult result = problem.run();
    expectConsistent(problem, result);
    const SeparationResult& s = result.separation;
    BruteForce brute(problem, result.inlierCount);

    // The engine's errors are the grid's.
    EXPECT_NEAR(brute.error(result.pose), result.error, kSummationSlack * result.error + 1e-6);
    if (s.hasRunnerUp) {
        EXPECT_NEAR(brute.error(s.runnerUp), s.runnerUpError, kSummationSlack * s.runnerUpError + 1e-6);
    }

    const Matrix3 answer = rotationOf(result.pose);
    std::vector<synthetic::Pose> references{synthetic::poseFrom(result.pose)};
    std::vector<Matrix3> rotations;
    std::mt19937 generator(problem.recipe.seed + 77);
    const auto uniform = [&generator] { return synthetic::detail::uniform01(generator); };
    for (int i = 0; i < 100; ++i) {
        Vector3 v{};
        for (int k = 0; k < 3; ++k) {
            v[k] = problem.search.rotationMin[k] + problem.search.rotationWidth * uniform();
        }
        if (length(v) <= kPi) rotations.push_back(synthetic::angleAxisToMatrix(v[0], v[1], v[2]));
    }
    for (int i = 0; i < 100; ++i) {
        const double beyond = std::min(s.angle * (1.0 + 0.3 * uniform()) + 1e-4, kPi);
        rotations.push_back(multiply(answer, turn(randomAxis(generator), beyond)));
    }
    for (int i = 0; i < 20; ++i) {
        rotations.push_back(multiply(answer, turn(randomAxis(generator), kPi)));
    }
    if (s.hasRunnerUp) {
        references.push_back(synthetic::poseFrom(s.runnerUp));
        const Matrix3 runnerUp = rotationOf(s.runnerUp);
        rotations.push_back(runnerUp);
        for (int i = 0; i < 60; ++i) {
            rotations.push_back(multiply(runnerUp, turn(randomAxis(generator), 3.0 * kDegree * uniform())));
        }
    }

    int checked = 0;
    for (const Matrix3& rotation : rotations) {
        if (!(angleBetween(answer, rotation) > s.angle) || !inRotationCube(rotation, problem.search, 0.0)) {
            continue;
        }
        ++checked;
        const double error = brute.bestOverTranslations(rotation, references, problem.cellSize());
        EXPECT_GE(error, s.lowerBound * (1.0 - kSummationSlack))
            << "a pose " << angleBetween(answer, rotation) / kDegree << " degrees from the answer";
    }
    EXPECT_GE(checked, 100);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SeparationBoundTest, testing::ValuesIn(kBoundFixtures), fixtureName);

// ---------------------------------------------------------------------------
// A symmetric model is flagged

TEST(SeparationTest, ABoxIsAmbiguousWithAHalfTurnAsTheRunnerUp) {
    for (const Vector3& rotation : {Vector3{0.4, 0.7, -0.2}, Vector3{-1.6, 0.9, 1.2}}) {
        SCOPED_TRACE(testing::Message() << "turned " << rotation[0] << " " << rotation[1] << " " << rotation[2]);
        Recipe recipe = box();
        recipe.rotation = rotation;
        const Problem problem(recipe);
        const RegistrationResult result = problem.run();
        expectConsistent(problem, result);
        const SeparationResult& s = result.separation;
        EXPECT_TRUE(s.ambiguous);
        EXPECT_EQ(s.end, SeparationEnd::Ambiguous);
        ASSERT_TRUE(s.hasRunnerUp);
        EXPECT_NEAR(s.runnerUpAngle / kDegree, 180.0, 5.0);
        // About one of the box's axes as the data's frame sees them: the rows
        // of the answer's rotation.
        const Matrix3 answer = rotationOf(result.pose);
        const Vector3 axis = halfTurnAxis(multiply(transposed(answer), rotationOf(s.runnerUp)));
        double alignment = 0.0;
        for (int i = 0; i < 3; ++i) {
            alignment = std::max(alignment,
                                 std::fabs(axis[0] * answer[i][0] + axis[1] * answer[i][1] + axis[2] * answer[i][2]));
        }
        EXPECT_GT(alignment, std::cos(5.0 * kDegree));
        // And both fit: the answer is one of the box's four right poses.
        const double offTruth = problem.degreesToTruth(result.pose);
        EXPECT_TRUE(offTruth < 5.0 || offTruth > 175.0) << offTruth;
    }
}

// ---------------------------------------------------------------------------
// An asymmetric one is separated

TEST(SeparationTest, TheAsymmetricSurfaceIsSeparated) {
    const Problem problem(surface());
    const RegistrationResult result = problem.run();
    expectConsistent(problem, result);
    const SeparationResult& s = result.separation;
    EXPECT_EQ(s.end, SeparationEnd::GoalReached);
    EXPECT_TRUE(s.proven);
    EXPECT_FALSE(s.ambiguous);
    EXPECT_GT(s.lowerBound, result.error);
    EXPECT_GT(s.rotationCubesProcessed, 0);
    EXPECT_LT(problem.degreesToTruth(result.pose), 5.0);
}

// ---------------------------------------------------------------------------
// A better pose beyond the angle is adopted

class ImprovementObserver : public cloudreg::SearchObserver {
public:
    std::vector<float> improvements;
    void separationImproved(float error) override { improvements.push_back(error); }
};

TEST(SeparationTest, ABetterPoseBeyondTheAngleBecomesTheAnswer) {
    const Problem problem(wrongBasin());
    const RegistrationResult wrong = problem.runWithoutSeparation();
    // The fixture's premise: the main search ends in the wrong basin.
    ASSERT_GT(problem.degreesToTruth(wrong.pose), 90.0);

    ImprovementObserver observer;
    const RegistrationResult result = problem.run(&observer);
    expectConsistent(problem, result);
    const SeparationResult& s = result.separation;
    EXPECT_GE(s.answersReplaced, 1);
    EXPECT_LT(problem.degreesToTruth(result.pose), 5.0);
    EXPECT_LT(result.error, wrong.error);
    // Reported once per answer replaced, each better than the last, the last
    // the answer's.
    ASSERT_EQ(static_cast<int>(observer.improvements.size()), s.answersReplaced);
    for (size_t i = 1; i < observer.improvements.size(); ++i) {
        EXPECT_LT(observer.improvements[i], observer.improvements[i - 1]);
    }
    EXPECT_EQ(observer.improvements.back(), result.error);
    // Then separated around the new answer.
    EXPECT_EQ(s.end, SeparationEnd::GoalReached);
    EXPECT_TRUE(s.proven);
    EXPECT_GT(s.lowerBound, result.error);
}

// ---------------------------------------------------------------------------
// The same at any thread count

// Budgets keep the one-thread runs short; the batches of cubes, their
// bounds on several threads and the centres they score are all in them.
const Fixture kThreadFixtures[] = {
    {"BudgetSpent",
     [] {
         Recipe recipe = surface();
         recipe.separationCubeBudget = 100;
         return recipe;
     }},
    {"Ambiguous", box},
    {"AnswerReplacedThenBudgetSpent",
     [] {
         Recipe recipe = wrongBasin();
         recipe.separationCubeBudget = 100;
         return recipe;
     }},
};

class SeparationThreadsTest : public testing::TestWithParam<Fixture> {};

TEST_P(SeparationThreadsTest, SameResultBitForBitAtAnyThreadCount) {
    const Problem problem(GetParam().recipe());
    SearchSettings settings = problem.search;
    settings.threads = 1;
    const RegistrationResult one = problem.run(settings);
    ASSERT_NE(one.separation.end, SeparationEnd::NotRun);
    for (const int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        settings.threads = threads;
        const RegistrationResult other = problem.run(settings);
        expectSameMainResult(other, one);
        expectSameSeparation(other.separation, one.separation);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SeparationThreadsTest, testing::ValuesIn(kThreadFixtures), fixtureName);

// ---------------------------------------------------------------------------
// Off by default, and the main search untouched when on

TEST(SeparationTest, OffByDefaultAndTheMainSearchUntouchedWhenOn) {
    EXPECT_FALSE(SearchSettings{}.separation);
    // A main search of some hundred cubes whose answer the separation keeps;
    // how the separation ends does not matter here, so a budget keeps it short.
    Recipe finer = surface();
    finer.mseThreshold = 0.00015f;
    finer.separationCubeBudget = 50;
    for (const Recipe& recipe : {finer, box()}) {
        SCOPED_TRACE(recipe.shape == Shape::Box ? "box" : "surface");
        const Problem problem(recipe);
        const RegistrationResult without = problem.runWithoutSeparation();
        EXPECT_EQ(without.separation.end, SeparationEnd::NotRun);
        expectSameSeparation(without.separation, SeparationResult{});

        const RegistrationResult with = problem.run();
        ASSERT_EQ(with.separation.answersReplaced, 0);
        EXPECT_GT(with.statistics.rotationCubesProcessed, 0);
        expectSameMainResult(with, without);
    }
}

// ---------------------------------------------------------------------------
// Its early ends

class StoppingObserver : public cloudreg::SearchObserver {
public:
    explicit StoppingObserver(int calls) : calls_(calls) {}
    std::vector<cloudreg::SeparationState> states;
    bool keepSeparating(const cloudreg::SeparationState& state) override {
        states.push_back(state);
        return static_cast<int>(states.size()) < calls_;
    }

private:
    int calls_;
};

struct EarlyEnd {
    const char* name;
    int stopAtAsk;  // 0: never asked to stop
    int64_t budget;
    SeparationEnd end;
};

void PrintTo(const EarlyEnd& end, std::ostream* out) { *out << end.name; }

const EarlyEnd kEarlyEnds[] = {
    {"StoppedAtTheFirstAsk", 1, 20000, SeparationEnd::StoppedEarly},
    {"StoppedAtTheThirdAsk", 3, 20000, SeparationEnd::StoppedEarly},
    {"BudgetOfOneCube", 0, 1, SeparationEnd::BudgetSpent},
    {"BudgetOfFortyCubes", 0, 40, SeparationEnd::BudgetSpent},
};

class SeparationEarlyEndTest : public testing::TestWithParam<EarlyEnd> {};

TEST_P(SeparationEarlyEndTest, EndsUnprovenSayingWhy) {
    Recipe recipe = surface();
    recipe.separationCubeBudget = GetParam().budget;
    const Problem problem(recipe);
    StoppingObserver observer(GetParam().stopAtAsk == 0 ? 1 << 30 : GetParam().stopAtAsk);
    const RegistrationResult result = problem.run(&observer);
    expectConsistent(problem, result);
    const SeparationResult& s = result.separation;
    EXPECT_EQ(s.end, GetParam().end);
    EXPECT_FALSE(s.proven);
    EXPECT_FALSE(s.ambiguous);
    ASSERT_FALSE(observer.states.empty());
    if (GetParam().stopAtAsk > 0) {
        // Asked until it said no, and not again.
        EXPECT_EQ(static_cast<int>(observer.states.size()), GetParam().stopAtAsk);
        EXPECT_EQ(observer.states.back().rotationCubesProcessed, s.rotationCubesProcessed);
    } else {
        // A budget is what it may split.
        EXPECT_GE(s.rotationCubesProcessed, 1);
        EXPECT_LE(s.rotationCubesProcessed, GetParam().budget);
    }
    for (const cloudreg::SeparationState& state : observer.states) {
        EXPECT_LE(state.lowerBound, state.goal);
        EXPECT_GE(state.goal, s.goal);  // only a better answer lowers it
        EXPECT_GE(state.error, result.error);
    }
    EXPECT_EQ(observer.states.back().error, result.error);
    EXPECT_EQ(observer.states.back().goal, s.goal);
}

INSTANTIATE_TEST_SUITE_P(Ends, SeparationEarlyEndTest, testing::ValuesIn(kEarlyEnds),
                         [](const testing::TestParamInfo<EarlyEnd>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The searched cubes are kept to

// A caller who narrows the rotations searched has ruled the others out: the
// box's half turns lie outside a cube about the truth, so none of them may
// become the answer or the runner-up, and none makes the answer ambiguous.
TEST(SeparationTest, KeepsToTheSearchedRotations) {
    for (const int dataCount : {100, 150}) {
        SCOPED_TRACE(testing::Message() << dataCount << " data points");
        Recipe recipe = box();
        recipe.dataCount = dataCount;
        recipe.rotationHalfWidth = 0.5f;
        recipe.separationCubeBudget = 100;  // how far it proves does not matter here
        const Problem problem(recipe);
        const RegistrationResult without = problem.runWithoutSeparation();
        ASSERT_LT(problem.degreesToTruth(without.pose), 5.0);
        const RegistrationResult result = problem.run();
        expectConsistent(problem, result);
        const SeparationResult& s = result.separation;
        // A few degrees of slack for the ICP, which refines without regard to the cubes.
        const double slack = 3.0 * kDegree;
        EXPECT_TRUE(inRotationCube(rotationOf(result.pose), problem.search, slack))
            << "an answer " << problem.degreesToTruth(result.pose) << " degrees from the truth";
        EXPECT_TRUE(inTranslationCube(result.pose.translation, problem.search, 0.01));
        if (s.hasRunnerUp) {
            EXPECT_TRUE(inRotationCube(rotationOf(s.runnerUp), problem.search, slack))
                << "a runner-up " << s.runnerUpAngle / kDegree << " degrees from the answer";
            EXPECT_TRUE(inTranslationCube(s.runnerUp.translation, problem.search, 0.01));
        }
        EXPECT_FALSE(s.ambiguous);
    }
}

}  // namespace
