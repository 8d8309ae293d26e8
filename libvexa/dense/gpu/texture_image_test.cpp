// The face visibility raster and the texture image operations with fake
// devices: refusals leave the outputs untouched, the memory rule, the colour
// step's validity, and the outputs of a call that succeeds.

#include "dense/gpu/texture_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dense/gpu/visibility_raster.h"
#include "dense/testing/fake_cuda_runtime.h"

namespace varelto::mvs::cuda {
namespace {

using fake::ScopedFakeGpu;

TEST(GpuVisibilityRaster, RefusalsKeepTheOutputs)
{
    ScopedFakeGpu gpu(1);
    const std::vector<VisibilityTriangle> two(2, VisibilityTriangle{});
    struct Case {
        const char *name;
        int scene, faces, width, height;
        size_t free_bytes;
    } cases[] = {
        {"no faces", 1, 0, 4, 4, size_t(1) << 30},
        {"no width", 1, 1, 0, 4, size_t(1) << 30},
        {"negative scene count", -1, 1, 4, 4, size_t(1) << 30},
        {"more scene triangles than triangles", 3, 1, 4, 4, size_t(1) << 30},
        {"window too large", 1, 1, 65536, 32768, size_t(1) << 30},
        {"above half the free memory", 1, 1, 100, 100, 2 * (2 * 104 + 100 * 100 * 12 + 4) - 1},
    };
    for (const Case &c : cases) {
        gpu.gpu().devices[0].free_bytes = c.free_bytes;
        std::vector<int> ids{7}, counts{8};
        EXPECT_FALSE(rasterize_visibility(two, c.scene, c.faces, c.width, c.height, 0, 0, 0.1, 0.01, &ids, &counts))
            << c.name;
        EXPECT_EQ(ids, std::vector<int>{7}) << c.name;
        EXPECT_EQ(counts, std::vector<int>{8}) << c.name;
    }
    std::vector<int> ids;
    EXPECT_FALSE(rasterize_visibility(two, 1, 1, 4, 4, 0, 0, 0.1, 0.01, &ids, nullptr));

    // Exactly half of the free memory is accepted; a 1 × 1 window too. The
    // fakes leave the buffers zero, so the outputs show that they came back.
    gpu.gpu().devices[0].free_bytes = 2 * (2 * 104 + 100 * 100 * 12 + 4);
    std::vector<int> counts;
    ASSERT_TRUE(rasterize_visibility(two, 1, 1, 100, 100, 0, 0, 0.1, 0.01, &ids, &counts));
    EXPECT_EQ(ids.size(), 10000u);
    EXPECT_EQ(counts, std::vector<int>{0});
    EXPECT_EQ(gpu.gpu().launches.load(), 2) << "scene faces and occluders, one launch each";
    ASSERT_TRUE(rasterize_visibility(two, 0, 1, 1, 1, 5, 5, 0.1, 0.01, &ids, &counts));
    EXPECT_EQ(gpu.gpu().launches.load(), 3) << "occluders only";
    EXPECT_EQ(gpu.gpu().streams.load(), 0) << "every call's stream destroyed";
    EXPECT_EQ(gpu.gpu().allocations.load(), gpu.gpu().releases.load()) << "every call's buffer freed";
}

TEST(GpuTextureImage, RefusalsKeepTheOutputs)
{
    ScopedFakeGpu gpu(1);
    const std::vector<uint8_t> image(16 * 8 * 4, 90);
    const float weights[15] = {};
    ImageCorrection c{};
    c.width = 16, c.height = 8, c.fx = c.fy = 20;
    for (int channels : {1, 2, 5}) {
        std::vector<float> grad{1};
        EXPECT_FALSE(gradient_magnitude(image.data(), 16, 8, channels, weights, &grad)) << channels;
        EXPECT_EQ(grad, std::vector<float>{1});
        std::vector<uint8_t> out{1}, mask{2};
        EXPECT_FALSE(correct_texture_image(image.data(), 16, 8, channels, c, &out, &mask)) << channels;
        EXPECT_EQ(out, std::vector<uint8_t>{1});
        EXPECT_EQ(mask, std::vector<uint8_t>{2});
    }
    std::vector<float> grad{1};
    EXPECT_FALSE(gradient_magnitude(image.data(), 16, 8, 3, nullptr, &grad));
    EXPECT_FALSE(gradient_magnitude(nullptr, 16, 8, 3, weights, &grad));
    EXPECT_FALSE(gradient_magnitude(image.data(), 16, 0, 3, weights, &grad));
    std::vector<uint8_t> out{1}, mask{2};
    for (double fx : {0.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        ImageCorrection bad = c;
        bad.fx = fx;
        EXPECT_FALSE(correct_texture_image(image.data(), 16, 8, 3, bad, &out, &mask)) << fx;
    }
    ImageCorrection model = c;
    model.type = 2;
    EXPECT_FALSE(correct_texture_image(image.data(), 16, 8, 3, model, &out, &mask));
    EXPECT_FALSE(apply_atlas_color(image.data(), 16, 8, {}, &out)) << "no triangles";
    EXPECT_EQ(out, std::vector<uint8_t>{1});

    // Above half of the free memory nothing is requested.
    gpu.gpu().devices[0].free_bytes = 16 * 8 * 3 * 2 + 16 * 8 - 1;
    EXPECT_FALSE(correct_texture_image(image.data(), 16, 8, 3, c, &out, &mask));
    EXPECT_EQ(gpu.gpu().allocations.load(), 0);
    EXPECT_EQ(out, std::vector<uint8_t>{1});
    gpu.gpu().devices[0].free_bytes = size_t(1) << 30;
    ASSERT_TRUE(correct_texture_image(image.data(), 16, 8, 3, c, &out, &mask));
    EXPECT_EQ(out.size(), 16u * 8 * 3);
    EXPECT_EQ(mask.size(), 16u * 8);
    ASSERT_TRUE(gradient_magnitude(image.data(), 16, 8, 4, weights, &grad));
    EXPECT_EQ(grad.size(), 16u * 8);
    ASSERT_TRUE(apply_atlas_color(image.data(), 16, 8, std::vector<ColorTriangle>(1), &out));
    EXPECT_EQ(out, std::vector<uint8_t>(image.begin(), image.begin() + 16 * 8 * 3)) << "the atlas went up and back";
    EXPECT_EQ(gpu.gpu().allocations.load(), gpu.gpu().releases.load());
}

TEST(GpuTextureImage, ColourStepOnlyWithPlausibleGainsAndBiases)
{
    ScopedFakeGpu gpu(1);
    ImageCorrection c{};
    c.width = 8, c.height = 8, c.fx = c.fy = 10;
    c.a1 = c.a2 = c.a3 = 1;
    struct Case {
        float a2, b3;
        bool colour;
    } cases[] = {{1, 0, true},     {4.5f, 0, false},  {0.25f, -100, true}, {4, 100, true},
                 {0.2f, 0, false}, {1, 100.5f, false}, {std::nanf(""), 0, false},
                 {1, std::numeric_limits<float>::infinity(), false}};
    bool applied = false;
    gpu.gpu().correct = [&](bool colour, const ImageCorrection &) { applied = colour; };
    const std::vector<uint8_t> image(8 * 8 * 3, 50);
    for (const Case &k : cases) {
        c.a2 = k.a2;
        c.b3 = k.b3;
        EXPECT_EQ(correction_applies_colour(c), k.colour) << k.a2 << " " << k.b3;
        std::vector<uint8_t> out, mask;
        ASSERT_TRUE(correct_texture_image(image.data(), 8, 8, 3, c, &out, &mask));
        EXPECT_EQ(applied, k.colour) << "the distortion is corrected either way";
    }
}

TEST(GpuTextureImage, NoDeviceTableMeansTheProcessorRuns)
{
    set_cuda_runtime(nullptr);
    if (cuda_runtime()) GTEST_SKIP() << "engine built with CUDA: its own table answers";
    const std::vector<uint8_t> image(4 * 4 * 3, 1);
    const float weights[15] = {};
    std::vector<float> grad;
    EXPECT_FALSE(gradient_magnitude(image.data(), 4, 4, 3, weights, &grad));
    std::vector<int> ids, counts;
    EXPECT_FALSE(rasterize_visibility(std::vector<VisibilityTriangle>(1), 1, 1, 2, 2, 0, 0, 0.1, 0.1, &ids, &counts));
}

}  // namespace
}  // namespace varelto::mvs::cuda
