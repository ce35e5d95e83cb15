/*
 * Works out the directions a registration's panels are drawn along. principalFrame drops far
 * outliers through core, takes the mean and covariance of what is left, and turns the covariance's
 * eigenvectors into axes with fixed signs. viewDirections then picks columns of those axes as
 * right, up and towards for the entries of kViews. Where a step fails, the frame keeps its default
 * centre or axes instead of reporting an error.
 */
#include "picture/Views.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <utility>

namespace cloudreg::picture {
namespace {

using Points = std::vector<Eigen::Vector3d>;

// Needs at least one value. An even count gives the upper of the two middle values: {1, 2, 3, 10}
// gives 3. The reordering happens in the by-value copy, so the caller's distances still match
// their points by index.
double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The points the axes are fitted to: those within a few median distances of
// the coordinate-wise median. A single far outlier would otherwise turn the
// largest axis towards itself and tilt every view.
Points core(const Points& points) {
    Eigen::Vector3d centre;
    for (int k = 0; k < 3; ++k) {
        std::vector<double> coordinate;
        coordinate.reserve(points.size());
        for (const auto& p : points) coordinate.push_back(p[k]);
        centre[k] = median(std::move(coordinate));
    }
    std::vector<double> distances;
    distances.reserve(points.size());
    for (const auto& p : points) distances.push_back((p - centre).norm());
    const double reach = 4 * median(distances);
    if (!(reach > 0) || !std::isfinite(reach)) return points;  // over half the points on one spot
    Points kept;
    // More than half the distances are no larger than their median, so `kept` is not empty and
    // principalFrame can divide by its size.
    for (size_t i = 0; i < points.size(); ++i)
        if (distances[i] <= reach) kept.push_back(points[i]);
    return kept;
}

}  // namespace

Frame principalFrame(const Points& all) {
    Frame frame;
    if (all.empty()) return frame;
    const Points points = core(all);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const auto& p : points) sum += p;
    const Eigen::Vector3d centre = sum / static_cast<double>(points.size());
    if (!centre.allFinite()) return frame;
    frame.centre = centre;

    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (const auto& p : points) {
        const Eigen::Vector3d d = p - centre;
        covariance += d * d.transpose();
    }
    covariance /= static_cast<double>(points.size());
    if (!covariance.allFinite()) return frame;

    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
    if (solver.info() != Eigen::Success) return frame;
    Eigen::Matrix3d axes;
    for (int k = 0; k < 2; ++k) {
        Eigen::Vector3d axis = solver.eigenvectors().col(2 - k);  // eigenvalues come in increasing order
        Eigen::Index largest = 0;
        axis.cwiseAbs().maxCoeff(&largest);
        // An eigenvector's sign is arbitrary: (-0.9, 0.1, 0.4) becomes (0.9, -0.1, -0.4), so that
        // the solver's choice cannot turn a view round.
        if (axis[largest] < 0) axis = -axis;
        axes.col(k) = axis;
    }
    axes.col(2) = axes.col(0).cross(axes.col(1));
    if (axes.allFinite()) frame.axes = axes;
    return frame;
}

std::array<ViewDirections, 3> viewDirections(const Frame& frame) {
    std::array<ViewDirections, 3> directions;
    for (size_t i = 0; i < 3; ++i) {
        const View& view = kViews[i];
        // For the middle view, right x up is axis 0 x axis 2 = -axis 1, hence its sign of -1.
        directions[i] = {view.title, frame.axes.col(view.right), frame.axes.col(view.up),
                         view.towardsSign * frame.axes.col(view.towards)};
    }
    return directions;
}

}  // namespace cloudreg::picture
