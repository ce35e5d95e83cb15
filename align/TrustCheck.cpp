/*
 * Measures how a point cloud spreads, counts its distinct points and words the warning for points
 * on a line. The spread comes from the eigenvalues of the covariance about the centroid, and
 * lineWarning prints the direction that spreadOf stored.
 */
#include "align/TrustCheck.h"

#include <Eigen/Eigenvalues>
#include <cmath>
#include <cstdio>
#include <vector>

namespace cloudreg::align {

Spread spreadOf(const double* xyz, size_t count, double scale) {
    Spread spread;
    if (count == 0) {
        return spread;
    }
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (size_t i = 0; i < count; ++i) mean += scale * Eigen::Vector3d(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
    mean /= static_cast<double>(count);
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (size_t i = 0; i < count; ++i) {
        const Eigen::Vector3d d = scale * Eigen::Vector3d(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]) - mean;
        covariance += d * d.transpose();
    }
    covariance /= static_cast<double>(count);
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
    const Eigen::Vector3d& values = solver.eigenvalues();  // ascending
    // Rounding can leave an eigenvalue that should be 0 slightly negative, and its square root
    // would be NaN; fmax lifts it to 0.
    spread.widest = std::sqrt(std::fmax(values[2], 0.0));
    if (!(spread.widest > 0.0) || !std::isfinite(spread.widest)) {
        return spread;
    }
    for (int a = 0; a < 3; ++a) {
        // The widest axis passes its own test, so rank is at least 1 from here; with widest 2,
        // another axis counts only above an RMS spread of 2e-5.
        if (std::sqrt(std::fmax(values[a], 0.0)) > kFlatAxis * spread.widest) ++spread.rank;
    }
    const Eigen::Vector3d axis = solver.eigenvectors().col(2);
    for (int a = 0; a < 3; ++a) spread.direction[a] = axis[a];
    return spread;
}

size_t distinctPoints(const double* xyz, size_t count, size_t most) {
    std::vector<const double*> seen;
    // Stopping at the limit bounds the pairwise comparisons by count times most, so a small limit
    // stays cheap on a large cloud.
    for (size_t i = 0; i < count && seen.size() < most; ++i) {
        const double* p = xyz + 3 * i;
        bool repeated = false;
        for (const double* q : seen) {
            if (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) {
                repeated = true;
                break;
            }
        }
        if (!repeated) seen.push_back(p);
    }
    return seen.size();
}

std::string lineWarning(const char* cloud, const Spread& spread) {
    char direction[96];
    std::snprintf(direction, sizeof direction, "(%.3f, %.3f, %.3f)", spread.direction[0], spread.direction[1],
                  spread.direction[2]);
    return std::string("the ") + cloud + "'s points lie on a line (direction " + direction +
           "): the rotation about that line is undetermined, any turn about it fits alike";
}

}  // namespace cloudreg::align
