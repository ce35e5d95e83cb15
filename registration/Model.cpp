#include "cloudreg/Model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_set>
#include <utility>

#include "cloudreg/Error.h"
#include "cloudreg/Registration.h"
#include "registration/CloudCheck.h"
#include "registration/ModelData.h"
#include "registration/ProcessorTime.h"
#include "distance/DistanceGrid.h"

namespace cloudreg {

namespace {

std::vector<Point3> checkedCopy(const Point3* points, size_t count) {
    if (points == nullptr) {
        Model::checkPoints(points, count);
    }
    return std::vector<Point3>(points, points + count);
}

// The grid settings go into the grid before the build; the tree is built
// second, over the points the ModelData keeps, so it never refers to a copy
// that moves.
const std::vector<Point3>& buildGrid(DistanceGrid& grid, const std::vector<Point3>& points,
                                     const GridSettings& settings) {
    grid.gridSize = settings.gridSize;
    grid.expandFactor = settings.expandFactor;
    grid.method = settings.method;
    grid.build(points.data(), static_cast<int>(points.size()), resolveThreadCount(settings.threads));
    return points;
}

}  // namespace

ModelData::ModelData(std::vector<Point3> modelPoints, const GridSettings& gridSettings)
    : settings(gridSettings),
      points(std::move(modelPoints)),
      grid(),
      tree(buildGrid(grid, points, settings).data(), points.size()) {}

void checkCloud(const char* cloud, const Point3* points, size_t count) {
    if (count == 0 || points == nullptr) {
        throw InvalidCloud(cloud, "it holds no points");
    }
    if (count > static_cast<size_t>(INT32_MAX)) {
        throw InvalidCloud(cloud, "it holds more than 2147483647 points");
    }
    for (size_t i = 0; i < count; ++i) {
        const Point3& p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            throw InvalidCloud(cloud, "point " + std::to_string(i + 1) + " has a coordinate that is not finite");
        }
        // Squared distances are summed in single precision over every
        // point; with every coordinate (and every translation, see the
        // settings check) within 1e12 no such sum can overflow. A point at
        // 1e20 overflows already in its own squared length, after which no
        // bound prunes anything and the search never ends.
        if (std::fabs(p.x) > kLargestCoordinate || std::fabs(p.y) > kLargestCoordinate ||
            std::fabs(p.z) > kLargestCoordinate) {
            throw InvalidCloud(cloud, "point " + std::to_string(i + 1) +
                                          " has a coordinate beyond 1e12 in magnitude, where squared distances "
                                          "summed in single precision could overflow");
        }
    }
}

void checkDataPoints(const Point3* data, size_t count) { checkCloud("data", data, count); }

namespace {

// The index of the point farthest from the points' mean: the likely culprit
// when a few points stretch a cloud's box far beyond the rest.
size_t farthestFromMean(const Point3* points, size_t count) {
    double mean[3] = {0.0, 0.0, 0.0};
    for (size_t i = 0; i < count; ++i) {
        mean[0] += points[i].x / static_cast<double>(count);
        mean[1] += points[i].y / static_cast<double>(count);
        mean[2] += points[i].z / static_cast<double>(count);
    }
    size_t farthest = 0;
    double farthestSquared = -1.0;
    for (size_t i = 0; i < count; ++i) {
        const double dx = points[i].x - mean[0], dy = points[i].y - mean[1], dz = points[i].z - mean[2];
        const double squared = dx * dx + dy * dy + dz * dz;
        if (squared > farthestSquared) {
            farthestSquared = squared;
            farthest = i;
        }
    }
    return farthest;
}

// The model's points must fall into at least this many distinct cells, or
// fewer when the model cannot fill them: as many as it has distinct points,
// or half the cells its grown bounding box spans (gridSize / expandFactor
// across its widest axis, cubed) on a grid deliberately that coarse. With
// fewer the cells cannot tell its points apart, nearly every distance reads
// 0 and the run would report error 0 for whatever pose it tried first; a
// single point far from the rest does this to any grid size.
constexpr size_t kFewestOccupiedCells = 8;

std::string coordinatesOf(const Point3& p) {
    char text[96];
    std::snprintf(text, sizeof text, "(%g, %g, %g)", static_cast<double>(p.x), static_cast<double>(p.y),
                  static_cast<double>(p.z));
    return text;
}

double widestExtent(const Point3* points, size_t count, size_t skipped) {
    double low[3] = {INFINITY, INFINITY, INFINITY};
    double high[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (size_t i = 0; i < count; ++i) {
        if (i == skipped) continue;
        const double xyz[3] = {points[i].x, points[i].y, points[i].z};
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], xyz[a]);
            high[a] = std::max(high[a], xyz[a]);
        }
    }
    return std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
}

}  // namespace


void Model::checkPoints(const Point3* points, size_t count) {
    checkCloud("model", points, count);
    // The grid is fitted around the model's bounding box; points that all
    // coincide leave that box, and so the grid, without extent.
    const Point3& first = points[0];
    for (size_t i = 1; i < count; ++i) {
        const Point3& p = points[i];
        if (p.x != first.x || p.y != first.y || p.z != first.z) {
            return;
        }
    }
    throw InvalidCloud("model", "all points coincide, so the distance grid would have no extent");
}

void Model::checkPoints(const Point3* points, size_t count, const GridSettings& settings) {
    checkPoints(points, count);
    checkGridSettings(settings);
    // The cube the build fits around the points, and the cell of each point
    // as a lookup finds it; only the geometry, no cell is allocated.
    DistanceGrid geometry;
    geometry.gridSize = settings.gridSize;
    double low[3] = {points[0].x, points[0].y, points[0].z};
    double high[3] = {low[0], low[1], low[2]};
    for (size_t i = 1; i < count; ++i) {
        const double xyz[3] = {points[i].x, points[i].y, points[i].z};
        for (int a = 0; a < 3; ++a) {
            if (xyz[a] < low[a]) low[a] = xyz[a];
            if (xyz[a] > high[a]) high[a] = xyz[a];
        }
    }
    double centre[3];
    double side = 0.0;
    for (int a = 0; a < 3; ++a) {
        centre[a] = (high[a] + low[a]) * 0.5;
        const double half = (high[a] - centre[a]) * settings.expandFactor;
        side = std::max(side, (half + centre[a]) - (centre[a] - half));
    }
    const std::string where = " of the " + std::to_string(settings.gridSize) + "^3 grid";
    if (!(side > 0.0) || !std::isfinite(static_cast<double>(settings.gridSize) / side)) {
        throw InvalidCloud("model",
                           "its extent times distTransExpandFactor leaves the grid" + where + " without extent");
    }
    geometry.xMin = centre[0] - side * 0.5;
    geometry.yMin = centre[1] - side * 0.5;
    geometry.zMin = centre[2] - side * 0.5;
    geometry.scale = static_cast<double>(settings.gridSize) / side;

    const double across = static_cast<double>(settings.gridSize) / settings.expandFactor;
    const double boxCells = std::floor(across * across * across / 2.0);
    size_t required = kFewestOccupiedCells;
    if (boxCells < static_cast<double>(required)) {
        required = boxCells < 1.0 ? 1 : static_cast<size_t>(boxCells);
    }
    std::unordered_set<uint64_t> cells;
    for (size_t i = 0; i < count && cells.size() < required; ++i) {
        const DistanceGrid::GridIndex cell = geometry.indexOfPoint(points[i].x, points[i].y, points[i].z);
        if (geometry.contains(cell)) {
            cells.insert((static_cast<uint64_t>(cell.i) << 32) | (static_cast<uint64_t>(cell.j) << 16) |
                         static_cast<uint64_t>(cell.k));
        }
    }
    if (cells.size() >= required) {
        return;
    }
    // Fewer distinct points than the limit are enough when each has its cell.
    std::vector<Point3> distinct(points, points + count);
    const auto order = [](const Point3& a, const Point3& b) {
        return a.x != b.x ? a.x < b.x : a.y != b.y ? a.y < b.y : a.z < b.z;
    };
    std::sort(distinct.begin(), distinct.end(), order);
    const auto same = [](const Point3& a, const Point3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; };
    const size_t distinctCount =
        static_cast<size_t>(std::unique(distinct.begin(), distinct.end(), same) - distinct.begin());
    if (cells.size() >= distinctCount) {
        return;
    }
    // The likely cause: one point so far from the rest that the box around
    // all of them is many times the box around the others.
    const size_t farthest = farthestFromMean(points, count);
    const std::string problem = "its points fall into only " + std::to_string(cells.size()) + " cells" + where +
                                ", too coarse to tell them apart";
    if (count > 2 && widestExtent(points, count, farthest) * 4.0 < widestExtent(points, count, count)) {
        throw InvalidCloud("model", problem + ": point " + std::to_string(farthest + 1) + " at " +
                                        coordinatesOf(points[farthest]) + " lies far from the rest");
    }
    throw InvalidCloud("model", problem + ": raise distTransSize or lower distTransExpandFactor");
}

void checkDataPoints(const Point3* data, size_t count, const Point3* model, size_t modelCount,
                     const SearchSettings& search) {
    checkCloud("data", data, count);
    checkCloud("model", model, modelCount);
    checkDataSpan(data, count, model, modelCount, inlierCountFor(search.trimFraction, static_cast<int32_t>(count)),
                  search.mseThreshold);
}

void checkDataSpan(const Point3* data, size_t count, const Point3* model, size_t modelCount, int32_t inliers,
                   float pointTolerance) {
    // With trimming the points farthest from the model may be the ones
    // discarded, so no pose-free bound holds; without it, every point counts.
    if (inliers < static_cast<int32_t>(count)) {
        return;
    }
    // Half the data's extent beyond the model's diagonal is an error no pose
    // escapes; past 2^23 tolerances single precision cannot resolve it
    // (docs/proofs/data-span.md).
    double low[3] = {model[0].x, model[0].y, model[0].z};
    double high[3] = {low[0], low[1], low[2]};
    for (size_t i = 1; i < modelCount; ++i) {
        const double xyz[3] = {model[i].x, model[i].y, model[i].z};
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], xyz[a]);
            high[a] = std::max(high[a], xyz[a]);
        }
    }
    const double modelDiagonal = std::sqrt((high[0] - low[0]) * (high[0] - low[0]) +
                                           (high[1] - low[1]) * (high[1] - low[1]) +
                                           (high[2] - low[2]) * (high[2] - low[2]));
    const double dataExtent = widestExtent(data, count, count);
    const double gap = (dataExtent - modelDiagonal) * 0.5;
    const float tolerance = static_cast<float>(inliers) * pointTolerance;
    if (!(gap > 0.0) || !(tolerance > 0.0f)) {
        return;
    }
    const double leastError = gap * gap;
    if (leastError <= static_cast<double>(tolerance) * 8388608.0) {
        return;
    }
    // The likely cause: the point farthest from the data's mean.
    const size_t farthest = farthestFromMean(data, count);
    char numbers[512];
    std::snprintf(numbers, sizeof numbers,
                  "its points span %g where the model spans at most %g, so every pose "
                  "leaves an error of at least %g, beyond 2^23 times the stop tolerance %g (MSEThresh times %d "
                  "points) that single precision must resolve",
                  dataExtent, modelDiagonal, leastError, static_cast<double>(tolerance), inliers);
    throw InvalidCloud("data", std::string(numbers) + ": point " + std::to_string(farthest + 1) + " at " +
                                   coordinatesOf(data[farthest]) + " lies far from the rest");
}

Model::Model(const Point3* points, size_t count, const GridSettings& grid) : Model(checkedCopy(points, count), grid) {}

Model::Model(std::vector<Point3> points, const GridSettings& grid) {
    checkPoints(points.data(), points.size(), grid);
    const std::clock_t start = std::clock();
    auto built = std::make_shared<ModelData>(std::move(points), grid);
    built->buildSeconds = processorSecondsSince(start);
    data_ = std::move(built);
}

const ModelData& Model::data() const {
    if (!data_) {
        throw Error("This Model was moved from and holds no points or grid; use the Model it was moved to");
    }
    return *data_;
}

size_t Model::size() const { return data().points.size(); }

const GridSettings& Model::gridSettings() const { return data().settings; }

Model::GridGeometry Model::gridGeometry() const {
    const DistanceGrid& grid = data().grid;
    return GridGeometry{{grid.xMin, grid.yMin, grid.zMin}, grid.xMax - grid.xMin, 1.0 / grid.scale};
}

double Model::buildSeconds() const { return data().buildSeconds; }

}  // namespace cloudreg
