#include "align/Refinement.h"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <sstream>

#include <nanoflann.hpp>

#include "align/Sampling.h"
#include "cloudreg/Error.h"
#include "cloudreg/Settings.h"
#include "threads/Parallel.h"

namespace cloudreg::align {

namespace {

constexpr double kPi = 3.14159265358979323846;

constexpr size_t kNormalNeighbours = 16;
// Points per chunk of every parallel loop: fixed, so that sums over chunks
// added in chunk order do not depend on the thread count; small enough that
// 20,000 points make enough chunks to keep 15 threads busy.
constexpr size_t kChunk = 256;
constexpr double kStopAngle = 1e-9;     // radians
constexpr double kStopDistance = 1e-9;  // of the model's radius
constexpr size_t kSpacingSample = 4000;
// Enough neighbours to get past a few coincident copies of a point.
constexpr size_t kSpacingNeighbours = 8;
constexpr double kFitnessSpacings = 3.0;
constexpr double kFitnessRadiusShare = 0.02;
// Tukey's biweight at 4.685 robust standard deviations keeps 95% of the
// efficiency of plain least squares for Gaussian noise; 1.4826 turns a
// median absolute value into a standard deviation.
constexpr double kTukeyWidth = 4.685;
constexpr double kMedianToSigma = 1.4826;
// Directions of the 6 x 6 system whose eigenvalue is below this share of the
// largest one are left alone: the surface does not fix them.
constexpr double kUnfixedShare = 1e-10;
// A neighbourhood spans a plane unless its middle spread is below this share
// of its largest (a line, a single point).
constexpr double kFlatShare = 1e-12;
// The spacing's model sample is drawn from a stream of its own.
constexpr uint64_t kSpacingStream = 0x2545f4914f6cdd1dULL;

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

// The centred model as nanoflann sees it: no bounding box of our own, the
// tree computes it.
struct CentredCloud {
    const double* xyz;
    size_t count;
    size_t kdtree_get_point_count() const { return count; }
    double kdtree_get_pt(uint32_t index, size_t axis) const { return xyz[3 * static_cast<size_t>(index) + axis]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        return false;
    }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, CentredCloud, double, uint32_t>,
                                                 CentredCloud, 3, uint32_t>;

// The nearest model point: exact (eps 0), one result.
void nearest(const Tree& tree, const double* query, uint32_t& index, double& squaredDistance) {
    index = 0;
    squaredDistance = std::numeric_limits<double>::max();
    nanoflann::KNNResultSet<double, uint32_t> result(1);
    result.init(&index, &squaredDistance);
    tree.findNeighbors(result, query, nanoflann::SearchParams(32, 0.0f, false));
}

// A pose between the centred clouds: q = r (d - dataCentre) + u, q in the
// model's centred frame.
struct Pose {
    Mat3 r{};
    Vec3 u{};
};

Vec3 move(const Pose& pose, const double* centred) {
    Vec3 q{};
    for (int row = 0; row < 3; ++row) {
        q[row] = pose.r[row][0] * centred[0] + pose.r[row][1] * centred[1] + pose.r[row][2] * centred[2] + pose.u[row];
    }
    return q;
}

Pose centredPose(const Matrix4& t, const Vec3& modelCentre, const Vec3& dataCentre) {
    Pose pose;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            pose.r[row][col] = t[row][col];
        }
        pose.u[row] = (t[row][0] * dataCentre[0] + t[row][1] * dataCentre[1] + t[row][2] * dataCentre[2]) +
                      (t[row][3] - modelCentre[row]);
    }
    return pose;
}

Matrix4 filePose(const Pose& pose, const Vec3& modelCentre, const Vec3& dataCentre) {
    Matrix4 t{};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            t[row][col] = pose.r[row][col];
        }
        const double turned = pose.r[row][0] * dataCentre[0] + pose.r[row][1] * dataCentre[1] +
                              pose.r[row][2] * dataCentre[2];
        t[row][3] = (modelCentre[row] - turned) + pose.u[row];
    }
    t[3][3] = 1.0;
    return t;
}

// The rotation nearest to `m` (U V^T of its SVD, a reflection turned back).
Mat3 nearestRotation(const Mat3& m) {
    Eigen::Matrix3d a;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            a(i, j) = m[i][j];
        }
    }
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    const Eigen::Matrix3d& v = svd.matrixV();
    if ((u * v.transpose()).determinant() < 0.0) {
        u.col(2) = -u.col(2);
    }
    const Eigen::Matrix3d r = u * v.transpose();
    Mat3 out{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[i][j] = r(i, j);
        }
    }
    return out;
}

// Angle in degrees of a^T b, from its sine and cosine parts: accurate near 0.
double angleBetweenDegrees(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i][j] = a[0][i] * b[0][j] + a[1][i] * b[1][j] + a[2][i] * b[2][j];
        }
    }
    const double sx = r[2][1] - r[1][2];
    const double sy = r[0][2] - r[2][0];
    const double sz = r[1][0] - r[0][1];
    const double sine = 0.5 * std::sqrt(sx * sx + sy * sy + sz * sz);
    const double cosine = 0.5 * (r[0][0] + r[1][1] + r[2][2] - 1.0);
    return std::atan2(sine, cosine) * 180.0 / kPi;
}

// The points that count among `count`, as the search counts them.
size_t keptCount(double trimFraction, size_t count) {
    const float trim = static_cast<float>(trimFraction);
    if (count <= static_cast<size_t>(INT32_MAX)) {
        return static_cast<size_t>(inlierCountFor(trim, static_cast<int32_t>(count)));
    }
    // Beyond the search's counts: the same rule in double.
    return trimmingEnabled(trim) ? static_cast<size_t>(std::floor((1.0 - trimFraction) * static_cast<double>(count)))
                                 : count;
}

// Calls body(begin, end) over [0, count) in chunks of kChunk.
void forChunks(const ParallelRunner& runner, size_t count, const std::function<void(size_t, size_t)>& body) {
    const size_t chunks = (count + kChunk - 1) / kChunk;
    runner.forEach(static_cast<int>(chunks), [&](int chunk) {
        const size_t begin = static_cast<size_t>(chunk) * kChunk;
        body(begin, std::min(count, begin + kChunk));
    });
}

std::string numberText(double value) {
    std::ostringstream text;
    text.precision(3);
    text << value;
    return text.str();
}

// The sum over the K smallest of `squared`, from the smallest up, so that
// the order of `squared` never matters.
double sumOfSmallest(std::vector<double> squared, size_t kept) {
    std::sort(squared.begin(), squared.end());
    double sum = 0.0;
    for (size_t i = 0; i < kept; ++i) {
        sum += squared[i];
    }
    return sum;
}

void checkSettings(const RefinementSettings& s, size_t dataCount) {
    const auto refuse = [](const char* key, double value, const char* problem) {
        std::ostringstream text;
        text << value;
        throw InvalidSetting(key, text.str(), problem);
    };
    if (!(s.trimFraction >= 0.0 && s.trimFraction < 1.0)) {
        refuse("trimFraction", s.trimFraction, "must be at least 0 and below 1");
    }
    if (s.maxDataPoints < 1) {
        refuse("maxDataPoints", 0.0, "must be at least 1");
    }
    if (s.threads < 0) {
        refuse("threads", s.threads, "must be 0 (every processor) or above");
    }
    if (s.maxIterations < 0) {
        refuse("maxIterations", s.maxIterations, "must be 0 or above");
    }
    if (!(s.basinAngleDegrees > 0.0)) {
        refuse("basinAngleDegrees", s.basinAngleDegrees, "must be above 0");
    }
    if (!(s.tolerance >= 0.0)) {
        refuse("tolerance", s.tolerance, "must be 0 or above (file units squared)");
    }
    for (const size_t index : s.guardSample) {
        if (index >= dataCount) {
            throw InvalidSetting("guardSample", std::to_string(index),
                                 "is not a data point's index (there are " + std::to_string(dataCount) + ")");
        }
    }
}

// The first point with a coordinate that is not finite, or `count`.
size_t firstNotFinite(const double* xyz, size_t count) {
    for (size_t i = 0; i < 3 * count; ++i) {
        if (!std::isfinite(xyz[i])) {
            return i / 3;
        }
    }
    return count;
}

bool isRigid(const Matrix4& t) {
    for (const auto& row : t) {
        for (const double value : row) {
            if (!std::isfinite(value)) {
                return false;
            }
        }
    }
    if (std::abs(t[3][0]) > 1e-9 || std::abs(t[3][1]) > 1e-9 || std::abs(t[3][2]) > 1e-9 ||
        std::abs(t[3][3] - 1.0) > 1e-9) {
        return false;
    }
    // R^T R = I to the precision of a pose that went through single
    // precision, and no reflection.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double dot = t[0][i] * t[0][j] + t[1][i] * t[1][j] + t[2][i] * t[2][j];
            if (std::abs(dot - (i == j ? 1.0 : 0.0)) > 1e-4) {
                return false;
            }
        }
    }
    const double det = t[0][0] * (t[1][1] * t[2][2] - t[2][1] * t[1][2]) -
                       t[0][1] * (t[1][0] * t[2][2] - t[2][0] * t[1][2]) +
                       t[0][2] * (t[1][0] * t[2][1] - t[2][0] * t[1][1]);
    return det > 0.0;
}

// The two nearest model points for nanoflann's search, seeded with two known
// model points: only nodes nearer than the farther of them are visited, and
// a seed met again in the tree is not taken twice.
struct TwoNearest {
    static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    std::array<double, 2> squared{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    std::array<uint32_t, 2> index{kNone, kNone};

    double worstDist() const { return squared[1]; }
    bool full() const { return true; }
    // The tree passes a leaf's points against the worst distance as it was
    // when the leaf began, so a point may come that is no longer nearer.
    bool addPoint(double distance, uint32_t candidate) {
        if (!(distance < squared[1]) || candidate == index[0] || candidate == index[1]) {
            return true;
        }
        if (distance < squared[0]) {
            squared[1] = squared[0];
            index[1] = index[0];
            squared[0] = distance;
            index[0] = candidate;
        } else {
            squared[1] = distance;
            index[1] = candidate;
        }
        return true;
    }
};

// Every data point's nearest model point at a pose. A point that has moved
// by d since its last search keeps its nearest model point without a new
// one when its second nearest was at least 2d farther than its nearest
// then: by the triangle inequality no other model point can have come
// nearer. Otherwise the search starts from the two it had, at their new
// distances, which prunes most of the tree. Either way the answer is the
// exact nearest model point (of two at the same distance, the one found
// first), and each point's answer depends on its own history alone, never
// on the threads.
class Pairer {
public:
    Pairer(const Tree& tree, const double* model, const std::vector<double>& points)
        : tree_(tree),
          model_(model),
          points_(points),
          count_(points.size() / 3),
          anchors_(3 * count_),
          nearest_(count_, TwoNearest::kNone),
          second_(count_, TwoNearest::kNone),
          nearestDistance_(count_),
          secondDistance_(count_),
          squared_(count_) {}

    void pair(const Pose& pose, const ParallelRunner& runner) {
        forChunks(runner, count_, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                pairOne(pose, i);
            }
        });
    }

    const std::vector<uint32_t>& nearest() const { return nearest_; }
    const std::vector<double>& squared() const { return squared_; }

private:
    double squaredTo(const Vec3& q, uint32_t index) const {
        const double* m = &model_[3 * static_cast<size_t>(index)];
        return (q[0] - m[0]) * (q[0] - m[0]) + (q[1] - m[1]) * (q[1] - m[1]) + (q[2] - m[2]) * (q[2] - m[2]);
    }

    void pairOne(const Pose& pose, size_t i) {
        const Vec3 q = move(pose, &points_[3 * i]);
        double* anchor = &anchors_[3 * i];
        TwoNearest result;
        if (nearest_[i] != TwoNearest::kNone) {
            const double moved = std::sqrt((q[0] - anchor[0]) * (q[0] - anchor[0]) +
                                           (q[1] - anchor[1]) * (q[1] - anchor[1]) +
                                           (q[2] - anchor[2]) * (q[2] - anchor[2]));
            if (2.0 * moved * (1.0 + 1e-9) < secondDistance_[i] - nearestDistance_[i]) {
                squared_[i] = squaredTo(q, nearest_[i]);
                return;
            }
            result.addPoint(squaredTo(q, nearest_[i]), nearest_[i]);
            if (second_[i] != TwoNearest::kNone) {
                result.addPoint(squaredTo(q, second_[i]), second_[i]);
            }
        }
        tree_.findNeighbors(result, q.data(), nanoflann::SearchParams(32, 0.0f, false));
        nearest_[i] = result.index[0];
        second_[i] = result.index[1];
        squared_[i] = result.squared[0];
        nearestDistance_[i] = std::sqrt(result.squared[0]);
        // A model of one point has no second: nothing else can come nearer.
        secondDistance_[i] = std::sqrt(result.squared[1]);
        anchor[0] = q[0];
        anchor[1] = q[1];
        anchor[2] = q[2];
    }

    const Tree& tree_;
    const double* model_;
    const std::vector<double>& points_;
    size_t count_;
    std::vector<double> anchors_;    // where each point was at its last search
    std::vector<uint32_t> nearest_;  // kNone: never searched
    std::vector<uint32_t> second_;
    std::vector<double> nearestDistance_;
    std::vector<double> secondDistance_;
    std::vector<double> squared_;
};


// The model's normals, each the smallest principal axis of its point's
// kNormalNeighbours nearest model points, made on first use.
class Normals {
public:
    Normals(const Tree& tree, const double* model, size_t count)
        : tree_(tree), model_(model), count_(count), state_(count, kUnknown), normals_(count) {}

    // Makes the normals of the listed points that do not have one yet.
    void prepare(const std::vector<uint32_t>& indices, const ParallelRunner& runner) {
        pending_.clear();
        for (const uint32_t index : indices) {
            if (state_[index] == kUnknown) {
                state_[index] = kPending;
                pending_.push_back(index);
            }
        }
        forChunks(runner, pending_.size(), [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                make(pending_[i]);
            }
        });
    }

    // Null when the neighbours do not span a plane.
    const Vec3* of(uint32_t index) const { return state_[index] == kPlane ? &normals_[index] : nullptr; }

private:
    enum : uint8_t { kUnknown, kPending, kPlane, kNoPlane };

    void make(uint32_t index) {
        const size_t k = std::min(kNormalNeighbours, count_);
        std::array<uint32_t, kNormalNeighbours> neighbours{};
        std::array<double, kNormalNeighbours> squared{};
        nanoflann::KNNResultSet<double, uint32_t> result(k);
        result.init(neighbours.data(), squared.data());
        tree_.findNeighbors(result, &model_[3 * static_cast<size_t>(index)], nanoflann::SearchParams(32, 0.0f, true));
        const size_t found = result.size();
        Vec3 mean{0.0, 0.0, 0.0};
        for (size_t n = 0; n < found; ++n) {
            for (int a = 0; a < 3; ++a) {
                mean[a] += model_[3 * static_cast<size_t>(neighbours[n]) + a];
            }
        }
        for (double& m : mean) {
            m /= static_cast<double>(found);
        }
        Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
        for (size_t n = 0; n < found; ++n) {
            const double* p = &model_[3 * static_cast<size_t>(neighbours[n])];
            const double d[3] = {p[0] - mean[0], p[1] - mean[1], p[2] - mean[2]};
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    spread(i, j) += d[i] * d[j];
                }
            }
        }
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(spread);
        const Eigen::Vector3d& values = solver.eigenvalues();  // increasing
        if (found < 3 || solver.info() != Eigen::Success || !(values(2) > 0.0) ||
            !(values(1) > kFlatShare * values(2))) {
            state_[index] = kNoPlane;
            return;
        }
        const Eigen::Vector3d normal = solver.eigenvectors().col(0).normalized();
        normals_[index] = {normal(0), normal(1), normal(2)};
        state_[index] = kPlane;
    }

    const Tree& tree_;
    const double* model_;
    size_t count_;
    std::vector<uint8_t> state_;
    std::vector<Vec3> normals_;
    std::vector<uint32_t> pending_;
};

// The median distance of a model point to its nearest other one, over a
// seeded sample of the model; 0 when every point coincides with another.
double medianSpacing(const Tree& tree, const double* model, size_t count, uint64_t seed, const ParallelRunner& runner) {
    const std::vector<size_t> sample = sampleIndices(count, kSpacingSample, seed ^ kSpacingStream);
    std::vector<double> spacing(sample.size(), -1.0);
    const size_t k = std::min(kSpacingNeighbours, count);
    forChunks(runner, sample.size(), [&](size_t begin, size_t end) {
        std::array<uint32_t, kSpacingNeighbours> neighbours{};
        std::array<double, kSpacingNeighbours> squared{};
        for (size_t i = begin; i < end; ++i) {
            nanoflann::KNNResultSet<double, uint32_t> result(k);
            result.init(neighbours.data(), squared.data());
            tree.findNeighbors(result, &model[3 * sample[i]], nanoflann::SearchParams(32, 0.0f, true));
            for (size_t n = 0; n < result.size(); ++n) {
                if (squared[n] > 0.0) {
                    spacing[i] = std::sqrt(squared[n]);
                    break;
                }
            }
        }
    });
    spacing.erase(std::remove(spacing.begin(), spacing.end(), -1.0), spacing.end());
    if (spacing.empty()) {
        return 0.0;
    }
    std::nth_element(spacing.begin(), spacing.begin() + static_cast<std::ptrdiff_t>(spacing.size() / 2), spacing.end());
    return spacing[spacing.size() / 2];
}

// The trimmed mean squared error of centred points at a pose, exact
// distances to the nearest model point.
double trimmedError(const Tree& tree, const std::vector<double>& centred, size_t kept, const Pose& pose,
                    const ParallelRunner& runner) {
    const size_t count = centred.size() / 3;
    std::vector<double> squared(count);
    forChunks(runner, count, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const Vec3 q = move(pose, &centred[3 * i]);
            uint32_t index = 0;
            nearest(tree, q.data(), index, squared[i]);
        }
    });
    return sumOfSmallest(std::move(squared), kept) / static_cast<double>(kept);
}

struct Fit {
    double rmsError = 0.0;
    double fitness = 0.0;
    double inlierRms = 0.0;
};

Fit fitOf(const std::vector<double>& squared, size_t kept, double fitnessDistance) {
    Fit fit;
    const double limit = fitnessDistance * fitnessDistance;
    double inlierSum = 0.0;
    size_t inliers = 0;
    for (const double d2 : squared) {
        if (d2 <= limit) {
            inlierSum += d2;
            ++inliers;
        }
    }
    fit.fitness = static_cast<double>(inliers) / static_cast<double>(squared.size());
    fit.inlierRms = inliers > 0 ? std::sqrt(inlierSum / static_cast<double>(inliers)) : 0.0;
    fit.rmsError = std::sqrt(sumOfSmallest(squared, kept) / static_cast<double>(kept));
    return fit;
}

// The exact rotation of angle |w| about w / |w|.
Mat3 rotationOf(const Vec3& w) {
    const double angle = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    Mat3 r{};
    if (angle == 0.0) {
        r[0][0] = r[1][1] = r[2][2] = 1.0;
        return r;
    }
    const double x = w[0] / angle, y = w[1] / angle, z = w[2] / angle;
    const double c = std::cos(angle), s = std::sin(angle), v = 1.0 - c;
    r[0] = {x * x * v + c, x * y * v - z * s, x * z * v + y * s};
    r[1] = {x * y * v + z * s, y * y * v + c, y * z * v - x * s};
    r[2] = {x * z * v - y * s, y * z * v + x * s, z * z * v + c};
    return r;
}

// The 21 entries of the 6 x 6 system's upper triangle and its 6 right-hand
// sides, for one chunk of pairs.
struct Sums {
    std::array<double, 21> a{};
    std::array<double, 6> b{};

    void add(const double (&j)[6], double residual, double weight) {
        int at = 0;
        for (int row = 0; row < 6; ++row) {
            const double wj = weight * j[row];
            for (int col = row; col < 6; ++col) {
                a[static_cast<size_t>(at++)] += wj * j[col];
            }
            b[static_cast<size_t>(row)] += wj * residual;
        }
    }
    void add(const Sums& other) {
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] += other.a[i];
        }
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] += other.b[i];
        }
    }
};

// The step that minimises the linearised sum, in the fixed directions only:
// x = -A^+ b over the eigenvectors whose eigenvalue is at least kUnfixedShare
// of the largest.
std::array<double, 6> solveStep(const Sums& sums) {
    Eigen::Matrix<double, 6, 6> a;
    int at = 0;
    for (int row = 0; row < 6; ++row) {
        for (int col = row; col < 6; ++col) {
            a(row, col) = a(col, row) = sums.a[static_cast<size_t>(at++)];
        }
    }
    std::array<double, 6> step{};
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> solver(a);
    if (solver.info() != Eigen::Success) {
        return step;
    }
    const double largest = solver.eigenvalues()(5);
    if (!(largest > 0.0)) {
        return step;
    }
    for (int e = 0; e < 6; ++e) {
        const double value = solver.eigenvalues()(e);
        if (!(value >= kUnfixedShare * largest)) {
            continue;
        }
        double along = 0.0;
        for (int i = 0; i < 6; ++i) {
            along += solver.eigenvectors()(i, e) * sums.b[static_cast<size_t>(i)];
        }
        const double length = -along / value;
        for (int i = 0; i < 6; ++i) {
            step[static_cast<size_t>(i)] += length * solver.eigenvectors()(i, e);
        }
    }
    return step;
}

// Tukey's biweight of a pair's distance: 1 at 0, falling to 0 at `width`
// and beyond. A width of 0 (an exact fit of more than half the kept points)
// weighs every kept pair alike.
double tukeyWeight(double distance, double width) {
    if (!(width > 0.0)) {
        return 1.0;
    }
    if (!(distance < width)) {
        return 0.0;
    }
    const double share = distance / width;
    return (1.0 - share * share) * (1.0 - share * share);
}

// Which pairs count in an iteration: the `kept` nearest, ties by index.
class Trim {
public:
    Trim(size_t count, size_t kept) : kept_(kept), order_(count), counts_(count, 1) {}

    void select(const Pairer& pairer) {
        const std::vector<double>& squared = pairer.squared();
        const size_t count = counts_.size();
        if (kept_ >= count) {
            return;  // all of them, always
        }
        const auto nearer = [&](uint32_t a, uint32_t b) {
            return squared[a] < squared[b] || (squared[a] == squared[b] && a < b);
        };
        std::iota(order_.begin(), order_.end(), uint32_t{0});
        std::nth_element(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(kept_ - 1), order_.end(), nearer);
        const uint32_t last = order_[kept_ - 1];
        for (uint32_t i = 0; i < count; ++i) {
            counts_[i] = (i == last || nearer(i, last)) ? 1 : 0;
        }
    }

    bool counts(size_t i) const { return counts_[i] != 0; }

    const std::vector<uint32_t>& countedModelPoints(const Pairer& pairer) {
        counted_.clear();
        for (size_t i = 0; i < counts_.size(); ++i) {
            if (counts_[i] != 0) {
                counted_.push_back(pairer.nearest()[i]);
            }
        }
        return counted_;
    }

    // Tukey's width: 4.685 robust standard deviations of the counted
    // pairs' distances, from their median.
    double weightWidth(const Pairer& pairer) {
        distances_.clear();
        for (size_t i = 0; i < counts_.size(); ++i) {
            if (counts_[i] != 0) {
                distances_.push_back(std::sqrt(pairer.squared()[i]));
            }
        }
        const auto middle = distances_.begin() + static_cast<std::ptrdiff_t>(distances_.size() / 2);
        std::nth_element(distances_.begin(), middle, distances_.end());
        return kTukeyWidth * kMedianToSigma * *middle;
    }

    // The pairs and which of them count, as one 64-bit number (FNV-1a).
    uint64_t fingerprint(const Pairer& pairer) const {
        uint64_t hash = 14695981039346656037ULL;
        for (size_t i = 0; i < counts_.size(); ++i) {
            hash = (hash ^ (2 * static_cast<uint64_t>(pairer.nearest()[i]) + counts_[i])) * 1099511628211ULL;
        }
        return hash;
    }

private:
    size_t kept_;
    std::vector<uint32_t> order_;
    std::vector<uint8_t> counts_;
    std::vector<uint32_t> counted_;
    std::vector<double> distances_;
};

RefinementResult refused(RefinementResult result, const Matrix4& start, std::string why) {
    result.accepted = false;
    result.refusal = std::move(why);
    result.transform = start;
    return result;
}

}  // namespace

RefinementResult refinePose(const double* model, size_t modelCount, const double* data, size_t dataCount,
                            const Matrix4& start, const RefinementSettings& settings) {
    const auto began = std::chrono::steady_clock::now();
    const auto finish = [&](RefinementResult result) {
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return result;
    };
    checkSettings(settings, dataCount);

    RefinementResult result;
    result.transform = start;
    if (model == nullptr || modelCount == 0) {
        return finish(refused(result, start, "the model has no points"));
    }
    if (data == nullptr || dataCount == 0) {
        return finish(refused(result, start, "the data have no points"));
    }
    if (modelCount > std::numeric_limits<uint32_t>::max()) {
        return finish(refused(result, start, "the model has more points than the refinement can index"));
    }
    if (const size_t bad = firstNotFinite(model, modelCount); bad < modelCount) {
        return finish(
            refused(result, start, "model point " + std::to_string(bad + 1) + " has a coordinate that is not finite"));
    }
    if (const size_t bad = firstNotFinite(data, dataCount); bad < dataCount) {
        return finish(
            refused(result, start, "data point " + std::to_string(bad + 1) + " has a coordinate that is not finite"));
    }
    if (!isRigid(start)) {
        return finish(refused(result, start, "the start is not a rigid transform"));
    }

    const std::vector<size_t> used = sampleIndices(dataCount, settings.maxDataPoints, settings.seed);
    const size_t n = used.size();
    result.points = n;
    const size_t kept = keptCount(settings.trimFraction, n);
    if (kept == 0) {
        return finish(refused(result, start,
                              "too few data points: none counts once the worst " +
                                  numberText(100.0 * settings.trimFraction) + "% are left out"));
    }
    const size_t guardKept = keptCount(settings.trimFraction, settings.guardSample.size());
    if (!settings.guardSample.empty() && guardKept == 0) {
        return finish(refused(result, start,
                              "the searched sample is too small to check: none of its points counts once the worst " +
                                  numberText(100.0 * settings.trimFraction) + "% are left out"));
    }

    const ParallelRunner runner(resolveThreadCount(settings.threads));

    // Both clouds about their centroids, in double.
    const Vec3 modelCentre = centroidOf(model, modelCount);
    const Vec3 dataCentre = centroidOf(data, dataCount);
    std::vector<double> centredModel(3 * modelCount);
    double radius = 0.0;
    for (size_t i = 0; i < modelCount; ++i) {
        double squared = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double c = model[3 * i + a] - modelCentre[a];
            centredModel[3 * i + a] = c;
            squared += c * c;
        }
        radius = std::max(radius, squared);
    }
    radius = std::sqrt(radius);
    const auto centredData = [&](const std::vector<size_t>& indices) {
        std::vector<double> out(3 * indices.size());
        for (size_t i = 0; i < indices.size(); ++i) {
            for (int a = 0; a < 3; ++a) {
                out[3 * i + a] = data[3 * indices[i] + a] - dataCentre[a];
            }
        }
        return out;
    };
    const std::vector<double> points = centredData(used);
    // Rotations are solved for in radians times this length, so that both
    // halves of the system have the same size whatever the units; a model
    // of one point has no radius, and then the data's extent serves.
    double length = radius;
    for (size_t i = 0; i < n && !(length > 0.0); ++i) {
        length = std::max(length, std::hypot(points[3 * i], points[3 * i + 1], points[3 * i + 2]));
    }
    if (!(length > 0.0)) {
        length = 1.0;
    }

    const CentredCloud cloud{centredModel.data(), modelCount};
    const Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    result.fitnessDistance =
        std::max(kFitnessRadiusShare * radius,
                 kFitnessSpacings * medianSpacing(tree, centredModel.data(), modelCount, settings.seed, runner));

    const Pose startPose = centredPose(start, modelCentre, dataCentre);
    Pose pose = startPose;
    pose.r = nearestRotation(startPose.r);

    Normals normals(tree, centredModel.data(), modelCount);
    Pairer pairer(tree, centredModel.data(), points);
    Trim trim(n, kept);
    std::vector<Sums> chunkSums((n + kChunk - 1) / kChunk);
    std::vector<uint64_t> pairings;  // one number per iteration's pairs and kept set

    for (int iteration = 0; iteration < settings.maxIterations; ++iteration) {
        pairer.pair(pose, runner);
        trim.select(pairer);
        normals.prepare(trim.countedModelPoints(pairer), runner);
        const double width = trim.weightWidth(pairer);

        forChunks(runner, n, [&](size_t begin, size_t end) {
            Sums& sums = chunkSums[begin / kChunk];
            sums = Sums{};
            for (size_t i = begin; i < end; ++i) {
                if (!trim.counts(i)) {
                    continue;
                }
                const double weight = tukeyWeight(std::sqrt(pairer.squared()[i]), width);
                if (weight == 0.0) {
                    continue;
                }
                const Vec3 q = move(pose, &points[3 * i]);
                const uint32_t paired = pairer.nearest()[i];
                const double* m = &centredModel[3 * static_cast<size_t>(paired)];
                const Vec3 gap{q[0] - m[0], q[1] - m[1], q[2] - m[2]};
                // d/dx of ((I + [w]x) q + t - m) . normal, w scaled by `length`.
                const auto addRow = [&](const Vec3& normal) {
                    const double j[6] = {(q[1] * normal[2] - q[2] * normal[1]) / length,
                                         (q[2] * normal[0] - q[0] * normal[2]) / length,
                                         (q[0] * normal[1] - q[1] * normal[0]) / length,
                                         normal[0],
                                         normal[1],
                                         normal[2]};
                    sums.add(j, gap[0] * normal[0] + gap[1] * normal[1] + gap[2] * normal[2], weight);
                };
                if (const Vec3* normal = normals.of(paired)) {
                    addRow(*normal);
                } else {
                    addRow({1.0, 0.0, 0.0});
                    addRow({0.0, 1.0, 0.0});
                    addRow({0.0, 0.0, 1.0});
                }
            }
        });
        Sums total;
        for (const Sums& sums : chunkSums) {
            total.add(sums);
        }

        const std::array<double, 6> step = solveStep(total);
        const Vec3 turn{step[0] / length, step[1] / length, step[2] / length};
        const Vec3 shift{step[3], step[4], step[5]};
        const Mat3 d = rotationOf(turn);
        Pose next;
        Mat3 product{};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                product[i][j] = d[i][0] * pose.r[0][j] + d[i][1] * pose.r[1][j] + d[i][2] * pose.r[2][j];
            }
            next.u[i] = (d[i][0] * pose.u[0] + d[i][1] * pose.u[1] + d[i][2] * pose.u[2]) + shift[i];
        }
        next.r = nearestRotation(product);
        pose = next;
        ++result.iterations;

        const double angle = std::sqrt(turn[0] * turn[0] + turn[1] * turn[1] + turn[2] * turn[2]);
        const double distance = std::sqrt(shift[0] * shift[0] + shift[1] * shift[1] + shift[2] * shift[2]);
        result.lastStepDegrees = angle * 180.0 / kPi;
        if (angle < kStopAngle && distance < kStopDistance * length) {
            result.converged = true;
            break;
        }
        // The pairs of an iteration before the last once more: from here the
        // same steps come round again.
        const uint64_t pairing = trim.fingerprint(pairer);
        if (pairings.size() >= 2 && pairings.back() != pairing &&
            std::find(pairings.begin(), pairings.end() - 1, pairing) != pairings.end() - 1) {
            result.converged = true;
            break;
        }
        pairings.push_back(pairing);
    }

    const Matrix4 refined = result.iterations > 0 ? filePose(pose, modelCentre, dataCentre) : start;
    const Pose refinedPose = result.iterations > 0 ? pose : startPose;
    bool finite = true;
    for (const auto& row : refined) {
        for (const double value : row) {
            finite = finite && std::isfinite(value);
        }
    }
    result.movedDegrees = angleBetweenDegrees(startPose.r, refinedPose.r);
    {
        const Vec3 a = applyTransform(start, dataCentre.data());
        const Vec3 b = applyTransform(refined, dataCentre.data());
        result.movedDistance =
            std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
    }

    std::string refusal;
    if (!finite || !std::isfinite(result.movedDegrees)) {
        refusal = "the refinement did not end at a finite pose";
    } else if (result.movedDegrees > settings.basinAngleDegrees) {
        refusal = "it turned the pose " + numberText(result.movedDegrees) + " deg, beyond the " +
                  numberText(settings.basinAngleDegrees) + " deg of the proven answer's basin";
    } else if (!settings.guardSample.empty()) {
        const std::vector<double> guard = centredData(settings.guardSample);
        result.guardStartError = trimmedError(tree, guard, guardKept, startPose, runner);
        result.guardRefinedError = trimmedError(tree, guard, guardKept, refinedPose, runner);
        if (result.guardRefinedError > result.guardStartError + settings.tolerance) {
            refusal = "its error over the searched sample rose by " +
                      numberText(result.guardRefinedError - result.guardStartError) + ", above the tolerance of " +
                      numberText(settings.tolerance) + " (file units squared per counted point)";
        }
    }

    const bool accepted = refusal.empty();
    pairer.pair(accepted ? refinedPose : startPose, runner);
    const Fit fit = fitOf(pairer.squared(), kept, result.fitnessDistance);
    result.rmsError = fit.rmsError;
    result.fitness = fit.fitness;
    result.inlierRms = fit.inlierRms;
    if (!accepted) {
        return finish(refused(result, start, refusal));
    }
    result.accepted = true;
    result.transform = refined;
    return finish(result);
}

}  // namespace cloudreg::align
