/*
 * Checks oval_fit on ellipses whose centre, axes and angle are known beforehand. ellipse_points
 * turns a Truth into interleaved x, y pairs, which go to oval_fit with the number of points, half
 * the length of the vector. The cases run from exact points, through inputs that must be refused,
 * to noisy points where the centre error is compared with OpenCV's on the same data.
 */
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "img.h"

namespace {

struct Truth {
    double x0, y0, a, b, angle;
};

std::vector<double> ellipse_points(const Truth &t, int n, double phase = 0.1)
{
    std::vector<double> pts;
    for (int i = 0; i < n; ++i) {
        // The steps are equal in the ellipse's parameter, not in arc length, so on a long ellipse
        // the points crowd near the ends of the major axis.
        const double s = phase + 2 * std::numbers::pi * i / n;
        const double u = t.a * std::cos(s), v = t.b * std::sin(s);
        pts.push_back(t.x0 + u * std::cos(t.angle) - v * std::sin(t.angle));
        pts.push_back(t.y0 + u * std::sin(t.angle) + v * std::cos(t.angle));
    }
    return pts;
}

// Angles of an ellipse's major axis are the same modulo pi.
double angle_difference(double a, double b)
{
    // fmod keeps the sign of a - b, so d lies between -pi and pi until the two folds bring it
    // within pi / 2 of zero. For angles 3.1 and 0, d = 3.1 becomes -0.04 and the result is 0.04.
    double d = std::fmod(a - b, std::numbers::pi);
    if (d > std::numbers::pi / 2) d -= std::numbers::pi;
    if (d < -std::numbers::pi / 2) d += std::numbers::pi;
    return std::fabs(d);
}

}  // namespace

TEST(OvalFit, ExactPoints)
{
    const Truth cases[] = {
        {250.3, 180.7, 40, 25, 0.5},
        {512.8, 61.2, 33, 12, 1.2},         // major axis nearer the row axis
        {100.0, 100.0, 30, 18, std::numbers::pi / 4},    // 45 degrees
        {37.5, 420.25, 20, 20, 0},          // a circle
        {1800.2, 1300.6, 15, 9, -0.7},
    };
    for (const Truth &t : cases) {
        std::vector<double> pts = ellipse_points(t, 200);
        OvalFit f{};
        ASSERT_EQ(oval_fit(200, pts.data(), &f), 1);
        EXPECT_NEAR(f.x0, t.x0, 1e-6);
        EXPECT_NEAR(f.y0, t.y0, 1e-6);
        EXPECT_NEAR(f.a, t.a, 1e-6);
        EXPECT_NEAR(f.b, t.b, 1e-6);
        // A circle has no major axis, so its fitted angle carries no meaning.
        if (t.a != t.b) {
            EXPECT_LT(angle_difference(f.angle, t.angle), 1e-6) << f.angle;
        }
        EXPECT_LT(f.rms, 1e-6);
        EXPECT_LT(f.max, 1e-6);
        EXPECT_EQ(f.A, 1);
        // The coefficients describe the same conic in the caller's frame.
        for (size_t i = 0; i < pts.size(); i += 2) {
            const double x = pts[i], y = pts[i + 1];
            // x * x stands without a factor because A was just required to be 1.
            const double v = x * x + f.B * x * y + f.C * y * y + f.D * x + f.E * y + f.F;
            // v grows with the square of the size; dividing by a squared makes the tolerance
            // relative. For a = 40 it allows 1.6e-5.
            ASSERT_NEAR(v / (t.a * t.a), 0, 1e-8);
        }
    }
}

TEST(OvalFit, PointCountsAndNonEllipses)
{
    const Truth t{50, 60, 20, 10, 0.3};
    OvalFit f{};
    // A marker no fit here would give, to show that the refused five-point call writes nothing to
    // x0.
    f.x0 = -123;
    std::vector<double> five = ellipse_points(t, 5);
    EXPECT_EQ(oval_fit(5, five.data(), &f), 0);
    EXPECT_EQ(f.x0, -123);  // untouched
    std::vector<double> six = ellipse_points(t, 6);
    ASSERT_EQ(oval_fit(6, six.data(), &f), 1);
    EXPECT_NEAR(f.x0, 50, 1e-6);

    // Points on the hyperbola x^2/100 - y^2/25 = 1.
    std::vector<double> hyperbola;
    for (int i = -20; i <= 20; ++i) {
        const double s = 0.1 * i;
        for (int branch : {-1, 1}) {
            hyperbola.push_back(200 + branch * 10 * std::cosh(s));
            hyperbola.push_back(100 + 5 * std::sinh(s));
        }
    }
    EXPECT_EQ(oval_fit(int(hyperbola.size() / 2), hyperbola.data(), &f), 0);
    // With A = 1 this is the discriminant, negative for an ellipse. f still held the six-point
    // ellipse before the call, so the check passes only if the refused fit stored its own
    // coefficients.
    EXPECT_GE(f.B * f.B - 4 * f.C, 0);
    // On one line: no conic of this form is determined.
    std::vector<double> line;
    for (int i = 0; i < 20; ++i) line.push_back(i), line.push_back(2 * i + 1);
    EXPECT_EQ(oval_fit(20, line.data(), &f), 0);
}

TEST(OvalFit, NoiseAndOutliersAgainstOpenCV)
{
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 0.3);
    std::uniform_real_distribution<double> off(2, 10), unit(0, 1);
    const int n = 200, trials = 40;
    for (bool outliers : {false, true}) {
        double ours = 0, theirs = 0, worst = 0;
        for (int k = 0; k < trials; ++k) {
            // Braced initialisers are evaluated left to right, so the order of the draws is fixed.
            // a is at least 25 and b at most 22, which keeps a the major axis.
            const Truth t{200 + 100 * unit(rng), 150 + 80 * unit(rng), 25 + 20 * unit(rng), 12 + 10 * unit(rng),
                          std::numbers::pi * unit(rng)};
            std::vector<double> pts = ellipse_points(t, n, unit(rng));
            std::vector<cv::Point2f> cv_pts;
            for (int i = 0; i < n; ++i) {
                // Radial displacement: noise, and for every tenth point 2 .. 10 px.
                const double dx = pts[2 * i] - t.x0, dy = pts[2 * i + 1] - t.y0, r = std::hypot(dx, dy);
                double d = noise(rng);
                if (outliers && i % 10 == 3) d += (unit(rng) < 0.5 ? -1 : 1) * off(rng);
                // The shift runs along the ray from the centre, not along the outline's normal. r
                // stays well above zero because b is at least 12.
                pts[2 * i] += d * dx / r;
                pts[2 * i + 1] += d * dy / r;
                cv_pts.emplace_back(float(pts[2 * i]), float(pts[2 * i + 1]));
            }
            OvalFit f{};
            ASSERT_EQ(oval_fit(n, pts.data(), &f), 1);
            const cv::RotatedRect r = cv::fitEllipseDirect(cv_pts);
            const double e = std::hypot(f.x0 - t.x0, f.y0 - t.y0);
            ours += e;
            worst = std::max(worst, e);
            theirs += std::hypot(r.center.x - t.x0, r.center.y - t.y0);
        }
        ours /= trials;
        theirs /= trials;
        std::printf("oval_fit %s: mean centre error %.4f px, OpenCV fitEllipseDirect %.4f px, ratio %.3f\n",
                    outliers ? "noise + outliers" : "noise", ours, theirs, ours / theirs);
        if (outliers) {
            EXPECT_LE(ours, 0.05);
            EXPECT_LT(ours, theirs);
        } else {
            // On plain noise the fit may be up to 20 % worse than OpenCV's; only with outliers
            // must it win.
            EXPECT_LE(ours, 1.2 * theirs);
        }
    }
}
