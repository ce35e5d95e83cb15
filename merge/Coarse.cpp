#include "merge/Coarse.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "merge/OneOpenMpThread.h"
#include "open3d/geometry/KDTreeFlann.h"
#include "open3d/geometry/KDTreeSearchParam.h"
#include "open3d/geometry/PointCloud.h"
#include "open3d/pipelines/registration/Feature.h"

namespace cloudreg::merge {

namespace {

constexpr double kNormalRadius = 2.0;   // voxels
constexpr double kFeatureRadius = 5.0;  // voxels
constexpr int kNormalNeighbours = 30;
constexpr int kFeatureNeighbours = 100;
// Two points face alike when their normals are within 60 degrees.
constexpr double kFacingCosine = 0.5;
constexpr double kInlierDistance = 1.5;  // voxels: RANSAC's inliers and the overlap's
constexpr double kRefineDistance = 3.0;  // voxels: the refinement's first pairs
constexpr int kRansacIterations = 100000;
constexpr int kRefineIterations = 12;
// Three matches whose sides differ by more than this cannot be one rigid motion.
constexpr double kEdgeSimilarity = 0.9;
constexpr size_t kFewestMutual = 30;  // fewer mutual matches: every forward one counts

using Points = std::vector<Eigen::Vector3d>;
using Rigid = Eigen::Matrix4d;

Eigen::Vector3d moved(const Rigid& t, const Eigen::Vector3d& p) {
    return t.topLeftCorner<3, 3>() * p + t.topRightCorner<3, 1>();
}

// The least-squares rigid motion from a[k] onto b[k].
Rigid fit(const Points& a, const Points& b) {
    Eigen::Matrix3Xd from(3, static_cast<Eigen::Index>(a.size())), to(3, static_cast<Eigen::Index>(b.size()));
    for (size_t k = 0; k < a.size(); ++k) {
        from.col(static_cast<Eigen::Index>(k)) = a[k];
        to.col(static_cast<Eigen::Index>(k)) = b[k];
    }
    return Eigen::umeyama(from, to, false);
}

uint64_t mixed(uint64_t x) {  // splitmix64's finaliser
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

struct CoarseView {
    open3d::geometry::PointCloud cloud;
    std::shared_ptr<open3d::pipelines::registration::Feature> feature;
    open3d::geometry::KDTreeFlann points;
    open3d::geometry::KDTreeFlann features;
};

void CoarseViewDeleter::operator()(CoarseView* view) const { delete view; }

CoarseViewPtr coarseView(const ViewPoints& view, double voxel) {
    open3d::geometry::PointCloud full;
    full.points_.reserve(view.count);
    for (size_t i = 0; i < view.count; ++i)
        full.points_.emplace_back(view.points[3 * i], view.points[3 * i + 1], view.points[3 * i + 2]);
    CoarseViewPtr out(new CoarseView);
    // One OpenMP thread each: the views are built on our threads at once.
    const OneOpenMpThread single;
    out->cloud = *full.VoxelDownSample(voxel);
    open3d::geometry::PointCloud& cloud = out->cloud;
    cloud.EstimateNormals(open3d::geometry::KDTreeSearchParamHybrid(kNormalRadius * voxel, kNormalNeighbours), false);
    // Each normal turned out of the view's middle: two views of one
    // surface then give its points one sign, which the features and the
    // overlap's test of facing depend on (the front and back of a thin part
    // lie within a voxel or two, facing away from each other). Turning
    // normals to agree with their neighbours' instead crosses such parts
    // and flips whole regions of one view against the other.
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& p : cloud.points_) centre += p;
    centre /= static_cast<double>(std::max<size_t>(1, cloud.points_.size()));
    for (size_t i = 0; i < cloud.points_.size(); ++i) {
        if (cloud.normals_[i].dot(cloud.points_[i] - centre) < 0) cloud.normals_[i] = -cloud.normals_[i];
    }
    out->feature = open3d::pipelines::registration::ComputeFPFHFeature(
        cloud, open3d::geometry::KDTreeSearchParamHybrid(kFeatureRadius * voxel, kFeatureNeighbours));
    out->points.SetGeometry(cloud);
    out->features.SetFeature(*out->feature);
    return out;
}

namespace {

// The share of `from`'s points within `distance` of a point of `to` that
// faces the same way, after `pose`.
double shareNear(const CoarseView& from, const CoarseView& to, const Rigid& pose, double distance) {
    if (from.cloud.points_.empty()) return 0.0;
    std::vector<int> index(1);
    std::vector<double> squared(1);
    size_t near = 0;
    for (size_t i = 0; i < from.cloud.points_.size(); ++i) {
        if (to.points.SearchKNN(moved(pose, from.cloud.points_[i]), 1, index, squared) != 1 ||
            squared[0] > distance * distance)
            continue;
        const Eigen::Vector3d normal = pose.topLeftCorner<3, 3>() * from.cloud.normals_[i];
        near += normal.dot(to.cloud.normals_[static_cast<size_t>(index[0])]) >= kFacingCosine;
    }
    return static_cast<double>(near) / static_cast<double>(from.cloud.points_.size());
}

// Each of a's points' nearest in b's features.
std::vector<int> nearestFeatures(const CoarseView& a, const CoarseView& b) {
    const Eigen::MatrixXd& data = a.feature->data_;
    std::vector<int> nearest(static_cast<size_t>(data.cols()), -1);
    std::vector<int> index(1);
    std::vector<double> squared(1);
    for (Eigen::Index i = 0; i < data.cols(); ++i) {
        const Eigen::VectorXd query = data.col(i);
        if (b.features.SearchKNN(query, 1, index, squared) == 1) nearest[static_cast<size_t>(i)] = index[0];
    }
    return nearest;
}

}  // namespace

double coarseOverlap(const CoarseView& from, const CoarseView& to, double voxel, uint64_t seed) {
    if (from.cloud.points_.size() < 3 || to.cloud.points_.size() < 3) return 0.0;
    // Matches: each from point's nearest feature in to, kept where it is
    // mutual unless too few are.
    const std::vector<int> forward = nearestFeatures(from, to);
    const std::vector<int> backward = nearestFeatures(to, from);
    Points a, b;
    for (size_t i = 0; i < forward.size(); ++i) {
        const int j = forward[i];
        if (j >= 0 && backward[static_cast<size_t>(j)] == static_cast<int>(i)) {
            a.push_back(from.cloud.points_[i]);
            b.push_back(to.cloud.points_[static_cast<size_t>(j)]);
        }
    }
    if (a.size() < kFewestMutual) {
        a.clear();
        b.clear();
        for (size_t i = 0; i < forward.size(); ++i) {
            if (forward[i] < 0) continue;
            a.push_back(from.cloud.points_[i]);
            b.push_back(to.cloud.points_[static_cast<size_t>(forward[i])]);
        }
    }
    if (a.size() < 3) return 0.0;
    const double inlier = kInlierDistance * voxel;
    // Stops once the pose cannot beat `beat`: the same best, sooner.
    const auto inliers = [&](const Rigid& pose, size_t beat) {
        size_t count = 0;
        for (size_t k = 0; k < a.size() && count + (a.size() - k) > beat; ++k)
            count += (moved(pose, a[k]) - b[k]).squaredNorm() <= inlier * inlier;
        return count;
    };
    std::mt19937_64 generator(mixed(seed));
    Rigid best = Rigid::Identity();
    size_t bestCount = 0;
    Points sa(3), sb(3);
    for (int iteration = 0; iteration < kRansacIterations; ++iteration) {
        size_t k[3];
        for (size_t& at : k) at = static_cast<size_t>(generator() % a.size());
        if (k[0] == k[1] || k[1] == k[2] || k[0] == k[2]) continue;
        bool rigid = true;
        for (int e = 0; e < 3 && rigid; ++e) {
            const size_t p = k[e], q = k[(e + 1) % 3];
            const double da = (a[p] - a[q]).norm(), db = (b[p] - b[q]).norm();
            rigid = da > voxel && db > voxel && std::min(da, db) >= kEdgeSimilarity * std::max(da, db);
        }
        if (!rigid) continue;
        for (int e = 0; e < 3; ++e) sa[size_t(e)] = a[k[e]], sb[size_t(e)] = b[k[e]];
        const Rigid pose = fit(sa, sb);
        const size_t count = inliers(pose, bestCount);
        if (count > bestCount) bestCount = count, best = pose;
    }
    if (bestCount < 3) return 0.0;
    // A few nearest-point refits, the first reaching 3 voxels and the rest
    // 1.5, so that a pose a voxel off does not read as little overlap.
    std::vector<int> index(1);
    std::vector<double> squared(1);
    for (int iteration = 0; iteration < kRefineIterations; ++iteration) {
        const double reach = (iteration == 0 ? kRefineDistance : kInlierDistance) * voxel;
        Points pa, pb;
        for (const Eigen::Vector3d& p : from.cloud.points_) {
            const Eigen::Vector3d q = moved(best, p);
            if (to.points.SearchKNN(q, 1, index, squared) == 1 && squared[0] <= reach * reach) {
                pa.push_back(p);
                pb.push_back(to.cloud.points_[static_cast<size_t>(index[0])]);
            }
        }
        if (pa.size() < 3) break;
        best = fit(pa, pb);
    }
    const double there = shareNear(from, to, best, inlier);
    const double back = shareNear(to, from, best.inverse(), inlier);
    return 0.5 * (there + back);
}

}  // namespace cloudreg::merge
