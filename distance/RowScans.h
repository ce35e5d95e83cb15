#pragma once

#include <cstddef>
#include <cstdint>

#include "distance/NeighbourSteps.h"
#include "distance/VolumeCells.h"

namespace cloudreg::propagation {

// Which instructions the scans may use: the widest the processor has, or the
// baseline of its architecture. A build with CLOUDREG_NO_SIMD has only the
// portable form, whichever is asked for; every form gives the same bits.
enum class InstructionSet { Widest, Baseline };

// Offsets x, y, z of one cell packed into one word, z in the lowest 16 bits,
// then y, then x, so that a row walk moves them with one instruction.
typedef uint64_t PackedOffsets;

// The cells from `low` to `high` of a row, none when low > high.
struct Span {
    int low, high;
    bool empty() const { return low > high; }
};

// First scans' results of rows, `rowLength` cells apart, and for each row
// whether a fast visit left it there (a literal one does not).
struct KeptScans {
    int32_t* squared;
    PackedOffsets* offsets;
    bool* fast;
    int rows;
    size_t rowLength;
};

// A row's cells and the lanes of a group that run past its end.
constexpr int kRowCapacity = kLongestRow + 1 + kLanes;

// A row of cells outside the volume: squared lengths and packed offsets, and
// for a row walk each cell's threshold.
struct RowCells {
    int32_t threshold[kRowCapacity];
    int32_t squared[kRowCapacity];
    PackedOffsets offsets[kRowCapacity];
};

// The two scans of a row visit (NeighbourSteps.h), each in two forms: the
// fast one on squared lengths, and the literal one, which compares float
// lengths, for lengths past the limit below which the two agree
// (docs/distance.md). The fast visit of a row takes, eight cells at a time,
// the best over the first update's steps that read cells the scan does not
// write; walks the row, offering each cell the candidate carried on from the
// cell just written, into a row buffer; then walks back, offering the carried
// candidate and then the cell's value from the buffer, into the volume.
//
// One object a thread: it holds a row's buffers (about 1.4 MB).
class RowScans {
public:
    explicit RowScans(int rowLength) : sizeZ(rowLength) {}

    // The cells visits read and write, until set again.
    CellView view{};
    // Whether the scans compare float lengths: set once a visit has stored a
    // long length, since later scans could read it.
    bool literal = false;

    // Where visits keep their first scan's results, row after row: the visit
    // after this call goes to row `firstVisit` (a negative one is not kept).
    void keepFirstScans(KeptScans* into, int firstVisit) {
        kept = into;
        keptVisit = firstVisit;
    }

    // Both scans of the row whose cell z = 0 sits at `row` in the view. Reads
    // the row, the neighbouring row on the side the pass comes from and, for
    // the plane visits, rows y - 1 to y + 1 of the plane behind or ahead;
    // writes the row. In rows of eight cells or more no cell of any other row
    // is read. Compiled in RowScans.cpp only: reached through RowKernels.
    template <Visit Kind>
    void visit(size_t row);

    // Visits again a row whose fast visit kept its first scan (`keptRow` of
    // `scans`) after its predecessor changed in the cells of `changed` only,
    // working out only the cells that can change; `found` holds the row as
    // the pass found it, at `foundRow`. Returns the cells of the row that
    // changed, or {-1, -1}, the visit left undone, where it would store a
    // long length: the row must then be visited whole.
    template <Visit Kind>
    Span revisit(size_t row, Span changed, const CellView& found, size_t foundRow, const KeptScans& scans, int keptRow);

private:
    template <Visit Kind>
    void listedBests(size_t row);
    template <Visit Kind>
    Span listedBestsIn(size_t row, Span span, const CellView& found, size_t foundRow);
    template <Visit Kind>
    void listedGroup(size_t row, int z);
    template <int Direction, bool IntoVolume>
    void walk(size_t row, const RowCells& from, RowCells& out);
    void keepFirstScan();

    const int sizeZ;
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

// The entries to the scans, compiled for one instruction set: `count` visits
// of one kind, the first of the row at `first` in the scans' view, each next
// one `step` cells on; and one revisit (RowScans::revisit).
struct RowKernels {
    void (*visit)(RowScans& scans, Visit kind, size_t first, ptrdiff_t step, int count);
    Span (*revisit)(RowScans& scans, Visit kind, size_t row, Span changed, const CellView& found, size_t foundRow,
                    const KeptScans& kept, int keptRow);
};

RowKernels rowKernels(InstructionSet instructions);

}  // namespace cloudreg::propagation
