#include "distance/ExactDistanceTransform.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cloudreg/Error.h"
#include "distance/DistanceGrid.h"
#include "distance/PropagationVolume.h"
#include "threads/Parallel.h"
#include "distance/VectorLanes.h"

namespace cloudreg {

SeedColumns::SeedColumns(int gridSize) : n_(gridSize), words_((gridSize + 63) / 64) {
    if (gridSize < 1 || gridSize > 32767) {
        throw Error("Cannot seed an exact distance transform of " + std::to_string(gridSize) +
                    " cells a side: the size must be between 1 and 32767");
    }
    const uint64_t n = static_cast<uint64_t>(gridSize);
    bits_.reset(static_cast<uint64_t*>(allocateGridStorage(n * n * static_cast<uint64_t>(words_), sizeof(uint64_t),
                                                           gridSize, gridSize, gridSize, true)));
}

int SeedColumns::firstFrom(size_t column, int from) const {
    if (from >= n_) return -1;
    const uint64_t* words = bits_.get() + column * static_cast<size_t>(words_);
    int w = from >> 6;
    uint64_t word = words[w] & (~uint64_t{0} << (from & 63));
    while (word == 0) {
        if (++w == words_) return -1;
        word = words[w];
    }
    return (w << 6) + __builtin_ctzll(word);
}

int SeedColumns::lastBelow(size_t column, int below) const {
    if (below <= 0) return -1;
    const uint64_t* words = bits_.get() + column * static_cast<size_t>(words_);
    const int last = below - 1;
    int w = last >> 6;
    const int top = last & 63;
    uint64_t word = words[w] & (top == 63 ? ~uint64_t{0} : (uint64_t{1} << (top + 1)) - 1);
    while (word == 0) {
        if (w-- == 0) return -1;
        word = words[w];
    }
    return (w << 6) + 63 - __builtin_clzll(word);
}

namespace {

// The lower envelope of one line of n squared distances, with its scratch.
//
// Each entry v that has a seed in reach stands for the parabola f(v) + (q -
// v)^2; the line becomes their minimum at every q. The parabolas are taken in
// order of v, and a stack keeps those that are lowest somewhere, each with
// the point where it starts to be, held as the exact fraction num / den (den
// > 0) where it meets the one below it on the stack. Comparing two such points
// is a comparison of cross products, so nothing is rounded or divided there.
// Each new parabola depends on the top of the stack as the one before left
// it, so the top is kept out of memory.
class LowerEnvelope {
public:
    explicit LowerEnvelope(int cells) : n_(cells), stack_(static_cast<size_t>(cells)) {}

    // The line f[0], f[stride], ... f[(n - 1) stride] in place, given the
    // entries that have a seed in reach, `sites[0 .. count - 1]` in
    // increasing order (every other entry is kNoSeedSquared). A line with
    // none is left as it is.
    void apply(uint32_t* f, size_t stride, const int32_t* sites, int count) {
        if (count == 0) return;
        Parabola* const stack = stack_.data();
        const int n = n_;
        // The lowest parabola is lowest from -infinity: num -1 over den 0
        // never compares at or below a real start.
        int q = sites[0];
        Parabola top{static_cast<int64_t>(f[static_cast<size_t>(q) * stride]) + int64_t{q} * q, -1, 0, q};
        int below = 0;  // parabolas on the stack under the top
        for (int s = 1; s < count; ++s) {
            q = sites[s];
            // f(q) + q^2, the parabola's value at 0.
            const int64_t value = static_cast<int64_t>(f[static_cast<size_t>(q) * stride]) + int64_t{q} * q;
            // Where q's parabola meets the top's: from there on it is the
            // lower. Where that is at or before the top's own start, the top
            // is lowest nowhere any more.
            int64_t num = value - top.value;
            int64_t den = 2 * int64_t{q - top.site};
            while (num * top.den <= top.num * den) {
                top = stack[--below];
                num = value - top.value;
                den = 2 * int64_t{q - top.site};
            }
            stack[below++] = top;
            top = Parabola{value, num, den, q};
        }
        stack[below] = top;
        const int parabolas = below + 1;

        // Each parabola over the cells from its start (the first integer at
        // or after num / den) to the next one's.
        q = 0;
        for (int p = 0; p < parabolas && q < n; ++p) {
            const int end = p + 1 < parabolas ? firstCellFrom(stack[p + 1], n) : n;
            const int64_t site = stack[p].site;
            // f(site) + (q - site)^2 with the square kept up to date by its
            // differences: at most 3 (n - 1)^2, below 2^32.
            const int64_t d = q - site;
            uint32_t value = static_cast<uint32_t>(stack[p].value - site * site + d * d);
            uint32_t step = static_cast<uint32_t>(2 * d + 1);
            for (uint32_t* at = f + static_cast<size_t>(q) * stride; q < end; ++q, at += stride) {
                *at = value;
                value += step;
                step += 2;
            }
        }
    }

private:
    struct Parabola {
        int64_t value;  // f(site) + site^2
        int64_t num;    // where it starts to be lowest: num / den
        int64_t den;
        int32_t site;
    };

    // The first cell at or after the start num / den, held to 0 ... n. Within
    // that range the quotient rounded to double truncates to the fraction's
    // floor: an integer quotient is exact, and any other lies at least 1 /
    // den >= 2^-16 from the integers on either side, far more than the
    // rounding of a value below 2^15 moves it.
    static int firstCellFrom(const Parabola& p, int n) {
        if (p.num <= 0) return 0;
        if (p.num >= int64_t{n} * p.den) return n;
        const int64_t floor = static_cast<int64_t>(static_cast<double>(p.num) / static_cast<double>(p.den));
        return static_cast<int>(floor * p.den < p.num ? floor + 1 : floor);
    }

    int n_;
    std::vector<Parabola> stack_;
};

// Which entries of the lines along j and along k have a seed in reach, the
// same in every plane: along i, column (j, k) reaches one wherever it holds
// one at all, so the line along j at k has them at the j of those columns;
// after it, every entry of such a line has one, so each row along k has them
// at the k whose line along j had any.
struct ReachedLines {
    std::vector<int32_t> columnStart;  // n + 1 offsets into columnSites, by k
    std::vector<int32_t> columnSites;  // the j of the seeded columns, by k
    std::vector<int32_t> rowSites;     // the k of the lines along j that have any
    std::vector<char> seeded;          // whether column j * n + k holds a seed

    ReachedLines(const SeedColumns& seeds, const ParallelRunner& runner) {
        const int n = seeds.gridSize();
        const size_t plane = static_cast<size_t>(n) * static_cast<size_t>(n);
        seeded.resize(plane);
        runner.forEach(n, [&](int j) {
            for (int k = 0; k < n; ++k) {
                const size_t c = static_cast<size_t>(j) * static_cast<size_t>(n) + static_cast<size_t>(k);
                seeded[c] = seeds.firstFrom(c, 0) >= 0;
            }
        });
        columnStart.assign(static_cast<size_t>(n) + 1, 0);
        for (int k = 0; k < n; ++k) {
            for (int j = 0; j < n; ++j) {
                if (seeded[static_cast<size_t>(j) * static_cast<size_t>(n) + static_cast<size_t>(k)]) {
                    columnSites.push_back(j);
                }
            }
            columnStart[static_cast<size_t>(k) + 1] = static_cast<int32_t>(columnSites.size());
            if (columnStart[static_cast<size_t>(k) + 1] > columnStart[static_cast<size_t>(k)]) rowSites.push_back(k);
        }
    }
};

// The pass along i works on eight columns at once, in the compiler's generic
// 16-byte vectors (SSE2 on x86-64, whatever the target has elsewhere).
constexpr int kLanes = 8;
typedef uint16_t Gaps __attribute__((vector_size(16)));
typedef int16_t GapMasks __attribute__((vector_size(16)));
typedef uint32_t Squares __attribute__((vector_size(16)));

// Lanes 0-3 and 4-7 of eight 16-bit lanes, each in the low half of a 32-bit
// lane whose high half comes from `high`: 0 to widen, the lanes themselves to
// turn masks into 32-bit masks.
template <typename Lanes>
void widen(const Lanes& lanes, const Lanes& high, Squares& low4, Squares& high4) {
    low4 = reinterpret_cast<Squares>(__builtin_shufflevector(lanes, high, 0, 8, 1, 9, 2, 10, 3, 11));
    high4 = reinterpret_cast<Squares>(__builtin_shufflevector(lanes, high, 4, 12, 5, 13, 6, 14, 7, 15));
}

// The planes of one share, and their scratch. Along i, each column keeps how
// far its plane lies above the nearest seed below it and below the nearest
// seed at or above it; both move by one a plane, and the second is found
// afresh from the seed bits whenever the plane reaches its seed.
class PlaneRun {
public:
    PlaneRun(const SeedColumns& seeds, const ReachedLines& reached, int firstPlane)
        : seeds_(seeds),
          reached_(reached),
          n_(seeds.gridSize()),
          plane_(static_cast<size_t>(n_) * static_cast<size_t>(n_)),
          down_(plane_ + kLanes),
          up_(plane_ + kLanes),
          squares_(plane_ + kLanes),
          envelope_(n_) {
        for (size_t c = 0; c < plane_; ++c) {
            if (!reached.seeded[c]) {
                down_[c] = kNoneBelow;
                up_[c] = kNoneAbove;
                continue;
            }
            const int last = seeds.lastBelow(c, firstPlane);
            const int next = seeds.firstFrom(c, firstPlane);
            down_[c] = static_cast<uint16_t>(last < 0 ? kNoneBelow : firstPlane - last);
            up_[c] = static_cast<uint16_t>(next < 0 ? kNoneAbove : next - firstPlane);
        }
    }

    // Plane i, the planes before it in the share done.
    void run(int i, const SquaredRowSink& sink) {
        const int n = n_;
        uint32_t* const squares = squares_.data();
        alongI(i);
        // Along j, the lines one after the other: those of neighbouring k
        // share their cache lines, so the plane is read and written a line of
        // 64 bytes at a time.
        for (int k = 0; k < n; ++k) {
            const size_t start = static_cast<size_t>(reached_.columnStart[static_cast<size_t>(k)]);
            const int count = reached_.columnStart[static_cast<size_t>(k) + 1] - static_cast<int32_t>(start);
            envelope_.apply(squares + k, static_cast<size_t>(n), reached_.columnSites.data() + start, count);
        }
        // Along k, row by row.
        for (int j = 0; j < n; ++j) {
            uint32_t* const row = squares + static_cast<size_t>(j) * static_cast<size_t>(n);
            envelope_.apply(row, 1, reached_.rowSites.data(), static_cast<int>(reached_.rowSites.size()));
            sink(i, j, row);
        }
    }

private:
    // The squared distance along i of every column of plane i, and both gaps
    // moved on to plane i + 1. A gap of kNoneBelow or more, or of more than
    // kNoneAbove - n, stands for no seed on that side: it stays at n or
    // above through the n planes there are, without overflowing 16 bits.
    void alongI(int i) {
        const Gaps n = Gaps{} + static_cast<uint16_t>(n_);
        const Gaps one = Gaps{} + 1;
        const Gaps zero{};
        uint16_t* const down = down_.data();
        uint16_t* const up = up_.data();
        uint32_t* const squares = squares_.data();
        // Blocks of columns, each checked for a seed in the plane at once.
        constexpr size_t kBlock = 16 * kLanes;
        for (size_t first = 0; first < plane_; first += kBlock) {
            const size_t end = std::min(plane_, first + kBlock);
            Gaps reached{};
            for (size_t c = first; c < end; c += kLanes) {
                const Gaps below = loadLanes<Gaps>(down + c);
                const Gaps above = loadLanes<Gaps>(up + c);
                const Gaps gap = below < above ? below : above;
                // No seed in the column: all ones, kNoSeedSquared.
                const GapMasks far = gap >= n;
                Squares low, high, farLow, farHigh;
                widen(gap, zero, low, high);
                widen(far, far, farLow, farHigh);
                storeLanes(squares + c, static_cast<Squares>((low * low) | farLow));
                storeLanes(squares + c + kLanes / 2, static_cast<Squares>((high * high) | farHigh));
                reached |= reinterpret_cast<Gaps>(above == zero);
                storeLanes(down + c, static_cast<Gaps>(below + one));
                storeLanes(up + c, static_cast<Gaps>(above - one));
            }
            uint64_t halves[2];
            std::memcpy(halves, &reached, sizeof halves);
            if ((halves[0] | halves[1]) == 0) continue;
            // A seed in this plane: the gaps start again from it.
            for (size_t c = first; c < end; ++c) {
                if (up[c] != 0xFFFF) continue;  // only a gap of 0 comes back down to this
                down[c] = 1;
                const int next = seeds_.firstFrom(c, i + 1);
                up[c] = static_cast<uint16_t>(next < 0 ? kNoneAbove : next - i - 1);
            }
        }
    }

    static constexpr int kNoneBelow = 32768;
    static constexpr int kNoneAbove = 65534;

    const SeedColumns& seeds_;
    const ReachedLines& reached_;
    int n_;
    size_t plane_;
    // Per column (j * n + k), a few lanes more so that the last vector of a
    // plane stays inside.
    std::vector<uint16_t> down_;  // plane less the highest seeded i below it
    std::vector<uint16_t> up_;    // lowest seeded i at or above the plane, less the plane
    std::vector<uint32_t> squares_;
    LowerEnvelope envelope_;
};

}  // namespace

void exactSquaredDistances(const SeedColumns& seeds, const ParallelRunner& runner, const SquaredRowSink& sink) {
    const int n = seeds.gridSize();
    // Consecutive planes a share, a few shares a thread so that a slow thread
    // delays the end by less. Each share starts by finding every column's
    // seeds around its first plane, a small part of its work.
    const int shares = std::min(n, runner.threads() == 1 ? 1 : 3 * runner.threads());
    const ReachedLines reached(seeds, runner);
    runner.forEach(shares, [&](int share) {
        const int first = static_cast<int>(static_cast<int64_t>(n) * share / shares);
        const int end = static_cast<int>(static_cast<int64_t>(n) * (share + 1) / shares);
        if (first == end) return;
        PlaneRun run(seeds, reached, first);
        for (int i = first; i < end; ++i) run.run(i, sink);
    });
}

namespace {

// A cell's length in cells, as the propagation's record holds it for the same
// square (32767 from the far square on, and for no seed at all).
float lengthOfSquare(uint32_t squared) {
    if (squared >= static_cast<uint32_t>(PropagationVolume::kFarSquared)) return kFarDistance;
    return PropagationVolume::lengthOf(static_cast<int32_t>(squared));
}

// The distance in model units, converted exactly as DistanceGrid converts the
// propagation's lengths.
float distanceOfSquare(uint32_t squared, double scale) {
    float distance = static_cast<float>(static_cast<double>(lengthOfSquare(squared)) / scale);
    if (distance < 0.0f) distance = 0.0f;
    return distance;
}

}  // namespace

namespace {

// The seeds of the points' cells. With several threads the cells are first
// sorted into bands of rows j, each band's columns, and so its words of seed
// bits, its own, so that the bands are planted at once without two threads
// ever writing one word (or line) of bits.
void plantPoints(SeedColumns& seeds, const DistanceGrid& grid, const Point3* points, int count,
                 const ParallelRunner& runner) {
    constexpr int kPointsAShare = 1 << 15;
    const int shares = (count + kPointsAShare - 1) / kPointsAShare;
    if (runner.threads() == 1 || shares < 2) {
        for (int p = 0; p < count; ++p) {
            const DistanceGrid::GridIndex cell = grid.indexOfPoint(points[p].x, points[p].y, points[p].z);
            if (grid.contains(cell)) seeds.plant(cell.i, cell.j, cell.k);
        }
        return;
    }
    const int n = grid.gridSize;
    const int bands = std::min(n, 64);
    std::vector<uint8_t> bandOf(static_cast<size_t>(n));
    for (int band = 0; band < bands; ++band) {
        const int first = static_cast<int>(static_cast<int64_t>(n) * band / bands);
        const int end = static_cast<int>(static_cast<int64_t>(n) * (band + 1) / bands);
        for (int j = first; j < end; ++j) bandOf[static_cast<size_t>(j)] = static_cast<uint8_t>(band);
    }
    // Where each share's cells of each band go: bands in order, the shares'
    // cells in order within a band.
    std::vector<size_t> at(static_cast<size_t>(shares) * static_cast<size_t>(bands), 0);
    const auto eachCell = [&](int share, const auto& use) {
        const int end = std::min(count, (share + 1) * kPointsAShare);
        for (int p = share * kPointsAShare; p < end; ++p) {
            const DistanceGrid::GridIndex cell = grid.indexOfPoint(points[p].x, points[p].y, points[p].z);
            if (grid.contains(cell)) use(cell);
        }
    };
    runner.forEach(shares, [&](int share) {
        size_t* const counts = at.data() + static_cast<size_t>(share) * static_cast<size_t>(bands);
        eachCell(share, [&](const DistanceGrid::GridIndex& cell) { ++counts[bandOf[static_cast<size_t>(cell.j)]]; });
    });
    std::vector<size_t> bandStart(static_cast<size_t>(bands) + 1, 0);
    size_t total = 0;
    for (int band = 0; band < bands; ++band) {
        bandStart[static_cast<size_t>(band)] = total;
        for (int share = 0; share < shares; ++share) {
            size_t& slot = at[static_cast<size_t>(share) * static_cast<size_t>(bands) + static_cast<size_t>(band)];
            const size_t cells = slot;
            slot = total;
            total += cells;
        }
    }
    bandStart[static_cast<size_t>(bands)] = total;
    std::vector<uint64_t> sorted(total);
    runner.forEach(shares, [&](int share) {
        size_t* const next = at.data() + static_cast<size_t>(share) * static_cast<size_t>(bands);
        eachCell(share, [&](const DistanceGrid::GridIndex& cell) {
            sorted[next[bandOf[static_cast<size_t>(cell.j)]]++] = (static_cast<uint64_t>(cell.j) << 32) |
                                                                  (static_cast<uint64_t>(cell.k) << 16) |
                                                                  static_cast<uint64_t>(cell.i);
        });
    });
    runner.forEach(bands, [&](int band) {
        for (size_t c = bandStart[static_cast<size_t>(band)]; c < bandStart[static_cast<size_t>(band) + 1]; ++c) {
            const uint64_t cell = sorted[c];
            seeds.plant(static_cast<int>(cell & 0xFFFF), static_cast<int>(cell >> 32),
                        static_cast<int>((cell >> 16) & 0xFFFF));
        }
    });
}

}  // namespace

void buildExactDistances(DistanceGrid& grid, const Point3* points, int count, const ParallelRunner& runner) {
    const int n = grid.gridSize;
    SeedColumns seeds(n);
    // The same cells as the propagation's seeds.
    plantPoints(seeds, grid, points, count, runner);

    // Squares far apart are common only on small grids; a larger one looks
    // its squares up in a table of every one up to 3 (n - 1)^2, the last entry
    // for no seed at all, each made as a cell's would be.
    const uint64_t side = static_cast<uint64_t>(n);
    const uint64_t largest = 3 * (side - 1) * (side - 1);
    const bool tabled = (largest + 2) * 16 <= side * side * side;
    std::vector<float> table;
    if (tabled) {
        table.resize(static_cast<size_t>(largest + 2));
        const int parts = runner.threads() == 1 ? 1 : 4 * runner.threads();
        runner.forEach(parts, [&](int part) {
            const size_t begin = table.size() * static_cast<size_t>(part) / static_cast<size_t>(parts);
            const size_t end = table.size() * static_cast<size_t>(part + 1) / static_cast<size_t>(parts);
            for (size_t s = begin; s < end; ++s) {
                table[s] = distanceOfSquare(s <= largest ? static_cast<uint32_t>(s) : kNoSeedSquared, grid.scale);
            }
        });
    }
    const uint32_t noSeedEntry = static_cast<uint32_t>(largest + 1);

    HeldBlock<float> distances(static_cast<float*>(allocateGridStorage(side * side * side, sizeof(float), n, n, n)));
    float* const cells = distances.get();
    const double scale = grid.scale;
    exactSquaredDistances(seeds, runner, [&](int i, int j, const uint32_t* squares) {
        float* const row = cells + grid.cellOf(i, j, 0);
        if (tabled) {
            const float* const lookup = table.data();
            for (int k = 0; k < n; ++k) row[k] = lookup[std::min(squares[k], noSeedEntry)];
        } else {
            for (int k = 0; k < n; ++k) row[k] = distanceOfSquare(squares[k], scale);
        }
    });
    grid.distances = distances.release();
}

}  // namespace cloudreg
