/*
 * Feeds observation rows through the accumulators and compares the solved unknowns with Eigen or
 * with values worked out by hand. Packed and full storage receive the same weighted rows, so they
 * must agree with one reference solution. Further cases cover the packed layout itself, partial
 * and singular systems, and the plain matrix accumulation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "testing/test_matrices.h"
#include "vexamath.h"

using varelto::math::test::random_matrix;
using varelto::math::test::RowMatrix;

namespace {

TEST(NormalEquations, PackedLayoutPutsTheDiagonalWhereCallersReadIt)
{
    for (auto [n, diag] : {std::pair{6, std::vector<int>{0, 6, 11, 15, 18, 20}},
                           std::pair{5, std::vector<int>{0, 5, 9, 12, 14}}}) {
        std::vector<double> N(size_t(n) * (n + 1) / 2, 0.0), U(n, 0.0);
        for (int k = 0; k < n; ++k) {
            std::vector<double> row(n, 0.0);
            // A unit row of weight k + 1 touches diagonal element k alone, so each diagonal
            // position holds its own distinct value and a shifted layout shows up.
            row[k] = 1.0;
            pnrml(row.data(), n, 1.0, N.data(), U.data(), k + 1.0);
        }
        for (int k = 0; k < n; ++k)
            EXPECT_EQ(N[diag[k]], k + 1.0);
    }
}

// Weighted observations accumulated with pnrml / nrml (packed) and with the
// full variants must give the weighted least-squares solution that Eigen
// finds from the dense system.
TEST(NormalEquations, SolutionEqualsDenseSolveInBothStorages)
{
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> wd(0.5, 2.0);
    // These sizes reach the scalar division (1), fixed-size solvers (3, 5, 6, 7) and the dynamic
    // one (12, 50).
    for (int n : {1, 3, 5, 6, 7, 12, 50}) {
        const int rows = 3 * n + 2;
        const RowMatrix A = random_matrix(rng, rows, n), l = random_matrix(rng, rows, 1);
        Eigen::VectorXd w(rows);
        std::vector<double> Np(size_t(n) * (n + 1) / 2, 0.0), Up(n, 0.0), Nf(size_t(n) * n, 0.0), Uf(n, 0.0);
        std::vector<double> Nu(Np.size(), 0.0), Uu(n, 0.0);
        for (int i = 0; i < rows; ++i) {
            w(i) = wd(rng);
            const RowMatrix row = A.row(i);
            pnrml(row.data(), n, l(i), Np.data(), Up.data(), w(i));
            pnrml_full(row.data(), n, l(i), Nf.data(), Uf.data(), w(i));
            nrml(row.data(), n, l(i), Nu.data(), Uu.data());
        }
        const Eigen::VectorXd want = (A.transpose() * w.asDiagonal() * A).ldlt().solve(A.transpose() * w.asDiagonal() * l);
        const Eigen::VectorXd want_unit = (A.transpose() * A).ldlt().solve(A.transpose() * l);
        std::vector<double> x(n), xf(n), xu(n);
        // Solving must not alter the accumulated matrix, so that a caller can go on adding rows or
        // solve again with another m.
        const std::vector<double> Np_before = Np;
        ASSERT_EQ(solve_lsq(Np.data(), Up.data(), x.data(), n, n, nullptr), 1);
        ASSERT_EQ(solve_lsq_full(Nf.data(), Uf.data(), xf.data(), n, n, nullptr), 1);
        ASSERT_EQ(solve_lsq(Nu.data(), Uu.data(), xu.data(), n, n, nullptr), 1);
        EXPECT_EQ(Np, Np_before);
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(x[k], want(k), 1e-10 * (1 + std::abs(want(k)))) << "n=" << n;
            EXPECT_NEAR(xf[k], want(k), 1e-10 * (1 + std::abs(want(k))));
            EXPECT_NEAR(xu[k], want_unit(k), 1e-10 * (1 + std::abs(want_unit(k))));
        }
    }
}

TEST(NormalEquations, LeadingBlockAndSingularSystems)
{
    // m < n solves the leading unknowns only.
    std::vector<double> N(6, 0.0), U(3, 0.0);
    // Together the rows give packed N = {1, 0, 5, 4, 14, 74} and U = {3, 8, 43}. The leading block
    // is diag(1, 4), hence x = {3, 8 / 4}.
    const double r1[3] = {1, 0, 5}, r2[3] = {0, 2, 7};
    nrml(r1, 3, 3.0, N.data(), U.data());
    nrml(r2, 3, 4.0, N.data(), U.data());
    double x[2];
    ASSERT_EQ(solve_lsq(N.data(), U.data(), x, 3, 2, nullptr), 1);
    EXPECT_DOUBLE_EQ(x[0], 3.0);
    EXPECT_DOUBLE_EQ(x[1], 2.0);
    // The full 3 x 3 is singular (two rows for three unknowns): NaNs and 0.
    double x3[3];
    // The last Cholesky pivot is 74 - 5^2 - 7^2 = 0, exact in these small integers, so the
    // decomposition fails.
    EXPECT_EQ(solve_lsq(N.data(), U.data(), x3, 3, 3, nullptr), 0);
    for (double v : x3)
        EXPECT_TRUE(std::isnan(v));
    // m > n is refused before x is written, so the three-element array is large enough here.
    EXPECT_EQ(solve_lsq(N.data(), U.data(), x3, 3, 4, nullptr), 0);
}

TEST(NormalEquations, AtaAccumulatesTheFullMatrix)
{
    double N[9] = {};
    const double a[3] = {1, 2, 3}, b[3] = {0, 1, -1};
    ata(a, 3, N);
    ata(b, 3, N);
    // Element (1, 2), for example, is 2 * 3 + 1 * -1 = 5; small integers allow exact comparison.
    const double want[9] = {1, 2, 3, 2, 5, 5, 3, 5, 10};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(N[i], want[i]);
}

}  // namespace
