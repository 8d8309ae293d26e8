/*
 * Checks the decompositions through the properties that define them rather than against stored
 * results: factors must multiply back to the input, eigenvectors must satisfy their equation, and
 * inverses must give the identity. Inputs come from generators with fixed seeds, plus small
 * hand-written matrices for refusals and ordering. Since several routines overwrite their input,
 * the tests pass a copy and keep the original for the comparison.
 */
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "testing/test_matrices.h"
#include "vexamath.h"

using varelto::math::test::random_matrix;
using varelto::math::test::random_spd;
using varelto::math::test::RowMatrix;

namespace {

using Map = Eigen::Map<RowMatrix>;

// Checks one decomposition: A = U S Vt to 1e-12, S diagonal and descending,
// U and Vt orthogonal.
void check_svd(const RowMatrix &a)
{
    const int m = int(a.rows()), n = int(a.cols());
    // svd replaces its input with S, so s starts as a copy of a and holds the diagonal factor
    // after the call.
    RowMatrix s = a, u(m, m), vt(n, n);
    ASSERT_EQ(svd(s.data(), m, n, u.data(), vt.data()), 1);
    EXPECT_LT((u * s * vt - a).cwiseAbs().maxCoeff(), 1e-12) << m << "x" << n;
    EXPECT_LT((u.transpose() * u - RowMatrix::Identity(m, m)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((vt * vt.transpose() - RowMatrix::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-12);
    const int k = std::min(m, n);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            if (i != j) {
                // Exact comparison is right here, because svd sets these entries to zero instead
                // of computing them. A failed ASSERT leaves only this helper, not the calling
                // test.
                ASSERT_EQ(s(i, j), 0.0);
            }
        }
    }
    for (int i = 0; i < k; ++i) {
        EXPECT_GE(s(i, i), 0.0);
        if (i + 1 < k) {
            EXPECT_GE(s(i, i), s(i + 1, i + 1));
        }
    }
}

TEST(Svd, RandomMatricesOfEveryShapeReconstruct)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> size(1, 12);
    for (int trial = 0; trial < 1000; ++trial)
        check_svd(random_matrix(rng, size(rng), size(rng)));
    check_svd(random_matrix(rng, 5, 9));    // five-point null space shape
    check_svd(random_matrix(rng, 120, 80));  // divide-and-conquer path
}

TEST(Svd, RankDeficientMatricesKeepTheirNullSpaceInTheLastRowsOfVt)
{
    std::mt19937 rng(12);
    for (int trial = 0; trial < 200; ++trial) {
        // m runs over 4 to 9, n over 3 to 9 and r over 1 to 3, so r never exceeds either
        // dimension. Trial 14 gives 6 x 3 with r = 3: there is no null space and the loop below
        // does not run.
        const int m = 4 + trial % 6, n = 3 + trial % 7, r = 1 + trial % 3;
        // A product through an inner dimension of r has rank r at most, which leaves at least n -
        // r null directions.
        const RowMatrix a = random_matrix(rng, m, r) * random_matrix(rng, r, n);
        check_svd(a);
        RowMatrix s = a, u(m, m), vt(n, n);
        ASSERT_EQ(svd(s.data(), m, n, u.data(), vt.data()), 1);
        for (int i = r; i < n; ++i)
            EXPECT_LT((a * vt.row(i).transpose()).norm(), 1e-12);
    }
    // With a zero matrix each singular value is 0, yet U and Vt must still be orthogonal.
    check_svd(RowMatrix::Zero(3, 3));
}

TEST(Svd, RefusesNonFiniteInputAndAcceptsMissingFactors)
{
    double a[4] = {1, 2, std::nan(""), 4};
    double u[4], vt[4];
    EXPECT_EQ(svd(a, 2, 2, u, vt), 0);
    // The diagonal (3, 4) must come back sorted as (4, 3), even when neither factor is requested.
    double b[4] = {3, 0, 0, 4};
    ASSERT_EQ(svd(b, 2, 2, nullptr, nullptr), 1);
    EXPECT_EQ(b[0], 4.0);
    EXPECT_EQ(b[3], 3.0);
}

TEST(MatrixEigen, NonSymmetricEigenvectorsSatisfyTheirEquation)
{
    std::mt19937 rng(13);
    // Real spectrum: S * diag * S^-1.
    const RowMatrix s = random_matrix(rng, 10, 10);
    RowMatrix d = RowMatrix::Zero(10, 10);
    // The eigenvalues are -4.5, -3.5 up to 4.5. They are all different, so each has one
    // eigenvector up to scale.
    for (int i = 0; i < 10; ++i)
        d(i, i) = i - 4.5;
    const RowMatrix m = s * d * s.inverse();
    RowMatrix v(10, 10);
    std::vector<double> wr(10), wi(10);
    ASSERT_EQ(matrix_eigen_values(m.data(), 10, v.data(), wr.data(), wi.data()), 1);
    for (int k = 0; k < 10; ++k) {
        EXPECT_NEAR(wi[k], 0.0, 1e-9);
        EXPECT_NEAR(v.row(k).norm(), 1.0, 1e-12);
        EXPECT_LT((m * v.row(k).transpose() - wr[k] * v.row(k).transpose()).norm(), 1e-9);
    }
    // A general matrix: every real eigenvalue's row is its eigenvector, and
    // matrix_eigen gives the same rows.
    const RowMatrix g = random_matrix(rng, 10, 10);
    RowMatrix vg(10, 10), vg2(10, 10);
    ASSERT_EQ(matrix_eigen_values(g.data(), 10, vg.data(), wr.data(), wi.data()), 1);
    ASSERT_EQ(matrix_eigen(g.data(), 10, vg2.data()), 1);
    // Bitwise equality is expected, since matrix_eigen runs the same computation and merely passes
    // null for the eigenvalue arrays.
    EXPECT_EQ(vg, vg2);
    int real_count = 0;
    for (int k = 0; k < 10; ++k) {
        // A row for a complex eigenvalue holds just the real part of its vector, which need not
        // satisfy the real equation.
        if (wi[k] != 0.0)
            continue;
        ++real_count;
        EXPECT_LT((g * vg.row(k).transpose() - wr[k] * vg.row(k).transpose()).norm(), 1e-10);
    }
    // A real matrix of even size may have no real eigenvalues, so this makes sure the loop above
    // checked something.
    EXPECT_GT(real_count, 0);
}

TEST(MatrixEigen, SymmetricLeavesEigenvaluesOnTheDiagonalAndVectorsInColumns)
{
    std::mt19937 rng(14);
    // Subtracting 2 from the diagonal lowers each eigenvalue by 2 and keeps the matrix symmetric,
    // so the solver cannot rely on a positive spectrum.
    const RowMatrix a = random_spd(rng, 6) - RowMatrix::Identity(6, 6) * 2.0;
    RowMatrix d = a, v(6, 6);
    ASSERT_EQ(matrix_eigen_symmetric(d.data(), 6, v.data()), 1);
    for (int k = 0; k < 6; ++k) {
        if (k > 0) {
            // The order is ascending, the reverse of the one svd uses for singular values.
            EXPECT_LE(d(k - 1, k - 1), d(k, k));
        }
        EXPECT_LT((a * v.col(k) - d(k, k) * v.col(k)).norm(), 1e-12);
        EXPECT_NEAR(v.col(k).norm(), 1.0, 1e-12);
    }
    EXPECT_EQ((d - RowMatrix(d.diagonal().asDiagonal())).cwiseAbs().maxCoeff(), 0.0);

    std::vector<double> x(6);
    ASSERT_EQ(solve_eigen(a.data(), x.data(), nullptr, 6), 1);
    const Eigen::Map<Eigen::VectorXd> xv(x.data(), 6);
    // solve_eigen must return the vector of the smallest eigenvalue, which the call above left at
    // d(0, 0).
    EXPECT_LT((a * xv - d(0, 0) * xv).norm(), 1e-12);
}

TEST(MatrixInvert, GeneralAndSymmetricInverseInPlace)
{
    std::mt19937 rng(15);
    // Size 1 takes the plain reciprocal branch of matrix_invert; the larger sizes go through the
    // LU factorisation.
    for (int n : {1, 2, 3, 6, 20}) {
        const RowMatrix a = random_matrix(rng, n, n) + RowMatrix::Identity(n, n) * 3.0;
        RowMatrix inv = a;
        std::vector<int> w1(n), w2(n);
        ASSERT_EQ(matrix_invert(inv.data(), n, w1.data(), w2.data()), 1);
        EXPECT_LT((a * inv - RowMatrix::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-12);

        const RowMatrix s = random_spd(rng, n);
        RowMatrix sinv = s;
        ASSERT_EQ(matrix_symmetric_invert(sinv.data(), n), 1);
        EXPECT_LT((s * sinv - RowMatrix::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-10);
    }
}

TEST(MatrixInvert, SingularMatricesFailAndStayUnchanged)
{
    // The second row is twice the first, so the rank is 2 and no inverse exists.
    double a[9] = {1, 2, 3, 2, 4, 6, 0, 1, 1};
    const std::vector<double> before(a, a + 9);
    EXPECT_EQ(matrix_invert(a, 3, nullptr, nullptr), 0);
    EXPECT_EQ(std::vector<double>(a, a + 9), before);
    double s[4] = {1, 1, 1, 1};
    EXPECT_EQ(matrix_symmetric_invert(s, 2), 0);
    EXPECT_EQ(s[1], 1.0);
    double z = 0.0;
    EXPECT_EQ(matrix_invert(&z, 1, nullptr, nullptr), 0);
}

}  // namespace
