/*
 * Holds a rectangular window of a 16-bit PGM geoid grid in memory and interpolates undulations
 * from it. Loading checks the header, turns the window in degrees into rows and columns, and keeps
 * only those samples. A height query finds the grid cell around the position and blends its four
 * corner samples, fetched by their row and column in the whole grid. The free functions at the end
 * share one grid, so heights are 0 until geoid_init has succeeded and again after geoid_free.
 */
#include "geoid_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "coordinates/data_folders/data_folder.h"
#include "vexa/util.h"

namespace varelto {
namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

GeoidGrid g_grid;

}  // namespace

bool GeoidGrid::load(const std::string &path, const double *window)
{
    // Samples are stored only at the very end, so after this each failing return leaves the grid
    // empty and heights at 0.
    clear();
    File f(fopen_utf8(path.c_str(), "rb"));
    if (!f) return false;
    char line[1024];
    if (!std::fgets(line, sizeof line, f.get()) || std::strncmp(line, "P5", 2) != 0) return false;

    // Comment lines "# Name value" until the size line; only Offset and
    // Scale matter.
    int w = 0, h = 0;
    double offset = offset_, scale = scale_;
    for (;;) {
        if (!std::fgets(line, sizeof line, f.get())) return false;
        if (line[0] == '#') {
            char name[1024], value[1024];
            if (std::sscanf(line, "#%1023s%1023s", name, value) == 2) {
                if (std::strcmp(name, "Offset") == 0) std::sscanf(value, "%lf", &offset);
                if (std::strcmp(name, "Scale") == 0) std::sscanf(value, "%lf", &scale);
            }
            continue;
        }
        if (std::sscanf(line, "%d%d", &w, &h) != 2) return false;
        break;
    }
    int maxval = 0;
    // The single whitespace byte after maxval is consumed here, so that ftell gives the offset of
    // the first sample.
    if (std::fscanf(f.get(), "%d", &maxval) != 1 || std::fgetc(f.get()) == EOF) return false;
    const long data = std::ftell(f.get());
    // A grid of whole degrees around the globe, pole to pole.
    if (w < 360 || h < 3 || w % 360 != 0 || (h - 1) % 180 != 0 || data < 0) return false;
    if (!std::isfinite(offset) || !std::isfinite(scale)) return false;
    width_ = w;
    height_ = h;
    offset_ = offset;
    scale_ = scale;
    res_ = w / 360.0;

    const int half = (h - 1) / 2;
    int c0 = 0, c1 = w - 1, r0 = 0, r1 = h - 1;
    if (window) {
        const double west = window[0], east = window[1], south = window[2], north = window[3];
        if (!std::isfinite(west) || !std::isfinite(east) || !std::isfinite(south) || !std::isfinite(north))
            return false;
        c0 = static_cast<int>(std::floor(west * res_));
        c1 = static_cast<int>(std::floor(east * res_)) + 1;
        // Rows count southwards from the north pole, and r1 takes in the lower corners of the last
        // cell. At one sample per degree (half = 90), north 50.5 gives row 39 (51 degrees) and
        // south 49.2 gives row 41 (49 degrees).
        r0 = half - static_cast<int>(std::ceil(north * res_));
        r1 = half - static_cast<int>(std::ceil(south * res_)) + 1;
    }
    r0 = std::clamp(r0, 0, h - 1);
    r1 = std::clamp(r1, 0, h - 1);
    if (r1 < r0) return false;
    // The width is taken before c0 is wrapped, while c1 - c0 still spans the window. From -180 to
    // 180 at one sample per degree it would be 362 columns, hence the cap at w.
    const int ncols = std::min(std::max(c1 - c0 + 1, 1), w);
    c0 = ((c0 % w) + w) % w;
    const int nrows = r1 - r0 + 1;

    std::vector<uint16_t> samples(static_cast<size_t>(nrows) * ncols);
    std::vector<unsigned char> bytes(2 * static_cast<size_t>(w));
    for (int r = 0; r < nrows; ++r) {
        // One seek per row: the whole row, then the window's columns (which
        // may run past the last column into the first ones).
        const long pos = data + 2L * w * (r0 + r);
        if (std::fseek(f.get(), pos, SEEK_SET) != 0 || std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
            clear();
            return false;
        }
        for (int c = 0; c < ncols; ++c) {
            const int col = (c0 + c) % w;
            // PGM stores two-byte samples with the high byte first.
            samples[static_cast<size_t>(r) * ncols + c] =
                static_cast<uint16_t>(bytes[2 * col] << 8 | bytes[2 * col + 1]);
        }
    }
    row0_ = r0;
    nrows_ = nrows;
    col0_ = c0;
    ncols_ = ncols;
    samples_ = std::move(samples);
    return true;
}

uint16_t GeoidGrid::raw(int ix, int iy) const
{
    if (width_ <= 0) return 0;
    ix = ((ix % width_) + width_) % width_;
    const int r = iy - row0_;
    // Distance eastwards from the window's first column, so a window that runs over the last
    // column is still contiguous: with width 360 and col0_ 355, column 2 becomes 7.
    const int c = ((ix - col0_) % width_ + width_) % width_;
    if (r < 0 || r >= nrows_ || c >= ncols_) return 0;
    return samples_[static_cast<size_t>(r) * ncols_ + c];
}

double GeoidGrid::height(double lat, double lon) const
{
    if (samples_.empty()) return 0;  // no grid: no undulation
    const int half = (height_ - 1) / 2;
    double fx = lon * res_, fy = -lat * res_;
    int ix = static_cast<int>(std::floor(fx));
    // At the south pole the floor would pick a cell below the last row. Capped, latitude -90 with
    // half = 90 gives iy = 89 and fy = 1, which puts all the weight on the last row.
    int iy = std::min(half - 1, static_cast<int>(std::floor(fy)));
    fx -= ix;
    fy -= iy;
    iy += half;
    ix += ix < 0 ? width_ : (ix >= width_ ? -width_ : 0);
    const double v00 = raw(ix, iy), v01 = raw(ix + 1, iy);
    const double v10 = raw(ix, iy + 1), v11 = raw(ix + 1, iy + 1);
    const double a = (1 - fx) * v00 + fx * v01;
    const double b = (1 - fx) * v10 + fx * v11;
    return offset_ + scale_ * ((1 - fy) * a + fy * b);
}

void GeoidGrid::clear()
{
    samples_.clear();
    samples_.shrink_to_fit();
    row0_ = nrows_ = col0_ = ncols_ = 0;
}

int geoid_init(const char *name, const double window[4])
{
    g_grid.clear();
    if (!name || !*name) return 0;
    return g_grid.load(data_file(DataFolder::geoids, std::string(name) + ".pgm"), window) ? 1 : 0;
}

double geoid_height(double lat, double lon) { return g_grid.height(lat, lon); }

void geoid_free() { g_grid.clear(); }

}  // namespace varelto
