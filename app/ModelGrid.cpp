/*
 * Gets the model with its grid, by building it or through a cache file, and prints the processor
 * time taken. modelThroughCache hands its steps to modelThroughCacheFile as callbacks, and the
 * build step is buildModel, so a rebuild prints its usual timing line.
 */
#include "app/ModelGrid.h"

#include <ctime>
#include <iostream>
#include <utility>

#include "app/CpuTime.h"
#include "cloudreg/Error.h"
#include "gridcache/GridCacheFile.h"

namespace cloudreg {

Model buildModel(std::vector<Point3>& points, const GridSettings& grid) {
    std::cout << "Building Distance Transform..." << std::flush;
    const std::clock_t buildStart = std::clock();
    // The points are moved out of the caller's vector, so anything needed from it, such as the
    // count, must be taken before the call.
    Model built(std::move(points), grid);
    const std::clock_t buildEnd = std::clock();
    std::cout << secondsBetween(buildStart, buildEnd) << "s (CPU)" << std::endl;
    return built;
}

Model modelThroughCache(const std::string& cacheFile, std::vector<Point3>& points, const GridSettings& grid) {
    const auto build = [&grid](std::vector<Point3>& cloud) { return buildModel(cloud, grid); };
    const auto keep = [&cacheFile](const Model& built) {
        try {
            // A failed save is caught here because the model in hand is still usable; let through,
            // the error would end the run.
            built.saveGrid(cacheFile);
        } catch (const Error& unwritten) {
            std::cerr << "Warning: " << unwritten.what() << "; the grid is used but not kept" << std::endl;
        }
    };
    const auto unusable = [&cacheFile](const std::string& whyNot) {
        std::cerr << "Warning: grid cache '" << cacheFile << "' " << whyNot << "; building the grid again" << std::endl;
    };
    bool loaded = false;
    const std::clock_t loadStart = std::clock();
    Model model = modelThroughCacheFile(cacheFile, points, grid, build, keep, unusable, loaded);
    if (loaded) {
        std::cout << "Loading Distance Transform..." << secondsBetween(loadStart, std::clock()) << "s (CPU)"
                  << std::endl;
    }
    return model;
}

}  // namespace cloudreg
