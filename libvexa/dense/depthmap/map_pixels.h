// Between depth-map pixels and full-image positions. Both frames put the
// centre of their top-left pixel at (0, 0): the centre of map pixel x of a
// map n pixels wide over an image N pixels wide lies at
// u = (x + 0.5) s - 0.5, and the image position u lies nearest to map
// pixel lround((u + 0.5) / s - 0.5), where s is the map's reduction (see
// map_scale). Sizes below 1 count as 1.
#pragma once

#include <algorithm>
#include <cmath>

namespace varelto::mvs {

// Side of a depth map for an image side and a sample step: at least 1.
inline int map_extent(int image_extent, int sample_step)
{
    return std::max(image_extent / std::max(sample_step, 1), 1);
}

// Image pixels per map pixel. Maps and image levels are made by dividing the
// image by a whole step (or halving it) and dropping the remainder, so map
// pixel x stands for image pixels s x ... s x + s - 1 from the top-left
// corner on, s being the whole number with image_extent / s == map_extent
// (integer division): 750 rows at a step of 4 give 187 rows of exactly 4,
// not of 750 / 187. Sizes not made so scale by the plain ratio.
inline double map_scale(int map_extent, int image_extent)
{
    const int n = std::max(map_extent, 1), N = std::max(image_extent, 1);
    const int s = N / n;
    if (s >= 1 && N / s == n) return s;
    return double(N) / n;
}

// Side of pyramid level `level` over a side of `extent`: halved that many
// times, the remainder dropped, at least 1 (as the image pyramid halves).
inline int level_extent(int extent, int level)
{
    int n = std::max(extent, 1);
    for (int k = 0; k < level && n > 1; ++k) n /= 2;
    return n;
}

// Full-image coordinate of a map coordinate (one axis).
inline double map_to_image(double x, int map_extent, int image_extent)
{
    return (x + 0.5) * map_scale(map_extent, image_extent) - 0.5;
}

// Continuous map coordinate of a full-image coordinate (one axis).
inline double image_to_map(double u, int map_extent, int image_extent)
{
    return (u + 0.5) / map_scale(map_extent, image_extent) - 0.5;
}

// The map pixel nearest to a full-image coordinate (halves away from zero);
// not clamped to the map.
inline long nearest_map_pixel(double u, int map_extent, int image_extent)
{
    return std::lround(image_to_map(u, map_extent, image_extent));
}

// The same for both axes of one map over one image.
struct MapFrame {
    int map_width = 1, map_height = 1;
    int image_width = 1, image_height = 1;

    void to_image(double x, double y, double *u, double *v) const
    {
        *u = map_to_image(x, map_width, image_width);
        *v = map_to_image(y, map_height, image_height);
    }
    void to_map(double u, double v, double *x, double *y) const
    {
        *x = image_to_map(u, map_width, image_width);
        *y = image_to_map(v, map_height, image_height);
    }
    // False when the nearest pixel lies outside the map.
    bool nearest_pixel(double u, double v, int *x, int *y) const
    {
        const long px = nearest_map_pixel(u, map_width, image_width);
        const long py = nearest_map_pixel(v, map_height, image_height);
        *x = int(std::clamp<long>(px, -1, map_width));
        *y = int(std::clamp<long>(py, -1, map_height));
        return px >= 0 && py >= 0 && px < map_width && py < map_height;
    }
};

}  // namespace varelto::mvs
