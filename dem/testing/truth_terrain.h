// block-small's truth rasters as the elevation tests measure against them:
// dsm.tif and dem.tif on their common 0.2 m grid, and the masks of open
// ground (at least 3 m from any cell standing 0.05 m above the terrain) and
// object interior (standing more than 0.5 m, at least 1 m from ground).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "truth/truth.h"

namespace varelto::dem::test {

struct TruthTerrain {
    truth::Raster dsm, dem;
    std::vector<uint8_t> open_ground, interior, non_ground;
    int w = 0, h = 0;
    double cell = 0;

    bool load(const std::filesystem::path &dir)
    {
        std::string error;
        if (!truth::read_raster(dir / "dsm.tif", dsm, error) || !truth::read_raster(dir / "dem.tif", dem, error))
            return false;
        w = dsm.width;
        h = dsm.height;
        cell = dsm.geotransform[1];
        std::vector<uint8_t> raised(static_cast<size_t>(w) * h);
        non_ground.assign(raised.size(), 0);
        for (size_t i = 0; i < raised.size(); ++i) {
            const double d = dsm.values[i] - dem.values[i];
            raised[i] = d > 0.05;
            non_ground[i] = d > 0.5;
        }
        open_ground = grow_inverse(raised, 3.0);
        std::vector<uint8_t> ground(raised.size());
        for (size_t i = 0; i < ground.size(); ++i) ground[i] = !non_ground[i];
        interior = grow_inverse(ground, 1.0);
        return true;
    }

    // Cells at least `dist` metres from every cell set in `mask`.
    std::vector<uint8_t> grow_inverse(const std::vector<uint8_t> &mask, double dist) const
    {
        const int r = static_cast<int>(std::ceil(dist / cell));
        std::vector<uint8_t> out(mask.size(), 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (!mask[static_cast<size_t>(x + y * w)]) continue;
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx) {
                        const int u = x + dx, v = y + dy;
                        if (u < 0 || v < 0 || u >= w || v >= h) continue;
                        if ((dx * dx + dy * dy) * cell * cell < dist * dist) out[static_cast<size_t>(u + v * w)] = 0;
                    }
            }
        return out;
    }

    // The centres of every step-th cell in both directions, as x, y, z
    // triples on the top surface, with the pixel of each.
    void cell_centres(int step, std::vector<double> &xyz, std::vector<int64_t> &pixels) const
    {
        xyz.clear();
        pixels.clear();
        for (int y = 0; y < h; y += step)
            for (int x = 0; x < w; x += step) {
                const int64_t p = x + static_cast<int64_t>(y) * w;
                xyz.insert(xyz.end(), {dsm.geotransform[0] + (x + 0.5) * dsm.geotransform[1],
                                       dsm.geotransform[3] + (y + 0.5) * dsm.geotransform[5],
                                       double{dsm.values[static_cast<size_t>(p)]}});
                pixels.push_back(p);
            }
    }

    // The truth pixel holding (E, N), or -1 outside.
    int64_t pixel(double E, double N) const
    {
        const double fx = (E - dsm.geotransform[0]) / dsm.geotransform[1];
        const double fy = (N - dsm.geotransform[3]) / dsm.geotransform[5];
        if (!(fx >= 0 && fy >= 0 && fx < w && fy < h)) return -1;
        return static_cast<int64_t>(fx) + static_cast<int64_t>(fy) * w;
    }
};

// Punches up to `count` discs of `no_data` (radius 1 to 6 cells, from a
// seeded generator) into `dsm`, a copy of the truth's heights: each disc lies
// on open ground with a ring of two cells around it, away from the others.
// `punched` marks the cells; the result is the number of discs.
inline int punch_open_ground_holes(const TruthTerrain &truth, float no_data, std::vector<float> &dsm,
                                   std::vector<uint8_t> &punched, int count = 100, unsigned seed = 11)
{
    const int w = truth.w, h = truth.h;
    punched.assign(dsm.size(), 0);
    std::mt19937 rng(seed);
    int holes = 0;
    for (int tries = 0; holes < count && tries < 100000; ++tries) {
        const int rad = 1 + static_cast<int>(rng() % 6);
        const int cx = 20 + static_cast<int>(rng() % static_cast<unsigned>(w - 40));
        const int cy = 20 + static_cast<int>(rng() % static_cast<unsigned>(h - 40));
        bool ok = true;
        for (int dy = -rad - 2; dy <= rad + 2 && ok; ++dy)
            for (int dx = -rad - 2; dx <= rad + 2 && ok; ++dx) {
                const size_t k = static_cast<size_t>(cx + dx) + static_cast<size_t>(cy + dy) * w;
                ok = truth.open_ground[k] && !punched[k];
            }
        if (!ok) continue;
        for (int dy = -rad; dy <= rad; ++dy)
            for (int dx = -rad; dx <= rad; ++dx)
                if (dx * dx + dy * dy <= rad * rad) {
                    const size_t k = static_cast<size_t>(cx + dx) + static_cast<size_t>(cy + dy) * w;
                    dsm[k] = no_data;
                    punched[k] = 1;
                }
        ++holes;
    }
    return holes;
}

inline double rmse(const std::vector<double> &e)
{
    double s = 0;
    for (double v : e) s += v * v;
    return e.empty() ? 0 : std::sqrt(s / static_cast<double>(e.size()));
}

inline double median_abs(std::vector<double> e)
{
    if (e.empty()) return 0;
    for (double &v : e) v = std::fabs(v);
    std::nth_element(e.begin(), e.begin() + static_cast<long>(e.size() / 2), e.end());
    return e[e.size() / 2];
}

}  // namespace varelto::dem::test
