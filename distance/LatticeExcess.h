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
// The exact distances come from the separable lower-envelope transform in
// integer arithmetic (squared lengths along one axis, then the lower
// envelope of parabolas along the second and the third), one row at a time
// shared out among the runner's threads, so every count of threads gives
// the same answer. It holds 4 bytes per cell while it runs; OutOfMemory when
// they cannot be had.
double largestLatticeExcess(const DistanceGrid& grid, const ParallelRunner& runner);

}  // namespace cloudreg
