#pragma once

#include <cstdint>

#include "cloudreg/Registration.h"
#include "distance/DistanceGrid.h"
#include "registration/ModelData.h"

namespace cloudreg {

class ParallelRunner;

// What turns a bound on the grid's distances into one on the exact distances
// to the model's points (SearchSettings::strict).
//
// The margin m: a lookup reads the cell whose centre is nearest to the point
// (at most half a cell's diagonal h away), and the cell holds the length to
// the nearest cell centre that holds a model point (each model point is at
// most h from its cell's centre), as the propagation found it (at most its
// measured excess e above the exact length). So for a point p inside the
// grid, the lookup g and the exact distance d satisfy g <= d + 2h + e. A
// point that snaps to the lowest cell from just below the grid keeps this:
// the model lies on the grid's side of that face, so moving the point onto
// the face only brings it closer to every model point, and there it is
// within h of the same cell. m adds a hundred-thousandth of the grid's side
// for the rounding of single-precision lookups, radii and rotated points,
// which stays below a millionth of it.
//
// Outside the grid the lookup is the border cell's distance plus the way to
// it, g = o + b. The border point q nearest to p is its projection onto the
// grid's cube, so for every model point x (inside the cube) |p - x|^2 >=
// |p - q|^2 + |q - x|^2, whence d >= ((|p - q|) + d(q)) / sqrt 2 >= (o - h +
// b - m) / sqrt 2: the snap moves the overshoot o by at most h, and d(q) >= b
// - m as for any point inside. A lower bound therefore takes min(g, (g - h -
// m) / sqrt 2 + m), which exceeds d by at most m.
//
// The certificate: every per-point distance of a bound exceeds the exact one
// by at most m, so for the K counted points the root of the sum of squares
// exceeds the exact root by at most m sqrt K (triangle inequality of the
// K-vectors; the trimmed selection keeps the same points for both, since
// lowering each by m keeps their order). The float sums of the search lie at
// most a relative (K + 2) 2^-24 above the sums of their terms, which the
// bound divides out first.

// m for `model`, worked out once per model: for a propagated grid e is
// measured (largestLatticeExcess) with `runner`; an exact grid has none, and
// e is only what rounding its lengths to float can add (exactGridExcess).
// Throws InvalidSetting ("strict") when a model point lies beyond the
// outermost cell centres (an expand factor of 1 or less).
double strictMargin(const ModelData& model, const ParallelRunner& runner);

// The most by which a cell of a grid built with DistanceMethod::Exact can
// exceed the exact distance between its centre and the nearest seeded cell
// centre: two roundings to single precision of a length no longer than the
// grid's diagonal, a few ten-millionths of the grid's side.
double exactGridExcess(const DistanceGrid& grid);

// The lowering of lookups outside the grid for a margin m.
DistanceGrid::OutsideLowering outsideLoweringFor(const DistanceGrid& grid, double margin);

// Half the space diagonal of one cell, in model units.
double halfCellDiagonal(const DistanceGrid& grid);

// The trimmed sum of squared exact distances of the data moved by `pose` to
// their nearest model points (the kd-tree's nearest, measured in double),
// over the `inliers` smallest.
double exactTrimmedError(const ModelData& model, const Point3* data, int32_t count, int32_t inliers,
                         const Pose& pose);

// (sqrt(bound) - m sqrt K)^2 with the search's rounding divided out, or 0.
double exactLowerBound(float provenLowerBound, int32_t inliers, double margin);

}  // namespace cloudreg
