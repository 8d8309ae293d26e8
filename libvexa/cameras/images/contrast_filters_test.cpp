#include "vexa/cameras.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(HistogramEqualisation, EvenSpreadStaysAndFlatImagesFollowTheirBins)
{
    // Samples spread evenly: each maps to about its own value.
    std::vector<float> even(256 * 4);
    for (size_t i = 0; i < even.size(); ++i) even[i] = float(i % 256) / 255.0f;
    std::vector<float> out = even;
    histo_equalize_image(out.data(), 256, 4);
    for (size_t i = 0; i < even.size(); ++i) EXPECT_NEAR(out[i], even[i], 1.5 / 255) << i;

    // All 0.5: every count in bin 127, cdf[127] = 1, cmin = 0, so all 1.
    std::vector<float> half(100, 0.5f);
    histo_equalize_image(half.data(), 10, 10);
    for (float v : half) EXPECT_EQ(v, 1.0f);

    // All in bin 0: nothing to stretch, the image stays.
    std::vector<float> dark(100, 0.001f);
    histo_equalize_image(dark.data(), 10, 10);
    for (float v : dark) EXPECT_EQ(v, 0.001f);

    // Two levels: cmin is the first bin's share (0 here), not the lowest
    // occupied bin's, so the lower level becomes its cumulative share 0.5.
    std::vector<float> two = {0.1f, 0.1f, 0.9f, 0.9f};
    histo_equalize_image(two.data(), 2, 2);
    EXPECT_EQ(two[0], 0.5f);
    EXPECT_EQ(two[3], 1.0f);
}

std::vector<uint8_t> textured(int w, int h)
{
    std::vector<uint8_t> img(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                img[(size_t(y) * w + x) * 3 + c] =
                    uint8_t(60 + 40 * std::sin(x * 0.3 + c) + 30 * std::cos(y * 0.2) + (x * y % 7) * 3 + x / 3);
    return img;
}

TEST(WallisFilter, StretchesContrastTowardsTheTarget)
{
    const int w = 70, h = 56;
    auto img = textured(w, h);
    auto out = img;
    wallis_filter_color(h, w, out.data());
    EXPECT_NE(out, img);
    // The filtered channel spreads over about the target deviation around 127.
    double sum = 0, sum2 = 0;
    int n = 0;
    for (int y = 7; y < h - 14; ++y)
        for (int x = 7; x < w - 14; ++x) {
            const double v = out[(size_t(y) * w + x) * 3];
            sum += v;
            sum2 += v * v;
            ++n;
        }
    const double mean = sum / n, dev = std::sqrt(sum2 / n - mean * mean);
    // The global level comes from one sample per block, so the mean only
    // roughly meets the target; the spread is what the filter is for.
    EXPECT_NEAR(mean, 127, 45);
    EXPECT_GT(dev, 45);
}

TEST(WallisFilter, ExtremesPassAndTinyOrFlatImagesStay)
{
    // Samples 0..3 and 252..255 pass whatever the surroundings.
    const int w = 21, h = 21; // a 2 x 2 block grid
    auto img = textured(w, h);
    const uint8_t keep[] = {0, 1, 2, 3, 252, 253, 254, 255};
    for (int i = 0; i < 8; ++i) img[size_t(i) * 37 * 3 + 1] = keep[i];
    auto out = img;
    wallis_filter_color(h, w, out.data());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[size_t(i) * 37 * 3 + 1], keep[i]);

    // Smaller than two blocks in a direction: unchanged.
    auto small = textured(13, 40);
    auto small_out = small;
    wallis_filter_color(40, 13, small_out.data());
    EXPECT_EQ(small_out, small);

    // A uniform image (every block flat, no global spread): unchanged.
    std::vector<uint8_t> flat(size_t(30) * 30 * 3, 100);
    auto flat_out = flat;
    wallis_filter_color(30, 30, flat_out.data());
    EXPECT_EQ(flat_out, flat);
}

TEST(WallisFilter, UniformBlocksUseUnitGain)
{
    // Two flat halves (40 and 200): each block has s = 0, gain 1 and offset
    // 63.5 - 0.5 m, so u = 0.5 m + 63.5: 83.5 and 163.5. With equal numbers of
    // blocks, M = 123.5 and S = 40, and a sample v of a flat block maps to
    // (v + 63.5 - 0.5 v - 123.5) * 2 + 127.
    const int w = 28, h = 14; // 3 block columns, 1 block row
    std::vector<uint8_t> img(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) img[(size_t(y) * w + x) * 3 + c] = x < 14 ? 40 : 200;
    // Blocks: columns 0-6 (40), 7-13 (40), 14-20 (200): M = (83.5*2 + 163.5)/3.
    const float M = (83.5f * 2 + 163.5f) / 3;
    const float var = (83.5f * 83.5f * 2 + 163.5f * 163.5f) / 3 - M * M;
    const float S = std::sqrt(var);
    auto out = img;
    wallis_filter_color(h, w, out.data());
    // Pixel (3, 3) is the first block's centre: gain 1, offset 43.5.
    const float expect = (40 * 1.0f + 43.5f - M) * 80 / S + 127;
    EXPECT_EQ(out[(3 * size_t(w) + 3) * 3], uint8_t(std::max(0.0f, expect)));
}

}  // namespace
