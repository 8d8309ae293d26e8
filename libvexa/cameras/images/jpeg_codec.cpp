// JPEG decoding and encoding through libjpeg, from and to files and memory.
// Library errors jump back into the calling function (setjmp), so no C++
// object with a destructor may live between setjmp and the library calls.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "image_codecs.h"
#include "vexa/cameras.h"

namespace varelto::images {
namespace {

// Turns JPEG data into the packed pixel rows of a Mat and back, and can also report a picture's
// size from its header alone. Decoding goes through start_decode, which vets the header, and then
// read_pixels; encoding goes through encodable, setup_compress and write_rows. The calling
// function sets the jump point before it attaches a source or destination. A library error then
// lands in the else branch of setjmp, which rejoins the normal path, so one cleanup serves both
// outcomes.
struct JpegError {
    // Must stay the first member: jpeg_error_exit receives a pointer to this part and casts it
    // back to the whole record.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

// Library messages are suppressed. A warning about data that ends early
// would otherwise let a truncated file decode as a grey-padded picture, so
// it ends the decode like an error.
void jpeg_emit_message(j_common_ptr cinfo, int level)
{
    // Warnings have level -1 and trace messages 0 or more. Warnings other than the one for data
    // that ends early let the decode go on.
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_error_exit(cinfo);
}

void jpeg_silent_output(j_common_ptr) {}

void install_error_handler(JpegError &error, jpeg_decompress_struct &cinfo)
{
    // jpeg_std_error fills in the whole handler table, so the replacements have to come after it.
    cinfo.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = jpeg_error_exit;
    error.mgr.emit_message = jpeg_emit_message;
    error.mgr.output_message = jpeg_silent_output;
}

// The encoder's handler: errors jump back, messages are suppressed.
void install_error_handler(JpegError &error, jpeg_compress_struct &cinfo)
{
    cinfo.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = jpeg_error_exit;
    error.mgr.output_message = jpeg_silent_output;
}

// Reads the header and sets up the output; 0 for images the record cannot hold.
int start_decode(jpeg_decompress_struct &cinfo, int *channels)
{
    // With the header read, the library proposes grey output for grey files and RGB for the usual
    // YCbCr ones. CMYK files keep four components and are refused below.
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return 0;
    if (cinfo.out_color_space == JCS_GRAYSCALE)
        *channels = 1;
    else if (cinfo.out_color_space == JCS_RGB)
        *channels = 3;
    else
        return 0;
    return image_size_ok(cinfo.image_width, cinfo.image_height, *channels, 1) ? 1 : 0;
}

// Decodes scanline by scanline straight into the record's rows.
int read_pixels(jpeg_decompress_struct &cinfo, Mat *image, int channels)
{
    if (!vexa_reset_image(image, int(cinfo.image_width), int(cinfo.image_height), channels, 1)) return 0;
    jpeg_start_decompress(&cinfo);
    // The record was sized from the header, so rows are written only if the library's final output
    // has the same shape.
    if (int(cinfo.output_width) != image->width || int(cinfo.output_height) != image->height ||
        cinfo.output_components != channels)
        return 0;
    // Rows are packed without padding: at width 5 with 3 channels the stride is 15 bytes, and row
    // 2 starts at byte 30.
    const size_t stride = size_t(image->width) * size_t(channels);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = image->data + size_t(cinfo.output_scanline) * stride;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return 0;
    }
    // Finishing is allowed only once all rows have been read. The early returns skip it and rely
    // on the caller's destroy call, which works in any state.
    jpeg_finish_decompress(&cinfo);
    return 1;
}

}  // namespace

int jpeg_decode_file(Mat *image, const char *path)
{
    FILE *file = fopen_utf8(path, "rb");
    if (!file) return 0;
    jpeg_decompress_struct cinfo;
    JpegError error;
    install_error_handler(error, cinfo);
    jpeg_create_decompress(&cinfo);
    int result = 0;
    if (setjmp(error.jump) == 0) {
        jpeg_stdio_src(&cinfo, file);
        int channels = 0;
        if (start_decode(cinfo, &channels)) result = read_pixels(cinfo, image, channels);
    } else {
        result = 0;
    }
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return result;
}

int jpeg_decode_memory(Mat *image, const uint8_t *bytes, size_t length)
{
    if (!bytes || length == 0) return 0;
    jpeg_decompress_struct cinfo;
    JpegError error;
    install_error_handler(error, cinfo);
    jpeg_create_decompress(&cinfo);
    int result = 0;
    if (setjmp(error.jump) == 0) {
        // The library reads the bytes in place, so they must stay valid until the decompressor is
        // destroyed.
        jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(length));
        int channels = 0;
        if (start_decode(cinfo, &channels)) result = read_pixels(cinfo, image, channels);
    } else {
        result = 0;
    }
    jpeg_destroy_decompress(&cinfo);
    return result;
}

int jpeg_read_header_file(const char *path, int *width, int *height, int *channels)
{
    FILE *file = fopen_utf8(path, "rb");
    if (!file) return 0;
    jpeg_decompress_struct cinfo;
    JpegError error;
    install_error_handler(error, cinfo);
    jpeg_create_decompress(&cinfo);
    int result = 0;
    if (setjmp(error.jump) == 0) {
        jpeg_stdio_src(&cinfo, file);
        int c = 0;
        if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
            c = cinfo.out_color_space == JCS_GRAYSCALE ? 1 : cinfo.out_color_space == JCS_RGB ? 3 : 0;
            // The outputs are written only for grey or RGB, so a refused or damaged file leaves
            // the caller's variables as they were.
            if (c) {
                *width = int(cinfo.image_width);
                *height = int(cinfo.image_height);
                *channels = c;
                result = 1;
            }
        }
    } else {
        result = 0;
    }
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return result;
}

namespace {

void setup_compress(jpeg_compress_struct &cinfo, const Mat *image, int quality)
{
    cinfo.image_width = JDIMENSION(image->width);
    cinfo.image_height = JDIMENSION(image->height);
    cinfo.input_components = image->channels;
    cinfo.in_color_space = image->channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults are derived from in_color_space, so the fields above must be set first. The
    // quality comes last because the defaults bring their own quantisation tables.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
}

void write_rows(jpeg_compress_struct &cinfo, const Mat *image)
{
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = size_t(image->width) * size_t(image->channels);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = image->data + size_t(cinfo.next_scanline) * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
}

bool encodable(const Mat *image)
{
    // The product is formed in 64 bits: 65500 x 65500 x 3 is 12870750000, far beyond a 32-bit int.
    // Comparing it with size keeps the rows read by write_rows inside the buffer.
    return image && image->data && image->width > 0 && image->height > 0 && image->width <= JPEG_MAX_DIMENSION &&
           image->height <= JPEG_MAX_DIMENSION && (image->channels == 1 || image->channels == 3) &&
           image->depth == 1 && int64_t(image->width) * image->height * image->channels <= image->size;
}

}  // namespace

// The file stays open and belongs to the caller; after a failure it may already hold part of the
// JPEG data.
int jpeg_encode_file(const Mat *image, FILE *file, int quality)
{
    if (!encodable(image) || !file) return 0;
    jpeg_compress_struct cinfo;
    JpegError error;
    install_error_handler(error, cinfo);
    jpeg_create_compress(&cinfo);
    int result = 0;
    if (setjmp(error.jump) == 0) {
        jpeg_stdio_dest(&cinfo, file);
        setup_compress(cinfo, image, quality);
        write_rows(cinfo, image);
        result = 1;
    } else {
        result = 0;
    }
    jpeg_destroy_compress(&cinfo);
    return result;
}

int64_t jpeg_encode_memory(const Mat *image, int quality, uint8_t **out)
{
    if (!out) return 0;
    *out = nullptr;
    if (!encodable(image)) return 0;
    jpeg_compress_struct cinfo;
    JpegError error;
    install_error_handler(error, cinfo);
    jpeg_create_compress(&cinfo);
    // The library allocates and grows this buffer with malloc; it stays ours
    // after jpeg_destroy_compress.
    unsigned char *buffer = nullptr;
    unsigned long length = 0;
    int64_t result = 0;
    if (setjmp(error.jump) == 0) {
        jpeg_mem_dest(&cinfo, &buffer, &length);
        setup_compress(cinfo, image, quality);
        write_rows(cinfo, image);
        result = int64_t(length);
    } else {
        result = 0;
    }
    jpeg_destroy_compress(&cinfo);
    // Only a length that fits a 32-bit int hands the buffer to the caller, who must release it
    // with free. An error or a larger result falls through to the free below.
    if (result > 0 && result <= INT32_MAX) {
        *out = buffer;
        return result;
    }
    std::free(buffer);
    return 0;
}

}  // namespace varelto::images
