// Cells of open terrain: far from everything that rises above the ground.
#include <algorithm>
#include <cmath>

#include "truth/truth.h"

namespace varelto::truth {

// Marks with 1 the cells that have no raised cell within the window around them. Rasters of
// differing size give all zeros, so no cell counts as bare.
std::vector<unsigned char> bare_cells(const Raster &dsm, const Raster &dem, double distance, double rise)
{
    const int W = dsm.width, H = dsm.height;
    std::vector<unsigned char> bare(size_t(W) * size_t(H), 0);
    if (dem.width != W || dem.height != H || dsm.values.size() != bare.size() || dem.values.size() != bare.size())
        return bare;
    // Rounded up to whole cells, so the window covers at least the distance: 5 with cells of 2
    // gives 3.
    const int reach = int(std::ceil(distance / std::fabs(dsm.geotransform[1])));
    std::vector<unsigned char> raised(bare.size()), near_rows(bare.size());
    // Written as a negated <= so that a NaN height counts as raised.
    for (size_t i = 0; i < raised.size(); ++i) raised[i] = !(dsm.values[i] - dem.values[i] <= rise);
    // A square window of `reach` cells each way, as two passes.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            bool any = false;
            for (int v = std::max(0, y - reach); v <= std::min(H - 1, y + reach) && !any; ++v)
                any = raised[size_t(v) * W + x];
            near_rows[size_t(y) * W + x] = any;
        }
    // The second pass joins the column results along the row. Windows are cut at the raster's
    // edge, so nothing outside counts as raised.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            bool any = false;
            for (int u = std::max(0, x - reach); u <= std::min(W - 1, x + reach) && !any; ++u)
                any = near_rows[size_t(y) * W + u];
            bare[size_t(y) * W + x] = !any;
        }
    return bare;
}

}  // namespace varelto::truth
