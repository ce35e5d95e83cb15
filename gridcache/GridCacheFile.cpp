#include "gridcache/GridCacheFile.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace cloudreg {

Model modelThroughCacheFile(const std::string& file, std::vector<Point3>& points, const GridSettings& grid,
                            const std::function<Model(std::vector<Point3>&)>& build,
                            const std::function<void(const Model&)>& keep,
                            const std::function<void(const std::string& whyNot)>& unusable, bool& loaded) {
    loaded = false;
    // A file that is not there (its folder neither, or a file in the folder's
    // place), or that goes between this look and the read, is a first run.
    std::error_code unknown;
    if (std::filesystem::status(file, unknown).type() != std::filesystem::file_type::not_found) {
        std::string whyNot;
        std::optional<Model> model = Model::loadGrid(file, points, grid, &whyNot);
        if (model) {
            loaded = true;
            return std::move(*model);
        }
        if (whyNot != "does not exist") {
            unusable(whyNot);
        }
    }
    Model built = build(points);
    keep(built);
    return built;
}

}  // namespace cloudreg
