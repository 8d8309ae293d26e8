/*
 * Checks the polynomial and small-vector routines against values that can be worked out by hand.
 * Polynomials are plain coefficient arrays: poly1_t is indexed by the power of x, and poly3_t
 * holds the 20 monomials in x, y, z up to degree 3, grouped by degree. The tests share no state
 * apart from the monomial helper. Where inputs are small integers the comparisons are exact;
 * tolerances appear where rounding may differ. Messages printed for degenerate input are compared
 * literally, so rewording one in the library breaks a test here.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "vexa/geometry.h"

namespace {

// Index 0 is the constant, 1 to 3 are x, y, z, 4 to 9 the quadratic terms and 10 to 19 the cubic
// ones. The loop bounds 4 and 10 in the product test rely on this grouping.
poly3_t monomial(int index)
{
    poly3_t p{};
    p.v[index] = 1.0;
    return p;
}

TEST(Poly1, CaseTable)
{
    // Arguments run from the cubic coefficient down to the constant: 1*8 + 2*4 + 3*2 + 4 = 26.
    EXPECT_EQ(poly1_eval(poly1_new3(1, 2, 3, 4), 2), 26);
    const poly1_t q = poly1_new4(1, 0, 0, 0, -1);  // x^4 - 1
    EXPECT_EQ(poly1_degree(q), 4);
    EXPECT_EQ(poly1_eval(q, -1), 0);

    poly1_t six{}, five{};
    // Coefficient i is i + 1, so v[4], v[5], v[6] are 5, 6, 7 and the x^10 term of the square is
    // 35 + 36 + 35 = 106. The full square has degree 12, above the highest stored power 10, hence
    // mult_check gives 0; degree 5 squared just fits.
    for (int i = 0; i <= 6; ++i)
        six.v[i] = i + 1;
    five.v[5] = 2, five.v[0] = 1;
    const poly1_t prod = poly1_mult(six, six);
    EXPECT_EQ(poly1_mult_check(six, six), 0);
    EXPECT_EQ(poly1_mult_check(five, five), 1);
    // x^10 coefficient keeps 4*7 + 5*6 + 6*5 + 7*4 from degrees 4..6, the
    // x^11 and x^12 terms are dropped.
    EXPECT_EQ(prod.v[10], 5 * 7 + 6 * 6 + 7 * 5);
    EXPECT_EQ(poly1_degree(prod), 10);

    const poly1_t zero{};
    EXPECT_EQ(poly1_degree(zero), 0);
    EXPECT_EQ(poly1_degree(poly1_new3(0, 0, 0, 5)), 0);
    // A zero polynomial has no leading coefficient to divide by and must come back as zero, not
    // NaN.
    EXPECT_EQ(poly1_normalize(zero).v[0], 0);
    poly1_t nan_top = poly1_new3(1, 0, 0, 0);
    nan_top.v[7] = NAN;
    EXPECT_EQ(poly1_degree(nan_top), 3);  // NaN counts as zero
    // Dividing by the leading 2 turns 2, 4, 0, 8 into 1, 2, 0, 4.
    const poly1_t monic = poly1_normalize(poly1_new3(2, 4, 0, 8));
    EXPECT_EQ(monic.v[3], 1);
    EXPECT_EQ(monic.v[0], 4);

    const poly1_t a = poly1_new3(1, 1, 1, 1), b = poly1_new3(0, 2, 0, 3);
    EXPECT_EQ(poly1_add(a, b).v[2], 3);
    EXPECT_EQ(poly1_sub(a, b).v[0], -2);
    EXPECT_EQ(poly1_add3(a, b, a).v[0], 5);
    EXPECT_EQ(poly1_scale(a, -2).v[3], -2);
}

// (x - 1)(x - 2)(x + 3): roots found as the eigenvalues of nothing but the
// evaluation, a check that multiplication and evaluation agree.
TEST(Poly1, ProductOfLinearFactorsVanishesAtItsRoots)
{
    poly1_t p = poly1_new3(0, 0, 1, -1);
    p = poly1_mult(p, poly1_new3(0, 0, 1, -2));
    p = poly1_mult(p, poly1_new3(0, 0, 1, 3));
    for (double r : {1.0, 2.0, -3.0})
        EXPECT_EQ(poly1_eval(p, r), 0.0);
    EXPECT_EQ(poly1_degree(p), 3);
    // The product is x^3 - 7x + 6, whose constant is (-1)(-2)(3) = 6.
    EXPECT_EQ(poly1_eval(p, 0), 6);
}

TEST(Poly3, CaseTable)
{
    const poly3_t p = poly3_new(1, 2, 3, 4);
    EXPECT_EQ(p.v[0], 4);
    EXPECT_EQ(p.v[1], 1);
    EXPECT_EQ(p.v[3], 3);
    EXPECT_EQ(poly3_get(p, 2), 2);

    poly3_t x = monomial(1), y = monomial(2);
    x.v[17] = 5;  // cubic terms of the operands are ignored by mult11
    const poly3_t xy = poly3_mult11(x, y);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(xy.v[i], i == 4 ? 1.0 : 0.0) << i;

    // Two quadratic factors give degree 4, which has no slot, so the product is entirely zero and
    // its degree reads 0.
    EXPECT_EQ(poly3_degree(poly3_mult(monomial(7), monomial(4))), 0);
    for (double c : poly3_mult(monomial(7), monomial(4)).v)
        EXPECT_EQ(c, 0.0);
    EXPECT_EQ(poly3_mult_check(monomial(7), monomial(4)), 0);
    EXPECT_EQ(poly3_mult_check(monomial(7), monomial(1)), 1);
    poly3_t constant{};
    constant.v[0] = 3;
    EXPECT_EQ(poly3_degree(constant), 0);
    EXPECT_EQ(poly3_degree(monomial(3)), 1);
    EXPECT_EQ(poly3_degree(monomial(9)), 2);
    EXPECT_EQ(poly3_degree(monomial(19)), 3);
}

// Every product of monomials up to total degree 3 lands on the right index:
// the product evaluates like the product of the evaluations.
TEST(Poly3, ProductsEvaluateConsistently)
{
    // At this point no two of the 20 monomials have the same value, so a product stored at a wrong
    // index changes the result.
    const double x = 0.7, y = -1.3, z = 2.1;
    for (int i = 0; i < 20; ++i) {
        for (int j = 0; j < 20; ++j) {
            const poly3_t a = monomial(i), b = monomial(j);
            const int da = poly3_degree(a), db = poly3_degree(b);
            const double want = da + db <= 3 ? poly3_eval(a, x, y, z) * poly3_eval(b, x, y, z) : 0.0;
            EXPECT_NEAR(poly3_eval(poly3_mult(a, b), x, y, z), want, 1e-12) << i << " " << j;
            // mult21 takes a quadratic by a linear factor and mult11 two linear ones. Neither can
            // pass degree 3, so the same expected value serves all three.
            if (i < 10 && j < 4) {
                EXPECT_NEAR(poly3_eval(poly3_mult21(a, b), x, y, z), want, 1e-12);
            }
            if (i < 4 && j < 4) {
                EXPECT_NEAR(poly3_eval(poly3_mult11(a, b), x, y, z), want, 1e-12);
            }
        }
    }
    // Both sides add up to x + y + 2z + 4, so each coefficient cancels exactly.
    const poly3_t s = poly3_add3(poly3_new(1, 0, 0, 1), poly3_new(0, 1, 0, 1), poly3_scale(poly3_new(0, 0, 1, 1), 2));
    EXPECT_EQ(poly3_eval(poly3_sub(s, poly3_add(poly3_new(1, 1, 0, 0), poly3_new(0, 0, 2, 4))), x, y, z), 0.0);
}

TEST(SmallVectors, IntegerPairsAndTriples)
{
    // Components are 16 bits wide and wrap: 32767 + 1 becomes -32768, and below -32768 - 1 becomes
    // 32767.
    const iv2_t a = iv2_add(iv2_new(32767, 1), iv2_new(1, 1));
    EXPECT_EQ(iv2_x(a), -32768);
    EXPECT_EQ(iv2_y(a), 2);
    const iv2_t d = iv2_sub(iv2_new(-32768, 0), iv2_new(1, 1));
    EXPECT_EQ(iv2_x(d), 32767);
    EXPECT_EQ(iv2_y(d), -1);
    const iv2_t p1[2] = {iv2_new(1, 1), iv2_new(2, 2)}, p2[2] = {iv2_new(-1, 0), iv2_new(-2, 0)};
    // The means are 1.5 and -1.5; halves round away from zero, giving 2 and -2.
    EXPECT_EQ(iv2_compute_centroid(p1, 2), iv2_new(2, 2));
    EXPECT_EQ(iv2_compute_centroid(p2, 2), iv2_new(-2, 0));
    iv3_t t, u;
    iv3_new(&t, 70000, -1, 5);
    EXPECT_EQ(t.x, int16_t(70000 - 65536));
    // u is both an operand and the destination, so this also covers aliasing. In z, 5 + 32767 =
    // 32772 wraps to -32764.
    iv3_add(&u, &t, iv3_new(&u, 1, 1, 32767));
    EXPECT_EQ(u.y, 0);
    EXPECT_EQ(u.z, -32764);
}

TEST(SmallVectors, TwoVectorsKeepTheirPinnedQuirks)
{
    const v2_t a = v2_new(2, 0), zero = v2_new(0, 0);
    v2_t r;
    EXPECT_EQ(v2_norm(&a), 4);  // squared length
    v2_unit(&r, &a);
    EXPECT_EQ(r.x, 0.5);  // divided by the squared length
    v2_unit(&r, &zero);
    EXPECT_EQ(r.x, 0);
    const v2_t e = v2_new(1, 0), f = v2_new(-1, -0.0001);
    // The angle is signed: f lies just below the negative x axis, so the turn from e is about -pi
    // + 0.0001 and not just under +pi.
    const double angle = v2_angle(&e, &f);
    EXPECT_GT(angle, -M_PI);
    EXPECT_LT(angle, -M_PI + 1e-3);
    const v2_t pts[3] = {{0, 0}, {2, 0}, {1, 3}};
    v2_mean(&r, 3, pts);
    EXPECT_DOUBLE_EQ(r.y, 1);
    double cov[4];
    v2_covariance(3, pts, &r, cov);
    // Covariance divides by n, not n - 1: the x offsets from the mean are -1, 1, 0, giving 2/3,
    // and the y offsets -1, -1, 2 give 6/3.
    EXPECT_DOUBLE_EQ(cov[0], 2.0 / 3);
    EXPECT_DOUBLE_EQ(cov[3], 2.0);
    EXPECT_EQ(cov[1], cov[2]);
    v2_maximum(&r, &pts[1], &pts[2]);
    EXPECT_EQ(r.x, 2);
    EXPECT_EQ(r.y, 3);
    EXPECT_EQ(v2_dotp(&pts[1], &pts[2]), 2);
}

TEST(SmallVectors, ThreeVectorsMedoidExtremaAndHomogenize)
{
    v3_t r;
    const v3_t flat{1, 2, 0};
    // With z = 0 there is no finite quotient; x becomes DBL_MAX and z is still set to 1.
    v3_homogenize(&r, &flat);
    EXPECT_EQ(r.x, DBL_MAX);
    EXPECT_EQ(r.z, 1);
    const v3_t line[3] = {{0, 0, 0}, {1, 0, 0}, {10, 0, 0}};
    // The result is the input point with the smallest sum of distances to the others: 11, 10 and
    // 19 here, so x = 1. An empty set gives the zero vector.
    v3_median(&r, 3, line);
    EXPECT_EQ(r.x, 1);
    v3_median(&r, 0, line);
    EXPECT_EQ(r.x, 0);

    const v3_t ref{0, 0, 0};
    const v3_t same[2] = {ref, ref};
    // Only one stdout capture may be active at a time, so each must be read back before the next
    // starts.
    testing::internal::CaptureStdout();
    EXPECT_EQ(v3_extremum_idx(2, same, &ref), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[v3_extremum] Couldn't find extremum!\n");
    EXPECT_EQ(v3_extremum_idx(3, line, &ref), 2);
    // v3_extremum2 never picks a point equal to either reference.
    const v3_t r1{0, 0, 0}, r2{10, 0, 0};
    v3_extremum2(&r, 3, line, &r1, &r2);
    EXPECT_EQ(r.x, 1);
    testing::internal::CaptureStdout();
    v3_extremum2(&r, 2, same, &r1, &r1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[v3_extremum2] Couldn't find extremum!\n");
    // r.x was 1 before this call, so the 0 shows that r is written even when no point qualifies.
    EXPECT_EQ(r.x, 0);

    const v3_t n{0, 0, 1}, a{1, 2, 3};
    v3_project(&r, &a, &n);
    EXPECT_EQ(r.z, 0);
    EXPECT_EQ(v3_magsq(&a), 14);
    v3_cross(&r, &line[1], &n);
    EXPECT_EQ(r.y, -1);
    testing::internal::CaptureStdout();
    v3_print(&a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(1.000, 2.000, 3.000)\n");
}

TEST(SmallVectors, ScatterSvdAndCovariance)
{
    const v3_t pts[5] = {{1, 0, 0}, {-1, 0, 0}, {0, 2, 0}, {0, -2, 0}, {0, 0, 0.5}};
    double u[9], s[9], v[9], c[9];
    ASSERT_GT(v3_svd(5, pts, u, s, v), 0);
    // The singular values come from the summed outer products, not divided by the count: 4 + 4 = 8
    // for y, 1 + 1 = 2 for x, 0.25 for z. They fill the diagonal of a 3x3 matrix in falling order.
    EXPECT_NEAR(s[0], 8, 1e-9);
    EXPECT_NEAR(s[4], 2, 1e-9);
    EXPECT_EQ(s[1], 0);
    EXPECT_NEAR(s[8], 0.25, 1e-12);
    // The _zm variants divide by n but take the mean as zero: the points' actual mean z of 0.1 is
    // not subtracted.
    v3_covariance_zm(5, pts, c);
    EXPECT_DOUBLE_EQ(c[4], 8.0 / 5);
    EXPECT_DOUBLE_EQ(v3_variance_zm(5, pts), (1 + 1 + 4 + 4 + 0.25) / 5);
}

TEST(SmallVectors, LengthPrefixedVectors)
{
    vec_t a, b, c, sum;
    vec_new_set(&a, 3, 2.0);
    vec_new_set(&b, 3, 0.5);
    vec_new(&c, 4);
    // vec_add sets up its result itself, so sum goes in uninitialised and must be freed by the
    // caller.
    vec_add(&sum, &a, &b);
    EXPECT_EQ(sum.n, 3);
    EXPECT_EQ(sum.data[2], 2.5);
    EXPECT_EQ(vec_norm(&sum), 3 * 6.25);
    vec_scale_inplace(2, &sum);
    EXPECT_EQ(sum.data[0], 5);
    vec_free(&sum);
    vec_t bad;
    testing::internal::CaptureStdout();
    vec_add(&bad, &a, &c);
    vec_sub(&bad, &a, &c);
    // The destination comes first and must already have the source's size; here 4 against 3 is
    // refused with a message.
    vec_copy(&c, &a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: added vectors must have same dimension\nError: subtracted vectors must have same "
              "dimension\n[vec_copy] Mismatch in vector sizes\n");
    // After a size mismatch the result is an empty vector with a null pointer, so bad needs no
    // vec_free.
    EXPECT_EQ(bad.n, 0);
    EXPECT_EQ(bad.data, nullptr);
    vec_copy(&b, &a);
    EXPECT_EQ(b.data[1], 2.0);
    vec_t empty;
    vec_new(&empty, 0);
    EXPECT_EQ(vec_norm(&empty), 0);
    vec_free(&empty);
    vec_free(&a);
    vec_free(&b);
    vec_free(&c);
}

}  // namespace
