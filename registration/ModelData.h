#pragma once

#include <mutex>
#include <vector>

#include "cloudreg/Model.h"
#include "cloudreg/Point3.h"
#include "cloudreg/Settings.h"
#include "distance/DistanceGrid.h"
#include "registration/ModelKdTree.h"

namespace cloudreg {

// What a Model holds once built: its points, the distance grid every error
// and bound is read from, and the kd-tree of the ICP over the same points.
// Nothing in it changes after construction.
struct ModelData {
    GridSettings settings;
    std::vector<Point3> points;
    DistanceGrid grid;
    ModelKdTree tree;
    double buildSeconds = 0.0;
    // The margin of strict bounds (StrictCertificate.h), measured the first
    // time a strict registration asks for it; registrations on several
    // threads may ask at once.
    mutable std::once_flag strictMarginOnce;
    mutable double strictMargin = 0.0;

    // Builds the grid, then the tree, over `modelPoints`, which it keeps.
    ModelData(std::vector<Point3> modelPoints, const GridSettings& gridSettings);
    // Takes the grid over from `loaded` (read from a grid file built from
    // these points and settings), then builds the tree (GridCache.cpp).
    ModelData(std::vector<Point3> modelPoints, const GridSettings& gridSettings, DistanceGrid& loaded);
};

}  // namespace cloudreg
