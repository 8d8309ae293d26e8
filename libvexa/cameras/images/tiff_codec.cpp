// TIFF decoding and encoding through libtiff, from and to files and from and
// to memory through the "TiffStream" client stream; orientation tags are undone.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tiffio.h>

#include "image_codecs.h"
#include "vexa/cameras.h"

namespace varelto::images {
namespace {

// Warnings are dropped; errors are printed as "module:message" lines on the
// standard output. The handlers are given to each handle, so libtiff's
// process-wide handlers (which other libraries in the process may have set)
// stay as they are.
int tiff_error(TIFF *, void *, const char *module, const char *fmt, va_list ap)
{
    char message[1024];
    // Longer messages are cut to 1023 characters and stay terminated.
    std::vsnprintf(message, sizeof message, fmt, ap);
    std::printf("%s:%s\n", module ? module : "", message);
    std::fflush(stdout);
    // A non-zero result tells libtiff that the message is dealt with, so it does not go on to the
    // process-wide handler. The warning handler does the same without printing.
    return 1;
}

int tiff_warning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

struct OpenOptions {
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    OpenOptions()
    {
        // If the allocation failed, options stays null and the open calls simply receive no
        // options.
        if (!options) return;
        TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, nullptr);
        // Bounds one allocation inside libtiff, so a damaged tag cannot make it request an
        // enormous block.
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kMaxBytes));
    }
    ~OpenOptions() { TIFFOpenOptionsFree(options); }
    OpenOptions(const OpenOptions &) = delete;
    OpenOptions &operator=(const OpenOptions &) = delete;
};

// Closes the handle on every return path. In the decoders it is declared after the options and the
// stream, so it is destroyed before them, while the stream is still there for libtiff to use.
struct TiffCloser {
    TIFF *tif;
    ~TiffCloser()
    {
        if (tif) TIFFClose(tif);
    }
};

// The memory stream: size is the byte count for reading, the bytes written
// so far for writing.
struct TiffStream {
    int64_t size = 0;
    int64_t position = 0;
    uint8_t *buffer = nullptr;
    int64_t capacity = 0; // allocated bytes when writing; 0 for a borrowed read buffer
};

tmsize_t stream_read(thandle_t handle, void *out, tmsize_t count)
{
    auto *s = static_cast<TiffStream *>(handle);
    // A position at or past the end gives 0 bytes, and a request crossing the end is shortened: at
    // position 90 of 100, asking for 20 returns 10.
    if (count <= 0 || s->position >= s->size) return 0;
    const int64_t n = std::min<int64_t>(count, s->size - s->position);
    std::memcpy(out, s->buffer + s->position, size_t(n));
    s->position += n;
    return tmsize_t(n);
}

tmsize_t stream_write(thandle_t handle, void *data, tmsize_t count)
{
    auto *s = static_cast<TiffStream *>(handle);
    if (count < 0) return -1;
    const int64_t end = s->position + count;
    if (end > s->capacity) {
        // Takes the largest of the needed end, twice the capacity and 64 KiB. With capacity 65536
        // and an end at 200000, doubling gives only 131072, so the block becomes 200000 bytes.
        const int64_t grown = std::max<int64_t>(end, std::max<int64_t>(s->capacity * 2, 65536));
        void *block = std::realloc(s->buffer, size_t(grown));
        if (!block) return -1;
        s->buffer = static_cast<uint8_t *>(block);
        // Bytes skipped by a seek past the end read as zeros.
        std::memset(s->buffer + s->capacity, 0, size_t(grown - s->capacity));
        s->capacity = grown;
    }
    std::memcpy(s->buffer + s->position, data, size_t(count));
    s->position = end;
    // Writing back over earlier bytes, as libtiff does to patch offsets, must not shrink the
    // stream, so size only grows.
    if (s->position > s->size) s->size = s->position;
    return count;
}

toff_t stream_seek(thandle_t handle, toff_t offset, int whence)
{
    auto *s = static_cast<TiffStream *>(handle);
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = s->position;
    else if (whence == SEEK_END)
        base = s->size;
    // The offset type is unsigned; the cast turns a backward seek into a negative number again.
    // Seeking past the end only moves the position, and the buffer grows at the next write.
    const int64_t target = base + int64_t(offset);
    if (target < 0) return toff_t(-1);
    s->position = target;
    return toff_t(target);
}

// Nothing to release: the stream record belongs to the function that opened it, and the buffer
// outlives the handle.
int stream_close(thandle_t) { return 0; }
toff_t stream_size(thandle_t handle) { return toff_t(static_cast<TiffStream *>(handle)->size); }
// Returning 0 says that mapping is unavailable, which makes libtiff use the read and seek
// functions.
int stream_map(thandle_t, void **, toff_t *) { return 0; }
void stream_unmap(thandle_t, void *, toff_t) {}

TIFF *open_stream(TiffStream &stream, const char *mode, const OpenOptions &opts)
{
    return TIFFClientOpenExt("TiffStream", mode, &stream, stream_read, stream_write, stream_seek, stream_close,
                             stream_size, stream_map, stream_unmap, opts.options);
}

int decode(TIFF *tif, Mat *image)
{
    uint32_t width = 0, length = 0;
    // TIFFGetField leaves a variable alone when the tag is absent, so these values act as the
    // defaults.
    uint16_t spp = 1, bps = 1, orientation = 1, planar = PLANARCONFIG_CONTIG, compression = 1, photometric = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length)) return 0;
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // Whole-byte samples only, so bps / 8 below is exact.
    if (bps != 8 && bps != 16 && bps != 32 && bps != 64) return 0;
    // Scanlines of separate planes hold one sample each; they would not fill
    // interleaved rows.
    if (planar == PLANARCONFIG_SEPARATE && spp > 1) return 0;
    if (!image_size_ok(width, length, spp, bps / 8)) return 0;
    // JPEG-in-TIFF from other writers is usually YCbCr: let libtiff give RGB.
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const int64_t stride = int64_t(width) * spp * (bps / 8);
    // Checked after the colour mode is set, because that changes the size: subsampled YCbCr rows
    // differ from RGB rows. For 100 pixels of 3 samples at 16 bits both sides must be 600, or
    // reading would overrun or underfill a row.
    if (TIFFScanlineSize64(tif) != uint64_t(stride)) return 0;
    if (!vexa_reset_image(image, int(width), int(length), spp, bps / 8)) return 0;
    for (uint32_t r = 0; r < length; ++r)
        if (TIFFReadScanline(tif, image->data + int64_t(r) * stride, r, 0) < 0) return 0;
    return undo_orientation(image, orientation);
}

// Only one-byte samples may use JPEG, which loses detail; wider samples and lossless requests are
// deflated.
uint16_t compression_for(const Mat *image, bool lossless)
{
    return image->depth == 1 && !lossless ? COMPRESSION_JPEG : COMPRESSION_ADOBE_DEFLATE;
}

int encode(TIFF *tif, const Mat *image, bool lossless = false)
{
    const int channels = image->channels;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(image->width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(image->height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8 * image->depth));
    TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression_for(image, lossless));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    // Grey (with alpha) is labelled as grey, colour as RGB; samples beyond
    // those are declared as extra samples (the first one as alpha), so that
    // other readers interpret the file as we do.
    const int colour = channels >= 3 ? 3 : 1;
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(colour == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
    const int extra = channels - colour;
    if (extra > 0) {
        // Large enough because encodable allows at most 64 channels, leaving at most 63 extra.
        // With 5 channels, extra is 2: one alpha and one unspecified.
        uint16_t kinds[64];
        for (int i = 0; i < extra; ++i) kinds[i] = i == 0 ? EXTRASAMPLE_UNASSALPHA : EXTRASAMPLE_UNSPECIFIED;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(extra), kinds);
    }
    // The default strip size is computed from the dimensions, sample layout and compression, so
    // those tags have to be set before it.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    const int64_t stride = int64_t(image->width) * channels * image->depth;
    for (int r = 0; r < image->height; ++r)
        if (TIFFWriteScanline(tif, image->data + r * stride, uint32_t(r), 0) < 0) return 0;
    return 1;
}

bool encodable(const Mat *image)
{
    return image && image->data && image->width > 0 && image->height > 0 && image->channels >= 1 &&
           image->channels <= 64 && (image->depth == 1 || image->depth == 2 || image->depth == 4 || image->depth == 8) &&
           int64_t(image->width) * image->height * image->channels * image->depth <= image->size;
}

}  // namespace

int undo_orientation(Mat *image, int orientation)
{
    // Orientation 1 is already upright, and values outside 1 to 8 are treated the same way: the
    // image stays as it is and the call succeeds.
    if (orientation < 2 || orientation > 8) return 1;
    const int w = image->width, h = image->height;
    const size_t pixel = size_t(image->channels) * size_t(image->depth);
    // The pixels are rearranged into the record's own buffer, so the source must be a copy.
    // Swapping the sides keeps the byte count the same, and no new record buffer is needed.
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(size_t(image->size)));
    if (!copy) return 0;
    std::memcpy(copy, image->data, size_t(image->size));
    // Orientations 5 to 8 exchange rows and columns, so a stored 4 x 3 image comes out 3 wide and
    // 4 high.
    const bool swapped = orientation >= 5;
    const int ow = swapped ? h : w, oh = swapped ? w : h;
    // Output pixel (x, y) comes from stored pixel (sx, sy).
#pragma omp parallel for schedule(static)
    for (int y = 0; y < oh; ++y) {
        // Each iteration writes only its own output row and reads only the copy, so the rows can
        // run in parallel.
        uint8_t *out = image->data + size_t(y) * size_t(ow) * pixel;
        for (int x = 0; x < ow; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y; sy = x; break;
            // A quarter turn clockwise: for a stored 4 x 3 image, output (0, 0) comes from stored
            // (0, 2), the bottom left, and output (2, 0) from stored (0, 0).
            case 6: sx = y; sy = h - 1 - x; break;
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;
            case 8: sx = w - 1 - y; sy = x; break;
            }
            std::memcpy(out + size_t(x) * pixel, copy + (size_t(sy) * size_t(w) + size_t(sx)) * pixel, pixel);
        }
    }
    std::free(copy);
    // Changed only after the loop, whose index arithmetic depends on the stored width and height.
    image->width = ow;
    image->height = oh;
    return 1;
}

int tiff_decode_file(Mat *image, const char *path)
{
    if (!path) return 0;
    OpenOptions opts;
    TiffCloser tif{TIFFOpenExt(path, "r", opts.options)};
    if (!tif.tif) return 0;
    return decode(tif.tif, image);
}

int tiff_decode_memory(Mat *image, const uint8_t *bytes, int64_t length)
{
    if (!bytes || length <= 0) return 0;
    OpenOptions opts;
    TiffStream stream;
    stream.size = length;
    stream.buffer = const_cast<uint8_t *>(bytes); // read only: write is never called in mode "r"
    TiffCloser tif{open_stream(stream, "r", opts)};
    if (!tif.tif) return 0;
    return decode(tif.tif, image);
}

int tiff_encode_file(const Mat *image, const char *path)
{
    if (!encodable(image) || !path) return 0;
    OpenOptions opts;
    TIFF *tif = TIFFOpenExt(path, "w", opts.options);
    if (!tif) return 0;
    // Uses the default for lossless, so images with one-byte samples are written to files as JPEG.
    int ok = encode(tif, image);
    // TIFFClose returns nothing, so flushing first is what lets a write failure reach the caller.
    if (ok && !TIFFFlush(tif)) ok = 0;
    TIFFClose(tif);
    return ok;
}

int64_t tiff_encode_memory(const Mat *image, uint8_t **out, bool lossless)
{
    if (!out) return 0;
    *out = nullptr;
    if (!encodable(image)) return 0;
    OpenOptions opts;
    TiffStream stream;
    TIFF *tif = open_stream(stream, "w", opts);
    int ok = 0;
    if (tif) {
        ok = encode(tif, image, lossless);
        if (ok && !TIFFFlush(tif)) ok = 0;
        // Closed before the stream is examined, so that size and buffer are final when they are
        // handed over.
        TIFFClose(tif);
    }
    if (!ok || stream.size <= 0) {
        // Whatever was written before a failure is dropped; the pointer may be null, which free
        // accepts. On success the caller takes the buffer and must free it.
        std::free(stream.buffer);
        return 0;
    }
    *out = stream.buffer;
    return stream.size;
}

}  // namespace varelto::images
