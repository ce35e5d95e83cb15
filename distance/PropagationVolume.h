#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "distance/DistanceCell.h"
#include "distance/RowScans.h"
#include "distance/SlabSchedule.h"
#include "distance/VolumeCells.h"

namespace cloudreg {

class ParallelRunner;

// The fast propagation's working storage: its seeds, the propagation over it
// and what is read back. Laid out for the scans (VolumeCells.h), 10 bytes a
// cell. Candidates are compared by their integer squared lengths, which gives
// the float comparisons' answer while the lengths stay short; past that the
// propagation finishes with float comparisons, cell by cell (docs/distance.md).
class PropagationVolume {
public:
    // The squared length that stands for a far cell (VolumeCells.h).
    static constexpr int32_t kFarSquared = propagation::kFarSquared;

    using InstructionSet = propagation::InstructionSet;
    using SlabCounts = propagation::SlabCounts;

    // Every cell far. Sizes must be positive and sizeZ at most 32767, the
    // longest row the scans' buffers hold (cloudreg::Error otherwise);
    // storage that cannot be had throws cloudreg::OutOfMemory. With a runner
    // of several threads the far marks are written, and the offsets' pages
    // touched, by all of them, so that the scans do not stop for page faults.
    PropagationVolume(int sizeX, int sizeY, int sizeZ, const ParallelRunner* runner = nullptr);
    ~PropagationVolume();
    PropagationVolume(const PropagationVolume&) = delete;
    PropagationVolume& operator=(const PropagationVolume&) = delete;

    void plantSeed(int x, int y, int z);

    // The two-sweep vector propagation on the calling thread: the same updates
    // in the same order with the same outcome of every comparison as the
    // cell-by-cell form. Any instruction set gives the same bits.
    void propagate(InstructionSet instructions = InstructionSet::Widest);

    // The same with the rows of each pass shared out among the runner's
    // threads in slabs (SlabSchedule.h): every cell ends as the one-thread
    // form leaves it, bit for bit.
    void propagate(const ParallelRunner& runner, InstructionSet instructions = InstructionSet::Widest);

    // What the last propagation did with its slabs (SlabSchedule.h).
    const SlabCounts& slabCounts() const { return counts; }
    bool checkVisitsInPart = false;

    // A cell's offsets as its record holds them: 32767 for a far cell.
    int16_t offsetX(int x, int y, int z) const { return offsetOf(dx, layout.at(x, y, z)); }
    int16_t offsetY(int x, int y, int z) const { return offsetOf(dy, layout.at(x, y, z)); }
    int16_t offsetZ(int x, int y, int z) const { return offsetOf(dz, layout.at(x, y, z)); }

    // The squared lengths of row (x, y), z = 0 ... sizeZ - 1; kFarSquared
    // marks a far cell. Still valid after takeOffsetStorage.
    const int32_t* squaredRow(int x, int y) const { return squared + layout.at(x, y, 0); }

    // Once only the lengths are needed, gives the offsets up and hands their
    // storage (one block, whose pages are all in use by now) to the caller,
    // who releases it with std::free: at least 6 bytes a cell, so a grid
    // build keeps its 4-byte distances there without touching new memory.
    void* takeOffsetStorage();

    // The length in cells that a cell's record holds: the float root of its
    // squared length, float(sqrt(double(s))), or 32767.0 for a far cell.
    static float lengthOf(int32_t squaredLength) {
        if (squaredLength >= kFarSquared) return kFarDistance;
        // Below 2^24 the float root of the exact float square is the double
        // root rounded to float (53 >= 2 * 24 + 2), and cheaper; the tests
        // check every such square.
        if (squaredLength < (1 << 24)) return std::sqrt(static_cast<float>(squaredLength));
        return static_cast<float>(std::sqrt(static_cast<double>(squaredLength)));
    }

private:
    int16_t offsetOf(const int16_t* offsets, size_t c) const {
        return squared[c] >= kFarSquared ? kFarOffset : offsets[c];
    }

    void run(InstructionSet instructions, const ParallelRunner* runner);

    propagation::VolumeLayout layout;
    int firstSeedPlane;  // lowest x of a seed; sizeX while there is none
    int32_t* squared = nullptr;
    int16_t* offsetStorage = nullptr;  // dx, dy and dz, one after the other
    int16_t* dx = nullptr;
    int16_t* dy = nullptr;
    int16_t* dz = nullptr;
    SlabCounts counts;
};

}  // namespace cloudreg
