// LAS 1.2 point files of point data format 2 (coordinates and RGB colour,
// 26-byte records). Coordinates are stored as 32-bit integers of `scale`
// around `offset`; the point count and the bounds go into the header when
// the file is closed. Written under a temporary name and moved into place
// by close(), so a failed write leaves an existing file alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "staged_file.h"

namespace varelto::dem {

struct LasBox {
    double min[3] = {0, 0, 0}, max[3] = {0, 0, 0};
};

// The scale that keeps every coordinate of `box` within 32-bit integers
// around `offset`: `scale` itself, or the next power of ten above it that
// does (never a wrapped coordinate).
double las_fitting_scale(double scale, const double offset[3], const LasBox &box);

class LasWriter {
public:
    LasWriter(const char *path, double scale, const double offset[3]);
    bool ok() const { return file_ != nullptr; }
    double scale() const { return scale_; }
    // One point with its 8-bit colour as the record's 16-bit samples.
    bool add(double x, double y, double z, uint8_t red, uint8_t green, uint8_t blue);
    // Writes the count and bounds into the header and moves the file into
    // place; false when any write failed or the count exceeds the format.
    bool close();

private:
    bool write_header();

    StagedFile staged_;
    FILE *file_ = nullptr;
    double scale_;
    double offset_[3];
    uint64_t count_ = 0;
    int32_t qmin_[3], qmax_[3];
    bool failed_ = false;
};

}  // namespace varelto::dem
