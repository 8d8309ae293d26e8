// The selection of a band-map layer: a byte mask (0 free, 1 selected, 255
// outside the bound polygon), grown by a magic stick or a value range, and
// the histogram of the cells inside the bound.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dem.h"
#include "ortho/band_maps/workspace/band_workspace_internal.h"

namespace {

using varelto::dem::usable;

// Keeps one byte mask and one bound polygon in the workspace, tied to a single layer through
// mask_layer. Calls given another layer go through ndvi_mask_reset and then compare mask_layer
// again, because the reset returns nothing. The bound decides which cells may be selected:
// apply_bound rewrites the whole mask from it, which also erases the selection. The magic stick
// and the value range then turn free cells into selected ones, while the histogram counts free
// cells.
constexpr uint8_t kFree = 0, kSelected = 1, kOutside = 255;

bool has_grid(const ndvi_layer_t *L) { return L && L->raster.data && L->raster.width > 0 && L->raster.height > 0; }

void add_rectangle(gpc_polygon *p, const ndvi_layer_t *L)
{
    // A 6 x 5 layer at (10, 20) with cells of 2 gets its far corner at (22, 30).
    const double x1 = L->x0 + L->width * L->cell, y1 = L->y0 + L->height * L->cell;
    double pts[8] = {L->x0, L->y0, x1, L->y0, x1, y1, L->x0, y1};
    const clip_contour_t c{4, pts, 0};
    gpc_add_contour(p, &c, 0);
}

// Every cell whose south-west corner lies strictly inside one of the
// bound's contours becomes free, every other cell outside.
void apply_bound(ndvi_t *ws)
{
    const ndvi_layer_t *L = ws->mask_layer;
    if (!L || !ws->mask.data) return;
    std::vector<std::vector<point2d_t>> contours(size_t(ws->bound.ncontour));
    for (int i = 0; i < ws->bound.ncontour; ++i) {
        const clip_contour_t &c = ws->bound.contours[i];
        for (int j = 0; j < c.npoint; ++j) contours[i].push_back({c.points[2 * j], c.points[2 * j + 1]});
    }
    for (int r = 0; r < ws->mask.height; ++r)
        for (int c = 0; c < ws->mask.width; ++c) {
            // Under the plain rectangle bound, row 0 and column 0 lie on its edge and become
            // outside: 10 of the cells of a 6 x 5 layer.
            const point2d_t p{L->x0 + c * L->cell, L->y0 + r * L->cell};
            bool inside = false;
            // Contours are joined as a union and hole flags are not looked at, so a cell inside a
            // hole is still free through the outer contour.
            for (auto &ct : contours) {
                polygon2d_t poly{int32_t(ct.size()), ct.data()};
                if (point_in_polygon2d(&p, &poly) == VEXA_PIP_INSIDE) {
                    inside = true;
                    break;
                }
            }
            ws->mask.data[size_t(r) * ws->mask.width + c] = inside ? kFree : kOutside;
        }
}

}  // namespace

extern "C" {

void ndvi_mask_reset(ndvi_t *ws, ndvi_layer_t *L)
{
    if (!ws || !L) return;
    // Built in a local first: if this fails, the old mask, bound and mask_layer stay as they were.
    // The new bound is not applied here, so row 0 and column 0 stay free until the next
    // apply_bound.
    Matb mask{};
    if (!MatbReset(&mask, L->raster.width, L->raster.height, 1)) return;
    varelto::dem::drop_mask(ws);
    ws->mask = mask;
    ws->mask_layer = L;
    add_rectangle(&ws->bound, L);
}

int ndvi_mask_set_bound(ndvi_t *ws, ndvi_layer_t *L, int32_t count, const double *xy)
{
    if (!ws || !L || count < 0 || (count > 0 && !xy)) return 0;
    if (ws->mask_layer != L) ndvi_mask_reset(ws, L);
    if (ws->mask_layer != L) return 0;
    // The new contour goes into a separate polygon, so a failure leaves the current bound in
    // place.
    gpc_polygon bound{};
    const clip_contour_t c{count, const_cast<double *>(xy), 0};
    if (!gpc_add_contour(&bound, &c, 0)) return 0;
    gpc_free_polygon(&ws->bound);
    ws->bound = bound;
    apply_bound(ws);
    return 1;
}

int ndvi_mask_reverse_bound(ndvi_t *ws)
{
    if (!ws || !ws->mask_layer) return 0;
    gpc_polygon rect{}, result{};
    add_rectangle(&rect, ws->mask_layer);
    // The layer rectangle minus the bound. A bound covering the whole layer leaves nothing, and
    // every cell becomes outside.
    const int ok = gpc_polygon_clip(CLIP_DIFFERENCE, &rect, &ws->bound, &result);
    gpc_free_polygon(&rect);
    if (!ok) return 0;
    gpc_free_polygon(&ws->bound);
    ws->bound = result;
    apply_bound(ws);
    return 1;
}

int ndvi_mask_magicstick(ndvi_t *ws, ndvi_layer_t *L, const double *point, float tol, int32_t replace)
{
    if (!ws || !L || !point || !has_grid(L)) return 0;
    if (ws->mask_layer != L) ndvi_mask_reset(ws, L);
    if (ws->mask_layer != L) return 0;
    // Without replace the earlier selection stays and the fill adds to it.
    if (replace) apply_bound(ws);
    const int W = L->raster.width, H = L->raster.height;
    const double fc = (point[0] - L->x0) / L->cell, fr = (point[1] - L->y0) / L->cell;
    // Only cells of the grid: a click beside the layer (also within a cell
    // west or south of it) selects nothing.
    if (!(fc >= 0 && fc < W && fr >= 0 && fr < H)) return 0;
    // Truncation is right only after the range check: a row of -0.25 would otherwise become 0.
    const int c0 = int(fc), r0 = int(fr);
    const float *v = L->raster.data;
    uint8_t *m = ws->mask.data;
    const float s = v[size_t(r0) * W + c0];
    if (!usable(s, L->nodata) || m[size_t(r0) * W + c0] != kFree) return 0;
    static const int kDr[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
    static const int kDc[8] = {-1, 0, 1, 1, 1, 0, -1, -1};
    std::vector<std::pair<int, int>> stack{{r0, c0}};
    int taken = 0;
    while (!stack.empty()) {
        const auto [r, c] = stack.back();
        stack.pop_back();
        // Marked when popped, not when pushed, so a cell pushed by two neighbours is counted twice
        // in the result.
        m[size_t(r) * W + c] = kSelected;
        ++taken;
        for (int k = 0; k < 8; ++k) {
            const int rr = r + kDr[k], cc = c + kDc[k];
            if (rr < 0 || rr >= H || cc < 0 || cc >= W) continue;
            const size_t at = size_t(rr) * W + cc;
            // Compared with the seed value, not the neighbour's, so the tolerance cannot drift
            // along a slope. It is strict: a tolerance of 0 takes the seed alone.
            if (m[at] == kFree && std::fabs(v[at] - s) < tol) stack.push_back({rr, cc});
        }
    }
    return taken;
}

int ndvi_mask_rangesegment(ndvi_t *ws, ndvi_layer_t *L, float low, float high)
{
    if (!ws || !L || !has_grid(L)) return 0;
    if (ws->mask_layer == L) apply_bound(ws);
    else ndvi_mask_reset(ws, L);
    if (ws->mask_layer != L) return 0;
    const size_t cells = size_t(L->raster.width) * L->raster.height;
    int selected = 0;
    for (size_t k = 0; k < cells; ++k) {
        const float v = L->raster.data[k];
        // Both ends are inclusive, and a NaN fails the comparison.
        if (ws->mask.data[k] == kFree && low <= v && v <= high) {
            ws->mask.data[k] = kSelected;
            ++selected;
        }
    }
    return selected;
}

int ndvi_generate_histo(ndvi_t *ws, ndvi_layer_t *L, double *h)
{
    if (!ws || !L || !h) return 0;
    std::fill(h, h + 256, 0.0);
    if (!has_grid(L)) return 1;
    if (ws->mask_layer != L) ndvi_mask_reset(ws, L);
    if (ws->mask_layer != L) return 0;
    // Turns selected cells back to free; they would be left out of the count otherwise.
    apply_bound(ws);
    const double lo = L->min, hi = L->max;
    const size_t cells = size_t(L->raster.width) * L->raster.height;
    double total = 0;
    for (size_t k = 0; k < cells; ++k) {
        const float v = L->raster.data[k];
        if (!usable(v, L->nodata) || ws->mask.data[k] != kFree) continue;
        // A layer of one value puts every cell into bin 0.
        const double at = hi > lo ? std::floor(256.0 / (hi - lo) * (double(v) - lo)) : 0.0;
        // With a range of 0..1, 0.5 gives bin 128 and 1.0 gives 256, which is clamped to 255.
        // Values beyond min or max land in the end bins.
        const int bin = at < 0 ? 0 : at > 255 ? 255 : int(at);
        h[bin] += 1;
        total += 1;
    }
    // Bins become fractions of the counted cells; with none counted they stay zero.
    if (total > 0)
        for (int i = 0; i < 256; ++i) h[i] /= total;
    return 1;
}

}  // extern "C"
