// Depth-map records and the conversion between map pixels and image positions.
#include <gtest/gtest.h>

#include <cstring>

#include "dense/depthmap/depth_map.h"
#include "dense/depthmap/map_pixels.h"

namespace varelto::mvs {
namespace {

TEST(DepthMap, NewPixelsAndIndex)
{
    DepthMap map;
    EXPECT_EQ(map.id, -1);
    map.resize(2, 2);
    ASSERT_EQ(map.pixels.size(), 4u);
    for (const DepthPixel &p : map.pixels) {
        EXPECT_EQ(p.depth, 0.0f);
        EXPECT_EQ(p.normal, (std::array<double, 3>{0, 0, 1}));
        uint32_t bits;
        std::memcpy(&bits, &p.cost, sizeof bits);
        EXPECT_EQ(bits, 0x7149f2cau);
        EXPECT_EQ(p.spare, 0.0f);
        EXPECT_FALSE(p.valid);
    }
    map.resize(10, 3);
    map.pixels[13].depth = 5;
    EXPECT_EQ(map.index(3, 1), 13u);
    EXPECT_EQ(map.at(3, 1).depth, 5.0f);
    map.resize(-1, 4);
    EXPECT_EQ(map.width, 0);
    EXPECT_TRUE(map.pixels.empty());

    GeometricContext context;
    EXPECT_FALSE(context.present());
    context.full_maps[3] = map;
    EXPECT_TRUE(context.present());
}

// Map pixel centres and image positions share the origin at the centre of
// the top-left pixel.
TEST(DepthMap, PixelConversionsRoundTripAtEveryLevel)
{
    const int W = 1000, H = 750;
    const MapFrame half{500, 375, W, H};
    double u, v;
    half.to_image(0, 0, &u, &v);
    EXPECT_DOUBLE_EQ(u, 0.5);
    EXPECT_DOUBLE_EQ(v, 0.5);
    half.to_map(0.5, 0.5, &u, &v);
    EXPECT_DOUBLE_EQ(u, 0);
    EXPECT_EQ(map_extent(750, 4), 187);
    EXPECT_EQ(map_extent(750, 1024), 1);
    // 750 rows at a step of 4: 187 rows of four image rows each, the last
    // two image rows dropped. Map row 186 stands for rows 744-747.
    EXPECT_DOUBLE_EQ(map_to_image(186, 187, 750), 745.5);
    EXPECT_DOUBLE_EQ(image_to_map(745.5, 187, 750), 186);
    EXPECT_EQ(level_extent(187, 2), 46);
    EXPECT_EQ(level_extent(3, 5), 1);
    // Sizes that no whole step makes keep the plain ratio.
    EXPECT_DOUBLE_EQ(map_scale(300, 1000), 1000.0 / 300);

    for (int level = 0; level <= 5; ++level) {
        SCOPED_TRACE(level);
        const MapFrame f{map_extent(W, 1 << level), map_extent(H, 1 << level), W, H};
        int failures = 0;
        for (int y = 0; y < f.map_height; ++y)
            for (int x = 0; x < f.map_width; ++x) {
                double iu, iv;
                int bx, by;
                f.to_image(x, y, &iu, &iv);
                failures += !f.nearest_pixel(iu, iv, &bx, &by) || bx != x || by != y;
            }
        EXPECT_EQ(failures, 0);
        // The outermost image pixels a map covers fall into its outermost
        // pixels; the rows and columns the reduction dropped lie beyond it.
        const int s = 1 << level;
        int x, y;
        EXPECT_TRUE(f.nearest_pixel(0, 0, &x, &y));
        EXPECT_EQ(x, 0);
        EXPECT_TRUE(f.nearest_pixel(f.map_width * s - 1, f.map_height * s - 1, &x, &y));
        EXPECT_EQ(x, f.map_width - 1);
        EXPECT_EQ(y, f.map_height - 1);
        EXPECT_EQ(f.nearest_pixel(W - 1, H - 1, &x, &y), f.map_height * s == H && f.map_width * s == W);
        EXPECT_FALSE(f.nearest_pixel(-1.0 * (1 << level), 0, &x, &y));
    }
}

}  // namespace
}  // namespace varelto::mvs
