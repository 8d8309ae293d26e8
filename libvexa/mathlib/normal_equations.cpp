// Normal equations of least-squares adjustments, accumulated one observation
// row at a time and solved by Cholesky decomposition. Small systems (the 3, 5,
// 6 and 7 unknowns of the geometry kernels) use fixed-size matrices.
#include <cmath>
#include <limits>

#include "eigen_maps.h"
#include "vexamath.h"

using namespace varelto::math;

namespace {

// Offset of element (i, j), j >= i, in an upper triangle stored by rows, where each row is one
// element shorter than the one before. For n = 6 the diagonal of row 2 lies at 2 * 6 - 2 * 1 / 2 =
// 11, after rows of 6 and 5.
inline long packed_index(int i, int j, int n) { return long(i) * n - long(i) * (i - 1) / 2 + (j - i); }

void fail(double *x, int m)
{
    for (int i = 0; i < m; ++i)
        x[i] = std::numeric_limits<double>::quiet_NaN();
}

// Reads the leading m x m block into the upper triangle of a dense matrix.
template <typename Mat>
void unpack(const double *N, int n, int m, bool packed, Mat &a)
{
    for (int i = 0; i < m; ++i) {
        // The stride follows n, not m, so a leading block is read in place from the larger system.
        // In both layouts src starts at the diagonal, which makes j - i the offset.
        const double *src = packed ? N + packed_index(i, i, n) : N + long(i) * n + i;
        for (int j = i; j < m; ++j)
            a(i, j) = src[j - i];
    }
}

template <int M>
int solve_fixed(const double *N, const double *U, double *x, int n, bool packed)
{
    Eigen::Matrix<double, M, M> a;
    unpack(N, n, M, packed, a);
    // unpack leaves the lower triangle unset, so the decomposition must be told to read the upper
    // one.
    Eigen::LLT<Eigen::Matrix<double, M, M>, Eigen::Upper> llt(a);
    if (llt.info() != Eigen::Success) {
        fail(x, M);
        return 0;
    }
    Eigen::Map<Eigen::Matrix<double, M, 1>> out(x);
    out = llt.solve(Eigen::Map<const Eigen::Matrix<double, M, 1>>(U));
    return 1;
}

// Rejected arguments return 0 with x untouched, while a matrix that is not positive definite
// returns 0 with x filled with NaN. With m < n the remaining unknowns are left out, as if held at
// zero.
int solve(const double *N, const double *U, double *x, int n, int m, bool packed)
{
    if (n <= 0 || m <= 0 || m > n || !N || !U || !x)
        return 0;
    switch (m) {
    case 1:
        // Written as a negation so that a NaN pivot fails too. N[0] is the same element in both
        // layouts.
        if (!(N[0] > 0.0)) {
            fail(x, 1);
            return 0;
        }
        x[0] = U[0] / N[0];
        return 1;
    case 2: return solve_fixed<2>(N, U, x, n, packed);
    case 3: return solve_fixed<3>(N, U, x, n, packed);
    case 4: return solve_fixed<4>(N, U, x, n, packed);
    case 5: return solve_fixed<5>(N, U, x, n, packed);
    case 6: return solve_fixed<6>(N, U, x, n, packed);
    case 7: return solve_fixed<7>(N, U, x, n, packed);
    default: break;
    }
    Eigen::MatrixXd a(m, m);
    unpack(N, n, m, packed, a);
    Eigen::LLT<Eigen::MatrixXd, Eigen::Upper> llt(a);
    if (llt.info() != Eigen::Success) {
        fail(x, m);
        return 0;
    }
    VectorView(x, m) = llt.solve(ConstVectorView(U, m));
    return 1;
}

}  // namespace

extern "C" {

// Adds w * row^T * row to N and w * l * row to U. Both must be zeroed before the first
// observation. The running pointer p visits the elements in the order packed_index assumes.
void pnrml(const double *row, int n, double l, double *N, double *U, double w)
{
    double *p = N;
    for (int i = 0; i < n; ++i) {
        const double wi = w * row[i];
        for (int j = i; j < n; ++j)
            *p++ += wi * row[j];
        U[i] += wi * l;
    }
}

void nrml(const double *row, int n, double l, double *N, double *U)
{
    double *p = N;
    for (int i = 0; i < n; ++i) {
        const double ri = row[i];
        for (int j = i; j < n; ++j)
            *p++ += ri * row[j];
        U[i] += ri * l;
    }
}

int solve_lsq(const double *N, const double *U, double *x, int n, int m, double *)
{
    return solve(N, U, x, n, m, true);
}

// Fills both triangles of an n x n matrix, although solve reads just the upper one.
void pnrml_full(const double *row, int n, double l, double *N, double *U, double w)
{
    for (int i = 0; i < n; ++i) {
        const double wi = w * row[i];
        double *r = N + long(i) * n;
        for (int j = 0; j < n; ++j)
            r[j] += wi * row[j];
        U[i] += wi * l;
    }
}

void nrml_full(const double *row, int n, double l, double *N, double *U)
{
    pnrml_full(row, n, l, N, U, 1.0);
}

int solve_lsq_full(const double *N, const double *U, double *x, int n, int m, double *)
{
    return solve(N, U, x, n, m, false);
}

void ata(const double *row, int n, double *N)
{
    for (int i = 0; i < n; ++i) {
        const double ri = row[i];
        double *r = N + long(i) * n;
        for (int j = 0; j < n; ++j)
            r[j] += ri * row[j];
    }
}

}  // extern "C"
