#include "distance/PropagationVolume.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "distance/DistanceCell.h"
#include "distance/GridStorage.h"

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
// or the far mark. Once a longer length is stored (an axis of more than about
// 1180 cells), the remaining scans compare float lengths cell by cell.
constexpr int32_t kExactSquaredLimit = 2046 * 2046;

constexpr int32_t kFar = PropagationVolume::kFarSquared;
constexpr int32_t kFarOffset32 = kFarOffset;

// Extra cells at the end of every array, so that reads that run a few cells
// past the last row stay inside the allocation.
constexpr size_t kSlack = 16;

// One candidate or running best: squared length and offsets, widened to 32
// bits so that a far neighbour's 32767 + 1 does not wrap.
struct Candidate {
    int32_t squared;
    int32_t x, y, z;
};

constexpr Candidate kFarCandidate{kFar, kFarOffset32, kFarOffset32, kFarOffset32};

// A neighbour step of an update: signs give the neighbour, and each axis that
// moves adds one cell to the candidate's offset along it.
template <int X, int Y, int Z>
struct Step {};

}  // namespace

float PropagationVolume::lengthOf(int32_t squaredLength) {
    if (squaredLength >= kFar) {
        return kFarDistance;
    }
    return static_cast<float>(std::sqrt(static_cast<double>(squaredLength)));
}

PropagationVolume::PropagationVolume(int x, int y, int z) : sizeX(x), sizeY(y), sizeZ(z) {
    assert(x > 0 && y > 0 && z > 0);
    paddedY = y + 2;
    paddedZ = z + 2;
    rowStride = paddedZ;
    planeStride = static_cast<ptrdiff_t>(paddedY) * paddedZ;
    const uint64_t plane = checkedProduct(static_cast<uint64_t>(paddedY), static_cast<uint64_t>(paddedZ), x, y, z);
    const uint64_t count = checkedProduct(plane, static_cast<uint64_t>(x) + 2, x, y, z) + kSlack;
    squared = static_cast<int32_t*>(allocateGridStorage(count, sizeof(int32_t), x, y, z));
    dx = static_cast<int16_t*>(allocateGridStorage(count, sizeof(int16_t), x, y, z));
    dy = static_cast<int16_t*>(allocateGridStorage(count, sizeof(int16_t), x, y, z));
    dz = static_cast<int16_t*>(allocateGridStorage(count, sizeof(int16_t), x, y, z));
    for (size_t c = 0; c < count; ++c) {
        squared[c] = kFar;
        dx[c] = kFarOffset;
        dy[c] = kFarOffset;
        dz[c] = kFarOffset;
    }
}

PropagationVolume::~PropagationVolume() {
    releaseOffsets();
    std::free(squared);
}

void PropagationVolume::releaseOffsets() {
    std::free(dx);
    std::free(dy);
    std::free(dz);
    dx = dy = dz = nullptr;
}

void PropagationVolume::plantSeed(int x, int y, int z) {
    const size_t c = at(x, y, z);
    squared[c] = 0;
    dx[c] = 0;
    dy[c] = 0;
    dz[c] = 0;
}

// The eight scans of a row, each in two forms: the fast one on squared
// lengths, and the literal one for lengths past kExactSquaredLimit.
class VolumeScans {
public:
    explicit VolumeScans(PropagationVolume& volume)
        : v(volume), sizeZ(volume.sizeZ), best(static_cast<size_t>(volume.sizeZ)),
          bestBehind(static_cast<size_t>(volume.sizeZ)) {}

    void run() {
        const int sizeX = v.sizeX;
        const int sizeY = v.sizeY;
        // Sweep 1: planes in increasing x, each taking the plane behind into account.
        for (int x = 0; x < sizeX; ++x) {
            for (int y = 0; y < sizeY; ++y) {
                withPlaneBehind(rowStart(x, y));
                fromNextZ(rowStart(x, y));
            }
            for (int y = sizeY - 1; y >= 0; --y) {
                inPlaneBackward(rowStart(x, y));
                fromPreviousZ(rowStart(x, y));
            }
        }
        // Sweep 2: planes in decreasing x, each taking the plane ahead into account.
        for (int x = sizeX - 1; x >= 0; --x) {
            for (int y = sizeY - 1; y >= 0; --y) {
                withPlaneAhead(rowStart(x, y));
                fromPreviousZ(rowStart(x, y));
            }
            for (int y = 0; y < sizeY; ++y) {
                inPlaneForward(rowStart(x, y));
                fromNextZ(rowStart(x, y));
            }
        }
    }

private:
    size_t rowStart(int x, int y) const { return v.at(x, y, 0); }

    Candidate read(size_t c) const { return {v.squared[c], v.dx[c], v.dy[c], v.dz[c]}; }

    void write(size_t c, const Candidate& k) {
        v.squared[c] = k.squared;
        v.dx[c] = static_cast<int16_t>(k.x);
        v.dy[c] = static_cast<int16_t>(k.y);
        v.dz[c] = static_cast<int16_t>(k.z);
        // A stored length past the limit makes later scans inexact; the scan
        // that stores it is still exact (see kExactSquaredLimit).
        if (k.squared >= kExactSquaredLimit && k.squared < kFar) literal = true;
    }

    // The candidate a scan carries to the next cell of its row: one more cell
    // along z. (s + 2 dz + 1 is the square of the lengthened offsets.)
    static Candidate alongRow(const Candidate& previous) {
        return {previous.squared + 2 * previous.z + 1, previous.x, previous.y, previous.z + 1};
    }

    template <int X, int Y, int Z>
    void offer(Candidate& running, size_t cell, Step<X, Y, Z>) const {
        const size_t c = cell + static_cast<size_t>(X * v.planeStride + Y * v.rowStride + Z);
        int32_t s = v.squared[c];
        const int32_t ox = v.dx[c], oy = v.dy[c], oz = v.dz[c];
        if (X != 0) s += 2 * ox + 1;
        if (Y != 0) s += 2 * oy + 1;
        if (Z != 0) s += 2 * oz + 1;
        // Strict: of two equally short candidates the earlier one stays.
        if (s < running.squared) {
            running = {s, ox + (X != 0), oy + (Y != 0), oz + (Z != 0)};
        }
    }

    // The running best over a list of steps for every cell of the row, none of
    // which reads a cell that the scan itself writes.
    template <typename... Steps>
    void bestOf(size_t row, std::vector<Candidate>& out, Steps... steps) const {
        for (int z = 0; z < sizeZ; ++z) {
            Candidate running = kFarCandidate;
            (offer(running, row + static_cast<size_t>(z), steps), ...);
            out[static_cast<size_t>(z)] = running;
        }
    }

    void withPlaneBehind(size_t row) {
        if (literal) return literalScan(row, +1, kWithPlaneBehind);
        bestOf(row, best, Step<-1, -1, -1>{}, Step<-1, -1, 0>{}, Step<-1, -1, 1>{}, Step<-1, 0, -1>{},
               Step<-1, 0, 0>{}, Step<-1, 0, 1>{}, Step<-1, 1, -1>{}, Step<-1, 1, 0>{}, Step<-1, 1, 1>{},
               Step<0, -1, -1>{}, Step<0, -1, 0>{}, Step<0, -1, 1>{}, Step<0, 0, 0>{});
        // Then (0,0,-1), last in the list: the cell just written.
        Candidate previous = read(row - 1);
        for (int z = 0; z < sizeZ; ++z) {
            const Candidate carried = alongRow(previous);
            const Candidate& listed = best[static_cast<size_t>(z)];
            previous = carried.squared < listed.squared ? carried : listed;
            write(row + static_cast<size_t>(z), previous);
        }
    }

    void inPlaneForward(size_t row) {
        if (literal) return literalScan(row, +1, kInPlaneForward);
        bestOf(row, best, Step<0, -1, -1>{}, Step<0, -1, 0>{}, Step<0, -1, 1>{}, Step<0, 0, 0>{});
        Candidate previous = read(row - 1);
        for (int z = 0; z < sizeZ; ++z) {
            const Candidate carried = alongRow(previous);
            const Candidate& listed = best[static_cast<size_t>(z)];
            previous = carried.squared < listed.squared ? carried : listed;
            write(row + static_cast<size_t>(z), previous);
        }
    }

    void withPlaneAhead(size_t row) {
        if (literal) return literalScan(row, -1, kWithPlaneAhead);
        bestOf(row, bestBehind, Step<1, -1, -1>{}, Step<1, -1, 0>{}, Step<1, -1, 1>{}, Step<1, 0, -1>{},
               Step<1, 0, 0>{}, Step<1, 0, 1>{}, Step<1, 1, -1>{}, Step<1, 1, 0>{}, Step<1, 1, 1>{});
        bestOf(row, best, Step<0, 1, 1>{}, Step<0, 1, 0>{}, Step<0, 0, 0>{}, Step<0, 1, -1>{});
        // (0,0,+1), the cell just written, sits between the two lists.
        Candidate previous = read(row + static_cast<size_t>(sizeZ));
        for (int z = sizeZ - 1; z >= 0; --z) {
            Candidate running = bestBehind[static_cast<size_t>(z)];
            const Candidate carried = alongRow(previous);
            if (carried.squared < running.squared) running = carried;
            const Candidate& rest = best[static_cast<size_t>(z)];
            if (rest.squared < running.squared) running = rest;
            previous = running;
            write(row + static_cast<size_t>(z), previous);
        }
    }

    void inPlaneBackward(size_t row) {
        if (literal) return literalScan(row, -1, kInPlaneBackward);
        bestOf(row, best, Step<0, 1, 1>{}, Step<0, 1, 0>{}, Step<0, 0, 0>{}, Step<0, 1, -1>{});
        // (0,0,+1), the cell just written, comes first: it wins ties.
        Candidate previous = read(row + static_cast<size_t>(sizeZ));
        for (int z = sizeZ - 1; z >= 0; --z) {
            const Candidate carried = alongRow(previous);
            const Candidate& listed = best[static_cast<size_t>(z)];
            previous = carried.squared < kFar && carried.squared <= listed.squared ? carried : listed;
            write(row + static_cast<size_t>(z), previous);
        }
    }

    // (0,0,-1) then the cell itself.
    void fromPreviousZ(size_t row) {
        if (literal) return literalScan(row, +1, kFromPreviousZ);
        Candidate previous = read(row - 1);
        for (int z = 0; z < sizeZ; ++z) {
            const size_t c = row + static_cast<size_t>(z);
            const Candidate carried = alongRow(previous);
            const Candidate own = read(c);
            previous = carried.squared < kFar && carried.squared <= own.squared ? carried : own;
            write(c, previous);
        }
    }

    // (0,0,+1) then the cell itself.
    void fromNextZ(size_t row) {
        if (literal) return literalScan(row, -1, kFromNextZ);
        Candidate previous = read(row + static_cast<size_t>(sizeZ));
        for (int z = sizeZ - 1; z >= 0; --z) {
            const size_t c = row + static_cast<size_t>(z);
            const Candidate carried = alongRow(previous);
            const Candidate own = read(c);
            previous = carried.squared < kFar && carried.squared <= own.squared ? carried : own;
            write(c, previous);
        }
    }

    // The literal form: each candidate's float length, compared as a float.
    struct LiteralStep {
        int x, y, z;
    };

    template <int N>
    void literalScan(size_t row, int direction, const LiteralStep (&steps)[N]) {
        for (int i = 0; i < sizeZ; ++i) {
            const int z = direction > 0 ? i : sizeZ - 1 - i;
            const size_t cell = row + static_cast<size_t>(z);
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
                if (length < runningLength) {
                    runningLength = length;
                    // A winner is shorter than 32767, so its square fits.
                    running = {static_cast<int32_t>(s), ox, oy, oz};
                }
            }
            write(cell, running);
        }
    }

    static constexpr LiteralStep kWithPlaneBehind[] = {
        {-1, -1, -1}, {-1, -1, 0}, {-1, -1, 1}, {-1, 0, -1}, {-1, 0, 0}, {-1, 0, 1}, {-1, 1, -1},
        {-1, 1, 0},   {-1, 1, 1},  {0, -1, -1}, {0, -1, 0},  {0, -1, 1}, {0, 0, 0},  {0, 0, -1},
    };
    static constexpr LiteralStep kInPlaneForward[] = {{0, -1, -1}, {0, -1, 0}, {0, -1, 1}, {0, 0, 0}, {0, 0, -1}};
    static constexpr LiteralStep kWithPlaneAhead[] = {
        {1, -1, -1}, {1, -1, 0}, {1, -1, 1}, {1, 0, -1}, {1, 0, 0}, {1, 0, 1},  {1, 1, -1},
        {1, 1, 0},   {1, 1, 1},  {0, 0, 1},  {0, 1, 1},  {0, 1, 0}, {0, 0, 0}, {0, 1, -1},
    };
    static constexpr LiteralStep kInPlaneBackward[] = {{0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {0, 0, 0}, {0, 1, -1}};
    static constexpr LiteralStep kFromPreviousZ[] = {{0, 0, -1}, {0, 0, 0}};
    static constexpr LiteralStep kFromNextZ[] = {{0, 0, 1}, {0, 0, 0}};

    PropagationVolume& v;
    const int sizeZ;
    bool literal = false;
    std::vector<Candidate> best;
    std::vector<Candidate> bestBehind;
};

void PropagationVolume::propagate() { VolumeScans(*this).run(); }
