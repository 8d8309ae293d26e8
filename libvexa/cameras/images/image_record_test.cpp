#include "vexa/cameras.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A record that owns a fresh buffer of exactly its size (so that ASan sees
// any read past it).
struct RecordImage {
    Mat m{};
    RecordImage(int w, int h, int c, int d, std::vector<uint8_t> bytes = {})
    {
        vexa_reset_image(&m, w, h, c, d);
        if (bytes.empty())
            std::memset(m.data, 0, size_t(m.size));
        else
            std::memcpy(m.data, bytes.data(), size_t(m.size));
    }
    ~RecordImage() { vexa_free_image(&m); }
    uint8_t *px(int x, int y) { return m.data + (size_t(y) * m.width + x) * m.channels * m.depth; }
};

TEST(ImageRecord, ResetGrowsToExactSizeAndKeepsLargerBuffers)
{
    Mat m;
    vexa_init_image(&m);
    EXPECT_EQ(m.data, nullptr);
    ASSERT_EQ(vexa_reset_image(&m, 10, 5, 3, 1), 1);
    EXPECT_EQ(m.size, 150);
    EXPECT_EQ(m.capacity, 150);
    uint8_t *buffer = m.data;
    ASSERT_EQ(vexa_reset_image(&m, 4, 4, 1, 2), 1);
    EXPECT_EQ(m.size, 32);
    EXPECT_EQ(m.capacity, 150);
    EXPECT_EQ(m.data, buffer);
    ASSERT_EQ(vexa_reset_image(&m, 20, 10, 3, 1), 1);
    EXPECT_EQ(m.size, 600);
    EXPECT_EQ(m.capacity, 600);
    // A size the record cannot describe is refused; the buffer stays.
    EXPECT_EQ(vexa_reset_image(&m, 100000, 100000, 3, 1), 0);
    EXPECT_EQ(m.size, 0);
    EXPECT_EQ(m.capacity, 600);
    // Dimensions whose product leaves even 64 bits (a corrupt header or
    // photo record) are refused the same way, without overflow.
    EXPECT_EQ(vexa_reset_image(&m, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX), 0);
    EXPECT_EQ(vexa_reset_image(&m, INT32_MAX, INT32_MAX, 3, 1), 0);
    EXPECT_EQ(vexa_reset_image(&m, -4, -4, 3, 1), 0);
    EXPECT_EQ(m.capacity, 600);
    vexa_free_image(&m);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.capacity, 0);
    EXPECT_EQ(m.width, 0);
}

TEST(ImageRecord, DownsampleKeepsEveryNthPixelInPlace)
{
    std::vector<uint8_t> bytes(5 * 3 * 2);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    RecordImage img(5, 3, 1, 2, bytes); // 16-bit samples: whole pixels are moved
    uint8_t *buffer = img.m.data;
    ASSERT_EQ(vexa_downsample_image(&img.m, 2), 1);
    EXPECT_EQ(img.m.width, 2);
    EXPECT_EQ(img.m.height, 1);
    EXPECT_EQ(img.m.size, 4);
    EXPECT_EQ(img.m.capacity, 30);
    EXPECT_EQ(img.m.data, buffer);
    EXPECT_EQ(img.m.data[0], 0); // pixel (0,0)
    EXPECT_EQ(img.m.data[1], 1);
    EXPECT_EQ(img.m.data[2], 4); // pixel (2,0)
    EXPECT_EQ(img.m.data[3], 5);

    RecordImage big(9, 7, 3, 1);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) big.px(x, y)[0] = uint8_t(y * 9 + x);
    ASSERT_EQ(vexa_downsample_image(&big.m, 3), 1);
    ASSERT_EQ(big.m.width, 3);
    ASSERT_EQ(big.m.height, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(big.px(x, y)[0], uint8_t(3 * y * 9 + 3 * x));
    EXPECT_EQ(vexa_downsample_image(&big.m, 0), 0);
}

TEST(ImageConvert, TableOfPixels)
{
    // 8-bit RGB (10,20,30): Y = 18.15 truncates to 18.
    RecordImage rgb(3, 1, 3, 1, {10, 20, 30, 255, 255, 255, 0, 0, 0});
    uint8_t g8[3];
    ASSERT_EQ(vexa_get_image_gray8(&rgb.m, g8), 1);
    EXPECT_EQ(g8[0], 18);
    EXPECT_EQ(g8[1], 255);
    EXPECT_EQ(g8[2], 0);
    float g[3];
    ASSERT_EQ(vexa_get_image_gray(&rgb.m, g), 1);
    EXPECT_NEAR(g[0], (0.299 * 10 + 0.587 * 20 + 0.114 * 30) / 255.0, 1e-6);
    EXPECT_NEAR(g[1], 1.0, 1e-6);

    // RGBA: black becomes transparent, anything else opaque.
    RecordImage two(2, 1, 3, 1, {0, 0, 0, 1, 0, 0});
    uint8_t rgba[8];
    ASSERT_EQ(vexa_get_image_rgba(&two.m, rgba), 1);
    EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 8), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 255}));

    // 16-bit grey 0x1234 (little-endian bytes 34 12): high byte 0x12.
    RecordImage g16(1, 1, 1, 2, {0x34, 0x12});
    ASSERT_EQ(vexa_get_image_gray8(&g16.m, g8), 1);
    EXPECT_EQ(g8[0], 0x12);
    uint8_t c3[3];
    ASSERT_EQ(vexa_get_image_color(&g16.m, c3), 1);
    EXPECT_EQ(c3[0], 0x12);
    EXPECT_EQ(c3[2], 0x12);
    ASSERT_EQ(vexa_get_image_gray(&g16.m, g), 1);
    EXPECT_NEAR(g[0], 0x1234 / 65535.0, 1e-7);

    // 16-bit RGB: Y / 256 for grey, high bytes for colour.
    RecordImage c16(1, 1, 3, 2, {0x00, 0x80, 0x00, 0x40, 0x00, 0x20});
    ASSERT_EQ(vexa_get_image_gray8(&c16.m, g8), 1);
    EXPECT_EQ(g8[0], int((0.299 * 0x8000 + 0.587 * 0x4000 + 0.114 * 0x2000) / 256));
    ASSERT_EQ(vexa_get_image_color(&c16.m, c3), 1);
    EXPECT_EQ(std::vector<uint8_t>(c3, c3 + 3), (std::vector<uint8_t>{0x80, 0x40, 0x20}));

    // Grey to colour and RGBA repeats the sample.
    RecordImage grey(1, 1, 1, 1, {77});
    ASSERT_EQ(vexa_get_image_rgba(&grey.m, rgba), 1);
    EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 4), (std::vector<uint8_t>{77, 77, 77, 255}));
}

TEST(ImageConvert, RefusesOtherLayoutsAndLeavesOutputAlone)
{
    RecordImage four(2, 2, 4, 1);
    RecordImage wide(2, 2, 1, 4);
    RecordImage two(2, 2, 2, 1);
    for (Mat *m : {&four.m, &wide.m, &two.m}) {
        std::vector<uint8_t> out(64, 0xAB);
        std::vector<float> fout(4, -1.0f);
        EXPECT_EQ(vexa_get_image_color(m, out.data()), 0);
        EXPECT_EQ(vexa_get_image_gray8(m, out.data()), 0);
        EXPECT_EQ(vexa_get_image_rgba(m, out.data()), 0);
        EXPECT_EQ(vexa_get_image_gray(m, fout.data()), 0);
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xAB));
        EXPECT_EQ(fout, std::vector<float>(4, -1.0f));
    }
}

TEST(ImageConvert, LargeImageMatchesPerPixelFormula)
{
    // Enough pixels for the parallel loop to split the work.
    const int w = 517, h = 389;
    RecordImage img(w, h, 3, 1);
    for (int i = 0; i < img.m.size; ++i) img.m.data[i] = uint8_t((i * 131) ^ (i >> 7));
    std::vector<uint8_t> g8(size_t(w) * h);
    ASSERT_EQ(vexa_get_image_gray8(&img.m, g8.data()), 1);
    for (int i = 0; i < w * h; i += 97) {
        const uint8_t *p = img.m.data + i * 3;
        const double y = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        EXPECT_NEAR(g8[i], std::floor(y), 1.0) << i; // single-precision sums may cross an integer
    }
}

const uint8_t kRed[3] = {255, 0, 0};

int painted(Mat &m)
{
    int n = 0;
    for (int i = 0; i < m.width * m.height; ++i) n += m.data[i * 3] == 255;
    return n;
}

TEST(ImageDraw, CircleRingAndDisc)
{
    RecordImage img(41, 41, 3, 1);
    vexa_image_draw_circle(&img.m, 20, 20, 10, 10, kRed); // thickness r: a filled disc
    int expected = 0;
    for (int y = -10; y <= 10; ++y)
        for (int x = -10; x <= 10; ++x) expected += x * x + y * y <= 100;
    EXPECT_EQ(painted(img.m), expected);
    EXPECT_EQ(img.px(20, 20)[0], 255);

    RecordImage ring(41, 41, 3, 1);
    vexa_image_draw_circle(&ring.m, 20, 20, 10, 2, kRed);
    EXPECT_EQ(ring.px(20, 20)[0], 0);
    EXPECT_EQ(ring.px(30, 20)[0], 255);
    EXPECT_EQ(ring.px(28, 20)[0], 255);
    EXPECT_EQ(ring.px(27, 20)[0], 0);

    // Centre one pixel outside: nothing, although part of the ring would show.
    RecordImage outside(20, 20, 3, 1);
    vexa_image_draw_circle(&outside.m, -1, 10, 8, 3, kRed);
    vexa_image_draw_circle(&outside.m, 20, 10, 8, 3, kRed);
    EXPECT_EQ(painted(outside.m), 0);
    // Near the border: clipped, no write outside the buffer.
    vexa_image_draw_circle(&outside.m, 0, 0, 8, 8, kRed);
    EXPECT_GT(painted(outside.m), 0);
}

TEST(ImageDraw, LinesPointsAndFill)
{
    RecordImage img(20, 20, 3, 1);
    vexa_image_draw_line(&img.m, 5, 5, 5, 5, 3, kRed); // identical end points
    EXPECT_EQ(painted(img.m), 1);
    EXPECT_EQ(img.px(5, 5)[0], 255);

    RecordImage h(20, 20, 3, 1);
    vexa_image_draw_line(&h.m, 2, 7, 15, 7, 5, kRed); // horizontal: only its own row
    EXPECT_EQ(painted(h.m), 14);

    RecordImage d(20, 20, 3, 1);
    vexa_image_draw_line(&d.m, 0, 0, 19, 19, 0, kRed);
    EXPECT_EQ(painted(d.m), 20); // the diagonal exactly
    vexa_image_draw_line(&d.m, -10, -10, 40, 40, 1, kRed); // clipped to the image
    EXPECT_EQ(d.px(19, 18)[0], 255);

    RecordImage p(10, 10, 3, 1);
    vexa_image_draw_point(&p.m, 0, 0, 5, kRed); // 5x5 square clipped to 3x3
    EXPECT_EQ(painted(p.m), 9);
    vexa_image_draw_point(&p.m, 10, 5, 5, kRed); // outside: nothing
    EXPECT_EQ(painted(p.m), 9);

    const uint8_t blue[3] = {1, 2, 3};
    vexa_image_fill(&p.m, blue);
    EXPECT_EQ(std::vector<uint8_t>(p.px(9, 9), p.px(9, 9) + 3), (std::vector<uint8_t>{1, 2, 3}));

    // Extreme sizes and positions (a radius or stroke computed from a wild
    // residual) clip to the image instead of overflowing its extent.
    RecordImage big(10, 10, 3, 1);
    vexa_image_draw_circle(&big.m, 5, 5, INT32_MAX, INT32_MAX, kRed);
    EXPECT_EQ(painted(big.m), 100);
    RecordImage wide(10, 10, 3, 1);
    vexa_image_draw_line(&wide.m, INT32_MIN, 5, INT32_MAX, 5, 1, kRed);
    EXPECT_EQ(painted(wide.m), 10);
    RecordImage dot(4, 4, 3, 1);
    dot.px(0, 0)[0] = 255;
    RecordImage pasted(10, 10, 3, 1);
    vexa_image_draw_image(&pasted.m, 2, 2, INT32_MAX, INT32_MAX, &dot.m);
    EXPECT_EQ(pasted.px(1, 1)[0], 0);
    EXPECT_EQ(pasted.px(9, 9)[0], 255); // source pixel (0, 0), enlarged

    // Only 3-channel 8-bit records are drawn on.
    RecordImage grey(10, 10, 1, 1);
    vexa_image_fill(&grey.m, blue);
    vexa_image_draw_point(&grey.m, 5, 5, 3, kRed);
    EXPECT_EQ(grey.m.data[55], 0);
}

TEST(ImageDraw, PasteScalesAndClampsSource)
{
    // Source allocated to its exact size, so any read past the last row or
    // column is caught by the address sanitizer.
    RecordImage src(10, 10, 3, 1);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            src.px(x, y)[0] = uint8_t(x);
            src.px(x, y)[1] = uint8_t(y);
        }
    RecordImage dst(30, 30, 3, 1);
    vexa_image_draw_image(&dst.m, 5, 5, 20, 20, &src.m);
    EXPECT_EQ(dst.px(5, 5)[0], 0);
    EXPECT_EQ(dst.px(6, 5)[0], 1);  // floor(0.5 * 1 + 0.5) = 1
    EXPECT_EQ(dst.px(7, 5)[0], 1);  // floor(0.5 * 2 + 0.5) = 1: columns repeat
    EXPECT_EQ(dst.px(24, 24)[0], 9); // floor(9.5 + 0.5) = 10, clamped to 9
    EXPECT_EQ(dst.px(24, 24)[1], 9);
    EXPECT_EQ(dst.px(4, 4)[0], 0);

    // Partly outside the destination: only the inside is written.
    RecordImage small(8, 8, 3, 1);
    vexa_image_draw_image(&small.m, -4, -4, 10, 10, &src.m);
    EXPECT_EQ(small.px(0, 0)[0], 4);
    EXPECT_EQ(small.px(5, 0)[0], 9);

    // Layouts differ: nothing happens.
    RecordImage grey(30, 30, 1, 1);
    vexa_image_draw_image(&grey.m, 0, 0, 10, 10, &src.m);
    EXPECT_EQ(grey.m.data[0], 0);
}

}  // namespace
