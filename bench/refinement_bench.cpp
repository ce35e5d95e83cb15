// The refinement after the search, refinePose, on the size of a real scan
// pair: a model of 50,000 points and data of 20,000 drawn separately from
// the synthetic surface, scaled to 1.4 units long (metres, say), noise of
// 0.5% of the diagonal per coordinate on the data, the data moved by a large
// rotation and 1000 units away, started 0.25 degrees and 0.2% of the
// diagonal off, about where the search's answer lies. The guard sample is
// 1000 points, as the search scores. Range 0 is the thread count (0: every
// processor). Everything refinePose does is timed: the kd-tree, the normals,
// the iterations and the guard.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "align/Normalisation.h"
#include "align/Refinement.h"
#include "align/Sampling.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::align::Matrix4;

constexpr int kModelPoints = 50000;
constexpr int kDataPoints = 20000;
constexpr double kScale = 0.75;
constexpr double kDiagonal = 1.78;  // of the scaled surface's bounding box

struct Problem {
    std::vector<double> model;
    std::vector<double> data;
    Matrix4 truth{};
    Matrix4 start{};
};

std::vector<double> scaled(const std::vector<cloudreg::Point3>& points) {
    std::vector<double> xyz;
    for (const cloudreg::Point3& p : points) {
        xyz.insert(xyz.end(), {kScale * p.x, kScale * p.y, kScale * p.z});
    }
    return xyz;
}

const Problem& problem() {
    static const Problem instance = [] {
        Problem p;
        p.model = scaled(synthetic::sampleSurface(kModelPoints, 11));
        std::vector<cloudreg::Point3> onModel = synthetic::sampleSurface(kDataPoints, 12);
        synthetic::addNoise(onModel, 0.005 * kDiagonal / kScale, 13);
        const std::vector<double> surface = scaled(onModel);
        const synthetic::Pose truth{synthetic::angleAxisToMatrix(1.2, -1.1, 1.3), {1000.0, -400.0, 250.0}};
        const synthetic::Pose back = synthetic::inverse(truth);
        for (size_t i = 0; i < surface.size(); i += 3) {
            for (int r = 0; r < 3; ++r) {
                p.data.push_back(back.rotation[r][0] * surface[i] + back.rotation[r][1] * surface[i + 1] +
                                 back.rotation[r][2] * surface[i + 2] + back.translation[r]);
            }
        }
        // The start: the truth turned by 0.25 degrees about the data's
        // centroid, which it then puts 0.2% of the diagonal off.
        const double a = 0.25 * M_PI / 180.0;
        const synthetic::Matrix3 turn = synthetic::angleAxisToMatrix(0.6 * a, -0.48 * a, 0.64 * a);
        const std::array<double, 3> centre = cloudreg::align::centroidOf(p.data.data(), p.data.size() / 3);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                p.truth[i][j] = truth.rotation[i][j];
                for (int k = 0; k < 3; ++k) {
                    p.start[i][j] += turn[i][k] * truth.rotation[k][j];
                }
            }
            p.truth[i][3] = truth.translation[i];
        }
        p.truth[3][3] = p.start[3][3] = 1.0;
        const std::array<double, 3> there = cloudreg::align::applyTransform(p.truth, centre.data());
        for (int i = 0; i < 3; ++i) {
            const double turned = p.start[i][0] * centre[0] + p.start[i][1] * centre[1] + p.start[i][2] * centre[2];
            p.start[i][3] = (there[i] + 0.002 * kDiagonal) - turned;
        }
        return p;
    }();
    return instance;
}

double rotationError(const Matrix4& a, const Matrix4& b) {
    synthetic::Matrix3 ra{};
    synthetic::Matrix3 rb{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            ra[i][j] = a[i][j];
            rb[i][j] = b[i][j];
        }
    }
    return synthetic::rotationAngleDegrees(ra, rb);
}

void BM_RefinePose(benchmark::State& state) {
    const Problem& p = problem();
    cloudreg::align::RefinementSettings settings;
    settings.threads = static_cast<int>(state.range(0));
    settings.guardSample = cloudreg::align::sampleIndices(p.data.size() / 3, 1000, 1);
    settings.tolerance = 1.0;
    cloudreg::align::RefinementResult result;
    for (auto _ : state) {
        result = cloudreg::align::refinePose(p.model.data(), p.model.size() / 3, p.data.data(), p.data.size() / 3,
                                             p.start, settings);
        benchmark::DoNotOptimize(result);
    }
    state.counters["iterations"] = result.iterations;
    state.counters["startErrDeg"] = rotationError(p.start, p.truth);
    state.counters["rotErrDeg"] = rotationError(result.transform, p.truth);
    state.counters["fitness"] = result.fitness;
    state.counters["accepted"] = result.accepted ? 1.0 : 0.0;
}
BENCHMARK(BM_RefinePose)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
