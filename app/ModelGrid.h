#pragma once

#include <string>
#include <vector>

#include "cloudreg/Model.h"
#include "cloudreg/Point3.h"
#include "cloudreg/Settings.h"

namespace cloudreg {

// The model's grid built, with the line that times it.
Model buildModel(std::vector<Point3>& points, const GridSettings& grid);

// The model's grid read from the cache file when that holds the grid of these
// points and settings, otherwise built and kept there for the next run. A
// file that is there but cannot be used, and a cache that cannot be written,
// each cost one warning line and nothing else: the run is that of a build.
// A missing file is the first run and says nothing.
Model modelThroughCache(const std::string& cacheFile, std::vector<Point3>& points, const GridSettings& grid);

}  // namespace cloudreg
