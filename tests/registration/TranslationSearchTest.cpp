#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "registration/RegistrationSolver.h"
#include "registration/TranslationSearch.h"
#include "tests/registration/SolverFixture.h"

namespace {

using cloudreg::TranslationCube;
using cloudreg::TranslationSearchInput;
using cloudreg::TranslationSearchResult;
using fixture::Problem;

constexpr float kLargest = std::numeric_limits<float>::max();

// The data differ from the model by a pure translation, so the search runs on
// the data as they are, the rotation being the identity.
class TranslationSearch : public ::testing::Test {
protected:
    static constexpr float kTrueX = 0.15f, kTrueY = -0.1f, kTrueZ = 0.2f;

    void start(int outliers, float trimFraction) {
        fixture::ProblemRecipe recipe;
        recipe.translation = {kTrueX, kTrueY, kTrueZ};
        recipe.outliers = outliers;
        problem = fixture::makeProblem(recipe);
        fixture::SearchSetup setup;
        setup.trimFraction = trimFraction;
        run = std::make_unique<fixture::PreparedSearch>(problem, setup);
    }

    int inliers() const { return run->solver.inlierCount(); }

    // The solver's own tolerance for these settings: MSEThresh 0.001 per inlier.
    float tolerance() const { return run->solver.tolerance(); }

    TranslationSearchInput input(const float* radii, float startBound, float tolerance) const {
        return TranslationSearchInput{run->grid(),
                                      problem.data.data(),
                                      static_cast<int>(problem.data.size()),
                                      inliers(),
                                      run->solver.trimEnabled(),
                                      radii,
                                      domain,
                                      startBound,
                                      tolerance};
    }

    TranslationSearchResult search(const float* radii, float startBound, float tolerance) {
        return cloudreg::searchTranslation(input(radii, startBound, tolerance), scratch);
    }

    double errorAt(float x, float y, float z) const {
        return fixture::trimmedGridError(run->grid(), fixture::translated(problem.data, x, y, z), inliers());
    }

    static TranslationCube sentinel() { return TranslationCube{9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f}; }

    static void expectSentinel(const TranslationCube& cube) {
        EXPECT_EQ(cube.minX, 9.0f);
        EXPECT_EQ(cube.minY, 9.0f);
        EXPECT_EQ(cube.minZ, 9.0f);
        EXPECT_EQ(cube.width, 9.0f);
    }

    Problem problem;
    std::unique_ptr<fixture::PreparedSearch> run;
    // The settings' translation cube; a search's domain carries lower bound 0.
    TranslationCube domain{-0.5f, -0.5f, -0.5f, 1.0f, 0.0f, 0.0f};
    cloudreg::TranslationScratch scratch;
};

void expectSameResult(const TranslationSearchResult& a, const TranslationSearchResult& b) {
    EXPECT_EQ(a.bestError, b.bestError);
    EXPECT_EQ(a.improved, b.improved);
    EXPECT_EQ(a.bestCube.minX, b.bestCube.minX);
    EXPECT_EQ(a.bestCube.minY, b.bestCube.minY);
    EXPECT_EQ(a.bestCube.minZ, b.bestCube.minZ);
    EXPECT_EQ(a.bestCube.width, b.bestCube.width);
    EXPECT_EQ(a.cubesEvaluated, b.cubesEvaluated);
    EXPECT_EQ(a.gridLookups, b.gridLookups);
}

struct GlobalCase {
    float trimFraction;
    int outliers;
};

class TranslationSearchGlobal : public TranslationSearch, public ::testing::WithParamInterface<GlobalCase> {};

// The search is global over its cube: its result is never worse than the best
// translation of a dense brute-force sweep, beyond the tolerance, and the cube
// it reports really has that error at its centre.
TEST_P(TranslationSearchGlobal, FindsTheGlobalTranslation) {
    start(GetParam().outliers, GetParam().trimFraction);

    const TranslationSearchResult result = search(nullptr, kLargest, tolerance());

    ASSERT_TRUE(result.improved);
    const TranslationCube& best = result.bestCube;
    const float half = best.width * 0.5f;
    const float cx = best.minX + half, cy = best.minY + half, cz = best.minZ + half;
    const double atBest = errorAt(cx, cy, cz);
    EXPECT_NEAR(static_cast<double>(result.bestError), atBest, 1e-4 * atBest + 1e-6);
    EXPECT_LT(result.bestError, kLargest);

    double sweepBest = std::numeric_limits<double>::max();
    const int steps = 20;
    for (int i = 0; i <= steps; ++i) {
        for (int j = 0; j <= steps; ++j) {
            for (int k = 0; k <= steps; ++k) {
                const float x = -0.5f + static_cast<float>(i) / steps;
                const float y = -0.5f + static_cast<float>(j) / steps;
                const float z = -0.5f + static_cast<float>(k) / steps;
                sweepBest = std::min(sweepBest, errorAt(x, y, z));
            }
        }
    }
    EXPECT_LE(static_cast<double>(result.bestError), sweepBest + static_cast<double>(tolerance()));

    // Cells are about 0.04 wide; the grid optimum lies within a cell or so of the truth.
    EXPECT_NEAR(cx, kTrueX, 0.06);
    EXPECT_NEAR(cy, kTrueY, 0.06);
    EXPECT_NEAR(cz, kTrueZ, 0.06);
}

INSTANTIATE_TEST_SUITE_P(TrimmingAndOutliers, TranslationSearchGlobal,
                         ::testing::Values(GlobalCase{0.0f, 0}, GlobalCase{0.1f, 20}));

// The reduced error of `points` moved by (x, y, z): each grid distance less
// its radius, clamped at 0, squared, the `inliers` smallest summed.
double reducedErrorAt(const cloudreg::DistanceGrid& grid, const std::vector<cloudreg::Point3>& points,
                      const std::vector<float>& radii, int inliers, float x, float y, float z) {
    std::vector<double> reduced;
    reduced.reserve(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const cloudreg::Point3& p = points[i];
        reduced.push_back(std::max(0.0f, grid.distanceAt(p.x + x, p.y + y, p.z + z) - radii[i]));
    }
    return fixture::smallestSquares(std::move(reduced), inliers);
}

// A lower bound with honestBound holds for every translation of the domain,
// even when a coarse tolerance stops the search early; without it the search
// returns the smallest value it evaluated, which may lie above the minimum.
TEST_P(TranslationSearchGlobal, HonestLowerBoundHoldsForEveryTranslation) {
    start(GetParam().outliers, GetParam().trimFraction);
    // A rotation the data were not made with, so that no translation fits.
    std::vector<cloudreg::Point3> rotated = problem.data;
    synthetic::applyPose(rotated, synthetic::Pose{synthetic::angleAxisToMatrix(0.0, 0.35, 0.2), {0.0, 0.0, 0.0}});
    const std::vector<float> radii(rotated.size(), 0.01f);
    const float coarse = 5.0f * tolerance();
    TranslationSearchInput in{run->grid(),
                              rotated.data(),
                              static_cast<int>(rotated.size()),
                              inliers(),
                              run->solver.trimEnabled(),
                              radii.data(),
                              domain,
                              kLargest,
                              coarse};
    const TranslationSearchResult plain = cloudreg::searchTranslation(in, scratch);
    in.honestBound = true;
    const TranslationSearchResult honest = cloudreg::searchTranslation(in, scratch);

    double sweepBest = std::numeric_limits<double>::max();
    const int steps = 40;
    for (int i = 0; i <= steps; ++i) {
        for (int j = 0; j <= steps; ++j) {
            for (int k = 0; k <= steps; ++k) {
                sweepBest = std::min(sweepBest, reducedErrorAt(run->grid(), rotated, radii, inliers(),
                                                               -0.5f + static_cast<float>(i) / steps,
                                                               -0.5f + static_cast<float>(j) / steps,
                                                               -0.5f + static_cast<float>(k) / steps));
            }
        }
    }
    // Here the value evaluated lies above the sweep's best, which the honest bound does not.
    EXPECT_GT(static_cast<double>(plain.bestError), sweepBest);
    EXPECT_LE(static_cast<double>(honest.bestError), sweepBest);
    EXPECT_LE(honest.bestError, plain.bestError);
    EXPECT_GT(honest.bestError, 0.0f);  // still a bound worth having
    // The same walk: only the value returned differs.
    EXPECT_EQ(honest.cubesEvaluated, plain.cubesEvaluated);
    EXPECT_EQ(honest.gridLookups, plain.gridLookups);
    // Upper-bound mode ignores the flag.
    in.radii = nullptr;
    const TranslationSearchResult upperHonest = cloudreg::searchTranslation(in, scratch);
    in.honestBound = false;
    expectSameResult(upperHonest, cloudreg::searchTranslation(in, scratch));
}

// The solver's search is the function on the points given, from the start
// given, over the settings' cube, to the solver's tolerance. It never writes
// the optimum, hands out the best cube only when that beat the start, and
// counts the work in the statistics.
TEST_F(TranslationSearch, SolverSearchesFromItsOptimumAndCountsTheWork) {
    start(20, 0.1f);
    cloudreg::RegistrationSolver& solver = run->solver;
    const float optimum = solver.optimalError();

    TranslationCube best = sentinel();
    const float error = solver.searchTranslation(problem.data.data(), nullptr, kLargest, &best);

    const TranslationSearchResult expected = search(nullptr, kLargest, tolerance());
    EXPECT_EQ(error, expected.bestError);
    EXPECT_EQ(best.minX, expected.bestCube.minX);
    EXPECT_EQ(best.minY, expected.bestCube.minY);
    EXPECT_EQ(best.minZ, expected.bestCube.minZ);
    EXPECT_EQ(best.width, expected.bestCube.width);
    EXPECT_EQ(solver.optimalError(), optimum);
    EXPECT_EQ(solver.statistics().translationSearches, 1);
    EXPECT_EQ(solver.statistics().translationCubesEvaluated, expected.cubesEvaluated);
    EXPECT_EQ(solver.statistics().gridLookups, expected.gridLookups);

    // An optimum already within the tolerance of the domain's bound 0 stops
    // the search before its first split.
    const float within = 0.5f * solver.tolerance();
    best = sentinel();
    EXPECT_EQ(solver.searchTranslation(problem.data.data(), nullptr, within, &best), within);
    expectSentinel(best);
    EXPECT_EQ(solver.statistics().translationSearches, 2);
    EXPECT_EQ(solver.statistics().translationCubesEvaluated, expected.cubesEvaluated);
}

TEST_F(TranslationSearch, OptimumAlreadyWithinToleranceStopsAtOnce) {
    start(0, 0.0f);
    const float startBound = 0.5f * tolerance();
    const TranslationSearchResult result = search(nullptr, startBound, tolerance());
    EXPECT_EQ(result.bestError, startBound);
    EXPECT_FALSE(result.improved);
    EXPECT_EQ(result.cubesEvaluated, 0);
    EXPECT_EQ(result.gridLookups, 0);
}

// The stop test is strict: a gap exactly equal to the tolerance searches on.
TEST_F(TranslationSearch, GapEqualToToleranceSearchesOn) {
    start(0, 0.0f);
    // The gap to the domain's lower bound 0 is exactly 1.
    EXPECT_GE(search(nullptr, 1.0f, 1.0f).cubesEvaluated, 8);
}

// Nothing can beat an error of 0: every child is bounded once, none wins, none
// is queued (a lower bound equal to the best error is dropped).
TEST_F(TranslationSearch, NothingBetterImprovesNothing) {
    start(0, 0.0f);
    const TranslationSearchResult result = search(nullptr, 0.0f, 0.0f);
    EXPECT_EQ(result.bestError, 0.0f);
    EXPECT_FALSE(result.improved);
    EXPECT_EQ(result.cubesEvaluated, 8);
}

TEST_F(TranslationSearch, RadiiBeyondEveryDistanceGiveZeroBounds) {
    start(0, 0.0f);
    const std::vector<float> radii(problem.data.size(), 1000.0f);
    const TranslationSearchResult result = search(radii.data(), 5.0f, 0.0f);
    EXPECT_EQ(result.bestError, 0.0f);
    // The first child reaches 0 and wins; every child's lower bound of 0 then
    // equals the best error, so nothing is queued.
    ASSERT_TRUE(result.improved);
    EXPECT_EQ(result.bestCube.minX, -0.5f);
    EXPECT_EQ(result.bestCube.minY, -0.5f);
    EXPECT_EQ(result.bestCube.minZ, -0.5f);
    EXPECT_EQ(result.bestCube.width, 0.5f);
    EXPECT_EQ(result.cubesEvaluated, 8);
    ASSERT_EQ(scratch.distances.size(), problem.data.size());
    for (float d : scratch.distances) {
        EXPECT_EQ(d, 0.0f);
    }
}

// A cube of width 0 is a single translation: it is still evaluated.
TEST_F(TranslationSearch, ZeroWidthCubeEvaluatesItsCorner) {
    start(0, 0.0f);
    domain = TranslationCube{kTrueX, kTrueY, kTrueZ, 0.0f, 0.0f, 0.0f};
    const TranslationSearchResult result = search(nullptr, kLargest, tolerance());
    const double expected = errorAt(kTrueX, kTrueY, kTrueZ);
    EXPECT_NEAR(static_cast<double>(result.bestError), expected, 1e-4 * expected);
    ASSERT_TRUE(result.improved);
    EXPECT_EQ(result.bestCube.minX, kTrueX);
    EXPECT_EQ(result.bestCube.minY, kTrueY);
    EXPECT_EQ(result.bestCube.minZ, kTrueZ);
    EXPECT_EQ(result.bestCube.width, 0.0f);
    EXPECT_EQ(result.cubesEvaluated, 8);
}

// With a tolerance of 0 the search only ends because cubes that single
// precision cannot halve any more are not split. A cube two float steps wide
// reaches that limit after a couple of levels.
TEST_F(TranslationSearch, ZeroToleranceOnATinyCubeEnds) {
    start(20, 0.1f);
    const float width = 0x1p-24f;  // two float steps at 0.3
    domain = TranslationCube{0.3f, -0.3f, 0.3f, width, 0.0f, 0.0f};
    const TranslationSearchResult result = search(nullptr, kLargest, 0.0f);
    const double atCorner = errorAt(0.3f, -0.3f, 0.3f);
    // Every translation of the cube lands each point in the same cell.
    EXPECT_NEAR(static_cast<double>(result.bestError), atCorner, 1e-4 * atCorner);
    EXPECT_GT(result.cubesEvaluated, 8);  // it went below the first level
    EXPECT_LT(result.cubesEvaluated, 1000);
}

// A search is a function of its input alone: the scratch it shares with
// other searches (reordered distances, a queue left behind) changes nothing.
TEST_F(TranslationSearch, EqualInputsGiveEqualResultsWhateverRanBefore) {
    for (const GlobalCase& c : {GlobalCase{0.0f, 0}, GlobalCase{0.1f, 20}}) {
        SCOPED_TRACE(c.trimFraction);
        start(c.outliers, c.trimFraction);
        scratch = cloudreg::TranslationScratch{};
        const TranslationSearchResult first = search(nullptr, kLargest, tolerance());

        // Another search in between: lower-bound mode, another cube, a search
        // that ends with cubes still queued.
        const std::vector<float> radii(problem.data.size(), 0.01f);
        const TranslationCube kept = domain;
        domain = TranslationCube{-0.25f, 0.0f, -0.125f, 0.5f, 0.0f, 0.0f};
        search(radii.data(), kLargest, 100.0f * tolerance());
        domain = kept;

        expectSameResult(search(nullptr, kLargest, tolerance()), first);
        cloudreg::TranslationScratch fresh;
        expectSameResult(cloudreg::searchTranslation(input(nullptr, kLargest, tolerance()), fresh), first);
    }
}

}  // namespace
