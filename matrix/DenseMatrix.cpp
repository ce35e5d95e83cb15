#include "matrix/DenseMatrix.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "cloudreg/Error.h"

// calloc hands out all-zero bytes, which is +0.0 only for IEEE-754 doubles.
static_assert(std::numeric_limits<double>::is_iec559, "DenseMatrix relies on IEEE-754 doubles");

namespace cloudreg {

namespace {

// Every check runs before anything is written, so a throw leaves all
// operands as they were. The messages are one line without a line end; the
// tool puts "ERROR: " in front of them.
[[noreturn]] void failShapes(const char* verb, const DenseMatrix& a, const DenseMatrix& b) {
    std::ostringstream message;
    message << "Trying to " << verb << " matrices of size (" << a.rows << "x" << a.cols << ") and (" << b.rows << "x"
            << b.cols << ")";
    throw MatrixError(message.str());
}

[[noreturn]] void failBlock(const char* verb, long long lastRow, long long lastCol, const DenseMatrix& m) {
    std::ostringstream message;
    message << "Cannot " << verb << " submatrix [0.." << lastRow << "] x [0.." << lastCol << "] of a (" << m.rows << "x"
            << m.cols << ") matrix.";
    throw MatrixError(message.str());
}

// Running out of memory is reported like the other failures, never as a
// null row table to crash on later. The sizes are those requested (after
// taking absolute values).
[[noreturn]] void failAllocation(std::int64_t rowCount, std::int64_t colCount) {
    std::ostringstream message;
    message << "Cannot allocate a (" << rowCount << "x" << colCount << ") matrix.";
    throw OutOfMemory(message.str());
}

std::int64_t absoluteSize(int size) {
    // Widened first so that the most negative int has an absolute value too.
    const std::int64_t wide = size;
    return wide < 0 ? -wide : wide;
}

}  // namespace

DenseMatrix::DenseMatrix(int rowCount, int colCount) { allocate(rowCount, colCount); }

DenseMatrix::DenseMatrix(const DenseMatrix& other) {
    allocate(other.rows, other.cols);
    if (data != nullptr) {
        std::memcpy(data[0], other.data[0],
                    static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(double));
    }
}

DenseMatrix::DenseMatrix(DenseMatrix&& other) noexcept : data(other.data), rows(other.rows), cols(other.cols) {
    other.data = nullptr;
    other.rows = 0;
    other.cols = 0;
}

DenseMatrix& DenseMatrix::operator=(const DenseMatrix& other) {
    if (this == &other) {
        return *this;
    }
    // Another shape: the copy is made aside and then takes the place of the
    // old storage, so that a failed allocation leaves this matrix untouched.
    if (rows != other.rows || cols != other.cols) {
        return *this = DenseMatrix(other);
    }
    // Same shape: keep the block. The pose algebra assigns 3x3 and 3x1
    // results into existing matrices on every ICP iteration.
    if (data != nullptr) {
        std::memcpy(data[0], other.data[0],
                    static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(double));
    }
    return *this;
}

DenseMatrix& DenseMatrix::operator=(DenseMatrix&& other) noexcept {
    if (this != &other) {
        release();
        data = other.data;
        rows = other.rows;
        cols = other.cols;
        other.data = nullptr;
        other.rows = 0;
        other.cols = 0;
    }
    return *this;
}

DenseMatrix::~DenseMatrix() { release(); }

// Storage is one calloc'ed block of rows * cols doubles plus a malloc'ed row
// table pointing into it; data[0] is therefore the block itself. Byte counts
// are formed in 64 bits and checked against size_t before any allocation, so
// an oversized request fails cleanly instead of wrapping around.
//
// Only constructors call this, on a matrix without storage: when it throws,
// whatever it did get is given back first, and no destructor runs.
void DenseMatrix::allocate(int rowCount, int colCount) {
    const std::int64_t r = absoluteSize(rowCount);
    const std::int64_t c = absoluteSize(colCount);
    data = nullptr;
    if (r > std::numeric_limits<int>::max() || c > std::numeric_limits<int>::max()) {
        failAllocation(r, c);
    }
    rows = static_cast<int>(r);
    cols = static_cast<int>(c);
    if (r == 0 || c == 0) {
        return;
    }
    // Both factors are below 2^31, so the product cannot overflow 64 bits.
    const std::uint64_t elementCount = static_cast<std::uint64_t>(r) * static_cast<std::uint64_t>(c);
    const std::uint64_t sizeLimit = std::numeric_limits<std::size_t>::max();
    if (elementCount > sizeLimit / sizeof(double)) {
        failAllocation(r, c);
    }
    double* block = static_cast<double*>(std::calloc(static_cast<std::size_t>(elementCount), sizeof(double)));
    double** table = static_cast<double**>(std::malloc(static_cast<std::size_t>(r) * sizeof(double*)));
    if (block == nullptr || table == nullptr) {
        std::free(block);
        std::free(table);
        failAllocation(r, c);
    }
    for (int i = 0; i < rows; ++i) {
        table[i] = block + static_cast<std::size_t>(i) * static_cast<std::size_t>(cols);
    }
    data = table;
}

void DenseMatrix::release() {
    if (data != nullptr) {
        std::free(data[0]);
        std::free(data);
        data = nullptr;
    }
}

DenseMatrix DenseMatrix::identity3() {
    DenseMatrix result(3, 3);
    for (int i = 0; i < 3; ++i) {
        result.data[i][i] = 1.0;
    }
    return result;
}

DenseMatrix DenseMatrix::ones(int n) {
    DenseMatrix result(n, 1);
    for (int i = 0; i < result.rows; ++i) {
        result.data[i][0] = 1.0;
    }
    return result;
}

DenseMatrix DenseMatrix::getSubMatrix(int lastRow, int lastCol) const {
    // Resolved in 64 bits: -1 on an empty matrix becomes -1 again, and the
    // message reports the resolved values.
    const long long resolvedRow = lastRow == -1 ? static_cast<long long>(rows) - 1 : lastRow;
    const long long resolvedCol = lastCol == -1 ? static_cast<long long>(cols) - 1 : lastCol;
    if (resolvedRow >= rows || resolvedCol >= cols || resolvedRow < 0 || resolvedCol < 0) {
        failBlock("get", resolvedRow, resolvedCol, *this);
    }
    DenseMatrix result(static_cast<int>(resolvedRow + 1), static_cast<int>(resolvedCol + 1));
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            result.data[i][j] = data[i][j];
        }
    }
    return result;
}

void DenseMatrix::setSubMatrix(const DenseMatrix& source) {
    if (source.rows > rows || source.cols > cols) {
        failBlock("set", static_cast<long long>(source.rows) - 1, static_cast<long long>(source.cols) - 1, *this);
    }
    if (source.data == nullptr) {
        return;
    }
    for (int i = 0; i < source.rows; ++i) {
        for (int j = 0; j < source.cols; ++j) {
            data[i][j] = source.data[i][j];
        }
    }
}

DenseMatrix DenseMatrix::operator+(const DenseMatrix& other) const {
    if (rows != other.rows || cols != other.cols) {
        failShapes("add", *this, other);
    }
    DenseMatrix result(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            result.data[i][j] = data[i][j] + other.data[i][j];
        }
    }
    return result;
}

DenseMatrix DenseMatrix::operator-(const DenseMatrix& other) const {
    if (rows != other.rows || cols != other.cols) {
        failShapes("subtract", *this, other);
    }
    DenseMatrix result(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            result.data[i][j] = data[i][j] - other.data[i][j];
        }
    }
    return result;
}

DenseMatrix DenseMatrix::operator*(const DenseMatrix& other) const {
    if (cols != other.rows) {
        failShapes("multiply", *this, other);
    }
    DenseMatrix result(rows, other.cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < other.cols; ++j) {
            // Summed from 0.0 in increasing k, one rounding per step: the ICP
            // pose and everything downstream depend on this exact order.
            double sum = 0.0;
            for (int k = 0; k < cols; ++k) {
                sum += data[i][k] * other.data[k][j];
            }
            result.data[i][j] = sum;
        }
    }
    return result;
}

DenseMatrix DenseMatrix::operator*(double s) const {
    DenseMatrix result(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            result.data[i][j] = data[i][j] * s;
        }
    }
    return result;
}

DenseMatrix DenseMatrix::operator/(double s) const {
    // Strict: 1e-20 itself is still an acceptable divisor.
    if (std::fabs(s) < 1e-20) {
        throw MatrixError("Trying to divide by zero!");
    }
    DenseMatrix result(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            // A true division per element; multiplying by 1/s rounds differently.
            result.data[i][j] = data[i][j] / s;
        }
    }
    return result;
}

DenseMatrix DenseMatrix::transpose() const {
    DenseMatrix result(cols, rows);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            result.data[j][i] = data[i][j];
        }
    }
    return result;
}

std::ostream& operator<<(std::ostream& out, const DenseMatrix& m) {
    if (m.data == nullptr) {
        return out << "[empty matrix]";
    }
    // Room for the widest double in fixed notation (309 digits, sign, point,
    // seven decimals and the trailing blank).
    char field[400];
    for (int i = 0; i < m.rows; ++i) {
        if (i > 0) {
            out << '\n';
        }
        for (int j = 0; j < m.cols; ++j) {
            std::snprintf(field, sizeof field, "%12.7f ", m.data[i][j]);
            out << field;
        }
    }
    return out;
}

}  // namespace cloudreg
