// A geoid grid in GeographicLib's PGM form, of which only a window of rows
// and columns is held in memory, with GeographicLib's bilinear interpolation.
// One process-wide grid; the project transform serialises the calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varelto {

class GeoidGrid {
public:
    // Reads the window {west, east, south, north} (degrees; west may exceed
    // east only by crossing nothing: the columns run from west eastwards)
    // of the grid file, or the whole grid when `window` is null. True when
    // samples were read; otherwise the grid is empty and heights are Offset.
    bool load(const std::string &path, const double *window);
    // The undulation in metres; samples outside the window read as 0.
    double height(double lat, double lon) const;
    void clear();
    bool empty() const { return samples_.empty(); }

private:
    uint16_t raw(int ix, int iy) const;

    int width_ = 0, height_ = 0;
    double offset_ = 0, scale_ = 1;
    double res_ = 0;  // samples per degree
    int row0_ = 0, nrows_ = 0, col0_ = 0, ncols_ = 0;
    std::vector<uint16_t> samples_;
};

// The engine's one grid (the names of the geoid functions of the transform).
int geoid_init(const char *name, const double window[4]);
double geoid_height(double lat, double lon);
void geoid_free();

}  // namespace varelto
