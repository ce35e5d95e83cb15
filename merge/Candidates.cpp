#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "align/Sampling.h"
#include "merge/Forest.h"
#include "merge/Merge.h"

namespace cloudreg::merge {

namespace {

constexpr size_t kDescriptorPoints = 400;
constexpr int kDescriptorBins = 32;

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

}  // namespace

std::vector<CandidatePair> candidatePairs(const std::vector<ViewPoints>& views, const CandidateOptions& options) {
    if (views.size() < 2) throw std::invalid_argument("a merge needs at least two views");
    for (size_t v = 0; v < views.size(); ++v) {
        if (views[v].points == nullptr || views[v].count == 0) {
            throw std::invalid_argument("view " + std::to_string(v) + " has no points");
        }
    }
    const int n = static_cast<int>(views.size());
    std::vector<CandidatePair> all;
    if (views.size() <= options.allPairsUpTo) {
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) all.push_back({i, j, 0.0});
        return all;
    }
    std::vector<std::vector<double>> distances;
    double range = 0.0;
    for (const ViewPoints& view : views) {
        distances.push_back(sampleDistances(view, options.seed));
        range = std::max(range, percentile(distances.back(), 0.99));
    }
    std::vector<std::vector<double>> shapes;
    for (const auto& d : distances) shapes.push_back(histogram(d, range));
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            double l1 = 0.0;
            for (int b = 0; b < kDescriptorBins; ++b)
                l1 += std::fabs(shapes[size_t(i)][size_t(b)] - shapes[size_t(j)][size_t(b)]);
            all.push_back({i, j, l1});
        }
    const auto nearer = [](const CandidatePair& a, const CandidatePair& b) {
        return a.estimate != b.estimate ? a.estimate < b.estimate
                                        : std::make_pair(a.from, a.to) < std::make_pair(b.from, b.to);
    };
    std::vector<bool> chosen(all.size(), false);
    const auto index = [n](int i, int j) {  // of (i, j), i < j, in `all`
        return static_cast<size_t>(i * n - i * (i + 1) / 2 + (j - i - 1));
    };
    for (int v = 0; v < n; ++v) {
        std::vector<CandidatePair> mine;
        for (int w = 0; w < n; ++w) {
            if (w != v) mine.push_back(all[index(std::min(v, w), std::max(v, w))]);
        }
        std::sort(mine.begin(), mine.end(), nearer);
        for (size_t k = 0; k < mine.size() && k < static_cast<size_t>(std::max(0, options.neighbours)); ++k) {
            chosen[index(mine[k].from, mine[k].to)] = true;
        }
    }
    // The minimum spanning tree keeps every view reachable.
    std::vector<CandidatePair> sorted = all;
    std::sort(sorted.begin(), sorted.end(), nearer);
    Forest forest(views.size());
    for (const CandidatePair& pair : sorted) {
        if (forest.join(pair.from, pair.to)) chosen[index(pair.from, pair.to)] = true;
    }
    std::vector<CandidatePair> picked;
    for (size_t k = 0; k < all.size(); ++k) {
        if (chosen[k]) picked.push_back(all[k]);
    }
    return picked;
}

}  // namespace cloudreg::merge
