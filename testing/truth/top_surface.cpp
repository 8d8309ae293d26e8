// The top surface of a triangle mesh on a raster's grid: per cell centre the
// highest triangle over it, found by scanning each triangle's cells.
#include <algorithm>
#include <cmath>
#include <limits>

#include "truth/truth.h"

namespace varelto::truth {

Raster top_surface(const Raster &grid, const std::vector<std::array<double, 3>> &vertices,
                   const std::vector<std::array<int32_t, 3>> &triangles)
{
    Raster out;
    out.width = grid.width;
    out.height = grid.height;
    out.geotransform = grid.geotransform;
    out.has_nodata = false;
    const float none = std::numeric_limits<float>::quiet_NaN();
    out.values.assign(static_cast<size_t>(grid.width) * static_cast<size_t>(grid.height), none);
    const double E0 = grid.geotransform[0], dE = grid.geotransform[1];
    const double N0 = grid.geotransform[3], dN = grid.geotransform[5];
    if (dE == 0 || dN == 0) return out;
    const long nv = static_cast<long>(vertices.size());
    for (const auto &t : triangles) {
        if (t[0] < 0 || t[1] < 0 || t[2] < 0 || t[0] >= nv || t[1] >= nv || t[2] >= nv) continue;
        const auto &a = vertices[t[0]], &b = vertices[t[1]], &c = vertices[t[2]];
        // Column and row coordinates of the corners; cell (i, j) has its
        // centre at (i + 0.5, j + 0.5).
        const double ax = (a[0] - E0) / dE, ay = (a[1] - N0) / dN;
        const double bx = (b[0] - E0) / dE, by = (b[1] - N0) / dN;
        const double cx = (c[0] - E0) / dE, cy = (c[1] - N0) / dN;
        const double area = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay);
        if (!(std::fabs(area) > 1e-12)) continue;  // vertical or degenerate: no height of its own
        const int i0 = std::max(0, static_cast<int>(std::ceil(std::min({ax, bx, cx}) - 0.5)));
        const int i1 = std::min(grid.width - 1, static_cast<int>(std::floor(std::max({ax, bx, cx}) - 0.5)));
        const int j0 = std::max(0, static_cast<int>(std::ceil(std::min({ay, by, cy}) - 0.5)));
        const int j1 = std::min(grid.height - 1, static_cast<int>(std::floor(std::max({ay, by, cy}) - 0.5)));
        for (int j = j0; j <= j1; ++j)
            for (int i = i0; i <= i1; ++i) {
                const double px = i + 0.5, py = j + 0.5;
                // Barycentric weights; a centre on a shared edge belongs to both.
                const double wa = ((bx - px) * (cy - py) - (cx - px) * (by - py)) / area;
                const double wb = ((cx - px) * (ay - py) - (ax - px) * (cy - py)) / area;
                const double wc = 1 - wa - wb;
                const double eps = -1e-12;
                if (wa < eps || wb < eps || wc < eps) continue;
                const float z = static_cast<float>(wa * a[2] + wb * b[2] + wc * c[2]);
                float &cell = out.values[static_cast<size_t>(j) * grid.width + i];
                if (std::isnan(cell) || z > cell) cell = z;
            }
    }
    return out;
}

}  // namespace varelto::truth
