// Image files by extension (JPEG, PNG, TIFF, DNG, PGM) and the in-memory
// texture codecs of the flat interface.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "image_codecs.h"
#include "image_files.h"
#include "staged_file.h"
#include "vexa/cameras.h"

namespace varelto::images {
namespace {

// The text from the last '.' of the whole path to its end (compared
// case-sensitively), or empty when the path has no '.'.
std::string_view extension_of(const char *path)
{
    std::string_view p(path);
    // A dot in a folder name counts too: "set.1/photo" gives ".1/photo", which matches no known
    // extension.
    const size_t dot = p.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : p.substr(dot);
}

bool is_one_of(std::string_view ext, std::initializer_list<std::string_view> names)
{
    for (auto n : names)
        if (ext == n) return true;
    return false;
}

// The all-lower and all-upper spellings are listed; a mixed one such as ".Jpg" is an unknown
// extension to the callers.
bool is_jpeg(std::string_view e) { return is_one_of(e, {".jpg", ".JPG", ".jpeg", ".JPEG"}); }
bool is_png(std::string_view e) { return is_one_of(e, {".png", ".PNG"}); }
bool is_tiff(std::string_view e) { return is_one_of(e, {".tif", ".TIF"}); }
bool is_dng(std::string_view e) { return is_one_of(e, {".dng", ".DNG"}); }
bool is_pgm(std::string_view e) { return is_one_of(e, {".pgm", ".PGM"}); }

// The 64-bit product is compared with the record's byte count, so the reads in pgm_encode_file
// stay inside the buffer.
bool pgm_writable(const Mat *image)
{
    return image && image->data && image->width > 0 && image->height > 0 && image->channels == 1 &&
           (image->depth == 1 || image->depth == 2) && int64_t(image->width) * image->height * image->depth <= image->size;
}

int pgm_encode_file(const Mat *image, FILE *file)
{
    // The maximum is 255 for both depths because 16-bit samples are cut to one byte below.
    if (std::fprintf(file, "P5\n%d\n%d\n%d\n", image->width, image->height, 255) < 0) return 0;
    const size_t n = size_t(image->width) * size_t(image->height);
    if (image->depth == 1) return std::fwrite(image->data, 1, n, file) == n;
    // 16-bit samples: the high (second) byte of each.
    uint8_t chunk[4096];
    // The index advances by the chunk just written, so the last chunk may be shorter than 4096. A
    // sample 0x1234 is stored as 34 12, and its second byte 0x12 is what gets written.
    for (size_t i = 0; i < n;) {
        const size_t m = std::min(n - i, sizeof chunk);
        for (size_t k = 0; k < m; ++k) chunk[k] = image->data[(i + k) * 2 + 1];
        if (std::fwrite(chunk, 1, m, file) != m) return 0;
        i += m;
    }
    return 1;
}

bool jpeg_writable(const Mat *image)
{
    return image && (image->channels == 1 || image->channels == 3) && image->depth == 1;
}

bool png_writable(const Mat *image)
{
    return image && image->channels >= 1 && image->channels <= 4 && (image->depth == 1 || image->depth == 2);
}

}  // namespace

// A known extension commits to its one decoder, and a failure there is final. Any other name,
// including .pgm, runs through JPEG, PNG, TIFF and RAW until one succeeds.
int load_image_file(Mat *image, const char *path, bool keep_16bit_png)
{
    if (!image || !path) return 0;
    const Png16 wide = keep_16bit_png ? Png16::machine_order : Png16::refuse;
    const auto ext = extension_of(path);
    if (is_jpeg(ext)) return jpeg_decode_file(image, path);
    if (is_png(ext)) return png_decode_file(image, path, wide);
    if (is_tiff(ext)) return tiff_decode_file(image, path);
    if (is_dng(ext)) return raw_decode_file(image, path);
    return jpeg_decode_file(image, path) || png_decode_file(image, path, wide) || tiff_decode_file(image, path) ||
           raw_decode_file(image, path);
}

}  // namespace varelto::images

using namespace varelto::images;
using varelto::StagedFile;

extern "C" {

VEXA_API int vexa_load_image(Mat *image, const char *path) { return load_image_file(image, path, false); }

// Fills in the four layout fields and leaves the record's other fields, data included, as they
// were. The extension plays no part: the JPEG header is tried first, then PNG.
VEXA_API int vexa_load_image_header(Mat *image, const char *path)
{
    if (!image || !path) return 0;
    // The depth starts at 1 because the JPEG header reader does not report one, and JPEG samples
    // are decoded to one byte.
    int w = 0, h = 0, c = 0, d = 1;
    if (!jpeg_read_header_file(path, &w, &h, &c) && !png_read_header_file(path, &w, &h, &c, &d)) return 0;
    image->width = w;
    image->height = h;
    image->channels = c;
    image->depth = d;
    return 1;
}

VEXA_API int vexa_probe_image_size(const char *path, int *width, int *height)
{
    if (!path || !width || !height) return 0;
    *width = 0;
    *height = 0;
    const auto ext = extension_of(path);
    // A name without any dot is refused before the file is opened, unlike in load_image_file.
    if (ext.empty()) return 0;
    int w = 0, h = 0, c = 0, d = 0;
    // DNG sizes come from LibRaw. Every other extension is tried as JPEG and then PNG whatever it
    // says, so a TIFF fails here.
    if (is_dng(ext)) {
        if (!raw_probe_size(path, &w, &h)) return 0;
    } else if (!jpeg_read_header_file(path, &w, &h, &c) && !png_read_header_file(path, &w, &h, &c, &d)) {
        return 0;
    }
    *width = w;
    *height = h;
    return w > 0 && h > 0;
}

// Layout checks for JPEG, PNG and PGM come before the StagedFile is made, so a refused record
// creates nothing. In the chains below commit() comes last and is reached only once the encoder
// has reported success.
VEXA_API int vexa_save_image(const Mat *image, const char *path)
{
    if (!image || !path || !image->data || image->width <= 0 || image->height <= 0) return 0;
    const auto ext = extension_of(path);
    if (is_jpeg(ext)) {
        if (!jpeg_writable(image)) return 0;
        StagedFile out(path);
        FILE *file = out.open();
        return file && jpeg_encode_file(image, file, 90) && out.commit();
    }
    if (is_png(ext)) {
        if (!png_writable(image)) return 0;
        StagedFile out(path);
        FILE *file = out.open();
        return file && png_encode_file(image, file) && out.commit();
    }
    if (is_tiff(ext)) {
        StagedFile out(path);
        // The TIFF encoder opens its output by name, so it gets the temporary path where the
        // others get a FILE. It is also left to judge the layout itself.
        return tiff_encode_file(image, out.temp_path()) && out.commit();
    }
    if (is_pgm(ext)) {
        if (!pgm_writable(image)) return 0;
        StagedFile out(path);
        FILE *file = out.open();
        return file && pgm_encode_file(image, file) && out.commit();
    }
    return 0;
}

VEXA_API int vexa_save_tex(uint8_t **out, int kind, int width, int height, const uint8_t *rgb)
{
    if (!out) return 0;
    *out = nullptr;
    // The size check has to precede the record below, whose width * height * 3 is computed in int.
    // A 30000 x 30000 picture would need 2,700,000,000 bytes, beyond the signed 32-bit limit.
    if (!rgb || width <= 0 || height <= 0 || !image_size_ok(width, height, 3, 1)) return 0;
    // A record over the caller's pixels; the encoders only read it.
    Mat image{width, height, 3, 1, width * height * 3, width * height * 3, const_cast<uint8_t *>(rgb)};
    int64_t length = 0;
    switch (kind) {
    case 0: length = png_encode_memory(&image, out); break;
    case 1: length = jpeg_encode_memory(&image, 75, out); break;
    case 2: length = tiff_encode_memory(&image, out, true); break;  // textures stay lossless
    default: return 0;
    }
    // A result counts only with a positive length that fits the int return value and a buffer
    // present. Otherwise the buffer is freed and the output reset, so the caller has nothing to
    // release after a failure.
    if (length <= 0 || length > INT32_MAX || !*out) {
        std::free(*out);
        *out = nullptr;
        return 0;
    }
    return int(length);
}

// The channel count and sample size are dropped here; callers that need them to interpret the
// pixels use vexa_load_tex_format.
VEXA_API int vexa_load_tex(const uint8_t *bytes, int length, int kind, int *width, int *height, uint8_t **pixels)
{
    int channels = 0, sample_bytes = 0;
    return vexa_load_tex_format(bytes, length, kind, width, height, &channels, &sample_bytes, pixels);
}

// The outputs are written only after a successful decode. The pixel buffer then belongs to the
// caller, which is why the local record is not freed on that path.
VEXA_API int vexa_load_tex_format(const uint8_t *bytes, int length, int kind, int *width, int *height,
                                  int *channels, int *sample_bytes, uint8_t **pixels)
{
    if (!bytes || length <= 0 || !width || !height || !channels || !sample_bytes || !pixels) return 0;
    Mat image{};
    int ok = 0;
    switch (kind) {
    case 0: ok = png_decode_memory(&image, bytes, length); break;
    case 1: ok = jpeg_decode_memory(&image, bytes, size_t(length)); break;
    case 2: ok = tiff_decode_memory(&image, bytes, length); break;
    default: return 0;
    }
    if (!ok) {
        // A decoder may have allocated before it failed, so the record is released here.
        vexa_free_image(&image);
        return 0;
    }
    *width = image.width;
    *height = image.height;
    *channels = image.channels;
    *sample_bytes = image.depth;
    *pixels = image.data;
    return 1;
}

}  // extern "C"
