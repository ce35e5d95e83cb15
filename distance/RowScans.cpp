#include "distance/RowScans.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "distance/DistanceCell.h"
#include "distance/VectorLanes.h"

// Three paths below are written for particular instructions: the mask
// narrowing with SSE2, the row walk's choice with x86-64 conditional moves,
// and a second copy of the scans for AVX picked at run time. Each has a
// portable twin with the same results, which CLOUDREG_NO_SIMD selects on every
// processor, so that a build can show that both give the same bytes.

namespace cloudreg::propagation {

namespace {

// Below this squared length, comparing squares is comparing float lengths
// (docs/distance.md): while every stored cell is below it or far, every
// comparison of a fast scan is exact. Once a longer length is stored (an axis
// of more than about 1180 cells), the remaining scans compare float lengths
// cell by cell.
constexpr int32_t kExactSquaredLimit = 2046 * 2046;

constexpr int32_t kFar = kFarSquared;

// The listed steps of a scan are evaluated for eight cells of a row at once,
// in the compiler's generic 16-byte vectors (one SSE register each on x86-64):
// the squared lengths of eight cells in two vectors of four, their offsets
// along one axis in one vector of eight.
typedef int32_t Squares __attribute__((vector_size(16)));
typedef int16_t Offsets __attribute__((vector_size(16)));

// The eight 16-bit lanes as two vectors of four 32-bit ones. Offsets are never
// negative, so the upper halves are zero.
void widen(const Offsets& lanes, Squares& low, Squares& high) {
    const Offsets zero = {};
    low = reinterpret_cast<Squares>(__builtin_shufflevector(lanes, zero, 0, 8, 1, 9, 2, 10, 3, 11));
    high = reinterpret_cast<Squares>(__builtin_shufflevector(lanes, zero, 4, 12, 5, 13, 6, 14, 7, 15));
}

// Two vectors of four all-ones-or-zero masks as one vector of eight. (A
// saturating pack does it in one instruction where there is one.)
Offsets narrow(const Squares& low, const Squares& high) {
#if defined(__SSE2__) && !defined(CLOUDREG_NO_SIMD)
    return reinterpret_cast<Offsets>(__builtin_ia32_packssdw128(low, high));
#else
    return __builtin_shufflevector(reinterpret_cast<Offsets>(low), reinterpret_cast<Offsets>(high), 0, 2, 4, 6, 8, 10,
                                   12, 14);
#endif
}

// One candidate or running best: squared length and offsets, in 32 bits.
// Far cells keep offsets 0 in the volume (their records say 32767 only on the
// way out): a far neighbour then offers kFar plus a few, which never wins, and
// the doubled offsets of every cell that the fast scans read fit 16 bits.
struct Candidate {
    int32_t squared;
    int32_t x, y, z;
};

constexpr Candidate kFarCandidate{kFar, 0, 0, 0};

// The running best of eight cells.
struct LaneBest {
    Squares low, high;  // squared lengths of cells 0-3 and 4-7
    Offsets x, y, z;
};

// One more cell along z adds kOneAlongZ to packed offsets.
constexpr PackedOffsets kOneAlongZ = 1;

int32_t offsetZOf(PackedOffsets offsets) { return static_cast<int32_t>(offsets & 0xffff); }
int16_t offsetYOf(PackedOffsets offsets) { return static_cast<int16_t>(offsets >> 16); }
int16_t offsetXOf(PackedOffsets offsets) { return static_cast<int16_t>(offsets >> 32); }

// A neighbour step of an update: signs give the neighbour, and each axis that
// moves adds one cell to the candidate's offset along it.
template <int X, int Y, int Z>
struct Step {};

// One cell of a row walk: the candidate carried on from the cell just written
// (squared length `carried`, offsets `offsets` one further along z) is taken
// when `carried` is below `threshold`; otherwise the listed cell is. The
// outcome is decided by the data at random and sits on the walk's critical
// path, so on x86-64 it is made with conditional moves, which the compiler
// will not choose for three values by itself (it branches, and mispredicts).
void carryOrList(int32_t carried, int32_t threshold, int32_t& s, PackedOffsets& offsets, int32_t& z,
                 int32_t listedSquared, PackedOffsets listedOffsets, int32_t listedZ) {
    s = carried;
    offsets += kOneAlongZ;
    z += 1;
#if defined(__x86_64__) && !defined(CLOUDREG_NO_SIMD)
    asm("cmpl %[threshold], %[carried]\n\t"
        "cmovgel %[ls], %[s]\n\t"
        "cmovgeq %[lo], %[offsets]\n\t"
        "cmovgel %[lz], %[z]"
        : [s] "+r"(s), [offsets] "+r"(offsets), [z] "+r"(z)
        : [carried] "r"(carried), [threshold] "r"(threshold), [ls] "r"(listedSquared), [lo] "r"(listedOffsets),
          [lz] "r"(listedZ)
        : "cc");
#else
    if (!(carried < threshold)) {
        s = listedSquared;
        offsets = listedOffsets;
        z = listedZ;
    }
#endif
}

// Offers step (X, Y, Z) to eight consecutive cells of a row starting at
// `cell`. Each axis the step moves on adds one cell to that offset, so it
// adds (d + 1)^2 - d^2 = 2 d + 1 to the square. While the scans are fast,
// every offset read is below 2046 (or 0 in a far cell), so the sum of
// these terms fits 16 bits.
template <int X, int Y, int Z>
void offer(const CellView& v, LaneBest& running, size_t cell, Step<X, Y, Z>) {
    const ptrdiff_t step = X * v.planeStride + Y * v.rowStride + Z;
    const size_t c = cell + static_cast<size_t>(step);
    Squares low = loadLanes<Squares>(v.squared + c);
    Squares high = loadLanes<Squares>(v.squared + c + 4);
    const Offsets ox = loadLanes<Offsets>(v.dx + c);
    const Offsets oy = loadLanes<Offsets>(v.dy + c);
    const Offsets oz = loadLanes<Offsets>(v.dz + c);
    constexpr int16_t moves = (X != 0) + (Y != 0) + (Z != 0);
    if constexpr (moves > 0) {
        Offsets moved = {};
        if constexpr (X != 0) moved += ox;
        if constexpr (Y != 0) moved += oy;
        if constexpr (Z != 0) moved += oz;
        Squares growLow, growHigh;
        widen(moved + moved + moves, growLow, growHigh);
        low += growLow;
        high += growHigh;
    }
    // Strict: of two equally short candidates the earlier one stays.
    const Squares winsLow = low < running.low;
    const Squares winsHigh = high < running.high;
    running.low = winsLow ? low : running.low;
    running.high = winsHigh ? high : running.high;
    const Offsets wins = narrow(winsLow, winsHigh);
    const Offsets cx = X != 0 ? ox + static_cast<int16_t>(1) : ox;
    const Offsets cy = Y != 0 ? oy + static_cast<int16_t>(1) : oy;
    const Offsets cz = Z != 0 ? oz + static_cast<int16_t>(1) : oz;
    running.x = wins ? cx : running.x;
    running.y = wins ? cy : running.y;
    running.z = wins ? cz : running.z;
}

// The running best over a list of steps, in order, for eight cells,
// starting from the far record.
template <typename... Steps>
LaneBest bestOf(const CellView& v, size_t cell, Steps... steps) {
    LaneBest running{Squares{} + kFar, Squares{} + kFar, Offsets{}, Offsets{}, Offsets{}};
    (offer(v, running, cell, steps), ...);
    return running;
}

// The steps `Begin` up to, not including, `End` of an update's list.
template <Visit Kind, int Begin, int... I>
LaneBest bestOfListed(const CellView& v, size_t cell, std::integer_sequence<int, I...>) {
    constexpr StepList steps = firstUpdate(Kind);
    return bestOf(v, cell, Step<steps[Begin + I].x, steps[Begin + I].y, steps[Begin + I].z>{}...);
}

template <Visit Kind, int Begin, int End>
LaneBest bestOfSteps(const CellView& v, size_t cell) {
    return bestOfListed<Kind, Begin>(v, cell, std::make_integer_sequence<int, End - Begin>{});
}

// Where a visit's first update lists the candidate carried along the row
// from the cell just written: the step one cell back along z.
template <Visit Kind>
constexpr int carriedPlace() {
    constexpr StepList steps = firstUpdate(Kind);
    int place = -1;
    for (int i = 0; i < steps.count; ++i) {
        if (steps[i].x == 0 && steps[i].y == 0 && steps[i].z == -directionOf(Kind)) place = i;
    }
    return place;
}

// Whether a visit's second update lists the candidate carried along the row,
// then the cell's own value, as the walk back into the volume is written for.
constexpr bool carriedThenOwn(Visit kind) {
    const StepList steps = secondUpdate(kind);
    return steps.count == 2 && steps[0].x == 0 && steps[0].y == 0 && steps[0].z == directionOf(kind) &&
           steps[1].x == 0 && steps[1].y == 0 && steps[1].z == 0;
}

// The threshold of a carried candidate listed before `squared`: equal is
// enough, except against the far start.
Squares tieThreshold(const Squares& squared) {
    const Squares far = Squares{} + kFar;
    return squared + 1 + (squared == far);  // a true comparison is -1
}

// Eight cells' offsets as packed words.
void storePacked(PackedOffsets* to, const LaneBest& best) {
    typedef int32_t Pairs __attribute__((vector_size(16)));
    const Offsets zero = {};
    const Pairs zyLow = reinterpret_cast<Pairs>(__builtin_shufflevector(best.z, best.y, 0, 8, 1, 9, 2, 10, 3, 11));
    const Pairs zyHigh = reinterpret_cast<Pairs>(__builtin_shufflevector(best.z, best.y, 4, 12, 5, 13, 6, 14, 7, 15));
    const Pairs xLow = reinterpret_cast<Pairs>(__builtin_shufflevector(best.x, zero, 0, 8, 1, 9, 2, 10, 3, 11));
    const Pairs xHigh = reinterpret_cast<Pairs>(__builtin_shufflevector(best.x, zero, 4, 12, 5, 13, 6, 14, 7, 15));
    storeLanes(to, __builtin_shufflevector(zyLow, xLow, 0, 4, 1, 5));
    storeLanes(to + 2, __builtin_shufflevector(zyLow, xLow, 2, 6, 3, 7));
    storeLanes(to + 4, __builtin_shufflevector(zyHigh, xHigh, 0, 4, 1, 5));
    storeLanes(to + 6, __builtin_shufflevector(zyHigh, xHigh, 2, 6, 3, 7));
}

PackedOffsets packOffsets(int16_t x, int16_t y, int16_t z) {
    return (static_cast<PackedOffsets>(static_cast<uint16_t>(x)) << 32) |
           (static_cast<PackedOffsets>(static_cast<uint16_t>(y)) << 16) | static_cast<uint16_t>(z);
}

void storeRow(const CellView& v, size_t row, int sizeZ, const RowCells& cells) {
    for (int k = 0; k < sizeZ; ++k) {
        const size_t c = row + static_cast<size_t>(k);
        v.squared[c] = cells.squared[k];
        v.dx[c] = offsetXOf(cells.offsets[k]);
        v.dy[c] = offsetYOf(cells.offsets[k]);
        v.dz[c] = static_cast<int16_t>(offsetZOf(cells.offsets[k]));
    }
}

// Does the row hold a length in [kExactSquaredLimit, kFar)? Checked apart
// from the walks, four cells at a time, to keep the walks short.
bool holdsLongLengths(const int32_t* squared, int sizeZ) {
    typedef uint32_t Unsigned __attribute__((vector_size(16)));
    const Unsigned limit = Unsigned{} + static_cast<uint32_t>(kExactSquaredLimit);
    const Unsigned range = Unsigned{} + static_cast<uint32_t>(kFar - kExactSquaredLimit);
    Unsigned found = {};
    int z = 0;
    for (; z + 4 <= sizeZ; z += 4) {
        found |= reinterpret_cast<Unsigned>(loadLanes<Unsigned>(squared + z) - limit < range);
    }
    bool any = (found[0] | found[1] | found[2] | found[3]) != 0;
    for (; z < sizeZ; ++z) {
        any = any || static_cast<uint32_t>(squared[z]) - static_cast<uint32_t>(kExactSquaredLimit) <
                         static_cast<uint32_t>(kFar - kExactSquaredLimit);
    }
    return any;
}

// The literal form of a visit's first scan or its second: each candidate's
// float length, compared as a float.
template <Visit Kind, bool First>
void literalScan(const CellView& v, size_t row, int sizeZ) {
    constexpr StepList steps = First ? firstUpdate(Kind) : secondUpdate(Kind);
    constexpr int direction = First ? directionOf(Kind) : -directionOf(Kind);
    for (int i = 0; i < sizeZ; ++i) {
        const size_t cell = row + static_cast<size_t>(direction > 0 ? i : sizeZ - 1 - i);
        Candidate running = kFarCandidate;
        float runningLength = kFarDistance;
        for (const NeighbourStep& step : steps) {
            const size_t c = cell + static_cast<size_t>(step.x * v.planeStride + step.y * v.rowStride + step.z);
            // A far neighbour (the border included) offers a length of at
            // least 32767 * sqrt 2, which never wins.
            if (v.squared[c] >= kFar) continue;
            const int32_t ox = v.dx[c] + (step.x != 0);
            const int32_t oy = v.dy[c] + (step.y != 0);
            const int32_t oz = v.dz[c] + (step.z != 0);
            const int64_t s = int64_t{ox} * ox + int64_t{oy} * oy + int64_t{oz} * oz;
            const float length = static_cast<float>(std::sqrt(static_cast<double>(s)));
            // Strict: of two equally short candidates the earlier one stays.
            if (length < runningLength) {
                runningLength = length;
                // A winner is shorter than 32767, so its square fits.
                running = {static_cast<int32_t>(s), ox, oy, oz};
            }
        }
        v.squared[cell] = running.squared;
        v.dx[cell] = static_cast<int16_t>(running.x);
        v.dy[cell] = static_cast<int16_t>(running.y);
        v.dz[cell] = static_cast<int16_t>(running.z);
    }
}

}  // namespace

template <Visit Kind>
void RowScans::visit(size_t row) {
    static_assert(carriedThenOwn(Kind), "the walk back takes the carried candidate first, then the cell's own");
    constexpr int first = directionOf(Kind);
    if (literal) {
        literalScan<Kind, true>(view, row, sizeZ);
        literalScan<Kind, false>(view, row, sizeZ);
    } else {
        listedBests<Kind>(row);
        walk<first, false>(row, listed, buffer);
        if (holdsLongLengths(buffer.squared, sizeZ)) {
            // The second scan would compare long lengths: it runs literally,
            // on the first one's result.
            storeRow(view, row, sizeZ, buffer);
            literal = true;
            literalScan<Kind, false>(view, row, sizeZ);
        } else {
            keepFirstScan();
            walk<-first, true>(row, buffer, buffer);
        }
    }
    // Later scans would be inexact; these two still were.
    if (holdsLongLengths(view.squared + row, sizeZ)) literal = true;
    ++keptVisit;
}

template <Visit Kind>
Span RowScans::revisit(size_t row, Span changed, const CellView& found, size_t foundRow, const KeptScans& scans,
                       int keptRow) {
    constexpr int first = directionOf(Kind);
    const int32_t* const keptSquared = scans.squared + static_cast<size_t>(keptRow) * scans.rowLength;
    const PackedOffsets* const keptOffsets = scans.offsets + static_cast<size_t>(keptRow) * scans.rowLength;
    // The listed steps read the predecessor at z - 1 to z + 1.
    const int listedLow = std::max(0, changed.low - 1);
    const int listedHigh = std::min(sizeZ - 1, changed.high + 1);
    Span listedDone = listedBestsIn<Kind>(row, Span{listedLow, listedHigh}, found, foundRow);

    // The first scan, from the changed listed cells on in its direction,
    // starting from the state the first visit had just before them.
    const int start = first > 0 ? listedLow : listedHigh;
    int32_t s = kFar, z = 0;
    PackedOffsets offsets = 0;
    if (start - first >= 0 && start - first < sizeZ) {
        s = keptSquared[start - first];
        offsets = keptOffsets[start - first];
        z = offsetZOf(offsets);
    }
    int k = start;
    for (; k >= 0 && k < sizeZ; k += first) {
        if (k < listedDone.low || k > listedDone.high) {
            const Span more = first > 0 ? Span{k, std::min(sizeZ - 1, k + 31)} : Span{std::max(0, k - 31), k};
            const Span done = listedBestsIn<Kind>(row, more, found, foundRow);
            listedDone = Span{std::min(listedDone.low, done.low), std::max(listedDone.high, done.high)};
        }
        const int32_t carried = s + 2 * z + 1;
        carryOrList(carried, listed.threshold[k], s, offsets, z, listed.squared[k], listed.offsets[k],
                    offsetZOf(listed.offsets[k]));
        buffer.squared[k] = s;
        buffer.offsets[k] = offsets;
        if (static_cast<uint32_t>(s) - static_cast<uint32_t>(kExactSquaredLimit) <
            static_cast<uint32_t>(kFar - kExactSquaredLimit)) {
            return Span{-1, -1};
        }
        // Past the changed listed cells and in the first visit's state:
        // every later cell comes out as it did.
        const bool pastChange = first > 0 ? k >= listedHigh : k <= listedLow;
        if (pastChange && s == keptSquared[k] && offsets == keptOffsets[k]) {
            k += first;
            break;
        }
    }
    // The first scan changed cells from `start` up to, not including, k.
    const int firstLow = first > 0 ? start : k + 1;
    const int firstHigh = first > 0 ? k - 1 : start;

    // The second scan, back from the last cell the first one changed,
    // starting from the stored cell beyond it (which nothing changed).
    int32_t* const volumeSquared = view.squared + row;
    int16_t* const volumeX = view.dx + row;
    int16_t* const volumeY = view.dy + row;
    int16_t* const volumeZ = view.dz + row;
    const int back = -first;
    const int from = first > 0 ? firstHigh : firstLow;
    s = kFar;
    z = 0;
    offsets = 0;
    if (from - back >= 0 && from - back < sizeZ) {
        const int c = from - back;
        s = volumeSquared[c];
        offsets = packOffsets(volumeX[c], volumeY[c], volumeZ[c]);
        z = volumeZ[c];
    }
    Span result{sizeZ, -1};
    for (int c = from; c >= 0 && c < sizeZ; c += back) {
        const bool changedFirst = c >= firstLow && c <= firstHigh;
        const int32_t listedSquared = changedFirst ? buffer.squared[c] : keptSquared[c];
        const PackedOffsets listedOffsets = changedFirst ? buffer.offsets[c] : keptOffsets[c];
        const int32_t threshold = listedSquared == kFar ? kFar : listedSquared + 1;
        carryOrList(s + 2 * z + 1, threshold, s, offsets, z, listedSquared, listedOffsets, offsetZOf(listedOffsets));
        const PackedOffsets stored = packOffsets(volumeX[c], volumeY[c], volumeZ[c]);
        if (s != volumeSquared[c] || offsets != stored) {
            if (static_cast<uint32_t>(s) - static_cast<uint32_t>(kExactSquaredLimit) <
                static_cast<uint32_t>(kFar - kExactSquaredLimit)) {
                literal = true;
            }
            volumeSquared[c] = s;
            volumeX[c] = offsetXOf(offsets);
            volumeY[c] = offsetYOf(offsets);
            volumeZ[c] = static_cast<int16_t>(z);
            result.low = std::min(result.low, c);
            result.high = std::max(result.high, c);
        } else if (!changedFirst && (first > 0 ? c < firstLow : c > firstHigh)) {
            // Beyond the first scan's changes and as before: the rest is too.
            break;
        }
    }
    return result;
}

// For the first scan of a visit, each cell's best over the steps other
// than the carried one (0,0,-1) or (0,0,+1), and the threshold below which
// the carried candidate beats it, so that the walk makes one comparison:
// - carried listed last: below the best's length;
// - carried listed first: at or below it, or below the far start;
// - carried between: it must be strictly shorter than the best of the
//   steps before, and at least as short as the best of the steps after,
//   which in turn replaces the one before only when strictly shorter.
template <Visit Kind>
void RowScans::listedBests(size_t row) {
    for (int group = 0; group < sizeZ; group += kLanes) {
        // The last group of a row of eight cells or more ends at the row's
        // last cell, going over cells of the group before again (with the
        // same result: nothing here writes the cells read). Its lanes then
        // read no cell beyond the row's border, in particular none of the
        // next row, which another thread may be writing.
        listedGroup<Kind>(row, group + kLanes <= sizeZ || sizeZ < kLanes ? group : sizeZ - kLanes);
    }
}

// The listed bests of the cells of `span` (of a row of eight cells or
// more), in groups of eight that may reach a little beyond it; returns the
// cells done. The step (0, 0, 0) must read the row as the pass found it,
// so those cells of `found` stand in the row while the groups run.
template <Visit Kind>
Span RowScans::listedBestsIn(size_t row, Span span, const CellView& found, size_t foundRow) {
    const int low = std::min(span.low, sizeZ - kLanes);
    const int groups = (std::max(span.high + 1 - low, 1) + kLanes - 1) / kLanes;
    const int high = std::min(sizeZ, low + groups * kLanes) - 1;
    const size_t cells = static_cast<size_t>(high - low + 1);
    const CellView aside{held.squared, held.x, held.y, held.z, 0, 0};
    const size_t at = row + static_cast<size_t>(low);
    copyCells(view, at, aside, 0, cells);
    copyCells(found, foundRow + static_cast<size_t>(low), view, at, cells);
    for (int group = low; group <= high; group += kLanes) {
        listedGroup<Kind>(row, std::min(group, sizeZ - kLanes));
    }
    copyCells(aside, 0, view, at, cells);
    return Span{low, high};
}

// The listed bests of the eight cells from z on.
template <Visit Kind>
void RowScans::listedGroup(size_t row, int z) {
    constexpr int count = firstUpdate(Kind).count;
    constexpr int carried = carriedPlace<Kind>();
    static_assert(carried >= 0, "every first update lists the candidate carried along the row");
    const size_t cell = row + static_cast<size_t>(z);
    LaneBest best;
    Squares thresholdLow, thresholdHigh;
    if constexpr (carried == count - 1) {
        best = bestOfSteps<Kind, 0, carried>(view, cell);
        thresholdLow = best.low;
        thresholdHigh = best.high;
    } else if constexpr (carried == 0) {
        best = bestOfSteps<Kind, 1, count>(view, cell);
        thresholdLow = tieThreshold(best.low);
        thresholdHigh = tieThreshold(best.high);
    } else {
        const LaneBest before = bestOfSteps<Kind, 0, carried>(view, cell);
        const LaneBest after = bestOfSteps<Kind, carried + 1, count>(view, cell);
        const Squares afterLow = after.low < before.low;
        const Squares afterHigh = after.high < before.high;
        const Squares one = Squares{} + 1;
        thresholdLow = ((after.low + one) & afterLow) | (before.low & ~afterLow);
        thresholdHigh = ((after.high + one) & afterHigh) | (before.high & ~afterHigh);
        best.low = (after.low & afterLow) | (before.low & ~afterLow);
        best.high = (after.high & afterHigh) | (before.high & ~afterHigh);
        const Offsets afterWins = narrow(afterLow, afterHigh);
        best.x = (after.x & afterWins) | (before.x & ~afterWins);
        best.y = (after.y & afterWins) | (before.y & ~afterWins);
        best.z = (after.z & afterWins) | (before.z & ~afterWins);
    }
    storeLanes(listed.threshold + z, thresholdLow);
    storeLanes(listed.threshold + z + 4, thresholdHigh);
    storeLanes(listed.squared + z, best.low);
    storeLanes(listed.squared + z + 4, best.high);
    storePacked(listed.offsets + z, best);
}

// Walks the row in direction `Direction`, carrying the cell just written
// one cell on along z, and writes every cell at once: into `out`, or, for
// the second scan of a visit (`IntoVolume`), into the volume. The cell
// before the first is the far border, which offers nothing. For the second
// scan the list is (carried, own), so `from` holds the own values and
// the threshold comes from them.
template <int Direction, bool IntoVolume>
void RowScans::walk(size_t row, const RowCells& from, RowCells& out) {
    int32_t* const volumeSquared = view.squared + row;
    int16_t* const volumeX = view.dx + row;
    int16_t* const volumeY = view.dy + row;
    int16_t* const volumeZ = view.dz + row;
    const int start = Direction > 0 ? 0 : sizeZ - 1;
    const int end = Direction > 0 ? sizeZ : -1;
    int32_t s = kFar, z = 0;
    PackedOffsets offsets = 0;
    for (int k = start; k != end; k += Direction) {
        // s + 2 z + 1 is the square of the offsets one cell further along z.
        const int32_t carried = s + 2 * z + 1;
        const int32_t listedSquared = from.squared[k];
        const PackedOffsets listedOffsets = from.offsets[k];
        int32_t threshold;
        if constexpr (IntoVolume) {
            threshold = listedSquared == kFar ? kFar : listedSquared + 1;
        } else {
            threshold = from.threshold[k];
        }
        carryOrList(carried, threshold, s, offsets, z, listedSquared, listedOffsets, offsetZOf(listedOffsets));
        if constexpr (IntoVolume) {
            volumeSquared[k] = s;
            volumeX[k] = offsetXOf(offsets);
            volumeY[k] = offsetYOf(offsets);
            volumeZ[k] = static_cast<int16_t>(z);
        } else {
            out.squared[k] = s;
            out.offsets[k] = offsets;
        }
    }
}

// Copies the first scan's result to the row it is kept in, if any.
void RowScans::keepFirstScan() {
    if (kept == nullptr || keptVisit < 0 || keptVisit >= kept->rows) return;
    const size_t at = static_cast<size_t>(keptVisit) * kept->rowLength;
    std::memcpy(kept->squared + at, buffer.squared, static_cast<size_t>(sizeZ) * sizeof(int32_t));
    std::memcpy(kept->offsets + at, buffer.offsets, static_cast<size_t>(sizeZ) * sizeof(PackedOffsets));
    kept->fast[keptVisit] = true;
}

namespace {

// A run of `count` visits of one kind, the first of the row at `first` in the
// scans' view, each next one `step` cells on.
inline void visitRowsOf(RowScans& scans, Visit kind, size_t first, ptrdiff_t step, int count) {
    size_t row = first;
    switch (kind) {
        case Visit::PlaneBehind:
            for (int i = 0; i < count; ++i, row += static_cast<size_t>(step)) scans.visit<Visit::PlaneBehind>(row);
            break;
        case Visit::InPlaneBackward:
            for (int i = 0; i < count; ++i, row += static_cast<size_t>(step)) scans.visit<Visit::InPlaneBackward>(row);
            break;
        case Visit::PlaneAhead:
            for (int i = 0; i < count; ++i, row += static_cast<size_t>(step)) scans.visit<Visit::PlaneAhead>(row);
            break;
        case Visit::InPlaneForward:
            for (int i = 0; i < count; ++i, row += static_cast<size_t>(step)) scans.visit<Visit::InPlaneForward>(row);
            break;
    }
}

// The visits with everything they call compiled into one function, so that a
// second copy can be compiled for another instruction set.
__attribute__((flatten)) void visitRows(RowScans& scans, Visit kind, size_t first, ptrdiff_t step, int count) {
    visitRowsOf(scans, kind, first, step, count);
}

#if defined(__x86_64__) && !defined(CLOUDREG_NO_SIMD)
// The same visits for processors with AVX: the vector code is the same, but
// three-operand instructions spare the register copies of SSE2 (bench/README.md
// has the gain). The results are those of visitRows bit for bit: every
// operation is on integers.
__attribute__((target("avx"), flatten)) void visitRowsWithAvx(RowScans& scans, Visit kind, size_t first, ptrdiff_t step,
                                                              int count) {
    visitRowsOf(scans, kind, first, step, count);
}
#endif

// A revisit of one row (RowScans::revisit) of the kind given.
inline Span revisitRowOf(RowScans& scans, Visit kind, size_t row, Span changed, const CellView& found, size_t foundRow,
                         const KeptScans& kept, int keptRow) {
    switch (kind) {
        case Visit::PlaneBehind:
            return scans.revisit<Visit::PlaneBehind>(row, changed, found, foundRow, kept, keptRow);
        case Visit::InPlaneBackward:
            return scans.revisit<Visit::InPlaneBackward>(row, changed, found, foundRow, kept, keptRow);
        case Visit::PlaneAhead:
            return scans.revisit<Visit::PlaneAhead>(row, changed, found, foundRow, kept, keptRow);
        case Visit::InPlaneForward:
            break;
    }
    return scans.revisit<Visit::InPlaneForward>(row, changed, found, foundRow, kept, keptRow);
}

__attribute__((flatten)) Span revisitRow(RowScans& scans, Visit kind, size_t row, Span changed, const CellView& found,
                                         size_t foundRow, const KeptScans& kept, int keptRow) {
    return revisitRowOf(scans, kind, row, changed, found, foundRow, kept, keptRow);
}

#if defined(__x86_64__) && !defined(CLOUDREG_NO_SIMD)
__attribute__((target("avx"), flatten)) Span revisitRowWithAvx(RowScans& scans, Visit kind, size_t row, Span changed,
                                                               const CellView& found, size_t foundRow,
                                                               const KeptScans& kept, int keptRow) {
    return revisitRowOf(scans, kind, row, changed, found, foundRow, kept, keptRow);
}
#endif

}  // namespace

RowKernels rowKernels(InstructionSet instructions) {
#if defined(__x86_64__) && !defined(CLOUDREG_NO_SIMD)
    if (instructions == InstructionSet::Widest && __builtin_cpu_supports("avx")) {
        return RowKernels{visitRowsWithAvx, revisitRowWithAvx};
    }
#endif
    (void)instructions;
    return RowKernels{visitRows, revisitRow};
}

}  // namespace cloudreg::propagation
