// The face visibility raster and the texture image operations with fake
// devices: refusals leave the outputs untouched, the memory rule, the colour
// step's validity, and the outputs of a call that succeeds.

#include "dense/gpu/texture_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cameras/correction/undistort.h"
#include "dense/gpu/visibility_raster.h"
#include "dense/testing/fake_cuda_runtime.h"
#include "vexa/cameras.h"

namespace varelto::mvs::cuda {
namespace {

using fake::ScopedFakeGpu;

// The outputs start with marker values, so a refusal that cleared or resized them would show. Each
// row of the table breaks one condition and keeps the others valid.
TEST(GpuVisibilityRaster, RefusalsKeepTheOutputs)
{
    ScopedFakeGpu gpu(1);
    // Two triangles serve every row; the scene count of 3 is refused because it exceeds them.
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
        // The last row needs 2 × 104 bytes of triangles, 12 bytes for each of 10000 pixels and 4
        // for one counter, 120212 in all. Free memory of twice that less one byte puts the request
        // just above half.
        gpu.gpu().devices[0].free_bytes = c.free_bytes;
        std::vector<int> ids{7}, counts{8};
        EXPECT_FALSE(rasterize_visibility(two, c.scene, c.faces, c.width, c.height, 0, 0, 0.1, 0.01, &ids, &counts))
            << c.name;
        EXPECT_EQ(ids, std::vector<int>{7}) << c.name;
        EXPECT_EQ(counts, std::vector<int>{8}) << c.name;
    }
    // A missing output is refused too, although the other one is given.
    std::vector<int> ids;
    EXPECT_FALSE(rasterize_visibility(two, 1, 1, 4, 4, 0, 0, 0.1, 0.01, &ids, nullptr));

    // Exactly half of the free memory is accepted; a 1 × 1 window too. The
    // fakes leave the buffers zero, so the outputs show that they came back.
    gpu.gpu().devices[0].free_bytes = 2 * (2 * 104 + 100 * 100 * 12 + 4);
    std::vector<int> counts;
    // One scene face and one occluder, so that both raster passes have a triangle to draw.
    ASSERT_TRUE(rasterize_visibility(two, 1, 1, 100, 100, 0, 0, 0.1, 0.01, &ids, &counts));
    EXPECT_EQ(ids.size(), 10000u);
    EXPECT_EQ(counts, std::vector<int>{0});
    EXPECT_EQ(gpu.gpu().launches.load(), 2) << "scene faces and occluders, one launch each";
    // With a scene count of 0 both triangles are occluders and the scene pass is skipped, which
    // adds one launch to the two before.
    ASSERT_TRUE(rasterize_visibility(two, 0, 1, 1, 1, 5, 5, 0.1, 0.01, &ids, &counts));
    EXPECT_EQ(gpu.gpu().launches.load(), 3) << "occluders only";
    EXPECT_EQ(gpu.gpu().streams.load(), 0) << "every call's stream destroyed";
    EXPECT_EQ(gpu.gpu().allocations.load(), gpu.gpu().releases.load()) << "every call's buffer freed";
}

TEST(GpuTextureImage, RefusalsKeepTheOutputs)
{
    ScopedFakeGpu gpu(1);
    // Sized for 4 channels; calls with 3 channels read the first 384 of its 512 bytes. The call
    // with 5 would need more, but it must be refused before the image is read.
    const std::vector<uint8_t> image(16 * 8 * 4, 90);
    const float weights[15] = {};
    ImageCorrection c{};
    // The gains stay 0, outside their range, so the colour step is off here. That must not make
    // the call fail.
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
    // Zero, infinity and NaN each make the focal length unusable; fy stays valid, so fx alone
    // causes the refusal.
    for (double fx : {0.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        ImageCorrection bad = c;
        bad.fx = fx;
        EXPECT_FALSE(correct_texture_image(image.data(), 16, 8, 3, bad, &out, &mask)) << fx;
    }
    // Types 0 and 1 are the accepted ones, so 2 is the first value above them.
    ImageCorrection model = c;
    model.type = 2;
    EXPECT_FALSE(correct_texture_image(image.data(), 16, 8, 3, model, &out, &mask));
    EXPECT_FALSE(apply_atlas_color(image.data(), 16, 8, {}, &out)) << "no triangles";
    EXPECT_EQ(out, std::vector<uint8_t>{1});

    // Above half of the free memory nothing is requested.
    gpu.gpu().devices[0].free_bytes = 16 * 8 * 3 * 2 + 16 * 8 - 1;
    // The call needs 384 + 384 + 128 = 896 bytes and the device reports 895 free.
    EXPECT_FALSE(correct_texture_image(image.data(), 16, 8, 3, c, &out, &mask));
    // The count covers the whole test so far, so the argument refusals above must not have
    // allocated either.
    EXPECT_EQ(gpu.gpu().allocations.load(), 0);
    EXPECT_EQ(out, std::vector<uint8_t>{1});
    // With memory restored the same arguments succeed, which shows that the refusal just before
    // came from the memory rule.
    gpu.gpu().devices[0].free_bytes = size_t(1) << 30;
    ASSERT_TRUE(correct_texture_image(image.data(), 16, 8, 3, c, &out, &mask));
    EXPECT_EQ(out.size(), 16u * 8 * 3);
    EXPECT_EQ(mask.size(), 16u * 8);
    ASSERT_TRUE(gradient_magnitude(image.data(), 16, 8, 4, weights, &grad));
    EXPECT_EQ(grad.size(), 16u * 8);
    // The fake kernels leave the atlas as uploaded, so the result must equal the first 16 × 8 × 3
    // bytes of the image.
    ASSERT_TRUE(apply_atlas_color(image.data(), 16, 8, std::vector<ColorTriangle>(1), &out));
    EXPECT_EQ(out, std::vector<uint8_t>(image.begin(), image.begin() + 16 * 8 * 3)) << "the atlas went up and back";
    EXPECT_EQ(gpu.gpu().allocations.load(), gpu.gpu().releases.load());
}

TEST(GpuTextureImage, ColourStepOnlyWithPlausibleGainsAndBiases)
{
    ScopedFakeGpu gpu(1);
    ImageCorrection c{};
    c.width = 8, c.height = 8, c.fx = c.fy = 10;
    // Gains of 0 would already switch the step off, so all start at 1 and each case decides
    // through a2 and b3 alone.
    c.a1 = c.a2 = c.a3 = 1;
    // The limits 0.25, 4, −100 and 100 themselves must pass; values just beyond them, NaN and
    // infinity must not.
    struct Case {
        float a2, b3;
        bool colour;
    } cases[] = {{1, 0, true},     {4.5f, 0, false},  {0.25f, -100, true}, {4, 100, true},
                 {0.2f, 0, false}, {1, 100.5f, false}, {std::nanf(""), 0, false},
                 {1, std::numeric_limits<float>::infinity(), false}};
    bool applied = false;
    // Records the flag that reaches the kernel, so the test can compare it with what
    // correction_applies_colour answers.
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
    // Removes any installed table. A build with its own CUDA table may still answer afterwards,
    // and then the refusals below cannot be expected.
    set_cuda_runtime(nullptr);
    if (cuda_runtime()) GTEST_SKIP() << "engine built with CUDA: its own table answers";
    const std::vector<uint8_t> image(4 * 4 * 3, 1);
    const float weights[15] = {};
    std::vector<float> grad;
    EXPECT_FALSE(gradient_magnitude(image.data(), 4, 4, 3, weights, &grad));
    std::vector<int> ids, counts;
    EXPECT_FALSE(rasterize_visibility(std::vector<VisibilityTriangle>(1), 1, 1, 2, 2, 0, 0, 0.1, 0.1, &ids, &counts));
}

// On a machine with a GPU: the device results against the processor's.
bool have_gpu_device() { return cuda_runtime() && cuda_device_count() > 0; }

// A smooth pattern whose values stay within 28 and 228, so the cast to a byte cannot wrap. The
// phase depends on the channel, so mixed-up channels would change the result.
std::vector<uint8_t> textured_photo(int w, int h, int channels)
{
    std::vector<uint8_t> image(size_t(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                image[(size_t(y) * w + x) * channels + c] =
                    uint8_t(128 + 100 * std::sin(0.21 * x + 0.7 * c) * std::cos(0.13 * y - 0.3 * c));
    return image;
}

TEST(GpuTextureImageDevice, GradientMatchesOpenCv)
{
    if (!have_gpu_device()) GTEST_SKIP() << "no CUDA device";
    const int w = 300, h = 240;
    const std::vector<uint8_t> image = textured_photo(w, h, 3);
    // A sigma of 0 lets OpenCV derive it from the size: 0.3 × (7 − 1) + 0.8 = 2.6 for 15 taps. The
    // GaussianBlur below gets the same size and sigma, so both sides blur with equal weights.
    cv::Mat kernel = cv::getGaussianKernel(15, 0, CV_32F);
    std::vector<float> gpu;
    ASSERT_TRUE(gradient_magnitude(image.data(), w, h, 3, kernel.ptr<float>(), &gpu));
    // Grey is scaled to the range 0 to 1 with weight 0.299 on the first channel, so the final
    // tolerance of 1/255 is one step of an 8-bit grey value.
    cv::Mat grey(h, w, CV_32F);
    for (int i = 0; i < w * h; ++i)
        grey.ptr<float>()[i] = (0.299f * image[3 * i] + 0.587f * image[3 * i + 1] + 0.114f * image[3 * i + 2]) / 255;
    cv::Mat gx, gy, mag, blurred;
    // The 3 × 3 Sobel kernel answers 8 to a ramp that rises by 1 per pixel; the factor 0.125
    // brings that back to 1. The border mode mirrors the image without repeating its edge pixel
    // and must be the same in the blur.
    cv::Sobel(grey, gx, CV_32F, 1, 0, 3, 0.125, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(grey, gy, CV_32F, 0, 1, 3, 0.125, 0, cv::BORDER_REFLECT_101);
    cv::magnitude(gx, gy, mag);
    cv::GaussianBlur(mag, blurred, cv::Size(15, 15), 0, 0, cv::BORDER_REFLECT_101);
    float worst = 0;
    for (int i = 0; i < w * h; ++i) worst = std::max(worst, std::fabs(gpu[size_t(i)] - blurred.ptr<float>()[i]));
    EXPECT_LT(worst, 1.0f / 255);
}

TEST(GpuTextureImageDevice, CorrectionMatchesTheProcessor)
{
    if (!have_gpu_device()) GTEST_SKIP() << "no CUDA device";
    const int w = 320, h = 240;
    const std::vector<uint8_t> image = textured_photo(w, h, 3);
    cam_param_t cam{};
    cam.width = w, cam.height = h, cam.fx = cam.fy = 300, cam.cx = 2.5, cam.cy = -1.5;
    cam.k1 = -0.08, cam.k2 = 0.01, cam.p1 = 0.001;
    // Takes its lens values from `cam`, so device and processor work on the same model.
    // Coefficients left out stay 0 on both sides.
    ImageCorrection c{};
    c.width = w, c.height = h, c.type = 0, c.fx = cam.fx, c.fy = cam.fy, c.cx = cam.cx, c.cy = cam.cy;
    c.k1 = cam.k1, c.k2 = cam.k2, c.p1 = cam.p1;
    // All six values lie within their ranges, so the device also runs its colour step and the
    // processor side has to apply the gains as well.
    c.a1 = 1.1f, c.a2 = 0.9f, c.a3 = 1.0f, c.b1 = 5, c.b2 = -3, c.b3 = 0;
    std::vector<uint8_t> out, mask;
    ASSERT_TRUE(correct_texture_image(image.data(), w, h, 3, c, &out, &mask));

    Mat m{};
    vexa_init_image(&m);
    ASSERT_EQ(vexa_reset_image(&m, w, h, 3, 1), 1);
    // The processor corrects its raster in place, so it works on a copy of the photo.
    std::copy(image.begin(), image.end(), m.data);
    std::vector<uint8_t> cpu_mask(size_t(w) * h);
    ASSERT_TRUE(undistortion::undistort_image(cam, m, cpu_mask.data()));
    const float gains[3] = {c.a1, c.a2, c.a3}, biases[3] = {c.b1, c.b2, c.b3};
    // Comes after the undistortion and uses the same gains and biases as `c`, so that both results
    // contain both corrections.
    apply_colour_gains(&m, gains, biases);
    int worst = 0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(int(out[i]) - int(m.data[i])));
    vexa_free_image(&m);
    // Colours may differ by one level, which leaves room for rounding between the two
    // computations; the masks must agree exactly.
    EXPECT_LE(worst, 1);
    EXPECT_EQ(mask, cpu_mask);
}

// The processor's z-buffer of the texturing stage over the same triangles.
void reference_raster(const std::vector<VisibilityTriangle> &tris, int scene, int faces, int w, int h, int left,
                      int top, double min_depth, std::vector<int> *ids, std::vector<int> *counts)
{
    // Infinity lets the first valid depth at a pixel win. The ids start at −1, which remains where
    // no face is drawn.
    std::vector<float> depth(size_t(w) * h, std::numeric_limits<float>::infinity());
    ids->assign(size_t(w) * h, -1);
    counts->assign(size_t(faces), 0);
    for (int k = 0; k < scene; ++k) {
        const VisibilityTriangle &t = tris[size_t(k)];
        for (int y = t.y_min; y <= t.y_max; ++y)
            for (int x = t.x_min; x <= t.x_max; ++x) {
                // Coverage is tested at the pixel centre.
                const double px = x + 0.5, py = y + 0.5;
                // The weights of corners 0, 1 and 2, each 1 at its own corner and 0 on the
                // opposite edge. With corners (0, 0), (10, 0) and (0, 10), pixel (0, 0) gets 0.9,
                // 0.05 and 0.05. Dividing by the signed area makes them positive inside for either
                // winding.
                const double wa = ((t.y2 - t.y1) * (px - t.x1) - (t.x2 - t.x1) * (py - t.y1)) * t.inv_area;
                const double wb = ((t.y0 - t.y2) * (px - t.x2) - (t.x0 - t.x2) * (py - t.y2)) * t.inv_area;
                const double wc = 1 - wa - wb;
                // Written as a negation so that NaN weights are skipped too. Zero passes, so a
                // centre on an edge shared by two faces counts for both.
                if (!(wa >= 0 && wb >= 0 && wc >= 0)) continue;
                // Must precede the depth checks: the count includes pixels that are hidden or too
                // near.
                ++(*counts)[size_t(t.face)];
                // Inverse depth varies linearly across the image, depth does not. Halfway between
                // depths 2 and 4 this gives 0.375, a depth of about 2.67 and not 3.
                const double inv = wa * t.inv_depth0 + wb * t.inv_depth1 + wc * t.inv_depth2;
                if (!(inv > 0) || !(1 / inv > min_depth)) continue;
                const size_t i = size_t(y - top) * w + size_t(x - left);
                // The comparison is strict, so at equal depth the earlier triangle keeps the
                // pixel.
                if (float(1 / inv) < depth[i]) {
                    depth[i] = float(1 / inv);
                    (*ids)[i] = t.face;
                }
            }
    }
}

// Builds a record of constant depth. The three corners must not lie on one line, since the area is
// a divisor.
VisibilityTriangle raster_triangle(double x0, double y0, double x1, double y1, double x2, double y2, double depth,
                                   int face, int left, int top, int w, int h)
{
    VisibilityTriangle t{};
    t.x0 = x0, t.y0 = y0, t.x1 = x1, t.y1 = y1, t.x2 = x2, t.y2 = y2;
    t.inv_depth0 = t.inv_depth1 = t.inv_depth2 = 1 / depth;
    // Keeps its sign and has to match the corner order used by the weights in reference_raster.
    t.inv_area = 1 / ((x2 - x0) * (y1 - y0) - (x1 - x0) * (y2 - y0));
    // The bounds are inclusive and clipped to the window: 10 to 129 for a left of 10 and a width
    // of 120. Rounding outwards may add pixels beyond the triangle, which the weights then reject.
    t.x_min = std::max(left, int(std::floor(std::min({x0, x1, x2}))));
    t.x_max = std::min(left + w - 1, int(std::ceil(std::max({x0, x1, x2}))));
    t.y_min = std::max(top, int(std::floor(std::min({y0, y1, y2}))));
    t.y_max = std::min(top + h - 1, int(std::ceil(std::max({y0, y1, y2}))));
    t.face = face;
    return t;
}

TEST(GpuVisibilityRasterDevice, MatchesTheProcessorZBuffer)
{
    if (!have_gpu_device()) GTEST_SKIP() << "no CUDA device";
    const int left = 10, top = 20, w = 120, h = 90;
    std::vector<VisibilityTriangle> tris;
    int face = 0;
    for (int k = 0; k < 40; ++k) {
        // Spreads overlapping triangles at depths 5 to 15, some of them cut by the right and
        // bottom borders. Triangles 2 and 35 overlap at the same depth of 13, so the order among
        // equal depths matters as well.
        const double x = left + 3 * k % 100, y = top + 7 * k % 80;
        tris.push_back(raster_triangle(x, y, x + 25.3, y + 4.1, x + 6.7, y + 30.2, 5 + (k * 37 % 11), face++, left,
                                       top, w, h));
    }
    std::vector<int> ids, counts, ref_ids, ref_counts;
    ASSERT_TRUE(rasterize_visibility(tris, int(tris.size()), face, w, h, left, top, 0.5, 0.01, &ids, &counts));
    reference_raster(tris, int(tris.size()), face, w, h, left, top, 0.5, &ref_ids, &ref_counts);
    EXPECT_EQ(ids, ref_ids);
    EXPECT_EQ(counts, ref_counts);
    // An occluder nearer than everything hides its area and counts nothing.
    tris.push_back(raster_triangle(left, top, left + 200, top, left, top + 200, 1, -1, left, top, w, h));
    // The scene count stays at 40 while the list now has 41 entries, so the new triangle is an
    // occluder. Its depth of 1 is nearer than the smallest scene depth of 5, and it still passes
    // the minimum of 0.5.
    ASSERT_TRUE(rasterize_visibility(tris, face, face, w, h, left, top, 0.5, 0.01, &ids, &counts));
    EXPECT_EQ(counts, ref_counts);
    // Pixel 0 belonged to face 0 before, so −1 shows that the occluder took it.
    EXPECT_EQ(ids[0], -1);
}

}  // namespace
}  // namespace varelto::mvs::cuda
