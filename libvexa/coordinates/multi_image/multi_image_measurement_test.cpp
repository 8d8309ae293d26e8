// Multi-image measurement: projection matrices against the collinearity
// kernel, the selection of photos, re-intersection and prediction on a
// synthetic block and on block-small's control points.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/coordinates.h"
#include "vexa/geometry.h"

namespace {

using varelto::test::Context;

// A measurement released at the end of the test.
struct Measurement {
    meas2d_t m{};
    ~Measurement() { meas2d_end(&m); }
    meas2d_t *operator->() { return &m; }
    meas2d_t *get() { return &m; }
};

int add_camera(vexa_t *ctx, const cam_param_t &p)
{
    cam_t cam{};
    cam.nominal = cam.calib = p;
    return vexa_insert_cam_direct(ctx, &cam);
}

int add_photo(Context &ctx, int icam, const exori_t &ori, int scale = 1)
{
    const cam_t *cam = vexa_get_cam(ctx.get(), icam);
    const int id = ctx.add_photo();
    pht_t *ph = vexa_get_pht(ctx.get(), id);
    ph->icam = icam;
    ph->width = cam->calib.width;
    ph->height = cam->calib.height;
    ph->ori = ori;
    ph->scale = scale;
    return id;
}

cam_param_t plain_camera()
{
    cam_param_t c{};
    c.width = 1000;
    c.height = 800;
    c.fx = c.fy = 800.0;
    return c;
}

// Twelve nadir photos 100 m above the origin, photo k offset so that the
// origin appears (10 + 20 k) px right of and 5 k px below its image centre:
// the distance from the centre grows with k.
std::vector<int> twelve_photos(Context &ctx)
{
    const int icam = add_camera(ctx.get(), plain_camera());
    std::vector<int> ids;
    for (int k = 0; k < 12; ++k) {
        // With R = I the origin maps to u = 500 - 800 xs / 100, v = 400 + 800 ys / 100.
        const double du = 10.0 + 20.0 * k, dv = 5.0 * k;
        ids.push_back(add_photo(ctx, icam, exori_t{-du / 8.0, dv / 8.0, 100.0, 0, 0, 0, 0}));
    }
    return ids;
}

TEST(MultiImageMeasurement, ProjectionMatrixMatchesTheCollinearityKernel)
{
    Context ctx;
    cam_param_t cam = plain_camera();
    cam.cx = 12.5;
    cam.cy = -7.25;
    cam.fx = 810.0;
    cam.k1 = -0.1;  // distortion is not part of the matrices
    const int icam = add_camera(ctx.get(), cam);
    const exori_t ori{3.0, -4.0, 120.0, 0.05, -0.08, 1.2, 0};
    const int oriented = add_photo(ctx, icam, ori);
    add_photo(ctx, icam, ori, 0);                          // not oriented: no view
    const int failed = add_photo(ctx, icam, ori, -1);      // failed resection: still a view

    Measurement m;
    ASSERT_EQ(meas2d_begin(m.get(), ctx.get()), 1);
    ASSERT_EQ(m->nview, 2);
    EXPECT_EQ(m->views[0].id, oriented);
    EXPECT_EQ(m->views[1].id, failed);
    EXPECT_EQ(m->views[0].width, 1000);

    cam_param_t plain = cam;
    plain.k1 = 0.0;
    const double X[3] = {10.0, 5.0, 2.0};
    ASSERT_EQ(meas2d_set_positon(m.get(), X), 2);
    wpt_t w{};
    w.x = X[0], w.y = X[1], w.z = X[2];
    xpt_t expected{};
    projection(&plain, &ori, &w, &expected);
    double uv[2] = {0, 0};
    ASSERT_EQ(meas2d_projection(m.get(), oriented, X, uv), 1);
    EXPECT_NEAR(uv[0], expected.u, 1e-9);
    EXPECT_NEAR(uv[1], expected.v, 1e-9);
    EXPECT_NEAR(m->obs[0][0], expected.u, 1e-9);
    EXPECT_EQ(m->obs[0][2], 0.0);
}

TEST(MultiImageMeasurement, SelectsTheNineNearestTheirImageCentres)
{
    Context ctx;
    const std::vector<int> ids = twelve_photos(ctx);
    Measurement m;
    ASSERT_EQ(meas2d_begin(m.get(), ctx.get()), 1);
    ASSERT_EQ(m->nview, 12);
    const double origin[3] = {0, 0, 0};
    ASSERT_EQ(meas2d_set_positon(m.get(), origin), 9);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(m->views[m->sel[k]].id, ids[k]) << k;
        EXPECT_NEAR(m->obs[k][0], 500.0 + 10.0 + 20.0 * k, 1e-9);
        EXPECT_NEAR(m->obs[k][1], 400.0 + 5.0 * k, 1e-9);
    }
    double uv[2] = {-1, -1};
    EXPECT_EQ(meas2d_projection(m.get(), ids[10], origin, uv), 0);  // not selected
    EXPECT_EQ(uv[0], -1.0);

    // A point exactly on the left border of the only photo that could see
    // it, and one behind every camera, select nothing.
    Context lone;
    const int icam = add_camera(lone.get(), plain_camera());
    add_photo(lone, icam, exori_t{62.5, 0, 100.0, 0, 0, 0, 0});  // the origin at u = 0
    Measurement b;
    ASSERT_EQ(meas2d_begin(b.get(), lone.get()), 1);
    EXPECT_EQ(meas2d_set_positon(b.get(), origin), 0);
    const double just_inside[3] = {0.01, 0, 0};
    EXPECT_EQ(meas2d_set_positon(b.get(), just_inside), 1);
    const double above[3] = {62.5, 0, 200.0};
    EXPECT_EQ(meas2d_set_positon(b.get(), above), 0);
    EXPECT_EQ(meas2d_adjust(b.get(), 1, 10.0, 10.0), 0);
}

TEST(MultiImageMeasurement, AdjustReintersectsAndPredictsTheOthers)
{
    Context ctx;
    const std::vector<int> ids = twelve_photos(ctx);
    Measurement m;
    ASSERT_EQ(meas2d_begin(m.get(), ctx.get()), 1);
    const double truth[3] = {1.5, -2.0, 3.0};
    const double start[3] = {0, 0, 0};
    ASSERT_EQ(meas2d_set_positon(m.get(), start), 9);

    double uv0[2], uv4[2], uv8[2];
    ASSERT_EQ(meas2d_projection(m.get(), ids[0], truth, uv0), 1);
    ASSERT_EQ(meas2d_projection(m.get(), ids[4], truth, uv4), 1);
    ASSERT_EQ(meas2d_projection(m.get(), ids[8], truth, uv8), 1);

    // One measurement (or a photo that is not selected) is not enough.
    EXPECT_EQ(meas2d_adjust(m.get(), ids[0], uv0[0] + 30.0, uv0[1]), 0);
    EXPECT_EQ(meas2d_adjust(m.get(), ids[11], 1.0, 1.0), 0);
    EXPECT_EQ(m->pos[0], 0.0);
    EXPECT_EQ(m->obs[0][2], 1.0);

    // Measuring photo 0 again replaces its wrong observation (still one).
    ASSERT_EQ(meas2d_adjust(m.get(), ids[0], uv0[0], uv0[1]), 0);
    EXPECT_EQ(m->obs[0][0], uv0[0]);
    ASSERT_EQ(meas2d_adjust(m.get(), ids[8], uv8[0], uv8[1]), 1);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(m->pos[a], truth[a], 1e-6);
    EXPECT_NEAR(m->obs[4][0], uv4[0], 1e-6);  // re-predicted
    EXPECT_NEAR(m->obs[4][1], uv4[1], 1e-6);
    EXPECT_EQ(m->obs[4][2], 0.0);
    EXPECT_EQ(m->obs[8][2], 1.0);

    // A new position clears the measurements.
    ASSERT_EQ(meas2d_set_positon(m.get(), start), 9);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(m->obs[k][2], 0.0);
    EXPECT_EQ(m->pos[0], 0.0);

    // Rays of two neighbouring photos meet at less than 2 degrees.
    ASSERT_EQ(meas2d_adjust(m.get(), ids[0], uv0[0], uv0[1]), 0);
    ASSERT_EQ(meas2d_adjust(m.get(), ids[1], m->obs[1][0], m->obs[1][1]), 0);
    EXPECT_EQ(m->pos[2], 0.0);

    ASSERT_EQ(meas2d_end(m.get()), 1);
    EXPECT_EQ(m->views, nullptr);
    EXPECT_EQ(m->nview, 0);
    EXPECT_EQ(m->ctx, nullptr);
}

// The projection matrices describe the distortion-free image, so the
// intersection must not apply any lens model either: a fisheye camera's
// photos re-intersect their own predictions exactly.
TEST(MultiImageMeasurement, FisheyePhotosIntersectWithoutTheirLensModel)
{
    Context ctx;
    cam_param_t fisheye = plain_camera();
    fisheye.type = 1;
    fisheye.k1 = 0.02;
    fisheye.k4 = -0.002;
    const int icam = add_camera(ctx.get(), fisheye);
    const int a = add_photo(ctx, icam, exori_t{-20.0, 0, 100.0, 0, 0, 0, 0});
    const int b = add_photo(ctx, icam, exori_t{25.0, 10.0, 100.0, 0, 0, 0.3, 0});
    Measurement m;
    ASSERT_EQ(meas2d_begin(m.get(), ctx.get()), 1);
    const double truth[3] = {3.0, 4.0, 5.0}, start[3] = {0, 0, 0};
    ASSERT_EQ(meas2d_set_positon(m.get(), start), 2);
    double uva[2], uvb[2];
    ASSERT_EQ(meas2d_projection(m.get(), a, truth, uva), 1);
    ASSERT_EQ(meas2d_projection(m.get(), b, truth, uvb), 1);
    ASSERT_EQ(meas2d_adjust(m.get(), a, uva[0], uva[1]), 0);
    ASSERT_EQ(meas2d_adjust(m.get(), b, uvb[0], uvb[1]), 1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(m->pos[k], truth[k], 1e-6);
}

// Every control point of block-small, re-intersected from its observations
// (undistorted with the true camera) in the photos the measurement selects.
TEST(MultiImageMeasurement, ReintersectsBlockSmallControlPoints)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = varelto::test::shared_data_dir() / "block-small";
    varelto::truth::Block block;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(dir, block, error)) << error;
    std::vector<varelto::truth::Control> controls;
    ASSERT_TRUE(varelto::truth::read_control(dir / "gcp.ctrl", controls, error)) << error;
    ASSERT_FALSE(controls.empty());

    Context ctx;
    varelto::truth::fill_oriented_project(ctx.get(), block, 3, static_cast<int>(block.points.size()));
    const cam_param_t cam = vexa_get_cam(ctx.get(), ctx->pht[0].icam)->calib;
    Measurement m;
    ASSERT_EQ(meas2d_begin(m.get(), ctx.get()), 1);
    ASSERT_EQ(m->nview, static_cast<int>(block.images.size()));

    for (const auto &c : controls) {
        SCOPED_TRACE(c.name);
        const double start[3] = {c.X[0] + 0.7, c.X[1] - 0.4, c.X[2] + 1.0};
        ASSERT_GE(meas2d_set_positon(m.get(), start), 2);
        int measured = 0;
        for (const auto &o : c.observations) {
            // Undistorted image plane (y up, about the principal point), then
            // the pixel of the distortion-free image.
            xpt_t in{}, out{};
            in.u = o.u;
            in.v = o.v;
            inner_orientation(&cam, &in, &out, 2);
            const double u = out.u + cam.width / 2.0 + cam.cx, v = cam.height / 2.0 - cam.cy - out.v;
            if (meas2d_adjust(m.get(), o.photo, u, v)) ++measured;
        }
        ASSERT_GE(measured, 1);
        EXPECT_NEAR(m->pos[0], c.X[0], 1e-3);
        EXPECT_NEAR(m->pos[1], c.X[1], 1e-3);
        EXPECT_NEAR(m->pos[2], c.X[2], 1e-3);
    }
}

}  // namespace
