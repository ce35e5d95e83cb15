// selectKth on buffers shaped like the searches' per-point distances: one
// float per data point, k at the inlier position of a 0.9 inlier fraction.
//
// Each iteration copies one of several seeded inputs into the work buffer and
// selects on it. Cycling through distinct inputs matters: on one repeated
// 1,000-value input the branch predictor learns the partition's outcomes and
// the figures come out about three times too good. The copy is measured alone
// by BM_CopyOnly.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "registration/SelectKth.h"

namespace {

using namespace cloudreg;

constexpr float kInlierFraction = 0.9f;
constexpr size_t kPoolValues = 1u << 18;  // about 1 MB of inputs per benchmark

enum Shape { Uniform = 0, Quantised = 1 };

// Uniform: distinct random values. Quantised: a few grid-like levels with most
// points at distance 0, as when data points fall into model cells. Ties around
// position k make each partition inside the tie block shrink the range by only
// about two, which shows the worst case the selection can meet in practice.
std::vector<std::vector<float>> makeInputs(size_t size, Shape shape) {
    std::mt19937 random(12345u);
    std::uniform_real_distribution<float> uniform(0.0f, 4.0f);
    std::uniform_int_distribution<int> level(0, 19);
    const size_t count = std::max<size_t>(2, kPoolValues / size);
    std::vector<std::vector<float>> inputs(count, std::vector<float>(size));
    for (std::vector<float>& values : inputs) {
        for (float& v : values) {
            if (shape == Uniform) {
                v = uniform(random);
            } else {
                const int l = level(random);
                v = l < 12 ? 0.0f : static_cast<float>(l - 11) * 0.5f;
            }
        }
    }
    return inputs;
}

uint32_t inlierTarget(size_t size) {
    const uint32_t inliers = static_cast<uint32_t>(kInlierFraction * static_cast<float>(size));
    return inliers > 0 ? inliers - 1 : 0;
}

template <typename Select>
void runSelection(benchmark::State& state, Select select) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::vector<std::vector<float>> inputs = makeInputs(size, static_cast<Shape>(state.range(1)));
    std::vector<float> work(size);
    const uint32_t k = inlierTarget(size);
    size_t next = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), inputs[next].data(), size * sizeof(float));
        next = next + 1 == inputs.size() ? 0 : next + 1;
        select(work, k);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_SelectKth(benchmark::State& state) {
    runSelection(state, [](std::vector<float>& values, uint32_t k) {
        selectKth(values.data(), static_cast<uint32_t>(values.size() - 1), k);
    });
}

// The standard library's selection on the same inputs, for scale only.
void BM_NthElement(benchmark::State& state) {
    runSelection(state, [](std::vector<float>& values, uint32_t k) {
        std::nth_element(values.begin(), values.begin() + k, values.end());
    });
}

void BM_CopyOnly(benchmark::State& state) {
    runSelection(state, [](std::vector<float>&, uint32_t) {});
}

}  // namespace

BENCHMARK(BM_SelectKth)->ArgNames({"size", "quantised"})->ArgsProduct({{1000, 100000}, {Uniform, Quantised}});
BENCHMARK(BM_NthElement)->ArgNames({"size", "quantised"})->ArgsProduct({{1000, 100000}, {Uniform, Quantised}});
BENCHMARK(BM_CopyOnly)->ArgNames({"size", "quantised"})->Args({1000, Uniform})->Args({100000, Uniform});
