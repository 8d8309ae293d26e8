#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

using Vec3 = std::array<double, 3>;
using P3pSolver = int32_t (*)(double *, double *, double *, double *, double *, double *, exori_t *);

// A random camera and three points in front of it, with their bearings
// (x, y, -1) in the camera frame (the camera looks along -z).
struct Scene {
    exori_t truth{};
    Vec3 P[3];
    Vec3 f[3];
};

Scene random_scene(std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> turn(-M_PI, M_PI), tilt(-M_PI / 2, M_PI / 2), box(-10, 10),
        cone(-0.6, 0.6), depth(2, 20);
    Scene s;
    s.truth.xs = box(rng), s.truth.ys = box(rng), s.truth.zs = box(rng);
    s.truth.phi = turn(rng), s.truth.omega = tilt(rng), s.truth.kapa = turn(rng);
    double R[9];
    direction_cos(s.truth.phi, s.truth.omega, s.truth.kapa, R);
    for (int i = 0; i < 3; ++i) {
        const double x = cone(rng), y = cone(rng), d = depth(rng);
        const double c[3] = {x * d, y * d, -d};
        for (int k = 0; k < 3; ++k)
            s.P[i][k] = (&s.truth.xs)[k] + R[3 * k] * c[0] + R[3 * k + 1] * c[1] + R[3 * k + 2] * c[2];
        s.f[i] = {x, y, -1.0};
    }
    return s;
}

// Largest difference of the centres and of the rotation matrices.
double pose_error(const exori_t &a, const exori_t &b)
{
    double Ra[9], Rb[9];
    direction_cos(a.phi, a.omega, a.kapa, Ra);
    direction_cos(b.phi, b.omega, b.kapa, Rb);
    double e = std::max({std::fabs(a.xs - b.xs), std::fabs(a.ys - b.ys), std::fabs(a.zs - b.zs)});
    for (int k = 0; k < 9; ++k)
        e = std::max(e, std::fabs(Ra[k] - Rb[k]));
    return std::isnan(e) ? INFINITY : e;
}

double best_error(const exori_t *sols, int n, const exori_t &truth)
{
    double best = INFINITY;
    for (int i = 0; i < n; ++i)
        best = std::min(best, pose_error(sols[i], truth));
    return best;
}

// OpenCV's solveP3P on the same correspondences; its camera looks along +z
// with y down, so the bearing (x, y, -1) is the normalised point (x, -y).
std::vector<exori_t> opencv_p3p(const Scene &s, int method)
{
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    for (int i = 0; i < 3; ++i) {
        object.emplace_back(s.P[i][0], s.P[i][1], s.P[i][2]);
        image.emplace_back(s.f[i][0] / -s.f[i][2], -s.f[i][1] / -s.f[i][2]);
    }
    std::vector<cv::Mat> rvecs, tvecs;
    cv::solveP3P(object, image, cv::Mat::eye(3, 3, CV_64F), cv::Mat(), rvecs, tvecs, method);
    std::vector<exori_t> out;
    const cv::Matx33d flip(1, 0, 0, 0, -1, 0, 0, 0, -1);
    for (size_t i = 0; i < rvecs.size(); ++i) {
        cv::Matx33d Rcv;
        cv::Rodrigues(rvecs[i], Rcv);
        const cv::Vec3d t(tvecs[i]);
        const cv::Vec3d C = -(Rcv.t() * t);
        const cv::Matx33d R = Rcv.t() * flip;  // camera frame -> object space
        exori_t e{};
        e.xs = C[0], e.ys = C[1], e.zs = C[2];
        rotation_angles(R.val, &e.phi, &e.omega, &e.kapa);
        out.push_back(e);
    }
    return out;
}

int solve(P3pSolver solver, Scene s, exori_t *sols, bool *exchanged = nullptr)
{
    Vec3 P1 = s.P[0];
    const int n = solver(s.P[0].data(), s.P[1].data(), s.P[2].data(), s.f[0].data(), s.f[1].data(),
                         s.f[2].data(), sols);
    if (exchanged)
        *exchanged = s.P[0] != P1;
    return n;
}

TEST(SolveQuartic, ClosedFormRootsInTheirOrder)
{
    struct Case {
        std::array<double, 5> factors;
        std::array<double, 4> roots;
    };
    const double h = std::sqrt(2.0) / 2;
    const Case cases[] = {
        {{1, -10, 35, -50, 24}, {1, 2, 3, 4}},  // (x-1)(x-2)(x-3)(x-4)
        {{1, 0, -5, 0, 4}, {-2, -1, 1, 2}},
        {{1, 0, 0, 0, 1}, {-h, -h, h, h}},     // real parts of the complex roots
        {{2, -20, 70, -100, 48}, {1, 2, 3, 4}},  // a leading factor other than 1
    };
    for (const Case &c : cases) {
        double roots[4];
        solve_quartic(c.factors.data(), roots);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(roots[i], c.roots[i], 1e-9) << "root " << i << " of case " << c.factors[2];
    }
}

TEST(P3p, DegenerateInputGivesNoPose)
{
    exori_t sols[4];
    // Collinear object points.
    for (P3pSolver solver : {P3pSolver(pose_p3p_kneip), P3pSolver(pose_p3p_ke)}) {
        double P1[3] = {0, 0, 0}, P2[3] = {1, 1, 0}, P3[3] = {2, 2, 0};
        double f1[3] = {0.1, 0, -1}, f2[3] = {0, 0.1, -1}, f3[3] = {-0.1, 0, -1};
        EXPECT_EQ(solver(P1, P2, P3, f1, f2, f3, sols), 0);
    }
    {  // P1 = P2
        double P1[3] = {1, 1, 0}, P2[3] = {1, 1, 0}, P3[3] = {2, 0, 0};
        double f1[3] = {0.1, 0, -1}, f2[3] = {0, 0.1, -1}, f3[3] = {-0.1, 0, -1};
        testing::internal::CaptureStdout();
        EXPECT_EQ(pose_p3p_ke(P1, P2, P3, f1, f2, f3, sols), 0);
        EXPECT_EQ(pose_p3p_kneip(P1, P2, P3, f1, f2, f3, sols), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    {  // identical directions
        double P1[3] = {0, 0, 0}, P2[3] = {1, 0, 0}, P3[3] = {0, 1, 0};
        double f1[3] = {0.1, 0.2, -1}, f2[3] = {0.1, 0.2, -1}, f3[3] = {-0.1, 0, -1};
        EXPECT_EQ(pose_p3p_ke(P1, P2, P3, f1, f2, f3, sols), 0);
    }
}

TEST(P3p, NadirCameraAndSideEffects)
{
    // A camera 10 above the ground looking straight down.
    exori_t truth{};
    truth.zs = 10;
    const double ground[3][3] = {{1, 2, 0}, {-3, 1, 0}, {2, -2, 0.5}};
    double P[3][3], f[3][3];
    for (int i = 0; i < 3; ++i) {
        std::copy(ground[i], ground[i] + 3, P[i]);
        const double depth = truth.zs - ground[i][2];
        f[i][0] = 2 * ground[i][0] / depth, f[i][1] = 2 * ground[i][1] / depth, f[i][2] = -2;  // not unit
    }
    exori_t sols[4];
    const int n = pose_p3p_kneip(P[0], P[1], P[2], f[0], f[1], f[2], sols);
    ASSERT_GT(n, 0);
    EXPECT_LT(best_error(sols, n, truth), 1e-9);
    for (auto &v : f)
        EXPECT_NEAR(std::hypot(v[0], v[1], v[2]), 1.0, 1e-15);

    // Here f3 lies on the positive side of f1 x f2: the first two come back exchanged.
    double f1[3] = {f[0][0], f[0][1], f[0][2]}, f2[3] = {f[1][0], f[1][1], f[1][2]};
    double cross[3];
    vector_cross(f1, f2, cross);
    const bool positive = vector_dot(cross, f[2]) > 0;
    EXPECT_EQ(positive, P[0][0] == ground[1][0] && P[1][0] == ground[0][0]);

    double Q[3][3], g[3][3];
    for (int i = 0; i < 3; ++i) {
        std::copy(ground[i], ground[i] + 3, Q[i]);
        const double depth = truth.zs - ground[i][2];
        g[i][0] = ground[i][0] / depth, g[i][1] = ground[i][1] / depth, g[i][2] = -1;
    }
    testing::internal::CaptureStdout();
    const int m = pose_p3p_ke(Q[0], Q[1], Q[2], g[0], g[1], g[2], sols);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_GT(m, 0);
    EXPECT_LT(best_error(sols, m, truth), 1e-9);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2 * m);
    char first[64];
    std::snprintf(first, sizeof first, "T:%f,%f,%f\nR:%f,%f,%f\n", sols[0].xs, sols[0].ys, sols[0].zs, sols[0].phi,
                  sols[0].omega, sols[0].kapa);
    EXPECT_EQ(printed.rfind(first, 0), 0u) << printed;
}

// True when the pose sees the three points exactly along their bearings.
bool explains(const exori_t &pose, const Scene &s)
{
    double R[9];
    direction_cos(pose.phi, pose.omega, pose.kapa, R);
    for (int i = 0; i < 3; ++i) {
        const double d[3] = {s.P[i][0] - pose.xs, s.P[i][1] - pose.ys, s.P[i][2] - pose.zs};
        double c[3] = {R[0] * d[0] + R[3] * d[1] + R[6] * d[2], R[1] * d[0] + R[4] * d[1] + R[7] * d[2],
                       R[2] * d[0] + R[5] * d[1] + R[8] * d[2]};
        double f[3] = {s.f[i][0], s.f[i][1], s.f[i][2]};
        vector_normalize(c);
        vector_normalize(f);
        for (int k = 0; k < 3; ++k)
            if (!(std::fabs(c[k] - f[k]) < 1e-6))
                return false;
    }
    return true;
}

// The true pose is among the solutions of both solvers over many random
// cameras, and OpenCV's independent solver finds the same poses. A few random
// triples are so ill-conditioned (a near-double root of the quartic) that no
// solver reaches 1e-6 there; those are the trials where OpenCV misses too.
TEST(P3p, RandomCamerasAgainstTruthAndOpenCV)
{
    constexpr int kTrials = 10000;
    std::mt19937_64 rng(42);
    int exchanged = 0, kept = 0, ill_conditioned = 0, nonfinite = 0;
    int kneip_missed = 0, ke_missed = 0, cv_valid = 0, cv_in_kneip = 0, cv_in_ke = 0;
    double worst_kneip = 0, worst_ke = 0;
    testing::internal::CaptureStdout();  // pose_p3p_ke reports every pose
    for (int t = 0; t < kTrials; ++t) {
        const Scene s = random_scene(rng);
        exori_t kn[4], ke[4];
        bool swapped = false;
        const int nkn = solve(pose_p3p_kneip, s, kn, &swapped);
        const int nke = solve(pose_p3p_ke, s, ke);
        (swapped ? exchanged : kept)++;
        for (int i = 0; i < nkn; ++i)
            nonfinite += !std::isfinite(kn[i].xs);  // a root outside [-1, 1] is kept
        const double ekn = best_error(kn, nkn, s.truth), eke = best_error(ke, nke, s.truth);
        worst_kneip = std::max(worst_kneip, ekn);
        worst_ke = std::max(worst_ke, eke);

        const std::vector<exori_t> cv = opencv_p3p(s, cv::SOLVEPNP_AP3P);
        if (!(best_error(cv.data(), int(cv.size()), s.truth) < 1e-6)) {
            ++ill_conditioned;
            continue;
        }
        kneip_missed += !(ekn < 1e-6);
        ke_missed += !(eke < 1e-6);
        for (const exori_t &pose : cv) {
            if (!explains(pose, s))
                continue;  // a pose from a complex root's real part
            ++cv_valid;
            cv_in_kneip += best_error(kn, nkn, pose) < 1e-4;
            cv_in_ke += best_error(ke, nke, pose) < 1e-4;
        }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kneip_missed, 0);
    EXPECT_EQ(ke_missed, 0);
    EXPECT_LE(ill_conditioned, kTrials / 1000);
    EXPECT_LT(worst_kneip, 1e-3);
    EXPECT_LT(worst_ke, 1e-3);
    // Both branches of the Kneip parameterisation are exercised.
    EXPECT_GT(exchanged, kTrials / 4);
    EXPECT_GT(kept, kTrials / 4);
    EXPECT_GT(nonfinite, 0);
    // Every pose of OpenCV's that explains the rays is one of ours (OpenCV's
    // own poses are good to about 1e-5 only).
    EXPECT_GT(cv_valid, kTrials);
    EXPECT_EQ(cv_in_kneip, cv_valid);
    EXPECT_EQ(cv_in_ke, cv_valid);
    std::printf("ill-conditioned %d, worst kneip %.3g, ke %.3g, opencv valid poses %d (kneip %d, ke %d)\n",
                ill_conditioned, worst_kneip, worst_ke, cv_valid, cv_in_kneip, cv_in_ke);
}

}  // namespace
