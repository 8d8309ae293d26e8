/*
 * Checks the closed-form focal lengths and the choice of candidates on synthetic pairs whose true
 * focal lengths are known. Fundamental matrices are composed with ext2fund from two cameras and a
 * seeded random pose, then stored in pair records that refer to photos of a small in-memory
 * project. The estimator runs on that project and the tests read the result back from its cameras.
 * A project whose camera has received a focal length no longer counts as unknown, so a test that
 * needs another run builds a new project.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "geometry/testing/synthetic_pair.h"
#include "vexa/geometry.h"
#include "vexamath.h"

using namespace varelto::geometry::test;

namespace {

// F from two cameras of focal lengths f1, f2 and a general pose (principal
// point at the integer image centre).
void fundamental_for(double f1, double f2, unsigned seed, double *F, int w = 2000, int h = 1500)
{
    cam_param_t c1 = pair_camera(f1, w, h), c2 = pair_camera(f2, w, h);
    PairOptions opt;
    opt.seed = seed;
    exori_t e1{}, e2{};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> a(-0.3, 0.3);
    // The first photo stays at the origin without rotation. Shift along z and rotation matter
    // here: a pure x shift would put the epipoles at infinity, where the closed form gives no
    // answer.
    e2.xs = 1.0 + a(rng), e2.ys = 0.5 + a(rng), e2.zs = 0.3 + a(rng);
    e2.phi = a(rng), e2.omega = a(rng), e2.kapa = a(rng);
    ext2fund(&c1, &c2, &e1, &e2, F);
}

// A context with one camera per entry of `focals` (0: unknown) and
// `photos_per_cam` photos of 2000 x 1500 on each.
struct FocalProject {
    // Owned by this struct and freed in the destructor, so a project must not be copied.
    vexa_t *ctx;
    FocalProject(const std::vector<double> &focals, int photos_per_cam)
    {
        ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
        vexa_init(ctx);
        ctx->cam = static_cast<cam_t *>(safe_calloc(focals.size(), sizeof(cam_t)));
        ctx->ncam = int(focals.size());
        for (size_t i = 0; i < focals.size(); ++i) {
            // Camera ids start at 1, and the photos' icam below refers to these ids, not to array
            // positions.
            ctx->cam[i].id = int(i) + 1;
            ctx->cam[i].nominal = ctx->cam[i].calib = pair_camera(focals[i]);
        }
        for (size_t c = 0; c < focals.size(); ++c)
            for (int k = 0; k < photos_per_cam; ++k) {
                // No photo id is set here. The tests count on ids running from 1 in order of
                // insertion: with two photos per camera, camera 1 has 1 and 2, camera 2 has 3 and
                // 4.
                pht_t ph{};
                std::snprintf(ph.path, sizeof ph.path, "/img/%zu_%d.jpg", c, k);
                ph.width = 2000, ph.height = 1500, ph.icam = int(c) + 1;
                vexa_insert_pht(ctx, &ph);
            }
    }
    ~FocalProject()
    {
        // Works on the contents of ctx, so it has to come before the struct itself is freed.
        vexa_final(ctx);
        safe_free(ctx);
    }
    pair_t pair(int left, int right, double f1, double f2, unsigned seed, int matches) const
    {
        pair_t p{};
        // Both counters get the same value, so the pair passes or fails the match limit alike in
        // either mode.
        p.left = left, p.right = right, p.ncoin = p.nfeat = matches;
        double F[9];
        fundamental_for(f1, f2, seed, F);
        p.f1 = F[0], p.f2 = F[1], p.f3 = F[2], p.f4 = F[3], p.f5 = F[4], p.f6 = F[5], p.f7 = F[6], p.f8 = F[7],
        p.f9 = F[8];
        return p;
    }
};

}  // namespace

TEST(FocalEstimation, ClosedFormIsExactOnExactData)
{
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const double f1 = 900.0 + 100.0 * seed, f2 = f1 * 1.1;
        double F[9], f[2] = {0, 0};
        fundamental_for(f1, f2, seed, F);
        ASSERT_EQ(focal_from_fundamental(F, 1000.0, 750.0, 1000.0, 750.0, f), 1) << seed;
        EXPECT_NEAR(f[0] / f1, 1.0, 1e-6) << seed;
        EXPECT_NEAR(f[1] / f2, 1.0, 1e-6) << seed;
    }
    // An epipole at infinity along x is refused, f untouched.
    const double pure_x[9] = {0, 0, 0, 0, 0, -1, 0, 1, 0};
    double f[2] = {5, 5};
    // Both null vectors are the x axis, so z is zero, the scales are infinite and the squares are
    // not finite.
    EXPECT_EQ(focal_from_fundamental(pure_x, 0, 0, 0, 0, f), 0);
    EXPECT_EQ(f[0], 5.0);
}

TEST(FocalEstimation, KnownCamerasAreLeftAlone)
{
    FocalProject pr({1500.0}, 2);
    const pair_t p = pr.pair(1, 2, 1000, 1000, 1, 100);
    // The pair alone would give about 1000; with no unknown camera the estimator returns before
    // looking at it.
    EXPECT_EQ(vexa_estimate_focal_pairs(pr.ctx, &p, 1), 1);
    EXPECT_EQ(pr.ctx->cam[0].nominal.fx, 1500.0);
}

TEST(FocalEstimation, MedianOfPlausibleCandidates)
{
    FocalProject pr({0.0, 0.0}, 5);  // photos 1-5 on camera 1, 6-10 on camera 2
    const std::vector<pair_t> pairs = {
        pr.pair(1, 2, 900, 900, 1, 40),     pr.pair(2, 3, 1000, 1000, 2, 40), pr.pair(3, 4, 1100, 1100, 3, 40),
        pr.pair(4, 5, 1200, 1200, 4, 32),   // exactly 32 matches: used
        pr.pair(1, 3, 5000, 5000, 5, 31),   // 31 matches: ignored
        pr.pair(1, 6, 5000, 5000, 7, 100),  // photos on different cameras: nothing
    };
    // The focal length 5000 lies within the plausible range, so only the match count and the
    // camera check keep those pairs out. Were the pair with 32 matches dropped, three values would
    // remain and the median would be 1000.
    EXPECT_EQ(vexa_estimate_focal_pairs(pr.ctx, pairs.data(), int(pairs.size())), 1);
    // 900, 1000, 1100, 1200: index 2 of 4.
    EXPECT_NEAR(pr.ctx->cam[0].nominal.fx, 1100.0, 1e-4);
    EXPECT_EQ(pr.ctx->cam[0].nominal.fy, pr.ctx->cam[0].nominal.fx);
    EXPECT_EQ(pr.ctx->cam[0].calib.fx, pr.ctx->cam[0].nominal.fx);
    EXPECT_EQ(pr.ctx->cam[0].calib.fy, pr.ctx->cam[0].nominal.fx);
    // Camera 2 has no qualifying pair of its own: still unknown.
    EXPECT_EQ(pr.ctx->cam[1].nominal.fx, 0.0);
}

TEST(FocalEstimation, PlausibilityLimits)
{
    struct Case {
        double f1, f2;
        bool kept;
    };
    // Larger photo side 2000: candidates in [400, 6000], focal ratio <= 1.25.
    const Case cases[] = {
        {380, 380, false}, {420, 420, true}, {5900, 5900, true}, {6200, 6200, false},
        {1000, 1240, true}, {1000, 1260, false},
    };
    for (const Case &c : cases) {
        // A fresh project per case, since a kept case fills in the camera.
        FocalProject pr({0.0}, 2);
        const pair_t p = pr.pair(1, 2, c.f1, c.f2, 3, 50);
        vexa_estimate_focal_pairs(pr.ctx, &p, 1);
        if (c.kept) {
            // The candidate is the geometric mean: 1000 and 1240 give about 1113.6. The pair 1000
            // and 1260 has a plausible mean too and fails on its ratio of 1.26 alone.
            EXPECT_NEAR(pr.ctx->cam[0].nominal.fx, std::sqrt(c.f1 * c.f2), 1e-3 * c.f1) << c.f1 << " " << c.f2;
        } else {
            EXPECT_EQ(pr.ctx->cam[0].nominal.fx, 0.0) << c.f1 << " " << c.f2;
        }
    }
}

TEST(FocalEstimation, ContextModeReadsNfeat)
{
    FocalProject pr({0.0}, 2);
    pair_t p = pr.pair(1, 2, 1300, 1300, 4, 0);
    // The two counters lie on either side of the limit of 32, so the result shows which one was
    // read.
    p.nfeat = 50, p.ncoin = 10;
    pr.ctx->pair = static_cast<pair_t *>(safe_calloc(1, sizeof(pair_t)));
    pr.ctx->pair[0] = p;
    pr.ctx->npair = pr.ctx->cap_pair = 1;
    EXPECT_EQ(vexa_estimate_focal(pr.ctx), 1);
    EXPECT_NEAR(pr.ctx->cam[0].nominal.fx, 1300.0, 1e-3);

    FocalProject other({0.0}, 2);
    EXPECT_EQ(vexa_estimate_focal_pairs(other.ctx, &p, 1), 1);  // ncoin 10: ignored
    EXPECT_EQ(other.ctx->cam[0].nominal.fx, 0.0);
}

TEST(FocalEstimation, CompareDouble)
{
    const double a = 1.0, b = 2.0;
    EXPECT_EQ(compare_double(&a, &b), -1);
    EXPECT_EQ(compare_double(&b, &a), 1);
    EXPECT_EQ(compare_double(&a, &a), 0);
}
