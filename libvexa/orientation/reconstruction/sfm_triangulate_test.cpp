// Robust triangulation of one tie point and the observation test.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "geometry/testing/synthetic_block.h"
#include "orientation/reconstruction/sfm_recon.h"

namespace varelto::orientation {
namespace {

using geometry::test::Block;

// Two nadir photos at height h above a point midway between them, base b.
Block two_view_block(double base, double height)
{
    Block b;
    for (int i = 0; i < 2; ++i) {
        b.cams.push_back(geometry::test::strip_camera());
        exori_t e{};
        // The photos stand at -base/2 and +base/2; the zero angles make them look straight down at
        // the point in the origin.
        e.xs = (i - 0.5) * base;
        e.zs = height;
        b.exts.push_back(e);
    }
    wpt_t p{};
    EXPECT_TRUE(geometry::test::add_point(b, p, 2));
    return b;
}

double error(const wpt_t &p, const wpt_t &truth)
{
    return std::sqrt((p.x - truth.x) * (p.x - truth.x) + (p.y - truth.y) * (p.y - truth.y) +
                     (p.z - truth.z) * (p.z - truth.z));
}

TEST(SfmTriangulate, OutlierRayIsVotedOutAndIptFollowsCoord)
{
    geometry::test::StripBlockSpec spec;
    spec.strips = 2, spec.per_strip = 6, spec.points = 40, spec.min_views = 5;
    const Block block = geometry::test::make_strip_block(spec);
    varelto::test::Context ctx;
    geometry::test::load_block(ctx.get(), block);
    sfm_recon_t rec = sfm_recon_create(ctx.get());

    wpt_t *pt = &ctx->wpt[0];
    pt->nxpt = 5;  // keep five views
    pt->xpt[2].u += 60.0;  // one gross outlier
    pt->coord = 0;
    // Moves the point to the origin, so the accuracy check below cannot pass on coordinates left
    // by the loader.
    pt->x = pt->y = pt->z = 0.0;
    ASSERT_EQ(sfm_triangulate_point(ctx.get(), pt, &rec, 0), 1);
    // This accuracy is reached because the refit leaves the shifted ray out.
    EXPECT_LT(error(*pt, block.points[0]), 1e-6);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(pt->xpt[k].sfm_state, k == 2 ? 2 : 1) << k;
    // The residual is observed minus projected, so the 60 px shift comes back with its sign.
    EXPECT_NEAR(pt->xpt[2].u1, 60.0, 1e-3);
    int counted = 0;
    for (int c : rec.ipt)
        counted += c;
    // The photo of the rejected observation is counted as well, which gives 5 and not 4.
    EXPECT_EQ(counted, 5);

    // Two of five wrong: no majority of four pairs reaches 4 of 5 -> fails,
    // and the photos lose the point again.
    pt->xpt[0].v -= 80.0;
    // The shift of view 2 is still in place, so just views 1 and 3 agree: 2 rays, while five rays
    // need 3.
    pt->xpt[4].u += 90.0;
    EXPECT_EQ(sfm_triangulate_point(ctx.get(), pt, &rec, 0), 0);
    counted = 0;
    for (int c : rec.ipt)
        counted += c;
    // coord went from 1 to 0, so each of the five counts was taken back once.
    EXPECT_EQ(counted, 0);
}

TEST(SfmTriangulate, AngleAndGeometryLimits)
{
    struct Case {
        const char *name;
        double base, height;
        int mode, states;  // states: sfm_state of both observations
        int expected;
    };
    // Twice the height of 100 m times the tangent of half the angle, about 7.86 m. That is more
    // than 5 % of the range, so the angle limit alone decides these cases.
    const double base45 = 200.0 * std::tan(2.25 * M_PI / 180.0);  // rays meet at 4.5 degrees
    const Case cases[] = {
        {"4.5 deg mode 0", base45, 100.0, 0, 1, 0},
        {"4.5 deg mode 1, established", base45, 100.0, 1, 1, 1},
        {"4.5 deg mode 1, not established", base45, 100.0, 1, 2, 0},
        {"1 m base at 30 m", 1.0, 30.0, 1, 1, 0},
        {"wide base", 30.0, 100.0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        const Block block = two_view_block(c.base, c.height);
        varelto::test::Context ctx;
        geometry::test::load_block(ctx.get(), block);
        wpt_t *pt = &ctx->wpt[0];
        // Mode 1 relaxes the limit for rays in state 1, so the states are set before the call.
        for (int k = 0; k < pt->nxpt; ++k)
            pt->xpt[k].sfm_state = c.states;
        EXPECT_EQ(sfm_triangulate_point(ctx.get(), pt, nullptr, c.mode), c.expected) << c.name;
        EXPECT_EQ(pt->coord, c.expected) << c.name;
        if (c.expected) {
            EXPECT_LT(error(*pt, block.points[0]), 1e-6) << c.name;
        }
    }
}

TEST(SfmTriangulate, UnorientedPhotosAndSeedMapRestrictRays)
{
    const Block block = two_view_block(30.0, 100.0);
    varelto::test::Context ctx;
    geometry::test::load_block(ctx.get(), block);
    wpt_t *pt = &ctx->wpt[0];

    // A photo that is not oriented gives no ray.
    ctx->pht[1].scale = 0;
    // One ray is left, too few to intersect, and coord drops to 0.
    EXPECT_EQ(sfm_triangulate_point(ctx.get(), pt, nullptr, 0), 0);
    ctx->pht[1].scale = 1;

    // While a seed is built only points matched in the seed map count.
    sfm_recon_t rec = sfm_recon_create(ctx.get());
    rec.seed_left = 1, rec.seed_right = 2;
    // Zero means unmatched, since observation ids start at 1.
    rec.seedmap.assign(4, 0);
    // An unmatched point returns its old coord, so it has to be 0 here for the next check to mean
    // anything.
    pt->coord = 0;
    EXPECT_EQ(sfm_triangulate_point(ctx.get(), pt, &rec, 0), 0);
    // The map leads from the observation id in the left photo to the one in the right photo.
    rec.seedmap[size_t(pt->xpt[0].id)] = pt->xpt[1].id;
    EXPECT_EQ(sfm_triangulate_point(ctx.get(), pt, &rec, 0), 1);
    // The point was solved once and both photos observe it, so each gains one.
    EXPECT_EQ(rec.ipt[0] + rec.ipt[1], 2);
}

TEST(ObservationFits, FrontTolerance)
{
    const Block block = two_view_block(30.0, 100.0);
    const cam_param_t &cam = block.cams[0];
    xpt_t obs = block.observations[0][0];
    wpt_t p = block.points[0];
    EXPECT_EQ(observation_fits(&cam, &block.exts[0], &p, &obs, 0.5), 1);
    // The error is now 0.6 px: its square 0.36 exceeds 0.25 but stays under 0.49.
    obs.u += 0.6;
    EXPECT_EQ(observation_fits(&cam, &block.exts[0], &p, &obs, 0.5), 0);
    EXPECT_EQ(observation_fits(&cam, &block.exts[0], &p, &obs, 0.7), 1);
    // The camera is at height 100 and looks down, so the error is infinite and even the huge
    // tolerance does not admit it.
    p.z = 200.0;  // behind the camera
    EXPECT_EQ(observation_fits(&cam, &block.exts[0], &p, &obs, 1e9), 0);
    // A NaN coordinate makes the depth NaN, which is rejected in the same way.
    p.x = NAN;
    EXPECT_EQ(observation_fits(&cam, &block.exts[0], &p, &obs, 1e9), 0);
}

}  // namespace
}  // namespace varelto::orientation
