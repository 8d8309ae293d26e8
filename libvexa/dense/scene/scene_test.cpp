// Which photos, cameras and tie points of a project enter the scene.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/testing/store_fixture.h"
#include "dense/scene/scene.h"
#include "vexa/cameras.h"

namespace varelto::mvs {
namespace {

using varelto::test::Context;

// The principal point and all but the last of the trailing terms are non-zero, so a test can tell
// what the scene keeps from what it zeroes. Returns the new camera's id, which photos refer to.
int add_camera(vexa_t *ctx, int width = 800, int height = 600)
{
    cam_t cam{};
    cam.calib = {width, height, 700, 710, 0.004, 3.5, -2.25, 1e-3, -2e-3, -0.1, 0.05, -0.01, 0.002, 0};
    cam.nominal = cam.calib;
    return vexa_insert_cam_direct(ctx, &cam);
}

// The path number is the photo count before the insert plus one, so photos added in turn get
// distinct paths: /photos/1.jpg, /photos/2.jpg. The last value of ori, 0.5, is the one that comes
// back as the scene image's rms.
int add_photo(vexa_t *ctx, int camera, int scale, double x, double y, double z, int width = 800)
{
    pht_t p{};
    std::snprintf(p.path, sizeof p.path, "/photos/%d.jpg", ctx->npht + 1);
    p.width = width;
    p.height = 600;
    p.icam = camera;
    p.scale = scale;
    p.ori = {x, y, z, 0.1, -0.2, 0.3, 0.5};
    return vexa_insert_pht(ctx, &p);
}

// Observation values are derived from the photo id so that a result can be traced to its photo:
// photo 2 gives id 20, u 2.25 and v 2.5. Passing coord 0 makes a point without a position.
void add_scene_point(vexa_t *ctx, std::initializer_list<int> photos, int coord = 1)
{
    wpt_t w{};
    w.type = 5;
    w.coord = coord;
    w.x = 1, w.y = 2, w.z = 3;
    const int id = vexa_insert_wpt(ctx, &w);
    for (int photo : photos) {
        xpt_t x{};
        x.iphoto = photo;
        x.id = 10 * photo;
        x.u = photo + 0.25;
        x.v = photo + 0.5;
        // The observation goes to the context's record, looked up by id, not to the local w.
        vexa_add_xpt2wpt(vexa_get_wpt(ctx, id), &x);
    }
}

TEST(Scene, MembershipOfPhotosCamerasAndPoints)
{
    Context ctx;
    const int cam = add_camera(ctx.get());
    struct Case {
        int scale;
        double x, y, z;
        int width;
        int camera;
        bool member;
    };
    // Rows 1, 3 and 6 are members and become scene images 0, 1 and 2; the checks below rely on
    // this order.
    const Case cases[] = {
        {0, 0, 0, 0, 800, cam, false},     // no orientation
        {1, 0, 0, 0, 800, cam, true},      // oriented at the origin
        {-1, 5, 6, 7, 800, cam, false},    // failed resection
        {0, 0, 0, 7, 800, cam, true},      // pose set without adjustment
        {1, 5, 6, 7, 0, cam, false},       // no size
        {1, 5, 6, 7, 800, cam + 9, false}, // unknown camera
        {2, 5, 6, 7, 800, cam, true},
    };
    std::vector<int> ids;
    for (const Case &c : cases) ids.push_back(add_photo(ctx.get(), c.camera, c.scale, c.x, c.y, c.z, c.width));

    add_scene_point(ctx.get(), {ids[0], ids[1], ids[3]});  // two of three observations in scene images
    add_scene_point(ctx.get(), {ids[0], ids[1]});          // one left: dropped
    add_scene_point(ctx.get(), {ids[1], ids[3]}, 0);       // no position: dropped
    // Photo ids[2] has the failed resection, so the observations in images 2 and 0 remain.
    add_scene_point(ctx.get(), {ids[6], ids[2], ids[1]});

    Scene scene;
    // The plain build must leave the points empty; the second build then refills the same scene
    // object.
    build_scene(scene, ctx.get());
    EXPECT_EQ(scene.owner, ctx.get());
    EXPECT_TRUE(scene.points.empty());
    build_scene_with_points(scene, ctx.get());
    size_t image = 0;
    // k walks the photos and image the scene: k = 1, 3, 6 pair with image 0, 1, 2.
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        if (!cases[k].member) continue;
        ASSERT_LT(image, scene.images.size());
        const SceneImage &im = scene.images[image++];
        EXPECT_EQ(im.photo_id, ids[k]);
        EXPECT_EQ(im.photo_index, int(k));
        EXPECT_EQ(im.camera_id, cam);
        EXPECT_EQ(im.camera_index, 0);
        EXPECT_STREQ(im.path, ctx->pht[k].path);
        // Compares addresses, as the scene must point into the photo record and not hold a copy.
        EXPECT_EQ(im.path, ctx->pht[k].path);
        EXPECT_EQ(im.xs, cases[k].x);
        EXPECT_EQ(im.kapa, 0.3);
        EXPECT_EQ(im.rms, 0.5);
    }
    // Catches surplus images at the end, which the loop would not reach.
    EXPECT_EQ(image, scene.images.size());

    ASSERT_EQ(scene.points.size(), 2u);
    const SparsePoint &p = scene.points[0];
    ASSERT_EQ(p.observations.size(), 2u);
    EXPECT_EQ(p.observations[0].photo_id, ids[1]);
    EXPECT_EQ(p.observations[0].image_index, 0);
    EXPECT_EQ(p.observations[0].observation_id, 10 * ids[1]);
    EXPECT_EQ(p.observations[0].u, ids[1] + 0.25);
    EXPECT_EQ(p.observations[1].image_index, 1);
    // Observations keep the order they were added in, so ids[6] comes first although its image is
    // last.
    EXPECT_EQ(scene.points[1].observations[0].image_index, 2);
    EXPECT_TRUE(scene.is_valid());
}

// Both cameras stay in the scene, but the photo's camera id resolves to the later one, index 1,
// recognisable by its width of 1200.
TEST(Scene, CameraKeepsPrincipalPointAndTheLaterOfTwoIds)
{
    Context ctx;
    const int first = add_camera(ctx.get(), 800);
    add_camera(ctx.get(), 1200);
    ctx->cam[1].id = first;  // two cameras under one id
    add_photo(ctx.get(), first, 1, 1, 2, 3);
    Scene scene;
    build_scene(scene, ctx.get());
    ASSERT_EQ(scene.cameras.size(), 2u);
    ASSERT_EQ(scene.images.size(), 1u);
    EXPECT_EQ(scene.images[0].camera_index, 1);

    const SceneCamera &c = scene.cameras[1];
    EXPECT_EQ(c.width, 1200);
    EXPECT_EQ(c.io.width, 1200);
    EXPECT_EQ(c.io.fx, 700);
    EXPECT_EQ(c.io.fy, 710);
    EXPECT_EQ(c.io.px, 0.004);
    EXPECT_EQ(c.io.cx, 3.5);    // the undistorted photos keep the principal point
    EXPECT_EQ(c.io.cy, -2.25);
    // The source calibration has non-zero distortion terms, so zeros here show that the scene
    // cleared them.
    for (double term : {c.io.p1, c.io.p2, c.io.k1, c.io.k2, c.io.k3, c.io.k4}) EXPECT_EQ(term, 0.0);
    EXPECT_FALSE(scene.is_valid());  // one image, no points
}

// The scene is filled beforehand, so leftovers from an earlier build would show.
TEST(Scene, NullContextGivesAnEmptyScene)
{
    Scene scene;
    scene.tiles = 4;
    scene.images.resize(3);
    build_scene_with_points(scene, nullptr);
    EXPECT_EQ(scene.owner, nullptr);
    EXPECT_TRUE(scene.images.empty());
    EXPECT_EQ(scene.tiles, 0);
    EXPECT_FALSE(scene.is_valid());
}

}  // namespace
}  // namespace varelto::mvs
