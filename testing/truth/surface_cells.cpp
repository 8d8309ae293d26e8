// dsm.tif averaged over square cells of whole raster pixels, with the photos
// that see each cell and whether it lies on open terrain.
#include <algorithm>
#include <cmath>

#include "truth/truth.h"

namespace varelto::truth {

// Groups the pixels of dsm.tif into square cells and gives each its mean height, the number of
// photos whose frame holds its centre, and a flag for open terrain. A summed-area table of the
// pixels off the terrain is built first, so that the terrain test of a cell costs four lookups
// whatever the margin. Cells that miss a pixel keep the zeros they were assigned, so valid must be
// read before the other arrays. Rasters of differing size give an empty result.
SurfaceCells surface_cells(const Surface &surface, double cell, double terrain_margin, double terrain_tolerance)
{
    const Raster &dsm = surface.dsm, &dem = surface.dem;
    SurfaceCells out;
    const double px = dsm.geotransform[1];
    const int W = dsm.width, H = dsm.height;
    if (!(px > 0) || W < 1 || H < 1 || dem.width != W || dem.height != H) return out;
    // The cell becomes a whole number of pixels, so out.cell can differ from the size asked for:
    // 0.8 m on 0.25 m pixels gives k = 3 and cells of 0.75 m. Pixels left over at the right and
    // bottom belong to no cell.
    out.k = std::max(1, int(std::lround(cell / px)));
    out.cell = out.k * px;
    out.nx = W / out.k;
    out.ny = H / out.k;
    out.E0 = dsm.geotransform[0];
    out.N0 = dsm.geotransform[3];
    const size_t n = size_t(out.nx) * size_t(out.ny);
    out.height.assign(n, 0);
    out.views.assign(n, 0);
    out.terrain.assign(n, 0);
    out.valid.assign(n, 0);

    // Raster pixels off the terrain, counted over rectangles (a summed-area
    // table with one leading row and column of zeros).
    std::vector<int> raised(size_t(W + 1) * size_t(H + 1), 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const size_t i = size_t(y) * W + x;
            const int off = std::fabs(double(dsm.values[i]) - double(dem.values[i])) > terrain_tolerance;
            raised[size_t(y + 1) * (W + 1) + x + 1] = off + raised[size_t(y) * (W + 1) + x + 1] +
                                                       raised[size_t(y + 1) * (W + 1) + x] -
                                                       raised[size_t(y) * (W + 1) + x];
        }
    const auto raised_in = [&](int x0, int y0, int x1, int y1) {  // [x0, x1) x [y0, y1), clipped
        x0 = std::clamp(x0, 0, W), x1 = std::clamp(x1, 0, W), y0 = std::clamp(y0, 0, H), y1 = std::clamp(y1, 0, H);
        if (x1 <= x0 || y1 <= y0) return 0;
        return raised[size_t(y1) * (W + 1) + x1] - raised[size_t(y0) * (W + 1) + x1] -
               raised[size_t(y1) * (W + 1) + x0] + raised[size_t(y0) * (W + 1) + x0];
    };
    // Rounded up so that the margin is never narrower than asked: 1 m on 0.3 m pixels takes 4
    // pixels.
    const int margin = int(std::ceil(terrain_margin / px));
    const int k = out.k;
    for (int cy = 0; cy < out.ny; ++cy)
        for (int cx = 0; cx < out.nx; ++cx) {
            double sum = 0;
            int count = 0;
            for (int y = cy * k; y < cy * k + k; ++y)
                for (int x = cx * k; x < cx * k + k; ++x) {
                    const float v = dsm.values[size_t(y) * W + x];
                    if ((dsm.has_nodata && v == float(dsm.nodata)) || !std::isfinite(v)) continue;
                    sum += v, ++count;
                }
            // One missing pixel is enough to drop the cell, so a mean always rests on all k * k
            // heights.
            if (count < k * k) continue;
            const size_t i = size_t(cy) * out.nx + cx;
            out.valid[i] = 1;
            out.height[i] = sum / count;
            const double X[3] = {out.E0 + (cx + 0.5) * out.cell, out.N0 - (cy + 0.5) * out.cell, out.height[i]};
            int seen = 0;
            for (size_t m = 0; m < surface.block.images.size(); ++m) {
                double u, v;
                seen += surface.block.project(m, X, u, v);
            }
            out.views[i] = seen;
            out.terrain[i] = raised_in(cx * k - margin, cy * k - margin, cx * k + k + margin, cy * k + k + margin) == 0;
        }
    return out;
}

}  // namespace varelto::truth
