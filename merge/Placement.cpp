/*
 * Decides which pairwise alignments to believe and gives each view they connect a pose in one
 * common frame. placeViews normalises and sorts the edges, drops the untrusted ones, polishes the
 * rest, then has Placer solve a pose graph over the largest connected group. While some edge
 * disagrees with the solved poses, it removes one edge and solves again. Placer reads the caller's
 * edge vector by reference and caches a matrix per edge index, so order and transforms must stay
 * put from the first solve on.
 */
#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/GlobalOptimization.h>
#include <open3d/pipelines/registration/PoseGraph.h>
#include <open3d/pipelines/registration/Registration.h>
#include <open3d/utility/Logging.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "merge/EigenMatrix.h"
#include "merge/Forest.h"
#include "merge/Formatted.h"
#include "merge/Merge.h"
#include "merge/OneOpenMpThread.h"
#include "merge/Polish.h"
#include "merge/ViewCloud.h"

namespace cloudreg::merge {

namespace {

namespace reg = open3d::pipelines::registration;

// Takes a copy because it sorts. An even count averages the middle two, so {1, 2, 4, 9} gives 3;
// an empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// What the solver needs of a view: the centroid is where an edge's offset is measured, the
// diagonal feeds the median size behind the limits, and the sample feeds the information matrices.
struct ViewShape {
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    double diagonal = 0.0;  // of the bounding box
    open3d::geometry::PointCloud sample;
};

// The bounds start at plus and minus infinity so that the first point sets both. A view of no
// points would leave them infinite, hence the zero centroid and diagonal chosen for it below.
ViewShape shapeOf(const ViewPoints& view, uint64_t seed) {
    ViewShape shape;
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d hi = -lo;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (size_t i = 0; i < view.count; ++i) {
        const Eigen::Vector3d p(view.points[3 * i], view.points[3 * i + 1], view.points[3 * i + 2]);
        lo = lo.cwiseMin(p);
        hi = hi.cwiseMax(p);
        sum += p;
    }
    shape.centroid = view.count ? Eigen::Vector3d(sum / static_cast<double>(view.count)) : sum;
    shape.diagonal = view.count ? (hi - lo).norm() : 0.0;
    shape.sample = sampledCloud(view, kInformationPoints, seed);
    return shape;
}

// One placement of the edges alive: the component placed, its poses, and
// the edges that do not hold in it.
struct Solution {
    // The order matters: the first entry becomes the frame, and placeViews runs a binary search
    // over the list.
    std::vector<int> views;  // the component placed, ascending; empty when none
    // Each pose takes a view's own coordinates into the frame.
    std::map<int, Eigen::Matrix4d> poses;
    std::set<size_t> tree;
    std::map<size_t, std::string> failing;  // edge -> why
};

// Solves for any subset of the edges, so that placeViews can try removals. The limits and view
// shapes are worked out once, in the constructor, and shared by every solve.
class Placer {
public:
    Placer(const std::vector<ViewPoints>& views, const std::vector<MergeEdge>& edges, const PlacementOptions& options)
        : edges_(edges), options_(options) {
        std::vector<double> diagonals;
        for (const ViewPoints& view : views) {
            shapes_.push_back(shapeOf(view, options.seed));
            diagonals.push_back(shapes_.back().diagonal);
        }
        // The limits scale with the data's own units, and a median keeps one very large or very
        // small view from setting them.
        const double size = median(diagonals);
        // Radius: half the diagonal.
        correspondence_ = kCorrespondenceRadiusFraction * 0.5 * size;
        translationLimit_ = options.consistencySizeFraction * size;
        polishLimit_ = kPolishMostSizeFraction * size;
        views_ = views.size();
    }

    double correspondence() const { return correspondence_; }
    double polishLimit() const { return polishLimit_; }

    // Picks the largest component, takes first poses from its spanning tree, optimises them, then
    // tests each edge of the component against the result. The other components are ignored, so
    // their edges are never reported as failing.
    Solution solve(const std::set<size_t>& alive) {
        Solution s;
        Forest forest(views_);
        for (const size_t e : alive) forest.join(edges_[e].from, edges_[e].to);
        std::map<int, std::vector<int>> members;
        for (int v = 0; v < static_cast<int>(views_); ++v) members[forest.root(v)].push_back(v);
        for (const auto& [root, list] : members) {
            if (list.size() > s.views.size()) s.views = list;  // ties: the lowest root, met first
        }
        // Without a pair of joined views there is nothing to place. The empty solution has no
        // failing edges, which also ends the pruning loop in placeViews.
        if (s.views.size() < 2) {
            s.views.clear();
            return s;
        }
        // This lowest view is compared with forest.root below, so Forest has to name a component
        // by its lowest member. Testing one end of an edge is enough, since joined ends share a
        // root.
        const int root = s.views.front();
        std::vector<size_t> inside;
        for (const size_t e : alive) {
            if (forest.root(edges_[e].from) == root) inside.push_back(e);
        }
        // The maximum-fitness spanning tree, ties by pair order.
        std::vector<size_t> byFitness = inside;
        // The stable sort keeps equal fitness in index order, which is pair order because
        // placeViews sorted the edges.
        std::stable_sort(byFitness.begin(), byFitness.end(),
                         [&](size_t a, size_t b) { return edges_[a].fitness > edges_[b].fitness; });
        Forest treeForest(views_);
        std::map<int, std::vector<std::pair<int, size_t>>> adjacent;
        for (const size_t e : byFitness) {
            // An edge enters the tree only if it joins two parts still separate; one that would
            // close a loop is left out and serves as a check on the others.
            if (treeForest.join(edges_[e].from, edges_[e].to)) {
                s.tree.insert(e);
                adjacent[edges_[e].from].push_back({edges_[e].to, e});
                adjacent[edges_[e].to].push_back({edges_[e].from, e});
            }
        }
        // First poses down the tree from the frame's view.
        std::map<int, Eigen::Matrix4d> start{{root, Eigen::Matrix4d::Identity()}};
        std::vector<int> queue{root};
        for (size_t q = 0; q < queue.size(); ++q) {
            const int v = queue[q];
            for (const auto& [w, e] : adjacent[v]) {
                if (start.count(w)) continue;
                const Eigen::Matrix4d t = eigenOf(*edges_[e].transform);  // to ~ t * from
                // As t takes from's points to to's, pose(from) = pose(to) * t, and walking the
                // other way needs the inverse. If t shifts x by +1 and from sits at the identity,
                // to lands at -1, and a point at 0 in from, which is 1 in to, comes back to 0.
                start[w] = edges_[e].from == v ? Eigen::Matrix4d(start[v] * t.inverse())
                                               : Eigen::Matrix4d(start[v] * t);
                queue.push_back(w);
            }
        }
        // The graph wants node numbers without gaps: views 1, 3 and 4 become nodes 0, 1 and 2.
        std::map<int, int> node;
        reg::PoseGraph graph;
        for (const int v : s.views) {
            node[v] = static_cast<int>(graph.nodes_.size());
            graph.nodes_.emplace_back(start[v]);
        }
        for (const size_t e : inside) {
            // The last argument marks an edge as uncertain. Open3D's line process may drop only
            // those, so the tree edges survive and the graph stays connected.
            graph.edges_.emplace_back(node[edges_[e].from], node[edges_[e].to], eigenOf(*edges_[e].transform),
                                      information(e), s.tree.count(e) == 0);
        }
        {
            const OneOpenMpThread single;
            const open3d::utility::VerbosityContextManager quiet(open3d::utility::VerbosityLevel::Error);
            // The final 0 is the reference node, which is the lowest view placed.
            reg::GlobalOptimization(graph, reg::GlobalOptimizationLevenbergMarquardt(),
                                    reg::GlobalOptimizationConvergenceCriteria(),
                                    reg::GlobalOptimizationOption(correspondence_, kLineProcessPruneWeight, 1.0, 0));
        }
        // The optimiser takes pruned edges out of the graph, so whatever is missing here was
        // pruned. A node pair is enough to identify an edge because placeViews refuses duplicates.
        std::set<std::pair<int, int>> remaining;
        for (const reg::PoseGraphEdge& edge : graph.edges_) {
            remaining.insert({edge.source_node_id_, edge.target_node_id_});
        }
        // The frame is its first view's, exactly.
        const Eigen::Matrix4d back = Eigen::Matrix4d(graph.nodes_[0].pose_).inverse();
        // Re-expressing each pose through the inverse of node 0 moves the whole set rigidly. The
        // root is assigned the identity outright, as the product would carry rounding error.
        for (const int v : s.views) {
            s.poses[v] = v == root ? Eigen::Matrix4d::Identity()
                                   : Eigen::Matrix4d(back * Eigen::Matrix4d(graph.nodes_[size_t(node[v])].pose_));
        }
        for (const size_t e : inside) {
            const MergeEdge& edge = edges_[e];
            if (!remaining.count({node[edge.from], node[edge.to]})) {
                s.failing[e] = "pruned by the pose graph's line process (weight below " +
                               formatted("%.2g", kLineProcessPruneWeight) + ")";
                continue;
            }
            const Eigen::Matrix4d t = eigenOf(*edge.transform);
            // The from-to-to transform that the solved poses imply, to be set against the measured
            // t. The rotation left between them is the angular error: 30 degrees measured and 32
            // solved about the same axis gives 2.
            const Eigen::Matrix4d relative = s.poses[edge.to].inverse() * s.poses[edge.from];
            const Eigen::Matrix3d turn = t.topLeftCorner<3, 3>().transpose() * relative.topLeftCorner<3, 3>();
            const double degrees = std::fabs(Eigen::AngleAxisd(turn).angle()) * 180.0 / M_PI;
            // The offset is taken at the from view's centroid, not from the translation columns,
            // which depend on how far the origin is. With a view 100 units out, a 1 degree turn
            // about its own centre changes the translation by about 1.75 though the centre has not
            // moved.
            const Eigen::Vector4d c(shapes_[size_t(edge.from)].centroid.x(), shapes_[size_t(edge.from)].centroid.y(),
                                    shapes_[size_t(edge.from)].centroid.z(), 1.0);
            const double distance = (t * c - relative * c).head<3>().norm();
            // Written as negated comparisons so that a NaN fails the edge; a value exactly at a
            // limit passes.
            if (!(degrees <= options_.consistencyDegrees) || !(distance <= translationLimit_)) {
                s.failing[e] = "inconsistent with the optimised poses: " + formatted("%.2f", degrees) + " deg and " +
                               formatted("%.3g", distance) + " off (limits " +
                               formatted("%.3g", options_.consistencyDegrees) + " deg, " +
                               formatted("%.3g", translationLimit_) + ")";
            }
        }
        return s;
    }

private:
    // Depends on the edge alone and not on which others are alive, so one result serves every
    // trial of the pruning loop. The returned reference stays valid as the cache grows, since
    // std::map does not move its elements.
    const Eigen::Matrix6d& information(size_t e) {
        auto found = information_.find(e);
        if (found == information_.end()) {
            const OneOpenMpThread single;
            const MergeEdge& edge = edges_[e];
            found = information_
                        .emplace(e, reg::GetInformationMatrixFromPointClouds(shapes_[size_t(edge.from)].sample,
                                                                             shapes_[size_t(edge.to)].sample,
                                                                             correspondence_, eigenOf(*edge.transform)))
                        .first;
        }
        return found->second;
    }

    // A reference, so the transforms polished after construction are the ones solve reads. The
    // vector must outlive the Placer.
    const std::vector<MergeEdge>& edges_;
    PlacementOptions options_;
    std::vector<ViewShape> shapes_;
    size_t views_ = 0;
    double correspondence_ = 0.0;
    double translationLimit_ = 0.0;
    double polishLimit_ = 0.0;
    std::map<size_t, Eigen::Matrix6d> information_;
};

std::string viewList(const std::vector<int>& views) {
    std::string text;
    for (const int v : views) text += (text.empty() ? "" : ", ") + std::to_string(v);
    return text;
}

}  // namespace

MergeResult placeViews(const std::vector<ViewPoints>& views, std::vector<MergeEdge> edges,
                       const PlacementOptions& options) {
    const int n = static_cast<int>(views.size());
    std::set<std::pair<int, int>> seen;
    for (MergeEdge& edge : edges) {
        // Turning edges round first lets the range check below test one bound per end, and makes
        // 2-0 and 0-2 count as the same pair.
        if (edge.from > edge.to) {
            // The same edge the other way round.
            std::swap(edge.from, edge.to);
            if (edge.transform) edge.transform = matrixOf(eigenOf(*edge.transform).inverse());
        }
        if (edge.from < 0 || edge.to >= n || edge.from == edge.to) {
            throw std::invalid_argument("edge " + std::to_string(edge.from) + "-" + std::to_string(edge.to) +
                                        " names a view that is not there (" + std::to_string(n) + " views)");
        }
        if (!seen.insert({edge.from, edge.to}).second) {
            throw std::invalid_argument("edge " + std::to_string(edge.from) + "-" + std::to_string(edge.to) +
                                        " is given twice");
        }
    }
    // From here on an edge is known by its index in this order, so the vector must not be
    // reordered again.
    std::stable_sort(edges.begin(), edges.end(), [](const MergeEdge& a, const MergeEdge& b) {
        return std::make_pair(a.from, a.to) < std::make_pair(b.from, b.to);
    });
    std::set<size_t> alive;
    for (size_t e = 0; e < edges.size(); ++e) {
        edges[e].kept = false;
        edges[e].pruned = false;
        // An empty reason means trusted. solve dereferences the transform of each edge alive, so
        // one without a transform has to be given a reason here. Untrusted edges keep this reason
        // in the result.
        edges[e].reason = trustReason(edges[e], options.fitnessFloor);
        if (edges[e].reason.empty()) alive.insert(e);
    }
    // A copy from before pruning, used at the end to tell a view that never had a trusted edge
    // from one that lost them.
    std::set<size_t> trusted = alive;
    // Built before the polish because the polish limit comes from it, while the first solve, which
    // fills the matrix cache, has to wait until the polish is done.
    Placer placer(views, edges, options);
    polishEdges(views, edges, std::vector<size_t>(alive.begin(), alive.end()), kPolishMostDegrees, placer.polishLimit(),
                options.seed, options.threads);
    Solution solution = placer.solve(alive);
    // Each round removes one edge after a trial solve for every candidate, so the loop ends at the
    // latest when none are alive.
    while (!solution.failing.empty()) {
        // Prune the edge whose absence leaves the least failing.
        std::tuple<size_t, int, double, int> best{SIZE_MAX, 0, 0.0, 0};
        size_t chosen = SIZE_MAX;
        Solution chosenSolution;
        for (const size_t e : alive) {
            // Removing an edge outside the placed component would not mend the failures inside it.
            if (!std::binary_search(solution.views.begin(), solution.views.end(), edges[e].from)) continue;
            std::set<size_t> without = alive;
            without.erase(e);
            Solution trial = placer.solve(without);
            // The lowest score wins: fewest failing, then most views, then the lowest fitness,
            // then the later edge. Between two trials with nothing failing, one placing 5 views
            // scores -5 and beats one placing 4.
            const std::tuple<size_t, int, double, int> score{trial.failing.size(),
                                                             -static_cast<int>(trial.views.size()), edges[e].fitness,
                                                             -static_cast<int>(e)};
            if (chosen == SIZE_MAX || score < best) {
                best = score;
                chosen = e;
                chosenSolution = std::move(trial);
            }
        }
        // The edge removed need not be one that failed: a bad edge can pull the poses so that a
        // good one looks wrong. It then gets the general reason.
        const auto why = solution.failing.find(chosen);
        edges[chosen].pruned = true;
        edges[chosen].reason = why != solution.failing.end()
                                   ? why->second
                                   : "pruned: the others hold together without it, and not with it";
        alive.erase(chosen);
        solution = std::move(chosenSolution);
    }

    MergeResult result;
    result.views.resize(views.size());
    const std::set<int> placed(solution.views.begin(), solution.views.end());
    if (!solution.views.empty()) result.frame = solution.views.front();
    // Counts the kept edges at each view. In a chain 0-1-2 the ends have one each and get flagged,
    // while view 1 has two.
    std::vector<int> keptEdges(views.size(), 0);
    for (const size_t e : alive) {
        MergeEdge& edge = edges[e];
        if (placed.count(edge.from)) {
            edge.kept = true;
            edge.reason = std::string(solution.tree.count(e) ? "spanning tree" : "loop") + ", separated, fitness " +
                          formatted("%.2f", edge.fitness) + (edge.polished ? ", polished" : "");
            ++keptEdges[size_t(edge.from)];
            ++keptEdges[size_t(edge.to)];
        } else {
            edge.reason = "trusted, but joins views apart from the placed ones";
        }
    }
    // The components the unplaced views are in, for their reasons.
    Forest apart(views.size());
    for (const size_t e : alive) apart.join(edges[e].from, edges[e].to);
    for (int v = 0; v < n; ++v) {
        ViewPlacement& view = result.views[size_t(v)];
        if (placed.count(v)) {
            view.placed = true;
            view.transform = matrixOf(solution.poses[v]);
            if (keptEdges[size_t(v)] == 1) {
                view.flagged = true;
                view.reason = "placed through one edge only: no other edge confirms it";
            }
            continue;
        }
        bool hadTrusted = false;
        for (const size_t e : trusted) hadTrusted |= edges[e].from == v || edges[e].to == v;
        std::vector<int> with;
        for (int w = 0; w < n; ++w) {
            if (w != v && apart.root(w) == apart.root(v)) with.push_back(w);
        }
        if (!hadTrusted) {
            view.reason = "no trusted edge reaches it";
        } else if (with.empty()) {
            view.reason = "its trusted edges were pruned as inconsistent";
        } else {
            view.reason = "its trusted edges join it only to views " + viewList(with) + ", apart from the placed ones";
        }
    }
    // Moved only now, as the reasons above still read the edges.
    result.edges = std::move(edges);
    return result;
}

// Returns 4 if any view is unplaced or flagged, and 0 otherwise, also for no views. Two views
// share one edge at most, so a merge of just two always gives 4.
int mergeStatus(const MergeResult& result) {
    for (const ViewPlacement& view : result.views) {
        if (!view.placed || view.flagged) return 4;
    }
    return 0;
}

}  // namespace cloudreg::merge
