#pragma once

// The one rule for a model grid kept in a cache file, which cloudreg
// (distTransCache) and cloudreg-align and Python's align (--grid-cache, a
// file or the user's folder) all follow; each words its messages and keeps a
// built grid its own way.

#include <functional>
#include <string>
#include <vector>

#include "cloudreg/Model.h"
#include "cloudreg/Point3.h"
#include "cloudreg/Settings.h"

namespace cloudreg {

// The model of `points` with grid settings `grid`, through the cache file
// `file`: read from it when it holds the grid of these very points and
// settings (Model::loadGrid checks), else made by `build` and handed to
// `keep`, which saves it and reports a failure as a warning of its own. A
// file that is not there is a first run and says nothing; one that is there
// but cannot be used goes to `unusable` with Model::loadGrid's reason, and
// the run goes on as a build. `loaded` says which it was. Throws what `build`
// throws.
Model modelThroughCacheFile(const std::string& file, std::vector<Point3>& points, const GridSettings& grid,
                            const std::function<Model(std::vector<Point3>&)>& build,
                            const std::function<void(const Model&)>& keep,
                            const std::function<void(const std::string& whyNot)>& unusable, bool& loaded);

}  // namespace cloudreg
