#pragma once

#include <cstdint>

#include "cloudreg/Registration.h"
#include "distance/DistanceGrid.h"
#include "registration/ModelData.h"

namespace cloudreg {

class ParallelRunner;

// What turns a bound on the grid's distances into one on the exact distances
// to the model's points (SearchSettings::strict): a margin m by which no
// lookup (inside the grid, or lowered outside it) exceeds the exact
// distance, and the certificate (sqrt(bound) - m sqrt K)^2 over K counted
// points. The derivation: docs/proofs/strict-bounds.md.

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
double exactTrimmedError(const ModelData& model, const Point3* data, int32_t count, int32_t inliers, const Pose& pose);

// (sqrt(bound) - m sqrt K)^2 with the search's rounding divided out, or 0.
double exactLowerBound(float provenLowerBound, int32_t inliers, double margin);

}  // namespace cloudreg
