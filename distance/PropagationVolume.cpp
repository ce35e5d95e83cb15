#include "distance/PropagationVolume.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cloudreg/Error.h"
#include "distance/DistanceCell.h"
#include "distance/GridStorage.h"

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

template <typename Vector, typename Element>
Vector loadLanes(const Element* from) {
    Vector lanes;
    std::memcpy(&lanes, from, sizeof lanes);
    return lanes;
}

template <typename Vector, typename Element>
void storeLanes(Element* to, const Vector& lanes) {
    std::memcpy(to, &lanes, sizeof lanes);
}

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

PropagationVolume::PropagationVolume(int x, int y, int z) : sizeX(x), sizeY(y), sizeZ(z), firstSeedPlane(x) {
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
    // Far everywhere: offsets 0 come zeroed, the squares are filled in. The
    // squares are held while the offsets are requested: no destructor runs
    // for a constructor that throws.
    HeldBlock<int32_t> squares(static_cast<int32_t*>(allocateGridStorage(count, sizeof(int32_t), x, y, z)));
    offsetStorage = static_cast<int16_t*>(
        allocateGridStorage(checkedProduct(count, 3, x, y, z), sizeof(int16_t), x, y, z, true));
    squared = squares.release();
    dx = offsetStorage;
    dy = dx + count;
    dz = dy + count;
    for (size_t c = 0; c < count; ++c) squared[c] = kFar;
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
    explicit VolumeScans(PropagationVolume& volume) : v(volume), sizeZ(volume.sizeZ) {}

    void run() {
        const int sizeX = v.sizeX;
        const int sizeY = v.sizeY;
        // With no seed every cell stays far. Before the first plane with a
        // seed, sweep 1 leaves far cells far (all they see is far), so it
        // starts there.
        if (v.firstSeedPlane >= sizeX) return;
        // Sweep 1: planes in increasing x, each taking the plane behind into account.
        for (int x = v.firstSeedPlane; x < sizeX; ++x) {
            for (int y = 0; y < sizeY; ++y) visit<Visit::PlaneBehind>(v.at(x, y, 0));
            for (int y = sizeY - 1; y >= 0; --y) visit<Visit::InPlaneBackward>(v.at(x, y, 0));
        }
        // Sweep 2: planes in decreasing x, each taking the plane ahead into account.
        for (int x = sizeX - 1; x >= 0; --x) {
            for (int y = sizeY - 1; y >= 0; --y) visit<Visit::PlaneAhead>(v.at(x, y, 0));
            for (int y = 0; y < sizeY; ++y) visit<Visit::InPlaneForward>(v.at(x, y, 0));
        }
    }

private:
    // The four kinds of row visit, named after their first update; the second
    // is updateFromNextZ or updateFromPreviousZ, against the first's direction.
    enum class Visit { PlaneBehind, InPlaneBackward, PlaneAhead, InPlaneForward };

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
                walk<-first, true>(row, buffer, buffer);
            }
        }
        // Later scans would be inexact; these two still were.
        if (holdsLongLengths(v.squared + row)) literal = true;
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
        for (int z = 0; z < sizeZ; z += kLanes) {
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

    PropagationVolume& v;
    const int sizeZ;
    bool literal = false;
    RowCells listed;  // the first scan's listed bests and thresholds
    RowCells buffer;  // the first scan's result
};

namespace {

// The scans with everything they call compiled into one function, so that a
// second copy can be compiled for another instruction set.
__attribute__((flatten)) void runScans(PropagationVolume& volume) {
    // The row buffers are too large for the stack.
    const std::unique_ptr<VolumeScans> scans = std::make_unique<VolumeScans>(volume);
    scans->run();
}

#if defined(__x86_64__) && !defined(CLOUDREG_NO_SIMD)
// The same scans for processors with AVX: the vector code is the same, but
// three-operand instructions spare the register copies of SSE2, which cuts
// the instructions of the listed steps by about a fifth. The results are
// those of runScans bit for bit: every operation is on integers.
__attribute__((target("avx"), flatten)) void runScansWithAvx(PropagationVolume& volume) {
    const std::unique_ptr<VolumeScans> scans = std::make_unique<VolumeScans>(volume);
    scans->run();
}
#endif

}  // namespace

void PropagationVolume::propagate(InstructionSet instructions) {
#if defined(__x86_64__) && !defined(CLOUDREG_NO_SIMD)
    if (instructions == InstructionSet::Widest && __builtin_cpu_supports("avx")) {
        runScansWithAvx(*this);
        return;
    }
#endif
    (void)instructions;
    runScans(*this);
}

}  // namespace cloudreg
