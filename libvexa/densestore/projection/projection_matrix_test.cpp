// The inverse projection of the dense-stage views: the two closed cases, a
// singular camera, and random cameras against Eigen's double inverse.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>

#include "densestore/projection/projection_matrix.h"
#include "vexa/densestore.h"

namespace varelto::test {
namespace {

TEST(ProjectionMatrix, IdentityCameraGivesIdentityInverse)
{
    const float I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, t[3] = {0, 0, 0};
    float out[12];
    ASSERT_NE(ComposeInverseProjectionMatrix(I, I, t, out), 0);
    const float expect[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(out[i], expect[i]) << i;
}

TEST(ProjectionMatrix, PrincipalPointBackProjectsOntoTheOpticalAxis)
{
    // A camera at C looking along the rotated axis: the principal point at
    // depth d lies d along the axis from C.
    const float f = 1200, cx = 640.5f, cy = 480.25f;
    const float K[9] = {f, 0, cx, 0, f, cy, 0, 0, 1};
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    const float R[9] = {c, 0, -s, 0, 1, 0, s, 0, c};  // grid -> camera
    const float C[3] = {2.0f, -1.0f, 5.0f};
    float t[3];
    Mat33DotVec3(R, C, t);
    for (float &v : t) v = -v;
    float P[12];
    ASSERT_NE(ComposeInverseProjectionMatrix(K, R, t, P), 0);
    for (float d : {0.5f, 3.0f, 40.0f}) {
        const float uvd[4] = {cx * d, cy * d, d, 1};
        float G[3], Rt[9];
        Mat34DotVec4(P, uvd, G);
        Mat33Transpose(R, Rt);
        const float axis[3] = {Rt[2], Rt[5], Rt[8]};  // the camera's z in the grid frame
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(G[k], C[k] + d * axis[k], 1e-4f * (1 + d)) << d << " " << k;
    }
}

TEST(ProjectionMatrix, SingularMatrixIsRefusedAndLeavesOutAlone)
{
    const float K[9] = {0, 0, 0, 0, 1, 0, 0, 0, 1}, R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, t[3] = {1, 2, 3};
    float out[12];
    for (float &v : out) v = 7;
    EXPECT_EQ(ComposeInverseProjectionMatrix(K, R, t, out), 0);
    for (float v : out) EXPECT_EQ(v, 7);
}

TEST(ProjectionMatrix, RandomCamerasMatchEigenInDouble)
{
    std::mt19937 rng(38);
    std::uniform_real_distribution<double> angle(-3.14159, 3.14159), focal(300, 8000), centre(-50, 50),
        pp(100, 4000);
    double worst = 0;
    for (int n = 0; n < 1000; ++n) {
        const Eigen::Matrix3d R = (Eigen::AngleAxisd(angle(rng), Eigen::Vector3d::UnitZ()) *
                                   Eigen::AngleAxisd(angle(rng) / 2, Eigen::Vector3d::UnitY()) *
                                   Eigen::AngleAxisd(angle(rng), Eigen::Vector3d::UnitX()))
                                      .toRotationMatrix();
        Eigen::Matrix3d K;
        K << focal(rng), 0, pp(rng), 0, focal(rng), pp(rng), 0, 0, 1;
        const Eigen::Vector3d C(centre(rng), centre(rng), centre(rng));
        const Eigen::Vector3d t = -R * C;
        float Kf[9], Rf[9], tf[3];
        for (int r = 0; r < 3; ++r) {
            tf[r] = static_cast<float>(t(r));
            for (int c = 0; c < 3; ++c) {
                Kf[3 * r + c] = static_cast<float>(K(r, c));
                Rf[3 * r + c] = static_cast<float>(R(r, c));
            }
        }
        // The reference from the float inputs, in double.
        Eigen::Matrix4d P = Eigen::Matrix4d::Identity();
        Eigen::Matrix3d Kd, Rd;
        Eigen::Vector3d td;
        for (int r = 0; r < 3; ++r) {
            td(r) = tf[r];
            for (int c = 0; c < 3; ++c) {
                Kd(r, c) = Kf[3 * r + c];
                Rd(r, c) = Rf[3 * r + c];
            }
        }
        P.topLeftCorner<3, 3>() = Kd * Rd;
        P.topRightCorner<3, 1>() = Kd * td;
        const Eigen::Matrix4d inv = P.inverse();
        float out[12];
        ASSERT_NE(ComposeInverseProjectionMatrix(Kf, Rf, tf, out), 0) << n;
        // Column by column, relative to the column's size (the translation
        // column is in grid units, the others per pixel).
        for (int c = 0; c < 4; ++c) {
            const double scale = inv.block<3, 1>(0, c).norm();
            for (int r = 0; r < 3; ++r) {
                const double e = std::fabs(out[4 * r + c] - inv(r, c)) / scale;
                worst = std::max(worst, e);
                ASSERT_LT(e, 2e-5) << "camera " << n << " element " << r << "," << c;
            }
        }
    }
    RecordProperty("worst_relative_error", std::to_string(worst));
}

TEST(ProjectionMatrix, FullPivotingInvertsAMatrixWithAZeroLeadingElement)
{
    // Plain elimination without pivoting would divide by the leading zero.
    const float A[16] = {0, 2, 0, 1, 3, 0, 1, 0, 0, 1, 4, 0, 1, 0, 0, 5};
    float inv[16];
    ASSERT_TRUE(densestore::invert4x4(A, inv));
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += A[4 * r + k] * inv[4 * k + c];
            EXPECT_NEAR(s, r == c ? 1.0f : 0.0f, 1e-6f) << r << "," << c;
        }
}

}  // namespace
}  // namespace varelto::test
