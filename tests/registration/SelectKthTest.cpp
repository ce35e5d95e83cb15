#include "registration/SelectKth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/Bits.h"

namespace {

using namespace cloudreg;

enum class Pattern { Sorted, Reversed, AllEqual, SignedZeros, FewDistinct, Random, OrganPipe };

const char* patternName(Pattern pattern) {
    switch (pattern) {
        case Pattern::Sorted:
            return "Sorted";
        case Pattern::Reversed:
            return "Reversed";
        case Pattern::AllEqual:
            return "AllEqual";
        case Pattern::SignedZeros:
            return "SignedZeros";
        case Pattern::FewDistinct:
            return "FewDistinct";
        case Pattern::Random:
            return "Random";
        case Pattern::OrganPipe:
            return "OrganPipe";
    }
    return "?";
}

// Non-negative values like the squared distances the searches select from.
std::vector<float> makeBuffer(Pattern pattern, uint32_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(0.0f, 100.0f);
    std::uniform_int_distribution<int> fewValues(0, 3);
    std::vector<float> values(size);
    for (uint32_t i = 0; i < size; ++i) {
        switch (pattern) {
            case Pattern::Sorted:
                values[i] = static_cast<float>(i) * 0.5f;
                break;
            case Pattern::Reversed:
                values[i] = static_cast<float>(size - i) * 0.5f;
                break;
            case Pattern::AllEqual:
                values[i] = 2.25f;
                break;
            // Equal under every comparison but told apart by the sign bit, so a
            // lost or duplicated element among equals shows in the permutation check.
            case Pattern::SignedZeros:
                values[i] = fewValues(random) < 2 ? -0.0f : 0.0f;
                break;
            case Pattern::FewDistinct:
                values[i] = static_cast<float>(fewValues(random)) * 1.5f;
                break;
            case Pattern::Random:
                values[i] = uniform(random);
                break;
            case Pattern::OrganPipe: {
                const uint32_t up = i < size / 2 ? i : size - 1 - i;
                values[i] = static_cast<float>(up);
                break;
            }
        }
    }
    return values;
}

struct SelectCase {
    Pattern pattern;
    uint32_t size;
};

std::ostream& operator<<(std::ostream& out, const SelectCase& c) {
    return out << patternName(c.pattern) << "_" << c.size;
}

class SelectKthContract : public ::testing::TestWithParam<SelectCase> {};

// The bit patterns of a buffer, sorted: equal as multisets exactly when the
// buffers are permutations of each other, even among values that compare equal.
std::vector<uint32_t> sortedBits(const std::vector<float>& values) {
    std::vector<uint32_t> bits(values.size());
    for (size_t i = 0; i < values.size(); ++i) bits[i] = testsupport::bitsOf(values[i]);
    std::sort(bits.begin(), bits.end());
    return bits;
}

// Checks the whole contract against a full sort of the same input.
void expectContract(const std::vector<float>& input, const std::vector<float>& selected, uint32_t k) {
    std::vector<float> sorted = input;
    std::sort(sorted.begin(), sorted.end());

    ASSERT_EQ(sortedBits(selected), sortedBits(input)) << "not a permutation of the input";

    const float kth = selected[k];
    EXPECT_EQ(kth, sorted[k]);
    for (uint32_t i = 0; i < k; ++i) {
        ASSERT_LE(selected[i], kth) << "position " << i;
    }
    for (uint32_t i = k + 1; i < selected.size(); ++i) {
        ASSERT_GE(selected[i], kth) << "position " << i;
    }

    // The trimmed error sums the first k + 1 values; as a multiset they must be
    // exactly the k + 1 smallest, whichever of several equal values landed where.
    std::vector<float> prefix(selected.begin(), selected.begin() + k + 1);
    std::sort(prefix.begin(), prefix.end());
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), sorted.begin()));
}

TEST_P(SelectKthContract, HoldsForFirstMiddleInlierAndLastTarget) {
    const SelectCase c = GetParam();
    const uint32_t last = c.size - 1;
    const uint32_t inlierTarget = static_cast<uint32_t>(0.9f * static_cast<float>(c.size));
    const std::vector<uint32_t> targets = {0, last / 2, inlierTarget > 0 ? inlierTarget - 1 : 0, last};
    const std::vector<float> input = makeBuffer(c.pattern, c.size, 20240611u + c.size);
    for (uint32_t k : targets) {
        SCOPED_TRACE("k = " + std::to_string(k));
        std::vector<float> values = input;
        selectKth(values.data(), last, k);
        expectContract(input, values, k);
    }
}

std::vector<SelectCase> contractCases() {
    const Pattern patterns[] = {Pattern::Sorted,      Pattern::Reversed, Pattern::AllEqual, Pattern::SignedZeros,
                                Pattern::FewDistinct, Pattern::Random,   Pattern::OrganPipe};
    const uint32_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 1000, 50000};
    std::vector<SelectCase> cases;
    for (Pattern pattern : patterns) {
        for (uint32_t size : sizes) {
            cases.push_back({pattern, size});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Buffers, SelectKthContract, ::testing::ValuesIn(contractCases()),
                         [](const ::testing::TestParamInfo<SelectCase>& info) {
                             return std::string(patternName(info.param.pattern)) + "_" +
                                    std::to_string(info.param.size);
                         });

TEST(SelectKth, SingleElementBufferIsLeftUnchanged) {
    float values[] = {-3.5f, 7.0f, 1.0f};  // only the first element belongs to the call
    selectKth(values, 0, 0);
    EXPECT_EQ(values[0], -3.5f);
    EXPECT_EQ(values[1], 7.0f);
    EXPECT_EQ(values[2], 1.0f);
}

TEST(SelectKth, TwoToSixElementsComeBackFullySorted) {
    std::mt19937 random(77u);
    std::uniform_int_distribution<int> small(0, 4);  // plenty of ties
    for (uint32_t size = 2; size <= 6; ++size) {
        for (int trial = 0; trial < 50; ++trial) {
            std::vector<float> values(size);
            for (float& v : values) {
                v = static_cast<float>(small(random));
            }
            std::vector<float> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            const uint32_t k = static_cast<uint32_t>(trial) % size;
            selectKth(values.data(), size - 1, k);
            EXPECT_EQ(values, sorted) << "size " << size << " k " << k;
        }
    }
}

TEST(SelectKth, ManyRandomBuffersOfMixedSizeMeetTheContract) {
    // Sizes that walk through many pass counts and both pivot modes.
    std::mt19937 random(4242u);
    std::uniform_int_distribution<uint32_t> sizeDistribution(7, 400);
    std::uniform_int_distribution<int> level(0, 9);
    for (int trial = 0; trial < 300; ++trial) {
        const uint32_t size = sizeDistribution(random);
        std::vector<float> input(size);
        for (float& v : input) {
            v = static_cast<float>(level(random)) * 0.25f;
        }
        const uint32_t k = std::uniform_int_distribution<uint32_t>(0, size - 1)(random);
        std::vector<float> values = input;
        selectKth(values.data(), size - 1, k);
        SCOPED_TRACE("trial " + std::to_string(trial));
        expectContract(input, values, k);
    }
}

// The representative the repeated medians of five should pick, computed from
// group medians taken by full sorts: one value per group of five in order
// (the first value of a group of one or two, the median of the first three of
// a group of three or four), repeated while there are more than five groups,
// then the same rule on the final representatives.
float expectedPivotValue(std::vector<float> values) {
    for (;;) {
        const size_t groups = (values.size() + 4) / 5;
        std::vector<float> representatives;
        for (size_t g = 0; g < groups; ++g) {
            const size_t start = 5 * g;
            const size_t count = std::min<size_t>(5, values.size() - start);
            std::vector<float> group(values.begin() + static_cast<std::ptrdiff_t>(start),
                                     values.begin() + static_cast<std::ptrdiff_t>(start + count));
            if (count <= 2) {
                representatives.push_back(group[0]);
            } else {
                const size_t used = count == 5 ? 5 : 3;
                std::sort(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(used));
                representatives.push_back(group[used / 2]);
            }
        }
        if (groups > 5) {
            values = representatives;
            continue;
        }
        if (groups <= 2) {
            return representatives[0];
        }
        const size_t used = groups == 5 ? 5 : 3;
        std::sort(representatives.begin(), representatives.begin() + static_cast<std::ptrdiff_t>(used));
        return representatives[used / 2];
    }
}

struct PivotCase {
    uint32_t lo;
    uint32_t size;
};

class MedianOfMediansPivot : public ::testing::TestWithParam<PivotCase> {};

TEST_P(MedianOfMediansPivot, PicksTheRepeatedMedianAndMovesOnlyInsideTheRange) {
    const PivotCase c = GetParam();
    const uint32_t padding = 4;
    std::mt19937 random(900u + c.size);
    std::uniform_real_distribution<float> uniform(0.0f, 50.0f);
    std::vector<float> buffer(c.lo + c.size + padding);
    for (float& v : buffer) {
        v = uniform(random);
    }
    const std::vector<float> before = buffer;
    const uint32_t hi = c.lo + c.size - 1;

    const uint32_t pivot = medianOfMediansPivot(buffer.data(), c.lo, hi);

    ASSERT_GE(pivot, c.lo);
    ASSERT_LE(pivot, hi);
    const std::vector<float> range(before.begin() + c.lo, before.begin() + hi + 1);
    EXPECT_EQ(buffer[pivot], expectedPivotValue(range));
    if (c.size >= 7 && c.size <= 10) {
        EXPECT_EQ(pivot, c.lo) << "two groups: the median of the first group, gathered at lo";
    }
    for (uint32_t i = 0; i < buffer.size(); ++i) {
        if (i < c.lo || i > hi) {
            EXPECT_EQ(buffer[i], before[i]) << "moved outside the range at " << i;
        }
    }
    std::vector<float> inside(buffer.begin() + c.lo, buffer.begin() + hi + 1);
    std::vector<float> original = range;
    std::sort(inside.begin(), inside.end());
    std::sort(original.begin(), original.end());
    EXPECT_EQ(inside, original);
}

INSTANTIATE_TEST_SUITE_P(Ranges, MedianOfMediansPivot,
                         ::testing::Values(PivotCase{0, 7}, PivotCase{3, 8}, PivotCase{0, 9}, PivotCase{5, 10},
                                           PivotCase{0, 13}, PivotCase{2, 19}, PivotCase{0, 23}, PivotCase{1, 25},
                                           PivotCase{0, 33}, PivotCase{7, 124}, PivotCase{0, 125}, PivotCase{3, 1001}),
                         [](const ::testing::TestParamInfo<PivotCase>& info) {
                             return "lo" + std::to_string(info.param.lo) + "_size" + std::to_string(info.param.size);
                         });

TEST(SelectKth, AllEqualBuffersAroundTheFirstProgressCheckMeetTheContract) {
    // All-equal values shrink a median-of-three range by only two per pass, so
    // from 21 elements on the sixth pass finds the range not halved and the
    // rest of the call picks pivots by repeated medians of five. Signed zeros
    // make every element traceable while all of them compare equal.
    for (uint32_t size : {19u, 20u, 21u, 22u, 23u, 64u, 5001u}) {
        std::vector<float> input(size, 0.0f);
        for (uint32_t i = 0; i < size; i += 3) {
            input[i] = -0.0f;
        }
        for (uint32_t k : {0u, 1u, size / 2, size - 2, size - 1}) {
            std::vector<float> values = input;
            selectKth(values.data(), size - 1, k);
            SCOPED_TRACE("size " + std::to_string(size) + " k " + std::to_string(k));
            expectContract(input, values, k);
        }
    }
}

// The layout a selection leaves behind is part of the result (the trimmed
// error sums the prefix in index order), so it is pinned here: recorded from
// the four-at-a-time partition scans, and the scalar scans of a build with
// CLOUDREG_NO_SIMD must leave every buffer in exactly the same order. The
// inputs come from the raw 32-bit engine output, so that they do not depend on
// the standard library's distribution code; the layouts are compared by an
// FNV-1a hash of their bytes.
struct PinnedLayout {
    uint32_t size;
    int shape;  // 0 distinct values in [0, 4), 1 six levels 0 .. 2.5, 2 signed zeros
    uint32_t seed;
    uint64_t hash;
};

std::vector<float> pinnedInput(const PinnedLayout& c) {
    std::mt19937 random(c.seed);
    std::vector<float> values(c.size);
    for (float& v : values) {
        const uint32_t bits = static_cast<uint32_t>(random());
        if (c.shape == 0) {
            v = static_cast<float>(bits >> 8) * (1.0f / 16777216.0f) * 4.0f;
        } else if (c.shape == 1) {
            v = static_cast<float>((bits >> 8) % 6) * 0.5f;
        } else {
            v = (bits & 1) != 0 ? -0.0f : 0.0f;
        }
    }
    return values;
}

uint64_t layoutHash(const std::vector<float>& values) {
    uint64_t hash = 1469598103934665603ull;
    for (float v : values) {
        const uint32_t bits = testsupport::bitsOf(v);
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (bits >> (8 * byte)) & 0xffu;
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

TEST(SelectKth, LeavesTheRecordedLayoutAtTheInlierTarget) {
    const PinnedLayout cases[] = {
        {1000, 0, 1, 0x9b6839077f1214b7ull},   {1000, 1, 2, 0xb1493b79cea6cf23ull},
        {4097, 0, 3, 0x8f9e3409688c0987ull},   {4097, 1, 4, 0xf9304b1f4f741533ull},
        {100000, 0, 5, 0xfe5dca8bd7d8bc2full}, {100000, 1, 6, 0xd419892016aa0a5aull},
        {37, 0, 7, 0xed631fb70cdc2fccull},     {21, 2, 8, 0x72b985dc46748d73ull},
    };
    for (const PinnedLayout& c : cases) {
        std::vector<float> values = pinnedInput(c);
        const std::vector<float> input = values;
        const uint32_t k = static_cast<uint32_t>(0.9f * static_cast<float>(c.size)) - 1;
        selectKth(values.data(), c.size - 1, k);
        SCOPED_TRACE("size " + std::to_string(c.size) + " shape " + std::to_string(c.shape));
        expectContract(input, values, k);
        EXPECT_EQ(layoutHash(values), c.hash);
    }
}

}  // namespace
