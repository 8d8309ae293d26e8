// The dense driver's early exits on projects it cannot work on, and the
// fusion settings it derives from the project.
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "dense/driver/dense_driver.h"
#include "vexa/cameras.h"
#include "vexa/densestore.h"

namespace varelto::mvs {
namespace {

using testing::HasSubstr;
using testing::Not;

int add_driver_camera(vexa_t *ctx)
{
    cam_t cam{};
    cam.calib = {800, 600, 700, 700, 0.004, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    cam.nominal = cam.calib;
    return vexa_insert_cam_direct(ctx, &cam);
}

int add_driver_photo(vexa_t *ctx, int camera, double x)
{
    pht_t p{};
    // The number is one more than the photos already present, which gives each added photo a path
    // of its own.
    std::snprintf(p.path, sizeof p.path, "/photos/%d.jpg", ctx->npht + 1);
    p.width = 800, p.height = 600;
    p.icam = camera;
    p.scale = 1;
    p.ori = {x, 0, 50, 0, 0, 0, 0};
    return vexa_insert_pht(ctx, &p);
}

void add_driver_point(vexa_t *ctx, double x, std::initializer_list<int> photos)
{
    wpt_t w{};
    w.type = 5;
    w.coord = 1;
    w.x = x, w.y = 0, w.z = 0;
    const int id = vexa_insert_wpt(ctx, &w);
    for (int photo : photos) {
        xpt_t o{};
        o.iphoto = photo;
        // Combines photo and point: point 3 in photo 2 gets 203. The ids stay distinct as long as
        // point ids are below 100.
        o.id = 100 * photo + id;
        o.u = 400, o.v = 300;
        vexa_add_xpt2wpt(vexa_get_wpt(ctx, id), &o);
    }
}

TEST(DenseDriver, StopsBeforeWorkThatCannotSucceed)
{
    // `configured` tells how far a run got. The options are set after the scene check and before
    // the reference views, so their log line separates the two exits.
    struct Case {
        const char *what;
        int photos, points;
        const char *says;
        bool configured;
    } cases[] = {
        {"one oriented photo", 1, 5, "Tessio-like dense: invalid scene, aborting\n", false},
        {"three sparse points per photo", 2, 3, "Tessio-like dense: no reference views, aborting\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        varelto::test::Context ctx;
        const int cam = add_driver_camera(ctx.get());
        // With one photo the second id stays 0 and is not used, as the points then list just the
        // first.
        int ids[2] = {};
        // Photos stand 10 units apart along x, so the two-photo case has a real baseline.
        for (int i = 0; i < c.photos; ++i) ids[i] = add_driver_photo(ctx.get(), cam, 10.0 * i);
        for (int k = 0; k < c.points; ++k)
            add_driver_point(ctx.get(), k, c.photos == 1 ? std::initializer_list<int>{ids[0]}
                                                   : std::initializer_list<int>{ids[0], ids[1]});
        testing::internal::CaptureStderr();
        // Goes through the engine's entry point, not gen_dense directly, and the capture is opened
        // just before it so that the log holds this run alone.
        EXPECT_EQ(vexa_gen_dense(ctx.get()), 0);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr(c.says));
        if (c.configured) {
            EXPECT_THAT(log, HasSubstr("configuring depth options"));
        } else {
            EXPECT_THAT(log, Not(HasSubstr("configuring depth options")));
        }
        // Both exits come before the tile stage, so fusion must not be announced in either case.
        EXPECT_THAT(log, Not(HasSubstr("starting fusion")));
    }
}

TEST(DenseDriver, FusionSettingsFollowTheProject)
{
    // Inputs first, expected settings after them. The rows cover a minimum below, at and above 2,
    // a neighbour count of 0 that falls back to 32, and a count of 1 whose cache of 3 is raised to
    // 4.
    struct Case {
        int minimg, fusion_neighbors;
        int min_support, max_support, cache_capacity;
    } cases[] = {
        {1, 32, 2, 32, 34}, {2, 32, 2, 32, 34}, {3, 32, 3, 32, 34}, {5, 0, 5, 32, 34}, {3, 1, 3, 1, 4},
    };
    for (const Case &c : cases) {
        varelto::test::Context ctx;
        ctx->featcfg.minimg = c.minimg;
        DepthOptions o;
        o.max_fusion_neighbors = c.fusion_neighbors;
        const FusionOptions f = dense_fusion_options(ctx.get(), o);
        EXPECT_EQ(f.min_support, c.min_support) << c.minimg;
        EXPECT_EQ(f.max_support, c.max_support) << c.fusion_neighbors;
        EXPECT_EQ(f.cache_capacity, c.cache_capacity) << c.fusion_neighbors;
        // The cost limit is passed through from the options, here with their default value.
        EXPECT_FLOAT_EQ(f.max_cost, o.ncc_threshold_keep);
    }
}

}  // namespace
}  // namespace varelto::mvs
