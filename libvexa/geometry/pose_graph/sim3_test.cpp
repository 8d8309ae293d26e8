/*
 * Checks the similarity transform functions against identities and known values rather than stored
 * results: conversions must round-trip, a transform times its inverse must give the identity, and
 * analytic derivatives must match numeric ones. Most inputs come from pose(), which itself runs
 * sim3_from_ext, so a fault in that conversion can show up in many tests. expect_sim3_near
 * compares the results field by field. The random cases use fixed seeds, so failures repeat.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vexa/geometry.h"

namespace {

// The scale is set after the conversion, so R stays a pure rotation and t keeps x, y, z as given,
// whatever the scale.
sim3_t pose(double x, double y, double z, double phi, double omega, double kapa, double scale = 1.0)
{
    const exori_t e{x, y, z, phi, omega, kapa, 0};
    sim3_t s;
    sim3_from_ext(&e, &s);
    s.scale = scale;
    return s;
}

// The translation tolerance grows with b, the reference: tol 1e-9 and b.t = 30 allow 3.1e-8. A tol
// of 0 demands equal values.
void expect_sim3_near(const sim3_t &a, const sim3_t &b, double tol)
{
    EXPECT_NEAR(a.scale, b.scale, tol);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(a.R[k], b.R[k], tol) << "R" << k;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.t[k], b.t[k], tol * (1 + std::fabs(b.t[k]))) << "t" << k;
}

TEST(Sim3, PoseConversionsRoundTrip)
{
    // Angles come back unchanged only inside their principal ranges, so phi and kapa stay within
    // pi and omega within pi/2. The second case goes close to those limits.
    const exori_t cases[] = {{1, 2, 3, 0.1, 0.2, 0.3, 7}, {-5, 0, 9, -3.1, 1.5, 3.14159, 7}, {0, 0, 0, 2.5, -1.4, -2.9, 7}};
    for (const exori_t &e : cases) {
        sim3_t s;
        sim3_from_ext(&e, &s);
        // sim3_t has no rms, so 42 differs from the 7 in the inputs to reveal any write to that
        // field.
        exori_t back{0, 0, 0, 0, 0, 0, 42};
        ext_from_sim3(&s, &back);
        EXPECT_DOUBLE_EQ(back.xs, e.xs);
        EXPECT_NEAR(back.phi, e.phi, 1e-12);
        EXPECT_NEAR(back.omega, e.omega, 1e-12);
        EXPECT_NEAR(back.kapa, e.kapa, 1e-12);
        EXPECT_EQ(back.rms, 42);  // left alone
    }

    // Relative pose and its inverse; the object-space transform of pose 1 onto 2.
    const exori_t e1{10, 20, 30, 0.1, -0.2, 0.7, 5}, e2{13, 18, 31, -0.3, 0.1, 1.2, 5};
    sim3_t rel, carry;
    seq_from_ext2(&e1, &e2, &rel);
    // Both poses have rms 5, so the zero expected below cannot be a value copied from either
    // input.
    exori_t again;
    seq_transform_ext(&again, &rel, &e1);
    sim3_from_ext2(&e1, &e2, &carry);
    exori_t moved;
    sim3_transform_ext(&moved, &carry, &e1);
    for (const exori_t *r : {&again, &moved}) {
        EXPECT_NEAR(r->xs, e2.xs, 1e-12);
        EXPECT_NEAR(r->ys, e2.ys, 1e-12);
        EXPECT_NEAR(r->zs, e2.zs, 1e-12);
        EXPECT_NEAR(r->phi, e2.phi, 1e-12);
        EXPECT_NEAR(r->omega, e2.omega, 1e-12);
        EXPECT_NEAR(r->kapa, e2.kapa, 1e-12);
        EXPECT_EQ(r->rms, 0);  // cleared
    }
    // seq_from_ext2 is S1^-1 S2.
    sim3_t s1 = pose(10, 20, 30, 0.1, -0.2, 0.7), s2 = pose(13, 18, 31, -0.3, 0.1, 1.2), inv, prod;
    // With rel = S1^-1 S2, the product S1 rel gives S2, which is why the inverse must be the left
    // factor here.
    sim3_reverse(&s1, &inv);
    sim3_multiply(&inv, &s2, &prod);
    expect_sim3_near(prod, rel, 1e-12);
}

TEST(Sim3, GroupOperations)
{
    // A scale other than 1 makes the inverse handle it too: 2.5 * 0.4 = 1, and the translation
    // must still cancel to zero.
    const sim3_t A = pose(3, -4, 5, 0.4, -0.3, 2.0, 2.5);
    sim3_t Ai, P;
    sim3_reverse(&A, &Ai);
    sim3_multiply(&A, &Ai, &P);
    expect_sim3_near(P, pose(0, 0, 0, 0, 0, 0), 1e-12);

    // Composition acts as applying B, then A; outputs may alias inputs.
    const sim3_t B = pose(1, 2, 3, -0.2, 0.1, 0.3, 0.5);
    const double p[3] = {7, -1, 2};
    double q1[3], q2[3], q3[3];
    sim3_transform_point(q1, &B, p);
    sim3_transform_point(q2, &A, q1);
    // AB starts as a copy of A and is both left factor and output, so a multiply that overwrites
    // its output before it has finished reading the input gives a wrong q3.
    sim3_t AB = A;
    sim3_multiply(&AB, &B, &AB);
    sim3_transform_point(q3, &AB, p);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(q2[k], q3[k], 1e-12);
}

TEST(Sim3, LogAndExpSpecialValues)
{
    double v[7];
    const sim3_t I = pose(0, 0, 0, 0, 0, 0);
    sim3_log(&I, v);
    // Exact zeros are required, so the zero angle must not reach a 0/0 in the angle over sine
    // factor.
    for (double x : v) EXPECT_EQ(x, 0.0);
    const double zero[7] = {0, 0, 0, 0, 0, 0, 0};
    sim3_t S;
    sim3_update(&S, zero);
    expect_sim3_near(S, I, 0);

    // The log-scale shapes the translation only.
    const double u[7] = {0, 0, 0, 1, 2, 3, 0.5};
    // The seven values are rotation vector (0-2), translation (3-5) and log-scale (6). With no
    // rotation the translation is multiplied by (e^0.5 - 1) / 0.5 = 1.2974, giving about (1.297,
    // 2.595, 3.892).
    sim3_update(&S, u);
    EXPECT_EQ(S.scale, 1.0);
    const double f = (std::exp(0.5) - 1) / 0.5;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(S.t[k], f * (k + 1), 1e-12);

    // 90 degrees about Z.
    const sim3_t Z90{1, {0, -1, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 0}};
    // The trace is 1, so the cosine is (1 - 1) / 2 = 0 and the angle pi/2; the positive sign fixes
    // the direction of turn.
    sim3_log(&Z90, v);
    EXPECT_NEAR(v[0], 0, 1e-15);
    EXPECT_NEAR(v[1], 0, 1e-15);
    EXPECT_NEAR(v[2], M_PI / 2, 1e-12);
}

// update(log(S)) = S (with scale 1) and log(update(v)) = v for sigma = 0,
// over rotations from tiny to almost a half turn.
TEST(Sim3, LogAndUpdateInvertEachOther)
{
    std::mt19937 rng(11);
    std::normal_distribution<double> nd;
    // The angles lie on both sides of the first-order limit and run up to where sin(theta) is
    // about 1e-8 and R is almost symmetric. They stay below pi because there v and -v give the
    // same rotation and back could not be compared with v.
    for (double angle : {1e-7, 1e-4, 0.01, 0.5, 1.5, 2.8, M_PI - 1e-4, M_PI - 1e-8}) {
        for (int rep = 0; rep < 5; ++rep) {
            double axis[3] = {nd(rng), nd(rng), nd(rng)};
            const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
            double v[7] = {angle * axis[0] / n, angle * axis[1] / n, angle * axis[2] / n,
                           10 * nd(rng),        10 * nd(rng),        10 * nd(rng),        0};
            sim3_t S;
            sim3_update(&S, v);
            double back[7];
            sim3_log(&S, back);
            SCOPED_TRACE(testing::Message() << "angle " << angle);
            // The first-order log below 4.5e-3 rad is exact to about theta^3 / 6.
            const double rot_tol = angle < 5e-3 ? 1e-8 : 1e-9;
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], v[k], rot_tol);
            for (int k = 3; k < 7; ++k) EXPECT_NEAR(back[k], v[k], 1e-7);

            sim3_t S2;
            sim3_update(&S2, back);
            expect_sim3_near(S2, S, 1e-9);

            // A scaled similarity comes back with scale 1 but the same R and t.
            sim3_t scaled = S;
            // Only the scale changes, yet w[3] to w[5] differ from back: the log divides out the
            // scale's effect on the translation, and the update puts it back from the same w[6].
            scaled.scale = 1.7;
            double w[7];
            sim3_log(&scaled, w);
            EXPECT_NEAR(w[6], std::log(1.7), 1e-15);
            sim3_update(&S2, w);
            EXPECT_EQ(S2.scale, 1.0);
            for (int k = 0; k < 9; ++k) EXPECT_NEAR(S2.R[k], S.R[k], 1e-9);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(S2.t[k], S.t[k], 1e-7);
        }
    }
}

TEST(Sim3, QuaternionVector)
{
    const sim3_t S = pose(1, 2, 3, 2.9, 0.4, -2.5);
    double q[6];
    sim3_to_quat_vector(&S, q);
    EXPECT_EQ(q[0], 1);
    EXPECT_LE(q[3] * q[3] + q[4] * q[4] + q[5] * q[5], 1.0);
    sim3_t back;
    sim3_from_quat_vector(&back, q);
    expect_sim3_near(back, S, 1e-12);

    // From length 1 on, no real nonzero fourth component remains (1 - 1.5^2 = -1.25). The expected
    // result is then the identity rotation with the translation kept.
    for (double len : {1.0, 1.5}) {
        const double big[6] = {4, 5, 6, len, 0, 0};
        sim3_from_quat_vector(&back, big);
        expect_sim3_near(back, pose(4, 5, 6, 0, 0, 0), 0);
    }

    double R[9];
    const sim3_t T = pose(0, 0, 0, 0.3, 0.2, 0.1);
    // k % 3 is the column, so the columns are stretched by 1, 1.001 and 1.002. They stay
    // perpendicular but lose unit length, an error of about 0.0045.
    for (int k = 0; k < 9; ++k) R[k] = T.R[k] * (1 + 1e-3 * (k % 3));
    // Frobenius norm of M^T M - I, which is zero just when the columns are orthonormal; (i == j)
    // supplies the 1 on the diagonal.
    auto orth_error = [](const double *M) {
        double e = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                double d = M[i] * M[j] + M[3 + i] * M[3 + j] + M[6 + i] * M[6 + j] - (i == j);
                e += d * d;
            }
        return std::sqrt(e);
    };
    const double before = orth_error(R);
    sim3_approximate_nearest_rotation(R);
    EXPECT_LT(orth_error(R), before * 1e-2);
}

TEST(Sim3, RobustFitToPointPairs)
{
    const sim3_t truth = pose(10, 20, 30, 0.1, 0.2, 0.3, 2.0);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> ud(-50, 50);
    std::normal_distribution<double> noise(0, 0.01);
    const int n = 40;
    std::vector<double> src(3 * n), dst(3 * n);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) src[3 * i + k] = ud(rng);
        sim3_transform_point(&dst[3 * i], &truth, &src[3 * i]);
    }

    sim3_t S = pose(0, 0, 0, 0, 0, 0);
    // Two pairs leave the turn about the line through them undetermined, so the fit must refuse
    // and return 0.
    EXPECT_EQ(sim3_optimize_lsq(2, src.data(), dst.data(), &S), 0);
    expect_sim3_near(S, pose(0, 0, 0, 0, 0, 0), 0);  // untouched

    // Exact data from the identity start: the similarity comes back.
    ASSERT_EQ(sim3_optimize_lsq(n, src.data(), dst.data(), &S), 1);
    expect_sim3_near(S, truth, 1e-9);

    // Noise and one gross outlier: the outlier loses its weight.
    for (double &v : dst) v += noise(rng);
    // This moves the z of point 7 by 2500 times the noise deviation. Spread evenly over 40 points
    // it would shift the translation by about 0.6, far beyond the 0.02 allowed below.
    dst[3 * 7 + 2] += 25.0;
    // S is both start value and result, so without this reset the fit would begin at the solution
    // already found.
    S = pose(0, 0, 0, 0, 0, 0);
    ASSERT_EQ(sim3_optimize_lsq(n, src.data(), dst.data(), &S), 1);
    EXPECT_NEAR(S.scale, 2.0, 1e-4);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(S.R[k], truth.R[k], 1e-4);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(S.t[k], truth.t[k], 0.02);
}

// The analytic Jacobians against central differences of the error under
// X D and Y D, D built from (dt, dq) as a quaternion vector.
TEST(Sim3, ErrorFunctionJacobiansMatchNumericOnes)
{
    struct Case {
        sim3_t X, Y, Z;
    };
    // The last case has scales other than 1, so the derivatives are also checked where scale
    // enters the error.
    const Case cases[] = {
        {pose(1, 2, 3, 0.1, 0.2, 0.3), pose(4, 1, 3, 0.2, 0.1, 0.5), pose(3, -1, 0.2, 0.1, -0.1, 0.2)},
        {pose(0, 0, 100, 0, 0, M_PI / 2), pose(5, 5, 98, 0.02, 0.01, 1.6), pose(0, 0, 0, 0, 0, 0)},
        {pose(-3, 2, 8, 2.8, -0.4, 1.0), pose(1, 7, -2, -2.9, 0.3, -1.2), pose(2, 1, 1, 1.0, 0.5, 2.0)},
        {pose(1, 2, 3, 0.1, 0.2, 0.3, 1.5), pose(4, 1, 3, 0.2, 0.1, 0.5, 0.8), pose(3, -1, 0.2, 0.1, -0.1, 0.2, 2.0)},
    };
    for (const Case &c : cases) {
        double JX[36], JY[36], e[6];
        sim3_error_function(&c.X, &c.Y, &c.Z, JX, JY, e);
        for (int which = 0; which < 2; ++which) {
            const double *J = which == 0 ? JX : JY;
            for (int col = 0; col < 6; ++col) {
                // Small enough for a truncation error of order h^2, large enough that rounding
                // divided by 2h stays under the 1e-6 tolerance.
                const double h = 1e-6;
                double ep[6], em[6], dummyX[36], dummyY[36];
                for (int sgn = 0; sgn < 2; ++sgn) {
                    double d[6] = {0, 0, 0, 0, 0, 0};
                    d[col] = sgn == 0 ? h : -h;
                    sim3_t D, P;
                    // Columns 0-2 shift D and columns 3-5 change its quaternion vector part, so a
                    // step h there turns by about 2h radians.
                    sim3_from_quat_vector(&D, d);
                    const sim3_t &base = which == 0 ? c.X : c.Y;
                    // D multiplies from the right, in the local frame of the pose; from the left
                    // it would test different derivatives.
                    sim3_multiply(&base, &D, &P);
                    // The Jacobians of the shifted poses go to dummies, so J still holds those of
                    // the unshifted pose.
                    sim3_error_function(which == 0 ? &P : &c.X, which == 0 ? &c.Y : &P, &c.Z, dummyX, dummyY,
                                        sgn == 0 ? ep : em);
                }
                for (int row = 0; row < 6; ++row)
                    EXPECT_NEAR(J[6 * row + col], (ep[row] - em[row]) / (2 * h), 1e-6)
                        << (which ? "JY" : "JX") << " row " << row << " col " << col;
            }
        }
    }
}

}  // namespace
