// PNG decoding and encoding through libpng, from and to files and memory.
// Library errors jump back into the calling function (setjmp), so every
// allocation that must survive an error lives in a record set up before it.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <png.h>

#include "image_codecs.h"
#include "vexa/cameras.h"

namespace varelto::images {
namespace {

// Converts PNG data to packed Mat rows and back, with samples of one or two bytes, and reads a
// picture's shape from its header. Both decoders check the eight signature bytes themselves, tell
// libpng to skip them, and share read_image, which expands palettes, small grey depths and
// transparency before it sizes the record. Both encoders share write_image; the memory one
// collects libpng's output in a PngMemorySink that grows as needed. The error handlers jump to the
// setjmp of the running public function, so the helpers work only while that jump point is active.
[[noreturn]] void png_quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet_warning(png_structp, png_const_charp) {}

// While reading, image data that does not match the header (libpng reports
// surplus data only as a warning) ends the decode: the header lied.
void png_read_warning(png_structp png, png_const_charp message)
{
    // Other warnings are ignored and the read continues. The match is on libpng's message text, so
    // it depends on that wording.
    if (message && (std::strstr(message, "image data") || std::strstr(message, "compressed data")))
        png_longjmp(png, 1);
}

// The memory encoder reports its failures (the sink's texts among them).
[[noreturn]] void png_loud_error(png_structp png, png_const_charp message)
{
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    png_longjmp(png, 1);
}

// Cursor over the caller's bytes, which are borrowed. The position stays between 0 and length, so
// their difference is the number of bytes left.
struct MemorySource {
    const uint8_t *bytes;
    int32_t length;
    int32_t position;
};

void read_from_memory(png_structp png, png_bytep out, size_t count)
{
    auto *src = static_cast<MemorySource *>(png_get_io_ptr(png));
    // Comparing with the remainder avoids an overflowing sum: with length 100 and position 90, a
    // request for 12 exceeds the 10 left. png_error does not return, so the copy below is not
    // reached.
    if (count > size_t(src->length - src->position)) png_error(png, "read beyond the end of the PNG data");
    std::memcpy(out, src->bytes + src->position, count);
    src->position += int32_t(count);
}

// Rows of the image being read; freed by the caller after a jump too.
struct ReadState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_bytep *rows = nullptr;
};

void limit_sizes(png_structp png)
{
    // Has to be set before the header is read, because libpng checks the width and height against
    // these limits at that point.
    png_set_user_limits(png, uint32_t(kMaxSide), uint32_t(kMaxSide));
}

// Sets up the expansions and reads the whole image into the record. Runs
// under the caller's setjmp.
int read_image(ReadState &st, Mat *image, Png16 wide)
{
    png_read_info(st.png, st.info);
    // These are the values as stored in the file; they decide which expansions are needed and are
    // read again once those are in place.
    const int bit_depth = png_get_bit_depth(st.png, st.info);
    const int color_type = png_get_color_type(st.png, st.info);
    if (bit_depth > 8 && wide == Png16::refuse) return 0;
    // PNG stores 16-bit samples high byte first; the records' own order is
    // low byte first.
    if (bit_depth > 8 && wide == Png16::machine_order) png_set_swap(st.png);
    // Palette indexes become three 8-bit samples per pixel.
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(st.png);
    // Small grey values are scaled to the full range, not just unpacked: a 2-bit sample of 1
    // becomes 85 and 3 becomes 255.
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(st.png);
    // A transparency chunk turns into a full alpha channel, so grey becomes 2 channels, and RGB or
    // palette colour becomes 4.
    if (png_get_valid(st.png, st.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(st.png);
    png_set_interlace_handling(st.png);
    // From here on the getters describe the expanded rows. Without this call the channels, depth
    // and row size below would still be those of the file.
    png_read_update_info(st.png, st.info);

    const uint32_t width = png_get_image_width(st.png, st.info);
    const uint32_t height = png_get_image_height(st.png, st.info);
    const int channels = png_get_channels(st.png, st.info);
    const int depth = png_get_bit_depth(st.png, st.info) > 8 ? 2 : 1;
    if (!image_size_ok(width, height, channels, depth)) return 0;
    const size_t stride = size_t(width) * size_t(channels) * size_t(depth);
    // Guards the row pointers below against rows of another length. A 4-bit palette image 10
    // pixels wide with transparency has 5-byte rows in the file, but 10 x 4 x 1 = 40 bytes here.
    if (png_get_rowbytes(st.png, st.info) != stride) return 0;
    if (!vexa_reset_image(image, int(width), int(height), channels, depth)) return 0;
    // Stored in the caller's state and not in a local, so that the caller can free the table even
    // when png_read_image jumps out.
    st.rows = static_cast<png_bytep *>(std::malloc(sizeof(png_bytep) * height));
    if (!st.rows) return 0;
    for (uint32_t r = 0; r < height; ++r) st.rows[r] = image->data + size_t(r) * stride;
    png_read_image(st.png, st.rows);
    // Reads the chunks after the pixels. An error here still fails the decode, although the record
    // is already filled.
    png_read_end(st.png, nullptr);
    return 1;
}

// The caller must supply at least 8 readable bytes.
bool has_signature(const uint8_t *bytes) { return png_sig_cmp(bytes, 0, 8) == 0; }

}  // namespace

int png_decode_file(Mat *image, const char *path, Png16 wide)
{
    FILE *file = fopen_utf8(path, "rb");
    if (!file) return 0;
    uint8_t signature[8];
    if (std::fread(signature, 1, 8, file) != 8 || !has_signature(signature)) {
        std::fclose(file);
        return 0;
    }
    ReadState st;
    st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_read_warning);
    if (st.png) st.info = png_create_info_struct(st.png);
    int result = 0;
    if (st.png && st.info) {
        if (setjmp(png_jmpbuf(st.png)) == 0) {
            limit_sizes(st.png);
            png_init_io(st.png, file);
            // The signature has already been consumed from the file, so libpng must start at the
            // first chunk.
            png_set_sig_bytes(st.png, 8);
            result = read_image(st, image, wide);
        } else {
            result = 0;
        }
    }
    // Reached after success, failure and a jump alike. The row table is separate from libpng's
    // structures and needs its own free.
    png_destroy_read_struct(&st.png, st.info ? &st.info : nullptr, nullptr);
    std::free(st.rows);
    std::fclose(file);
    return result;
}

int png_decode_memory(Mat *image, const uint8_t *bytes, int32_t length)
{
    if (!bytes || length < 8 || !has_signature(bytes)) return 0;
    // Reading starts at position 8, just past the signature checked above.
    MemorySource src{bytes, length, 8};
    ReadState st;
    st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_read_warning);
    if (st.png) st.info = png_create_info_struct(st.png);
    int result = 0;
    if (st.png && st.info) {
        if (setjmp(png_jmpbuf(st.png)) == 0) {
            limit_sizes(st.png);
            png_set_read_fn(st.png, &src, read_from_memory);
            png_set_sig_bytes(st.png, 8);
            // 16-bit samples keep PNG's high-byte-first order here, since read_image swaps them
            // only for machine_order.
            result = read_image(st, image, Png16::png_order);
        } else {
            result = 0;
        }
    }
    png_destroy_read_struct(&st.png, st.info ? &st.info : nullptr, nullptr);
    std::free(st.rows);
    return result;
}

int png_read_header_file(const char *path, int *width, int *height, int *channels, int *depth)
{
    FILE *file = fopen_utf8(path, "rb");
    if (!file) return 0;
    uint8_t signature[8];
    if (std::fread(signature, 1, 8, file) != 8 || !has_signature(signature)) {
        std::fclose(file);
        return 0;
    }
    // No pixels are read here, so the quiet warning handler is enough and the stricter one for
    // image data is not needed.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    int result = 0;
    if (png && info) {
        if (setjmp(png_jmpbuf(png)) == 0) {
            limit_sizes(png);
            png_init_io(png, file);
            png_set_sig_bytes(png, 8);
            png_read_info(png, info);
            const int bits = png_get_bit_depth(png, info);
            if (bits <= 16) {
                *width = int(png_get_image_width(png, info));
                *height = int(png_get_image_height(png, info));
                *channels = png_get_channels(png, info);
                *depth = bits <= 8 ? 1 : 2;
                result = 1;
            }
        } else {
            result = 0;
        }
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    std::fclose(file);
    return result;
}

namespace {

// Returns -1 for a channel count PNG has no colour type for; encodable uses that to refuse the
// image before libpng sees it.
int color_type_for(int channels)
{
    switch (channels) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    case 4: return PNG_COLOR_TYPE_RGB_ALPHA;
    default: return -1;
    }
}

bool encodable(const Mat *image)
{
    return image && image->data && image->width > 0 && image->height > 0 && color_type_for(image->channels) >= 0 &&
           (image->depth == 1 || image->depth == 2) &&
           int64_t(image->width) * image->height * image->channels * image->depth <= image->size;
}

// Writes header and rows; runs under the caller's setjmp.
void write_image(png_structp png, png_infop info, const Mat *image)
{
    // Level 1 favours speed over file size; the pixels are stored without loss at any level.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, uint32_t(image->width), uint32_t(image->height), 8 * image->depth,
                 color_type_for(image->channels), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Records hold 16-bit samples low byte first; PNG stores them high byte first.
    if (image->depth == 2) png_set_swap(png);
    const size_t stride = size_t(image->width) * size_t(image->channels) * size_t(image->depth);
    for (int r = 0; r < image->height; ++r) png_write_row(png, image->data + size_t(r) * stride);
    png_write_end(png, nullptr);
}

void write_to_sink(png_structp png, png_bytep data, size_t count)
{
    auto *sink = static_cast<PngMemorySink *>(png_get_io_ptr(png));
    // The sink returns its failure as text and the jump starts only here, after append has
    // finished, so the sink is left in a consistent state for the later delete.
    if (const char *error = sink->append(data, count)) png_error(png, error);
}

// Has to be passed explicitly: given a null flush function, libpng falls back to its own, which
// would treat the sink pointer as a FILE.
void flush_nothing(png_structp) {}

}  // namespace

int png_encode_file(const Mat *image, FILE *file)
{
    if (!encodable(image) || !file) return 0;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    int result = 0;
    if (png && info) {
        if (setjmp(png_jmpbuf(png)) == 0) {
            png_init_io(png, file);
            write_image(png, info, image);
            result = 1;
        } else {
            result = 0;
        }
    }
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return result;
}

PngMemorySink::~PngMemorySink() { std::free(buffer_); }

const char *PngMemorySink::append(const uint8_t *bytes, size_t count)
{
    // Testing count alone first keeps its conversion to int64_t in range. The total is capped
    // because used_ and capacity_ are 32-bit.
    if (count > size_t(INT32_MAX) || int64_t(used_) + int64_t(count) > int64_t(INT32_MAX))
        return "Encoded PNG exceeds the texture size limit";
    const int64_t needed = int64_t(used_) + int64_t(count);
    if (needed > capacity_) {
        // Doubles from 64 KiB until the data fits: with 60000 bytes used and 100000 more, 160000
        // are needed and 65536 grows to 131072, then 262144. The last step is clamped to the
        // largest 32-bit int instead of overflowing.
        int64_t grown = capacity_ > 0 ? capacity_ : 65536;
        while (grown < needed) grown = grown > 0x3FFFFFFF ? 0x7FFFFFFF : grown * 2;
        void *block = std::realloc(buffer_, size_t(grown));
        // A failed realloc leaves the old block untouched, and the sink still owns it.
        if (!block) return "Cannot allocate PNG output buffer";
        buffer_ = static_cast<uint8_t *>(block);
        capacity_ = int32_t(grown);
    }
    std::memcpy(buffer_ + used_, bytes, count);
    used_ = int32_t(needed);
    return nullptr;
}

uint8_t *PngMemorySink::release(int32_t *length)
{
    // Gives back the unused tail. If shrinking fails, the larger block is handed out as it is,
    // which is still correct.
    if (buffer_ && used_ > 0 && used_ < capacity_) {
        if (void *shrunk = std::realloc(buffer_, size_t(used_))) {
            buffer_ = static_cast<uint8_t *>(shrunk);
            capacity_ = used_;
        }
    }
    uint8_t *out = buffer_;
    *length = used_;
    // Ownership has moved to the caller, so the destructor must find nothing to free.
    buffer_ = nullptr;
    capacity_ = used_ = 0;
    return out;
}

int32_t png_encode_memory(const Mat *image, uint8_t **out)
{
    if (!out) return 0;
    *out = nullptr;
    if (!encodable(image)) return 0;
    // Heap-held so that nothing with a destructor lives in this frame across
    // the library's jump.
    PngMemorySink *sink = new (std::nothrow) PngMemorySink;
    if (!sink) return 0;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_loud_error, png_quiet_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    int ok = 0;
    if (png && info) {
        if (setjmp(png_jmpbuf(png)) == 0) {
            png_set_write_fn(png, sink, write_to_sink, flush_nothing);
            write_image(png, info, image);
            ok = 1;
        } else {
            ok = 0;
        }
    }
    png_destroy_write_struct(&png, info ? &info : nullptr);
    int32_t length = 0;
    // The bytes are taken out before the sink is deleted, or they would be freed with it. On
    // failure out stays null and the result is 0.
    if (ok && sink->used() > 0) *out = sink->release(&length);
    delete sink;
    return *out ? length : 0;
}

}  // namespace varelto::images
