#include "scene/elevation_ramp.h"

#include <algorithm>
#include <cmath>

namespace qvb_scene {
namespace {

constexpr float kRamp[9][3] = {{0, 0, 1}, {0, 0.5f, 1}, {0, 1, 1},    {0, 1, 0.5f}, {0, 1, 0},
                               {0.5f, 1, 0}, {1, 1, 0}, {1, 0.5f, 0}, {1, 0, 0}};

// Whether v lies between a and b (inclusive).
bool Between(float v, float a, float b) { return (v - a) * (v - b) <= 0; }

}  // namespace

void ramp_colour(double h, double lowest, double highest, uint8_t rgb[3])
{
    const bool flat = !(highest > lowest);
    const double scale = flat ? 0.0 : 1.0 / (highest - lowest);
    const double tv = std::clamp(flat ? 0.0 : (h - lowest) * scale, 0.0, 1.0);
    const float x = static_cast<float>(8 * tv);
    const int m = static_cast<int>(std::floor(x));
    const float f = x - static_cast<float>(m);
    for (int k = 0; k < 3; ++k) {
        const float v = m >= 8 ? kRamp[8][k] : kRamp[m][k] + (kRamp[m + 1][k] - kRamp[m][k]) * f;
        rgb[k] = static_cast<uint8_t>(v * 255);
    }
}

bool ramp_height(float r, float g, float b, double lowest, double highest, double *height)
{
    *height = 0;
    for (int i = 0; i < 8; ++i) {
        const float *s = kRamp[i], *e = kRamp[i + 1];
        // On the segment: every component between the two stops' (each
        // segment changes one of them), so pure green is the middle stop and
        // not a point past the end of the segment before.
        if (!Between(r, s[0], e[0]) || !Between(g, s[1], e[1]) || !Between(b, s[2], e[2])) continue;
        const double along = std::sqrt((r - s[0]) * (r - s[0]) + (g - s[1]) * (g - s[1]) + (b - s[2]) * (b - s[2]));
        const double step = std::sqrt((e[0] - s[0]) * (e[0] - s[0]) + (e[1] - s[1]) * (e[1] - s[1]) +
                                      (e[2] - s[2]) * (e[2] - s[2]));
        *height = lowest + (i + along / step) * (highest - lowest) / 8;
        return true;
    }
    return false;
}

bool ramp_texel(const dsm_tile_t &tile, int side, double X, double Y, int *column, int *row)
{
    const double extent = DEM_TILE_SIZE * tile.cell;
    if (side < 1 || !(extent > 0)) return false;
    const double u = (X - tile.x0) / extent, v = (tile.y0 + extent - Y) / extent;
    if (!(u >= 0 && u < 1 && v >= 0 && v < 1)) return false;
    *column = std::min(side - 1, static_cast<int>(u * side));
    *row = std::min(side - 1, static_cast<int>(v * side));
    return true;
}

}  // namespace qvb_scene
