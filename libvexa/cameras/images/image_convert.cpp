// Conversions of a Mat into the four layouts the engine consumes: 8-bit RGB,
// float grey in 0..1, 8-bit grey and 8-bit RGBA. Sources have 1 or 3
// channels of 1 or 2 bytes; 16-bit samples are little-endian (second byte high).
#include <cstdint>

#include "vexa/cameras.h"

namespace {

bool convertible(const Mat *image, const void *out)
{
    return image && out && image->data && image->width > 0 && image->height > 0 &&
           (image->channels == 1 || image->channels == 3) && (image->depth == 1 || image->depth == 2);
}

int64_t pixel_count(const Mat *image) { return int64_t(image->width) * image->height; }

// Luma with single-precision weights, G and R terms first, then B.
inline float luma(float r, float g, float b)
{
    float y = 0.587f * g + 0.299f * r;
    return y + 0.114f * b;
}

inline uint16_t sample16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

// Calls fn(i, r, g, b) with the pixel's samples as they are stored (8- or
// 16-bit values), one parallel loop over all pixels.
template <typename Fn>
void for_each_pixel(const Mat *image, Fn fn)
{
    const int64_t n = pixel_count(image);
    const uint8_t *d = image->data;
    const int c = image->channels;
    if (image->depth == 1) {
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < n; ++i) {
            const uint8_t *p = d + i * c;
            if (c == 1)
                fn(i, p[0], p[0], p[0]);
            else
                fn(i, p[0], p[1], p[2]);
        }
    } else {
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < n; ++i) {
            const uint8_t *p = d + i * c * 2;
            if (c == 1) {
                const uint16_t v = sample16(p);
                fn(i, v, v, v);
            } else {
                fn(i, sample16(p), sample16(p + 2), sample16(p + 4));
            }
        }
    }
}

}  // namespace

extern "C" {

VEXA_API int vexa_get_image_color(const Mat *image, uint8_t *rgb)
{
    if (!convertible(image, rgb)) return 0;
    const int shift = image->depth == 2 ? 8 : 0;
    for_each_pixel(image, [&](int64_t i, unsigned r, unsigned g, unsigned b) {
        uint8_t *o = rgb + i * 3;
        o[0] = uint8_t(r >> shift);
        o[1] = uint8_t(g >> shift);
        o[2] = uint8_t(b >> shift);
    });
    return 1;
}

VEXA_API int vexa_get_image_gray(const Mat *image, float *gray)
{
    if (!convertible(image, gray)) return 0;
    const float scale = image->depth == 2 ? 65535.0f : 255.0f;
    if (image->channels == 1)
        for_each_pixel(image, [&](int64_t i, unsigned v, unsigned, unsigned) { gray[i] = float(v) / scale; });
    else
        for_each_pixel(image, [&](int64_t i, unsigned r, unsigned g, unsigned b) {
            gray[i] = luma(float(r), float(g), float(b)) / scale;
        });
    return 1;
}

VEXA_API int vexa_get_image_gray8(const Mat *image, uint8_t *gray)
{
    if (!convertible(image, gray)) return 0;
    if (image->channels == 1) {
        const int shift = image->depth == 2 ? 8 : 0;
        for_each_pixel(image, [&](int64_t i, unsigned v, unsigned, unsigned) { gray[i] = uint8_t(v >> shift); });
    } else if (image->depth == 1) {
        for_each_pixel(image, [&](int64_t i, unsigned r, unsigned g, unsigned b) {
            gray[i] = uint8_t(int(luma(float(r), float(g), float(b))));
        });
    } else {
        for_each_pixel(image, [&](int64_t i, unsigned r, unsigned g, unsigned b) {
            gray[i] = uint8_t(int(luma(float(r), float(g), float(b)) / 256.0f));
        });
    }
    return 1;
}

VEXA_API int vexa_get_image_rgba(const Mat *image, uint8_t *rgba)
{
    if (!convertible(image, rgba)) return 0;
    const int shift = image->depth == 2 ? 8 : 0;
    for_each_pixel(image, [&](int64_t i, unsigned r, unsigned g, unsigned b) {
        uint8_t *o = rgba + i * 4;
        o[0] = uint8_t(r >> shift);
        o[1] = uint8_t(g >> shift);
        o[2] = uint8_t(b >> shift);
        // Pure black becomes transparent.
        o[3] = (o[0] | o[1] | o[2]) ? 255 : 0;
    });
    return 1;
}

}  // extern "C"
