#include "matrix/DenseMatrix.h"

#include <algorithm>
#include <cmath>
#include <vector>

// Singular value decomposition by Householder bidiagonalisation and implicitly
// shifted QR sweeps, in double precision.
//
// The ICP pose step decomposes a 3x3 matrix on every iteration and its result
// feeds exact float comparisons in the searches, so every expression below
// keeps its operation order: a division is never turned into a multiplication
// by a reciprocal unless written so, sums run in increasing index from 0.0,
// and negligibility is judged against the matrix norm without an epsilon.

namespace cloudreg {

namespace {

// sqrt(a^2 + b^2) without overflow or destructive underflow.
double hyp(double a, double b) {
    const double p = std::fabs(a);
    const double q = std::fabs(b);
    if (p > q) {
        const double r = q / p;
        return p * std::sqrt(1.0 + r * r);
    }
    if (q == 0.0) {
        return 0.0;
    }
    const double r = p / q;
    return q * std::sqrt(1.0 + r * r);
}

// |x| carrying the sign of y (zero counts as positive).
double withSign(double x, double y) { return y >= 0.0 ? std::fabs(x) : -std::fabs(x); }

// Makes `m` an r x c matrix of zeros, keeping its storage when the shape
// already fits (the ICP loop passes the same outputs every time).
void makeZero(DenseMatrix& m, int r, int c) {
    if (m.rows != r || m.cols != c) {
        m = DenseMatrix(r, c);
        return;
    }
    for (int i = 0; i < r; ++i) {
        for (int j = 0; j < c; ++j) {
            m.data[i][j] = 0.0;
        }
    }
}

// Scratch doubles for the per-column vectors; on the stack for the small
// matrices of the pose step, on the heap otherwise. Released on every return.
class Scratch {
public:
    explicit Scratch(std::size_t count) {
        // Every entry is written before it is read, so the stack buffer is left
        // uninitialised.
        if (count > kLocal) {
            heap_.resize(count);
            begin_ = heap_.data();
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    double* get() { return begin_; }

private:
    static constexpr std::size_t kLocal = 64;
    double local_[kLocal];
    std::vector<double> heap_;
    double* begin_ = local_;
};

// Plane rotation of columns p and q over `count` rows:
// (x, y) becomes (x*c + y*s, y*c - x*s).
void rotateColumns(double** m, int count, int p, int q, double c, double s) {
    for (int r = 0; r < count; ++r) {
        const double x = m[r][p];
        const double y = m[r][q];
        m[r][p] = x * c + y * s;
        m[r][q] = y * c - x * s;
    }
}

void negateColumn(double** m, int count, int column) {
    for (int r = 0; r < count; ++r) {
        m[r][column] = -m[r][column];
    }
}

int countNegatives(double** m, int count, int column) {
    int negatives = 0;
    for (int r = 0; r < count; ++r) {
        if (m[r][column] < 0.0) {
            ++negatives;
        }
    }
    return negatives;
}

}  // namespace

int DenseMatrix::svd(DenseMatrix& U, DenseMatrix& W, DenseMatrix& V) const {
    // An output that is this matrix (or another output) would be overwritten
    // while still being read; decompose a copy into fresh outputs instead.
    if (&U == this || &W == this || &V == this || &U == &W || &U == &V || &W == &V) {
        DenseMatrix u;
        DenseMatrix w;
        DenseMatrix v;
        const int unconverged = DenseMatrix(*this).svd(u, w, v);
        U = u;
        W = w;
        V = v;
        return unconverged;
    }

    const int m = rows;
    const int n = cols;
    const int p = std::min(m, n);

    // The working copy a (m x n) becomes the left factor. When m >= n it fits
    // in the first n columns of U, whose remaining columns stay zero as the
    // result requires; otherwise it needs its own block.
    makeZero(U, m, m);
    DenseMatrix ownCopy;
    if (m < n) {
        ownCopy = *this;
    } else {
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < n; ++j) {
                U.data[i][j] = data[i][j];
            }
        }
    }
    double** a = m < n ? ownCopy.data : U.data;
    makeZero(V, n, n);
    double** v = V.data;

    const std::size_t un = static_cast<std::size_t>(n);
    Scratch scratch(3 * un + static_cast<std::size_t>(m));
    double* w = scratch.get();       // diagonal, then the singular values
    double* e = w + un;              // superdiagonal, e[0] = 0
    double* vColumn = e + un;        // one column of V while sorting
    double* aColumn = vColumn + un;  // one column of a while sorting

    // Householder reduction to upper bidiagonal form.
    double g = 0.0;
    double scale = 0.0;
    double anorm = 0.0;
    for (int i = 0; i < n; ++i) {
        const int l = i + 1;
        e[i] = scale * g;
        g = 0.0;
        scale = 0.0;
        double s = 0.0;
        if (i < m) {
            for (int k = i; k < m; ++k) {
                scale += std::fabs(a[k][i]);
            }
            if (scale != 0.0) {
                for (int k = i; k < m; ++k) {
                    a[k][i] /= scale;
                    s += a[k][i] * a[k][i];
                }
                const double f = a[i][i];
                g = -withSign(std::sqrt(s), f);
                const double h = f * g - s;
                a[i][i] = f - g;
                for (int j = l; j < n; ++j) {
                    double t = 0.0;
                    for (int k = i; k < m; ++k) {
                        t += a[k][i] * a[k][j];
                    }
                    const double factor = t / h;
                    for (int k = i; k < m; ++k) {
                        a[k][j] += factor * a[k][i];
                    }
                }
                for (int k = i; k < m; ++k) {
                    a[k][i] *= scale;
                }
            }
        }
        w[i] = scale * g;

        g = 0.0;
        scale = 0.0;
        s = 0.0;
        if (i < m && i != n - 1) {
            for (int k = l; k < n; ++k) {
                scale += std::fabs(a[i][k]);
            }
            if (scale != 0.0) {
                for (int k = l; k < n; ++k) {
                    a[i][k] /= scale;
                    s += a[i][k] * a[i][k];
                }
                const double f = a[i][l];
                g = -withSign(std::sqrt(s), f);
                const double h = f * g - s;
                a[i][l] = f - g;
                for (int k = l; k < n; ++k) {
                    e[k] = a[i][k] / h;
                }
                for (int j = l; j < m; ++j) {
                    double t = 0.0;
                    for (int k = l; k < n; ++k) {
                        t += a[j][k] * a[i][k];
                    }
                    for (int k = l; k < n; ++k) {
                        a[j][k] += t * e[k];
                    }
                }
                for (int k = l; k < n; ++k) {
                    a[i][k] *= scale;
                }
            }
        }
        anorm = std::max(anorm, std::fabs(w[i]) + std::fabs(e[i]));
    }

    // Right-hand transformations into V.
    for (int i = n - 1; i >= 0; --i) {
        const int l = i + 1;
        if (i < n - 1) {
            if (e[l] != 0.0) {
                // Two divisions in this order: a single division by the
                // product would round differently and could underflow.
                for (int j = l; j < n; ++j) {
                    v[j][i] = (a[i][j] / a[i][l]) / e[l];
                }
                for (int j = l; j < n; ++j) {
                    double t = 0.0;
                    for (int k = l; k < n; ++k) {
                        t += a[i][k] * v[k][j];
                    }
                    for (int k = l; k < n; ++k) {
                        v[k][j] += t * v[k][i];
                    }
                }
            }
            for (int j = l; j < n; ++j) {
                v[i][j] = 0.0;
                v[j][i] = 0.0;
            }
        }
        v[i][i] = 1.0;
    }

    // Left-hand transformations into a.
    for (int i = p - 1; i >= 0; --i) {
        const int l = i + 1;
        for (int j = l; j < n; ++j) {
            a[i][j] = 0.0;
        }
        if (w[i] != 0.0) {
            const double inverse = 1.0 / w[i];
            for (int j = l; j < n; ++j) {
                double t = 0.0;
                for (int k = l; k < m; ++k) {
                    t += a[k][i] * a[k][j];
                }
                const double f = (t / a[i][i]) * inverse;
                for (int k = i; k < m; ++k) {
                    a[k][j] += f * a[k][i];
                }
            }
            for (int k = i; k < m; ++k) {
                a[k][i] *= inverse;
            }
        } else {
            for (int k = i; k < m; ++k) {
                a[k][i] = 0.0;
            }
        }
        a[i][i] += 1.0;
    }

    // Diagonalisation of the bidiagonal form, one singular value at a time
    // from the bottom. "Negligible" means invisible next to anorm in double
    // arithmetic; a relative epsilon would change which splits happen.
    const auto negligible = [anorm](double x) { return std::fabs(x) + anorm == anorm; };
    int unconverged = 0;
    for (int k = n - 1; k >= 0; --k) {
        for (int sweep = 0; sweep < 30; ++sweep) {
            // Find the top l of the unreduced block ending at k. e[0] is zero,
            // so the search always stops at l = 0; the explicit bound also
            // keeps a NaN norm from reading w[-1].
            int l = k;
            bool cancel = false;
            for (; l > 0; --l) {
                if (negligible(e[l])) {
                    break;
                }
                if (negligible(w[l - 1])) {
                    cancel = true;
                    break;
                }
            }
            if (cancel) {
                // w[l-1] is negligible: chase e[l] off the block with
                // rotations against column l-1 of a.
                double c = 0.0;
                double s = 1.0;
                for (int i = l; i <= k; ++i) {
                    const double f = s * e[i];
                    e[i] = c * e[i];
                    if (negligible(f)) {
                        break;
                    }
                    const double gi = w[i];
                    const double h = hyp(f, gi);
                    w[i] = h;
                    c = gi / h;
                    s = -f / h;
                    rotateColumns(a, m, l - 1, i, c, s);
                }
            }
            const double z = w[k];
            if (l == k) {
                // Converged; singular values are made non-negative here.
                if (z < 0.0) {
                    w[k] = -z;
                    negateColumn(v, n, k);
                }
                break;
            }
            // The last sweep this value gets: counted for the caller, and
            // still made, so that the outputs are those of the full schedule.
            if (sweep == 29) {
                ++unconverged;
            }

            // Shift from the trailing 2x2 block. It squares singular values
            // unguarded, which limits the usable range of entries to roughly
            // 1e-150 .. 1e150; the pose step's covariances are far inside it.
            double x = w[l];
            double y = w[k - 1];
            double gs = e[k - 1];
            double h = e[k];
            double f = ((y - z) * (y + z) + (gs - h) * (gs + h)) / (2.0 * h * y);
            gs = hyp(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + withSign(gs, f))) - h)) / x;

            // One implicit QR sweep from l to k.
            double c = 1.0;
            double s = 1.0;
            for (int j = l; j < k; ++j) {
                const int i = j + 1;
                gs = e[i];
                y = w[i];
                h = s * gs;
                gs = c * gs;
                double zr = hyp(f, h);
                e[j] = zr;
                c = f / zr;
                s = h / zr;
                f = x * c + gs * s;
                gs = gs * c - x * s;
                h = y * s;
                y = y * c;
                rotateColumns(v, n, j, i, c, s);
                zr = hyp(f, h);
                w[j] = zr;
                // A zero rotation length keeps the previous c and s.
                if (zr != 0.0) {
                    c = f / zr;
                    s = h / zr;
                }
                f = c * gs + s * y;
                x = c * y - s * gs;
                rotateColumns(a, m, j, i, c, s);
            }
            e[l] = 0.0;
            e[k] = f;
            w[k] = x;
        }
    }

    // Descending order by Shell sort (gaps 1, 4, 13, ...). Strictly greater
    // values move forward only, so equal singular values keep their columns.
    int gap = 1;
    while (gap <= n) {
        gap = 3 * gap + 1;
    }
    do {
        gap /= 3;
        for (int i = gap; i < n; ++i) {
            const double value = w[i];
            for (int r = 0; r < m; ++r) {
                aColumn[r] = a[r][i];
            }
            for (int r = 0; r < n; ++r) {
                vColumn[r] = v[r][i];
            }
            int j = i;
            while (w[j - gap] < value) {
                w[j] = w[j - gap];
                for (int r = 0; r < m; ++r) {
                    a[r][j] = a[r][j - gap];
                }
                for (int r = 0; r < n; ++r) {
                    v[r][j] = v[r][j - gap];
                }
                j -= gap;
                if (j < gap) {
                    break;
                }
            }
            w[j] = value;
            for (int r = 0; r < m; ++r) {
                a[r][j] = aColumn[r];
            }
            for (int r = 0; r < n; ++r) {
                v[r][j] = vColumn[r];
            }
        }
    } while (gap > 1);

    // Sign convention: each pair of singular vectors is flipped when most of
    // its entries are negative, so repeated runs and callers see one choice.
    const int majority = (m + n) / 2;
    for (int k = 0; k < n; ++k) {
        if (countNegatives(a, m, k) + countNegatives(v, n, k) > majority) {
            negateColumn(a, m, k);
            negateColumn(v, n, k);
        }
    }

    makeZero(W, p, 1);
    for (int i = 0; i < p; ++i) {
        W.data[i][0] = w[i];
    }
    if (m < n) {
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < m; ++j) {
                U.data[i][j] = a[i][j];
            }
        }
    }
    return unconverged;
}

}  // namespace cloudreg
