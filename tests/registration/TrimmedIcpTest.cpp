#include "registration/TrimmedIcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cloudreg/Settings.h"
#include "matrix/DenseMatrix.h"
#include "registration/ModelKdTree.h"
#include "tools/SyntheticSurface.h"

namespace {

using cloudreg::Correspondence;
using cloudreg::DenseMatrix;
using cloudreg::ModelKdTree;
using cloudreg::Point3;
using cloudreg::TrimmedIcp;

constexpr double kPi = 3.14159265358979323846;

struct Vec3 {
    double x;
    double y;
    double z;
};

// Rotation about an axis by an angle in degrees.
DenseMatrix rotationAbout(Vec3 axis, double degrees) {
    const double length = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    const double radians = degrees * kPi / 180.0 / length;
    const synthetic::Matrix3 m = synthetic::angleAxisToMatrix(axis.x * radians, axis.y * radians, axis.z * radians);
    DenseMatrix r(3, 3);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r.data[i][j] = m[i][j];
        }
    }
    return r;
}

synthetic::Matrix3 matrixOf(const DenseMatrix& r) {
    synthetic::Matrix3 m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = r.data[i][j];
        }
    }
    return m;
}

double angleBetweenDegrees(const DenseMatrix& a, const DenseMatrix& b) {
    return synthetic::rotationAngleDegrees(matrixOf(a), matrixOf(b));
}

DenseMatrix column(Vec3 v) {
    DenseMatrix t(3, 1);
    t.data[0][0] = v.x;
    t.data[1][0] = v.y;
    t.data[2][0] = v.z;
    return t;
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
// no direction along which it can slide onto itself).
std::vector<Point3> asymmetricModel(int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Point3> points;
    points.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double u = uniform(random);
        const double v = 0.7 * uniform(random);
        const double height = 0.45 * u * u - 0.3 * u * v + 0.5 * v * v * v + 0.2 * u;
        points.push_back({static_cast<float>(u), static_cast<float>(v), static_cast<float>(height)});
    }
    return points;
}

// Data points that the pose (rotation, translation) maps onto the given model
// points: p = R^T (m - t), so that m = R p + t.
std::vector<Point3> moveByInverse(const std::vector<Point3>& modelPoints, const DenseMatrix& r, const DenseMatrix& t) {
    std::vector<Point3> data;
    data.reserve(modelPoints.size());
    for (const Point3& m : modelPoints) {
        const double d[3] = {static_cast<double>(m.x) - t.data[0][0], static_cast<double>(m.y) - t.data[1][0],
                             static_cast<double>(m.z) - t.data[2][0]};
        float moved[3];
        for (int row = 0; row < 3; ++row) {
            moved[row] = static_cast<float>(r.data[0][row] * d[0] + r.data[1][row] * d[1] + r.data[2][row] * d[2]);
        }
        data.push_back({moved[0], moved[1], moved[2]});
    }
    return data;
}

uint32_t countOf(const std::vector<Point3>& points) { return static_cast<uint32_t>(points.size()); }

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
    const std::vector<Point3> model = asymmetricModel(900, 17u);

    // Every third model point becomes a data point, so data and model are
    // sampled differently only by the missing points, not by noise.
    std::vector<Point3> modelSubset;
    for (size_t i = 0; i < model.size(); i += 3) {
        modelSubset.push_back(model[i]);
    }
    // Outliers go first, so that only the sort can keep them out of the fit.
    const size_t outliers = static_cast<size_t>(c.outlierShare * static_cast<double>(modelSubset.size()));
    std::mt19937 random(99u);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Point3> withOutliers;
    for (size_t i = 0; i < outliers; ++i) {
        // Well above the patch: far from every model point.
        const float x = static_cast<float>(uniform(random));
        const float y = static_cast<float>(uniform(random));
        withOutliers.push_back({x, y, static_cast<float>(2.0 + 0.5 * uniform(random))});
    }
    withOutliers.insert(withOutliers.end(), modelSubset.begin(), modelSubset.end());

    const DenseMatrix trueRotation = rotationAbout(c.axis, c.degrees);
    const DenseMatrix trueTranslation = column(c.shift);
    const std::vector<Point3> data = moveByInverse(withOutliers, trueRotation, trueTranslation);

    const ModelKdTree tree(model.data(), model.size());
    TrimmedIcp icp(tree);
    icp.trimEnabled = c.trim != Trim::Off;
    if (c.trim == Trim::OnDropFifth) {
        icp.inlierCount = static_cast<uint32_t>(cloudreg::inlierCountFor(0.2f, static_cast<int32_t>(data.size())));
    }

    DenseMatrix rotation = DenseMatrix::identity3();
    DenseMatrix translation(3, 1);
    EXPECT_EQ(icp.run(data.data(), countOf(data), rotation, translation, 500, 1e-12f), 0);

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
    const DenseMatrix trueRotation = rotationAbout({0.2, 0.9, -0.1}, 5.0);
    const DenseMatrix trueTranslation = column({0.05, -0.02, 0.03});
    std::vector<Point3> model = asymmetricModel(200, 5u);
    std::vector<Point3> data;
    SmallProblem() {
        const std::vector<Point3> subset(model.begin(), model.begin() + 120);
        data = moveByInverse(subset, trueRotation, trueTranslation);
    }
};

enum class Reference { Start, OneIteration };

struct StopCase {
    const char* name;
    uint32_t iterationLimit;
    float threshold;
    Reference reference;   // the pose the run is compared with
    bool samePose;         // whether it must end exactly there
    bool stopped = false;  // the stop flag set before the run
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class TrimmedIcpStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(TrimmedIcpStop, EndsWhereTheStopRuleSays) {
    const StopCase& c = GetParam();
    const SmallProblem problem;
    const ModelKdTree tree(problem.model.data(), problem.model.size());
    TrimmedIcp icp(tree);
    icp.inlierCount = static_cast<uint32_t>(cloudreg::inlierCountFor(0.1f, static_cast<int32_t>(problem.data.size())));

    const DenseMatrix startRotation = DenseMatrix::identity3();
    const DenseMatrix startTranslation(3, 1);
    DenseMatrix referenceRotation = startRotation;
    DenseMatrix referenceTranslation = startTranslation;
    if (c.reference == Reference::OneIteration) {
        icp.run(problem.data.data(), countOf(problem.data), referenceRotation, referenceTranslation, 1, 1e-6f);
        ASSERT_FALSE(samePose(referenceRotation, referenceTranslation, startRotation, startTranslation));
    }

    DenseMatrix rotation = startRotation;
    DenseMatrix translation = startTranslation;
    const std::atomic<bool> stop{c.stopped};
    icp.stop = &stop;
    icp.run(problem.data.data(), countOf(problem.data), rotation, translation, c.iterationLimit, c.threshold);
    EXPECT_EQ(samePose(rotation, translation, referenceRotation, referenceTranslation), c.samePose);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TrimmedIcpStop,
    ::testing::Values(StopCase{"NoIterationAllowed", 0, 1e-6f, Reference::Start, true},
                      StopCase{"FirstIterationAlwaysUpdates", 1, 1e-6f, Reference::Start, false},
                      // The first iteration cannot stop (there is no previous
                      // error); with an enormous threshold the second one stops
                      // before updating, whatever the iteration limit.
                      StopCase{"HugeThresholdStopsRightAfterTheFirst", 10000, 1e30f, Reference::OneIteration, true},
                      // Two allowed iterations under a normal threshold go further than one.
                      StopCase{"SecondIterationGoesFurther", 2, 1e-12f, Reference::OneIteration, false},
                      // A stop asked for ends the refinement before its next iteration.
                      StopCase{"StopFlagEndsItAtOnce", 10000, 1e-12f, Reference::Start, true, true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

struct NothingKeptCase {
    const char* name;
    bool trimEnabled;
    uint32_t inlierCount;
    uint32_t dataCount;  // taken from the front of the data
};

void PrintTo(const NothingKeptCase& c, std::ostream* out) { *out << c.name; }

class TrimmedIcpNothingKept : public ::testing::TestWithParam<NothingKeptCase> {};

TEST_P(TrimmedIcpNothingKept, LeavesThePoseUnchanged) {
    const NothingKeptCase c = GetParam();
    const SmallProblem problem;
    const ModelKdTree tree(problem.model.data(), problem.model.size());
    TrimmedIcp icp(tree);
    icp.trimEnabled = c.trimEnabled;
    icp.inlierCount = c.inlierCount;

    const DenseMatrix startRotation = rotationAbout({1.0, 1.0, 0.0}, 3.0);
    const DenseMatrix startTranslation = column({0.1, 0.2, 0.3});
    DenseMatrix rotation = startRotation;
    DenseMatrix translation = startTranslation;
    EXPECT_EQ(icp.run(problem.data.data(), c.dataCount, rotation, translation, 100, 1e-6f), 0);
    EXPECT_TRUE(samePose(rotation, translation, startRotation, startTranslation));
}

INSTANTIATE_TEST_SUITE_P(Cases, TrimmedIcpNothingKept,
                         ::testing::Values(NothingKeptCase{"NoDataTrimmed", true, 0, 0},
                                           NothingKeptCase{"NoDataUntrimmed", false, UINT32_MAX, 0},
                                           NothingKeptCase{"AllTrimmed", true, 0, 120}),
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
    std::vector<Point3> model;
    std::vector<Point3> data;
    for (int gy = 0; gy < 8; ++gy) {
        for (int gz = 0; gz < 8; ++gz) {
            const float x = depth(random);
            const float y = static_cast<float>(gy) * 0.5f + 0.05f * spread(random);
            const float z = static_cast<float>(gz) * 0.5f + 0.05f * spread(random);
            model.push_back({x, y, z});
            data.push_back({-x, y, z});
        }
    }
    const size_t count = model.size();
    const auto coordinates = [](const Point3& p) {
        return std::vector<double>{static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z)};
    };

    // Precondition, checked independently: twins are nearest neighbours, and
    // the cross-covariance of the twins has a negative determinant.
    for (size_t i = 0; i < count; ++i) {
        size_t best = 0;
        double bestDistance = 1e300;
        for (size_t j = 0; j < count; ++j) {
            double d = 0.0;
            for (int a = 0; a < 3; ++a) {
                const double diff = coordinates(data[i])[a] - coordinates(model[j])[a];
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
            modelMean[a] += coordinates(model[i])[a] / static_cast<double>(count);
            dataMean[a] += coordinates(data[i])[a] / static_cast<double>(count);
        }
    }
    DenseMatrix covariance(3, 3);
    for (size_t i = 0; i < count; ++i) {
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                covariance.data[a][b] += (coordinates(data[i])[a] - dataMean[a]) *
                                         (coordinates(model[i])[b] - modelMean[b]);
            }
        }
    }
    ASSERT_LT(determinant(covariance), 0.0);

    const ModelKdTree tree(model.data(), count);
    TrimmedIcp icp(tree);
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

// Every pose fit whose SVD does not converge is counted, for the caller to
// report: a data point that is not a number makes the fits' covariance not
// a number. Trimmed away (its distance sorts last) it leaves the fits alone.
TEST(TrimmedIcp, CountsTheFitsWhoseSvdDidNotConverge) {
    SmallProblem problem;
    problem.data[7].z = std::numeric_limits<float>::quiet_NaN();
    const ModelKdTree tree(problem.model.data(), problem.model.size());
    TrimmedIcp icp(tree);
    const uint32_t limit = 3;

    icp.trimEnabled = false;
    DenseMatrix rotation = DenseMatrix::identity3();
    DenseMatrix translation(3, 1);
    const int failures = icp.run(problem.data.data(), countOf(problem.data), rotation, translation, limit, 0.0f);
    // At most two of a 3x3 matrix's singular values can fail, per fit.
    EXPECT_GT(failures, 0);
    EXPECT_LE(failures, 2 * static_cast<int>(limit));

    icp.trimEnabled = true;
    icp.inlierCount = static_cast<uint32_t>(cloudreg::inlierCountFor(0.1f, static_cast<int32_t>(problem.data.size())));
    rotation = DenseMatrix::identity3();
    translation = DenseMatrix(3, 1);
    EXPECT_EQ(icp.run(problem.data.data(), countOf(problem.data), rotation, translation, limit, 0.0f), 0);
    EXPECT_LT(angleBetweenDegrees(rotation, problem.trueRotation), 5.0);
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
        EXPECT_EQ(cloudreg::compareCorrespondences(&a, &b), c.expected) << c.first << " vs " << c.second;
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
    std::qsort(records.data(), records.size(), sizeof(Correspondence), cloudreg::compareCorrespondences);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].squaredDistance, expected[i]);
        const Correspondence& source = original[static_cast<size_t>(records[i].dataIndex)];
        EXPECT_EQ(records[i].modelIndex, source.modelIndex);
        EXPECT_EQ(records[i].squaredDistance, source.squaredDistance);
    }
}

// An ICP pairs with the points of the tree it was given, which reads the
// caller's points in place; an ICP over another tree changes nothing for it.
TEST(TrimmedIcp, PairsWithTheTreeItBorrows) {
    const SmallProblem problem;
    std::vector<Point3> shifted = problem.model;
    for (Point3& p : shifted) {
        p.x += 5.0f;
    }
    const std::vector<Point3> fewer(problem.model.begin(), problem.model.begin() + 150);
    const ModelKdTree shiftedTree(shifted.data(), shifted.size());
    const ModelKdTree tree(fewer.data(), fewer.size());
    ASSERT_EQ(tree.size(), 150u);
    EXPECT_EQ(tree.points(), fewer.data());
    EXPECT_EQ(tree.points()[149].z, problem.model[149].z);

    TrimmedIcp elsewhere(shiftedTree);
    TrimmedIcp icp(tree);
    elsewhere.trimEnabled = false;
    icp.trimEnabled = false;
    DenseMatrix shiftedRotation = DenseMatrix::identity3();
    DenseMatrix shiftedTranslation(3, 1);
    elsewhere.run(problem.data.data(), countOf(problem.data), shiftedRotation, shiftedTranslation, 500, 1e-12f);
    EXPECT_GT(shiftedTranslation.data[0][0], 4.0);

    DenseMatrix rotation = DenseMatrix::identity3();
    DenseMatrix translation(3, 1);
    icp.run(problem.data.data(), countOf(problem.data), rotation, translation, 500, 1e-12f);
    EXPECT_LT(angleBetweenDegrees(rotation, problem.trueRotation), 1e-4);
    EXPECT_LT(distanceBetween(translation, problem.trueTranslation), 1e-6);
}

}  // namespace
