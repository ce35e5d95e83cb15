/*
 * Exercises DenseMatrix, a matrix of doubles, for its shapes and storage, its arithmetic, its text
 * form and its failures. Small helpers build a matrix from a row-major list and flatten one back,
 * so that whole matrices can be compared as vectors with exact equality. The storage tests compare
 * pointers instead: data is a table of row pointers and data[0] the start of the element block,
 * and together they tell reuse, deep copy and transfer apart. The failing operations form a
 * parameterised suite, in which one test body runs a stored operation with both output streams
 * captured and checks the exception's exact type and text.
 */
#include "matrix/DenseMatrix.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "cloudreg/Error.h"

// The allocation-failure case asks for far more memory than exists; the
// sanitizer allocator must hand back null like the system one instead of
// stopping the process itself.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace cloudreg;

// Fills row by row from the list, so {1, 2, 3, 4} as 2x2 puts 3 at (1, 0). The list must hold at
// least rows * cols values, because the iterator is not checked against its end.
DenseMatrix fromRows(int rows, int cols, std::initializer_list<double> values) {
    DenseMatrix m(rows, cols);
    auto it = values.begin();
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            m.data[i][j] = *it++;
        }
    }
    return m;
}

// Elements as a flat row-major list, for whole-matrix comparisons.
std::vector<double> elements(const DenseMatrix& m) {
    std::vector<double> out;
    // A matrix with no rows or no columns gives an empty list: the inner body never runs, so a
    // null data is not dereferenced.
    for (int i = 0; i < m.rows; ++i) {
        for (int j = 0; j < m.cols; ++j) {
            out.push_back(m.data[i][j]);
        }
    }
    return out;
}

std::string text(const DenseMatrix& m) {
    std::ostringstream out;
    out << m;
    return out.str();
}

// A 4x5 matrix whose element (i, j) is 10 * i + j.
DenseMatrix numbered4x5() {
    DenseMatrix m(4, 5);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 5; ++j) {
            m.data[i][j] = 10.0 * i + j;
        }
    }
    return m;
}

TEST(DenseMatrixTest, ConstructionShapesAndZeroFill) {
    const DenseMatrix none;
    EXPECT_EQ(none.rows, 0);
    EXPECT_EQ(none.cols, 0);
    EXPECT_EQ(none.data, nullptr);

    // A negative size counts by its absolute value, so (-2, 3) becomes 2x3. The elements must read
    // as zero although nothing was stored in them.
    const DenseMatrix negative(-2, 3);
    ASSERT_EQ(negative.rows, 2);
    ASSERT_EQ(negative.cols, 3);
    ASSERT_NE(negative.data, nullptr);
    EXPECT_EQ(elements(negative), std::vector<double>(6, 0.0));
    // One row-major block: row i starts cols elements after row i - 1.
    EXPECT_EQ(negative.data[1], negative.data[0] + 3);

    const DenseMatrix bothNegative(-3, -1);
    EXPECT_EQ(bothNegative.rows, 3);
    EXPECT_EQ(bothNegative.cols, 1);

    // With either size zero there is no storage and data stays null, yet the shape is kept, so {0,
    // -2} must report 0 rows and 2 columns. The text form depends on the emptiness alone, not on
    // which size is zero.
    for (const auto& shape : std::vector<std::pair<int, int>>{{3, 0}, {0, 4}, {0, 0}, {0, -2}}) {
        const DenseMatrix empty(shape.first, shape.second);
        EXPECT_EQ(empty.rows, shape.first < 0 ? -shape.first : shape.first);
        EXPECT_EQ(empty.cols, shape.second < 0 ? -shape.second : shape.second);
        EXPECT_EQ(empty.data, nullptr);
        EXPECT_EQ(text(empty), "[empty matrix]");
    }
}

TEST(DenseMatrixTest, CopyConstructionIsDeepAndKeepsEmptyShapes) {
    DenseMatrix original = fromRows(2, 2, {1, 2, 3, 4});
    const DenseMatrix copy(original);
    // Both levels must differ. A copy with its own row table but the same block would pass the
    // first check and still share its elements.
    ASSERT_NE(copy.data, original.data);
    ASSERT_NE(copy.data[0], original.data[0]);
    original.data[0][1] = 99.0;
    EXPECT_EQ(elements(copy), (std::vector<double>{1, 2, 3, 4}));

    // The 3 has to survive the copy even though there is no element to copy.
    const DenseMatrix empty(3, 0);
    const DenseMatrix emptyCopy(empty);
    EXPECT_EQ(emptyCopy.rows, 3);
    EXPECT_EQ(emptyCopy.cols, 0);
    EXPECT_EQ(emptyCopy.data, nullptr);
}

TEST(DenseMatrixTest, AssignmentReusesStorageOnlyWhenShapesAgree) {
    DenseMatrix target = fromRows(3, 3, {9, 9, 9, 9, 9, 9, 9, 9, 9});
    // Both pointers are remembered so that the assignments below can be shown to keep or replace
    // the storage.
    double** const table = target.data;
    double* const block = target.data[0];

    const DenseMatrix same = fromRows(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    target = same;
    EXPECT_EQ(target.data, table);
    EXPECT_EQ(target.data[0], block);
    EXPECT_EQ(elements(target), elements(same));
    // The block taken before the assignment is still the live storage (under
    // the address sanitizer a released block would be reported here).
    block[4] = -5.0;
    EXPECT_EQ(target.data[1][1], -5.0);
    EXPECT_NE(target.data, same.data);

    // The row count agrees here but the column count does not. The old row pointers stand 3
    // elements apart, so they cannot serve a 3x1 matrix; the check on data[2] shows that the rows
    // now follow each other at a distance of one element.
    const DenseMatrix column = fromRows(3, 1, {4, 5, 6});
    target = column;
    EXPECT_EQ(target.rows, 3);
    EXPECT_EQ(target.cols, 1);
    EXPECT_NE(target.data, column.data);
    EXPECT_EQ(elements(target), (std::vector<double>{4, 5, 6}));
    EXPECT_EQ(target.data[2], target.data[0] + 2);

    // Assigning a matrix to itself, here through a second reference, must keep its elements. An
    // assignment that released the target before reading the source would lose them.
    const DenseMatrix& alias = target;
    target = alias;
    EXPECT_EQ(elements(target), (std::vector<double>{4, 5, 6}));

    // Assigning an empty matrix has to drop the storage but still take over the shape 3x0.
    target = DenseMatrix(3, 0);
    EXPECT_EQ(target.rows, 3);
    EXPECT_EQ(target.cols, 0);
    EXPECT_EQ(target.data, nullptr);
}

TEST(DenseMatrixTest, MoveTransfersStorageAndEmptiesTheSource) {
    DenseMatrix source = fromRows(2, 1, {7, 8});
    double** const table = source.data;

    DenseMatrix moved(std::move(source));
    // The same table pointer shows that the storage changed hands and was not copied. The source
    // must end as a 0x0 matrix with null data, so that its destructor does not release what moved
    // now owns.
    EXPECT_EQ(moved.data, table);
    EXPECT_EQ(source.data, nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.rows, 0);
    EXPECT_EQ(source.cols, 0);

    // The target already owns a 3x3 block of its own before the move, so this covers replacing
    // live storage and not just filling an empty matrix.
    DenseMatrix target = fromRows(3, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1});
    target = std::move(moved);
    EXPECT_EQ(target.data, table);
    EXPECT_EQ(target.rows, 2);
    EXPECT_EQ(target.cols, 1);
    EXPECT_EQ(elements(target), (std::vector<double>{7, 8}));
}

TEST(DenseMatrixTest, IdentityAndOnes) {
    EXPECT_EQ(elements(DenseMatrix::identity3()), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    const DenseMatrix ones = DenseMatrix::ones(4);
    EXPECT_EQ(ones.rows, 4);
    EXPECT_EQ(ones.cols, 1);
    EXPECT_EQ(elements(ones), std::vector<double>(4, 1.0));
}

TEST(DenseMatrixTest, GetSubMatrixTakesTheTopLeftBlock) {
    const DenseMatrix m = numbered4x5();

    // The arguments are the last row and column to include, not counts, and -1 stands for the last
    // one there is. For this 4x5 matrix (-1, -1) therefore means (3, 4), the whole matrix,
    // returned in storage of its own.
    const DenseMatrix whole = m.getSubMatrix(-1, -1);
    EXPECT_EQ(whole.rows, 4);
    EXPECT_EQ(whole.cols, 5);
    EXPECT_EQ(elements(whole), elements(m));
    EXPECT_NE(whole.data, m.data);

    // Last row 1 and last column 2 give 2 rows and 3 columns. The element values name their
    // positions, so the final 12 is the element at (1, 2).
    const DenseMatrix block = m.getSubMatrix(1, 2);
    EXPECT_EQ(block.rows, 2);
    EXPECT_EQ(block.cols, 3);
    EXPECT_EQ(elements(block), (std::vector<double>{0, 1, 2, 10, 11, 12}));

    const DenseMatrix firstColumn = m.getSubMatrix(-1, 0);
    EXPECT_EQ(elements(firstColumn), (std::vector<double>{0, 10, 20, 30}));
    const DenseMatrix corner = m.getSubMatrix(0, 0);
    EXPECT_EQ(elements(corner), (std::vector<double>{0}));
}

TEST(DenseMatrixTest, SetSubMatrixChangesOnlyTheTopLeftBlock) {
    DenseMatrix m = fromRows(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    m.setSubMatrix(fromRows(2, 2, {-1, -2, -3, -4}));
    EXPECT_EQ(elements(m), (std::vector<double>{-1, -2, 3, -3, -4, 6, 7, 8, 9}));

    // One row as wide as the matrix replaces row 0 only; the -3 and -4 from the call before must
    // still be in row 1.
    m.setSubMatrix(fromRows(1, 3, {0.5, 0.25, 0.125}));
    EXPECT_EQ(elements(m), (std::vector<double>{0.5, 0.25, 0.125, -3, -4, 6, 7, 8, 9}));

    // A block without columns fits and changes nothing. It must neither throw nor read its null
    // data.
    m.setSubMatrix(DenseMatrix(2, 0));
    EXPECT_EQ(elements(m), (std::vector<double>{0.5, 0.25, 0.125, -3, -4, 6, 7, 8, 9}));
}

TEST(DenseMatrixTest, ElementwiseArithmeticLeavesOperandsUnchanged) {
    const DenseMatrix a = fromRows(2, 3, {1, 2, 3, 4, 5, 6});
    // These operands and the results expected below are exact in binary, so comparing with ==
    // needs no tolerance.
    const DenseMatrix b = fromRows(2, 3, {0.5, -1, 10, 0, 2, -6});

    EXPECT_EQ(elements(a + b), (std::vector<double>{1.5, 1, 13, 4, 7, 0}));
    EXPECT_EQ(elements(a - b), (std::vector<double>{0.5, 3, -7, 4, 3, 12}));
    EXPECT_EQ(elements(a * -2.0), (std::vector<double>{-2, -4, -6, -8, -10, -12}));
    EXPECT_EQ(elements(a / 4.0), (std::vector<double>{0.25, 0.5, 0.75, 1, 1.25, 1.5}));

    const DenseMatrix t = a.transpose();
    EXPECT_EQ(t.rows, 3);
    EXPECT_EQ(t.cols, 2);
    EXPECT_EQ(elements(t), (std::vector<double>{1, 4, 2, 5, 3, 6}));

    // Checked after all the operations above, so a change made to an operand by one of them shows
    // up here.
    EXPECT_EQ(elements(a), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(elements(b), (std::vector<double>{0.5, -1, 10, 0, 2, -6}));

    const DenseMatrix emptySum = DenseMatrix(3, 0) + DenseMatrix(3, 0);
    EXPECT_EQ(emptySum.rows, 3);
    EXPECT_EQ(emptySum.cols, 0);
    EXPECT_EQ(emptySum.data, nullptr);
}

TEST(DenseMatrixTest, DivisionIsPerElementAndAcceptsTheThreshold) {
    // 49 * (1 / 49) is 0.9999999999999999 in doubles: only a true division
    // gives exactly 1.
    const DenseMatrix m = fromRows(1, 2, {49.0, 1e-20});
    const DenseMatrix q = m / 49.0;
    EXPECT_EQ(q.data[0][0], 1.0);

    // A divisor of magnitude 1e-20 is still accepted, with either sign; the failure cases below
    // show 1e-21 and -1e-21 being refused. The limit thus applies to the absolute value and lets
    // 1e-20 itself through.
    EXPECT_EQ((m / 1e-20).data[0][1], 1.0);
    EXPECT_EQ((m / -1e-20).data[0][1], -1.0);
}

TEST(DenseMatrixTest, ProductShapesAndSummationOrder) {
    const DenseMatrix r = fromRows(3, 3, {0, -1, 0, 1, 0, 0, 0, 0, 1});
    const DenseMatrix p = fromRows(3, 1, {1, 2, 3});
    // A quarter turn about z: (1, 2, 3) goes to (-2, 1, 3). Swapped row and column indices in the
    // product would give (2, -1, 3).
    const DenseMatrix rp = r * p;
    EXPECT_EQ(rp.rows, 3);
    EXPECT_EQ(rp.cols, 1);
    EXPECT_EQ(elements(rp), (std::vector<double>{-2, 1, 3}));

    const DenseMatrix a = fromRows(2, 3, {1, 2, 3, 4, 5, 6});
    const DenseMatrix b = fromRows(3, 2, {7, 8, 9, 10, 11, 12});
    // The first element is 1 * 7 + 2 * 9 + 3 * 11 = 58. The inner size 3 disappears and the outer
    // sizes give a 2x2 result.
    EXPECT_EQ(elements(a * b), (std::vector<double>{58, 64, 139, 154}));

    // Left to right from 0.0: 1e16 + 1 rounds back to 1e16, so the sum is 0;
    // any other order would give 1.
    const DenseMatrix row = fromRows(1, 3, {1e16, 1, -1e16});
    const DenseMatrix ones = DenseMatrix::ones(3);
    EXPECT_EQ((row * ones).data[0][0], 0.0);
    // Doubles near 1e16 are 2 apart, so -1e16 + 1 falls halfway between two of them and rounds to
    // the even one, -1e16. The 1 is lost again.
    const DenseMatrix reversed = fromRows(1, 3, {-1e16, 1, 1e16});
    EXPECT_EQ((reversed * ones).data[0][0], 0.0);
    // Here the large terms cancel first, and 0 + 1 keeps the 1. Summed from the right, 1 - 1e16
    // would round to -1e16 and the result would be 0, so this row tells the two directions apart.
    const DenseMatrix late = fromRows(1, 3, {1e16, -1e16, 1});
    EXPECT_EQ((late * ones).data[0][0], 1.0);

    // (1 + 2^-30)^2 = 1 + 2^-29 + 2^-60 rounds to 1 + 2^-29, which cancels the
    // first term exactly. A fused multiply-add would keep the 2^-60.
    const double third = 1.0 + std::ldexp(1.0, -30);
    const DenseMatrix left = fromRows(1, 2, {-(1.0 + std::ldexp(1.0, -29)), third});
    const DenseMatrix right = fromRows(2, 1, {1.0, third});
    EXPECT_EQ((left * right).data[0][0], 0.0);

    // An empty inner dimension gives zeros of the outer shape.
    const DenseMatrix zeros = DenseMatrix(2, 0) * DenseMatrix(0, 3);
    EXPECT_EQ(zeros.rows, 2);
    EXPECT_EQ(zeros.cols, 3);
    EXPECT_EQ(elements(zeros), std::vector<double>(6, 0.0));
}

TEST(DenseMatrixTest, TextOutputExactBytes) {
    // An element takes at least 12 characters with seven decimals, followed by one space, also at
    // the end of a row. Line breaks stand only between rows, so the last row has none.
    EXPECT_EQ(text(DenseMatrix::identity3()),
              "   1.0000000    0.0000000    0.0000000 \n"
              "   0.0000000    1.0000000    0.0000000 \n"
              "   0.0000000    0.0000000    1.0000000 ");
    // 123456.1234568 needs 14 characters and widens its column instead of being cut, while 1e-8 is
    // below the seventh decimal and prints as zero.
    EXPECT_EQ(text(fromRows(3, 1, {-0.5, 123456.123456789, 1e-8})),
              "  -0.5000000 \n"
              "123456.1234568 \n"
              "   0.0000000 ");
    EXPECT_EQ(text(fromRows(1, 2, {-1234.5, 1e12})), "-1234.5000000 1000000000000.0000000 ");

    // The stream is handed back so that a line end can follow.
    std::ostringstream out;
    out << DenseMatrix(0, 0) << '\n' << fromRows(1, 1, {2}) << '\n';
    EXPECT_EQ(out.str(), "[empty matrix]\n   2.0000000 \n");
}

// Failures: the operation throws, nothing is printed, and the message is the
// one line the tool prints after "ERROR: ".
enum class Thrown { Matrix, Memory };

// The operation is stored as a callable so that it throws inside the test body, where it can be
// caught, and not while the list of cases is being built.
struct FailureCase {
    const char* name;
    std::function<void()> operation;
    Thrown type;
    const char* message;  // the whole of what()
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// reports instead of the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class DenseMatrixFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DenseMatrixFailureTest, ThrowsTheExactMessageAndPrintsNothing) {
    const FailureCase& c = GetParam();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The handler only records what it saw; the assertions wait until both captures have been
    // ended.
    bool thrown = false;
    bool rightType = false;
    std::string message;
    try {
        c.operation();
    } catch (const Error& e) {
        thrown = true;
        // Exactly the type named: a shape fault is not an allocation failure
        // and neither is a bare cloudreg::Error.
        rightType = c.type == Thrown::Matrix ? typeid(e) == typeid(MatrixError) : typeid(e) == typeid(OutOfMemory);
        // Copied into a string because the exception, and the text what() points to, may be gone
        // once the handler ends.
        message = e.what();
    }
    // Both captures end before the first ASSERT, which returns from the test on failure and would
    // otherwise leave the streams redirected for the tests that follow.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(thrown) << "no cloudreg::Error thrown";
    EXPECT_TRUE(rightType) << (c.type == Thrown::Matrix ? "not a MatrixError" : "not an OutOfMemory");
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(out, "");
    // The sanitizer's allocator may note a refused request on a line of its
    // own; the matrix code itself writes nothing.
    if (err.find("AddressSanitizer failed to allocate") == std::string::npos) {
        EXPECT_EQ(err, "");
    }
}

// One 3x3 matrix shared by several failure cases, built on the first call. It is handed out as
// const, so no case can change it for the next.
const DenseMatrix& square() {
    static const DenseMatrix m = fromRows(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    return m;
}

// Submatrix messages show last indices after -1 has been resolved: -1 on 3 rows prints 0..2, and
// on 0 columns it becomes 0 - 1 = -1, which is refused. A -2 has no such meaning and is printed as
// given. Dividing a 0x0 matrix by zero must throw too, so the divisor is checked even when there
// is no element to divide. The lambda at the end makes the case names part of the test names, so
// they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Failures, DenseMatrixFailureTest,
    ::testing::Values(
        FailureCase{"GetRowPastTheEnd", [] { square().getSubMatrix(3, 0); }, Thrown::Matrix,
                    "Cannot get submatrix [0..3] x [0..0] of a (3x3) matrix."},
        FailureCase{"GetColumnPastTheEnd", [] { square().getSubMatrix(-1, 3); }, Thrown::Matrix,
                    "Cannot get submatrix [0..2] x [0..3] of a (3x3) matrix."},
        FailureCase{"GetNegativeRow", [] { square().getSubMatrix(-2, 1); }, Thrown::Matrix,
                    "Cannot get submatrix [0..-2] x [0..1] of a (3x3) matrix."},
        FailureCase{"GetFromEmpty", [] { DenseMatrix(3, 0).getSubMatrix(-1, -1); }, Thrown::Matrix,
                    "Cannot get submatrix [0..2] x [0..-1] of a (3x0) matrix."},
        FailureCase{"SetTooManyRows",
                    [] {
                        // The single column fits, but 4 rows do not go into 3; one size too large
                        // is enough to refuse the block.
                        DenseMatrix m(3, 3);
                        m.setSubMatrix(DenseMatrix(4, 1));
                    },
                    Thrown::Matrix, "Cannot set submatrix [0..3] x [0..0] of a (3x3) matrix."},
        FailureCase{"SetTooManyColumns",
                    [] {
                        // The reverse case: 2 rows fit into 3, but 2 columns do not fit into 1.
                        DenseMatrix m(3, 1);
                        m.setSubMatrix(DenseMatrix(2, 2));
                    },
                    Thrown::Matrix, "Cannot set submatrix [0..1] x [0..1] of a (3x1) matrix."},
        FailureCase{"AddShapes", [] { square() + DenseMatrix(3, 1); }, Thrown::Matrix,
                    "Trying to add matrices of size (3x3) and (3x1)"},
        FailureCase{"SubtractShapes", [] { DenseMatrix(2, 3) - DenseMatrix(3, 2); }, Thrown::Matrix,
                    "Trying to subtract matrices of size (2x3) and (3x2)"},
        FailureCase{"MultiplyShapes", [] { DenseMatrix(3, 1) * square(); }, Thrown::Matrix,
                    "Trying to multiply matrices of size (3x1) and (3x3)"},
        FailureCase{"DivideBelowThreshold", [] { square() / 1e-21; }, Thrown::Matrix, "Trying to divide by zero!"},
        FailureCase{"DivideByNegativeTiny", [] { square() / -1e-21; }, Thrown::Matrix, "Trying to divide by zero!"},
        FailureCase{"DivideByZero", [] { DenseMatrix(0, 0) / 0.0; }, Thrown::Matrix, "Trying to divide by zero!"},
        // Sizes whose byte count does not fit in memory addresses at all.
        FailureCase{"AllocateOverflowingSize", [] { DenseMatrix(INT_MAX, INT_MAX); }, Thrown::Memory,
                    "Cannot allocate a (2147483647x2147483647) matrix."},
        // Representable byte count that no allocator can satisfy. Whichever
        // of the block and the row table was had must go back: the leak
        // checker of the sanitizer build reports it otherwise.
        FailureCase{"AllocateBeyondMemory", [] { DenseMatrix(INT_MAX, 1 << 30); }, Thrown::Memory,
                    "Cannot allocate a (2147483647x1073741824) matrix."},
        // The absolute value of the most negative int is not an int.
        FailureCase{"AllocateMostNegative", [] { DenseMatrix::ones(INT_MIN); }, Thrown::Memory,
                    "Cannot allocate a (2147483648x1) matrix."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A failed operation changes none of its operands.
TEST(DenseMatrixTest, FailedOperationsLeaveTheirOperandsAlone) {
    DenseMatrix target = fromRows(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // A 2x4 matrix clashes with the 3x3 target in every operation below. For setSubMatrix its 2
    // rows fit and only its 4 columns do not, so a copy that noticed this on the way would already
    // have overwritten part of row 0. For the product, 3 columns meet 2 rows.
    const DenseMatrix wide = fromRows(2, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    double** const table = target.data;
    EXPECT_THROW(target.setSubMatrix(wide), MatrixError);
    EXPECT_THROW(target + wide, MatrixError);
    EXPECT_THROW(target * wide, MatrixError);
    EXPECT_THROW(target / 0.0, MatrixError);
    // The unchanged table pointer shows that the target was not given new storage before the
    // failure was noticed.
    EXPECT_EQ(target.data, table);
    EXPECT_EQ(elements(target), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(elements(wide), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
