// Reference views of block-small (true poses, tie points from the surface
// sample): every photo is one, its depth range holds the true depths along
// its pixel rays, and its best neighbours include every photo overlapping
// it by half.
#include <gtest/gtest.h>

#include <cmath>

#include "dense/testing/block_small_scene.h"
#include "dense/views/reference_views.h"

namespace varelto::mvs {
namespace {

TEST(ReferenceViewsBlockSmall, EveryPhotoWithRangeAndNeighbours)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const test::BlockSmallScene *b = test::block_small_scene();
    ASSERT_TRUE(b);
    Scene scene = b->scene;
    const truth::Block &block = b->block;
    build_reference_views(&scene, 32);
    ASSERT_EQ(scene.reference_views.size(), block.images.size());

    truth::Raster dsm;
    std::string error;
    ASSERT_TRUE(truth::read_raster(block.dir / "dsm.tif", dsm, error)) << error;
    const std::vector<ViewCamera> views = make_view_cameras(scene);

    // Every 10th pixel of each undistorted image: its ray through the true
    // (distorted) camera onto the true surface, the photos in parallel.
    const int n = int(scene.images.size());
    std::vector<int> inside(size_t(n), 0), rays(size_t(n), 0), failed_rays(size_t(n), 0);
#pragma omp parallel for schedule(dynamic)
    for (int i = 0; i < n; ++i) {
        const SceneImage &im = scene.images[size_t(i)];
        const ReferenceView &ref = scene.reference_views[size_t(i)];
        for (int y = 0; y < im.height; y += 10)
            for (int x = 0; x < im.width; x += 10) {
                const double pixel[2] = {double(x), double(y)};
                double origin[3], dir[3], surface[3], u, v;
                if (!views[size_t(i)].ray(pixel, origin, dir)) {
                    ++failed_rays[size_t(i)];
                    continue;
                }
                const double far[3] = {origin[0] + 100 * dir[0], origin[1] + 100 * dir[1], origin[2] + 100 * dir[2]};
                if (!block.project(size_t(i), far, u, v) || !truth::ray_to_surface(block, size_t(i), u, v, dsm, surface))
                    continue;
                const double depth = std::hypot(surface[0] - origin[0], surface[1] - origin[1], surface[2] - origin[2]);
                ++rays[size_t(i)];
                inside[size_t(i)] += depth >= ref.min_depth && depth <= ref.max_depth;
            }
    }

    for (size_t i = 0; i < scene.reference_views.size(); ++i) {
        SCOPED_TRACE(i);
        const ReferenceView &ref = scene.reference_views[i];
        ASSERT_EQ(ref.image_index, int(i));
        EXPECT_EQ(failed_rays[i], 0);
        EXPECT_GT(rays[i], 5000);
        EXPECT_GE(inside[i], 0.99 * rays[i]) << "range " << ref.min_depth << " .. " << ref.max_depth;

        // Neighbours best first; every photo overlapping by half among the first 12.
        for (size_t n = 1; n < ref.neighbors.size(); ++n)
            EXPECT_GE(ref.neighbors[n - 1].score, ref.neighbors[n].score);
        for (size_t j = 0; j < block.images.size(); ++j) {
            if (j == i || truth::footprint_overlap(block, i, j) < 0.5) continue;
            bool listed = false;
            for (size_t n = 0; n < ref.neighbors.size() && n < 12; ++n) listed |= ref.neighbors[n].image_index == int(j);
            EXPECT_TRUE(listed) << "photo " << j << " overlaps by " << truth::footprint_overlap(block, i, j);
        }
    }
}

}  // namespace
}  // namespace varelto::mvs
