// Drawing on 8-bit RGB records (circles, thick lines, points, fill) and the
// scaled paste of one record into another.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "vexa/cameras.h"

namespace {

// Guard shared by the drawing functions of this file. It accepts packed 3-channel, 1-byte records
// with both sides positive, which is the layout that the factor 3 in put and in vexa_image_fill
// depends on.
bool drawable(const Mat *image, const uint8_t *color)
{
    return image && color && image->data && image->channels == 3 && image->depth == 1 && image->width > 0 &&
           image->height > 0;
}

// Has no bounds check of its own, so callers must clip x and y to the image first. In an image 10
// pixels wide, pixel (2, 1) starts at byte (1 * 10 + 2) * 3 = 36; the size_t factors keep that
// product from overflowing int.
inline void put(Mat *image, int x, int y, const uint8_t *color)
{
    uint8_t *p = image->data + (size_t(y) * size_t(image->width) + size_t(x)) * 3;
    p[0] = color[0];
    p[1] = color[1];
    p[2] = color[2];
}

}  // namespace

extern "C" {

VEXA_API void vexa_image_draw_circle(Mat *image, int cx, int cy, int radius, int thickness, const uint8_t color[3])
{
    if (!drawable(image, color)) return;
    // The centre itself must lie inside the image. A circle centred outside draws nothing, even
    // where its rim would reach in.
    if (cx < 0 || cx >= image->width || cy < 0 || cy >= image->height || radius < 0) return;
    // Extents in 64 bits: a huge radius must clip, not wrap around.
    const int x0 = int(std::max<int64_t>(0, int64_t(cx) - radius));
    const int x1 = int(std::min<int64_t>(image->width - 1, int64_t(cx) + radius));
    const int y0 = int(std::max<int64_t>(0, int64_t(cy) - radius));
    const int y1 = int(std::min<int64_t>(image->height - 1, int64_t(cy) + radius));
    // Both ends of the ring count: radius 10 with thickness 3 colours distances 7 to 10. A
    // thickness above the radius makes this negative, so the whole disc is filled.
    const double inner = double(radius) - double(thickness);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const double dx = x - cx, dy = y - cy;
            const double d = std::sqrt(dx * dx + dy * dy);
            if (d >= inner && d <= radius) put(image, x, y, color);
        }
}

VEXA_API void vexa_image_draw_line(Mat *image, int x1, int y1, int x2, int y2, int width, const uint8_t color[3])
{
    if (!drawable(image, color)) return;
    // Differences are taken in double, since far-apart end points could overflow an int
    // subtraction.
    const double dxl = double(x1) - x2, dyl = double(y2) - y1;
    const double length = std::sqrt(dxl * dxl + dyl * dyl);
    if (length == 0.0) {
        // A line of identical end points is that one pixel.
        if (x1 >= 0 && x1 < image->width && y1 >= 0 && y1 < image->height) put(image, x1, y1, color);
        return;
    }
    // The box of the end points, cut to the image. When both ends lie beyond the same side, a
    // lower bound exceeds its upper one and the loops never run.
    const int bx0 = std::max(0, std::min(x1, x2)), bx1 = std::min(image->width - 1, std::max(x1, x2));
    const int by0 = std::max(0, std::min(y1, y2)), by1 = std::min(image->height - 1, std::max(y1, y2));
    // Coefficients of a*x + b*y + c = 0 through both end points; dividing the absolute value by
    // the length gives a pixel's distance from the line. From (0, 0) to (4, 3) they are 3, -4 and
    // 0 with length 5, so pixel (2, 1) lies at 2 / 5 = 0.4.
    const double a = double(y2) - y1, b = double(x1) - x2;
    const double c = (double(x2) - x1) * y1 + double(x1) * (double(y1) - y2);
    for (int y = by0; y <= by1; ++y)
        for (int x = bx0; x <= bx1; ++x)
            if (std::fabs(a * x + b * y + c) / length <= width) put(image, x, y, color);
}

VEXA_API void vexa_image_draw_point(Mat *image, int x, int y, int size, const uint8_t color[3])
{
    if (!drawable(image, color)) return;
    if (x < 0 || x >= image->width || y < 0 || y >= image->height) return;
    // Integer halving makes sizes 4 and 5 both cover 5 x 5 pixels, while 0 and 1 give a single
    // pixel.
    const int64_t h = size / 2;
    const int x0 = int(std::max<int64_t>(0, x - h)), x1 = int(std::min<int64_t>(image->width - 1, x + h));
    const int y0 = int(std::max<int64_t>(0, y - h)), y1 = int(std::min<int64_t>(image->height - 1, y + h));
    for (int yy = y0; yy <= y1; ++yy)
        for (int xx = x0; xx <= x1; ++xx) put(image, xx, yy, color);
}

VEXA_API void vexa_image_fill(Mat *image, const uint8_t color[3])
{
    if (!drawable(image, color)) return;
    const size_t n = size_t(image->width) * size_t(image->height);
    uint8_t *p = image->data;
    for (size_t i = 0; i < n; ++i, p += 3) {
        p[0] = color[0];
        p[1] = color[1];
        p[2] = color[2];
    }
}

VEXA_API void vexa_image_draw_image(Mat *dst, int x, int y, int w, int h, const Mat *src)
{
    if (!dst || !src || !dst->data || !src->data || w <= 0 || h <= 0) return;
    // Pixels are copied as raw bytes without conversion, so both records must share one layout.
    if (dst->channels != src->channels || dst->depth != src->depth) return;
    if (src->width <= 0 || src->height <= 0) return;
    const size_t pixel = size_t(dst->channels) * size_t(dst->depth);
    const float ry = float(src->height) / float(h);
    const float rx = float(src->width) / float(w);
    // Loop ends in 64 bits: y + h and x + w may pass INT32_MAX.
    const int64_t row_end = std::min<int64_t>(int64_t(y) + h, dst->height);
    const int64_t col_end = std::min<int64_t>(int64_t(x) + w, dst->width);
    // Rows above the image are skipped by the start value, but the source row is still computed
    // from i - y, so a picture pasted at a negative y is cropped and not shifted.
    for (int i = std::max(y, 0); i < row_end; ++i) {
        const float fy = ry * float(int64_t(i) - y);
        // Rounds to the nearest source row. With 4 source rows spread over 8, the last offset 7
        // gives 3.5, which rounds to 4, and the minimum brings it back to row 3.
        const int sy = std::min(int(std::floor(double(fy) + 0.5)), src->height - 1);
        const uint8_t *src_row = src->data + size_t(sy) * size_t(src->width) * pixel;
        uint8_t *dst_row = dst->data + size_t(i) * size_t(dst->width) * pixel;
        for (int j = std::max(x, 0); j < col_end; ++j) {
            const float fx = rx * float(int64_t(j) - x);
            const int sx = std::min(int(std::floor(double(fx) + 0.5)), src->width - 1);
            std::memcpy(dst_row + size_t(j) * pixel, src_row + size_t(sx) * pixel, pixel);
        }
    }
}

}  // extern "C"
