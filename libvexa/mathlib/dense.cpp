// Element-wise operations and products of row-major matrices.
#include <cmath>
#include <cstring>

#include "eigen_maps.h"
#include "vexamath.h"

using namespace varelto::math;

namespace {

// Products are evaluated into a temporary by Eigen, so R may alias A or B.
void product(int m, int n, int p, const double *A, const double *B, double *R)
{
    // Each entry is row i of A times column j of B. The results wait in t until both operands have
    // been read completely, which is what allows R to be A or B in this branch.
    if (m == 3 && n == 3 && p == 3) {
        double t[9];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                t[i * 3 + j] = A[i * 3] * B[j] + A[i * 3 + 1] * B[3 + j] + A[i * 3 + 2] * B[6 + j];
        std::memcpy(R, t, sizeof t);
        return;
    }
    if (m == 3 && n == 3 && p == 1) {
        matrix_product331(A, B, R);
        return;
    }
    MatrixView(R, m, p) = ConstMatrixView(A, m, n) * ConstMatrixView(B, n, p);
}

}  // namespace

extern "C" {

void matrix_mult(const double *A, const double *B, double *C, int m, int n, int p)
{
    // Bad sizes leave C untouched and the caller gets no sign of it; matrix_product reports the
    // same case by returning 0.
    if (!valid_size(m, n) || p <= 0)
        return;
    product(m, n, p, A, B, C);
}

int matrix_product(int ma, int na, int mb, int nb, const double *A, const double *B, double *R)
{
    if (!valid_size(ma, na) || !valid_size(mb, nb) || na != mb)
        return 0;
    product(ma, na, nb, A, B, R);
    return 1;
}

int matrix_transpose_product(int ma, int na, int mb, int nb, const double *A, const double *B, double *R)
{
    // A is used transposed, so the row counts must agree and the result is na x nb. Two 2 x 3
    // inputs give a 3 x 3 result here, whereas matrix_product refuses them.
    if (!valid_size(ma, na) || !valid_size(mb, nb) || ma != mb)
        return 0;
    MatrixView(R, na, nb) = ConstMatrixView(A, ma, na).transpose() * ConstMatrixView(B, mb, nb);
    return 1;
}

int matrix_sum(int ma, int na, int mb, int nb, const double *A, const double *B, double *R)
{
    if (!valid_size(ma, na) || ma != mb || na != nb)
        return 0;
    // One operand is widened before the multiplication, so the count is not limited to int where
    // long is larger. Each index is read before it is written, so R may be A or B.
    const long count = long(ma) * na;
    for (long i = 0; i < count; ++i)
        R[i] = A[i] + B[i];
    return 1;
}

int matrix_diff(int ma, int na, int mb, int nb, const double *A, const double *B, double *R)
{
    if (!valid_size(ma, na) || ma != mb || na != nb)
        return 0;
    const long count = long(ma) * na;
    for (long i = 0; i < count; ++i)
        R[i] = A[i] - B[i];
    return 1;
}

void matrix_product331(const double *M, const double *v, double *r)
{
    // All three components are loaded before the first write, so r may be the same array as v.
    const double x = v[0], y = v[1], z = v[2];
    r[0] = M[0] * x + M[1] * y + M[2] * z;
    r[1] = M[3] * x + M[4] * y + M[5] * z;
    r[2] = M[6] * x + M[7] * y + M[8] * z;
}

void matrix_scale(int m, int n, const double *A, double s, double *R)
{
    if (!valid_size(m, n))
        return;
    const long count = long(m) * n;
    for (long i = 0; i < count; ++i)
        R[i] = s * A[i];
}

void matrix_transpose(const double *A, double *R, int m, int n)
{
    if (!valid_size(m, n))
        return;
    // In a 2 x 3 matrix the entry at index 1 moves to index 2, which still holds an unread value,
    // so the in-place case needs a temporary. Only equal pointers are detected: arrays that
    // overlap in part must not be passed.
    if (A == R) {
        RowMatrix t = ConstMatrixView(A, m, n).transpose();
        std::memcpy(R, t.data(), sizeof(double) * size_t(m) * size_t(n));
        return;
    }
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            R[long(j) * m + i] = A[long(i) * n + j];
}

void matrix_ident(int n, double *A)
{
    if (n <= 0)
        return;
    MatrixView(A, n, n).setIdentity();
}

double matrix_det33(const double *A)
{
    // Expansion along the first row, with no pivoting or division.
    return A[0] * (A[4] * A[8] - A[5] * A[7]) - A[1] * (A[3] * A[8] - A[5] * A[6]) +
           A[2] * (A[3] * A[7] - A[4] * A[6]);
}

double matrix_norm_inf(const double *A, int m, int n)
{
    if (!valid_size(m, n))
        return 0.0;
    // The largest row sum of absolute values: rows (1, -2, 3) and (-4, 5, -6) sum to 6 and 15,
    // giving 15.
    return ConstMatrixView(A, m, n).cwiseAbs().rowwise().sum().maxCoeff();
}

}  // extern "C"
