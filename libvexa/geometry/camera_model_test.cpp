/*
 * Checks the camera model in three ways: against formulas written out by hand, by round trips
 * through the inverse functions, and against OpenCV. An object point goes through projection,
 * which rotates it into the camera frame and hands the result to inner_orientation mode 3, so the
 * OpenCV comparison covers rotation, distortion and frame shift together. Image-plane coordinates
 * have y up while pixel rows run down, hence the sign changes in the expected values. The
 * random-number test depends on generator state kept between calls and seeds it before drawing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "geometry/testing/synthetic_block.h"
#include "vexa/geometry.h"
#include "vexamath.h"

using namespace varelto::geometry::test;

namespace {

TEST(Rotation, TableEqualsProductOfAxisRotationsAndInverts)
{
    double R[9];
    direction_cos(0, 0, 0, R);
    // Indices 0, 4 and 8 are the diagonal of a row-major 3x3 matrix, so zero angles must give the
    // exact identity.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(R[i], i % 4 == 0 ? 1.0 : 0.0);

    const double phi = 0.3, omega = -0.2, kapa = 0.7;
    direction_cos(phi, omega, kapa, R);
    // phi turns about the y axis, omega about x and kapa about z. The order of the factors
    // matters, so three nonzero angles are needed to tell it apart from another order.
    const double Rp[9] = {std::cos(phi), 0, -std::sin(phi), 0, 1, 0, std::sin(phi), 0, std::cos(phi)};
    const double Ro[9] = {1, 0, 0, 0, std::cos(omega), -std::sin(omega), 0, std::sin(omega), std::cos(omega)};
    const double Rk[9] = {std::cos(kapa), -std::sin(kapa), 0, std::sin(kapa), std::cos(kapa), 0, 0, 0, 1};
    double t[9], want[9];
    matrix_mult(Rp, Ro, t, 3, 3, 3);
    matrix_mult(t, Rk, want, 3, 3, 3);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(R[i], want[i], 1e-15);
    double p, o, k;
    // The angles come back unambiguously because omega = -0.2 lies between -pi/2 and pi/2.
    rotation_angles(R, &p, &o, &k);
    EXPECT_NEAR(p, phi, 1e-15);
    EXPECT_NEAR(o, omega, 1e-15);
    EXPECT_NEAR(k, kapa, 1e-15);
}

TEST(Similarity, TransformsPointsAndOrientationsConsistently)
{
    exori_t T{10, 20, 30, 0.1, 0.2, 0.3, 0};
    wpt_t p{};
    p.x = 1, p.y = -2, p.z = 3;
    wpt_t before = p;
    // With either the transform or the point missing, the call must leave p as it was.
    transform_point(2.0, nullptr, &p);
    transform_point(2.0, &T, nullptr);
    EXPECT_EQ(p.x, before.x);

    // The projection of a point must not change when the point and the
    // orientation move by the same similarity.
    const cam_param_t cam = pinhole_camera();
    // The camera stands at z = 100 and looks along -z, so the point at z = 3 is in front of it.
    // The similarity scales Xb, Yb and Zb by the same factor 2, which cancels in the quotients of
    // projection.
    exori_t e{5, 6, 100, 0.02, -0.03, 1.0, 0};
    xpt_t a{}, b{};
    projection(&cam, &e, &p, &a);
    transform_point(2.0, &T, &p);
    transform_exori(2.0, &T, &e);
    projection(&cam, &e, &p, &b);
    EXPECT_NEAR(a.u, b.u, 1e-8);
    EXPECT_NEAR(a.v, b.v, 1e-8);

    // Scale 1 with a zero transform is the identity. rms is no part of the geometry and must pass
    // through.
    exori_t zero{}, f{1, 2, 3, 0.1, 0.2, 0.3, 7};
    const exori_t g = f;
    transform_exori(1.0, &zero, &f);
    EXPECT_NEAR(f.phi, g.phi, 1e-15);
    EXPECT_NEAR(f.kapa, g.kapa, 1e-15);
    EXPECT_EQ(f.xs, g.xs);
    EXPECT_EQ(f.rms, 7);
}

TEST(Distortion, ModelsAtTheirSpecialPoints)
{
    double dx = 1, dy = 1;
    // A radius of 1e-9 falls under the 1e-8 guard, which returns exact zeros instead of dividing
    // by r.
    fisheye_distort(1e-9, 0, 0.1, 0.1, 0.1, 0.1, &dx, &dy);
    EXPECT_EQ(dx, 0.0);
    EXPECT_EQ(dy, 0.0);
    pinhole_distort(0.3, -0.2, 0, 0, 0, 0, 0, &dx, &dy);
    EXPECT_EQ(dx, 0.0);
    // Unknown types write nothing.
    dx = dy = 42;
    distort(0.3, 0.2, 2, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, &dx, &dy);
    EXPECT_EQ(dx, 42);
    // Zero coefficients: the point is returned as it is.
    double x = 0.25, y = -0.125;
    // The first residual is exactly zero, so the iteration ends before it changes the point; exact
    // equality can be asked for.
    iterate_undistort(&x, &y, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(x, 0.25);
    EXPECT_EQ(y, -0.125);
}

// Undistortion inverts distortion to rounding level for both models over
// the whole image.
TEST(Distortion, UndistortThenDistortReturnsTheMeasuredPoint)
{
    std::mt19937 rng(3);
    for (const cam_param_t &cam : {pinhole_camera(), fisheye_camera()}) {
        std::uniform_real_distribution<double> u(0, cam.width), v(0, cam.height);
        double worst_norm = 0, worst_px = 0;
        for (int i = 0; i < 2000; ++i) {
            // These are distorted normalised coordinates, taken about the image centre without cx
            // and cy, as iterate_undistort expects them.
            const double xd = (u(rng) - cam.width / 2.0) / cam.fx, yd = (v(rng) - cam.height / 2.0) / cam.fy;
            double x = xd, y = yd, dx = 0, dy = 0;
            iterate_undistort(&x, &y, cam.type, cam.k1, cam.k2, cam.k3, cam.k4, cam.p1, cam.p2);
            distort(x, y, cam.type, cam.k1, cam.k2, cam.k3, cam.k4, cam.p1, cam.p2, &dx, &dy);
            worst_norm = std::max(worst_norm, std::hypot(x + dx - xd, y + dy - yd));

            xpt_t pixel{}, plane{}, back{};
            pixel.u = u(rng), pixel.v = v(rng);
            // Mode 2 removes the distortion and gives plane coordinates; mode 3 applies it again
            // and returns to pixels.
            inner_orientation(&cam, &pixel, &plane, 2);
            inner_orientation(&cam, &plane, &back, 3);
            worst_px = std::max(worst_px, std::hypot(back.u - pixel.u, back.v - pixel.v));
        }
        EXPECT_LT(worst_norm, 1e-13) << int(cam.type);
        EXPECT_LT(worst_px, 1e-10) << int(cam.type);
    }
}

TEST(InnerOrientation, FrameConventions)
{
    cam_param_t cam{};
    // Odd sizes separate the two kinds of half: modes 0 and 1 use 500 and 400, modes 2 to 4 use
    // 500.5 and 400.5.
    cam.width = 1001, cam.height = 801, cam.fx = cam.fy = 1000, cam.cx = 2, cam.cy = -3;
    xpt_t in{}, a{}, b{};
    in.u = 600, in.v = 300;
    inner_orientation(&cam, &in, &a, 0);
    EXPECT_EQ(a.u, 600 - 500 - 2);
    EXPECT_EQ(a.v, 400 - 300 + 3);
    inner_orientation(&cam, &in, &b, 2);
    EXPECT_EQ(b.u - a.u, -0.5);  // exact halves in mode 2
    EXPECT_EQ(b.v - a.v, 0.5);
    xpt_t back{};
    inner_orientation(&cam, &a, &back, 1);
    EXPECT_EQ(back.u, 600);
    EXPECT_EQ(back.v, 300);
    // Mode 4: principal point moved to the image centre.
    xpt_t c{};
    inner_orientation(&cam, &in, &c, 4);
    // Here b.u = 600 - 500.5 - 2 = 97.5, so c.u = 598: the pixel moves by -cx.
    EXPECT_EQ(c.u, b.u + 500.5);
    EXPECT_EQ(c.v, 400.5 - b.v);
    // Out-of-range modes write nothing; in and out may be the same record.
    xpt_t untouched{};
    untouched.u = -7;
    inner_orientation(&cam, &in, &untouched, 5);
    EXPECT_EQ(untouched.u, -7);
    xpt_t same = in;
    // This works because u and v are read into locals before out is written.
    inner_orientation(&cam, &same, &same, 0);
    EXPECT_EQ(same.u, a.u);
    // Focal fallback: fx = 0 uses (w + h) / 2 for both.
    cam.fx = 0;
    // Without distortion the focal length would cancel out of mode 2, so k1 is needed to make the
    // fallback visible. It is (1001 + 801) / 2 = 901, and it replaces fy = 1000 too.
    cam.k1 = 0.1;
    xpt_t d{};
    inner_orientation(&cam, &in, &d, 2);
    cam.fx = cam.fy = 901;
    xpt_t e{};
    inner_orientation(&cam, &in, &e, 2);
    EXPECT_EQ(d.u, e.u);
    EXPECT_EQ(d.v, e.v);
}

// The collinearity projection with Brown-Conrady distortion equals OpenCV's
// projectPoints once the frames are converted: OpenCV's camera looks along
// +z with y down, ours along -z with y up, so R_cv = diag(1,-1,-1) R^T and the
// tangential terms swap roles (p1_cv = -p2, p2_cv = p1).
TEST(Projection, PinholeAgreesWithOpenCvProjectPoints)
{
    const Block b = make_block(200);
    for (int i = 0; i < 9; i += 2) {
        const cam_param_t &c = b.cams[i];
        const exori_t &e = b.exts[i];
        double R[9];
        direction_cos(e.phi, e.omega, e.kapa, R);
        cv::Matx33d Rcv;
        // R[3 * k + r] reads R transposed; the sign keeps row 0 and negates rows 1 and 2.
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                Rcv(r, k) = (r == 0 ? 1.0 : -1.0) * R[3 * k + r];
        const cv::Vec3d S(e.xs, e.ys, e.zs);
        const cv::Vec3d t = -(Rcv * S);
        cv::Vec3d rvec;
        cv::Rodrigues(Rcv, rvec);
        // cy is measured upwards and OpenCV's rows run down, so it is subtracted.
        const cv::Matx33d K(c.fx, 0, c.width / 2.0 + c.cx, 0, c.fy, c.height / 2.0 - c.cy, 0, 0, 1);
        // OpenCV's order is k1, k2, p1, p2, k3.
        const std::vector<double> dist = {c.k1, c.k2, -c.p2, c.p1, c.k3};
        std::vector<cv::Point3d> object;
        for (const wpt_t &p : b.points)
            object.emplace_back(p.x, p.y, p.z);
        std::vector<cv::Point2d> image;
        cv::projectPoints(object, rvec, t, K, dist, image);
        double worst = 0;
        for (size_t k = 0; k < b.points.size(); ++k) {
            xpt_t o{};
            projection(&c, &e, &b.points[k], &o);
            worst = std::max(worst, std::hypot(o.u - image[k].x, o.v - image[k].y));
        }
        EXPECT_LT(worst, 1e-8) << "photo " << i;
    }
}

// The equidistant model equals OpenCV's fisheye::distortPoints (y flipped).
TEST(Projection, FisheyeAgreesWithOpenCvDistortPoints)
{
    const cam_param_t c = fisheye_camera();
    std::mt19937 rng(9);
    // Corners reach a radius of 1.2 * sqrt(2) = 1.70, about 59 degrees off the axis.
    std::uniform_real_distribution<double> d(-1.2, 1.2);
    std::vector<cv::Point2d> undistorted;
    std::vector<xpt_t> plane;
    for (int i = 0; i < 500; ++i) {
        const double x = d(rng), y = d(rng);
        undistorted.emplace_back(x, -y);
        xpt_t o{};
        // Mode 3 takes plane coordinates in pixel units and divides by the focal length itself.
        o.u = c.fx * x, o.v = c.fy * y;
        plane.push_back(o);
    }
    const cv::Matx33d K(c.fx, 0, c.width / 2.0 + c.cx, 0, c.fy, c.height / 2.0 - c.cy, 0, 0, 1);
    const cv::Vec4d D(c.k1, c.k2, c.k3, c.k4);
    std::vector<cv::Point2d> distorted;
    cv::fisheye::distortPoints(undistorted, distorted, K, D);
    double worst = 0;
    for (size_t i = 0; i < plane.size(); ++i) {
        xpt_t o{};
        inner_orientation(&c, &plane[i], &o, 3);
        worst = std::max(worst, std::hypot(o.u - distorted[i].x, o.v - distorted[i].y));
    }
    EXPECT_LT(worst, 1e-8);
}

TEST(Random15, RangeSeedingAndIndexFormula)
{
    vexa_srand(1);
    const int first = vexa_rand();
    EXPECT_EQ(first, 41);  // the classic sequence starts 41, 18467, 6334
    EXPECT_EQ(vexa_rand(), 18467);
    EXPECT_EQ(vexa_rand(), 6334);
    vexa_srand(12345);
    // Both bounds start at the wrong end, so they reach 0 and VEXA_RAND_MAX only if such values
    // are drawn.
    int lo = VEXA_RAND_MAX, hi = 0;
    for (int i = 0; i < 100000; ++i) {
        const int r = vexa_rand();
        lo = std::min(lo, r);
        hi = std::max(hi, r);
        // The usual index formula must stay below 10: a draw of 32767 gives 9.9997, hence 9.
        ASSERT_LT(int(r / 32768.0 * 10), 10);
    }
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, VEXA_RAND_MAX);
    vexa_srand(1);
    EXPECT_EQ(vexa_rand(), first);
}

}  // namespace
