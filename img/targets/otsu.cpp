// Otsu thresholds: of a histogram, of a tile, of outline samples, and the
// local threshold map interpolated between tile centres.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "img.h"
#include "img_internal.h"
#include "targets/thresholds.h"

namespace varelto::img {

namespace {

// The t of largest between-class variance over 256 fractions; the smallest t
// of a tie; -1 when no variance is positive. Undefined variances (one class
// empty) never win.
int otsu_of_fractions(const double *p)
{
    double mean_total = 0;
    for (int i = 0; i < 256; ++i) mean_total += i * p[i];
    double w = 0, m = 0, best = 0;
    int threshold = -1;
    for (int t = 0; t < 256; ++t) {
        w += p[t];
        m += t * p[t];
        // The fractions must sum to 1, since 1 - w is taken as the upper class. While w is 0 the
        // quotient 0 / 0 is NaN, and NaN > best is false, so no guard is needed. Half the mass at
        // 10 and half at 20 gives 25 for t = 10 to 19, and 10 is returned.
        const double d = (mean_total - m) / (1 - w) - m / w;
        const double v = w * (1 - w) * d * d;
        if (v > best) {
            best = v;
            threshold = t;
        }
    }
    return threshold;
}

}  // namespace

// Works in single precision from whole counts. Returns -1 for an empty tile and for one with a
// single grey value, where no split leaves both classes filled.
int tile_otsu_threshold(int width, int height, const uint8_t *bytes)
{
    const size_t n = static_cast<size_t>(width) * height;
    if (n == 0) return -1;
    size_t counts[256] = {};
    for (size_t i = 0; i < n; ++i) ++counts[bytes[i]];
    float p[256], above[257];
    for (int i = 0; i < 256; ++i) p[i] = float(counts[i]) / float(n);
    float above_mass[257];
    above[256] = 0;
    above_mass[256] = 0;
    // Sums from the top, so above[t + 1] is exactly 0 once no pixel is brighter than t. Taking 1 -
    // w0 instead could leave a rounding remainder and miss the end test below.
    for (int i = 255; i >= 0; --i) {
        above[i] = counts[i] ? above[i + 1] + p[i] : above[i + 1];
        above_mass[i] = above_mass[i + 1] + float(i) * p[i];
    }
    float w0 = 0, mass0 = 0, best = 0;
    int threshold = -1;
    for (int t = 0; t < 256; ++t) {
        w0 += p[t];
        mass0 += float(t) * p[t];
        if (w0 == 0) continue;
        const float w1 = above[t + 1];
        if (w1 == 0) break;
        const double d = double(mass0 / w0) - double(above_mass[t + 1] / w1);
        const float v = static_cast<float>(d * d * w0 * w1);
        if (v > best) {
            best = v;
            threshold = t;
        }
    }
    return threshold;
}

// Sample values outside 0 to 255 count in the end bins. Missing or empty samples return -1, as
// does a set of equal values.
int outline_otsu_threshold(const Ellipse *samples)
{
    if (!samples || samples->npts < 1 || !samples->values) return -1;
    double p[256] = {};
    for (int i = 0; i < samples->npts; ++i) p[std::clamp(samples->values[i], 0, 255)] += 1;
    for (double &v : p) v /= samples->npts;
    return otsu_of_fractions(p);
}

// The tiles argument divides each side to get the tile size; the number of tiles is then rounded
// up to cover the rest. Width 10 with tiles = 3 gives tile width 3, 4 tiles across and a last
// width of 1. More tiles than the shorter side has pixels would make the tile size 0, so that is
// refused.
bool tile_grid(int width, int height, int tiles, TileGrid *grid)
{
    if (width < 1 || height < 1 || tiles < 1 || tiles > std::min(width, height)) return false;
    TileGrid &g = *grid;
    g.tile_width = width / tiles;
    g.tile_height = height / tiles;
    g.across = (width - 1 + g.tile_width) / g.tile_width;
    g.down = (height - 1 + g.tile_height) / g.tile_height;
    g.last_width = width - (g.across - 1) * g.tile_width;
    g.last_height = height - (g.down - 1) * g.tile_height;
    return true;
}

bool local_threshold_map(int width, int height, const uint8_t *image, int32_t *map, int tiles)
{
    TileGrid g;
    if (!image || !map || !tile_grid(width, height, tiles, &g)) return false;
    const int tw = g.tile_width, th = g.tile_height, nx = g.across, ny = g.down;
    CBuffer<uint8_t> slot = c_alloc<uint8_t>(static_cast<size_t>(tw) * th);
    CBuffer<uint8_t> grid = c_alloc<uint8_t>(static_cast<size_t>(nx) * ny);
    if (!slot || !grid) return false;
    const size_t w = static_cast<size_t>(width);
    for (int ty = 0; ty < ny; ++ty) {
        const int y0 = ty * th, h = std::min(th, height - y0);
        for (int tx = 0; tx < nx; ++tx) {
            const int x0 = tx * tw, cw = std::min(tw, width - x0);
            for (int y = 0; y < h; ++y)
                std::copy_n(image + (y0 + y) * w + x0, cw, slot.get() + static_cast<size_t>(y) * cw);
            // The grid holds bytes, so the -1 of a tile with one grey value is stored as 255.
            grid.get()[ty * nx + tx] = static_cast<uint8_t>(tile_otsu_threshold(cw, h, slot.get()));
        }
    }
    const uint8_t *T = grid.get();
    for (int y = 0; y < height; ++y) {
        // Shifting by half a tile makes iy - 1 and iy the tile rows whose centres enclose y, with
        // fy the weight of the lower one. For th = 10, y = 5 gives fy = 0, all from row 0, and y =
        // 10 gives 0.5. Beyond the outer centres both indices clamp to the same row.
        const int yy = y + th / 2, iy = yy / th;
        const double fy = double(yy - iy * th) / th;
        const int r0 = std::clamp(iy - 1, 0, ny - 1), r1 = std::clamp(iy, 0, ny - 1);
        for (int x = 0; x < width; ++x) {
            const int xx = x + tw / 2, ix = xx / tw;
            const double fx = double(xx - ix * tw) / tw;
            const int c0 = std::clamp(ix - 1, 0, nx - 1), c1 = std::clamp(ix, 0, nx - 1);
            // Each product is cut to an integer before the sum, so t can fall below the true
            // blend: four thresholds of 101 at fx = fy = 0.5 give 4 * 25 = 100.
            const int t = int(T[r1 * nx + c0] * (1 - fx) * fy) + int(T[r1 * nx + c1] * fx * fy) +
                          int(T[r0 * nx + c1] * fx * (1 - fy)) + int(T[r0 * nx + c0] * (1 - fx) * (1 - fy));
            map[y * w + x] = image[y * w + x] <= t ? 1 : 0;
        }
    }
    return true;
}

}  // namespace varelto::img

using namespace varelto::img;

extern "C" int find_threshold(const double *histogram)
{
    if (!histogram) return -1;
    return otsu_of_fractions(histogram);
}

// Returns the same Otsu threshold as find_threshold, not a local minimum of the histogram, which
// is only read.
extern "C" int find_trough(double **histogram)
{
    if (!histogram || !*histogram) return -1;
    return otsu_of_fractions(*histogram);
}
