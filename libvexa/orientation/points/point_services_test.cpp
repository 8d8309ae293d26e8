// Point coordinates, projection, block scale, control prediction, the camera
// check, the outlier removal and the exported self-tests.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "geometry/testing/synthetic_block.h"
#include "vexa/cameras.h"
#include "vexa/orientation.h"

namespace varelto::orientation {
namespace {

using geometry::test::Block;

// Two nadir photos 30 m apart, 100 m above the ground, and points seen by both.
Block services_pair_block()
{
    // The base runs along x and the points differ in height, so both the intersection and the
    // projection have known, exact answers.
    Block b;
    for (int i = 0; i < 2; ++i) {
        b.cams.push_back(geometry::test::strip_camera());
        exori_t e{};
        e.xs = 30.0 * i;
        e.zs = 100.0;
        b.exts.push_back(e);
    }
    for (int k = 0; k < 4; ++k) {
        wpt_t p{};
        p.x = 5.0 + 5.0 * k, p.y = -3.0 + 2.0 * k, p.z = 0.5 * k;
        geometry::test::add_point(b, p, 2);
    }
    return b;
}

double dist(const wpt_t &a, const wpt_t &b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

TEST(SelfTests, PassOnThisBuild)
{
    // These run inside the library and report 1 on success.
    EXPECT_EQ(vexa_test_sfm_point_transport(), 1);
    EXPECT_EQ(vexa_test_sfm_small_prior_support(), 1);
}

TEST(VexaCoord, ToleranceAppliesToTiePointsOnlyAndPosModeUsesPositions)
{
    // Types 3 and 4 must survive an error that rejects type 5, in mode 1 through the tolerance in
    // vexa_coord and in mode 0 through the separate triangulation. The last case shows that type 5
    // passes when the error is gone.
    const Block block = services_pair_block();
    struct Case {
        int type, mode;
        double shift_v;  // error across the base, pixels
        int expected;
    };
    // rms of about 15 pixels against a tolerance of 6.
    const Case cases[] = {{3, 0, 30.0, 1}, {4, 0, 30.0, 1}, {5, 1, 30.0, 0}, {5, 0, 30.0, 0}, {5, 1, 0.0, 1}};
    for (const Case &c : cases) {
        varelto::test::Context ctx;
        geometry::test::load_block(ctx.get(), block);
        wpt_t *w = &ctx->wpt[0];
        w->type = c.type;
        // The base lies along x, so no change of depth can absorb an error in v. The intersection
        // has to split it between the two photos, about 15 pixels each.
        w->xpt[1].v += c.shift_v;
        EXPECT_EQ(vexa_coord(ctx.get(), w, c.mode), c.expected) << c.type << " " << c.mode;
        EXPECT_EQ(w->coord, c.expected);
        // With the error left in, the point is accepted but displaced, so its position is compared
        // only for undisturbed observations.
        if (c.expected && c.shift_v == 0.0) {
            EXPECT_LT(dist(*w, block.points[0]), 1e-6);
        }
    }

    // Photos not oriented: only the POS mode intersects, from the positions.
    varelto::test::Context ctx;
    geometry::test::load_block(ctx.get(), block);
    // Clearing the orientation as well as scale makes sure that a correct point can only have come
    // from pos.
    for (int i = 0; i < ctx->npht; ++i)
        ctx->pht[i].scale = 0, ctx->pht[i].ori = exori_t{};
    ctx->poscfg.usepos = 1;
    wpt_t *w = &ctx->wpt[1];
    w->type = 3;
    // The same point fails in mode 0 and succeeds in mode 1, although usepos is set for both: the
    // flag alone is not enough.
    EXPECT_EQ(vexa_coord(ctx.get(), w, 0), 0);
    EXPECT_EQ(vexa_coord(ctx.get(), w, 1), 1);
    EXPECT_LT(dist(*w, block.points[1]), 1e-6);

    // Fewer than two observations clear the point.
    w->nxpt = 1;
    // The point had valid coordinates from the call before, so a zero x shows that they were
    // really cleared.
    EXPECT_EQ(vexa_coord(ctx.get(), w, 1), 0);
    EXPECT_EQ(w->x, 0.0);
}

TEST(VexaProject, WritesThePixelAlsoOutsideThePhoto)
{
    const Block block = services_pair_block();
    varelto::test::Context ctx;
    geometry::test::load_block(ctx.get(), block);
    xpt_t o{};
    o.iphoto = 1;
    // The observation starts out empty apart from the photo id, which is all that the projection
    // reads to choose the photo.
    EXPECT_EQ(vexa_project(ctx.get(), &block.points[0], &o), 1);
    EXPECT_NEAR(o.u, block.observations[0][0].u, 1e-9);
    wpt_t far = block.points[0];
    far.x += 500.0;  // outside
    EXPECT_EQ(vexa_project(ctx.get(), &far, &o), 0);
    // The return value is 0, yet u now holds the pixel beyond the right edge.
    EXPECT_GT(o.u, ctx->pht[0].width);
    // Not oriented and no positions in use: nothing written.
    ctx->pht[0].scale = 0;
    // A marker value no successful projection into the photo could leave, used to prove that the
    // early return does not touch the observation.
    o.u = -7.0;
    EXPECT_EQ(vexa_project(ctx.get(), &block.points[0], &o), 0);
    EXPECT_EQ(o.u, -7.0);
    ctx->poscfg.usepos = 1;
    EXPECT_EQ(vexa_project(ctx.get(), &block.points[0], &o), 1);
    // No photo has id 9, so the lookup fails before any orientation is chosen.
    o.iphoto = 9;
    EXPECT_EQ(vexa_project(ctx.get(), &block.points[0], &o), 0);
}

TEST(VexaRescale, UsableBarsOnlyDecideTheFactor)
{
    struct Bar {
        int left, right;
        double length;
    };
    // Each case with a result has the same single usable bar, 10 given against 5 measured, so the
    // factor stays 2 whatever unusable bar is added. If such a bar entered the weights, the factor
    // would drop below 2.
    struct Case {
        const char *name;
        std::vector<Bar> bars;
        int expected;  // bars used; 2x scale when non-zero
    };
    // Points 1 and 2 lie 5 apart; point 4 has no coordinates.
    const Case cases[] = {
        {"one bar", {{1, 2, 10.0}}, 1},
        {"plus a bar to a point without coordinates", {{1, 2, 10.0}, {1, 4, 10.0}}, 1},
        {"plus a zero-length bar", {{1, 2, 10.0}, {2, 3, 0.0}}, 1},
        {"plus a bar between coinciding points", {{1, 2, 10.0}, {3, 5, 4.0}}, 1},
        {"nothing usable", {{1, 4, 10.0}}, 0},
        {"no bars", {}, 0},
    };
    for (const Case &c : cases) {
        varelto::test::Context ctx;
        // Points 1 and 2 form a 3-4-5 triangle, hence the distance 5. Points 3 and 5 coincide,
        // which gives the bar with measured length zero.
        const double xyz[5][3] = {{0, 0, 0}, {3, 4, 0}, {10, 2, 1}, {7, 7, 7}, {10, 2, 1}};
        for (int i = 0; i < 5; ++i) {
            wpt_t w{};
            w.type = 4;
            w.x = xyz[i][0], w.y = xyz[i][1], w.z = xyz[i][2];
            w.m = 0.01, w.mx = 0.02, w.my = 0.03, w.mz = 0.04;
            // Index 3 is point 4; it keeps its x, y and z but is marked as having no coordinates.
            w.coord = i != 3;
            vexa_insert_wpt(ctx.get(), &w);
        }
        pht_t p{};
        p.scale = 1;
        p.ori.xs = 4.0, p.ori.ys = 3.0, p.ori.zs = 50.0, p.ori.kapa = 0.2;
        vexa_insert_pht(ctx.get(), &p);
        for (const Bar &b : c.bars)
            vexa_insert_scale(ctx.get(), b.left, b.right, b.length);
        // Copies, because the call changes points and photos in place.
        const wpt_t before1 = ctx->wpt[0], before3 = ctx->wpt[2];
        const exori_t ori = ctx->pht[0].ori;
        EXPECT_EQ(vexa_rescale(ctx.get()), c.expected) << c.name;
        const double f = c.expected ? 2.0 : 1.0;
        // Distances are compared and not coordinates, since the block is scaled about its centroid
        // and all points move. A similarity multiplies every distance by the same factor,
        // including the one from photo to point further down.
        EXPECT_NEAR(dist(ctx->wpt[0], ctx->wpt[1]), 5.0 * f, 1e-12) << c.name;
        EXPECT_NEAR(dist(ctx->wpt[0], ctx->wpt[2]), dist(before1, before3) * f, 1e-12) << c.name;
        wpt_t centre_to_photo{};
        centre_to_photo.x = ctx->pht[0].ori.xs, centre_to_photo.y = ctx->pht[0].ori.ys;
        centre_to_photo.z = ctx->pht[0].ori.zs;
        wpt_t old_photo{};
        old_photo.x = ori.xs, old_photo.y = ori.ys, old_photo.z = ori.zs;
        EXPECT_NEAR(dist(centre_to_photo, ctx->wpt[0]), dist(old_photo, before1) * f, 1e-9) << c.name;
        // An angle must come through unchanged even when the block doubles in size.
        EXPECT_EQ(ctx->pht[0].ori.kapa, 0.2);
        EXPECT_NEAR(ctx->wpt[0].m, 0.01 * f, 1e-15);
        EXPECT_NEAR(ctx->wpt[0].mz, 0.04 * f, 1e-15);
        EXPECT_EQ(ctx->wpt[3].x, 7.0) << "point without coordinates stays";
    }
}

TEST(VexaPredictCtrl, ShiftRotationAndSimilarity)
{
    varelto::test::Context ctx;
    // Block = ground turned by 90 degrees about z, shifted; not scaled.
    auto to_block = [](double gx, double gy, double gz, double *b) {
        // A turn by +90 degrees takes (gx, gy) to (-gy, gx): ground (10, 20, 1) becomes block (80,
        // -40, 8).
        b[0] = -gy + 100.0, b[1] = gx - 50.0, b[2] = gz + 7.0;
    };
    const double ground[5][3] = {{10, 20, 1}, {40, 25, 2}, {15, 60, 3}, {50, 50, 4}, {30, 30, 5}};
    for (int i = 0; i < 5; ++i) {
        wpt_t w{};
        w.type = 3;
        double b[3];
        to_block(ground[i][0], ground[i][1], ground[i][2], b);
        w.x = b[0], w.y = b[1], w.z = b[2];
        // The block coordinates are filled in already but marked as not measured; setting coord
        // later is enough to make a point count.
        w.coord = 0;
        const int id = vexa_insert_wpt(ctx.get(), &w);
        char name[16];
        std::snprintf(name, sizeof name, "GCP%d", id);
        vexa_insert_ctrl(ctx.get(), id, name, 2, ground[i][0], ground[i][1], ground[i][2]);
    }
    // The fifth point is never marked as measured, so its own earlier predictions do not feed into
    // the later ones.
    wpt_t *target = &ctx->wpt[4];
    double want[3];
    to_block(ground[4][0], ground[4][1], ground[4][2], want);

    // No measured control: the ground coordinates as they are.
    ASSERT_EQ(vexa_predict_ctrl(ctx.get(), target), 1);
    EXPECT_DOUBLE_EQ(target->x, 30.0);
    // One measured: shift by its block-minus-ground offset.
    ctx->wpt[0].coord = 1;
    ASSERT_EQ(vexa_predict_ctrl(ctx.get(), target), 1);
    // One point gives no rotation, so x is 80 - 10 + 30 = 100 and not the true 70. Height is
    // unaffected by a turn about z, which is why z already agrees.
    EXPECT_NEAR(target->x, ctx->wpt[0].x - 10.0 + 30.0, 1e-9);
    EXPECT_NEAR(target->z, want[2], 1e-9);
    // Two and more: the rotation is found.
    for (int measured : {2, 4}) {
        // Two points take the branch with the turn about z, four the similarity from
        // cal_transform_direct. Both must arrive at the same place, because the block is turned
        // about z and not scaled.
        for (int i = 0; i < measured; ++i)
            ctx->wpt[i].coord = 1;
        ASSERT_EQ(vexa_predict_ctrl(ctx.get(), target), 1) << measured;
        EXPECT_NEAR(target->x, want[0], 1e-6) << measured;
        EXPECT_NEAR(target->y, want[1], 1e-6) << measured;
        EXPECT_NEAR(target->z, want[2], 1e-6) << measured;
    }
    // A reference point and a point without definition are not predicted.
    ctx->ctrl[4].type = 3;
    EXPECT_EQ(vexa_predict_ctrl(ctx.get(), target), 0);
    wpt_t loose{};
    loose.id = 99;
    // No control point refers to id 99, so there are no ground coordinates to start from.
    EXPECT_EQ(vexa_predict_ctrl(ctx.get(), &loose), 0);
}

TEST(VexaValidateCameraDimensions, SharedSizesAndCalibrations)
{
    struct Case {
        const char *name;
        int w2, h2;       // second photo's size
        int calib_width;  // 0: not set
        int expected;
    };
    const Case cases[] = {
        {"consistent, sizes adopted", 4000, 3000, 0, 1},
        {"turned photo on a shared camera", 3000, 4000, 0, 0},
        {"calibration of another size", 4000, 3000, 5000, 0},
        {"empty photo", 0, 3000, 0, 0},
    };
    for (const Case &c : cases) {
        varelto::test::Context ctx;
        // The context has no camera yet, which is refused on its own.
        EXPECT_EQ(vexa_validate_camera_dimensions(ctx.get()), 0);
        cam_t cam{};
        std::strcpy(cam.name, "c");
        cam.calib.width = c.calib_width;
        const int icam = vexa_insert_cam_direct(ctx.get(), &cam);
        for (int k = 0; k < 2; ++k) {
            pht_t p{};
            p.icam = icam;
            // The first photo is always 4000 x 3000; only the second varies, and both use the same
            // camera.
            p.width = k ? c.w2 : 4000, p.height = k ? c.h2 : 3000;
            vexa_insert_pht(ctx.get(), &p);
        }
        EXPECT_EQ(vexa_validate_camera_dimensions(ctx.get()), c.expected) << c.name;
        if (c.expected) {
            // Neither size was set on the camera in the passing case, so these values can only
            // have been taken over from the photos.
            EXPECT_EQ(ctx->cam[0].nominal.width, 4000);
            EXPECT_EQ(ctx->cam[0].calib.height, 3000);
        }
    }
    varelto::test::Context ctx;
    cam_t cam{};
    // Everything else is consistent, so the one NaN among the nominal parameters must cause the
    // refusal.
    cam.nominal.k1 = NAN;
    pht_t p{};
    p.icam = vexa_insert_cam_direct(ctx.get(), &cam);
    p.width = p.height = 100;
    vexa_insert_pht(ctx.get(), &p);
    EXPECT_EQ(vexa_validate_camera_dimensions(ctx.get()), 0);
}

TEST(VexaRemoveOutlierWpt, ResidualAgainstThreeTolerances)
{
    // Two 6000-pixel photos: T / j = 12, limit 36 pixels.
    struct Case {
        double residual;
        int state;
        int kept;
    };
    // A residual of 10 is within the limit and 40 is beyond it. In the third case the residual is
    // small, but state 2 keeps both observations from counting, and a point without two counted
    // observations is dropped.
    const Case cases[] = {{10.0, 1, 1}, {40.0, 1, 0}, {10.0, 2, 0}};
    for (const Case &c : cases) {
        varelto::test::Context ctx;
        for (int k = 0; k < 2; ++k) {
            pht_t p{};
            p.width = 6000, p.height = 4000, p.scale = 1;
            vexa_insert_pht(ctx.get(), &p);
        }
        const int id = ctx.add_point({1, 2});
        wpt_t *w = vexa_get_wpt(ctx.get(), id);
        w->coord = 1;
        // The other residual component stays zero and both photos get the same value, so the rms
        // equals c.residual.
        for (int k = 0; k < 2; ++k)
            w->xpt[k].u1 = c.residual, w->xpt[k].sfm_state = c.state;
        // One observation is too few whatever its residual, so this point loses its coordinates in
        // every case.
        const int single = ctx.add_point({1});
        vexa_get_wpt(ctx.get(), single)->coord = 1;
        // The result is the number of points, 2, also when one or both lost their coordinates.
        EXPECT_EQ(vexa_remove_outlier_wpt(ctx.get()), 2);
        EXPECT_EQ(vexa_get_wpt(ctx.get(), id)->coord, c.kept) << c.residual;
        EXPECT_EQ(vexa_get_wpt(ctx.get(), single)->coord, 0);
        // Photo 1 still lists both points: removal takes the coordinates, not the observations.
        EXPECT_EQ(ctx->pht[0].nvis, 2);
    }
}

}  // namespace
}  // namespace varelto::orientation
