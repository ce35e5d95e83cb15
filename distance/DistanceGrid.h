#pragma once

#include <cstddef>
#include <cstdint>

#include "cloudreg/Point3.h"
#include "cloudreg/Settings.h"
#include "threads/Parallel.h"

namespace cloudreg {

class PropagationVolume;

// A cubic grid of gridSize^3 cells over the model cloud; each cell holds the
// distance, in model units, to the nearest cell that holds a model point:
// the way the propagation found, or the exact one (see DistanceMethod).
class DistanceGrid {
public:
    int gridSize = 0;                                     // cells per axis
    double scale = 0.0;                                   // cells per model unit
    double expandFactor = 0.0;                            // applied to the half extents of the model's bounding box
    DistanceMethod method = DistanceMethod::Propagation;  // how build finds the distances
    double xMin = 0.0, xMax = 0.0;
    double yMin = 0.0, yMax = 0.0;
    double zMin = 0.0, zMax = 0.0;
    // What the lookups read: each cell's distance in model units, 4 bytes a
    // cell, cell (i, j, k) at distances[(i * gridSize + j) * gridSize + k].
    float* distances = nullptr;

    DistanceGrid() = default;
    DistanceGrid(const DistanceGrid&) = delete;
    DistanceGrid& operator=(const DistanceGrid&) = delete;
    ~DistanceGrid();

    // Fits the cube around the `count` model points, seeds, propagates (or,
    // for the exact method, transforms; see ExactDistanceTransform.h) and
    // converts the lengths to model units. The float coordinates are widened
    // to double as they are read. Needs count > 0, 0 < gridSize <= 32767 and a
    // cube side other than 0; a build that breaks these throws cloudreg::Error
    // ("Cannot build the distance grid: the model has no points") and leaves
    // the grid as it was. Running out of memory throws cloudreg::OutOfMemory
    // and leaves the grid without distances (distances is null): it must be
    // built again before a lookup.
    //
    // `threads` (at least 1; resolveThreadCount in threads/Parallel.h turns a
    // setting of 0 into every processor) share the fill, the propagation's
    // passes (see PropagationVolume::propagate) and the conversion, or the
    // exact transform's planes; every cell is the same, bit for bit, whatever
    // the count. With 1 no thread is started.
    void build(const Point3* points, int count, int threads = 1);

    // The cell indices of a point, one per axis; those of a point outside the
    // grid lie outside 0 .. gridSize - 1 (see indexOf).
    struct GridIndex {
        int i, j, k;
    };

    // The cell of a point: along each axis the offset from the lower bound,
    // in cells, plus one half, the coordinate widened to double first.
    GridIndex indexOfPoint(float x, float y, float z) const {
        return GridIndex{indexOf((static_cast<double>(x) - xMin) * scale + 0.5),
                         indexOf((static_cast<double>(y) - yMin) * scale + 0.5),
                         indexOf((static_cast<double>(z) - zMin) * scale + 0.5)};
    }

    // Whether the cell lies inside the grid. One unsigned comparison per axis
    // also rejects negative indices.
    bool contains(const GridIndex& cell) const {
        return static_cast<unsigned>(cell.i) < static_cast<unsigned>(gridSize) &&
               static_cast<unsigned>(cell.j) < static_cast<unsigned>(gridSize) &&
               static_cast<unsigned>(cell.k) < static_cast<unsigned>(gridSize);
    }

    // Where cell (i, j, k) of the grid sits in `distances`.
    size_t cellOf(int i, int j, int k) const {
        const size_t n = static_cast<size_t>(gridSize);
        return (static_cast<size_t>(i) * n + static_cast<size_t>(j)) * n + static_cast<size_t>(k);
    }
    size_t cellOf(const GridIndex& cell) const { return cellOf(cell.i, cell.j, cell.k); }

    // Distance to the model of any point; points outside the grid get the
    // distance of the nearest border cell plus their distance to it.
    float distanceAt(float x, float y, float z) const {
        const GridIndex cell = indexOfPoint(x, y, z);
        if (contains(cell)) {
            return distances[cellOf(cell)];
        }
        return distanceOutside(cell.i, cell.j, cell.k);
    }

    // How a lower bound that must hold for the exact distances to the model's
    // points takes a point outside the grid: the plain lookup (the border
    // cell's distance plus the way to it) can exceed that distance by up to a
    // factor of sqrt 2, since the way out and the way on to the model meet at
    // a right angle or wider. `factor` and `shift` turn it into a value that
    // exceeds the exact distance by no more than the margin a point inside
    // the grid has (see registration/StrictCertificate.h); {1, 0} leaves
    // every lookup as it is.
    struct OutsideLowering {
        float factor = 1.0f;
        float shift = 0.0f;
    };

    // distanceAt, with a point outside the grid given min(d, factor * d + shift)
    // instead of its lookup d. Points inside read the same cell as distanceAt.
    float lowerDistanceAt(float x, float y, float z, const OutsideLowering& outside) const {
        const GridIndex cell = indexOfPoint(x, y, z);
        if (contains(cell)) {
            return distances[cellOf(cell)];
        }
        const float d = distanceOutside(cell.i, cell.j, cell.k);
        const float lowered = outside.factor * d + outside.shift;
        return lowered < d ? lowered : d;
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
    // Each cell's squared length in cells, from the volume, as a distance in
    // model units, plane by plane.
    void convertLengths(const PropagationVolume& volume, const ParallelRunner& runner);

    // The lookup of a point whose index falls outside the grid along at least
    // one axis: kept out of line, since only such points pay for a square root.
    float distanceOutside(int i, int j, int k) const;
};

}  // namespace cloudreg
