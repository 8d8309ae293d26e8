// A baseline JPEG written one scanline at a time into an open stream, for
// rasters too large to hold whole. libjpeg's headers stay in jpeg_stream.cpp;
// its errors end the stream (every later call fails) instead of the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace varelto::dem {

class JpegStream {
public:
    JpegStream();
    ~JpegStream();
    JpegStream(const JpegStream &) = delete;
    JpegStream &operator=(const JpegStream &) = delete;

    // Starts an 8-bit image of 1 (grey) or 3 (RGB) channels at `quality`
    // (forced baseline); false for bad sizes or a library error.
    bool start(FILE *file, int width, int height, int channels, int quality);
    // One scanline of width x channels bytes, from the top.
    bool write_row(const uint8_t *row);
    // After the last row; false when fewer rows than declared were written.
    bool finish();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace varelto::dem
