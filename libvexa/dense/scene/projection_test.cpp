// Projection and viewing rays of the scene cameras: round trips on a ring of
// cameras around a box, and the edge cases of the projection.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dense/scene/projection.h"
#include "dense/testing/ring_scene.h"

namespace varelto::mvs {
namespace {

// Where the ray first meets the box (through its face planes).
bool projected_hit_box(const test::Box &box, const double origin[3], const double dir[3], double hit[3])
{
    // Infinity stands for no hit so far; hit is written only when a nearer point turns up, so it
    // is left untouched when the result is false.
    double best = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; ++axis)
        for (double side : {-1.0, 1.0}) {
            double q[3] = {0, 0, 0}, n[3] = {0, 0, 0}, p[3];
            // q is the centre of one face and n its outward normal: axis 0 with side -1 gives the
            // plane through (-half[0], 0, 0) with normal (-1, 0, 0).
            q[axis] = side * box.half[axis];
            n[axis] = side;
            // A face plane has no edges, so a point on it counts only if the box contains it. Rays
            // parallel to the plane or leading away from it are already refused by
            // intersect_ray_plane.
            if (!intersect_ray_plane(origin, dir, q, n, p) || !box.contains(p)) continue;
            const double t = std::hypot(p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]);
            // A ray through the box crosses its surface on the way in and on the way out; keeping
            // the smallest distance picks the entry.
            if (t < best) best = t, hit[0] = p[0], hit[1] = p[1], hit[2] = p[2];
        }
    return std::isfinite(best);
}

// Every 4th pixel (and an off-grid position beside it) of every camera:
// pixel -> ray -> point on the box -> pixel, and the distance back; and
// pixel -> point at a fixed depth -> pixel over the whole image.
TEST(Projection, RingAroundABoxRoundTrips)
{
    const Scene scene = test::ring_scene();
    const test::Box box;
    const std::vector<ViewCamera> views = make_view_cameras(scene);
    for (size_t i = 0; i < scene.images.size(); ++i) {
        SCOPED_TRACE(i);
        const SceneImage &im = scene.images[i];
        const SceneCamera &cam = scene.cameras[size_t(im.camera_index)];
        const ViewCamera &view = views[i];
        // Counted per camera, so that one whose rays all miss the box cannot pass with its worst
        // errors still at zero.
        int hits = 0;
        double worst_pixel = 0, worst_distance = 0, worst_point = 0;
        // Starting at -3 puts some positions outside the image, where the round trip must hold as
        // well because the projection does not check bounds.
        for (int y = -3; y < im.height; y += 4)
            for (int x = -3; x < im.width; x += 4)
                for (double off : {0.0, 0.371}) {
                    // The two axes get different fractions: from x = 1, y = 5 the second pass
                    // tests (1.371, 5.742).
                    const double pixel[2] = {x + off, y + 2 * off};
                    double origin[3], dir[3], hit[3], at[3], seen[2], depth;
                    ASSERT_TRUE(pixel_ray(cam, im, pixel, origin, dir));
                    // Unit length is what makes the depth along the ray a distance in world units.
                    EXPECT_NEAR(std::hypot(dir[0], dir[1], dir[2]), 1.0, 1e-15);
                    // Out to the image corners, where the fisheye bends most.
                    ASSERT_TRUE(view.backproject(pixel, 7.5, at));
                    ASSERT_TRUE(view.project(at, seen, &depth));
                    worst_pixel = std::max({worst_pixel, std::fabs(seen[0] - pixel[0]), std::fabs(seen[1] - pixel[1])});
                    // A miss is no failure: the round trip at fixed depth above has already tested
                    // this pixel.
                    if (!projected_hit_box(box, origin, dir, hit)) continue;
                    ++hits;
                    double back[2], distance;
                    ASSERT_TRUE(view.project(hit, back, &distance));
                    // Taken from the image's own position, so it checks the distance from project
                    // independently.
                    const double true_distance = std::hypot(hit[0] - im.xs, hit[1] - im.ys, hit[2] - im.zs);
                    worst_pixel = std::max({worst_pixel, std::fabs(back[0] - pixel[0]), std::fabs(back[1] - pixel[1])});
                    // A relative error, so the limit does not depend on how far the cameras stand
                    // from the box.
                    worst_distance = std::max(worst_distance, std::fabs(distance / true_distance - 1));
                    double point[3];
                    // Feeds the distance from project back in as depth; the point returns to hit
                    // only if both functions measure depth the same way.
                    ASSERT_TRUE(backproject_pixel(cam, im, pixel, distance, point));
                    worst_point = std::max(worst_point, std::hypot(point[0] - hit[0], point[1] - hit[1],
                                                                   point[2] - hit[2]) / true_distance);
                }
        EXPECT_GT(hits, 300);
        EXPECT_LT(worst_pixel, 1e-9);
        EXPECT_LT(worst_distance, 1e-12);
        EXPECT_LT(worst_point, 1e-9);
    }
}

// The free functions (rotation per call) and a view camera agree exactly.
TEST(Projection, ViewCameraMatchesTheFreeFunctions)
{
    const Scene scene = test::ring_scene();
    for (const SceneImage &im : scene.images) {
        const SceneCamera &cam = scene.cameras[size_t(im.camera_index)];
        ViewCamera view;
        make_view_camera(view, cam, im);
        const double P[3] = {0.3, -0.4, 0.5}, pixel[2] = {17.25, 400.5};
        double a[2], b[2], da, db, oa[3], ob[3], ra[3], rb[3];
        ASSERT_TRUE(view.project(P, a, &da));
        ASSERT_TRUE(project_to_image(cam, im, P, b, &db));
        // Exact equality is fair because both routes set up the camera with make_view_camera and
        // run the same method on the same input.
        EXPECT_EQ(a[0], b[0]);
        EXPECT_EQ(a[1], b[1]);
        EXPECT_EQ(da, db);
        SparsePoint sp;
        sp.x = P[0], sp.y = P[1], sp.z = P[2];
        ASSERT_TRUE(project_sparse_point(cam, im, sp, b, &db));
        EXPECT_EQ(a[0], b[0]);
        ASSERT_TRUE(view.ray(pixel, oa, ra));
        ASSERT_TRUE(pixel_ray(cam, im, pixel, ob, rb));
        for (int k = 0; k < 3; ++k) EXPECT_EQ(ra[k], rb[k]);
        // The origin of a ray is the projection centre copied as it is, with no rounding.
        EXPECT_EQ(oa[0], im.xs);
    }
}

// A nadir camera (identity rotation) at the origin: the edge cases of the
// projection, the footprint and the plane intersection.
TEST(Projection, EdgeCases)
{
    SceneCamera cam;
    cam.width = 100, cam.height = 80;
    // The expected values below rest on a focal length of 50 and a principal point at pixel (50,
    // 40), the middle of the 100 by 80 image.
    cam.io = {100, 80, 50, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    SceneImage im;
    im.width = 100, im.height = 80;

    // dx, dy and dz are offsets from the projection centre; u, v and distance are compared only
    // where ok is true.
    struct Case {
        const char *what;
        double dx, dy, dz;
        bool ok;
        double u, v, distance;
    };
    // The rows around -1e-12 pin down the limit, which itself still counts as behind. In the last
    // row 50 * 10 / 1 = 500 pixels are added to (50, 40) on both axes, giving (550, 540), and the
    // distance is sqrt(100 + 100 + 1).
    const Case cases[] = {
        {"straight below", 0, 0, -4, true, 50, 40, 4},
        {"at the centre", 0, 0, 0, false, 0, 0, 0},
        {"Z = -1e-12 is behind", 0, 0, -1e-12, false, 0, 0, 0},
        {"Z = -5e-13 is behind", 0, 0, -5e-13, false, 0, 0, 0},
        {"Z = -2e-12 is in front", 0, 0, -2e-12, true, 50, 40, 2e-12},
        {"beside the centre", 1, 0, 0, false, 0, 0, 0},
        {"above", 0, 0, 1, false, 0, 0, 0},
        {"outside the image still projects", 10, -10, -1, true, 550, 540, std::sqrt(201.0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const double P[3] = {im.xs + c.dx, im.ys + c.dy, im.zs + c.dz};
        // No accepted case expects -7, so an output that was left unwritten would fail the checks
        // below.
        double pixel[2] = {-7, -7}, distance = -7;
        EXPECT_EQ(project_to_image(cam, im, P, pixel, &distance), c.ok);
        if (!c.ok) continue;
        EXPECT_NEAR(pixel[0], c.u, 1e-9);
        EXPECT_NEAR(pixel[1], c.v, 1e-9);
        // The tolerance scales with the distance because one case lies only 2e-12 away, where a
        // fixed 1e-12 would let an error of half the value pass.
        EXPECT_NEAR(distance, c.distance, 1e-12 * c.distance);
    }
    const double P[3] = {0, 0, -5}, pixel[2] = {50, 40};
    double out[3], d;
    EXPECT_FALSE(project_to_image(cam, im, P, nullptr, &d));
    EXPECT_FALSE(project_to_image(cam, im, P, out, nullptr));
    EXPECT_FALSE(pixel_ray(cam, im, pixel, out, nullptr));
    // Depth 0 would be the projection centre itself and is refused.
    EXPECT_FALSE(backproject_pixel(cam, im, pixel, 0.0, out));
    EXPECT_FALSE(backproject_pixel(cam, im, pixel, 1.0, nullptr));
    // Pixel (50, 40) looks straight down, so depth 5 ends at z = -5.
    ASSERT_TRUE(backproject_pixel(cam, im, pixel, 5.0, out));
    EXPECT_NEAR(out[2], -5, 1e-12);

    // 10 / 50 = 0.2 world units per pixel.
    EXPECT_DOUBLE_EQ(cam.pixel_footprint(10), 0.2);
    SceneCamera degenerate = cam;
    degenerate.io.fx = degenerate.io.fy = 0;
    // With both focal lengths 0 the divisor is held at 1e-12, and 2 / 1e-12 = 2e12.
    EXPECT_DOUBLE_EQ(degenerate.pixel_footprint(2), 2e12);

    const double o[3] = {0, 0, 10}, down[3] = {0, 0, -1}, flat[3] = {1, 0, 0};
    const double q[3] = {5, 5, 2}, up[3] = {0, 0, 1};
    // The ray goes down at x = y = 0 while q lies at (5, 5): q only fixes the plane z = 2, not the
    // spot where it is met.
    EXPECT_TRUE(intersect_ray_plane(o, down, q, up, out));
    EXPECT_DOUBLE_EQ(out[2], 2);
    EXPECT_FALSE(intersect_ray_plane(o, flat, q, up, out));  // parallel
    EXPECT_FALSE(intersect_ray_plane(o, up, q, up, out));    // behind the origin
    EXPECT_FALSE(intersect_ray_plane(o, down, q, up, nullptr));
}

}  // namespace
}  // namespace varelto::mvs
