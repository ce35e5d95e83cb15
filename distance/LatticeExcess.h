#pragma once

#include "distance/DistanceGrid.h"

namespace cloudreg {

class ParallelRunner;

// How far the grid's distances can lie above the exact ones: the largest
// amount, in model units, by which a cell's distance exceeds the exact
// distance to the nearest seeded cell (one whose distance is 0); 0 when the
// propagation was exact everywhere. The propagation passes offsets from
// neighbour to neighbour and now and then keeps a way a little longer than
// the shortest, which a bound that must hold for the exact distances allows
// for (StrictCertificate.h).
//
// Measured against the exact transform of the same seeds
// (ExactDistanceTransform.h) on the runner's threads: the same answer at every
// count. Holds a bit a cell and a few hundred kilobytes a thread while it
// runs; OutOfMemory when they cannot be had. A grid built by the exact
// transform has no excess, so it needs no measuring.
double largestLatticeExcess(const DistanceGrid& grid, const ParallelRunner& runner);

}  // namespace cloudreg
