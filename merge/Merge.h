#pragma once

// Many partial views of one object in one frame, each placed only through
// pairs whose alignment is proven. Three stages, so that a front end may run
// the middle one elsewhere (the Python module runs it on Dask):
//
// (a) candidatePairs: which pairs of views are worth aligning. Every pair
//     while there are at most `allPairsUpTo` views (6: 15 pairs). Beyond
//     that, pairs are ranked by how much the two views overlap after a
//     coarse alignment, in two steps so that the cost grows with the views
//     and not with their square:
//     - a prefilter by shape distribution (a histogram of the distances
//       between 400 seeded sample points, which no pose changes, binned
//       over one range for all views so that their sizes count too, and
//       compared by the L1 distance): each view's `prefilter` (6) nearest
//       views and the minimum spanning tree of those distances. It only
//       narrows: front and back of a thin object look alike to it.
//     - for each pair it keeps, a coarse alignment: the views thinned to
//       one point a voxel (1% of the views' median bounding-box diagonal;
//       at 2% the front and back of a thin part lie within reach of each
//       other), normals over 2 voxels turned out of the view's middle,
//       FPFH features over 5, mutual nearest features matched, a RANSAC of
//       100,000 fixed draws of 3 matches on a generator seeded by `seed`
//       and the pair, a few nearest-point refits. The overlap is the mean of the two
//       views' shares of thinned points within 1.5 voxels of a point of
//       the other that faces the same way (the mean, not the larger, so
//       that a small object fitted onto a flat part of a large one does
//       not score).
//     Each view then takes its `neighbours` (3) pairs of highest overlap
//     that reach `overlapFloor` (0.2; a view of another object takes none
//     and is taken by none), and the maximum-overlap spanning tree of the
//     prefiltered pairs is added so that every view stays reachable (such
//     a view in one pair only). The coarse pose only chooses; it places
//     nothing. Cost: about 70 ms of one thread per prefiltered pair, the
//     views' features included, for views of 10,000 points (9 views: 33
//     pairs, 2.1 s; 30 views: 131 pairs, 9.6 s; spread over `threads`),
//     at most (prefilter + 1) pairs a view; the pairs aligned are at most
//     neighbours + 1 a view, each costing a minute or less.
//
// (b) each candidate aligned by cloudreg-align's engine through the batch's
//     PairRunner (alignCandidates here, cloudreg.batch in Python), the view
//     `to` the model and `from` the data, so that the edge's transform
//     maps from's coordinates into to's. The trim is the engine's own
//     estimate from the data's overlap (a clearly partial one, 50% to 75%,
//     is trimmed to what lies within it), which fits views that overlap in
//     part without the user knowing by how much; --trim or --overlap set it
//     for every pair. The separation's proof gets a counted budget of
//     kMergeSeparationCubes rotation cubes and no time allowance, so that
//     whether an edge is proven does not depend on the machine or the
//     thread count. edgeFromOutcome reads the pair's report into an edge;
//     trustReason says whether it is trusted: the pair aligned (status 0),
//     its separation proven and not ambiguous, its refinement accepted, and
//     its fitness (the refinement's: the share of the data points within
//     the refinement's fitness distance, 2% of the model view's radius, of
//     the model view after alignment) at least `fitnessFloor` (0.6: the
//     right pose of two half views of a 1.7 m figure 45 to 90 degrees
//     apart left 0.98 to 0.99, of the tests' blob views 0.95, while the
//     best pose of a blob's view on a box's left under 0.1).
//
// (c) placeViews: first every trusted edge is polished (merge/Polish.h):
//     a robust point-to-plane ICP from the pair's pose over the two whole
//     views, at the pair's own error scale, taken only when it stays within
//     kPolishMostDegrees and kPolishMostSizeFraction of the median view
//     diagonal of the pair's pose (far inside the pair's separation angle,
//     so the polished pose is still in the fit the pair proved apart).
//     Then the trusted
//     edges' connected component with the most
//     views (ties: the one holding the lowest view index) is placed, in the
//     frame of its lowest view; a view outside it is left unplaced with its
//     reason, never placed at a guess. A maximum-fitness spanning tree of
//     its kept edges gives the first poses; Open3D's pose-graph
//     optimisation (Levenberg-Marquardt) refines them, the tree's edges
//     certain and the others uncertain so that its line process can prune
//     them (weight below 0.25), each edge's information from
//     GetInformationMatrixFromPointClouds over seeded samples of the two
//     views at the correspondence distance (2% of the median view radius).
//     Then every kept edge is tested against the optimised relative pose:
//     within kConsistencyDegrees and kConsistencySizeFraction of the median
//     view diagonal. While an edge fails (or the line process pruned one),
//     the one edge whose removal leaves the fewest edges failing (ties: the
//     more views placed, the lower fitness, the later pair) is pruned and
//     the placement runs again, so that a wrong edge in the tree cannot make
//     the right ones look wrong and pull the views off. A placed view with
//     one kept edge only is flagged: nothing confirms it.
//
// Every stage gives the same bits at every thread count.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "align/Normalisation.h"

namespace cloudreg::alignapp {
struct PairOutcome;
class PairRunner;
}  // namespace cloudreg::alignapp

namespace cloudreg::merge {

using align::Matrix4;

// One view's points, x y z each, in its file's coordinates.
struct ViewPoints {
    const double* points = nullptr;
    size_t count = 0;
};

// ---- (a) candidate pairs

constexpr size_t kAllPairsUpTo = 6;
constexpr int kNeighbours = 3;
constexpr int kPrefilter = 6;
constexpr double kOverlapFloor = 0.2;

struct CandidateOptions {
    size_t allPairsUpTo = kAllPairsUpTo;
    int neighbours = kNeighbours;
    int prefilter = kPrefilter;           // at least 1
    double overlapFloor = kOverlapFloor;  // 0 to 1
    uint64_t seed = 1;
    int threads = 0;  // for the coarse alignments; 0: every processor. The pairs do not depend on it.
};

struct CandidatePair {
    int from = 0;  // from < to
    int to = 0;
    // The overlap after the coarse alignment (0 to 1, larger is nearer);
    // 0 when every pair is taken, unmeasured.
    double overlap = 0.0;
};

// In (from, to) order. Throws std::invalid_argument for fewer than two views,
// a view without points or with a coordinate that is not finite, or an
// option out of its range (named).
std::vector<CandidatePair> candidatePairs(const std::vector<ViewPoints>& views, const CandidateOptions& options = {});

// ---- (b) edges

// The rotation cubes each pair's separation proof may split.
constexpr int64_t kMergeSeparationCubes = 2000;
// The data points each pair registers. The separation's proof, most of a
// pair's time, grows with them (two half views of the 1.7 m figure: 52 s
// on 3 threads at 1000, 22 s at 300), while the precision comes from the
// polish over the whole views (placeViews); the edge is trusted on the same
// rules.
constexpr int kMergePairPoints = 300;
// The wall seconds each pair's search may take: two views of different
// objects never meet the search's tolerance, and the pair is not trusted
// (two views of the 1.7 m figure meet it in under one).
constexpr double kMergePairTimeLimit = 20.0;
constexpr double kFitnessFloor = 0.6;

struct MergeEdge {
    int from = 0;
    int to = 0;
    int status = 1;                    // the pair's, as cloudreg-align's: 0, 4, 3 or 1
    std::string message;               // why the pair failed or stopped
    std::optional<Matrix4> transform;  // to ~ T * from; empty when the pair failed
    std::optional<double> rmsError;
    double fitness = 0.0;
    std::optional<double> separationRatio;
    bool proven = false;  // the separation's proof reached its goal
    bool ambiguous = false;
    bool refinementAccepted = false;
    // The refinement's RMS error over the data within its fitness distance.
    std::optional<double> inlierRms;
    std::string report;  // the pair's JSON report ("" when it failed)
    // The polish (placeViews, merge/Polish.h), on trusted edges.
    bool polished = false;
    std::optional<Matrix4> pairTransform;  // the pair's own pose, when the polish replaced it
    double polishDegrees = 0.0;            // how far the polish moved the pose
    double polishDistance = 0.0;           // ... and the data view's centroid
    double polishFitness = 0.0;            // the share of the data within the polish's reach
    std::string polishNote;                // why not, when it was tried and not taken
    // What placement decided.
    bool kept = false;
    bool pruned = false;
    std::string reason;
};

// The edge of a pair from the batch's outcome (its status, message and
// report). Throws std::runtime_error for a report that cannot be read.
MergeEdge edgeFromOutcome(int from, int to, const alignapp::PairOutcome& outcome);
// The same from the outcome's parts, for front ends that carry them apart.
MergeEdge edgeFromReport(int from, int to, int status, const std::string& message, const std::string& reportJson);

// "" when the edge is trusted, else why not ("separation not proven (cube
// budget spent)", "fitness 0.41 below 0.6", ...).
std::string trustReason(const MergeEdge& edge, double fitnessFloor = kFitnessFloor);

// The pair's command line options that the merge gives before the user's:
// kMergePairPoints, and the separation's budget as above, counted and never
// timed.
std::vector<std::string> mergePairArguments(int64_t separationCubes = kMergeSeparationCubes);

// Runs every candidate through `runner`, `jobs` pairs at once on `threads`
// threads each, each pair's search stopped after `searchSeconds` (its
// separation then not run: a pair stopped early is never trusted);
// `arguments` as cloudreg-align's options (after mergePairArguments()). `progress` hears each pair as it ends (from the
// thread that ran it, one at a time); `keepGoing` is asked before each pair
// starts, and a pair not started is an edge of status 3, "not run". The
// pairs of least overlap start first; the edges are in the candidates' order.
std::vector<MergeEdge> alignCandidates(const std::vector<std::string>& files,
                                       const std::vector<CandidatePair>& candidates,
                                       const std::vector<std::string>& arguments, alignapp::PairRunner& runner,
                                       int jobs, int threads, std::optional<double> searchSeconds,
                                       const std::function<void(const MergeEdge&, double seconds)>& progress = {},
                                       const std::function<bool()>& keepGoing = {});

// ---- (c) placement

constexpr double kConsistencyDegrees = 1.0;
constexpr double kConsistencySizeFraction = 0.005;
constexpr double kCorrespondenceRadiusFraction = 0.02;
constexpr double kLineProcessPruneWeight = 0.25;
constexpr size_t kInformationPoints = 5000;
constexpr double kPolishMostDegrees = 2.0;
constexpr double kPolishMostSizeFraction = 0.01;
constexpr size_t kPolishPoints = 50000;
constexpr int kPolishNormalNeighbours = 30;
constexpr int kPolishIterations = 60;

struct PlacementOptions {
    double fitnessFloor = kFitnessFloor;
    double consistencyDegrees = kConsistencyDegrees;
    double consistencySizeFraction = kConsistencySizeFraction;
    uint64_t seed = 1;
    int threads = 1;  // for the polish; 0 for every processor
};

struct ViewPlacement {
    bool placed = false;
    bool flagged = false;
    std::string reason;                // why unplaced or flagged; "" otherwise
    std::optional<Matrix4> transform;  // the view's coordinates into the frame
};

struct MergeResult {
    std::optional<int> frame;  // the view whose coordinates the frame is
    std::vector<ViewPlacement> views;
    std::vector<MergeEdge> edges;  // in (from, to) order, each with its decision
};

// `edges` with from < to, each pair once, views by index into `views`.
// Throws std::invalid_argument for an edge naming a view that is not there.
MergeResult placeViews(const std::vector<ViewPoints>& views, std::vector<MergeEdge> edges,
                       const PlacementOptions& options = {});

// The status of cloudreg-merge for a result: 0 every view placed and none
// flagged, 4 otherwise (3 and 1 are the front end's).
int mergeStatus(const MergeResult& result);

}  // namespace cloudreg::merge
