#include "matrix/DenseMatrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cloudreg;

DenseMatrix fromRows(int rows, int cols, const std::vector<double>& values) {
    DenseMatrix m(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            m.data[i][j] = values[static_cast<std::size_t>(i * cols + j)];
        }
    }
    return m;
}

// Uniform in [-1, 1) from the raw 32-bit engine output, so the values do not
// depend on the standard library's distribution code.
DenseMatrix randomMatrix(int rows, int cols, std::uint32_t seed) {
    std::mt19937 engine(seed);
    DenseMatrix m(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            m.data[i][j] = static_cast<double>(engine()) / 4294967296.0 * 2.0 - 1.0;
        }
    }
    return m;
}

bool sameBits(const DenseMatrix& a, const DenseMatrix& b) {
    if (a.rows != b.rows || a.cols != b.cols) {
        return false;
    }
    for (int i = 0; i < a.rows; ++i) {
        for (int j = 0; j < a.cols; ++j) {
            if (std::memcmp(&a.data[i][j], &b.data[i][j], sizeof(double)) != 0) {
                return false;
            }
        }
    }
    return true;
}

double largestMagnitude(const DenseMatrix& m) {
    double largest = 0.0;
    for (int i = 0; i < m.rows; ++i) {
        for (int j = 0; j < m.cols; ++j) {
            largest = std::max(largest, std::fabs(m.data[i][j]));
        }
    }
    return largest;
}

// Largest |(X^T X)(i, j) - delta(i, j)| over the first `count` columns of X.
double orthonormalityError(const DenseMatrix& x, int count) {
    double worst = 0.0;
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < count; ++j) {
            double dot = 0.0;
            for (int r = 0; r < x.rows; ++r) {
                dot += x.data[r][i] * x.data[r][j];
            }
            worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
        }
    }
    return worst;
}

int negativesInColumn(const DenseMatrix& x, int column) {
    int count = 0;
    for (int r = 0; r < x.rows; ++r) {
        if (x.data[r][column] < 0.0) {
            ++count;
        }
    }
    return count;
}

// Exact integers of rank two: two singular values vanish, which takes the
// diagonalisation through several cancellations.
DenseMatrix rankTwo4x4() { return fromRows(4, 4, {-1, -2, -4, 0, -1, -3, -10, -2, -5, -6, 4, 8, 2, 2, -4, -4}); }

struct SvdCase {
    std::string name;
    DenseMatrix a;
};

void PrintTo(const SvdCase& c, std::ostream* out) { *out << c.name; }

std::vector<SvdCase> svdCases() {
    std::vector<SvdCase> cases;
    cases.push_back({"Identity", DenseMatrix::identity3()});
    cases.push_back({"DiagonalUnsorted", fromRows(3, 3, {1, 0, 0, 0, 3, 0, 0, 0, 2})});
    cases.push_back({"DiagonalNegative", fromRows(3, 3, {-2, 0, 0, 0, 1, 0, 0, 0, 1})});
    cases.push_back({"NegatedIdentity", fromRows(3, 3, {-1, 0, 0, 0, -1, 0, 0, 0, -1})});
    cases.push_back({"Zero", DenseMatrix(3, 3)});
    cases.push_back({"RankOne", fromRows(3, 3, {4, 5, 6, 8, 10, 12, 12, 15, 18})});
    cases.push_back({"RankOneNegative", fromRows(3, 3, {-4, -5, -6, -8, -10, -12, -12, -15, -18})});
    cases.push_back({"RankTwo", fromRows(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9})});
    // I - 2 v v^T / (v^T v) with v = (1, 2, 2): a reflection, det = -1.
    cases.push_back(
        {"Householder",
         fromRows(3, 3, {7.0 / 9, -4.0 / 9, -4.0 / 9, -4.0 / 9, 1.0 / 9, -8.0 / 9, -4.0 / 9, -8.0 / 9, 1.0 / 9})});
    cases.push_back({"SwapReflection", fromRows(3, 3, {0, 1, 0, 1, 0, 0, 0, 0, 1})});
    cases.push_back({"RotationAboutZ",
                     fromRows(3, 3, {std::cos(0.5), -std::sin(0.5), 0, std::sin(0.5), std::cos(0.5), 0, 0, 0, 1})});
    cases.push_back({"RepeatedValues", fromRows(3, 3, {2, 0, 0, 0, 0, 2, 0, 2, 0})});
    cases.push_back({"WidelyScaled", fromRows(3, 3, {1e30, 3e29, 0, 2e-8, 1, 5, 0, 4e-20, 1e-12})});
    // The shift squares singular values, so the range is about 1e-150..1e150.
    cases.push_back({"TinyEntries", randomMatrix(3, 3, 9) * 1e-100});
    cases.push_back({"HugeEntries", randomMatrix(3, 3, 10) * 1e100});
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        cases.push_back({"Random3x3Seed" + std::to_string(seed), randomMatrix(3, 3, seed)});
    }
    cases.push_back({"Random4x3", randomMatrix(4, 3, 11)});
    cases.push_back({"Random2x3", randomMatrix(2, 3, 12)});
    cases.push_back({"Random3x2", randomMatrix(3, 2, 13)});
    cases.push_back({"Random1x3", randomMatrix(1, 3, 14)});
    cases.push_back({"Random3x1", randomMatrix(3, 1, 15)});
    cases.push_back({"Random6x6", randomMatrix(6, 6, 16)});
    cases.push_back({"Random2x6", randomMatrix(2, 6, 17)});
    cases.push_back({"Random7x5", randomMatrix(7, 5, 18)});
    // The inputs of the recorded-bits cases below.
    cases.push_back({"Pinned3x3", randomMatrix(3, 3, 1234)});
    cases.push_back({"Pinned4x3", randomMatrix(4, 3, 1235)});
    cases.push_back({"Pinned2x3", randomMatrix(2, 3, 1236)});
    cases.push_back({"RankTwo4x4", rankTwo4x4()});
    // Larger than the on-stack scratch space.
    cases.push_back({"Random20x20", randomMatrix(20, 20, 19)});
    cases.push_back({"Random30x14", randomMatrix(30, 14, 20)});
    return cases;
}

class SvdPropertyTest : public ::testing::TestWithParam<SvdCase> {};

TEST_P(SvdPropertyTest, FactorsTheMatrixWithSortedValuesAndNormalisedSigns) {
    const DenseMatrix& a = GetParam().a;
    const int m = a.rows;
    const int n = a.cols;
    const int p = std::min(m, n);
    const DenseMatrix original(a);

    DenseMatrix u;
    DenseMatrix w;
    DenseMatrix v;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int unconverged = a.svd(u, w, v);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(unconverged, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");

    EXPECT_TRUE(sameBits(a, original)) << "input modified";
    ASSERT_EQ(u.rows, m);
    ASSERT_EQ(u.cols, m);
    ASSERT_EQ(w.rows, p);
    ASSERT_EQ(w.cols, 1);
    ASSERT_EQ(v.rows, n);
    ASSERT_EQ(v.cols, n);

    for (int i = 0; i < p; ++i) {
        EXPECT_GE(w.data[i][0], 0.0) << "W[" << i << "]";
        if (i > 0) {
            EXPECT_GE(w.data[i - 1][0], w.data[i][0]) << "W[" << i << "]";
        }
    }

    // A = U' diag(W) V'^T over the first min(m, n) columns, summed here
    // independently of the matrix product under test.
    const double scale = std::max(largestMagnitude(a), std::numeric_limits<double>::min());
    const double tolerance = 1e-13 * scale * std::max(m, n);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int k = 0; k < p; ++k) {
                sum += u.data[i][k] * w.data[k][0] * v.data[j][k];
            }
            EXPECT_NEAR(sum, a.data[i][j], tolerance) << "element (" << i << ", " << j << ")";
        }
    }

    EXPECT_LT(orthonormalityError(v, n), 1e-13 * n);
    // Left vectors of zero singular values are free when m < n; all others are
    // orthonormal.
    int leftCount = p;
    if (m < n) {
        while (leftCount > 0 && w.data[leftCount - 1][0] <= 1e-13 * scale) {
            --leftCount;
        }
    }
    EXPECT_LT(orthonormalityError(u, leftCount), 1e-13 * m);
    for (int i = 0; i < m; ++i) {
        for (int j = p; j < m; ++j) {
            EXPECT_EQ(u.data[i][j], 0.0) << "U(" << i << ", " << j << ") beyond min(m, n)";
        }
    }

    for (int k = 0; k < p; ++k) {
        EXPECT_LE(negativesInColumn(u, k) + negativesInColumn(v, k), (m + n) / 2) << "pair " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Matrices, SvdPropertyTest, ::testing::ValuesIn(svdCases()),
                         [](const ::testing::TestParamInfo<SvdCase>& info) { return info.param.name; });

// Diagonal inputs are decomposed without any rounding, so the outputs can be
// worked out by hand: each column reflector maps d * e_i to -d * e_i, making
// U's columns -e_i, positive d flips V's column to -e_i, the sort permutes
// columns, and no pair has a majority of negative entries.
struct ExactCase {
    const char* name;
    std::vector<double> a;
    std::vector<double> u;
    std::vector<double> w;
    std::vector<double> v;
};

void PrintTo(const ExactCase& c, std::ostream* out) { *out << c.name; }

// Element-wise ==, so the sign of a zero does not matter.
std::vector<double> elements(const DenseMatrix& m) {
    std::vector<double> out;
    for (int i = 0; i < m.rows; ++i) {
        for (int j = 0; j < m.cols; ++j) {
            out.push_back(m.data[i][j]);
        }
    }
    return out;
}

class SvdExactTest : public ::testing::TestWithParam<ExactCase> {};

TEST_P(SvdExactTest, MatchesTheHandWorkedOutputs) {
    const ExactCase& c = GetParam();
    DenseMatrix u;
    DenseMatrix w;
    DenseMatrix v;
    ASSERT_EQ(fromRows(3, 3, c.a).svd(u, w, v), 0);
    ASSERT_EQ(u.rows, 3);
    ASSERT_EQ(u.cols, 3);
    ASSERT_EQ(w.rows, 3);
    ASSERT_EQ(w.cols, 1);
    ASSERT_EQ(v.rows, 3);
    ASSERT_EQ(v.cols, 3);
    EXPECT_EQ(elements(u), c.u);
    EXPECT_EQ(elements(w), c.w);
    EXPECT_EQ(elements(v), c.v);
}

INSTANTIATE_TEST_SUITE_P(Diagonal, SvdExactTest,
                         ::testing::Values(ExactCase{"Identity",
                                                     {1, 0, 0, 0, 1, 0, 0, 0, 1},
                                                     {-1, 0, 0, 0, -1, 0, 0, 0, -1},
                                                     {1, 1, 1},
                                                     {-1, 0, 0, 0, -1, 0, 0, 0, -1}},
                                           // Sorted to (3, 2, 1): columns 1, 2, 0 in that order.
                                           ExactCase{"OneThreeTwo",
                                                     {1, 0, 0, 0, 3, 0, 0, 0, 2},
                                                     {0, 0, -1, -1, 0, 0, 0, -1, 0},
                                                     {3, 2, 1},
                                                     {0, 0, -1, -1, 0, 0, 0, -1, 0}},
                                           // The reflector of a negative entry keeps it positive in w, so the
                                           // sign stays in U and V's first column is +e_0.
                                           ExactCase{"NegativeFirst",
                                                     {-2, 0, 0, 0, 1, 0, 0, 0, 1},
                                                     {-1, 0, 0, 0, -1, 0, 0, 0, -1},
                                                     {2, 1, 1},
                                                     {1, 0, 0, 0, -1, 0, 0, 0, -1}},
                                           // Nothing to reflect: U and V stay the identity.
                                           ExactCase{"Zero",
                                                     {0, 0, 0, 0, 0, 0, 0, 0, 0},
                                                     {1, 0, 0, 0, 1, 0, 0, 0, 1},
                                                     {0, 0, 0},
                                                     {1, 0, 0, 0, 1, 0, 0, 0, 1}}),
                         [](const ::testing::TestParamInfo<ExactCase>& info) { return std::string(info.param.name); });

// Recorded outputs, bit for bit. The pose step's rotation feeds exact float
// comparisons in the searches, so a change in the order of any operation (a
// reciprocal instead of a division, a regrouped sum, a different split test)
// must show up here even when the result is still a valid decomposition.
// Every pinned output also passes the property checks above.
struct PinnedCase {
    const char* name;
    DenseMatrix (*input)();
    std::vector<double> u;
    std::vector<double> w;
    std::vector<double> v;
};

void PrintTo(const PinnedCase& c, std::ostream* out) { *out << c.name; }

class SvdPinnedTest : public ::testing::TestWithParam<PinnedCase> {};

TEST_P(SvdPinnedTest, ReproducesTheRecordedBits) {
    const PinnedCase& c = GetParam();
    const DenseMatrix a = c.input();
    DenseMatrix u;
    DenseMatrix w;
    DenseMatrix v;
    ASSERT_EQ(a.svd(u, w, v), 0);
    EXPECT_TRUE(sameBits(u, fromRows(a.rows, a.rows, c.u))) << "U\n" << u;
    EXPECT_TRUE(sameBits(w, fromRows(std::min(a.rows, a.cols), 1, c.w))) << "W\n" << w;
    EXPECT_TRUE(sameBits(v, fromRows(a.cols, a.cols, c.v))) << "V\n" << v;
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, SvdPinnedTest,
    ::testing::Values(
        PinnedCase{"Random3x3",
                   [] { return randomMatrix(3, 3, 1234); },
                   {-0x1.88b024583d972p-2, 0x1.6b073eb58cbaap-1, -0x1.2efdaa96070bap-1, 0x1.0b35e051fe5b1p-1,
                    -0x1.72f82dd524905p-2, -0x1.8b655fb3a95e6p-1, 0x1.861e0ecc66da2p-1, 0x1.35c1fc8ec2102p-1,
                    0x1.d954474790adcp-3},
                   {0x1.276b3793e8d06p+0, 0x1.4e5e2b9ae59d9p-1, 0x1.2bfe566cd4fdbp-2},
                   {0x1.bd1b08140f6a4p-1, -0x1.f99d1f5e6ba88p-2, 0x1.5534edb4df658p-6, 0x1.36dbd2562ad62p-2,
                    0x1.223258cbeb6cap-1, 0x1.8823222402355p-1, 0x1.8f554678a827dp-2, 0x1.51aa970d913f8p-1,
                    -0x1.4906e2037adebp-1}},
        PinnedCase{"Random4x3",
                   [] { return randomMatrix(4, 3, 1235); },
                   {0x1.39812f6fb3a1ep-1, 0x1.679fa0d15a913p-1, 0x1.0a2136ce4e319p-2, 0x0p+0, 0x1.c6eb87aab94fbp-2,
                    0x1.cc0e4ec55bec2p-5, -0x1.9453f25a7d385p-1, 0x0p+0, 0x1.f5bc1f136cc63p-2, -0x1.b757a6ac3906cp-2,
                    0x1.108b8c2fcbe63p-1, 0x0p+0, -0x1.bb8f4e6107a4fp-2, 0x1.215db50de76afp-1, 0x1.46d2c0c41d5b6p-3,
                    0x0p+0},
                   {0x1.0c06146acb633p+1, 0x1.1d01395af0756p+0, 0x1.9e58d3bccc527p-3},
                   {0x1.7dd575f6892d9p-1, -0x1.b402916733b03p-4, 0x1.50b6de3292362p-1, -0x1.1957e82f9ab37p-4,
                    0x1.f07027c7dc8d4p-1, 0x1.e0f080cca95c4p-3, 0x1.534763249573cp-1, 0x1.c32e911042094p-3,
                    -0x1.6e7c158f980dfp-1}},
        PinnedCase{"Random2x3",
                   [] { return randomMatrix(2, 3, 1236); },
                   {0x1.bd66968192278p-3, -0x1.f3bebd03e7102p-1, 0x1.f3bebd03e71p-1, 0x1.bd66968192262p-3},
                   {0x1.31d44196d840dp+0, 0x1.b553b4fe228e7p-2},
                   {-0x1.fe7b2e84aabf8p-2, 0x1.b363e516fe283p-1, 0x1.58d3b4d6b767ep-3, 0x1.e874619c2d70fp-2,
                    0x1.b5e5bd565f271p-4, 0x1.bea7bae71c84fp-1, 0x1.729b4b33a2b49p-1, 0x1.07c949c852401p-1,
                    -0x1.d5f1543f7177ep-2}},
        PinnedCase{"RankTwo4x4",
                   rankTwo4x4,
                   {0x1.34d7dbf765b2ep-3, 0x1.8bc93771d2101p-2, -0x1.bdd66acc95f0cp-1, 0x1.0e2eda757f13p-2,
                    0x1.09dc574765fcp-1, 0x1.7605bd884cd6ap-1, 0x1.bf8c0631a1dd6p-2, 0x1.354b7a636bfeep-4,
                    -0x1.708bae30f31c7p-1, 0x1.1cf2835efdee9p-1, -0x1.b59b650beccp-9, -0x1.a8d497a73512ep-2,
                    0x1.bdc1a52ecc896p-2, -0x1.5c379e98539a4p-4, -0x1.cd38e15a01446p-3, -0x1.bc294f4d6bd2ap-1},
                   {0x1.cc5200f8d18dbp+3, 0x1.4e3307b0b784fp+3, 0x1.becb1c295d17cp-50, 0x1.3f58ddc9981ffp-51},
                   {0x1.0e7a51f3ff819p-2, -0x1.8f08f06b48043p-2, -0x0p+0, 0x1.c3b742d9d763ep-1, 0x1.da1cab8f53286p-3,
                    -0x1.3d6051113a0f5p-1, 0x1.5555555555555p-1, -0x1.5f55a5c5e06a2p-2, -0x1.72be46790149ap-1,
                    -0x1.341e24ba3c4abp-1, -0x1.5555555555556p-2, -0x1.9186744fdbe74p-5, -0x1.2fe64e20556eep-1,
                    0x1.46a27d6837d3bp-2, 0x1.5555555555556p-1, 0x1.463d3e80e2abap-2}},
        // Goes through the cancellation of a negligible diagonal entry.
        PinnedCase{"RankOne",
                   [] {
                       return fromRows(3, 3, {4, 5, 6, 8, 10, 12, 12, 15, 18});
                   },
                   {0x1.11acee5602428p-2, 0x1.11acee560242ap-1, -0x1.9a8365810364p-1, 0x1.11acee560242ap-1,
                    -0x1.8c90c2349de2ep-1, -0x1.5a4db96226578p-2, 0x1.9a8365810363fp-1, 0x1.5a4db96226578p-2,
                    0x1.f88b69ecc67ccp-2},
                   {0x1.06a9cce29cbdp+5, 0x1p-49, 0x0p+0},
                   {0x1.d2c8534ed6d87p-2, 0x1.c7b604617637ep-1, 0x0p+0, 0x1.23bd341146477p-1, -0x1.2ad3aef02bf29p-2,
                    -0x1.89544cafec8b8p-1, 0x1.5e163e7b21225p-1, -0x1.66979eb9ce561p-2, 0x1.47c63fe7efc98p-1}}),
    [](const ::testing::TestParamInfo<PinnedCase>& info) { return std::string(info.param.name); });

TEST(SvdTest, RankOneHasOneNonZeroValue) {
    // u v^T with u = (1, 2, 3), v = (4, 5, 6): sigma = |u| |v| = sqrt(14 * 77).
    DenseMatrix u;
    DenseMatrix w;
    DenseMatrix v;
    ASSERT_EQ(fromRows(3, 3, {4, 5, 6, 8, 10, 12, 12, 15, 18}).svd(u, w, v), 0);
    EXPECT_NEAR(w.data[0][0], std::sqrt(14.0 * 77.0), 1e-12);
    EXPECT_LT(w.data[1][0], 1e-13);
    EXPECT_LT(w.data[2][0], 1e-13);
    // The first pair points along u and v, with at most three negative entries.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(std::fabs(u.data[i][0]), (i + 1) / std::sqrt(14.0), 1e-14);
        EXPECT_NEAR(std::fabs(v.data[i][0]), (i + 4) / std::sqrt(77.0), 1e-14);
    }
}

TEST(SvdTest, OutputsAreOverwrittenWhateverTheyHeld) {
    const DenseMatrix a = randomMatrix(4, 3, 31);
    DenseMatrix freshU;
    DenseMatrix freshW;
    DenseMatrix freshV;
    ASSERT_EQ(a.svd(freshU, freshW, freshV), 0);

    // Wrong shapes are replaced.
    DenseMatrix u(1, 7);
    DenseMatrix w(5, 5);
    DenseMatrix v(2, 2);
    ASSERT_EQ(a.svd(u, w, v), 0);
    EXPECT_TRUE(sameBits(u, freshU));
    EXPECT_TRUE(sameBits(w, freshW));
    EXPECT_TRUE(sameBits(v, freshV));

    // Right shapes full of other values: reused storage, every element
    // rewritten, including U's column beyond min(m, n).
    DenseMatrix reusedU = DenseMatrix::ones(4) * DenseMatrix::ones(4).transpose() * 7.0;
    DenseMatrix reusedW = DenseMatrix::ones(3) * -3.0;
    DenseMatrix reusedV = DenseMatrix::identity3() * 5.0;
    double* const block = reusedU.data[0];
    ASSERT_EQ(a.svd(reusedU, reusedW, reusedV), 0);
    EXPECT_EQ(reusedU.data[0], block);
    EXPECT_TRUE(sameBits(reusedU, freshU));
    EXPECT_TRUE(sameBits(reusedW, freshW));
    EXPECT_TRUE(sameBits(reusedV, freshV));
}

TEST(SvdTest, DecomposingIntoItselfGivesTheSameResult) {
    const DenseMatrix original = randomMatrix(3, 3, 41);
    DenseMatrix expectedU;
    DenseMatrix expectedW;
    DenseMatrix expectedV;
    ASSERT_EQ(original.svd(expectedU, expectedW, expectedV), 0);

    DenseMatrix a(original);
    DenseMatrix w;
    DenseMatrix v;
    ASSERT_EQ(a.svd(a, w, v), 0);
    EXPECT_TRUE(sameBits(a, expectedU));
    EXPECT_TRUE(sameBits(w, expectedW));
    EXPECT_TRUE(sameBits(v, expectedV));
}

TEST(SvdTest, EmptyShapes) {
    DenseMatrix u;
    DenseMatrix w;
    DenseMatrix v;
    ASSERT_EQ(DenseMatrix(0, 3).svd(u, w, v), 0);
    EXPECT_EQ(u.rows, 0);
    EXPECT_EQ(w.rows, 0);
    EXPECT_EQ(w.cols, 1);
    EXPECT_TRUE(sameBits(v, DenseMatrix::identity3()));

    ASSERT_EQ(DenseMatrix(2, 0).svd(u, w, v), 0);
    EXPECT_TRUE(sameBits(u, DenseMatrix(2, 2)));
    EXPECT_EQ(w.rows, 0);
    EXPECT_EQ(v.rows, 0);
    EXPECT_EQ(v.cols, 0);
}

// NaN never becomes negligible, so every singular value with a NaN in its
// block runs all thirty sweeps, except the first, which ends the search at
// once. Each is counted once, nothing is printed, and the call still
// completes with full shapes. (The norm stays 0, as a NaN never wins the
// maximum, so exact zeros do count as negligible: the three values of a 2x5
// matrix beyond its rows have zero diagonal and superdiagonal entries and
// converge at once.)
struct UnconvergedCase {
    const char* name;
    int rows;
    int cols;
    int unconverged;
};

void PrintTo(const UnconvergedCase& c, std::ostream* out) { *out << c.name; }

class SvdNonConvergenceTest : public ::testing::TestWithParam<UnconvergedCase> {};

TEST_P(SvdNonConvergenceTest, CountsEachUnconvergedValueOnceAndCompletes) {
    const UnconvergedCase& c = GetParam();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const DenseMatrix a = fromRows(c.rows, c.cols, std::vector<double>(static_cast<std::size_t>(c.rows * c.cols), nan));
    DenseMatrix u;
    DenseMatrix w;
    DenseMatrix v;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int unconverged = a.svd(u, w, v);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(unconverged, c.unconverged);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(u.rows, c.rows);
    EXPECT_EQ(u.cols, c.rows);
    EXPECT_EQ(w.rows, std::min(c.rows, c.cols));
    EXPECT_EQ(w.cols, 1);
    EXPECT_EQ(v.rows, c.cols);
    EXPECT_EQ(v.cols, c.cols);

    // Decomposed into itself, through the copy: the same count comes back.
    DenseMatrix self(a);
    EXPECT_EQ(self.svd(self, w, v), c.unconverged);
    EXPECT_EQ(self.rows, c.rows);
    EXPECT_EQ(self.cols, c.rows);
}

INSTANTIATE_TEST_SUITE_P(NaN, SvdNonConvergenceTest,
                         ::testing::Values(UnconvergedCase{"Square3", 3, 3, 2}, UnconvergedCase{"Tall4x3", 4, 3, 2},
                                           UnconvergedCase{"Wide2x5", 2, 5, 2}, UnconvergedCase{"Single1x1", 1, 1, 0}),
                         [](const ::testing::TestParamInfo<UnconvergedCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
