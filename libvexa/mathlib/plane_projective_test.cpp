/*
 * Maps known points through a fixed homography, fits a transform to the resulting pairs and
 * expects the original coefficients back. The mapping and the fit thus check each other, with both
 * the minimum of four pairs and a full grid. Unusable input must be reported by a return of 0.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "vexamath.h"

namespace {

const double kTruth[9] = {0.92, -0.31, 812.0, 0.27, 1.05, -377.0, 2.1e-4, -1.3e-4, 1.0};

// The board grid's 252 nodes (24 mm apart) or its four coded nodes.
std::vector<double> board(bool codes_only)
{
    std::vector<double> xy;
    if (codes_only) return {0, 96, 144, 96, 144, 0, 0, 0};
    for (int r = -4; r <= 7; ++r)
        for (int c = -7; c <= 13; ++c) {
            xy.push_back(24.0 * c);
            xy.push_back(24.0 * r);
        }
    return xy;
}

std::vector<double> map_all(const double *h, const std::vector<double> &from)
{
    std::vector<double> to(from.size());
    for (size_t i = 0; i < from.size(); i += 2)
        EXPECT_EQ(affine_trans(h, from[i], from[i + 1], &to[i]), 1);
    return to;
}

TEST(PlaneProjective, ExactPairsRecoverTheTransform)
{
    for (bool codes_only : {true, false}) {
        const std::vector<double> from = board(codes_only);
        const std::vector<double> to = map_all(kTruth, from);
        double h[9];
        ASSERT_EQ(affine_init_points(static_cast<int>(from.size() / 2), from.data(), to.data(), h), 1);
        // A homography is defined only up to scale, so h is divided by h[8] to match kTruth, whose
        // last element is 1. The tolerance is relative for large coefficients and absolute for
        // those below 1.
        for (int k = 0; k < 9; ++k)
            EXPECT_NEAR(h[k] / h[8], kTruth[k], 1e-10 * std::max(1.0, std::fabs(kTruth[k]))) << k;
    }
}

TEST(PlaneProjective, DegenerateOrBadInputGivesZero)
{
    double h[9];
    // Collinear points leave more than one null direction, so no unique transform exists.
    const double line[] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
    const double image[] = {5, 1, 7, 3, 9, 5, 11, 7, 13, 9};
    EXPECT_EQ(affine_init_points(5, line, image, h), 0);
    const double square[] = {0, 0, 1, 0, 1, 1, 0, 1};
    EXPECT_EQ(affine_init_points(3, square, square, h), 0);
    double with_nan[] = {0, 0, 1, 0, 1, 1, 0, NAN};
    EXPECT_EQ(affine_init_points(4, with_nan, square, h), 0);
    EXPECT_EQ(affine_init_points(4, square, square, h), 1);

    const double horizon[9] = {1, 0, 0, 0, 1, 0, 1, 0, -2};  // w = x - 2
    double out[2] = {-7, -7};
    // At x = 2 the denominator is 0; at x = 4 it is 2, giving (4 / 2, 6 / 2) = (2, 3).
    EXPECT_EQ(affine_trans(horizon, 2.0, 5.0, out), 0);
    EXPECT_EQ(affine_trans(horizon, 4.0, 6.0, out), 1);
    EXPECT_DOUBLE_EQ(out[0], 2.0);
    EXPECT_DOUBLE_EQ(out[1], 3.0);
}

}  // namespace
