// The patch match of one view on block-small's photos (true cameras, the
// engine's pixel origin, tie points from the surface sample) at dense level
// 2, against the true surface along each map pixel's ray over open terrain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "dense/depthmap/map_pixels.h"
#include "dense/images/image_pyramid_cache.h"
#include "dense/patchmatch/view_patch_match.h"
#include "dense/testing/block_small_scene.h"
#include "dense/views/reference_views.h"

namespace varelto::mvs {
namespace {

// Open terrain: the surface is the terrain (dsm.tif within 5 cm of dem.tif)
// at (E, N) and 1 m around.
bool open_terrain(const truth::Raster &dsm, const truth::Raster &dem, double E, double N)
{
    // Nine samples at 1 m spacing must agree. One height that cannot be read also rules the place
    // out, so the edge of either raster does not count as open terrain.
    for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j) {
            double s, t;
            if (!truth::raster_height(dsm, E + i, N + j, s) || !truth::raster_height(dem, E + i, N + j, t) ||
                std::fabs(s - t) > 0.05)
                return false;
        }
    return true;
}

// The vector is taken by value because nth_element reorders it. An even count yields the upper
// middle value, so 1, 2, 3, 4 gives 3. An empty list gives 0, which would meet the error limits
// below; the share of good pixels catches that case.
double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

TEST(ViewPatchMatchBlockSmall, DepthsMeetTheTrueSurfaceOverOpenTerrain)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const test::BlockSmallScene *b = test::block_small_scene();
    ASSERT_TRUE(b);
    // A copy, since build_reference_views writes the reference views into the scene and the shared
    // fixture must stay as it is.
    Scene scene = b->scene;
    const truth::Block &block = b->block;
    DepthOptions options;
    options.sample_step = 4;  // dense level 2
    build_reference_views(&scene, options.max_fusion_neighbors);
    truth::Raster dsm, dem;
    std::string error;
    double gsd = 0;
    ASSERT_TRUE(truth::read_raster(block.dir / "dsm.tif", dsm, error)) << error;
    ASSERT_TRUE(truth::read_raster(block.dir / "dem.tif", dem, error)) << error;
    ASSERT_TRUE(truth::read_gsd(block.dir, gsd, error)) << error;
    const std::vector<ViewCamera> cameras = make_view_cameras(scene);
    ImagePyramidCache cache(scene, options);

    // The middle photo of an inner strip and of the first (outer) strip,
    // estimated side by side.
    const int images[2] = {10, 3};
    // Collected in the order of images, so views[k], maps[k] and images[k] belong together in both
    // loops below. The size check catches a photo without a view or with two.
    std::vector<ReferenceView> views;
    for (const int image : images)
        for (const ReferenceView &v : scene.reference_views)
            if (v.image_index == image) views.push_back(v);
    ASSERT_EQ(views.size(), 2u);
    // Both maps exist before the parallel loop, so each iteration writes its own element and the
    // vector is not resized meanwhile.
    std::vector<DepthMap> maps(2);
#pragma omp parallel for schedule(dynamic, 1)
    for (int k = 0; k < 2; ++k) {
        const ReferenceView &view = views[size_t(k)];
        const ViewPyramids pyramids = gather_view_pyramids(scene, view, options, &cache);
        const SceneImage &im = scene.images[size_t(view.image_index)];
        DepthMap &map = maps[size_t(k)];
        // The id also seeds the random generators, and the limits bound the drawn depths; both
        // must be set before the estimate.
        map.id = view.image_index;
        map.min_depth = view.min_depth;
        map.max_depth = view.max_depth;
        map.sparse_count = view.sparse_depth_count;
        map.resize(map_extent(im.width, options.sample_step), map_extent(im.height, options.sample_step));
        if (pyramids.reference && !pyramids.reference->levels.empty())
            estimate_view_depth(scene, view, pyramids, &map, options, nullptr);
    }

    for (int k = 0; k < 2; ++k) {
        const int image = images[k];
        SCOPED_TRACE(image);
        const SceneImage &im = scene.images[size_t(image)];
        const DepthMap &map = maps[size_t(k)];
        int terrain = 0, good = 0;
        std::vector<double> errors, abs_errors;
        for (int y = 0; y < map.height; ++y)
            for (int x = 0; x < map.width; ++x) {
                const double pixel[2] = {map_to_image(x, map.width, im.width), map_to_image(y, map.height, im.height)};
                double origin[3], dir[3], surface[3], u, v;
                ASSERT_TRUE(cameras[size_t(image)].ray(pixel, origin, dir));
                // A point on the map pixel's ray is projected through the block's own camera,
                // which gives the same ray in the coordinates that ray_to_surface expects.
                const double far[3] = {origin[0] + 100 * dir[0], origin[1] + 100 * dir[1], origin[2] + 100 * dir[2]};
                if (!block.project(size_t(image), far, u, v) ||
                    !truth::ray_to_surface(block, size_t(image), u, v, dsm, surface) ||
                    !open_terrain(dsm, dem, surface[0], surface[1]))
                    continue;
                // Counted before the validity test, so pixels without a depth lower the share
                // instead of dropping out of it.
                ++terrain;
                const DepthPixel &p = map.at(x, y);
                if (!p.valid || !(p.depth > 0)) continue;
                // The distance from the camera centre, not the height difference, because the map
                // stores depth along the ray.
                const double truth_depth =
                    std::hypot(surface[0] - origin[0], surface[1] - origin[1], surface[2] - origin[2]);
                // Positive errors lie behind the true surface. With a GSD of 0.1, a depth of 50.3
                // against 50 counts as +3.
                const double e = (p.depth - truth_depth) / gsd;
                errors.push_back(e);
                abs_errors.push_back(std::fabs(e));
                good += std::fabs(e) <= 6;
            }
        // Guards the division below and makes sure that the medians rest on a large sample.
        ASSERT_GT(terrain, 5000);
        const double share = double(good) / terrain, med_abs = median(abs_errors), med = median(errors);
        std::printf("photo %d: %d open-terrain pixels, %.1f %% valid within 6 GSD, median |error| %.2f GSD, "
                    "median error %+.2f GSD\n",
                    image, terrain, 100 * share, med_abs, med);
        EXPECT_GE(share, 0.85);
        // The absolute median limits the scatter and the signed one the bias: errors spread evenly
        // around zero pass the second limit however wide they are, and a constant shift of 1 GSD
        // passes the first but fails the second.
        EXPECT_LE(med_abs, 2.0);
        EXPECT_LE(std::fabs(med), 0.3);
    }
}

}  // namespace
}  // namespace varelto::mvs
