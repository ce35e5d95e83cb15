#pragma once

#include <ostream>

namespace cloudreg {

// A rectangular matrix of doubles with value semantics: the pose algebra of the
// trimmed ICP and the result pose of a registration.
//
// Elements live in one row-major block; `data[i]` points at row i so users
// index `data[i][j]` directly. A matrix with zero rows or zero columns has no
// storage (`data` is null) but keeps its shape.
//
// Nothing here prints or ends the process. Operands whose shapes do not agree,
// a block outside the matrix and a division by zero throw cloudreg::MatrixError
// ("Trying to add matrices of size (3x3) and (2x2)"); storage that cannot be
// allocated, or whose size does not even fit 64 bits, throws
// cloudreg::OutOfMemory ("Cannot allocate a (RxC) matrix."). Operands are
// never changed by a failed operation, nor is the target of a failed
// assignment; svd's outputs may have been reshaped when it runs out of memory.
class DenseMatrix {
public:
    double** data = nullptr;
    int rows = 0;
    int cols = 0;

    DenseMatrix() = default;
    // Negative sizes count as their absolute value; all elements are 0.0.
    DenseMatrix(int rowCount, int colCount);
    DenseMatrix(const DenseMatrix& other);
    DenseMatrix(DenseMatrix&& other) noexcept;
    // Reuses the existing storage when the shapes agree.
    DenseMatrix& operator=(const DenseMatrix& other);
    DenseMatrix& operator=(DenseMatrix&& other) noexcept;
    ~DenseMatrix();

    static DenseMatrix identity3();
    static DenseMatrix ones(int n);  // n x 1, every element 1.0

    // Top-left block rows 0..lastRow, columns 0..lastCol; -1 means the last one.
    DenseMatrix getSubMatrix(int lastRow, int lastCol) const;
    // Copies `source` into the top-left corner, leaving the rest unchanged.
    void setSubMatrix(const DenseMatrix& source);

    DenseMatrix operator+(const DenseMatrix& other) const;
    DenseMatrix operator-(const DenseMatrix& other) const;
    DenseMatrix operator*(const DenseMatrix& other) const;
    DenseMatrix operator*(double s) const;
    DenseMatrix operator/(double s) const;
    DenseMatrix transpose() const;

    // Singular value decomposition A = U * diag(W) * V^T (Golub-Reinsch), with
    // W in descending order and the sign of each singular pair normalised.
    // The matrix itself is not modified. For an m x n matrix: U is m x m (columns
    // beyond min(m, n) are zero), W is min(m, n) x 1, V is n x n. Outputs of
    // the right shape keep their storage, so a caller in a loop can hoist them.
    //
    // Returns how many singular values were still unconverged when their
    // 30th and last QR sweep began: 0 for a complete decomposition. The
    // diagonalisation carries on with that sweep and the next value
    // regardless, so the outputs always have the shapes above; a count above
    // 0 (in practice a NaN or infinite entry) means they are not a
    // decomposition, and reporting that is the caller's business. At most one
    // per singular value but the first, which needs no sweep: 0 to n - 1 for
    // n columns, so a 3x3 matrix gives 0, 1 or 2.
    [[nodiscard]] int svd(DenseMatrix& U, DenseMatrix& W, DenseMatrix& V) const;

private:
    void allocate(int rowCount, int colCount);
    void release();
};

// Each element as "%12.7f ", a line end between rows and none after the last;
// "[empty matrix]" for a matrix without storage.
std::ostream& operator<<(std::ostream& out, const DenseMatrix& m);

}  // namespace cloudreg
