// A model's grid kept in a file (distance/GridFile.h): saved after a build,
// loaded in place of one when the file was built from the same points and
// grid settings.

#include <ctime>
#include <string>
#include <utility>

#include "cloudreg/Error.h"
#include "cloudreg/Model.h"
#include "distance/GridFile.h"
#include "registration/ProcessorTime.h"
#include "registration/ModelData.h"

namespace cloudreg {

namespace {

// The grid goes in before the tree is built, as for a build.
const std::vector<Point3>& adoptGrid(DistanceGrid& grid, DistanceGrid& loaded, const std::vector<Point3>& points) {
    moveGrid(loaded, grid);
    return points;
}

GridFileKey keyOf(const std::vector<Point3>& points, const GridSettings& settings) {
    return gridFileKey(points.data(), points.size(), settings.gridSize, settings.expandFactor, settings.method);
}

}  // namespace

ModelData::ModelData(std::vector<Point3> modelPoints, const GridSettings& gridSettings, DistanceGrid& loaded)
    : settings(gridSettings),
      points(std::move(modelPoints)),
      grid(),
      tree(adoptGrid(grid, loaded, points).data(), points.size()) {}

void Model::saveGrid(const std::string& file) const {
    const std::string problem = writeGridFile(file, keyOf(data().points, data().settings), data().grid);
    if (!problem.empty()) {
        throw Error("Cannot write grid cache '" + file + "': " + problem);
    }
}

std::optional<Model> Model::loadGrid(const std::string& file, std::vector<Point3>& points, const GridSettings& grid,
                                     std::string* whyNot) {
    checkPoints(points.data(), points.size(), grid);
    const std::clock_t start = std::clock();
    DistanceGrid loaded;
    const std::string problem = readGridFile(file, keyOf(points, grid), loaded);
    if (!problem.empty()) {
        if (whyNot != nullptr) {
            *whyNot = problem;
        }
        return std::nullopt;
    }
    auto data = std::make_shared<ModelData>(std::move(points), grid, loaded);
    points.clear();
    data->buildSeconds = processorSecondsSince(start);
    if (whyNot != nullptr) {
        whyNot->clear();
    }
    return Model(std::move(data));
}

}  // namespace cloudreg
