// Camera RAW and DNG files through LibRaw: developed to 8-bit sRGB with the
// camera's white balance, and probed for their developed size.
#include <cstring>
#include <memory>
#include <new>

#include <libraw.h>

#include "image_codecs.h"
#include "vexa/cameras.h"

namespace varelto::images {
namespace {

// LibRaw's own messages on damaged data are switched off; failures come back
// as results.
std::unique_ptr<LibRaw> make_processor()
{
    std::unique_ptr<LibRaw> raw(new (std::nothrow)
                                    LibRaw(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK));
    if (!raw) return nullptr;
    raw->imgdata.params.output_bps = 8;
    raw->imgdata.params.use_camera_wb = 1;
    raw->imgdata.params.output_color = 1; // sRGB
    return raw;
}

struct ProcessedImage {
    libraw_processed_image_t *image = nullptr;
    ~ProcessedImage()
    {
        if (image) LibRaw::dcraw_clear_mem(image);
    }
};

}  // namespace

int raw_decode_file(Mat *image, const char *path)
{
    if (!path) return 0;
    auto raw = make_processor();
    if (!raw) return 0;
    if (raw->open_file(path) != LIBRAW_SUCCESS) return 0;
    if (raw->unpack() != LIBRAW_SUCCESS) return 0;
    if (raw->dcraw_process() != LIBRAW_SUCCESS) return 0;
    int error = 0;
    ProcessedImage out;
    out.image = raw->dcraw_make_mem_image(&error);
    const libraw_processed_image_t *p = out.image;
    if (!p || error != LIBRAW_SUCCESS || p->type != LIBRAW_IMAGE_BITMAP) return 0;
    // Three colours per pixel are needed; 8- or 16-bit samples.
    if (p->colors < 3 || (p->bits != 8 && p->bits != 16)) return 0;
    if (!image_size_ok(p->width, p->height, 3, 1)) return 0;
    const size_t pixels = size_t(p->width) * size_t(p->height);
    const size_t sample_bytes = p->bits / 8;
    if (size_t(p->data_size) < pixels * p->colors * sample_bytes) return 0;
    if (!vexa_reset_image(image, p->width, p->height, 3, 1)) return 0;
    if (p->colors == 3 && p->bits == 8) {
        std::memcpy(image->data, p->data, pixels * 3);
    } else {
        for (size_t i = 0; i < pixels; ++i)
            for (int c = 0; c < 3; ++c) {
                const unsigned char *s = p->data + (i * p->colors + c) * sample_bytes;
                // 16-bit samples are in the machine's order: take the high byte.
                image->data[i * 3 + c] = sample_bytes == 1 ? s[0] : s[1];
            }
    }
    return 1;
}

int raw_probe_size(const char *path, int *width, int *height)
{
    if (!path) return 0;
    auto raw = make_processor();
    if (!raw) return 0;
    if (raw->open_file(path) != LIBRAW_SUCCESS) return 0;
    if (raw->unpack() != LIBRAW_SUCCESS) return 0;
    int w = 0, h = 0, colors = 0, bps = 0;
    raw->get_mem_image_format(&w, &h, &colors, &bps);
    if (w == 0) w = raw->imgdata.sizes.width;
    if (h == 0) h = raw->imgdata.sizes.height;
    if (w == 0 || h == 0) {
        w = raw->imgdata.sizes.raw_width;
        h = raw->imgdata.sizes.raw_height;
    }
    *width = w;
    *height = h;
    return w > 0 && h > 0;
}

}  // namespace varelto::images
