// Bilinear DSM heights at cell centres with a small cache of tile grids.

#include "elevation/profile/dsm_lookup.h"

#include <cmath>

namespace varelto::dem::profile {
namespace {

// Upper limit for one cached grid: 4096 x 4096 cells, 64 MiB as floats.
constexpr int64_t kMaxTileCells = 16777216;

}  // namespace

DsmLookup::DsmLookup(vexa_t *ctx, const dsm_t &dsm) : ctx_(ctx)
{
    // The layout only, field by field: the caller's grids stay its own.
    rec_.type = dsm.type;
    rec_.x0 = dsm.x0;
    rec_.y0 = dsm.y0;
    rec_.cell = dsm.cell;
    rec_.proj1 = dsm.proj1, rec_.proj2 = dsm.proj2, rec_.proj3 = dsm.proj3;
    rec_.proj4 = dsm.proj4, rec_.proj5 = dsm.proj5, rec_.proj6 = dsm.proj6;
    rec_.proj7 = dsm.proj7, rec_.proj8 = dsm.proj8, rec_.proj9 = dsm.proj9;
    rec_.nx = dsm.nx;
    rec_.ny = dsm.ny;
    rec_.maxh = dsm.maxh;
    rec_.minh = dsm.minh;
    // Widened before multiplying, so that large tile counts do not overflow an int; a record
    // without tiles gives 0 and an empty table.
    const int64_t n = dsm.tiles && dsm.nx > 0 && dsm.ny > 0 ? int64_t{dsm.nx} * dsm.ny : 0;
    tiles_.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const dsm_tile_t &t = dsm.tiles[i];
        dsm_tile_t &c = tiles_[static_cast<size_t>(i)];
        c.x0 = t.x0;
        c.y0 = t.y0;
        c.cell = t.cell;
        c.nx = t.nx;
        c.ny = t.ny;
        c.maxh = t.maxh;
        c.minh = t.minh;
        c.data = nullptr;
    }
    // rec_ points into tiles_, so tiles_ must not be resized after this. A copied object would
    // still point at the source's table, hence the deleted copy operations.
    rec_.tiles = tiles_.empty() ? nullptr : tiles_.data();
}

const std::vector<float> *DsmLookup::grid(int tile)
{
    const auto found = cache_.find(tile);
    if (found != cache_.end()) return &found->second;
    // A fifth distinct tile empties the whole cache, which invalidates pointers returned earlier;
    // height therefore takes its value from a grid before asking for the next.
    if (cache_.size() >= kCacheTiles) cache_.clear();
    const dsm_tile_t &t = tiles_[static_cast<size_t>(tile)];
    const int64_t cells = int64_t{t.nx} * t.ny;
    // Checked before cache_[tile] creates an entry, so a refused tile leaves nothing behind in the
    // cache.
    if (t.nx <= 0 || t.ny <= 0 || cells > kMaxTileCells) return nullptr;
    std::vector<float> &g = cache_[tile];
    // Cells that the import does not fill keep DEM_NO_DATA, which height treats as having no
    // height.
    g.assign(static_cast<size_t>(cells), DEM_NO_DATA);
    dsm_import_index_data(ctx_, &rec_, tile, g.data());
    ++reads_;
    return &g;
}

bool DsmLookup::height(double u, double v, double &h)
{
    if (tiles_.empty() || !(rec_.cell > 0)) return false;
    // Cell (c, r) holds the height of its centre.
    const double a = (u - rec_.x0) / rec_.cell - 0.5, b = (v - rec_.y0) / rec_.cell - 0.5;
    // The bound keeps the casts to int64_t below within range.
    if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(a) > 1e15 || std::fabs(b) > 1e15) return false;
    const double c0 = std::floor(a), r0 = std::floor(b), fx = a - c0, fy = b - r0;
    // Order is (c0, r0), one column on, one row on, both on. With a = 2.25 and b = 5.5 the weights
    // are 0.375, 0.125, 0.375 and 0.125.
    const double weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
        // A position exactly on a cell centre needs that cell alone, so it still has a height at
        // the grid's last column or beside an empty cell.
        if (weights[k] < 1e-12) continue;
        const int64_t c = static_cast<int64_t>(c0) + (k & 1), r = static_cast<int64_t>(r0) + (k >> 1);
        // Integer division rounds towards zero, so column -1 would land in tile 0 without the
        // explicit -1.
        const int64_t tc = c >= 0 ? c / DEM_TILE_SIZE : -1, tr = r >= 0 ? r / DEM_TILE_SIZE : -1;
        if (tc < 0 || tr < 0 || tc >= rec_.nx || tr >= rec_.ny) return false;
        const int tile = static_cast<int>(tc + tr * rec_.nx);
        const dsm_tile_t &t = tiles_[static_cast<size_t>(tile)];
        if (!(t.cell > 0)) return false;
        // Re-expresses the merged cell's centre in the tile's own origin and cell size; rounding
        // absorbs the floating-point error of that conversion.
        const double col = std::round((rec_.x0 + (static_cast<double>(c) + 0.5) * rec_.cell - t.x0) / t.cell - 0.5);
        const double row = std::round((rec_.y0 + (static_cast<double>(r) + 0.5) * rec_.cell - t.y0) / t.cell - 0.5);
        // Written as a negated conjunction so that a NaN column or row is refused as well.
        if (!(col >= 0 && row >= 0 && col < t.nx && row < t.ny)) return false;
        const std::vector<float> *g = grid(tile);
        if (!g) return false;
        const float value = (*g)[static_cast<size_t>(col) + static_cast<size_t>(row) * static_cast<size_t>(t.nx)];
        if (!std::isfinite(value) || value <= DEM_NO_DATA) return false;
        sum += double{value} * weights[k];
    }
    h = sum;
    return true;
}

}  // namespace varelto::dem::profile
