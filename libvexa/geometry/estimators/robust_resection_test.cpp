/*
 * Exercises the resection of one photo from ground points, both the sampling estimator that
 * tolerates outliers and the three-point solution beneath it. A synthetic block shared by the
 * suite supplies cameras, true poses and correspondences; a helper then displaces a chosen share
 * of the observations and records which ones it left alone. The tests compare the returned count,
 * mask and pose with that record, check that repeated runs agree to the last bit, and cover the
 * limits set by a prior pose and input that allows no solution.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "geometry/testing/synthetic_block.h"
#include "vexa/geometry.h"

using namespace varelto::geometry::test;

namespace {

// One photo of the synthetic block with 40 % of its observations moved at
// least 20 px away from where the point really shows.
struct Photo {
    cam_param_t cam{};
    exori_t truth{};
    std::vector<xpt_t> obs;
    std::vector<wpt_t> pts;
    // Parallel to obs: 1 for an observation with small noise, 0 for a displaced one. Same coding
    // as the mask the estimator returns, so the two can be compared directly.
    std::vector<uint8_t> inlier;
};

Photo photo_with_outliers(const Block &b, int photo, double outlier_share, unsigned seed)
{
    Photo p;
    p.cam = b.cams[photo];
    p.truth = b.exts[photo];
    photo_correspondences(b, photo, p.obs, p.pts);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, p.cam.width), v(0, p.cam.height);
    std::normal_distribution<double> noise(0, 0.2);
    const int n = int(p.obs.size());
    const int outliers = int(std::lround(outlier_share * n));
    p.inlier.assign(n, 1);
    for (int i = 0; i < n; ++i) {
        // The first two of every five observations are candidates, numbered by (i / 5) * 2 + i %
        // 5, so i = 5 is candidate 2 and i = 6 candidate 3. Displacement stops when the wanted
        // number is reached; the pattern cannot give more than about 40 %.
        if (i % 5 < 2 && outliers > 0 && (i / 5) * 2 + i % 5 < outliers) {
            xpt_t moved = p.obs[i];
            // Drawn again until it is 20 px away, so that a random position cannot land near the
            // true one and pass the 2 px threshold by chance.
            do
                moved.u = u(rng), moved.v = v(rng);
            while (std::hypot(moved.u - p.obs[i].u, moved.v - p.obs[i].v) < 20);
            p.obs[i] = moved;
            p.inlier[i] = 0;
        } else {
            // The noise of 0.2 px is a tenth of the 2 px threshold used in the tests, which leaves
            // room for the error of the estimated pose.
            p.obs[i].u += noise(rng);
            p.obs[i].v += noise(rng);
        }
    }
    return p;
}

double position_error(const exori_t &a, const exori_t &b) { return std::hypot(a.xs - b.xs, a.ys - b.ys, a.zs - b.zs); }

double angle_error(const exori_t &a, const exori_t &b)
{
    // remainder brings a difference into [-pi, pi], so 3.1 and -3.1 count as 0.083 apart and not
    // 6.2.
    return std::max({std::fabs(std::remainder(a.phi - b.phi, 2 * M_PI)),
                     std::fabs(std::remainder(a.omega - b.omega, 2 * M_PI)),
                     std::fabs(std::remainder(a.kapa - b.kapa, 2 * M_PI))});
}

class RobustResection : public testing::Test {
protected:
    // The block is built once for the suite; the tests must treat it as read-only, or their
    // results would depend on their order.
    static void SetUpTestSuite() { block_ = new Block(make_block(400)); }
    static void TearDownTestSuite()
    {
        delete block_;
        block_ = nullptr;
    }
    static Block *block_;
};
Block *RobustResection::block_ = nullptr;

TEST_F(RobustResection, FindsTheTrueInliersAmongFortyPercentOutliersDeterministically)
{
    for (int photo : {0, 1, 4}) {  // pinhole, fisheye, pinhole turned by 180 degrees
        const Photo p = photo_with_outliers(*block_, photo, 0.4, 7 + photo);
        const int n = int(p.obs.size());
        ASSERT_GE(n, 60);
        int truly_in = 0;
        for (uint8_t m : p.inlier)
            truly_in += m;
        EXPECT_NEAR(n - truly_in, 0.4 * n, 1.0);

        exori_t ext{};
        // 7 is neither of the two mask values, so an entry the estimator failed to write would
        // show up in the comparison.
        std::vector<uint8_t> mask(n, 7);
        const int count = absolute_orientation_ransac(&p.cam, &ext, n, p.obs.data(), p.pts.data(), 2.0, mask.data());
        EXPECT_EQ(count, truly_in) << "photo " << photo;
        EXPECT_EQ(mask, p.inlier) << "photo " << photo;
        // A pose from three noisy observations, 100 m above the ground.
        EXPECT_LT(position_error(ext, p.truth), 1.0) << "photo " << photo;
        EXPECT_LT(angle_error(ext, p.truth), 0.01) << "photo " << photo;

        // Same input, same answer, on this thread and on another one.
        for (int rerun = 0; rerun < 2; ++rerun) {
            exori_t again{};
            std::vector<uint8_t> mask2(n, 7);
            int count2 = 0;
            auto run = [&] {
                count2 = absolute_orientation_ransac(&p.cam, &again, n, p.obs.data(), p.pts.data(), 2.0,
                                                     mask2.data());
            };
            if (rerun == 0)
                run();
            else
                std::thread(run).join();
            EXPECT_EQ(count2, count);
            // A comparison of bytes, not of rounded values: the sampling must not depend on the
            // thread or on earlier calls.
            EXPECT_EQ(std::memcmp(&again, &ext, sizeof ext), 0);
            EXPECT_EQ(mask2, mask);
        }
    }
}

TEST_F(RobustResection, PriorGates)
{
    const Photo p = photo_with_outliers(*block_, 0, 0.2, 3);
    const int n = int(p.obs.size());
    exori_t free_pose{};
    std::vector<uint8_t> free_mask(n);
    // The run without a prior is the reference. A prior that is met must give exactly this count,
    // mask and pose, so it can accept or reject a result but not alter it.
    const int free_count =
        absolute_orientation_ransac(&p.cam, &free_pose, n, p.obs.data(), p.pts.data(), 2.0, free_mask.data());
    int truly_in = 0;
    for (uint8_t m : p.inlier)
        truly_in += m;
    ASSERT_GE(free_count, truly_in * 95 / 100);

    struct Case {
        const char *what;
        double dx, dz, dangle_deg;
        // A limit of 0 switches its test off, as the case 1 km away with max_distance 0 shows.
        // max_angle is in degrees, while the poses are in radians.
        double max_distance, max_height, max_angle;
        bool accepted;
    };
    const Case cases[] = {
        {"1 km away, 30 m allowed", 1000, 0, 0, 30, 0, 0, false},
        {"5 m away, 30 m allowed", 5, 0, 0, 30, 0, 0, true},
        {"1 km above, 30 m allowed", 0, 1000, 0, 0, 30, 0, false},
        {"1 km away, distance test off", 1000, 0, 0, 0, 30, 0, true},
        {"turned 10 degrees, 5 allowed", 0, 0, 10, 30, 0, 5, false},
        {"turned 10 degrees, 15 allowed", 0, 0, 10, 30, 0, 15, true},
        {"turned 10 degrees, no position test", 0, 0, 10, 0, 0, 5, true},  // angle alone does not arm the prior
    };
    for (const Case &c : cases) {
        exori_t prior = p.truth;
        prior.xs += c.dx;
        prior.zs += c.dz;
        prior.kapa += c.dangle_deg * M_PI / 180;
        exori_t ext;
        // Filled with a byte pattern so that the zero pose expected after a rejection must have
        // been written by the call.
        std::memset(&ext, 0x55, sizeof ext);
        std::vector<uint8_t> mask(n, 7);
        const int count = absolute_orientation_ransac_pos(&p.cam, &ext, n, p.obs.data(), p.pts.data(), 2.0,
                                                          mask.data(), &prior, c.max_distance, c.max_height,
                                                          c.max_angle);
        if (c.accepted) {
            EXPECT_EQ(count, free_count) << c.what;
            EXPECT_EQ(mask, free_mask) << c.what;
            EXPECT_EQ(std::memcmp(&ext, &free_pose, sizeof ext), 0) << c.what;
        } else {
            EXPECT_EQ(count, 0) << c.what;
            const exori_t zero{};
            EXPECT_EQ(std::memcmp(&ext, &zero, sizeof ext), 0) << c.what;
            EXPECT_EQ(mask, std::vector<uint8_t>(n, 7)) << c.what << ": mask untouched";
        }
    }
    // A prior at the origin counts as absent.
    exori_t far_prior{};
    // xs and ys are 0 while zs is 5000. If this prior were used, the height limit of 30 would
    // reject the pose; getting free_count shows that it is ignored.
    far_prior.zs = 5000;
    exori_t ext{};
    EXPECT_EQ(absolute_orientation_ransac_pos(&p.cam, &ext, n, p.obs.data(), p.pts.data(), 2.0, nullptr,
                                              &far_prior, 30, 30, 1),
              free_count);
}

TEST_F(RobustResection, EdgeCases)
{
    const Photo clean = photo_with_outliers(*block_, 2, 0.0, 1);
    const int n = int(clean.obs.size());
    exori_t ext{};

    // Consistent data: every correspondence is an inlier.
    EXPECT_EQ(absolute_orientation_ransac(&clean.cam, &ext, n, clean.obs.data(), clean.pts.data(), 2.0, nullptr), n);
    EXPECT_LT(position_error(ext, clean.truth), 1.0);

    // Three (or fewer) correspondences never give an accepted pose.
    for (int few : {0, 2, 3}) {
        std::memset(&ext, 0x55, sizeof ext);
        uint8_t mask[3] = {7, 7, 7};
        EXPECT_EQ(absolute_orientation_ransac(&clean.cam, &ext, few, clean.obs.data(), clean.pts.data(), 2.0, mask),
                  0);
        const exori_t zero{};
        EXPECT_EQ(std::memcmp(&ext, &zero, sizeof ext), 0);
        // A failed call clears the pose but leaves the caller's mask as it was.
        EXPECT_EQ(mask[0], 7);
    }

    // Image points on one line: every sample is degenerate.
    std::vector<xpt_t> line = clean.obs;
    for (size_t i = 0; i < line.size(); ++i)
        line[i].v = 1000 + 0.5 * line[i].u;
    EXPECT_EQ(absolute_orientation_ransac(&clean.cam, &ext, n, line.data(), clean.pts.data(), 2.0, nullptr), 0);

    // Ground points on one line likewise.
    std::vector<wpt_t> ground_line = clean.pts;
    for (size_t i = 0; i < ground_line.size(); ++i)
        ground_line[i].y = ground_line[i].z = 0;
    // Points on one line leave the rotation about that line open, so no sample can fix a pose.
    EXPECT_EQ(absolute_orientation_ransac(&clean.cam, &ext, n, clean.obs.data(), ground_line.data(), 2.0, nullptr),
              0);
}

TEST_F(RobustResection, P3pOfTheFirstThreeCorrespondences)
{
    const Photo clean = photo_with_outliers(*block_, 1, 0.0, 1);
    std::vector<xpt_t> obs;
    std::vector<wpt_t> pts;
    // Replaces the noisy observations of clean, which now supplies just the camera and the true
    // pose; the bound of 1e-6 needs exact input.
    photo_correspondences(*block_, 1, obs, pts);  // exact observations
    // Three points allow up to four poses, so the array has room for four and the loop below looks
    // for the one nearest the truth.
    exori_t sols[4];
    EXPECT_EQ(absolute_orientation_p3p(&clean.cam, sols, 2, obs.data(), pts.data()), 0);
    const int k = absolute_orientation_p3p(&clean.cam, sols, int(obs.size()), obs.data(), pts.data());
    ASSERT_GT(k, 0);
    double best = INFINITY;
    for (int i = 0; i < k; ++i)
        if (std::isfinite(sols[i].xs))
            best = std::min(best, position_error(sols[i], clean.truth) + angle_error(sols[i], clean.truth));
    // Position and angle errors are added despite their different units, because a sum below 1e-6
    // keeps both below it.
    EXPECT_LT(best, 1e-6);
}

}  // namespace
