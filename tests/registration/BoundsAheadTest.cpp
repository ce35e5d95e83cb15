#include "registration/BoundsAhead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "threads/Parallel.h"

namespace {

using cloudreg::BoundsAhead;
using cloudreg::ChildBound;
using cloudreg::Point3;
using cloudreg::RotationCube;
using cloudreg::RotationSplit;
using cloudreg::TranslationScratch;
using cloudreg::TranslationSearchResult;

const float kRadii[1] = {0.5f};

// A stand-in for the translation search: a pure function of the child's
// points, the bound asked for and the optimum it starts from.
float expectedBound(const Point3* points, const float* radii, float start) {
    return points[0].x + (radii != nullptr ? 1000.0f : 0.0f) + 0.25f * start;
}

struct Walk {
    explicit Walk(int threads, bool lowerFirst)
        : runner(threads),
          ahead(
              runner, queue, lowerFirst, 1,
              [this](const Point3* points, const float* radii, float start, TranslationScratch&) {
                  searches.fetch_add(1, std::memory_order_relaxed);
                  if (points[0].x == kFailing) {
                      throw std::runtime_error("failed search");
                  }
                  TranslationSearchResult result{};
                  result.bestError = expectedBound(points, radii, start);
                  return result;
              },
              [](RotationSplit& split, const RotationCube& node) {
                  for (int k = 0; k < 8; ++k) {
                      split.children[k].cube =
                          RotationCube{node.minX, 0.0f, 0.0f, node.width * 0.5f, 0.0f, 0.0f, node.level + 1};
                      split.children[k].insideBall = k != 3;
                      split.children[k].lower.radii = kRadii;
                      split.children[k].points[0] = Point3{node.minX * 10.0f + static_cast<float>(k), 0.0f, 0.0f};
                  }
              }) {}

    static constexpr float kFailing = 52.0f;  // child 2 of the cube at 5
    std::vector<RotationCube> queue;
    cloudreg::ParallelRunner runner;
    std::atomic<int> searches{0};
    BoundsAhead ahead;
};

RotationCube cubeAt(float x) { return RotationCube{x, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1}; }

struct AheadCase {
    int threads;
    bool lowerFirst;
};

class BoundsAheadTest : public testing::TestWithParam<AheadCase> {};

// Whatever was computed ahead, each bound is the one from the optimum asked
// for, also after the optimum changes within a split, and one thread
// computes each bound once, when it is asked for.
TEST_P(BoundsAheadTest, EachBoundIsTheOneFromTheOptimumAskedFor) {
    const AheadCase c = GetParam();
    Walk walk(c.threads, c.lowerFirst);
    // Open cubes the walk will take next, so that splits are prepared ahead.
    walk.queue = {cubeAt(2.0f), cubeAt(3.0f), cubeAt(4.0f)};
    std::make_heap(walk.queue.begin(), walk.queue.end(), cloudreg::CubeOrder{});
    TranslationScratch here;
    float optimum = 100.0f;
    int asked = 0;
    for (const float x : {1.0f, 2.0f, 3.0f}) {
        RotationSplit& split = walk.ahead.splitOf(cubeAt(x), optimum);
        for (int k = 0; k < 8; ++k) {
            if (!split.children[k].insideBall) {
                continue;
            }
            for (const ChildBound which : c.lowerFirst
                                              ? std::vector<ChildBound>{ChildBound::Lower, ChildBound::Upper}
                                              : std::vector<ChildBound>{ChildBound::Upper, ChildBound::Lower}) {
                const TranslationSearchResult result = walk.ahead.boundFrom(split, k, which, optimum, here);
                ++asked;
                const cloudreg::RotationChild& child = split.children[k];
                EXPECT_EQ(result.bestError,
                          expectedBound(child.points.data(), which == ChildBound::Lower ? kRadii : nullptr, optimum))
                    << "cube " << x << " child " << k;
                // A better optimum now and then, mid-split.
                if (k == 2 && which == ChildBound::Upper) {
                    optimum -= 10.0f;
                }
            }
        }
        walk.queue.erase(std::remove_if(walk.queue.begin(), walk.queue.end(),
                                        [x](const RotationCube& cube) { return cube.minX == x; }),
                         walk.queue.end());
        std::make_heap(walk.queue.begin(), walk.queue.end(), cloudreg::CubeOrder{});
    }
    walk.ahead.wait();
    if (c.threads == 1) {
        EXPECT_EQ(walk.searches.load(), asked);
    } else {
        EXPECT_GE(walk.searches.load(), asked);
    }
}

// A search that threw ahead of time throws when its bound is asked for.
TEST_P(BoundsAheadTest, AFailureComputedAheadIsPassedOnWhenAskedFor) {
    const AheadCase c = GetParam();
    Walk walk(c.threads, c.lowerFirst);
    TranslationScratch here;
    RotationSplit& failing = walk.ahead.splitOf(cubeAt(5.0f), 100.0f);
    EXPECT_NO_THROW(walk.ahead.boundFrom(failing, 1, ChildBound::Upper, 100.0f, here));
    EXPECT_THROW(walk.ahead.boundFrom(failing, 2, ChildBound::Upper, 100.0f, here), std::runtime_error);
}

// A long walk reuses the splits it has moved on from: it holds the one it
// bounds, the one before and those a thread is still computing in.
TEST_P(BoundsAheadTest, ALongWalkHoldsAFewSplits) {
    const AheadCase c = GetParam();
    Walk walk(c.threads, c.lowerFirst);
    TranslationScratch here;
    for (int cube = 0; cube < 200; ++cube) {
        RotationSplit& split = walk.ahead.splitOf(cubeAt(static_cast<float>(cube)), 100.0f);
        walk.ahead.boundFrom(split, 0, ChildBound::Upper, 100.0f, here);
    }
    walk.ahead.wait();
    EXPECT_LE(walk.ahead.splitsHeld(), static_cast<size_t>(c.threads) + 2);
}

INSTANTIATE_TEST_SUITE_P(Threads, BoundsAheadTest,
                         testing::Values(AheadCase{1, false}, AheadCase{1, true}, AheadCase{4, false},
                                         AheadCase{4, true}),
                         [](const testing::TestParamInfo<AheadCase>& info) {
                             return std::to_string(info.param.threads) + "Threads" +
                                    (info.param.lowerFirst ? "LowerFirst" : "UpperFirst");
                         });

}  // namespace
