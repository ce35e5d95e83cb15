// The merge's stages on partial views of the synthetic blob with known
// poses: the views placed right, a wrong edge pruned, a view no trusted edge
// reaches left unplaced, the trust rules, the candidate pairs. The pairs'
// own alignment runs end to end in MergeToolTest.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "../TempFolder.h"
#include "merge/Forest.h"
#include "merge/Merge.h"
#include "merge/MergeOutputs.h"
#include "tests/merge/MergeViews.h"

namespace {

using namespace cloudreg::merge;
using mergetest::Matrix4;

constexpr int kBlobViews = 4;
constexpr size_t kForeign = kBlobViews;  // the box's view
constexpr double kBlobSize = 2.3;        // about the blob's diagonal

// The views, and an edge for every pair of the blob's views as the
// alignment would give it: the true relative pose, turned by a tenth of a
// degree, proven, fitting well.
struct Views {
    testfiles::Folder folder;
    mergetest::ViewSet set;
    std::vector<MergeEdge> edges;
};

Matrix4 inverse(const Matrix4& m) {
    Matrix4 out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out[r][c] = m[c][r];
        out[r][3] = -(m[0][r] * m[0][3] + m[1][r] * m[1][3] + m[2][r] * m[2][3]);
    }
    out[3][3] = 1.0;
    return out;
}

const Views& views() {
    static const std::unique_ptr<Views> made = [] {
        auto v = std::make_unique<Views>();
        v->set = mergetest::blobViews(v->folder.path(), kBlobViews, true);
        const synthetic::Pose nudge{synthetic::angleAxisToMatrix(0.0017, 0.0, 0.0), {0.0, 0.0, 0.0}};
        for (int i = 0; i < kBlobViews; ++i)
            for (int j = i + 1; j < kBlobViews; ++j) {
                MergeEdge edge;
                edge.from = i;
                edge.to = j;
                edge.status = 0;
                edge.transform =
                    mergetest::product(mergetest::matrixOf(nudge),
                                       mergetest::product(inverse(v->set.truth[size_t(j)]), v->set.truth[size_t(i)]));
                edge.fitness = 0.9 - 0.01 * (i + j);
                edge.proven = true;
                edge.refinementAccepted = true;
                edge.separationRatio = 3.0;
                v->edges.push_back(edge);
            }
        return v;
    }();
    return *made;
}

void expectPlacedRight(const MergeResult& result, const mergetest::ViewSet& set, const std::set<size_t>& views) {
    ASSERT_TRUE(result.frame.has_value());
    EXPECT_EQ(*result.frame, 0);
    for (const size_t v : views) {
        SCOPED_TRACE("view " + std::to_string(v));
        ASSERT_TRUE(result.views[v].placed) << result.views[v].reason;
        const Matrix4& found = *result.views[v].transform;
        EXPECT_LT(mergetest::degreesApart(found, set.truth[v]), 1.0);
        const std::array<double, 3> at{set.points[v][0], set.points[v][1], set.points[v][2]};
        EXPECT_LT(mergetest::distanceApart(found, set.truth[v], at), 0.005 * kBlobSize);
    }
}

TEST(MergePlacement, PlacesEveryViewReached) {
    const Views& a = views();
    const MergeResult result = placeViews(a.set.views(), a.edges);
    expectPlacedRight(result, a.set, {0, 1, 2, 3});
    for (const MergeEdge& edge : result.edges) {
        EXPECT_TRUE(edge.kept) << edge.reason;
        EXPECT_FALSE(edge.pruned);
    }
    // The box's view has no edge at all.
    EXPECT_FALSE(result.views[kForeign].placed);
    EXPECT_FALSE(result.views[kForeign].transform.has_value());
    EXPECT_EQ(result.views[kForeign].reason, "no trusted edge reaches it");
    EXPECT_EQ(mergeStatus(result), 4);
}

// An edge off by 25 degrees with the best fitness of all goes into the
// spanning tree first: the others must still win.
TEST(MergePlacement, PrunesAWrongEdge) {
    const Views& a = views();
    std::vector<MergeEdge> edges = a.edges;
    auto wrong = std::find_if(edges.begin(), edges.end(), [](const MergeEdge& e) { return e.from == 1 && e.to == 2; });
    ASSERT_NE(wrong, edges.end());
    synthetic::Pose turn{synthetic::angleAxisToMatrix(0.0, 0.44, 0.0), {0.1, 0.0, 0.0}};
    wrong->transform = mergetest::product(mergetest::matrixOf(turn), *wrong->transform);
    wrong->fitness = 1.0;
    const MergeResult result = placeViews(a.set.views(), edges);
    expectPlacedRight(result, a.set, {0, 1, 2, 3});
    const MergeEdge& pruned = result.edges[static_cast<size_t>(wrong - edges.begin())];
    EXPECT_TRUE(pruned.pruned) << pruned.reason;
    EXPECT_FALSE(pruned.kept);
    EXPECT_EQ(std::count_if(result.edges.begin(), result.edges.end(), [](const MergeEdge& e) { return e.pruned; }), 1);
}

// The polish takes a trusted edge a fraction of a degree off back onto the
// surface the two views share, and keeps the pair's own pose beside it; an
// edge with no error to scale the polish by is left as the pair gave it.
TEST(MergePlacement, PolishesAnEdgeOntoTheSharedSurface) {
    const Views& a = views();
    std::vector<MergeEdge> edges = a.edges;
    const synthetic::Pose turn{synthetic::angleAxisToMatrix(0.0, 0.0, 0.007), {0.0, 0.0, 0.0}};
    edges[0].transform = mergetest::product(mergetest::matrixOf(turn), *edges[0].transform);
    edges[0].inlierRms = 0.02;
    const Matrix4 truth = mergetest::product(inverse(a.set.truth[1]), a.set.truth[0]);
    ASSERT_GT(mergetest::degreesApart(*edges[0].transform, truth), 0.35);
    const MergeResult result = placeViews(a.set.views(), edges);
    const MergeEdge& polished = result.edges[0];
    ASSERT_EQ(polished.from, 0);
    ASSERT_EQ(polished.to, 1);
    EXPECT_TRUE(polished.polished) << polished.polishNote;
    EXPECT_LT(mergetest::degreesApart(*polished.transform, truth), 0.1);
    ASSERT_TRUE(polished.pairTransform.has_value());
    EXPECT_EQ(mergetest::degreesApart(*polished.pairTransform, *edges[0].transform), 0.0);
    EXPECT_GT(polished.polishDegrees, 0.3);
    for (size_t e = 1; e < result.edges.size(); ++e) {
        EXPECT_FALSE(result.edges[e].polished);
        EXPECT_EQ(result.edges[e].polishNote, "not polished: the pair gave no error to scale it by");
    }
    expectPlacedRight(result, a.set, {0, 1, 2, 3});
}

// Every edge polished, on one thread and on several: the same bits.
TEST(MergePlacement, PolishesTheSameAtEveryThreadCount) {
    const Views& a = views();
    std::vector<MergeEdge> edges = a.edges;
    for (MergeEdge& edge : edges) edge.inlierRms = 0.02;
    PlacementOptions one;
    PlacementOptions several;
    several.threads = 4;
    const MergeResult first = placeViews(a.set.views(), edges, one);
    const MergeResult second = placeViews(a.set.views(), edges, several);
    ASSERT_EQ(first.edges.size(), second.edges.size());
    for (size_t e = 0; e < first.edges.size(); ++e) {
        EXPECT_TRUE(first.edges[e].polished) << first.edges[e].polishNote;
        EXPECT_EQ(*first.edges[e].transform, *second.edges[e].transform);
        EXPECT_EQ(first.edges[e].polishDistance, second.edges[e].polishDistance);
    }
    for (size_t v = 0; v < first.views.size(); ++v) {
        EXPECT_EQ(first.views[v].transform.has_value(), second.views[v].transform.has_value());
        if (first.views[v].transform) {
            EXPECT_EQ(*first.views[v].transform, *second.views[v].transform);
        }
    }
}

TEST(MergePlacement, LeavesAViewNoTrustedEdgeReachesUnplaced) {
    const Views& a = views();
    std::vector<MergeEdge> edges = a.edges;
    for (MergeEdge& edge : edges) {
        if (edge.from == 3 || edge.to == 3) edge.fitness = 0.1;
    }
    const MergeResult result = placeViews(a.set.views(), edges);
    expectPlacedRight(result, a.set, {0, 1, 2});
    EXPECT_FALSE(result.views[3].placed);
    EXPECT_EQ(result.views[3].reason, "no trusted edge reaches it");
    for (const MergeEdge& edge : result.edges) {
        if (edge.from == 3 || edge.to == 3) {
            EXPECT_EQ(edge.reason, "fitness 0.10 below 0.6");
        }
    }
}

TEST(MergePlacement, RefusesAnEdgeToAViewThatIsNotThere) {
    const Views& a = views();
    std::vector<MergeEdge> edges = a.edges;
    edges.front().to = 9;
    EXPECT_THROW(placeViews(a.set.views(), edges), std::invalid_argument);
}

// Every pair while the views are few; beyond, the few of each that overlap
// most and a spanning tree, so that every view can still be reached.
TEST(MergeCandidates, AllPairsOrNeighboursThatReachEveryView) {
    const Views& a = views();
    const std::vector<ViewPoints> views = a.set.views();
    EXPECT_EQ(candidatePairs(views).size(), 10u);
    struct Case {
        size_t allPairsUpTo;
        int neighbours;
    };
    for (const Case c : {Case{4, 1}, Case{2, 2}, Case{0, 1}}) {
        SCOPED_TRACE(c.neighbours);
        CandidateOptions options;
        options.allPairsUpTo = c.allPairsUpTo;
        options.neighbours = c.neighbours;
        const std::vector<CandidatePair> pairs = candidatePairs(views, options);
        EXPECT_LE(pairs.size(), views.size() * static_cast<size_t>(c.neighbours + 1));
        EXPECT_LT(pairs.size(), 10u);
        Forest forest(views.size());
        for (const CandidatePair& p : pairs) {
            EXPECT_LT(p.from, p.to);
            forest.join(p.from, p.to);
        }
        for (int v = 0; v < static_cast<int>(views.size()); ++v) EXPECT_EQ(forest.root(v), 0);
        EXPECT_EQ(candidatePairs(views, options).size(), pairs.size());
    }
    EXPECT_THROW(candidatePairs({views[0]}), std::invalid_argument);
    // An option out of its range is refused by name, before any work.
    struct Bad {
        std::string setting;
        void (*set)(CandidateOptions&);
    };
    for (const Bad& bad : {Bad{"prefilter", [](CandidateOptions& o) { o.prefilter = 0; }},
                           Bad{"overlap floor", [](CandidateOptions& o) { o.overlapFloor = 1.5; }},
                           Bad{"overlap floor", [](CandidateOptions& o) { o.overlapFloor = std::nan(""); }},
                           Bad{"threads", [](CandidateOptions& o) { o.threads = -1; }}}) {
        CandidateOptions options;
        bad.set(options);
        try {
            candidatePairs(views, options);
            ADD_FAILURE() << bad.setting << " taken";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()).rfind(bad.setting, 0), 0u) << error.what();
        }
    }
    // Views that are one point, a line or a plane have normals and features
    // of no use, and are still reached.
    std::vector<std::vector<double>> odd;
    for (int v = 0; v < 7; ++v) {
        odd.emplace_back();
        for (int i = 0; i < 300; ++i) {
            const double t = i / 300.0, u = std::fmod(i * 0.618, 1.0);
            const double p[3] = {v == 0 ? 0.5 : t, v <= 1 ? 0.0 : u, v <= 2 ? 0.0 : std::sin(7.0 * t * v) * u};
            odd.back().insert(odd.back().end(), p, p + 3);
        }
    }
    std::vector<ViewPoints> oddViews;
    for (const auto& points : odd) oddViews.push_back({points.data(), points.size() / 3});
    Forest oddForest(oddViews.size());
    for (const CandidatePair& p : candidatePairs(oddViews)) oddForest.join(p.from, p.to);
    for (int v = 0; v < 7; ++v) EXPECT_EQ(oddForest.root(v), 0);
    std::vector<double> notFinite = a.set.points[0];
    notFinite[4] = std::numeric_limits<double>::infinity();
    std::vector<ViewPoints> withBad = views;
    withBad[0] = {notFinite.data(), notFinite.size() / 3};
    EXPECT_THROW(candidatePairs(withBad), std::invalid_argument);
}

// Views that each see a third of the blob, most pairs not overlapping at
// all, which a pose-free ranking cannot tell apart, and a box: each view's
// truly nearest is chosen, the box is in one pair only (the tree's), the
// same pairs at every thread count.
TEST(MergeCandidates, PairsThatOverlapAndAForeignViewInOne) {
    constexpr int kCount = 8;
    constexpr double kKeep = 0.3;
    const testfiles::Folder folder;
    const mergetest::ViewSet set = mergetest::blobViews(folder.path(), kCount, true, kKeep);
    const std::vector<ViewPoints> views = set.views();
    // The true overlap, on a sample of the blob: the mean of the shares of
    // each view's part that the other sees.
    const std::vector<cloudreg::Point3> surface = synthetic::sampleSurface(20000, 99);
    const auto sees = [](int k, const cloudreg::Point3& p) {
        const double angle = 0.5 * k;  // as blobViews turns them
        return p.x * std::cos(angle) + p.y * 0.5 * std::sin(2.0 * angle) + p.z * std::sin(angle) >= kKeep;
    };
    const auto overlap = [&](int i, int j) {
        double both = 0, first = 0, second = 0;
        for (const cloudreg::Point3& p : surface) {
            first += sees(i, p);
            second += sees(j, p);
            both += sees(i, p) && sees(j, p);
        }
        return 0.5 * (both / first + both / second);
    };
    int apart = 0;
    for (int i = 0; i < kCount; ++i)
        for (int j = i + 1; j < kCount; ++j) apart += overlap(i, j) == 0.0;
    ASSERT_GT(apart, 5);
    CandidateOptions options;
    options.threads = 1;
    const std::vector<CandidatePair> pairs = candidatePairs(views, options);
    int foreign = 0;
    Forest forest(views.size());
    std::set<std::pair<int, int>> chosen;
    for (const CandidatePair& p : pairs) {
        forest.join(p.from, p.to);
        chosen.insert({p.from, p.to});
        if (p.to == kCount) {
            ++foreign;
            EXPECT_LT(p.overlap, options.overlapFloor);
        }
    }
    // Each view's truly nearest view is among its pairs.
    for (int i = 0; i < kCount; ++i) {
        int best = -1;
        for (int j = 0; j < kCount; ++j) {
            if (j != i && (best < 0 || overlap(i, j) > overlap(i, best))) best = j;
        }
        EXPECT_EQ(chosen.count({std::min(i, best), std::max(i, best)}), 1u) << i << "-" << best;
    }
    EXPECT_EQ(foreign, 1);
    for (int v = 0; v <= kCount; ++v) EXPECT_EQ(forest.root(v), 0);
    options.threads = 3;
    const std::vector<CandidatePair> again = candidatePairs(views, options);
    ASSERT_EQ(again.size(), pairs.size());
    for (size_t k = 0; k < pairs.size(); ++k) {
        EXPECT_EQ(again[k].from, pairs[k].from);
        EXPECT_EQ(again[k].to, pairs[k].to);
        EXPECT_EQ(again[k].overlap, pairs[k].overlap);
    }
}

// The trust rules, one failing at a time on a report that passes them all.
TEST(MergeEdges, TrustsOnlyProvenSeparatedWellFittingPairs) {
    const auto report = [](const char* proven, const char* ambiguous, const char* accepted, double fitness) {
        return std::string("{\"transform\": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], \"rms_error\": 0.01,") +
               "\"separation\": {\"ratio\": 2.5, \"proven\": " + proven + ", \"ambiguous\": " + ambiguous +
               ", \"end\": \"cube budget spent\"}, \"refinement\": {\"accepted\": " + accepted +
               ", \"transform\": [[1,0,0,0.5],[0,1,0,0],[0,0,1,0],[0,0,0,1]], \"fitness\": " + std::to_string(fitness) +
               "}}";
    };
    struct Case {
        int status;
        std::string report;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {0, report("true", "false", "true", 0.9), ""},
        {4, report("false", "true", "true", 0.9), "ambiguous: another pose fits within 2.5 times its error"},
        {0, report("false", "false", "true", 0.9), "separation not proven (cube budget spent)"},
        {0, report("true", "false", "false", 0.9), "refinement refused"},
        {0, report("true", "false", "true", 0.3), "fitness 0.30 below 0.6"},
        {3, report("true", "false", "true", 0.9), "stopped early"},
        {1, "", "failed: no pose"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const MergeEdge edge = edgeFromReport(0, 1, c.status, "", c.report);
        EXPECT_EQ(trustReason(edge), c.reason);
    }
    const MergeEdge refined = edgeFromReport(0, 1, 0, "", report("true", "false", "true", 0.9));
    ASSERT_TRUE(refined.transform.has_value());
    EXPECT_EQ((*refined.transform)[0][3], 0.5);  // the refined pose, when it was taken
    EXPECT_THROW(edgeFromReport(0, 1, 0, "", "{\"transform\": [1, 2"), std::runtime_error);
}

}  // namespace
