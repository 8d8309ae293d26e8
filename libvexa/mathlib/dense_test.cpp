/*
 * Compares the dense matrix routines with Eigen's own results for random inputs and with
 * hand-computed values for small ones. The product tests also pass one array as both operand and
 * result, since callers may multiply in place. Refused calls are checked for their return value
 * and for leaving the output alone.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testing/test_matrices.h"
#include "vexamath.h"

using varelto::math::test::random_matrix;
using varelto::math::test::RowMatrix;

namespace {

// Returns the largest absolute difference, walking both arrays in storage order, so b must hold at
// least a.size() values in the layout of RowMatrix.
double max_diff(const RowMatrix &a, const double *b)
{
    double d = 0.0;
    for (int i = 0; i < a.size(); ++i)
        d = std::max(d, std::abs(a.data()[i] - b[i]));
    return d;
}

TEST(MatrixProducts, AgreeWithEigenForAllShapesAndAllowAliasing)
{
    std::mt19937 rng(7);
    struct Shape {
        int m, n, p;
    };
    // The first two shapes reach the hand-written 3 x 3 branches of the product code; the other
    // three go through the general Eigen expression.
    for (Shape s : {Shape{3, 3, 3}, Shape{3, 3, 1}, Shape{1, 4, 4}, Shape{5, 2, 7}, Shape{9, 9, 9}}) {
        const RowMatrix a = random_matrix(rng, s.m, s.n), b = random_matrix(rng, s.n, s.p);
        const RowMatrix want = a * b;
        std::vector<double> c(size_t(s.m) * s.p);
        matrix_mult(a.data(), b.data(), c.data(), s.m, s.n, s.p);
        EXPECT_LT(max_diff(want, c.data()), 1e-14) << s.m << "x" << s.n << "x" << s.p;
        // Clears the earlier result so that the next check cannot pass on values left by
        // matrix_mult.
        std::fill(c.begin(), c.end(), 0.0);
        ASSERT_EQ(matrix_product(s.m, s.n, s.n, s.p, a.data(), b.data(), c.data()), 1);
        EXPECT_LT(max_diff(want, c.data()), 1e-14);

        // at has the swapped shape n x m, so its transpose times b is again m x p and fits r.
        const RowMatrix at = random_matrix(rng, s.n, s.m);
        std::vector<double> r(size_t(s.m) * s.p);
        ASSERT_EQ(matrix_transpose_product(s.n, s.m, s.n, s.p, at.data(), b.data(), r.data()), 1);
        EXPECT_LT(max_diff(RowMatrix(at.transpose() * b), r.data()), 1e-14);
    }
    // In place: R may be one of the operands.
    RowMatrix a = random_matrix(rng, 3, 3);
    const RowMatrix b = random_matrix(rng, 3, 3), want = a * b;
    matrix_mult(a.data(), b.data(), a.data(), 3, 3, 3);
    EXPECT_LT(max_diff(want, a.data()), 1e-14);
    RowMatrix big = random_matrix(rng, 6, 6);
    const RowMatrix want6 = big * big;
    // Both operands and the result are one array here, the strictest case of aliasing.
    matrix_mult(big.data(), big.data(), big.data(), 6, 6, 6);
    EXPECT_LT(max_diff(want6, big.data()), 1e-13);
    double v[3] = {1, 2, 3};
    const double m[9] = {1, 0, 0, 0, 2, 0, 0, 0, 3};
    // The diagonal (1, 2, 3) times the vector (1, 2, 3) gives (1, 4, 9), written over the input
    // vector.
    matrix_product331(m, v, v);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 4);
    EXPECT_EQ(v[2], 9);
}

TEST(MatrixProducts, MismatchedSizesAreRefusedAndWriteNothing)
{
    // The -1 entries act as markers: a refused call that wrote anything else would show up in the
    // loop below.
    double a[6] = {1, 2, 3, 4, 5, 6}, r[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(matrix_product(2, 3, 2, 3, a, a, r), 0);
    EXPECT_EQ(matrix_transpose_product(2, 3, 3, 2, a, a, r), 0);
    EXPECT_EQ(matrix_sum(2, 3, 3, 2, a, a, r), 0);
    EXPECT_EQ(matrix_diff(2, 3, 2, 2, a, a, r), 0);
    for (double x : r)
        EXPECT_EQ(x, -1);
}

TEST(MatrixElementwise, SumDiffScaleTransposeIdentityDeterminantNorm)
{
    const double a[6] = {1, -2, 3, -4, 5, -6}, b[6] = {6, 5, 4, 3, 2, 1};
    double r[6];
    ASSERT_EQ(matrix_sum(2, 3, 2, 3, a, b, r), 1);
    // The last entries are -6 and 1, so the sum is -5; the difference below is 1 - 6, also -5.
    EXPECT_EQ(r[5], -5);
    ASSERT_EQ(matrix_diff(2, 3, 2, 3, a, b, r), 1);
    EXPECT_EQ(r[0], -5);
    matrix_scale(2, 3, a, -2.0, r);
    EXPECT_EQ(r[1], 4);
    matrix_scale(2, 3, r, 0.5, r);  // in place
    EXPECT_EQ(r[1], 2);

    double t[6];
    matrix_transpose(a, t, 2, 3);  // 3 x 2
    // The rows (1, -2, 3) and (-4, 5, -6) become columns, so their entries alternate in the
    // result.
    const double want_t[6] = {1, -4, -2, 5, 3, -6};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(t[i], want_t[i]);
    double inplace[6] = {1, -2, 3, -4, 5, -6};
    matrix_transpose(inplace, inplace, 2, 3);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(inplace[i], want_t[i]);

    double id[9];
    matrix_ident(3, id);
    EXPECT_EQ(matrix_det33(id), 1.0);
    const double m[9] = {2, 0, 1, 1, 3, 2, 1, 1, 1};
    // By the direct formula this is 2 * (3 - 2) - 0 + 1 * (1 - 3) = 0, so the terms must cancel.
    EXPECT_DOUBLE_EQ(matrix_det33(m), Eigen::Map<const RowMatrix>(m, 3, 3).determinant());
    EXPECT_EQ(matrix_norm_inf(a, 2, 3), 15.0);
}

}  // namespace
