#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <typeinfo>

#include "cloudreg/Error.h"
#include "tests/support/CellArray3D.h"
#include "tests/support/SeededCells.h"

// The refused allocation asks for far more memory than exists; under
// AddressSanitizer that must come back as a null pointer, as it does from the
// plain allocator, instead of stopping the process with a report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace cloudreg;

TEST(CellArray3D, RowsLieSliceAfterSliceInOneBlock) {
    CellArray3D cells;
    EXPECT_TRUE(cells.empty());
    cells.allocate(3, 4, 5);
    ASSERT_EQ(cells.sizeX, 3);
    ASSERT_EQ(cells.sizeY, 4);
    ASSERT_EQ(cells.sizeZ, 5);
    for (int z = 0; z < 5; ++z) {
        EXPECT_EQ(cells.slices[z], cells.slices[0] + z * 4);
        for (int y = 0; y < 4; ++y) {
            EXPECT_EQ(cells.slices[z][y], cells.block + (z * 4 + y) * 3);
        }
    }
}

// Refusals name the sizes, each exactly the type named: a refused size is a
// plain cloudreg::Error, refused storage an OutOfMemory.
TEST(CellArray3D, RefusalsNameTheSizes) {
    struct Refusal {
        std::function<void(CellArray3D&)> attempt;
        bool outOfMemory;
        const char* message;
    };
    const Refusal refusals[] = {
        // The slice and row tables are had, the cell block is not: both must
        // go back (the sanitizer build's leak check would report them).
        {[](CellArray3D& cells) { cells.allocate(INT_MAX, 100, 100); }, true,
         "Cannot allocate a distance grid of 2147483647 x 100 x 100 cells (257698037640000 bytes)"},
        {[](CellArray3D& cells) { cells.allocate(2, -1, 2); }, false,
         "Cannot allocate a cell array of 2 x -1 x 2 cells: every size must be positive"},
    };
    for (const Refusal& refusal : refusals) {
        CellArray3D cells;
        try {
            refusal.attempt(cells);
            ADD_FAILURE() << "not refused: " << refusal.message;
        } catch (const cloudreg::Error& e) {
            EXPECT_TRUE(typeid(e) == (refusal.outOfMemory ? typeid(OutOfMemory) : typeid(cloudreg::Error))) << e.what();
            EXPECT_EQ(std::string(e.what()), refusal.message);
        }
    }
}

// A cell array whose storage is refused is left empty, and works afterwards.
TEST(CellArray3D, RefusedStorageLeavesTheArrayEmptyAndUsable) {
    CellArray3D cells;
    cells.allocate(4, 4, 4);
    EXPECT_THROW(cells.allocate(INT_MAX, 100, 100), OutOfMemory);
    EXPECT_TRUE(cells.empty());
    EXPECT_EQ(cells.slices, nullptr);
    EXPECT_EQ(cells.sizeX, 0);
    EXPECT_EQ(cells.sizeY, 0);
    EXPECT_EQ(cells.sizeZ, 0);
    // Refused sizes leave an existing array alone.
    cells.allocate(2, 3, 4);
    DistanceCell* const block = cells.block;
    EXPECT_THROW(cells.allocate(0, 3, 4), cloudreg::Error);
    EXPECT_EQ(cells.block, block);
    EXPECT_EQ(cells.sizeX, 2);
    seedCells(cells, {2, 3, 4}, {{1, 1, 1}});
    cells.propagateDistances();
    EXPECT_TRUE(sameRecord(cells.slices[3][2][0], DistanceCell{1, 1, 2, exactLength(1, 1, 2)}));
}

}  // namespace
