// The Mat record: creation, sizing, release and in-place decimation.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "image_codecs.h"
#include "vexa/cameras.h"

namespace varelto::images {

bool image_size_ok(int64_t width, int64_t height, int64_t channels, int64_t depth)
{
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
    if (channels <= 0 || channels > 64 || depth <= 0 || depth > 8) return false;
    return width * height * channels * depth <= kMaxBytes;
}

}  // namespace varelto::images

extern "C" {

VEXA_API void vexa_init_image(Mat *image)
{
    if (image) std::memset(image, 0, sizeof(*image));
}

VEXA_API int vexa_reset_image(Mat *image, int width, int height, int channels, int depth)
{
    if (!image) return 0;
    // Multiplied step by step so that no product of header or record values
    // can overflow before it is compared with the limit.
    int64_t bytes = 0;
    bool fits = width >= 0 && height >= 0 && channels >= 0 && depth >= 0;
    if (fits) {
        bytes = width;
        for (const int64_t factor : {int64_t(height), int64_t(channels), int64_t(depth)}) {
            if (factor != 0 && bytes > varelto::images::kMaxBytes / factor) {
                fits = false;
                break;
            }
            bytes *= factor;
        }
    }
    if (!fits) {
        // A size the record cannot describe: keep the buffer, describe no pixels.
        image->width = image->height = image->size = 0;
        return 0;
    }
    if (image->capacity < bytes) {
        void *grown = std::realloc(image->data, size_t(bytes));
        if (!grown) {
            image->width = image->height = image->size = 0;
            return 0;
        }
        image->data = static_cast<uint8_t *>(grown);
        image->capacity = int32_t(bytes);
    }
    image->width = width;
    image->height = height;
    image->channels = channels;
    image->depth = depth;
    image->size = int32_t(bytes);
    return 1;
}

VEXA_API void vexa_free_image(Mat *image)
{
    if (!image) return;
    std::free(image->data);
    std::memset(image, 0, sizeof(*image));
}

VEXA_API int vexa_downsample_image(Mat *image, int factor)
{
    if (!image || factor < 1 || !image->data || image->width <= 0 || image->height <= 0) return 0;
    if (factor == 1) return 1;
    const int w = image->width / factor;
    const int h = image->height / factor;
    const size_t pixel = size_t(image->channels) * size_t(image->depth);
    const size_t row = size_t(image->width) * pixel;
    uint8_t *data = image->data;
    // Every destination lies at or before its source, so one forward pass is safe.
    for (int i = 0; i < h; ++i) {
        const uint8_t *src_row = data + size_t(i) * size_t(factor) * row;
        uint8_t *dst_row = data + size_t(i) * size_t(w) * pixel;
        for (int j = 0; j < w; ++j)
            std::memmove(dst_row + size_t(j) * pixel, src_row + size_t(j) * size_t(factor) * pixel, pixel);
    }
    image->width = w;
    image->height = h;
    image->size = int32_t(int64_t(w) * h * image->channels * image->depth);
    return 1;
}

}  // extern "C"
