#include "registration/StrictCertificate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "cloudreg/Error.h"
#include "distance/LatticeExcess.h"
#include "threads/Parallel.h"

namespace cloudreg {

namespace {

constexpr double kUnitRoundoff = 1.0 / 16777216.0;  // 2^-24: single precision
constexpr double kRoundingShareOfSide = 1e-5;

}  // namespace

double halfCellDiagonal(const DistanceGrid& grid) { return 0.8660254037844387 / grid.scale; }

namespace {

// Whether every model point lies within the cube spanned by the cell
// centres, which the argument for points outside the grid needs: an expand
// factor of 1 or less leaves the outermost points beyond it.
bool modelWithinCellCentres(const ModelData& model) {
    const DistanceGrid& grid = model.grid;
    const double last = static_cast<double>(grid.gridSize - 1);
    const auto within = [&](float coordinate, double low) {
        const double offset = (static_cast<double>(coordinate) - low) * grid.scale;
        return offset >= 0.0 && offset <= last;
    };
    return std::all_of(model.points.begin(), model.points.end(), [&](const Point3& p) {
        return within(p.x, grid.xMin) && within(p.y, grid.yMin) && within(p.z, grid.zMin);
    });
}

}  // namespace

double exactGridExcess(const DistanceGrid& grid) {
    // Each cell is the exact length rounded to float, then divided by the
    // scale in double and rounded to float again: at most (1 + 2^-24)^2 times
    // the exact distance, itself at most the grid's diagonal.
    const double side = static_cast<double>(grid.gridSize) / grid.scale;
    return 2.0 * (1.0 + kUnitRoundoff) * kUnitRoundoff * 1.7320508075688773 * side;
}

double strictMargin(const ModelData& model, const ParallelRunner& runner) {
    std::call_once(model.strictMarginOnce, [&] {
        const DistanceGrid& grid = model.grid;
        if (!modelWithinCellCentres(model)) {
            model.strictMargin = std::nan("");
            return;
        }
        const double side = static_cast<double>(grid.gridSize) / grid.scale;
        const double excess = grid.method == DistanceMethod::Exact ? exactGridExcess(grid)
                                                                   : largestLatticeExcess(grid, runner);
        model.strictMargin = excess + 2.0 * halfCellDiagonal(grid) + kRoundingShareOfSide * side;
    });
    if (std::isnan(model.strictMargin)) {
        throw InvalidSetting("strict", "true", "the grid's expand factor must leave every model point inside the grid");
    }
    return model.strictMargin;
}

DistanceGrid::OutsideLowering outsideLoweringFor(const DistanceGrid& grid, double margin) {
    const double rootHalf = 0.70710678118654752;
    // Both rounded down, so that the lowered value never rises above (g - h - m) / sqrt 2 + m.
    const float factor = std::nextafter(static_cast<float>(rootHalf), 0.0f);
    const double shift = margin * (1.0 - rootHalf) - halfCellDiagonal(grid) * rootHalf;
    const float shiftDown = std::nextafter(static_cast<float>(shift), -INFINITY);
    return DistanceGrid::OutsideLowering{factor, shiftDown};
}

double exactTrimmedError(const ModelData& model, const Point3* data, int32_t count, int32_t inliers, const Pose& pose) {
    std::vector<double> squares(static_cast<size_t>(count));
    const double(&r)[3][3] = pose.rotation;
    const double(&t)[3] = pose.translation;
    for (int32_t i = 0; i < count; ++i) {
        const Point3& p = data[i];
        double moved[3];
        for (int row = 0; row < 3; ++row) {
            moved[row] = r[row][0] * p.x + r[row][1] * p.y + r[row][2] * p.z + t[row];
        }
        const float query[3] = {static_cast<float>(moved[0]), static_cast<float>(moved[1]),
                                static_cast<float>(moved[2])};
        size_t index = 0;
        float ignored = 0.0f;
        model.tree.nearest(query, index, ignored);
        const Point3& m = model.points[index];
        const double dx = moved[0] - m.x;
        const double dy = moved[1] - m.y;
        const double dz = moved[2] - m.z;
        squares[static_cast<size_t>(i)] = dx * dx + dy * dy + dz * dz;
    }
    std::sort(squares.begin(), squares.end());
    double sum = 0.0;
    for (int32_t i = 0; i < inliers; ++i) {
        sum += squares[static_cast<size_t>(i)];
    }
    return sum;
}

double exactLowerBound(float provenLowerBound, int32_t inliers, double margin) {
    const double terms = static_cast<double>(inliers) + 2.0;
    const double growth = terms * kUnitRoundoff / (1.0 - terms * kUnitRoundoff);
    const double sum = static_cast<double>(provenLowerBound) / (1.0 + growth);
    const double root = std::sqrt(std::max(sum, 0.0)) - margin * std::sqrt(static_cast<double>(inliers));
    if (!(root > 0.0)) {
        return 0.0;
    }
    // Shaved by a few double roundings, so that the square never rounds up past the bound.
    return root * root * (1.0 - 1e-15);
}

}  // namespace cloudreg
