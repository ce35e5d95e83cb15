#include "distance/PropagationVolume.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloudreg/Error.h"
#include "distance/DistanceCell.h"
#include "distance/GridStorage.h"
#include "threads/Parallel.h"
#include "distance/VectorLanes.h"

// Three paths below are written for particular instructions: the mask
// narrowing with SSE2, the row walk's choice with x86-64 conditional moves,
// and a second copy of the scans for AVX picked at run time. Each has a
// portable twin with the same results, which CLOUDREG_NO_SIMD selects on every
// processor, so that a build can show that both give the same bytes.

namespace cloudreg {

namespace {

// Below this squared length, comparing squares is comparing float lengths.
//
// The float length of a square s is f(s) = float(sqrt(double(s))), a
// non-decreasing function. So s >= t gives f(s) >= f(t): a longer or equal
// square never wins, as no longer or equal float would. Below 2048^2 = 2^22
// distinct squares also give distinct floats: their roots, all below 2048,
// differ by at least 1/4096, more than the float spacing there (at most
// 2^-13), so they cannot round to one float; and f(s) < 2048 = f(2^22) <= f(t)
// for every s below 2^22 and t at or above it. Hence whenever the shorter
// square lies below 2^22, or the longer one is the far mark kFarSquared, the
// integer comparison and the float comparison agree.
//
// A stored cell below 2046^2 offers candidates below (2046 + sqrt 3)^2 < 2^22,
// as a step adds at most 1 along each axis. While every stored cell is below
// this limit or far, every comparison of a scan is exact: those between stored
// candidates by the argument above, and those with the candidate that a scan
// carries along its own row because the other side is then a stored candidate
// or the far mark. (The cells that the second scan of a row reads from the
// first are checked the same way before it runs.) Once a longer length is
// stored (an axis of more than about 1180 cells), the remaining scans compare
// float lengths cell by cell.
constexpr int32_t kExactSquaredLimit = 2046 * 2046;

constexpr int32_t kFar = PropagationVolume::kFarSquared;

// The listed steps of a scan are evaluated for eight cells of a row at once,
// in the compiler's generic 16-byte vectors (one SSE register each on x86-64):
// the squared lengths of eight cells in two vectors of four, their offsets
// along one axis in one vector of eight.
constexpr int kLanes = 8;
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
    return __builtin_shufflevector(reinterpret_cast<Offsets>(low), reinterpret_cast<Offsets>(high), 0, 2, 4, 6, 8,
                                   10, 12, 14);
#endif
}

// Extra cells at the end of every array: the last group of eight lanes of a
// row runs up to seven cells past it, past the last row too.
constexpr size_t kSlack = 2 * kLanes;

// A row holds at most 32767 cells; its running bests are kept in lanes.
constexpr int kRowCapacity = 32768 + kLanes;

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

// Offsets x, y, z of one cell packed into one word, z in the lowest 16 bits,
// then y, then x, so that a row walk moves them with one instruction. One more
// cell along z adds kOneAlongZ.
typedef uint64_t PackedOffsets;
constexpr PackedOffsets kOneAlongZ = 1;

// A row of cells outside the volume: squared lengths and packed offsets, and
// for a row walk each cell's threshold (see walk).
struct RowCells {
    int32_t threshold[kRowCapacity];
    int32_t squared[kRowCapacity];
    PackedOffsets offsets[kRowCapacity];
};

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

// The literal form of an update's step list.
struct LiteralStep {
    int x, y, z;
};

constexpr LiteralStep kWithPlaneBehind[] = {
    {-1, -1, -1}, {-1, -1, 0}, {-1, -1, 1}, {-1, 0, -1}, {-1, 0, 0}, {-1, 0, 1}, {-1, 1, -1},
    {-1, 1, 0},   {-1, 1, 1},  {0, -1, -1}, {0, -1, 0},  {0, -1, 1}, {0, 0, 0},  {0, 0, -1},
};
constexpr LiteralStep kInPlaneForward[] = {{0, -1, -1}, {0, -1, 0}, {0, -1, 1}, {0, 0, 0}, {0, 0, -1}};
constexpr LiteralStep kWithPlaneAhead[] = {
    {1, -1, -1}, {1, -1, 0}, {1, -1, 1}, {1, 0, -1}, {1, 0, 0}, {1, 0, 1},  {1, 1, -1},
    {1, 1, 0},   {1, 1, 1},  {0, 0, 1},  {0, 1, 1},  {0, 1, 0}, {0, 0, 0}, {0, 1, -1},
};
constexpr LiteralStep kInPlaneBackward[] = {{0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {0, 0, 0}, {0, 1, -1}};
constexpr LiteralStep kFromPreviousZ[] = {{0, 0, -1}, {0, 0, 0}};
constexpr LiteralStep kFromNextZ[] = {{0, 0, 1}, {0, 0, 0}};

}  // namespace

PropagationVolume::PropagationVolume(int x, int y, int z, const ParallelRunner* runner)
    : sizeX(x), sizeY(y), sizeZ(z), firstSeedPlane(x) {
    if (x <= 0 || y <= 0 || z <= 0 || z >= kRowCapacity - kLanes) {
        throw Error("Cannot propagate distances in " + std::to_string(x) + " x " + std::to_string(y) + " x " +
                    std::to_string(z) +
                    " cells: every size must be positive and a row along z at most 32767 cells long");
    }
    paddedY = y + 2;
    paddedZ = z + 2;
    rowStride = paddedZ;
    planeStride = static_cast<ptrdiff_t>(paddedY) * paddedZ;
    const uint64_t plane = checkedProduct(static_cast<uint64_t>(paddedY), static_cast<uint64_t>(paddedZ), x, y, z);
    const uint64_t count = checkedProduct(plane, static_cast<uint64_t>(x) + 2, x, y, z) + kSlack;
    // Far everywhere: offsets 0 come zeroed, the squares are filled in. Both
    // blocks are held until the fill is over: no destructor runs for a
    // constructor that throws.
    HeldBlock<int32_t> squares(static_cast<int32_t*>(allocateGridStorage(count, sizeof(int32_t), x, y, z)));
    HeldBlock<int16_t> offsets(static_cast<int16_t*>(
        allocateGridStorage(checkedProduct(count, 3, x, y, z), sizeof(int16_t), x, y, z, true)));
    if (runner != nullptr && runner->threads() > 1) {
        // A few parts a thread. The zeroed offsets come as pages not yet
        // touched; writing their zeros here takes their page faults (a tenth
        // of a one-thread build) off the scans, which run on one thread at a
        // time for part of every pass.
        const int parts = runner->threads() * 8;
        const size_t part = (count + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
        int32_t* const far = squares.get();
        int16_t* const zero = offsets.get();
        runner->forEach(parts, [&](int index) {
            const size_t begin = std::min(count, static_cast<size_t>(index) * part);
            const size_t end = std::min(count, begin + part);
            for (size_t c = begin; c < end; ++c) far[c] = kFar;
            for (size_t axis = 0; axis < 3; ++axis) {
                std::memset(zero + axis * count + begin, 0, (end - begin) * sizeof(int16_t));
            }
        });
    } else {
        for (size_t c = 0; c < count; ++c) squares.get()[c] = kFar;
    }
    squared = squares.release();
    offsetStorage = offsets.release();
    dx = offsetStorage;
    dy = dx + count;
    dz = dy + count;
}

PropagationVolume::~PropagationVolume() {
    std::free(offsetStorage);
    std::free(squared);
}

void* PropagationVolume::takeOffsetStorage() {
    void* storage = offsetStorage;
    offsetStorage = dx = dy = dz = nullptr;
    return storage;
}

void PropagationVolume::plantSeed(int x, int y, int z) {
    if (x < firstSeedPlane) firstSeedPlane = x;
    const size_t c = at(x, y, z);
    squared[c] = 0;
    dx[c] = 0;
    dy[c] = 0;
    dz[c] = 0;
}

// The scans read and write cells through a view: the volume's four arrays, or
// those of a few rows copied out of it (see PropagationRun), with the strides
// between rows and planes of the one viewed.
struct CellView {
    int32_t* squared;
    int16_t* dx;
    int16_t* dy;
    int16_t* dz;
    ptrdiff_t rowStride;
    ptrdiff_t planeStride;
};

// The four kinds of row visit, named after their first update; the second is
// updateFromNextZ or updateFromPreviousZ, against the first's direction.
enum class Visit { PlaneBehind, InPlaneBackward, PlaneAhead, InPlaneForward };

namespace {

// `cells` cells from `from` at `a` to `to` at `b`.
void copyCells(const CellView& from, size_t a, const CellView& to, size_t b, size_t cells) {
    std::memcpy(to.squared + b, from.squared + a, cells * sizeof(int32_t));
    std::memcpy(to.dx + b, from.dx + a, cells * sizeof(int16_t));
    std::memcpy(to.dy + b, from.dy + a, cells * sizeof(int16_t));
    std::memcpy(to.dz + b, from.dz + a, cells * sizeof(int16_t));
}

}  // namespace

// First scans' results of rows, `rowLength` cells apart, and for each row
// whether a fast visit left it there (a literal one does not).
struct KeptScans {
    int32_t* squared;
    PackedOffsets* offsets;
    bool* fast;
    int rows;
    size_t rowLength;
};

// The eight scans, each in two forms: the fast one on squared lengths, and
// the literal one for lengths past kExactSquaredLimit.
//
// A row is visited by two scans in turn, one in each direction along z. The
// fast visit first takes, for eight cells at a time, the best over the steps
// of the first update that read cells the scan does not write: the
// neighbouring rows and planes, and the cell's own value from before the
// scan. Then it walks the row, offering each cell the candidate carried on
// from the cell just written, in that step's place in the list, into a row
// buffer; then walks back, offering the carried candidate and then the cell's
// value from the buffer (the second update), into the volume.
class VolumeScans {
public:
    explicit VolumeScans(int rowLength) : sizeZ(rowLength) {}

    // The cells visits read and write, until set again.
    CellView v{};
    // Whether the scans compare float lengths (see kExactSquaredLimit): set
    // once a visit has stored a long length, since later scans could read it.
    bool literal = false;

    // Both scans of the row whose cell z = 0 sits at `row` in the view. Reads
    // the row itself, the neighbouring row on the side the pass comes from
    // (y - 1 for PlaneBehind and InPlaneForward, y + 1 for the others) and,
    // for PlaneBehind and PlaneAhead, rows y - 1 to y + 1 of the plane behind
    // or ahead; writes the row. In rows of eight cells or more no cell of any
    // other row is read (in shorter ones the last lanes of the listed steps
    // run on into the next row, and their results are not used).
    template <Visit Kind>
    void visit(size_t row) {
        // Forward scans run z = 0 ... sizeZ - 1, backward ones the other way.
        constexpr int first = Kind == Visit::PlaneBehind || Kind == Visit::InPlaneForward ? +1 : -1;
        if (literal) {
            literalFirst<Kind>(row);
            literalSecond<-first>(row);
        } else {
            listedBests<Kind>(row);
            walk<first, false>(row, listed, buffer);
            if (holdsLongLengths(buffer.squared)) {
                // The second scan would compare long lengths: it runs literally,
                // on the first one's result.
                storeRow(row, buffer);
                literal = true;
                literalSecond<-first>(row);
            } else {
                keepFirstScan();
                walk<-first, true>(row, buffer, buffer);
            }
        }
        // Later scans would be inexact; these two still were.
        if (holdsLongLengths(v.squared + row)) literal = true;
        ++keptVisit;
    }

    // Where visits keep their first scan's results, row after row: the visit
    // after this call goes to row `firstVisit` (a negative one is not kept).
    void keepFirstScans(KeptScans* into, int firstVisit) {
        kept = into;
        keptVisit = firstVisit;
    }

    // The cells from `low` to `high` of a row, none when low > high.
    struct Span {
        int low, high;
        bool empty() const { return low > high; }
    };

    // Visits again a row whose fast visit kept its first scan (`keptRow` of
    // the kept scans), after its predecessor has changed in the cells of
    // `changed` and nowhere else. Only the cells that can change are worked
    // out: the listed steps next to a changed predecessor cell, each walk from
    // there until its state is again the one the first visit had at the same
    // cell, after which every cell is as it was. `found` holds the row as the
    // pass found it, at `foundRow`, `scans` the first scan's results. Returns
    // the cells of the row that changed;
    // a visit that would store a long length is left undone, with both spans
    // set to -1: the row must then be visited whole.
    template <Visit Kind>
    Span revisit(size_t row, Span changed, const CellView& found, size_t foundRow, const KeptScans& scans,
                 int keptRow) {
        constexpr int first = Kind == Visit::PlaneBehind || Kind == Visit::InPlaneForward ? +1 : -1;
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
        int32_t* const volumeSquared = v.squared + row;
        int16_t* const volumeX = v.dx + row;
        int16_t* const volumeY = v.dy + row;
        int16_t* const volumeZ = v.dz + row;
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
            carryOrList(s + 2 * z + 1, threshold, s, offsets, z, listedSquared, listedOffsets,
                        offsetZOf(listedOffsets));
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

    // Offers step (X, Y, Z) to eight consecutive cells of a row starting at
    // `cell`. Each axis the step moves on adds one cell to that offset, so it
    // adds (d + 1)^2 - d^2 = 2 d + 1 to the square. While the scans are fast,
    // every offset read is below 2046 (or 0 in a far cell), so the sum of
    // these terms fits 16 bits.
    template <int X, int Y, int Z>
    void offer(LaneBest& running, size_t cell, Step<X, Y, Z>) const {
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

private:
    // The running best over a list of steps, in order, for eight cells,
    // starting from the far record.
    template <typename... Steps>
    LaneBest bestOf(size_t cell, Steps... steps) const {
        LaneBest running{Squares{} + kFar, Squares{} + kFar, Offsets{}, Offsets{}, Offsets{}};
        (offer(running, cell, steps), ...);
        return running;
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
    void listedBests(size_t row) {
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
    Span listedBestsIn(size_t row, Span span, const CellView& found, size_t foundRow) {
        const int low = std::min(span.low, sizeZ - kLanes);
        const int groups = (std::max(span.high + 1 - low, 1) + kLanes - 1) / kLanes;
        const int high = std::min(sizeZ, low + groups * kLanes) - 1;
        const size_t cells = static_cast<size_t>(high - low + 1);
        const CellView aside{held.squared, held.x, held.y, held.z, 0, 0};
        const size_t at = row + static_cast<size_t>(low);
        copyCells(v, at, aside, 0, cells);
        copyCells(found, foundRow + static_cast<size_t>(low), v, at, cells);
        for (int group = low; group <= high; group += kLanes) {
            listedGroup<Kind>(row, std::min(group, sizeZ - kLanes));
        }
        copyCells(aside, 0, v, at, cells);
        return Span{low, high};
    }

    // The listed bests of the eight cells from z on.
    template <Visit Kind>
    void listedGroup(size_t row, int z) {
        {
            const size_t cell = row + static_cast<size_t>(z);
            LaneBest best;
            Squares thresholdLow, thresholdHigh;
            if constexpr (Kind == Visit::PlaneBehind) {
                best = bestOf(cell, Step<-1, -1, -1>{}, Step<-1, -1, 0>{}, Step<-1, -1, 1>{}, Step<-1, 0, -1>{},
                              Step<-1, 0, 0>{}, Step<-1, 0, 1>{}, Step<-1, 1, -1>{}, Step<-1, 1, 0>{},
                              Step<-1, 1, 1>{}, Step<0, -1, -1>{}, Step<0, -1, 0>{}, Step<0, -1, 1>{},
                              Step<0, 0, 0>{});
                thresholdLow = best.low;
                thresholdHigh = best.high;
            } else if constexpr (Kind == Visit::InPlaneForward) {
                best = bestOf(cell, Step<0, -1, -1>{}, Step<0, -1, 0>{}, Step<0, -1, 1>{}, Step<0, 0, 0>{});
                thresholdLow = best.low;
                thresholdHigh = best.high;
            } else if constexpr (Kind == Visit::InPlaneBackward) {
                best = bestOf(cell, Step<0, 1, 1>{}, Step<0, 1, 0>{}, Step<0, 0, 0>{}, Step<0, 1, -1>{});
                thresholdLow = tieThreshold(best.low);
                thresholdHigh = tieThreshold(best.high);
            } else {
                const LaneBest before =
                    bestOf(cell, Step<1, -1, -1>{}, Step<1, -1, 0>{}, Step<1, -1, 1>{}, Step<1, 0, -1>{},
                           Step<1, 0, 0>{}, Step<1, 0, 1>{}, Step<1, 1, -1>{}, Step<1, 1, 0>{}, Step<1, 1, 1>{});
                const LaneBest after = bestOf(cell, Step<0, 1, 1>{}, Step<0, 1, 0>{}, Step<0, 0, 0>{}, Step<0, 1, -1>{});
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
    }

    // The threshold of a carried candidate listed before `squared`: equal is
    // enough, except against the far start.
    static Squares tieThreshold(const Squares& squared) {
        const Squares far = Squares{} + kFar;
        return squared + 1 + (squared == far);  // a true comparison is -1
    }

    // Eight cells' offsets as packed words.
    static void storePacked(PackedOffsets* to, const LaneBest& best) {
        typedef int32_t Pairs __attribute__((vector_size(16)));
        const Offsets zero = {};
        const Pairs zyLow = reinterpret_cast<Pairs>(__builtin_shufflevector(best.z, best.y, 0, 8, 1, 9, 2, 10, 3, 11));
        const Pairs zyHigh =
            reinterpret_cast<Pairs>(__builtin_shufflevector(best.z, best.y, 4, 12, 5, 13, 6, 14, 7, 15));
        const Pairs xLow = reinterpret_cast<Pairs>(__builtin_shufflevector(best.x, zero, 0, 8, 1, 9, 2, 10, 3, 11));
        const Pairs xHigh = reinterpret_cast<Pairs>(__builtin_shufflevector(best.x, zero, 4, 12, 5, 13, 6, 14, 7, 15));
        storeLanes(to, __builtin_shufflevector(zyLow, xLow, 0, 4, 1, 5));
        storeLanes(to + 2, __builtin_shufflevector(zyLow, xLow, 2, 6, 3, 7));
        storeLanes(to + 4, __builtin_shufflevector(zyHigh, xHigh, 0, 4, 1, 5));
        storeLanes(to + 6, __builtin_shufflevector(zyHigh, xHigh, 2, 6, 3, 7));
    }

    // Walks the row in direction `Direction`, carrying the cell just written
    // one cell on along z, and writes every cell at once: into `out`, or, for
    // the second scan of a visit (`IntoVolume`), into the volume. The cell
    // before the first is the far border, which offers nothing. For the second
    // scan the list is (carried, own), so `from` holds the own values and
    // the threshold comes from them.
    template <int Direction, bool IntoVolume>
    void walk(size_t row, const RowCells& from, RowCells& out) {
        int32_t* const volumeSquared = v.squared + row;
        int16_t* const volumeX = v.dx + row;
        int16_t* const volumeY = v.dy + row;
        int16_t* const volumeZ = v.dz + row;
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

    void storeRow(size_t row, const RowCells& cells) {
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
    bool holdsLongLengths(const int32_t* squared) const {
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

    template <Visit Kind>
    void literalFirst(size_t row) {
        if constexpr (Kind == Visit::PlaneBehind) literalScan(row, +1, kWithPlaneBehind);
        if constexpr (Kind == Visit::InPlaneBackward) literalScan(row, -1, kInPlaneBackward);
        if constexpr (Kind == Visit::PlaneAhead) literalScan(row, -1, kWithPlaneAhead);
        if constexpr (Kind == Visit::InPlaneForward) literalScan(row, +1, kInPlaneForward);
    }

    template <int Direction>
    void literalSecond(size_t row) {
        if constexpr (Direction > 0) literalScan(row, +1, kFromPreviousZ);
        if constexpr (Direction < 0) literalScan(row, -1, kFromNextZ);
    }

    // The literal form: each candidate's float length, compared as a float.
    template <int N>
    void literalScan(size_t row, int direction, const LiteralStep (&steps)[N]) {
        for (int i = 0; i < sizeZ; ++i) {
            const size_t cell = row + static_cast<size_t>(direction > 0 ? i : sizeZ - 1 - i);
            Candidate running = kFarCandidate;
            float runningLength = kFarDistance;
            for (const LiteralStep& step : steps) {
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

    const int sizeZ;
    // Copies the first scan's result to the row it is kept in, if any.
    void keepFirstScan() {
        if (kept == nullptr || keptVisit < 0 || keptVisit >= kept->rows) return;
        const size_t at = static_cast<size_t>(keptVisit) * kept->rowLength;
        std::memcpy(kept->squared + at, buffer.squared, static_cast<size_t>(sizeZ) * sizeof(int32_t));
        std::memcpy(kept->offsets + at, buffer.offsets, static_cast<size_t>(sizeZ) * sizeof(PackedOffsets));
        kept->fast[keptVisit] = true;
    }

    static PackedOffsets packOffsets(int16_t x, int16_t y, int16_t z) {
        return (static_cast<PackedOffsets>(static_cast<uint16_t>(x)) << 32) |
               (static_cast<PackedOffsets>(static_cast<uint16_t>(y)) << 16) | static_cast<uint16_t>(z);
    }

    RowCells listed;  // the first scan's listed bests and thresholds
    RowCells buffer;  // the first scan's result
    // Cells of a row set aside while a revisit's listed steps run.
    struct HeldCells {
        int32_t squared[kRowCapacity];
        int16_t x[kRowCapacity], y[kRowCapacity], z[kRowCapacity];
    } held;
    KeptScans* kept = nullptr;
    int keptVisit = -1;
};

namespace {

// A run of `count` visits of one kind, the first of the row at `first` in the
// scans' view, each next one `step` cells on.
inline void visitRowsOf(VolumeScans& scans, Visit kind, size_t first, ptrdiff_t step, int count) {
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
__attribute__((flatten)) void visitRows(VolumeScans& scans, Visit kind, size_t first, ptrdiff_t step, int count) {
    visitRowsOf(scans, kind, first, step, count);
}

#if defined(__x86_64__) && !defined(CLOUDREG_NO_SIMD)
// The same visits for processors with AVX: the vector code is the same, but
// three-operand instructions spare the register copies of SSE2, which cuts
// the instructions of the listed steps by about a fifth. The results are
// those of visitRows bit for bit: every operation is on integers.
__attribute__((target("avx"), flatten)) void visitRowsWithAvx(VolumeScans& scans, Visit kind, size_t first,
                                                               ptrdiff_t step, int count) {
    visitRowsOf(scans, kind, first, step, count);
}
#endif

typedef VolumeScans::Span Span;

// A revisit of one row (VolumeScans::revisit) of the kind given.
inline Span revisitRowOf(VolumeScans& scans, Visit kind, size_t row, Span changed, const CellView& found,
                         size_t foundRow, const KeptScans& kept, int keptRow) {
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

__attribute__((flatten)) Span revisitRow(VolumeScans& scans, Visit kind, size_t row, Span changed,
                                         const CellView& found, size_t foundRow, const KeptScans& kept,
                                         int keptRow) {
    return revisitRowOf(scans, kind, row, changed, found, foundRow, kept, keptRow);
}

#if defined(__x86_64__) && !defined(CLOUDREG_NO_SIMD)
__attribute__((target("avx"), flatten)) Span revisitRowWithAvx(VolumeScans& scans, Visit kind, size_t row,
                                                                Span changed, const CellView& found,
                                                                size_t foundRow, const KeptScans& kept,
                                                                int keptRow) {
    return revisitRowOf(scans, kind, row, changed, found, foundRow, kept, keptRow);
}
#endif

// The two entries to the scans, for the instructions chosen.
struct Kernels {
    void (*visit)(VolumeScans&, Visit, size_t, ptrdiff_t, int);
    Span (*revisit)(VolumeScans&, Visit, size_t, Span, const CellView&, size_t, const KeptScans&, int);
};

Kernels kernelsFor(PropagationVolume::InstructionSet instructions) {
#if defined(__x86_64__) && !defined(CLOUDREG_NO_SIMD)
    if (instructions == PropagationVolume::InstructionSet::Widest && __builtin_cpu_supports("avx")) {
        return Kernels{visitRowsWithAvx, revisitRowWithAvx};
    }
#endif
    (void)instructions;
    return Kernels{visitRows, revisitRow};
}

// The first and the last cell in which two rows of `cells` cells differ.
Span differingCells(const CellView& one, size_t a, const CellView& other, size_t b, int cells) {
    const size_t n = static_cast<size_t>(cells);
    if (std::memcmp(one.squared + a, other.squared + b, n * sizeof(int32_t)) == 0 &&
        std::memcmp(one.dx + a, other.dx + b, n * sizeof(int16_t)) == 0 &&
        std::memcmp(one.dy + a, other.dy + b, n * sizeof(int16_t)) == 0 &&
        std::memcmp(one.dz + a, other.dz + b, n * sizeof(int16_t)) == 0) {
        return Span{cells, -1};
    }
    const auto differs = [&](int c) {
        const size_t i = a + static_cast<size_t>(c), j = b + static_cast<size_t>(c);
        return one.squared[i] != other.squared[j] || one.dx[i] != other.dx[j] || one.dy[i] != other.dy[j] ||
               one.dz[i] != other.dz[j];
    };
    Span span{0, cells - 1};
    while (span.low < cells && !differs(span.low)) ++span.low;
    if (span.low == cells) return Span{cells, -1};
    while (!differs(span.high)) --span.high;
    return span;
}

// The rows a slab visits ahead of its own, from a guessed predecessor, so that
// the guess is wrong less often (rows of the slab before, worked out again).
constexpr int kRunUpRows = 2;
// The fewest rows of a slab: its predecessor's run-up must lie in the slab
// before, and a slab has a row after its first.
constexpr int kSlabRows = kRunUpRows + 2;

// Rows of cells outside the volume, each laid out as a row of the volume
// (border cells included), in four arrays as the volume's.
struct RowBlock {
    std::vector<int32_t> squared;
    std::vector<int16_t> dx, dy, dz;

    void resize(size_t cells) {
        squared.assign(cells, PropagationVolume::kFarSquared);
        dx.assign(cells, 0);
        dy.assign(cells, 0);
        dz.assign(cells, 0);
    }
    CellView view(ptrdiff_t rowStride, ptrdiff_t planeStride) {
        return CellView{squared.data(), dx.data(), dy.data(), dz.data(), rowStride, planeStride};
    }
};

}  // namespace

// The passes of the propagation, each a run of row visits over one plane
// (rows in increasing or decreasing y), on one thread or in slabs.
//
// Which visits depend on which: every visit of a pass reads the row visited
// just before it (its predecessor: y - 1 or y + 1), every pass reads the pass
// before it, and the first row of a pass over a plane reads the plane the pass
// before left. The visits form one chain: no two of them are independent,
// whatever their order. What a visit reads of its predecessor, though, rarely
// reaches far: a row's result mostly comes from the plane behind or ahead and
// from rows close by. So the rows of a pass are cut into slabs, one a thread,
// and every slab but the first guesses its predecessor: it visits the last
// kRunUpRows rows of the slab before from what that predecessor held before
// the pass, on copies, and takes the last of them as its own first row's
// predecessor. Once every slab is done, the slabs are checked in pass order:
// a slab whose guess equals the row the slab before really ended with (all
// its squares and offsets) read exactly what the chain would have read, row
// for row, so its rows are the chain's. For a wrong guess the slab's rows are
// visited again from the rows as the pass found them, in order, until one
// comes out as it was: every row after it then read what the chain reads. The
// result is the chain's, cell for cell, whatever the guesses; they only
// decide how much is done twice.
//
// A guess reads the slab before's rows as the pass found them, so that slab
// must not write them until they are copied: whichever of the two comes to it
// first makes the copy, and the other waits for it to end (never for a slab
// that has not started, since the copy is the only wait).
//
// The slabs are fixed bands of rows, the same in every pass whichever way it
// runs, and each thread takes its own band first: the rows it writes in one
// pass are those it reads in the next, still in its caches.
class PropagationRun {
public:
    PropagationRun(PropagationVolume& volume, Kernels kernels, const ParallelRunner* runner)
        : v(volume), kernels(kernels), runner(runner) {}

    void run() {
        v.counts = PropagationVolume::SlabCounts{};
        // With no seed every cell stays far. Before the first plane with a
        // seed, sweep 1 leaves far cells far (all they see is far), so it
        // starts there.
        if (v.firstSeedPlane >= v.sizeX) return;
        // Sweep 1: planes in increasing x, each taking the plane behind into account.
        for (int x = v.firstSeedPlane; x < v.sizeX; ++x) {
            passes.push_back({Visit::PlaneBehind, x, +1});
            passes.push_back({Visit::InPlaneBackward, x, -1});
        }
        // Sweep 2: planes in decreasing x, each taking the plane ahead into account.
        for (int x = v.sizeX - 1; x >= 0; --x) {
            passes.push_back({Visit::PlaneAhead, x, -1});
            passes.push_back({Visit::InPlaneForward, x, +1});
        }
        setUp();
        if (slabCount == 1) {
            for (const Pass& pass : passes) alone(pass);
            return;
        }
        progress = std::make_unique<Progress[]>(passes.size());
        // One loop a thread for the whole run rather than one a pass: a pass
        // over a plane takes tens of microseconds, about what it takes to
        // wake sleeping threads.
        runner->forEach(runner->threads(), [&](int member) { takePart(member); });
    }

private:
    struct Pass {
        Visit kind;
        int x;
        int direction;  // +1: rows in increasing y
    };

    // How far each pass has come: slabs done, guesses settled.
    struct Progress {
        std::atomic<int> done{0};
        std::atomic<int> settled{0};
    };

    struct Slab {
        explicit Slab(int sizeZ) : scans(sizeZ) {}
        VolumeScans scans;
        int low = 0, high = 0;  // the band's rows: y from low up to, not including, high
        std::atomic<int> taken{-1};  // the last pass that took the band
        // Rows around the guess, from the plane passed over and the one its
        // visits read beside it: the predecessor's run-up and the slab's
        // first two rows, and the rows beside them.
        RowBlock copies;
        int lowestRow = 0;  // the y of the copies' first row
        // The first scans of the slab's rows, for visiting them again in part.
        std::vector<int32_t> keptSquared;
        std::vector<PackedOffsets> keptOffsets;
        std::unique_ptr<bool[]> keptFast;
        KeptScans kept{};
        std::atomic<int> copied{0};  // of the slab before's rows: 0 not yet, 1 under way, 2 done
    };

    // A slab's rows as places in a pass: from begin up to, not including, end.
    struct Places {
        int begin, end;
    };

    // The rows copied for a guess: the predecessor and its run-up, the
    // slab's first two rows.
    static constexpr int kCopiedRows = kRunUpRows + 3;

    int rowOf(const Pass& pass, int place) const { return pass.direction > 0 ? place : v.sizeY - 1 - place; }
    // The band of the t-th slab of a pass, and its places.
    int bandOf(const Pass& pass, int t) const { return pass.direction > 0 ? t : slabCount - 1 - t; }
    Slab& slabOf(const Pass& pass, int t) { return *slabs[static_cast<size_t>(bandOf(pass, t))]; }
    Places placesOf(const Pass& pass, const Slab& slab) const {
        return pass.direction > 0 ? Places{slab.low, slab.high} : Places{v.sizeY - slab.high, v.sizeY - slab.low};
    }
    // The plane whose rows the visits of a pass read beside those of its own
    // plane, and where each of the two sits among a slab's copies.
    static bool readsPlaneBeside(const Pass& pass) {
        return pass.kind == Visit::PlaneBehind || pass.kind == Visit::PlaneAhead;
    }
    static int besideX(const Pass& pass) { return pass.kind == Visit::PlaneBehind ? pass.x - 1 : pass.x + 1; }
    static int ownCopyPlane(const Pass& pass) { return pass.kind == Visit::PlaneBehind ? 1 : 0; }
    static int besideCopyPlane(const Pass& pass) { return pass.kind == Visit::PlaneBehind ? 0 : 1; }
    size_t copyRow(const Slab& slab, int plane, int y) const {
        return static_cast<size_t>(plane * kCopiedRows + (y - slab.lowestRow)) * static_cast<size_t>(v.paddedZ);
    }
    // Where a whole row starts in the volume: its border cell before z = 0.
    size_t volumeRow(int x, int y) const { return v.at(x, y, 0) - 1; }

    void setUp() {
        volume = CellView{v.squared, v.dx, v.dy, v.dz, v.rowStride, v.planeStride};
        const int threads = runner != nullptr ? runner->threads() : 1;
        // Shorter rows would let the last lanes of a visit read the next row.
        slabCount = v.sizeZ < kLanes ? 1 : std::max(1, std::min(threads, v.sizeY / kSlabRows));
        if (slabCount == 1) {
            slabs.push_back(std::make_unique<Slab>(v.sizeZ));
            return;
        }
        const size_t rowCells = static_cast<size_t>(v.paddedZ);
        for (int band = 0; band < slabCount; ++band) {
            slabs.push_back(std::make_unique<Slab>(v.sizeZ));
            Slab& slab = *slabs.back();
            slab.copies.resize(2 * kCopiedRows * rowCells + kSlack);
            slab.low = static_cast<int>(static_cast<int64_t>(band) * v.sizeY / slabCount);
            slab.high = static_cast<int>(static_cast<int64_t>(band + 1) * v.sizeY / slabCount);
            const int rows = slab.high - slab.low;
            const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(v.sizeZ);
            slab.keptSquared.resize(cells);
            slab.keptOffsets.resize(cells);
            slab.keptFast = std::make_unique<bool[]>(static_cast<size_t>(rows));
            slab.kept = KeptScans{slab.keptSquared.data(), slab.keptOffsets.data(), slab.keptFast.get(), rows,
                                  static_cast<size_t>(v.sizeZ)};
        }
        found.resize(static_cast<size_t>(v.sizeY) * rowCells);
        spare.resize(rowCells + kSlack);
        if (v.checkVisitsInPart) check.resize(rowCells + kSlack);
    }

    // The chain itself. Once a long length is stored every later visit
    // compares float lengths, as the scans of one thread do.
    void alone(const Pass& pass) {
        VolumeScans& scans = slabs[0]->scans;
        scans.v = volume;
        if (literal) scans.literal = true;
        kernels.visit(scans, pass.kind, v.at(pass.x, rowOf(pass, 0), 0), pass.direction * v.rowStride, v.sizeY);
    }

    // One thread's part of the run: in every pass, once the pass before is
    // settled, its own band if no other thread has taken it, then any band
    // not yet taken. The thread that ends a pass's last slab settles it. A
    // thread only ever waits for a slab or a settling that another thread is
    // running, so threads that start late, or never, hold nothing up.
    void takePart(int member) {
        const int count = static_cast<int>(passes.size());
        for (int q = 0; q < count; ++q) {
            if (q > 0) waitUntilSet(progress[q - 1].settled);
            if (finished.load(std::memory_order_relaxed)) return;
            const Pass& pass = passes[static_cast<size_t>(q)];
            for (int k = 0; k < slabCount; ++k) {
                const int band = (member + k) % slabCount;
                if (!take(*slabs[static_cast<size_t>(band)], q)) continue;
                visitSlab(pass, pass.direction > 0 ? band : slabCount - 1 - band);
                if (progress[q].done.fetch_add(1, std::memory_order_acq_rel) + 1 == slabCount) {
                    settle(pass);
                    if (literal) {
                        // Float comparisons from here on: the rest is the chain.
                        for (int rest = q + 1; rest < count; ++rest) alone(passes[static_cast<size_t>(rest)]);
                        finished.store(true, std::memory_order_relaxed);
                    }
                    progress[q].settled.store(1, std::memory_order_release);
                }
            }
        }
    }

    // Takes a band for pass q unless another thread has.
    static bool take(Slab& slab, int q) {
        int last = slab.taken.load(std::memory_order_relaxed);
        while (last < q) {
            if (slab.taken.compare_exchange_weak(last, q, std::memory_order_relaxed)) return true;
        }
        return false;
    }

    // Waits for another thread to store `value`: spinning for about as long
    // as a pass over a plane takes, then giving the processor up in between
    // looks, so that a thread that waits long does not keep one that works
    // (or another program) from running.
    static void waitUntilSet(const std::atomic<int>& flag, int value = 1) {
        if (flag.load(std::memory_order_acquire) == value) return;
        const auto start = std::chrono::steady_clock::now();
        bool spinning = true;
        for (int looks = 1; flag.load(std::memory_order_acquire) != value; ++looks) {
            if (spinning) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
                if (looks % 64 == 0 && std::chrono::steady_clock::now() - start > std::chrono::microseconds(200)) {
                    spinning = false;
                }
            } else {
                std::this_thread::yield();
            }
        }
    }

    // Copies the rows that slab t's guess starts from: the last rows of the
    // slab before as the pass found them. Returns once they are copied, by
    // this thread or another.
    void copyPredecessor(const Pass& pass, int t) {
        Slab& slab = slabOf(pass, t);
        int expected = 0;
        if (slab.copied.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            const Places places = placesOf(pass, slab);
            slab.lowestRow = pass.direction > 0 ? places.begin - kRunUpRows - 1 : v.sizeY - 2 - places.begin;
            const CellView copies = slab.copies.view(v.paddedZ, kCopiedRows * v.paddedZ);
            for (int place = places.begin - kRunUpRows - 1; place < places.begin; ++place) {
                const int y = rowOf(pass, place);
                copyCells(volume, volumeRow(pass.x, y), copies, copyRow(slab, ownCopyPlane(pass), y), v.paddedZ);
            }
            slab.copied.store(2, std::memory_order_release);
            return;
        }
        waitUntilSet(slab.copied, 2);
    }

    void visitSlab(const Pass& pass, int t) {
        Slab& slab = slabOf(pass, t);
        const Places places = placesOf(pass, slab);
        const ptrdiff_t step = pass.direction * v.rowStride;
        // Before this slab writes a row, the next one's guess has its rows.
        if (t + 1 < slabCount) copyPredecessor(pass, t + 1);
        if (t == 0) {
            // The first slab's predecessor is the border: it is the chain.
            slab.scans.v = volume;
            kernels.visit(slab.scans, pass.kind, v.at(pass.x, rowOf(pass, 0), 0), step, places.end);
            return;
        }
        copyPredecessor(pass, t);
        const CellView copies = slab.copies.view(v.paddedZ, kCopiedRows * v.paddedZ);
        const int own = ownCopyPlane(pass);
        for (int place = places.begin; place < places.begin + 2; ++place) {
            const int y = rowOf(pass, place);
            copyCells(volume, volumeRow(pass.x, y), copies, copyRow(slab, own, y), v.paddedZ);
        }
        if (readsPlaneBeside(pass)) {
            const int beside = besideCopyPlane(pass);
            for (int y = slab.lowestRow; y < slab.lowestRow + kCopiedRows; ++y) {
                copyCells(volume, volumeRow(besideX(pass), y), copies, copyRow(slab, beside, y), v.paddedZ);
            }
        }
        // The slab's rows as the pass found them, to visit them again from.
        const CellView found = this->found.view(v.paddedZ, 0);
        for (int y = slab.low; y < slab.high; ++y) {
            copyCells(volume, volumeRow(pass.x, y), found, static_cast<size_t>(y) * v.paddedZ, v.paddedZ);
        }
        // The run-up and the first row on the copies, then the rest in place,
        // each row's first scan kept (the run-up's are not).
        std::fill(slab.keptFast.get(), slab.keptFast.get() + slab.kept.rows, false);
        slab.scans.keepFirstScans(&slab.kept, -kRunUpRows);
        slab.scans.v = copies;
        kernels.visit(slab.scans, pass.kind, copyRow(slab, own, rowOf(pass, places.begin - kRunUpRows)) + 1,
                      pass.direction * v.paddedZ, kRunUpRows + 1);
        const int first = rowOf(pass, places.begin);
        copyCells(copies, copyRow(slab, own, first), volume, volumeRow(pass.x, first), v.paddedZ);
        slab.scans.v = volume;
        kernels.visit(slab.scans, pass.kind, v.at(pass.x, rowOf(pass, places.begin + 1), 0), step,
                      places.end - places.begin - 1);
        slab.scans.keepFirstScans(nullptr, -1);
    }

    // Checks the guesses in pass order, each against the row the slab before
    // ended with once that slab is settled, and visits the rows of a wrong
    // one again.
    void settle(const Pass& pass) {
        VolumeScans& scans = slabOf(pass, 0).scans;
        for (const std::unique_ptr<Slab>& slab : slabs) {
            if (slab->scans.literal) scans.literal = true;
        }
        scans.v = volume;
        const CellView found = this->found.view(v.paddedZ, 0);
        const CellView spare = this->spare.view(v.paddedZ, 0);
        for (int t = 1; t < slabCount; ++t) {
            Slab& slab = slabOf(pass, t);
            const Places places = placesOf(pass, slab);
            ++v.counts.guessedSlabs;
            const int predecessor = rowOf(pass, places.begin - 1);
            const CellView copies = slab.copies.view(v.paddedZ, kCopiedRows * v.paddedZ);
            // The cells in which the predecessor differs from the guess: a row
            // visited with it can differ only next to them.
            Span changed = differingCells(volume, v.at(pass.x, predecessor, 0), copies,
                                          copyRow(slab, ownCopyPlane(pass), predecessor) + 1, v.sizeZ);
            if (changed.empty()) continue;
            ++v.counts.wrongGuesses;
            int place = places.begin;
            for (; place < places.end; ++place) {
                const int y = rowOf(pass, place);
                const size_t row = volumeRow(pass.x, y);
                const size_t foundRow = static_cast<size_t>(y) * v.paddedZ + 1;
                const int keptRow = place - places.begin;
                ++v.counts.rowsVisitedAgain;
                // A visit in part pays off while the changes are narrow; once
                // they spread over much of the row, a whole visit is quicker.
                bool whole = scans.literal || !slab.kept.fast[keptRow] || 2 * (changed.high - changed.low + 1) > v.sizeZ;
                if (!whole) {
                    if (v.checkVisitsInPart) copyCells(volume, row, check.view(v.paddedZ, 0), 0, v.paddedZ);
                    changed = kernels.revisit(scans, pass.kind, row + 1, changed, found, foundRow, slab.kept, keptRow);
                    whole = changed.low < 0;
                    if (!whole) {
                        ++v.counts.rowsVisitedInPart;
                        if (v.checkVisitsInPart) checkVisitInPart(pass, row, foundRow, changed);
                    }
                }
                if (whole) {
                    copyCells(volume, row, spare, 0, v.paddedZ);
                    copyCells(found, foundRow - 1, volume, row, v.paddedZ);
                    kernels.visit(scans, pass.kind, row + 1, 0, 1);
                    changed = differingCells(volume, row + 1, spare, 1, v.sizeZ);
                }
                if (changed.empty()) break;
            }
            if (place == places.end) ++v.counts.slabsVisitedThrough;
        }
        for (const std::unique_ptr<Slab>& slab : slabs) {
            if (slab->scans.literal) literal = true;
            // Each slab's scans see only rows stored short (those of earlier
            // passes were checked, or the next pass runs alone) and check
            // every row they store.
            slab->scans.literal = false;
            slab->copied.store(0, std::memory_order_relaxed);
        }
        ++v.counts.slabPasses;
    }

    // Visits the row whole after a visit in part (`check` holding the row as
    // it was before it) and counts a difference in the cells or in the span
    // of changed ones.
    void checkVisitInPart(const Pass& pass, size_t row, size_t foundRow, Span changed) {
        const CellView before = check.view(v.paddedZ, 0);
        const CellView inPart = spare.view(v.paddedZ, 0);
        copyCells(volume, row, inPart, 0, v.paddedZ);
        copyCells(found.view(v.paddedZ, 0), foundRow - 1, volume, row, v.paddedZ);
        kernels.visit(slabOf(pass, 0).scans, pass.kind, row + 1, 0, 1);
        const Span whole = differingCells(volume, row + 1, before, 1, v.sizeZ);
        const bool sameSpan = whole.empty() ? changed.empty() : whole.low == changed.low && whole.high == changed.high;
        if (!differingCells(volume, row + 1, inPart, 1, v.sizeZ).empty() || !sameSpan) {
            ++v.counts.partVisitsUnlikeWhole;
        }
    }

    PropagationVolume& v;
    const Kernels kernels;
    const ParallelRunner* const runner;
    CellView volume{};
    std::vector<Pass> passes;
    std::unique_ptr<Progress[]> progress;
    std::atomic<bool> finished{false};  // the rest of the passes ran alone
    int slabCount = 1;
    bool literal = false;  // for every later pass
    std::vector<std::unique_ptr<Slab>> slabs;  // one a band, in increasing y
    RowBlock found;  // the plane as the pass found it, rows of guessing slabs
    RowBlock spare;  // a row as its slab left it, while it is visited again
    RowBlock check;  // a row before its visit in part, when those are checked
};

void PropagationVolume::propagate(InstructionSet instructions) {
    PropagationRun(*this, kernelsFor(instructions), nullptr).run();
}

void PropagationVolume::propagate(const ParallelRunner& runner, InstructionSet instructions) {
    PropagationRun(*this, kernelsFor(instructions), &runner).run();
}

}  // namespace cloudreg
