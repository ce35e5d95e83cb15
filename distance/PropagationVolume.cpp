/*
 * Owns the arrays that a distance propagation works on and starts it. The constructor marks the
 * cells far, plantSeed turns single cells into sources and notes the lowest seeded plane, and run
 * passes the arrays, their layout and that plane to runPropagation. Seeds must therefore be
 * planted before propagate, and takeOffsetStorage belongs after it, since it gives away arrays the
 * propagation needs.
 */
#include "distance/PropagationVolume.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloudreg/Error.h"
#include "distance/GridStorage.h"
#include "distance/SlabSchedule.h"
#include "threads/Parallel.h"

namespace cloudreg {

using propagation::VolumeLayout;

namespace {

// Called from the initialiser list, so bad sizes are refused before the layout is built or memory
// requested.
VolumeLayout checkedLayout(int x, int y, int z) {
    if (x <= 0 || y <= 0 || z <= 0 || z > propagation::kLongestRow) {
        throw Error("Cannot propagate distances in " + std::to_string(x) + " x " + std::to_string(y) + " x " +
                    std::to_string(z) +
                    " cells: every size must be positive and a row along z at most 32767 cells long");
    }
    return VolumeLayout(x, y, z);
}

}  // namespace

PropagationVolume::PropagationVolume(int x, int y, int z, const ParallelRunner* runner)
    : layout(checkedLayout(x, y, z)), firstSeedPlane(x) {
    const uint64_t plane =
        checkedProduct(static_cast<uint64_t>(layout.paddedY), static_cast<uint64_t>(layout.paddedZ), x, y, z);
    const uint64_t count = checkedProduct(plane, static_cast<uint64_t>(x) + 2, x, y, z) + propagation::kSlack;
    // Far everywhere: offsets 0 come zeroed, the squares are filled in. Both
    // blocks are held until the fill is over: no destructor runs for a
    // constructor that throws.
    HeldBlock<int32_t> squares(static_cast<int32_t*>(allocateGridStorage(count, sizeof(int32_t), x, y, z)));
    HeldBlock<int16_t> offsets(
        static_cast<int16_t*>(allocateGridStorage(checkedProduct(count, 3, x, y, z), sizeof(int16_t), x, y, z, true)));
    if (runner != nullptr && runner->threads() > 1) {
        // A few parts a thread. The zeroed offsets come as pages not yet
        // touched; writing their zeros here takes their page faults off the
        // scans, which run on one thread at a time for part of every pass.
        const int parts = runner->threads() * 8;
        // Rounded up so that the parts together cover count; the clamping below leaves the last
        // ones short or empty. With count 100 and 16 parts, part is 7: index 14 takes 98 to 99 and
        // index 15 nothing.
        const size_t part = (count + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
        int32_t* const far = squares.get();
        int16_t* const zero = offsets.get();
        runner->forEach(parts, [&](int index) {
            const size_t begin = std::min(count, static_cast<size_t>(index) * part);
            const size_t end = std::min(count, begin + part);
            for (size_t c = begin; c < end; ++c) far[c] = kFarSquared;
            // The three axes lie one after the other, each count elements long, so a part clears
            // the same range of cells in each.
            for (size_t axis = 0; axis < 3; ++axis) {
                std::memset(zero + axis * count + begin, 0, (end - begin) * sizeof(int16_t));
            }
        });
    } else {
        for (size_t c = 0; c < count; ++c) squares.get()[c] = kFarSquared;
    }
    // Nothing after this point throws, so the blocks can pass to the raw members that the
    // destructor frees.
    squared = squares.release();
    offsetStorage = offsets.release();
    dx = offsetStorage;
    dy = dx + count;
    dz = dy + count;
}

PropagationVolume::~PropagationVolume() {
    // Null after takeOffsetStorage, which std::free ignores.
    std::free(offsetStorage);
    std::free(squared);
}

void* PropagationVolume::takeOffsetStorage() {
    void* storage = offsetStorage;
    // dx, dy and dz point into the block given up, so they are cleared with it; the offsets of a
    // cell that is not far can no longer be read.
    offsetStorage = dx = dy = dz = nullptr;
    return storage;
}

void PropagationVolume::plantSeed(int x, int y, int z) {
    // Seeds may come in any order. The minimum is updated without a lock, so they must be planted
    // by one thread at a time.
    if (x < firstSeedPlane) firstSeedPlane = x;
    const size_t c = layout.at(x, y, z);
    squared[c] = 0;
    dx[c] = 0;
    dy[c] = 0;
    dz[c] = 0;
}

void PropagationVolume::propagate(InstructionSet instructions) { run(instructions, nullptr); }

void PropagationVolume::propagate(const ParallelRunner& runner, InstructionSet instructions) {
    run(instructions, &runner);
}

void PropagationVolume::run(InstructionSet instructions, const ParallelRunner* runner) {
    const propagation::CellView cells{squared, dx, dy, dz, layout.rowStride, layout.planeStride};
    counts = propagation::runPropagation(propagation::PropagationJob{layout, cells, firstSeedPlane,
                                                                     propagation::rowKernels(instructions), runner,
                                                                     checkVisitsInPart});
}

}  // namespace cloudreg
