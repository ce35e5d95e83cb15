#include "distance/ExactDistanceTransform.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cloudreg/Error.h"
#include "distance/DistanceGrid.h"
#include "distance/PropagationVolume.h"
#include "threads/Parallel.h"

namespace cloudreg {

SeedColumns::SeedColumns(int gridSize) : n_(gridSize), words_((gridSize + 63) / 64) {
    if (gridSize < 1 || gridSize > 32767) {
        throw Error("Cannot seed an exact distance transform of " + std::to_string(gridSize) +
                    " cells a side: the size must be between 1 and 32767");
    }
    const uint64_t n = static_cast<uint64_t>(gridSize);
    bits_.reset(static_cast<uint64_t*>(
        allocateGridStorage(n * n * static_cast<uint64_t>(words_), sizeof(uint64_t), gridSize, gridSize, gridSize,
                            true)));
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

    // f[0 .. n - 1] in place; a line with no entry in reach is left as it is.
    void apply(uint32_t* f) {
        Parabola* const stack = stack_.data();
        const int n = n_;
        int q = 0;
        while (q < n && f[q] == kNoSeedSquared) ++q;
        if (q == n) return;
        // The lowest parabola is lowest from -infinity: num -1 over den 0
        // never compares at or below a real start.
        Parabola top{static_cast<int64_t>(f[q]) + int64_t{q} * q, -1, 0, q};
        int below = 0;  // parabolas on the stack under the top
        for (++q; q < n; ++q) {
            const uint32_t fq = f[q];
            if (fq == kNoSeedSquared) continue;
            const int64_t value = static_cast<int64_t>(fq) + int64_t{q} * q;  // f(q) + q^2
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
        const int count = below + 1;

        // Each parabola over the cells from its start (the first integer at
        // or after num / den) to the next one's.
        q = 0;
        for (int p = 0; p < count && q < n; ++p) {
            const int end = p + 1 < count ? firstCellFrom(stack[p + 1], n) : n;
            const int64_t site = stack[p].site;
            // f(site) + (q - site)^2 with the square kept up to date by its
            // differences: at most 3 (n - 1)^2, below 2^32.
            const int64_t d = q - site;
            uint32_t value = static_cast<uint32_t>(stack[p].value - site * site + d * d);
            uint32_t step = static_cast<uint32_t>(2 * d + 1);
            for (; q < end; ++q) {
                f[q] = value;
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

// Columns along j taken together, so that a plane row is read and written a
// cache line at a time.
constexpr int kColumnsAtOnce = 16;

// The pass along i works on eight columns at once, in the compiler's generic
// 16-byte vectors (SSE2 on x86-64, whatever the target has elsewhere).
constexpr int kLanes = 8;
typedef uint16_t Gaps __attribute__((vector_size(16)));
typedef uint32_t Squares __attribute__((vector_size(32)));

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

// The planes of one share, and their scratch. Along i, each column keeps how
// far its plane lies above the nearest seed below it and below the nearest
// seed at or above it; both move by one a plane, and the second is found
// afresh from the seed bits whenever the plane reaches its seed.
class PlaneRun {
public:
    PlaneRun(const SeedColumns& seeds, int firstPlane)
        : seeds_(seeds), n_(seeds.gridSize()), plane_(static_cast<size_t>(n_) * static_cast<size_t>(n_)),
          down_(plane_ + kLanes), up_(plane_ + kLanes), squares_(plane_ + kLanes),
          lines_(static_cast<size_t>(kColumnsAtOnce) * static_cast<size_t>(n_)), envelope_(n_) {
        for (size_t c = 0; c < plane_; ++c) {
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
        uint32_t* const lines = lines_.data();
        alongI(i);
        // Along j, kColumnsAtOnce columns (k) at a time, each copied into a
        // line of its own and back.
        for (int k0 = 0; k0 < n; k0 += kColumnsAtOnce) {
            const int width = std::min(kColumnsAtOnce, n - k0);
            for (int j = 0; j < n; ++j) {
                const uint32_t* const row = squares + static_cast<size_t>(j) * static_cast<size_t>(n) + k0;
                for (int b = 0; b < width; ++b) lines[static_cast<size_t>(b) * static_cast<size_t>(n) + j] = row[b];
            }
            for (int b = 0; b < width; ++b) envelope_.apply(lines + static_cast<size_t>(b) * static_cast<size_t>(n));
            for (int j = 0; j < n; ++j) {
                uint32_t* const row = squares + static_cast<size_t>(j) * static_cast<size_t>(n) + k0;
                for (int b = 0; b < width; ++b) row[b] = lines[static_cast<size_t>(b) * static_cast<size_t>(n) + j];
            }
        }
        // Along k, row by row.
        for (int j = 0; j < n; ++j) {
            uint32_t* const row = squares + static_cast<size_t>(j) * static_cast<size_t>(n);
            envelope_.apply(row);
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
        const Squares none = Squares{} + kNoSeedSquared;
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
                const Squares wide = __builtin_convertvector(gap, Squares);
                const Squares far = __builtin_convertvector(gap >= n, Squares);
                storeLanes(squares + c, far ? none : wide * wide);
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
    int n_;
    size_t plane_;
    // Per column (j * n + k), a few lanes more so that the last vector of a
    // plane stays inside.
    std::vector<uint16_t> down_;  // plane less the highest seeded i below it
    std::vector<uint16_t> up_;    // lowest seeded i at or above the plane, less the plane
    std::vector<uint32_t> squares_;
    std::vector<uint32_t> lines_;  // kColumnsAtOnce lines along j
    LowerEnvelope envelope_;
};

}  // namespace

void exactSquaredDistances(const SeedColumns& seeds, const ParallelRunner& runner, const SquaredRowSink& sink) {
    const int n = seeds.gridSize();
    // Consecutive planes a share, a few shares a thread so that a slow thread
    // delays the end by less. Each share starts by finding every column's
    // seeds around its first plane, a small part of its work.
    const int shares = std::min(n, runner.threads() == 1 ? 1 : 3 * runner.threads());
    runner.forEach(shares, [&](int share) {
        const int first = static_cast<int>(static_cast<int64_t>(n) * share / shares);
        const int end = static_cast<int>(static_cast<int64_t>(n) * (share + 1) / shares);
        if (first == end) return;
        PlaneRun run(seeds, first);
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

void buildExactDistances(DistanceGrid& grid, const Point3* points, int count, const ParallelRunner& runner) {
    const int n = grid.gridSize;
    SeedColumns seeds(n);
    // The same cells as the propagation's seeds; bits are only ever set, so
    // the order of planting does not matter.
    constexpr int kPointsAShare = 1 << 15;
    const int pointShares = (count + kPointsAShare - 1) / kPointsAShare;
    const bool shared = runner.threads() > 1 && pointShares > 1;
    runner.forEach(shared ? pointShares : 1, [&](int share) {
        const int first = shared ? share * kPointsAShare : 0;
        const int end = shared ? std::min(count, first + kPointsAShare) : count;
        for (int p = first; p < end; ++p) {
            const DistanceGrid::GridIndex cell = grid.indexOfPoint(points[p].x, points[p].y, points[p].z);
            if (!grid.contains(cell)) continue;
            if (shared) {
                seeds.plantShared(cell.i, cell.j, cell.k);
            } else {
                seeds.plant(cell.i, cell.j, cell.k);
            }
        }
    });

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
    adviseHugePages(cells, static_cast<size_t>(side * side * side * sizeof(float)));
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
