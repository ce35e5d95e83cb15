#include "distance/SlabSchedule.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "distance/NeighbourSteps.h"
#include "threads/Parallel.h"

namespace cloudreg::propagation {

namespace {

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
        squared.assign(cells, kFarSquared);
        dx.assign(cells, 0);
        dy.assign(cells, 0);
        dz.assign(cells, 0);
    }
    CellView view(ptrdiff_t rowStride, ptrdiff_t planeStride) {
        return CellView{squared.data(), dx.data(), dy.data(), dz.data(), rowStride, planeStride};
    }
};

// The passes of the propagation, each a run of row visits over one plane
// (rows in increasing or decreasing y), on one thread or in slabs.
//
// The visits form one chain: each reads the row visited just before it (its
// predecessor). In slabs, every slab but the first guesses its predecessor:
// it visits the last kRunUpRows rows of the slab before again from what they
// held before the pass, on copies. Once every slab is done the guesses are
// checked in pass order, and the rows of a slab whose guess was wrong are
// visited again, in order, until one comes out as it was. The result is the
// chain's, cell for cell, whatever the guesses (docs/distance.md); they only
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
    explicit PropagationRun(const PropagationJob& job)
        : layout(job.layout),
          kernels(job.kernels),
          runner(job.runner),
          volume(job.cells),
          firstSeedPlane(job.firstSeedPlane),
          checkVisitsInPart(job.checkVisitsInPart) {}

    SlabCounts run() {
        // With no seed every cell stays far. Before the first plane with a
        // seed, sweep 1 leaves far cells far (all they see is far), so it
        // starts there.
        if (firstSeedPlane >= layout.sizeX) return counts;
        for (const Sweep& sweep : kSweeps) {
            const int count = sweep.xDirection > 0 ? layout.sizeX - firstSeedPlane : layout.sizeX;
            for (int i = 0; i < count; ++i) {
                const int x = sweep.xDirection > 0 ? firstSeedPlane + i : layout.sizeX - 1 - i;
                for (const Visit kind : sweep.passes) passes.push_back({kind, x, directionOf(kind)});
            }
        }
        setUp();
        if (slabCount == 1) {
            for (const Pass& pass : passes) alone(pass);
            return counts;
        }
        progress = std::make_unique<Progress[]>(passes.size());
        // One loop a thread for the whole run rather than one a pass: a pass
        // over a plane takes about as long as waking sleeping threads does.
        runner->forEach(runner->threads(), [&](int member) { takePart(member); });
        return counts;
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
        RowScans scans;
        int low = 0, high = 0;       // the band's rows: y from low up to, not including, high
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

    int rowOf(const Pass& pass, int place) const { return pass.direction > 0 ? place : layout.sizeY - 1 - place; }
    // The band of the t-th slab of a pass, and its places.
    int bandOf(const Pass& pass, int t) const { return pass.direction > 0 ? t : slabCount - 1 - t; }
    Slab& slabOf(const Pass& pass, int t) { return *slabs[static_cast<size_t>(bandOf(pass, t))]; }
    Places placesOf(const Pass& pass, const Slab& slab) const {
        return pass.direction > 0 ? Places{slab.low, slab.high}
                                  : Places{layout.sizeY - slab.high, layout.sizeY - slab.low};
    }
    // The plane whose rows the visits of a pass read beside those of its own
    // plane, and where each of the two sits among a slab's copies (in
    // increasing x).
    static bool readsPlaneBeside(const Pass& pass) { return planeBeside(pass.kind) != 0; }
    static int besideX(const Pass& pass) { return pass.x + planeBeside(pass.kind); }
    static int ownCopyPlane(const Pass& pass) { return planeBeside(pass.kind) < 0 ? 1 : 0; }
    static int besideCopyPlane(const Pass& pass) { return 1 - ownCopyPlane(pass); }
    size_t copyRow(const Slab& slab, int plane, int y) const {
        return static_cast<size_t>(plane * kCopiedRows + (y - slab.lowestRow)) * static_cast<size_t>(layout.paddedZ);
    }
    // Where a whole row starts in the volume: its border cell before z = 0.
    size_t volumeRow(int x, int y) const { return layout.at(x, y, 0) - 1; }

    void setUp() {
        const int threads = runner != nullptr ? runner->threads() : 1;
        // Shorter rows would let the last lanes of a visit read the next row.
        slabCount = layout.sizeZ < kLanes ? 1 : std::max(1, std::min(threads, layout.sizeY / kSlabRows));
        if (slabCount == 1) {
            slabs.push_back(std::make_unique<Slab>(layout.sizeZ));
            return;
        }
        const size_t rowCells = static_cast<size_t>(layout.paddedZ);
        for (int band = 0; band < slabCount; ++band) {
            slabs.push_back(std::make_unique<Slab>(layout.sizeZ));
            Slab& slab = *slabs.back();
            slab.copies.resize(2 * kCopiedRows * rowCells + kSlack);
            slab.low = static_cast<int>(static_cast<int64_t>(band) * layout.sizeY / slabCount);
            slab.high = static_cast<int>(static_cast<int64_t>(band + 1) * layout.sizeY / slabCount);
            const int rows = slab.high - slab.low;
            const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(layout.sizeZ);
            slab.keptSquared.resize(cells);
            slab.keptOffsets.resize(cells);
            slab.keptFast = std::make_unique<bool[]>(static_cast<size_t>(rows));
            slab.kept = KeptScans{slab.keptSquared.data(), slab.keptOffsets.data(), slab.keptFast.get(), rows,
                                  static_cast<size_t>(layout.sizeZ)};
        }
        found.resize(static_cast<size_t>(layout.sizeY) * rowCells);
        spare.resize(rowCells + kSlack);
        if (checkVisitsInPart) check.resize(rowCells + kSlack);
    }

    // The chain itself. Once a long length is stored every later visit
    // compares float lengths, as the scans of one thread do.
    void alone(const Pass& pass) {
        RowScans& scans = slabs[0]->scans;
        scans.view = volume;
        if (literal) scans.literal = true;
        kernels.visit(scans, pass.kind, layout.at(pass.x, rowOf(pass, 0), 0), pass.direction * layout.rowStride,
                      layout.sizeY);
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
            slab.lowestRow = pass.direction > 0 ? places.begin - kRunUpRows - 1 : layout.sizeY - 2 - places.begin;
            const CellView copies = slab.copies.view(layout.paddedZ, kCopiedRows * layout.paddedZ);
            for (int place = places.begin - kRunUpRows - 1; place < places.begin; ++place) {
                const int y = rowOf(pass, place);
                copyCells(volume, volumeRow(pass.x, y), copies, copyRow(slab, ownCopyPlane(pass), y), layout.paddedZ);
            }
            slab.copied.store(2, std::memory_order_release);
            return;
        }
        waitUntilSet(slab.copied, 2);
    }

    void visitSlab(const Pass& pass, int t) {
        Slab& slab = slabOf(pass, t);
        const Places places = placesOf(pass, slab);
        const ptrdiff_t step = pass.direction * layout.rowStride;
        // Before this slab writes a row, the next one's guess has its rows.
        if (t + 1 < slabCount) copyPredecessor(pass, t + 1);
        if (t == 0) {
            // The first slab's predecessor is the border: it is the chain.
            slab.scans.view = volume;
            kernels.visit(slab.scans, pass.kind, layout.at(pass.x, rowOf(pass, 0), 0), step, places.end);
            return;
        }
        copyPredecessor(pass, t);
        const CellView copies = slab.copies.view(layout.paddedZ, kCopiedRows * layout.paddedZ);
        const int own = ownCopyPlane(pass);
        for (int place = places.begin; place < places.begin + 2; ++place) {
            const int y = rowOf(pass, place);
            copyCells(volume, volumeRow(pass.x, y), copies, copyRow(slab, own, y), layout.paddedZ);
        }
        if (readsPlaneBeside(pass)) {
            const int beside = besideCopyPlane(pass);
            for (int y = slab.lowestRow; y < slab.lowestRow + kCopiedRows; ++y) {
                copyCells(volume, volumeRow(besideX(pass), y), copies, copyRow(slab, beside, y), layout.paddedZ);
            }
        }
        // The slab's rows as the pass found them, to visit them again from.
        const CellView found = this->found.view(layout.paddedZ, 0);
        for (int y = slab.low; y < slab.high; ++y) {
            copyCells(volume, volumeRow(pass.x, y), found, static_cast<size_t>(y) * layout.paddedZ, layout.paddedZ);
        }
        // The run-up and the first row on the copies, then the rest in place,
        // each row's first scan kept (the run-up's are not).
        std::fill(slab.keptFast.get(), slab.keptFast.get() + slab.kept.rows, false);
        slab.scans.keepFirstScans(&slab.kept, -kRunUpRows);
        slab.scans.view = copies;
        kernels.visit(slab.scans, pass.kind, copyRow(slab, own, rowOf(pass, places.begin - kRunUpRows)) + 1,
                      pass.direction * layout.paddedZ, kRunUpRows + 1);
        const int first = rowOf(pass, places.begin);
        copyCells(copies, copyRow(slab, own, first), volume, volumeRow(pass.x, first), layout.paddedZ);
        slab.scans.view = volume;
        kernels.visit(slab.scans, pass.kind, layout.at(pass.x, rowOf(pass, places.begin + 1), 0), step,
                      places.end - places.begin - 1);
        slab.scans.keepFirstScans(nullptr, -1);
    }

    // Checks the guesses in pass order, each against the row the slab before
    // ended with once that slab is settled, and visits the rows of a wrong
    // one again.
    void settle(const Pass& pass) {
        RowScans& scans = slabOf(pass, 0).scans;
        for (const std::unique_ptr<Slab>& slab : slabs) {
            if (slab->scans.literal) scans.literal = true;
        }
        scans.view = volume;
        const CellView found = this->found.view(layout.paddedZ, 0);
        const CellView spare = this->spare.view(layout.paddedZ, 0);
        for (int t = 1; t < slabCount; ++t) {
            Slab& slab = slabOf(pass, t);
            const Places places = placesOf(pass, slab);
            ++counts.guessedSlabs;
            const int predecessor = rowOf(pass, places.begin - 1);
            const CellView copies = slab.copies.view(layout.paddedZ, kCopiedRows * layout.paddedZ);
            // The cells in which the predecessor differs from the guess: a row
            // visited with it can differ only next to them.
            Span changed = differingCells(volume, layout.at(pass.x, predecessor, 0), copies,
                                          copyRow(slab, ownCopyPlane(pass), predecessor) + 1, layout.sizeZ);
            if (changed.empty()) continue;
            ++counts.wrongGuesses;
            int place = places.begin;
            for (; place < places.end; ++place) {
                const int y = rowOf(pass, place);
                const size_t row = volumeRow(pass.x, y);
                const size_t foundRow = static_cast<size_t>(y) * layout.paddedZ + 1;
                const int keptRow = place - places.begin;
                ++counts.rowsVisitedAgain;
                // A visit in part pays off while the changes are narrow; once
                // they spread over much of the row, a whole visit is quicker.
                bool whole = scans.literal || !slab.kept.fast[keptRow] ||
                             2 * (changed.high - changed.low + 1) > layout.sizeZ;
                if (!whole) {
                    if (checkVisitsInPart) copyCells(volume, row, check.view(layout.paddedZ, 0), 0, layout.paddedZ);
                    changed = kernels.revisit(scans, pass.kind, row + 1, changed, found, foundRow, slab.kept, keptRow);
                    whole = changed.low < 0;
                    if (!whole) {
                        ++counts.rowsVisitedInPart;
                        if (checkVisitsInPart) checkVisitInPart(pass, row, foundRow, changed);
                    }
                }
                if (whole) {
                    copyCells(volume, row, spare, 0, layout.paddedZ);
                    copyCells(found, foundRow - 1, volume, row, layout.paddedZ);
                    kernels.visit(scans, pass.kind, row + 1, 0, 1);
                    changed = differingCells(volume, row + 1, spare, 1, layout.sizeZ);
                }
                if (changed.empty()) break;
            }
            if (place == places.end) ++counts.slabsVisitedThrough;
        }
        for (const std::unique_ptr<Slab>& slab : slabs) {
            if (slab->scans.literal) literal = true;
            // Each slab's scans see only rows stored short (those of earlier
            // passes were checked, or the next pass runs alone) and check
            // every row they store.
            slab->scans.literal = false;
            slab->copied.store(0, std::memory_order_relaxed);
        }
        ++counts.slabPasses;
    }

    // Visits the row whole after a visit in part (`check` holding the row as
    // it was before it) and counts a difference in the cells or in the span
    // of changed ones.
    void checkVisitInPart(const Pass& pass, size_t row, size_t foundRow, Span changed) {
        const CellView before = check.view(layout.paddedZ, 0);
        const CellView inPart = spare.view(layout.paddedZ, 0);
        copyCells(volume, row, inPart, 0, layout.paddedZ);
        copyCells(found.view(layout.paddedZ, 0), foundRow - 1, volume, row, layout.paddedZ);
        kernels.visit(slabOf(pass, 0).scans, pass.kind, row + 1, 0, 1);
        const Span whole = differingCells(volume, row + 1, before, 1, layout.sizeZ);
        const bool sameSpan = whole.empty() ? changed.empty() : whole.low == changed.low && whole.high == changed.high;
        if (!differingCells(volume, row + 1, inPart, 1, layout.sizeZ).empty() || !sameSpan) {
            ++counts.partVisitsUnlikeWhole;
        }
    }

    const VolumeLayout layout;
    const RowKernels kernels;
    const ParallelRunner* const runner;
    const CellView volume;
    const int firstSeedPlane;
    const bool checkVisitsInPart;
    SlabCounts counts;
    std::vector<Pass> passes;
    std::unique_ptr<Progress[]> progress;
    std::atomic<bool> finished{false};  // the rest of the passes ran alone
    int slabCount = 1;
    bool literal = false;                      // for every later pass
    std::vector<std::unique_ptr<Slab>> slabs;  // one a band, in increasing y
    RowBlock found;                            // the plane as the pass found it, rows of guessing slabs
    RowBlock spare;                            // a row as its slab left it, while it is visited again
    RowBlock check;                            // a row before its visit in part, when those are checked
};

}  // namespace

SlabCounts runPropagation(const PropagationJob& job) { return PropagationRun(job).run(); }

}  // namespace cloudreg::propagation
