/*
 * Refines the transforms of the chosen edges in two parallel passes. The first fills one shared
 * map with a sampled cloud for every view those edges touch; the second runs ICP on each edge
 * against these clouds, which it only reads. An edge takes the new pose when ICP matched some
 * points and the pose moved no further than the limits. Otherwise its transform stays and
 * polishNote gives the reason, except that an edge without a transform is passed over silently.
 */
#include "merge/Polish.h"

#include <open3d/geometry/KDTreeSearchParam.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/Registration.h>
#include <open3d/pipelines/registration/RobustKernel.h>
#include <open3d/pipelines/registration/TransformationEstimation.h>
#include <open3d/utility/Logging.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "merge/EigenMatrix.h"
#include "merge/Formatted.h"
#include "merge/OneOpenMpThread.h"
#include "merge/ViewCloud.h"
#include "threads/Parallel.h"

namespace cloudreg::merge {

namespace {

namespace reg = open3d::pipelines::registration;

// An empty cloud gives the zero vector instead of dividing by zero.
Eigen::Vector3d centroidOf(const open3d::geometry::PointCloud& cloud) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& p : cloud.points_) sum += p;
    return cloud.points_.empty() ? sum : Eigen::Vector3d(sum / static_cast<double>(cloud.points_.size()));
}

}  // namespace

void polishEdges(const std::vector<ViewPoints>& views, std::vector<MergeEdge>& edges, const std::vector<size_t>& which,
                 double moveDegrees, double moveDistance, uint64_t seed, int threads) {
    const open3d::utility::VerbosityContextManager quiet(open3d::utility::VerbosityLevel::Error);
    // Every view an edge touches, sampled once; the targets get normals.
    std::map<int, open3d::geometry::PointCloud> clouds;
    // Serves as a set: the first pass looks only at whether a key is present. Point-to-plane ICP
    // needs normals on the target alone, so source-only views are spared the estimate.
    std::map<int, bool> target;
    for (const size_t e : which) {
        // The lookup itself creates the empty entry. All keys must exist before the jobs start,
        // since these then only find entries and fill their own, which leaves the map's structure
        // unchanged between threads.
        clouds[edges[e].from];
        clouds[edges[e].to];
        target[edges[e].to] = true;
    }
    std::vector<int> ids;
    for (const auto& [v, cloud] : clouds) ids.push_back(v);
    // Each job on one OpenMP thread of its own, so that Open3D's sums do not
    // depend on the thread count.
    const ParallelRunner runner(resolveThreadCount(threads));
    runner.forEach(static_cast<int>(ids.size()), [&](int k) {
        const OneOpenMpThread single;
        const int v = ids[size_t(k)];
        open3d::geometry::PointCloud& cloud = clouds.at(v);
        cloud = sampledCloud(views[size_t(v)], kPolishPoints, seed);
        if (target.count(v)) cloud.EstimateNormals(open3d::geometry::KDTreeSearchParamKNN(kPolishNormalNeighbours));
    });
    // The clouds must be complete by now. Each job writes to its own edge, so `which` must not
    // name an edge twice.
    runner.forEach(static_cast<int>(which.size()), [&](int k) {
        const OneOpenMpThread single;
        MergeEdge& edge = edges[which[size_t(k)]];
        if (!edge.transform) return;
        // Falls back to the RMS error, then to 0, which the next test turns down along with NaN
        // and infinity.
        const double scale = edge.inlierRms.value_or(edge.rmsError.value_or(0.0));
        if (!(scale > 0.0) || !std::isfinite(scale)) {
            edge.polishNote = "not polished: the pair gave no error to scale it by";
            return;
        }
        const open3d::geometry::PointCloud& source = clouds.at(edge.from);
        const open3d::geometry::PointCloud& destination = clouds.at(edge.to);
        const Eigen::Matrix4d start = eigenOf(*edge.transform);
        Eigen::Matrix4d pose = start;
        double fitness = 0.0;
        // The second round starts from the first one's pose: a scale of 0.02 gives a loss scale of
        // 0.02 with reach 0.06, then 0.01 with reach 0.03. The fitness kept is that of the second
        // round.
        for (const double s : {scale, 0.5 * scale}) {
            const reg::TransformationEstimationPointToPlane estimation(std::make_shared<reg::TukeyLoss>(s));
            const reg::RegistrationResult result =
                reg::RegistrationICP(source, destination, 3.0 * s, pose, estimation,
                                     reg::ICPConvergenceCriteria(1e-6, 1e-6, kPolishIterations));
            pose = result.transformation_;
            fitness = result.fitness_;
        }
        // The rotation that leads from the start to the new pose; its angle is the turn made.
        const Eigen::Matrix3d turn = start.topLeftCorner<3, 3>().transpose() * pose.topLeftCorner<3, 3>();
        const double degrees = std::fabs(Eigen::AngleAxisd(turn).angle()) * 180.0 / M_PI;
        // Measured at the centroid because translations alone mislead: turning by 1 degree about a
        // centroid 10 units from the origin changes the translation by about 0.17, yet the cloud
        // stays in place.
        const Eigen::Vector4d c = centroidOf(source).homogeneous();
        const double distance = (pose * c - start * c).head<3>().norm();
        // Stored before the decision, so a rejected edge shows its movement too.
        edge.polishDegrees = degrees;
        edge.polishDistance = distance;
        // The reach in the note is that of the second round, 3 times half the scale. The negated
        // comparisons here and below also reject NaN.
        if (!(fitness > 0.0) || !pose.allFinite()) {
            edge.polishNote = "not polished: no shared surface within " + formatted("%.3g", 1.5 * scale);
        } else if (!(degrees <= moveDegrees) || !(distance <= moveDistance)) {
            edge.polishNote = "not polished: it moved " + formatted("%.2f", degrees) + " deg and " +
                              formatted("%.3g", distance) + " (limits " + formatted("%.3g", moveDegrees) + " deg, " +
                              formatted("%.3g", moveDistance) + ")";
        } else {
            // The pair's own transform must be saved before the next line replaces it.
            edge.pairTransform = edge.transform;
            edge.transform = matrixOf(pose);
            edge.polished = true;
            edge.polishFitness = fitness;
        }
    });
}

}  // namespace cloudreg::merge
