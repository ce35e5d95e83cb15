#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "distance/DistanceCell.h"

namespace cloudreg {

class ParallelRunner;

// Working storage of the fast propagation, and the propagation itself.
//
// The propagation scans rows along z, so here every row along z is
// contiguous: cell (x, y, z) sits at ((x + 1) * paddedY + (y + 1)) * paddedZ +
// (z + 1). A border one cell wide of far cells surrounds the volume, so that a
// step leaving the array reads a far neighbour, whose candidate can never win,
// instead of needing a test. Each cell keeps its offsets (three 16-bit arrays)
// and the exact integer square of their length (a 32-bit array): 10 bytes. A
// far cell is marked by its square alone.
//
// Candidates are compared by their integer squared lengths instead of by the
// float square roots of them, which gives the same answer as long as the
// lengths stay short (see kExactSquaredLimit); past that, the propagation
// finishes with float comparisons, cell by cell.
class PropagationVolume {
public:
    // The squared length that stands for a far cell: the smallest integer
    // whose root, rounded to float, reaches 32767, the far record's distance.
    // A candidate beats a far running best exactly when its float length is
    // below 32767.0, that is exactly when its square is below this.
    static constexpr int32_t kFarSquared = 1073676226;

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

    // Which instructions the propagation may use: the widest the processor
    // has, or the baseline of its architecture (for tests of both forms). A
    // build with CLOUDREG_NO_SIMD has only the portable form, whichever is
    // asked for.
    enum class InstructionSet { Widest, Baseline };

    // The two-sweep vector propagation: the same updates in the same order
    // with the same outcome of every comparison as the cell-by-cell form.
    void propagate(InstructionSet instructions = InstructionSet::Widest);

    // The same propagation with the rows of each pass over a plane shared out
    // among the runner's threads in slabs (PropagationVolume.cpp tells how a
    // slab that cannot know its first row's predecessor yet is made exact):
    // every cell ends as the one-thread form leaves it, bit for bit. A runner
    // of one thread, rows shorter than 8 cells, planes of fewer than two slabs'
    // rows or lengths long enough for float comparisons run the passes on the
    // calling thread.
    void propagate(const ParallelRunner& runner, InstructionSet instructions = InstructionSet::Widest);

    // What the last propagation did with its slabs, for tests and benchmarks:
    // passes run in slabs, slabs started from a guessed predecessor, those
    // whose guess proved wrong, the rows visited again for them (those of
    // them visited in part), and the slabs whose every row had to be. With
    // checkVisitsInPart, every visit in part is checked against a whole visit
    // of the same row, and those that came out otherwise (a changed cell
    // missed or reported wrongly included) are counted; the whole visit's
    // cells are kept.
    struct SlabCounts {
        int64_t slabPasses = 0;
        int64_t guessedSlabs = 0;
        int64_t wrongGuesses = 0;
        int64_t rowsVisitedAgain = 0;
        int64_t rowsVisitedInPart = 0;
        int64_t slabsVisitedThrough = 0;
        int64_t partVisitsUnlikeWhole = 0;
    };
    const SlabCounts& slabCounts() const { return counts; }
    bool checkVisitsInPart = false;

    // A cell's offsets as its record holds them: 32767 for a far cell.
    int16_t offsetX(int x, int y, int z) const { return offsetOf(dx, at(x, y, z)); }
    int16_t offsetY(int x, int y, int z) const { return offsetOf(dy, at(x, y, z)); }
    int16_t offsetZ(int x, int y, int z) const { return offsetOf(dz, at(x, y, z)); }

    // The squared lengths of row (x, y), z = 0 ... sizeZ - 1; kFarSquared
    // marks a far cell. Still valid after takeOffsetStorage.
    const int32_t* squaredRow(int x, int y) const { return squared + at(x, y, 0); }

    // Once only the lengths are needed, gives the offsets up and hands their
    // storage (one block, whose pages are all in use by now) to the caller,
    // who releases it with std::free: at least 6 bytes a cell, so a grid
    // build keeps its 4-byte distances there without touching new memory.
    void* takeOffsetStorage();

    // The length in cells that a cell's record holds: the float root of its
    // squared length, float(sqrt(double(s))), or 32767.0 for a far cell.
    static float lengthOf(int32_t squaredLength) {
        if (squaredLength >= kFarSquared) return kFarDistance;
        // Below 2^24 the square is exact as a float, and its correctly rounded
        // float root equals the double root rounded to float: rounding twice,
        // first to 53 bits, cannot change a square root rounded to 24 (53 >=
        // 2 * 24 + 2). The tests check every such square. The float root is
        // the cheaper one.
        if (squaredLength < (1 << 24)) return std::sqrt(static_cast<float>(squaredLength));
        return static_cast<float>(std::sqrt(static_cast<double>(squaredLength)));
    }

private:
    int16_t offsetOf(const int16_t* offsets, size_t c) const {
        return squared[c] >= kFarSquared ? kFarOffset : offsets[c];
    }

    size_t at(int x, int y, int z) const {
        return (static_cast<size_t>(x + 1) * static_cast<size_t>(paddedY) + static_cast<size_t>(y + 1)) *
                   static_cast<size_t>(paddedZ) +
               static_cast<size_t>(z + 1);
    }

    int sizeX, sizeY, sizeZ;
    int firstSeedPlane;  // lowest x of a seed; sizeX while there is none
    int paddedY, paddedZ;
    ptrdiff_t rowStride;    // cells from one row to the next along y
    ptrdiff_t planeStride;  // cells from one plane to the next along x
    int32_t* squared = nullptr;
    int16_t* offsetStorage = nullptr;  // dx, dy and dz, one after the other
    int16_t* dx = nullptr;
    int16_t* dy = nullptr;
    int16_t* dz = nullptr;
    SlabCounts counts;

    friend class VolumeScans;
    friend class PropagationRun;
};

}  // namespace cloudreg
