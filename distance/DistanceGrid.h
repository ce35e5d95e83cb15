#pragma once

#include "distance/CellArray3D.h"

// A cubic grid of gridSize^3 cells over the model cloud; each cell holds the
// distance, in model units, to the nearest cell that holds a model point.
class DistanceGrid {
public:
    int gridSize = 0;          // cells per axis
    double scale = 0.0;        // cells per model unit
    double expandFactor = 0.0; // applied to the half extents of the model's bounding box
    double xMin = 0.0, xMax = 0.0;
    double yMin = 0.0, yMax = 0.0;
    double zMin = 0.0, zMax = 0.0;
    CellArray3D cells;         // cell (i, j, k) is cells.slices[k][j][i]

    // Fits the cube around the `count` model points, seeds, propagates and
    // converts the lengths to model units. Needs count > 0, gridSize > 0 and a
    // positive cube side.
    void build(const double* xs, const double* ys, const double* zs, int count);

    // Distance to the model of any point; points outside the grid get the
    // distance of the nearest border cell plus their distance to it.
    float distanceAt(float x, float y, float z) const;
};
