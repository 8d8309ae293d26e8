// Scanline JPEG encoder over libjpeg. Library errors jump back into the
// calling method (setjmp), so no object with a destructor lives between
// setjmp and the library calls.
#include "export/raster/jpeg_stream.h"

#include <csetjmp>

#include <jpeglib.h>

namespace varelto::dem {
namespace {

// Compresses an image row by row through libjpeg: start fixes the size, write_row then runs once
// per declared row, and finish completes the stream. A library error jumps back to the setjmp of
// the method in progress, which marks the shared state failed, so later rows and finish are
// refused.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// The cast holds because mgr is the first member of JpegError, so err points at the whole struct.
[[noreturn]] void error_exit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1); }

void silent_output(j_common_ptr) {}

}  // namespace

struct JpegStream::State {
    jpeg_compress_struct cinfo{};
    JpegError error{};
    bool created = false;
    bool started = false;
    bool failed = false;
};

JpegStream::JpegStream() : s_(new State) {}

JpegStream::~JpegStream()
{
    if (s_->created) jpeg_destroy_compress(&s_->cinfo);
}

bool JpegStream::start(FILE *file, int width, int height, int channels, int quality)
{
    State &s = *s_;
    // Once created is set, start refuses to run again: one object writes one image.
    if (s.created || !file || width < 1 || height < 1 || width > JPEG_MAX_DIMENSION ||
        height > JPEG_MAX_DIMENSION || (channels != 1 && channels != 3))
        return false;
    // Set before jpeg_create_compress, which can itself raise an error; created is then still
    // false and the destructor skips the destroy.
    s.cinfo.err = jpeg_std_error(&s.error.mgr);
    s.error.mgr.error_exit = error_exit;
    s.error.mgr.output_message = silent_output;
    if (setjmp(s.error.jump) != 0) {
        s.failed = true;
        return false;
    }
    jpeg_create_compress(&s.cinfo);
    s.created = true;
    jpeg_stdio_dest(&s.cinfo, file);
    s.cinfo.image_width = JDIMENSION(width);
    s.cinfo.image_height = JDIMENSION(height);
    s.cinfo.input_components = channels;
    s.cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, quality, TRUE);
    jpeg_start_compress(&s.cinfo, TRUE);
    s.started = true;
    return true;
}

bool JpegStream::write_row(const uint8_t *row)
{
    State &s = *s_;
    if (!s.started || s.failed || s.cinfo.next_scanline >= s.cinfo.image_height) return false;
    // The buffer is set anew, since the one from start belongs to a call that has returned.
    if (setjmp(s.error.jump) != 0) {
        s.failed = true;
        return false;
    }
    JSAMPROW r = const_cast<JSAMPROW>(row);
    return jpeg_write_scanlines(&s.cinfo, &r, 1) == 1;
}

bool JpegStream::finish()
{
    State &s = *s_;
    if (!s.started || s.failed || s.cinfo.next_scanline != s.cinfo.image_height) return false;
    if (setjmp(s.error.jump) != 0) {
        s.failed = true;
        return false;
    }
    jpeg_finish_compress(&s.cinfo);
    // From here write_row and finish return false; the FILE stays open for the caller to close.
    s.started = false;
    return true;
}

}  // namespace varelto::dem
