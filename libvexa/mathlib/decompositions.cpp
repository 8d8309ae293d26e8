// Inversion, singular value and eigen decompositions.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numeric>
#include <vector>

#include "eigen_maps.h"
#include "vexamath.h"

using namespace varelto::math;

namespace {

template <typename Derived>
bool all_finite(const Eigen::MatrixBase<Derived> &m)
{
    // Rejects NaN and both infinities. The routines below test their input with this before a
    // solver sees it and, on failure, return 0 without having written to the caller's arrays.
    return m.allFinite();
}

// Singular value decomposition into full U and V. Jacobi rotations are the
// most accurate; the divide-and-conquer solver takes over for big matrices.
template <typename Solver>
void write_svd(const Solver &s, double *A, int m, int n, double *U, double *Vt)
{
    const Eigen::VectorXd sv = s.singularValues();
    MatrixView S(A, m, n);
    // A is reused as the output S, so it is cleared first and only the min(m, n) diagonal entries
    // are filled. This is possible because the solver already holds its own copy of the input.
    S.setZero();
    for (Eigen::Index i = 0; i < sv.size(); ++i)
        S(i, i) = sv(i);
    if (U)
        MatrixView(U, m, m) = s.matrixU();
    // The solver keeps right singular vectors in columns. After the transpose they are rows of Vt,
    // in the same descending order as the singular values, so null space vectors come last.
    if (Vt)
        MatrixView(Vt, n, n) = s.matrixV().transpose();
}

}  // namespace

extern "C" {

int matrix_invert(double *N, int n, void *, void *)
{
    if (n <= 0 || !N)
        return 0;
    MatrixView a(N, n, n);
    if (!all_finite(a))
        return 0;
    if (n == 1) {
        if (N[0] == 0.0)
            return 0;
        N[0] = 1.0 / N[0];
        return 1;
    }
    // The factorisation works on a copy and the result goes through inv, so N keeps its old
    // contents on each path that returns 0.
    Eigen::FullPivLU<RowMatrix> lu(a);
    if (!lu.isInvertible())
        return 0;
    RowMatrix inv = lu.inverse();
    if (!all_finite(inv))
        return 0;
    a = inv;
    return 1;
}

int matrix_symmetric_invert(double *A, int n)
{
    if (n <= 0 || !A)
        return 0;
    MatrixView a(A, n, n);
    if (!all_finite(a))
        return 0;
    // Only the lower triangle is read, while the full matrix is overwritten on success. The caller
    // must therefore pass a symmetric A.
    Eigen::LDLT<RowMatrix, Eigen::Lower> ldlt(a);
    if (ldlt.info() != Eigen::Success)
        return 0;
    const Eigen::VectorXd d = ldlt.vectorD();
    const double largest = d.cwiseAbs().maxCoeff();
    // A successful factorisation can still be singular, so the pivots in D are compared with the
    // largest one. {1, 1, 1, 1} gives D = (1, 0), and 0 is below the limit, so it is refused.
    // Absolute values let indefinite matrices through, and the negated comparison also refuses a
    // NaN.
    if (!(largest > 0.0) || d.cwiseAbs().minCoeff() <= largest * n * Eigen::NumTraits<double>::epsilon())
        return 0;
    RowMatrix inv = ldlt.solve(RowMatrix::Identity(n, n));
    if (!all_finite(inv))
        return 0;
    a = inv;
    return 1;
}

int svd(double *A, int m, int n, double *U, double *Vt)
{
    if (!valid_size(m, n) || !A)
        return 0;
    const RowMatrix a = MatrixView(A, m, n);
    if (!all_finite(a))
        return 0;
    // The smaller dimension decides: 120 x 80 has 80 and goes to divide and conquer, while 200 x
    // 64 stays with Jacobi.
    if (std::min(m, n) > 64) {
        Eigen::BDCSVD<Eigen::MatrixXd> s(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
        if (s.info() != Eigen::Success)
            return 0;
        write_svd(s, A, m, n, U, Vt);
    } else {
        Eigen::JacobiSVD<Eigen::MatrixXd> s(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
        if (s.info() != Eigen::Success)
            return 0;
        write_svd(s, A, m, n, U, Vt);
    }
    return 1;
}

// Writes one unit vector per row of V, with the matching eigenvalue in wr[k] and wi[k]; either of
// those may be null. The input is copied first, so V may be the same array as M.
int matrix_eigen_values(const double *M, int n, double *V, double *wr, double *wi)
{
    if (n <= 0 || !M || !V)
        return 0;
    const RowMatrix a = ConstMatrixView(M, n, n);
    if (!all_finite(a))
        return 0;
    Eigen::EigenSolver<Eigen::MatrixXd> es(a, true);
    if (es.info() != Eigen::Success)
        return 0;
    const Eigen::MatrixXcd vectors = es.eigenvectors();
    const Eigen::VectorXcd values = es.eigenvalues();
    MatrixView out(V, n, n);
    for (int k = 0; k < n; ++k) {
        // Turn the vector's phase so that its largest component is real; for a
        // real eigenvalue this is the eigenvector itself.
        Eigen::VectorXcd c = vectors.col(k);
        Eigen::Index big = 0;
        c.cwiseAbs().maxCoeff(&big);
        // Multiplying by the conjugate over the modulus turns 3+4i into (3+4i)(3-4i)/5 = 5. For a
        // real vector this just fixes the sign, making the largest component positive. The guard
        // avoids dividing by zero.
        if (std::abs(c(big)) > 0.0)
            c *= std::conj(c(big)) / std::abs(c(big));
        Eigen::VectorXd v = c.real();
        const double len = v.norm();
        // Dropping the imaginary part can shorten a complex vector, so the length is restored to 1
        // here.
        if (len > 0.0)
            v /= len;
        out.row(k) = v.transpose();
        if (wr)
            wr[k] = values(k).real();
        if (wi)
            wi[k] = values(k).imag();
    }
    return 1;
}

int matrix_eigen(const double *M, int n, double *V)
{
    return matrix_eigen_values(M, n, V, nullptr, nullptr);
}

int matrix_eigen_symmetric(double *A, int n, double *vectors)
{
    if (n <= 0 || !A || !vectors)
        return 0;
    MatrixView a(A, n, n);
    if (!all_finite(a))
        return 0;
    const Eigen::MatrixXd copy = a;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(copy);
    if (es.info() != Eigen::Success)
        return 0;
    a.setZero();
    for (int k = 0; k < n; ++k)
        a(k, k) = es.eigenvalues()(k);
    // Vectors go into columns here, unlike the rows of matrix_eigen_values. Column k belongs to
    // the eigenvalue at a(k, k), in ascending order.
    MatrixView(vectors, n, n) = es.eigenvectors();
    return 1;
}

int solve_eigen(const double *N, double *x, double *, int n)
{
    if (n <= 0 || !N || !x)
        return 0;
    const ConstMatrixView a(N, n, n);
    if (!all_finite(a))
        return 0;
    // RANSAC loops call this for every sample with the same small size: one
    // solver per thread keeps its storage, so a call allocates nothing once
    // the size is known. Same solver type and input, so the same results.
    thread_local Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es;
    es.compute(a);
    if (es.info() != Eigen::Success)
        return 0;
    // Eigenvalues are sorted in ascending order, so column 0 belongs to the smallest. If N is a
    // product of a matrix with its own transpose, this is the unit x that minimises the residual
    // of the homogeneous system.
    VectorView(x, n) = es.eigenvectors().col(0);
    return 1;
}

}  // extern "C"
