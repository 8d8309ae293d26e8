// Seams of an orthophoto's label map, where the edit tests and benchmarks
// draw their polygons.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dem.h"

namespace varelto::dem::test {

// DOM pixel (X, Y) labelled `left` with its eastern neighbour labelled
// `right`.
struct Seam {
    int X = -1, Y = -1;
    int32_t left = 0, right = 0;
};

// The seams inside tile t (labels: its label map), every 97th row, one per
// 257-pixel stretch of row, at least `margin` pixels from the tile's edges
// and with labels everywhere within `margin` of them.
inline std::vector<Seam> seams_in_tile(const dom_t &dom, int t, const std::vector<int32_t> &labels, int margin)
{
    constexpr int S = DEM_TILE_SIZE;
    const dom_tile_t &tile = dom.tiles[t];
    std::vector<Seam> out;
    for (int y = margin; y + margin < tile.ny; y += 97)
        for (int x = margin; x + margin < tile.nx; ++x) {
            const int32_t a = labels[size_t(y) * tile.nx + x], b = labels[size_t(y) * tile.nx + x + 1];
            if (!a || !b || a == b) continue;
            bool filled = true;
            for (int j = y - margin; j <= y + margin && filled; j += 8)
                for (int i = x - margin; i <= x + margin && filled; i += 8) filled = labels[size_t(j) * tile.nx + i] != 0;
            if (filled) out.push_back({tile.col * S + x, tile.row * S + y, a, b});
            x += 256;  // one seam per stretch of row
        }
    return out;
}

// The edit of a square of side 2 * half around the first seam (of the first
// 12) whose eastern photo is a candidate that covers the whole square (when
// `covered`; else any candidate of that photo): the candidate's index in
// `e`, or -1 with `e` freed. `square` gets the polygon, `seam` the seam.
inline int edit_across_seam(vexa_t *ctx, dom_t &dom, const std::vector<Seam> &seams, int half, bool covered,
                            dom_edit_t &e, int32_t square[8], Seam &seam)
{
    for (size_t k = 0; k < seams.size() && k < 12; ++k) {
        seam = seams[k];
        const int32_t v[8] = {seam.X - half, seam.Y - half, seam.X + half, seam.Y - half,
                              seam.X + half, seam.Y + half, seam.X - half, seam.Y + half};
        std::copy(v, v + 8, square);
        vexa_free_dom_edit(&e);
        vexa_get_dom_edit(ctx, &dom, 4, square, &e);
        for (int i = 0; i < e.ncand; ++i) {
            if (dom.sdom[e.cand[i]].id != seam.right) continue;
            bool covers = true;
            for (int j = seam.Y - half - e.y; j <= seam.Y + half - e.y && covers && covered; ++j)
                for (int k2 = seam.X - half - e.x; k2 <= seam.X + half - e.x && covers; ++k2)
                    covers = e.cand_masks[i].data[size_t(j) * e.width + k2] != 0;
            if (covers) return i;
        }
    }
    vexa_free_dom_edit(&e);
    return -1;
}

}  // namespace varelto::dem::test
