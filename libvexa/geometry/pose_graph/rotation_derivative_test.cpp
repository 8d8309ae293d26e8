#include <gtest/gtest.h>

#include <cmath>

#include "vexa/geometry.h"

namespace {

// The branch formulas of the matrix-to-quaternion conversion of M^T with the
// sign rule, elements treated as independent: (qx, qy, qz).
void quaternion_vector(const double *m, double *q)
{
    const double m00 = m[0], m01 = m[1], m02 = m[2], m10 = m[3], m11 = m[4], m12 = m[5], m20 = m[6], m21 = m[7],
                 m22 = m[8];
    const double tr = m00 + m11 + m22;
    double w, x, y, z;
    if (tr > 0) {
        w = 0.5 * std::sqrt(1 + tr);
        x = (m12 - m21) / (4 * w);
        y = (m20 - m02) / (4 * w);
        z = (m01 - m10) / (4 * w);
    } else if (m00 > m22 && m00 > m11) {
        const double s = std::sqrt(1 + m00 - m11 - m22);
        x = s / 2;
        w = (m12 - m21) / (2 * s);
        y = (m01 + m10) / (2 * s);
        z = (m02 + m20) / (2 * s);
    } else if (m11 > m22) {
        const double s = std::sqrt(1 + m11 - m00 - m22);
        y = s / 2;
        w = (m20 - m02) / (2 * s);
        x = (m01 + m10) / (2 * s);
        z = (m12 + m21) / (2 * s);
    } else {
        const double s = std::sqrt(1 + m22 - m00 - m11);
        z = s / 2;
        w = (m01 - m10) / (2 * s);
        x = (m02 + m20) / (2 * s);
        y = (m12 + m21) / (2 * s);
    }
    const double sign = w <= 0 ? -1.0 : 1.0;
    q[0] = sign * x;
    q[1] = sign * y;
    q[2] = sign * z;
}

void axis_rotation(double x, double y, double z, double degrees, double *R)
{
    const double n = std::sqrt(x * x + y * y + z * z);
    x /= n, y /= n, z /= n;
    const double a = degrees * M_PI / 180, c = std::cos(a), s = std::sin(a), v = 1 - c;
    const double r[9] = {c + x * x * v,     x * y * v - z * s, x * z * v + y * s, y * x * v + z * s, c + y * y * v,
                         y * z * v - x * s, z * x * v - y * s, z * y * v + x * s, c + z * z * v};
    for (int k = 0; k < 9; ++k) R[k] = r[k];
}

void dq_dR(const double *m, double *out)
{
    compute_dq_dR(out, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
}

// Every branch, and the x branch with negative qw, against central
// differences of the branch formulas; the matrices are rotations disturbed
// off the rotation group, as the elements are independent variables.
TEST(RotationDerivative, AgreesWithCentralDifferencesInEveryBranch)
{
    struct Case {
        const char *name;
        double x, y, z, degrees;
    };
    const Case cases[] = {
        {"w", 1, 2, 3, 30},       {"w small", 0.3, -1, 0.2, 2}, {"x", 1, 0.1, 0.05, 170},
        {"x, qw < 0", -1, 0.1, 0.05, 170}, {"y", 0.1, 1, -0.2, 165}, {"y, qw < 0", 0.1, -1, -0.2, 165},
        {"z", 0.05, -0.1, 1, 175},  {"z, qw < 0", 0.05, -0.1, -1, 175},
    };
    const double disturbance[9] = {0.01, -0.02, 0.015, 0.005, -0.01, 0.02, -0.015, 0.01, 0.003};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        double M[9], out[27];
        axis_rotation(c.x, c.y, c.z, c.degrees, M);
        for (int k = 0; k < 9; ++k) M[k] += disturbance[k];
        dq_dR(M, out);
        const double h = 1e-6;
        for (int j = 0; j < 9; ++j) {
            double Mp[9], Mm[9], qp[3], qm[3];
            for (int k = 0; k < 9; ++k) Mp[k] = Mm[k] = M[k];
            Mp[j] += h;
            Mm[j] -= h;
            quaternion_vector(Mp, qp);
            quaternion_vector(Mm, qm);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[9 * i + j], (qp[i] - qm[i]) / (2 * h), 1e-7) << i << "," << j;
        }
    }
}

TEST(RotationDerivative, IdentityHasSixNonZeroEntries)
{
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double out[27];
    dq_dR(I, out);
    double expected[27] = {0};
    expected[0 * 9 + 5] = 0.25;   // dqx/dm12
    expected[0 * 9 + 7] = -0.25;  // dqx/dm21
    expected[1 * 9 + 6] = 0.25;   // dqy/dm20
    expected[1 * 9 + 2] = -0.25;  // dqy/dm02
    expected[2 * 9 + 1] = 0.25;   // dqz/dm01
    expected[2 * 9 + 3] = -0.25;  // dqz/dm10
    for (int k = 0; k < 27; ++k) EXPECT_DOUBLE_EQ(out[k], expected[k]) << k;
}

// A trace of exactly 0 (120 degrees about (1, 1, 1): a permutation matrix with
// an all-zero diagonal) is not the w branch; here it is the z branch.
TEST(RotationDerivative, ZeroTraceSkipsTheWBranch)
{
    const double P[9] = {0, 0, 1, 1, 0, 0, 0, 1, 0};
    double out[27], z[27], w[27];
    dq_dR(P, out);
    compute_dq_dR_z(z, 0.5, P[1], P[2], P[3], P[5], P[6], P[7]);
    compute_dq_dR_w(w, 0.5, P[1], P[2], P[3], P[5], P[6], P[7]);
    bool differs_from_w = false;
    for (int k = 0; k < 27; ++k) {
        EXPECT_EQ(out[k], z[k]) << k;
        differs_from_w |= out[k] != w[k];
    }
    EXPECT_TRUE(differs_from_w);
}

}  // namespace
