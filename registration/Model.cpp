#include "cloudreg/Model.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

#include "cloudreg/Error.h"
#include "registration/CloudCheck.h"
#include "registration/ModelData.h"

namespace cloudreg {

namespace {

double processorSecondsSince(std::clock_t start) {
    return static_cast<double>(std::clock() - start) / static_cast<double>(CLOCKS_PER_SEC);
}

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
    }
}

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

Model::Model(const Point3* points, size_t count, const GridSettings& grid) : Model(checkedCopy(points, count), grid) {}

Model::Model(std::vector<Point3> points, const GridSettings& grid) {
    checkPoints(points.data(), points.size());
    checkGridSettings(grid);
    const std::clock_t start = std::clock();
    auto built = std::make_shared<ModelData>(std::move(points), grid);
    built->buildSeconds = processorSecondsSince(start);
    data_ = std::move(built);
}

size_t Model::size() const { return data_->points.size(); }

const GridSettings& Model::gridSettings() const { return data_->settings; }

Model::GridGeometry Model::gridGeometry() const {
    const DistanceGrid& grid = data_->grid;
    return GridGeometry{{grid.xMin, grid.yMin, grid.zMin}, grid.xMax - grid.xMin, 1.0 / grid.scale};
}

double Model::buildSeconds() const { return data_->buildSeconds; }

}  // namespace cloudreg
