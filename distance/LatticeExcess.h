#pragma once

#include "distance/DistanceGrid.h"

namespace cloudreg {

class ParallelRunner;

// How far the grid's distances can lie above the exact ones.
//
// Each cell of a DistanceGrid holds the length of the way the propagation
// found to a cell that holds a model point. The propagation passes offsets
// from neighbour to neighbour, which is fast but not always exact: now and
// then a cell keeps a way a little longer than the shortest. A bound that
// must hold for the exact distances to the model's points has to allow for
// that, so this computes, for the grid as built, the exact distance of
// every cell to the nearest seeded cell (a cell whose distance is 0, that
// is one that holds a model point) and returns the largest amount by which
// a cell's distance exceeds it, in model units: 0 when the propagation was
// exact everywhere.
//
// The exact distances come from the exact transform of the same seeded
// cells (ExactDistanceTransform.h), its planes shared out among the
// runner's threads, so every count of threads gives the same answer. It
// holds a bit a cell while it runs, and a few hundred kilobytes a thread;
// OutOfMemory when they cannot be had. A grid built by that transform has
// no excess by construction, so it needs no measuring (StrictCertificate.h).
double largestLatticeExcess(const DistanceGrid& grid, const ParallelRunner& runner);

}  // namespace cloudreg
