/*
 * Checks the three-component vector functions against hand-worked values, including in-place use
 * and zero input, then tests the perpendicular vector by its properties, since many answers would
 * be valid.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vexamath.h"

namespace {

TEST(Vectors, ArithmeticTable)
{
    const double a[3] = {1, 2, 3}, b[3] = {-4, 5, 0.5};
    double r[3];
    // These inputs are exact in binary, so sums and products can be compared with strict equality.
    vector_add(a, b, r);
    EXPECT_EQ(r[0], -3);
    vector_sub(a, b, r);
    EXPECT_EQ(r[2], 2.5);
    vector_scale(a, 2, r);
    EXPECT_EQ(r[1], 4);
    EXPECT_EQ(vector_dot(a, b), -4 + 10 + 1.5);
    vector_cross(a, b, r);
    EXPECT_EQ(r[0], 2 * 0.5 - 3 * 5);
    EXPECT_EQ(r[1], 3 * -4 - 1 * 0.5);
    EXPECT_EQ(r[2], 1 * 5 - 2 * -4);
    double c[3] = {1, 2, 3};
    vector_cross(c, b, c);  // in place
    EXPECT_EQ(c[0], r[0]);
    EXPECT_EQ(vector_norm2(a), 14);
    EXPECT_EQ(vector_norm(a), std::sqrt(14.0));
    double s[3], t[3] = {9, 9, 9};
    vector_copy(a, s);
    vector_swap(s, t);
    EXPECT_EQ(s[2], 9);
    EXPECT_EQ(t[2], 3);
    double u[3] = {3, 0, 4};
    EXPECT_EQ(vector_normalize(u), 5);
    // Scaling by the rounded reciprocal 1/5 may miss 0.8 by a last bit, hence the looser
    // comparison.
    EXPECT_DOUBLE_EQ(u[2], 0.8);
    double z[3] = {0, 0, 0};
    EXPECT_EQ(vector_normalize(z), 0);
    EXPECT_EQ(z[0], 0);
}

TEST(Vectors, UnitOrthogonalIsUnitAndPerpendicular)
{
    const double cases[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {-3, 0.2, 7}, {1e-9, 2e-9, -1e-9}, {0, 0, 0}};
    for (const auto &a : cases) {
        double o[3];
        vector_unit_orthogonal(a, o);
        EXPECT_NEAR(vector_norm(o), 1.0, 1e-15);
        // Rounding error in the dot product grows with the length of a, so the tolerance does too.
        EXPECT_NEAR(vector_dot(a, o), 0.0, 1e-15 * (1 + vector_norm(a)));
    }
}

}  // namespace
