#pragma once

#include <cstdint>

#include "distance/RowScans.h"
#include "distance/VolumeCells.h"

namespace cloudreg {
class ParallelRunner;
}

namespace cloudreg::propagation {

// What a propagation did with its slabs, for tests and benchmarks: passes run
// in slabs, slabs started from a guessed predecessor, those whose guess proved
// wrong, the rows visited again for them (those of them visited in part), and
// the slabs whose every row had to be. With checkVisitsInPart, every visit in
// part is checked against a whole visit of the same row, and those that came
// out otherwise (a changed cell missed or reported wrongly included) are
// counted; the whole visit's cells are kept.
struct SlabCounts {
    int64_t slabPasses = 0;
    int64_t guessedSlabs = 0;
    int64_t wrongGuesses = 0;
    int64_t rowsVisitedAgain = 0;
    int64_t rowsVisitedInPart = 0;
    int64_t slabsVisitedThrough = 0;
    int64_t partVisitsUnlikeWhole = 0;
};

// How a propagation runs: the volume's cells, the first plane that holds a
// seed (planes before it stay far through sweep 1), the scans' entries, and
// the runner whose threads share each pass's rows in slabs (none: the calling
// thread alone).
struct PropagationJob {
    VolumeLayout layout;
    CellView cells;
    int firstSeedPlane;
    RowKernels kernels;
    const ParallelRunner* runner;
    bool checkVisitsInPart;
};

// Runs both sweeps (NeighbourSteps.h) over the cells. In slabs, every cell ends
// as the one-thread run leaves it, bit for bit (docs/distance.md tells why). A
// runner of one thread, rows shorter than 8 cells, planes of fewer than two
// slabs' rows or lengths long enough for float comparisons run the passes on
// the calling thread.
SlabCounts runPropagation(const PropagationJob& job);

}  // namespace cloudreg::propagation
