// Internal codec layer behind the image file functions of vexa.h: one small
// set of functions per file format, all working on the shared Mat record.
// Every function returns 1 on success and 0 on failure, prints nothing of its
// own (except where noted) and releases every library handle it opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mat_record.h"

namespace varelto::images {

// Sizes that a header may announce before any buffer is allocated: each side
// positive and at most kMaxSide pixels, and the whole buffer within the
// record's signed 32-bit byte count.
inline constexpr int64_t kMaxSide = 1 << 20;
inline constexpr int64_t kMaxBytes = INT32_MAX;
bool image_size_ok(int64_t width, int64_t height, int64_t channels, int64_t depth);

// JPEG (libjpeg). Decoding gives 1 (grey) or 3 (RGB) channels of 1 byte;
// CMYK/YCCK and truncated data fail.
int jpeg_decode_file(Mat *image, const char *path);
int jpeg_decode_memory(Mat *image, const uint8_t *bytes, size_t length);
int jpeg_read_header_file(const char *path, int *width, int *height, int *channels);
// Encodes a 1- or 3-channel 8-bit record with baseline tables.
int jpeg_encode_file(const Mat *image, FILE *file, int quality);
// Returns the encoded length (and a malloc'd buffer in *out), or 0.
int64_t jpeg_encode_memory(const Mat *image, int quality, uint8_t **out);

// PNG (libpng). The file decoder refuses more than 8 bits per sample unless
// asked to keep them (then in the records' order, low byte first); the
// memory decoder keeps 16-bit samples in PNG byte order (high byte first).
enum class Png16 { refuse, machine_order, png_order };
int png_decode_file(Mat *image, const char *path, Png16 wide = Png16::refuse);
int png_decode_memory(Mat *image, const uint8_t *bytes, int32_t length);
int png_read_header_file(const char *path, int *width, int *height, int *channels, int *depth);
int png_encode_file(const Mat *image, FILE *file);
// Encodes an 8-bit RGB record into a malloc'd buffer; returns the length or 0.
// Prints the encoder's error text on the standard error stream.
int32_t png_encode_memory(const Mat *image, uint8_t **out);

// The growing output buffer of the PNG memory encoder: starts at 64 KiB,
// doubles, jumps to 2^31 - 1 once past 2^30 - 1 and refuses more than that.
class PngMemorySink {
public:
    PngMemorySink() = default;
    ~PngMemorySink();
    PngMemorySink(const PngMemorySink &) = delete;
    PngMemorySink &operator=(const PngMemorySink &) = delete;

    // nullptr on success, otherwise the error text.
    const char *append(const uint8_t *bytes, size_t count);
    // Shrinks the buffer to the used length (keeps it when that fails) and
    // hands it over; the sink is empty afterwards.
    uint8_t *release(int32_t *length);

    int32_t capacity() const { return capacity_; }
    int32_t used() const { return used_; }

private:
    uint8_t *buffer_ = nullptr;
    int32_t capacity_ = 0;
    int32_t used_ = 0;
};

// TIFF (libtiff), from a file or from memory through the "TiffStream" client
// stream. Orientation tags are undone so the record is upright.
int tiff_decode_file(Mat *image, const char *path);
int tiff_decode_memory(Mat *image, const uint8_t *bytes, int64_t length);
// Files: JPEG inside for 1-byte samples, Deflate otherwise.
int tiff_encode_file(const Mat *image, const char *path);
// Returns the encoded length (and a malloc'd buffer in *out), or 0. Samples
// as in files, or every sample size Deflate-compressed (lossless) when
// `lossless`.
int64_t tiff_encode_memory(const Mat *image, uint8_t **out, bool lossless = false);
// Turns a record stored with TIFF/EXIF orientation 1..8 upright (in place).
int undo_orientation(Mat *image, int orientation);

// Camera RAW and DNG (LibRaw): developed to 8-bit sRGB with the camera's
// white balance.
int raw_decode_file(Mat *image, const char *path);
int raw_probe_size(const char *path, int *width, int *height);

}  // namespace varelto::images
