#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "align/Sampling.h"
#include "merge/Coarse.h"
#include "merge/Forest.h"
#include "merge/Merge.h"
#include "threads/Parallel.h"

namespace cloudreg::merge {

namespace {

constexpr size_t kDescriptorPoints = 400;
constexpr int kDescriptorBins = 32;
// The coarse alignment's voxel, of the views' median bounding-box diagonal.
// 1%: at 2% the front and back of a thin part lie within the overlap's
// reach of each other and a view's features match the wrong side more often.
constexpr double kCoarseVoxelFraction = 0.01;

// The distances between every two of a seeded sample of the view's points.
std::vector<double> sampleDistances(const ViewPoints& view, uint64_t seed) {
    const std::vector<size_t> chosen = align::sampleIndices(view.count, kDescriptorPoints, seed);
    std::vector<double> distances;
    distances.reserve(chosen.size() * (chosen.size() - 1) / 2);
    for (size_t a = 0; a < chosen.size(); ++a) {
        const double* p = view.points + 3 * chosen[a];
        for (size_t b = a + 1; b < chosen.size(); ++b) {
            const double* q = view.points + 3 * chosen[b];
            const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
            distances.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
        }
    }
    return distances;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    const auto at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// A view's shape distribution over [0, range), its last bin also holding
// what lies beyond; the bins sum to 1. Distances keep the views' sizes, so
// a view of a larger or smaller object stands apart too.
std::vector<double> histogram(const std::vector<double>& distances, double range) {
    std::vector<double> bins(kDescriptorBins, 0.0);
    for (const double d : distances) {
        const double at = range > 0 ? d / range * kDescriptorBins : 0.0;
        const int bin = std::isfinite(at) ? std::min(kDescriptorBins - 1, static_cast<int>(at)) : kDescriptorBins - 1;
        bins[static_cast<size_t>(std::max(0, bin))] += 1.0;
    }
    const double total = distances.empty() ? 1.0 : static_cast<double>(distances.size());
    for (double& b : bins) b /= total;
    return bins;
}

// The shape distributions' L1 distances, pair (i, j), i < j, at pairIndex(n, i, j).
std::vector<double> shapeDistances(const std::vector<ViewPoints>& views, uint64_t seed) {
    std::vector<std::vector<double>> distances;
    double range = 0.0;
    for (const ViewPoints& view : views) {
        distances.push_back(sampleDistances(view, seed));
        range = std::max(range, percentile(distances.back(), 0.99));
    }
    std::vector<std::vector<double>> shapes;
    for (const auto& d : distances) shapes.push_back(histogram(d, range));
    std::vector<double> l1s;
    for (size_t i = 0; i < views.size(); ++i)
        for (size_t j = i + 1; j < views.size(); ++j) {
            double l1 = 0.0;
            for (int b = 0; b < kDescriptorBins; ++b) l1 += std::fabs(shapes[i][size_t(b)] - shapes[j][size_t(b)]);
            l1s.push_back(l1);
        }
    return l1s;
}

size_t pairIndex(int n, int i, int j) {  // of (i, j), i < j, in every pair's order
    return static_cast<size_t>(i * n - i * (i + 1) / 2 + (j - i - 1));
}

struct Scored {
    int from, to;
    double score;
};

// Marks each view's `count` pairs of highest score (ties: the lower pair)
// among those `scored` that reach `floor`.
void markBest(int n, const std::vector<Scored>& scored, int count, double floor, std::vector<bool>& marked) {
    std::vector<std::vector<Scored>> mine(static_cast<size_t>(n));
    for (const Scored& s : scored) {
        if (!(s.score >= floor)) continue;
        mine[size_t(s.from)].push_back(s);
        mine[size_t(s.to)].push_back(s);
    }
    const auto higher = [](const Scored& a, const Scored& b) {
        return a.score != b.score ? a.score > b.score : std::make_pair(a.from, a.to) < std::make_pair(b.from, b.to);
    };
    for (std::vector<Scored>& list : mine) {
        std::sort(list.begin(), list.end(), higher);
        for (size_t k = 0; k < list.size() && k < static_cast<size_t>(std::max(0, count)); ++k)
            marked[pairIndex(n, list[k].from, list[k].to)] = true;
    }
    // The spanning tree of highest scores, over every pair scored, keeps
    // every view reachable.
    std::vector<Scored> sorted = scored;
    std::sort(sorted.begin(), sorted.end(), higher);
    Forest forest(static_cast<size_t>(n));
    for (const Scored& s : sorted) {
        if (forest.join(s.from, s.to)) marked[pairIndex(n, s.from, s.to)] = true;
    }
}

double medianDiagonal(const std::vector<ViewPoints>& views) {
    std::vector<double> diagonals;
    for (const ViewPoints& view : views) {
        double lo[3], hi[3];
        for (int c = 0; c < 3; ++c) lo[c] = hi[c] = view.points[c];
        for (size_t i = 0; i < view.count; ++i)
            for (int c = 0; c < 3; ++c) {
                lo[c] = std::min(lo[c], view.points[3 * i + size_t(c)]);
                hi[c] = std::max(hi[c], view.points[3 * i + size_t(c)]);
            }
        diagonals.push_back(std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                      (hi[2] - lo[2]) * (hi[2] - lo[2])));
    }
    std::sort(diagonals.begin(), diagonals.end());
    return diagonals[(diagonals.size() - 1) / 2];
}

}  // namespace

std::vector<CandidatePair> candidatePairs(const std::vector<ViewPoints>& views, const CandidateOptions& options) {
    if (views.size() < 2) throw std::invalid_argument("a merge needs at least two views");
    for (size_t v = 0; v < views.size(); ++v) {
        if (views[v].points == nullptr || views[v].count == 0) {
            throw std::invalid_argument("view " + std::to_string(v) + " has no points");
        }
        for (size_t i = 0; i < 3 * views[v].count; ++i) {
            if (!std::isfinite(views[v].points[i]))
                throw std::invalid_argument("view " + std::to_string(v) + " has a coordinate that is not finite");
        }
    }
    if (options.prefilter < 1)
        throw std::invalid_argument("prefilter: " + std::to_string(options.prefilter) + " is below 1");
    if (options.threads < 0) throw std::invalid_argument("threads: " + std::to_string(options.threads) + " is below 0");
    if (!(options.overlapFloor >= 0.0 && options.overlapFloor <= 1.0))
        throw std::invalid_argument("overlap floor: " + std::to_string(options.overlapFloor) +
                                    " is not between 0 and 1");
    const int n = static_cast<int>(views.size());
    std::vector<CandidatePair> picked;
    if (views.size() <= options.allPairsUpTo) {
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) picked.push_back({i, j, 0.0});
        return picked;
    }
    // The prefilter: each view's nearest by shape, and their spanning tree.
    const std::vector<double> l1 = shapeDistances(views, options.seed);
    std::vector<Scored> byShape;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) byShape.push_back({i, j, -l1[pairIndex(n, i, j)]});
    std::vector<bool> prefiltered(byShape.size(), false);
    markBest(n, byShape, options.prefilter, -std::numeric_limits<double>::infinity(), prefiltered);

    // The coarse alignment of every pair prefiltered, each on its own seed.
    const double voxel = kCoarseVoxelFraction * medianDiagonal(views);
    if (!(voxel > 0.0) || !std::isfinite(voxel))
        throw std::invalid_argument("the views' median bounding box has no size, or one too large to measure");
    std::vector<Scored> byOverlap;
    for (const Scored& s : byShape) {
        if (prefiltered[pairIndex(n, s.from, s.to)]) byOverlap.push_back({s.from, s.to, 0.0});
    }
    const ParallelRunner runner(resolveThreadCount(options.threads));
    std::vector<CoarseViewPtr> coarse(views.size());
    runner.forEach(n, [&](int v) { coarse[size_t(v)] = coarseView(views[size_t(v)], voxel); });
    runner.forEach(static_cast<int>(byOverlap.size()), [&](int k) {
        Scored& s = byOverlap[size_t(k)];
        const uint64_t pairSeed = options.seed ^ (static_cast<uint64_t>(s.from) << 32 | static_cast<uint64_t>(s.to));
        s.score = coarseOverlap(*coarse[size_t(s.from)], *coarse[size_t(s.to)], voxel, pairSeed);
    });
    std::vector<bool> chosen(byShape.size(), false);
    markBest(n, byOverlap, options.neighbours, options.overlapFloor, chosen);
    for (const Scored& s : byOverlap) {
        if (chosen[pairIndex(n, s.from, s.to)]) picked.push_back({s.from, s.to, s.score});
    }
    return picked;
}

}  // namespace cloudreg::merge
