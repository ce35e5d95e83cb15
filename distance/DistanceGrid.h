#pragma once

#include <cstddef>
#include <cstdint>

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
    // The cell records, cell (i, j, k) at cells.slices[k][j][i]. The build
    // does not fill them: it propagates in a working volume laid out for its
    // scans (PropagationVolume.h) and keeps only the distances below, so this
    // array stays empty and costs nothing.
    CellArray3D cells;

    // What the lookups read: each cell's distance in model units, 4 bytes a
    // cell, cell (i, j, k) at distances[(i * gridSize + j) * gridSize + k].
    float* distances = nullptr;

    DistanceGrid() = default;
    DistanceGrid(const DistanceGrid&) = delete;
    DistanceGrid& operator=(const DistanceGrid&) = delete;
    ~DistanceGrid();

    // Fits the cube around the `count` model points, seeds, propagates and
    // converts the lengths to model units. Needs count > 0, 0 < gridSize <=
    // 32767 and a cube side other than 0; a build that breaks these ends the
    // process with one line on standard error, as does running out of memory.
    void build(const double* xs, const double* ys, const double* zs, int count);

    // Distance to the model of any point; points outside the grid get the
    // distance of the nearest border cell plus their distance to it.
    float distanceAt(float x, float y, float z) const {
        const int n = gridSize;
        const int i = indexOf((static_cast<double>(x) - xMin) * scale + 0.5);
        const int j = indexOf((static_cast<double>(y) - yMin) * scale + 0.5);
        const int k = indexOf((static_cast<double>(z) - zMin) * scale + 0.5);
        // One unsigned comparison per axis also rejects negative indices.
        if (static_cast<unsigned>(i) < static_cast<unsigned>(n) && static_cast<unsigned>(j) < static_cast<unsigned>(n) &&
            static_cast<unsigned>(k) < static_cast<unsigned>(n)) {
            return distances[cellOf(i, j, k)];
        }
        return distanceOutside(i, j, k);
    }

    // The index of a coordinate along one axis, given its offset from the
    // lower bound in cells plus one half: truncated toward zero, so the nearest
    // cell point wins and a coordinate exactly halfway goes to the higher index.
    //
    // The value is first clamped to the range of a 32-bit integer. Every index
    // that fits is unchanged (a value just beyond either end truncates to the
    // end anyway), while a huge or infinite coordinate saturates instead of
    // reaching an undefined conversion, and the overshoot arithmetic on the
    // result cannot overflow. A NaN compares false and lands on the lowest
    // index, so a point with an undefined coordinate is as far from the grid as
    // a point can be, and the trimmed error treats it as an outlier.
    static int indexOf(double position) {
        constexpr double lowest = -2147483648.0;
        constexpr double highest = 2147483647.0;
        if (!(position >= lowest)) {
            return INT32_MIN;
        }
        if (position > highest) {
            return INT32_MAX;
        }
        return static_cast<int>(position);
    }

private:
    size_t cellOf(int i, int j, int k) const {
        const size_t n = static_cast<size_t>(gridSize);
        return (static_cast<size_t>(i) * n + static_cast<size_t>(j)) * n + static_cast<size_t>(k);
    }

    // The lookup of a point whose index falls outside the grid along at least
    // one axis: kept out of line, since only such points pay for a square root.
    float distanceOutside(int i, int j, int k) const;
};
