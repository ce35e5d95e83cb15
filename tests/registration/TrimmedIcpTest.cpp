#include "registration/TrimmedIcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "matrix/DenseMatrix.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Vec3 {
    double x;
    double y;
    double z;
};

// Rotation about a unit axis by an angle in degrees (Rodrigues).
DenseMatrix rotationAbout(Vec3 axis, double degrees) {
    const double length = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    const double x = axis.x / length;
    const double y = axis.y / length;
    const double z = axis.z / length;
    const double a = degrees * kPi / 180.0;
    const double c = std::cos(a);
    const double s = std::sin(a);
    const double k = 1.0 - c;
    DenseMatrix r(3, 3);
    r.data[0][0] = c + x * x * k;
    r.data[0][1] = x * y * k - z * s;
    r.data[0][2] = x * z * k + y * s;
    r.data[1][0] = y * x * k + z * s;
    r.data[1][1] = c + y * y * k;
    r.data[1][2] = y * z * k - x * s;
    r.data[2][0] = z * x * k - y * s;
    r.data[2][1] = z * y * k + x * s;
    r.data[2][2] = c + z * z * k;
    return r;
}

DenseMatrix column(Vec3 v) {
    DenseMatrix t(3, 1);
    t.data[0][0] = v.x;
    t.data[1][0] = v.y;
    t.data[2][0] = v.z;
    return t;
}

// Angle in degrees of the rotation taking `b` to `a`, from E = a b^T: the
// skew part gives sin, the trace cos. Unlike acos of the trace alone this stays
// accurate for tiny angles.
double angleBetweenDegrees(const DenseMatrix& a, const DenseMatrix& b) {
    double e[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            e[i][j] = 0.0;
            for (int k = 0; k < 3; ++k) {
                e[i][j] += a.data[i][k] * b.data[j][k];
            }
        }
    }
    const double sx = e[2][1] - e[1][2];
    const double sy = e[0][2] - e[2][0];
    const double sz = e[1][0] - e[0][1];
    const double sine = 0.5 * std::sqrt(sx * sx + sy * sy + sz * sz);
    const double cosine = 0.5 * (e[0][0] + e[1][1] + e[2][2] - 1.0);
    return std::atan2(sine, cosine) * 180.0 / kPi;
}

double distanceBetween(const DenseMatrix& a, const DenseMatrix& b) {
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double d = a.data[i][0] - b.data[i][0];
        sum += d * d;
    }
    return std::sqrt(sum);
}

double determinant(const DenseMatrix& m) {
    double* const* a = m.data;
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// Largest deviation of R^T R from the identity.
double orthogonalityError(const DenseMatrix& r) {
    double worst = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double dot = 0.0;
            for (int k = 0; k < 3; ++k) {
                dot += r.data[k][i] * r.data[k][j];
            }
            worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
        }
    }
    return worst;
}

// The reflection fix multiplies the last singular direction by the determinant
// rounded to float, which can be 1 - 2^-24 rather than 1; each update may
// therefore shrink the rotation by that much, and a run of a few dozen
// iterations stays within 1e-6 of orthogonal.
void expectProperRotation(const DenseMatrix& r) {
    EXPECT_LT(orthogonalityError(r), 1e-6);
    EXPECT_NEAR(determinant(r), 1.0, 1e-6);
}

bool samePose(const DenseMatrix& r1, const DenseMatrix& t1, const DenseMatrix& r2, const DenseMatrix& t2) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (r1.data[i][j] != r2.data[i][j]) {
                return false;
            }
        }
        if (t1.data[i][0] != t2.data[i][0]) {
            return false;
        }
    }
    return true;
}

// A curved, deliberately asymmetric patch (no mirror or rotation symmetry and
// no direction along which it can slide onto itself), packed x, y, z.
std::vector<float> asymmetricModel(int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<float> points;
    points.reserve(3 * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double u = uniform(random);
        const double v = 0.7 * uniform(random);
        const double height = 0.45 * u * u - 0.3 * u * v + 0.5 * v * v * v + 0.2 * u;
        points.push_back(static_cast<float>(u));
        points.push_back(static_cast<float>(v));
        points.push_back(static_cast<float>(height));
    }
    return points;
}

// Data points that the pose (rotation, translation) maps onto the given model
// points: p = R^T (m - t), so that m = R p + t.
std::vector<float> moveByInverse(const std::vector<float>& modelPoints, const DenseMatrix& r, const DenseMatrix& t) {
    std::vector<float> data;
    data.reserve(modelPoints.size());
    for (size_t i = 0; i + 2 < modelPoints.size(); i += 3) {
        const double d[3] = {static_cast<double>(modelPoints[i]) - t.data[0][0],
                             static_cast<double>(modelPoints[i + 1]) - t.data[1][0],
                             static_cast<double>(modelPoints[i + 2]) - t.data[2][0]};
        for (int row = 0; row < 3; ++row) {
            data.push_back(static_cast<float>(r.data[0][row] * d[0] + r.data[1][row] * d[1] + r.data[2][row] * d[2]));
        }
    }
    return data;
}

enum class Trim { Off, OnKeepAll, OnDropFifth };

struct RecoveryCase {
    const char* name;
    Vec3 axis;
    double degrees;
    Vec3 shift;
    Trim trim;
    double outlierShare;  // of the data points, placed far off the model
};

void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.name; }

class TrimmedIcpRecovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(TrimmedIcpRecovery, RecoversKnownMotionFromIdentityStart) {
    const RecoveryCase c = GetParam();
    const std::vector<float> model = asymmetricModel(900, 17u);

    // Every third model point becomes a data point, so data and model are
    // sampled differently only by the missing points, not by noise.
    std::vector<float> modelSubset;
    for (size_t i = 0; i < model.size(); i += 9) {
        modelSubset.insert(modelSubset.end(), model.begin() + static_cast<std::ptrdiff_t>(i),
                           model.begin() + static_cast<std::ptrdiff_t>(i + 3));
    }
    // Outliers go first, so that only the sort can keep them out of the fit.
    const size_t inliers = modelSubset.size() / 3;
    const size_t outliers = static_cast<size_t>(c.outlierShare * static_cast<double>(inliers));
    std::mt19937 random(99u);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<float> withOutliers;
    for (size_t i = 0; i < outliers; ++i) {
        // Well above the patch: far from every model point.
        withOutliers.push_back(static_cast<float>(uniform(random)));
        withOutliers.push_back(static_cast<float>(uniform(random)));
        withOutliers.push_back(static_cast<float>(2.0 + 0.5 * uniform(random)));
    }
    withOutliers.insert(withOutliers.end(), modelSubset.begin(), modelSubset.end());

    const DenseMatrix trueRotation = rotationAbout(c.axis, c.degrees);
    const DenseMatrix trueTranslation = column(c.shift);
    const std::vector<float> data = moveByInverse(withOutliers, trueRotation, trueTranslation);

    TrimmedIcp icp;
    icp.buildIndex(model.data(), static_cast<int>(model.size() / 3));
    icp.trimEnabled = c.trim != Trim::Off;
    icp.trimFraction = c.trim == Trim::OnDropFifth ? 0.2f : 0.0f;

    DenseMatrix rotation = DenseMatrix::identity3();
    DenseMatrix translation(3, 1);
    icp.run(data.data(), static_cast<uint32_t>(data.size() / 3), rotation, translation, 500, 1e-12f);

    // Exact correspondences exist for every inlier, so the pose comes back to
    // the float precision of the points, far inside these bounds.
    EXPECT_LT(angleBetweenDegrees(rotation, trueRotation), 1e-4) << "degrees off";
    EXPECT_LT(distanceBetween(translation, trueTranslation), 1e-6) << "translation off";
    expectProperRotation(rotation);
}

INSTANTIATE_TEST_SUITE_P(
    Motions, TrimmedIcpRecovery,
    ::testing::Values(
        RecoveryCase{"AboutXNoTrim", {1.0, 0.0, 0.0}, 4.0, {0.03, -0.02, 0.05}, Trim::Off, 0.0},
        RecoveryCase{"ObliqueNoTrim", {0.3, -0.5, 0.8}, 7.0, {-0.05, 0.04, 0.0}, Trim::Off, 0.0},
        RecoveryCase{"AboutZTrimKeepAll", {0.0, 0.0, 1.0}, -6.0, {0.0, 0.06, -0.03}, Trim::OnKeepAll, 0.0},
        RecoveryCase{"ObliqueTrimmed", {-0.6, 0.2, 0.4}, 5.0, {0.04, 0.0, 0.04}, Trim::OnDropFifth, 0.0},
        RecoveryCase{"OutliersTrimmed", {0.5, 0.5, -0.2}, 6.0, {-0.03, -0.04, 0.02}, Trim::OnDropFifth, 0.1},
        RecoveryCase{"TinyMotionTrimmed", {0.0, 1.0, 0.0}, 0.5, {0.002, 0.0, -0.001}, Trim::OnDropFifth, 0.1}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

// A small model and a rigidly moved copy of part of it, for the stop rule tests.
struct SmallProblem {
    std::vector<float> model = asymmetricModel(200, 5u);
    std::vector<float> data;
    SmallProblem() {
        const std::vector<float> subset(model.begin(), model.begin() + 3 * 120);
        data = moveByInverse(subset, rotationAbout({0.2, 0.9, -0.1}, 5.0), column({0.05, -0.02, 0.03}));
    }
    uint32_t dataCount() const { return static_cast<uint32_t>(data.size() / 3); }
};

TEST(TrimmedIcp, FirstIterationAlwaysUpdatesAndAHugeThresholdStopsRightAfterIt) {
    const SmallProblem problem;
    TrimmedIcp icp;
    icp.buildIndex(problem.model.data(), static_cast<int>(problem.model.size() / 3));
    icp.trimFraction = 0.1f;

    const DenseMatrix start = DenseMatrix::identity3();
    const DenseMatrix startTranslation(3, 1);

    DenseMatrix unchangedRotation = start;
    DenseMatrix unchangedTranslation = startTranslation;
    icp.run(problem.data.data(), problem.dataCount(), unchangedRotation, unchangedTranslation, 0, 1e-6f);
    EXPECT_TRUE(samePose(unchangedRotation, unchangedTranslation, start, startTranslation)) << "no iteration allowed";

    DenseMatrix oneRotation = start;
    DenseMatrix oneTranslation = startTranslation;
    icp.run(problem.data.data(), problem.dataCount(), oneRotation, oneTranslation, 1, 1e-6f);
    EXPECT_FALSE(samePose(oneRotation, oneTranslation, start, startTranslation)) << "first iteration must update";

    // The first iteration cannot stop (there is no previous error); with an
    // enormous threshold the second one stops before updating, whatever the
    // iteration limit.
    DenseMatrix hugeRotation = start;
    DenseMatrix hugeTranslation = startTranslation;
    icp.run(problem.data.data(), problem.dataCount(), hugeRotation, hugeTranslation, 10000, 1e30f);
    EXPECT_TRUE(samePose(hugeRotation, hugeTranslation, oneRotation, oneTranslation));

    // Two allowed iterations under a normal threshold go further than one.
    DenseMatrix twoRotation = start;
    DenseMatrix twoTranslation = startTranslation;
    icp.run(problem.data.data(), problem.dataCount(), twoRotation, twoTranslation, 2, 1e-12f);
    EXPECT_FALSE(samePose(twoRotation, twoTranslation, oneRotation, oneTranslation));
}

struct NothingKeptCase {
    const char* name;
    bool trimEnabled;
    float trimFraction;
    uint32_t dataCount;  // taken from the front of the data
};

void PrintTo(const NothingKeptCase& c, std::ostream* out) { *out << c.name; }

class TrimmedIcpNothingKept : public ::testing::TestWithParam<NothingKeptCase> {};

TEST_P(TrimmedIcpNothingKept, LeavesThePoseUnchanged) {
    const NothingKeptCase c = GetParam();
    const SmallProblem problem;
    TrimmedIcp icp;
    icp.buildIndex(problem.model.data(), static_cast<int>(problem.model.size() / 3));
    icp.trimEnabled = c.trimEnabled;
    icp.trimFraction = c.trimFraction;

    const DenseMatrix startRotation = rotationAbout({1.0, 1.0, 0.0}, 3.0);
    const DenseMatrix startTranslation = column({0.1, 0.2, 0.3});
    DenseMatrix rotation = startRotation;
    DenseMatrix translation = startTranslation;
    icp.run(problem.data.data(), c.dataCount, rotation, translation, 100, 1e-6f);
    EXPECT_TRUE(samePose(rotation, translation, startRotation, startTranslation));
}

INSTANTIATE_TEST_SUITE_P(Cases, TrimmedIcpNothingKept,
                         ::testing::Values(NothingKeptCase{"NoDataTrimmed", true, 0.1f, 0},
                                           NothingKeptCase{"NoDataUntrimmed", false, 0.0f, 0},
                                           NothingKeptCase{"AllTrimmed", true, 1.0f, 120},
                                           NothingKeptCase{"FewPointsTruncateToNone", true, 0.6f, 2}),
                         [](const ::testing::TestParamInfo<NothingKeptCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(TrimmedIcp, MirroredDataStillYieldsAProperRotation) {
    // Model points lie just in front of the plane x = 0 and the data are their
    // mirror images just behind it, so every data point's nearest model point
    // is its own twin. The fit of twins has negative correlation along x and
    // positive along y and z: the best orthogonal map is the mirror itself
    // (det < 0), which the update must turn into a proper rotation.
    std::mt19937 random(314u);
    std::uniform_real_distribution<float> spread(-2.0f, 2.0f);
    std::uniform_real_distribution<float> depth(0.01f, 0.05f);
    std::vector<float> model;
    std::vector<float> data;
    for (int gy = 0; gy < 8; ++gy) {
        for (int gz = 0; gz < 8; ++gz) {
            const float x = depth(random);
            const float y = static_cast<float>(gy) * 0.5f + 0.05f * spread(random);
            const float z = static_cast<float>(gz) * 0.5f + 0.05f * spread(random);
            model.insert(model.end(), {x, y, z});
            data.insert(data.end(), {-x, y, z});
        }
    }
    const size_t count = model.size() / 3;

    // Precondition, checked independently: twins are nearest neighbours, and
    // the cross-covariance of the twins has a negative determinant.
    for (size_t i = 0; i < count; ++i) {
        size_t best = 0;
        double bestDistance = 1e300;
        for (size_t j = 0; j < count; ++j) {
            double d = 0.0;
            for (int a = 0; a < 3; ++a) {
                const double diff = static_cast<double>(data[3 * i + a]) - static_cast<double>(model[3 * j + a]);
                d += diff * diff;
            }
            if (d < bestDistance) {
                bestDistance = d;
                best = j;
            }
        }
        ASSERT_EQ(best, i);
    }
    double modelMean[3] = {0.0, 0.0, 0.0};
    double dataMean[3] = {0.0, 0.0, 0.0};
    for (size_t i = 0; i < count; ++i) {
        for (int a = 0; a < 3; ++a) {
            modelMean[a] += static_cast<double>(model[3 * i + a]) / static_cast<double>(count);
            dataMean[a] += static_cast<double>(data[3 * i + a]) / static_cast<double>(count);
        }
    }
    DenseMatrix covariance(3, 3);
    for (size_t i = 0; i < count; ++i) {
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                covariance.data[a][b] += (static_cast<double>(data[3 * i + a]) - dataMean[a]) *
                                         (static_cast<double>(model[3 * i + b]) - modelMean[b]);
            }
        }
    }
    ASSERT_LT(determinant(covariance), 0.0);

    TrimmedIcp icp;
    icp.buildIndex(model.data(), static_cast<int>(count));
    icp.trimEnabled = false;
    for (uint32_t limit : {1u, 50u}) {
        DenseMatrix rotation = DenseMatrix::identity3();
        DenseMatrix translation(3, 1);
        icp.run(data.data(), static_cast<uint32_t>(count), rotation, translation, limit, 1e-9f);
        SCOPED_TRACE("iteration limit " + std::to_string(limit));
        expectProperRotation(rotation);
        // The flipped direction is the weakest one (x), so the rotation that
        // remains is small.
        EXPECT_LT(angleBetweenDegrees(rotation, DenseMatrix::identity3()), 5.0);
    }
}

struct CompareCase {
    double first;
    double second;
    int expected;
};

TEST(TrimmedIcp, CompareCorrespondencesOrdersAscendingAndNeverReportsEquality) {
    const CompareCase cases[] = {
        {1.0, 2.0, -1}, {2.0, 1.0, 1}, {1.5, 1.5, -1}, {0.0, 0.0, -1}, {0.0, 1e-300, -1}, {1e-300, 0.0, 1},
    };
    for (const CompareCase& c : cases) {
        const Correspondence a{c.first, 3, 4};
        const Correspondence b{c.second, 5, 6};
        EXPECT_EQ(compareCorrespondences(&a, &b), c.expected) << c.first << " vs " << c.second;
    }

    // Through qsort: ascending, and the records move whole.
    std::mt19937 random(8u);
    std::uniform_int_distribution<int> level(0, 20);  // plenty of ties
    std::vector<Correspondence> records(300);
    for (size_t i = 0; i < records.size(); ++i) {
        records[i] = Correspondence{static_cast<double>(level(random)) * 0.125, static_cast<int32_t>(i),
                                    static_cast<int32_t>(1000 + i)};
    }
    std::vector<double> expected;
    for (const Correspondence& r : records) {
        expected.push_back(r.squaredDistance);
    }
    std::sort(expected.begin(), expected.end());
    const std::vector<Correspondence> original = records;
    std::qsort(records.data(), records.size(), sizeof(Correspondence), compareCorrespondences);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].squaredDistance, expected[i]);
        const Correspondence& source = original[static_cast<size_t>(records[i].dataIndex)];
        EXPECT_EQ(records[i].modelIndex, source.modelIndex);
        EXPECT_EQ(records[i].squaredDistance, source.squaredDistance);
    }
}

TEST(TrimmedIcp, RebuildingTheIndexReplacesTheModel) {
    const SmallProblem problem;
    const DenseMatrix trueRotation = rotationAbout({0.2, 0.9, -0.1}, 5.0);
    const DenseMatrix trueTranslation = column({0.05, -0.02, 0.03});

    // First a model shifted far away, then the real one.
    std::vector<float> shifted = problem.model;
    for (size_t i = 0; i < shifted.size(); i += 3) {
        shifted[i] += 5.0f;
    }
    TrimmedIcp icp;
    icp.trimEnabled = false;
    icp.buildIndex(shifted.data(), static_cast<int>(shifted.size() / 3));
    const std::vector<float> fewer(problem.model.begin(), problem.model.begin() + 3 * 150);
    icp.buildIndex(fewer.data(), 150);
    ASSERT_EQ(icp.cloud.points.size(), 150u);
    EXPECT_EQ(icp.cloud.points[149].z, problem.model[3 * 149 + 2]);

    DenseMatrix rotation = DenseMatrix::identity3();
    DenseMatrix translation(3, 1);
    icp.run(problem.data.data(), problem.dataCount(), rotation, translation, 500, 1e-12f);
    EXPECT_LT(angleBetweenDegrees(rotation, trueRotation), 1e-4);
    EXPECT_LT(distanceBetween(translation, trueTranslation), 1e-6);
}

}  // namespace
