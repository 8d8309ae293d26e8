// The spectral view's pictures from small layers, and the camera's
// projection carried over a resize.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <osg/Vec3d>

#include "view/spectral/spectral_image.h"
#include "view/spectral/spectral_scene.h"

namespace {

// A cols x rows layer over the values (southern row first).
struct TestLayer {
    std::vector<float> values;
    ndvi_layer_t layer{};
    TestLayer(int cols, int rows, std::vector<float> v, float min, float max) : values(std::move(v))
    {
        layer.width = cols;
        layer.height = rows;
        layer.cell = 1.0;
        layer.min = min;
        layer.max = max;
        layer.nodata = 65536.0f;
        layer.raster = {cols, rows, 1, values.data()};
    }
};

TEST(SpectralImage, GreyOfValues)
{
    const struct {
        float v, min, max;
        int grey;
    } cases[] = {
        {-1.0f, -1.0f, 1.0f, 0},   {1.0f, -1.0f, 1.0f, 255},  {0.0f, -1.0f, 1.0f, 127},
        {0.5f, 0.5f, 0.5f, 128},   {7.0f, 3.0f, 3.0f, 128},   {10.0f, 0.0f, 255.0f, 10},
        {254.9f, 0.0f, 255.0f, 254},
    };
    for (const auto &c : cases) EXPECT_EQ(SpectralGrey(c.v, c.min, c.max), c.grey) << c.v << " in " << c.min << ".." << c.max;
}

TEST(SpectralImage, LayerRowsFlippedNoDataBlack)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Southern row: 0, no data, NaN; northern row: 10, 20, 5.
    TestLayer t(3, 2, {0.0f, 65536.0f, nan, 10.0f, 20.0f, 5.0f}, 0.0f, 20.0f);
    std::vector<uint8_t> rgb(3 * 2 * 3, 77);
    FillSpectralLayerImage(t.layer, rgb.data());
    const int expected[6] = {127, 255, 63, 0, 0, 0};  // image row 0 = northern row
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(rgb[3 * i + k], expected[i]) << "pixel " << i;
}

TEST(SpectralImage, MaskMarks)
{
    // One row: free, selected, outside the bound, an unknown mark, no data.
    TestLayer t(5, 1, {100.0f, 100.0f, 100.0f, 100.0f, 65536.0f}, 0.0f, 200.0f);
    std::vector<uint8_t> mask = {0, 1, 255, 7, 1};
    ndvi_t ws{};
    ws.mask = {5, 1, 1, mask.data()};
    ws.mask_layer = &t.layer;
    std::vector<uint8_t> rgb(5 * 3);
    ASSERT_TRUE(FillSpectralMaskImage(ws, rgb.data()));
    const int grey = SpectralGrey(100.0f, 0.0f, 200.0f);
    const int expected[5] = {int(grey * 0.8), 255, int(grey * 0.4), 0, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rgb[3 * i], expected[i]) << "cell " << i;
    ws.mask_layer = nullptr;
    EXPECT_FALSE(FillSpectralMaskImage(ws, rgb.data()));
}

TEST(SpectralImage, ClassColours)
{
    TestLayer t(2, 1, {0.0f, 1.0f}, 0.0f, 1.0f);
    std::vector<uint8_t> map = {2, 0};
    ndvi_class_t classes[3] = {};
    classes[2].r = 10, classes[2].g = 20, classes[2].b = 30;
    ndvi_t ws{};
    EXPECT_FALSE(FillSpectralMapImage(ws, nullptr));
    ws.map = {2, 1, 1, map.data()};
    ws.map_layer = &t.layer;
    ws.nclass = 3;
    ws.classes = classes;
    std::vector<uint8_t> rgb(6, 99);
    ASSERT_TRUE(FillSpectralMapImage(ws, rgb.data()));
    EXPECT_EQ(std::vector<uint8_t>(rgb.begin(), rgb.begin() + 3), (std::vector<uint8_t>{10, 20, 30}));
    EXPECT_EQ(std::vector<uint8_t>(rgb.begin() + 3, rgb.end()), (std::vector<uint8_t>{0, 0, 0}));
}

// After a resize the saved projection keeps what one pixel shows: an
// orthographic view the world size of a pixel, a perspective one the
// vertical angle with the new aspect ratio.
TEST(SpectralScene, ProjectionKeptOverResize)
{
    SavedViewState ortho;
    ortho.projectionMatrix = osg::Matrixd::ortho(-400, 400, -300, 300, -1, 1);
    ortho.viewportWidth = 800;
    ortho.viewportHeight = 600;
    const osg::Matrixd p = RescaledProjection(ortho, 1000, 500);
    const osg::Vec3d corner = osg::Vec3d(500, 250, 0) * p;  // 500 px right, 250 px up at one unit a pixel
    EXPECT_NEAR(corner.x(), 1.0, 1e-12);
    EXPECT_NEAR(corner.y(), 1.0, 1e-12);

    SavedViewState persp;
    persp.projectionMatrix = osg::Matrixd::perspective(30.0, 800.0 / 600.0, 1, 100);
    persp.viewportWidth = 800;
    persp.viewportHeight = 600;
    double fovy = 0, aspect = 0, zn = 0, zf = 0;
    ASSERT_TRUE(RescaledProjection(persp, 1000, 500).getPerspective(fovy, aspect, zn, zf));
    EXPECT_NEAR(fovy, 30.0, 1e-9);
    EXPECT_NEAR(aspect, 2.0, 1e-9);
    // A viewport of zero saved counts as one pixel.
    SavedViewState empty;
    empty.projectionMatrix = osg::Matrixd::ortho(-1, 1, -1, 1, -1, 1);
    EXPECT_TRUE(RescaledProjection(empty, 0, 0) == empty.projectionMatrix);
}

}  // namespace
