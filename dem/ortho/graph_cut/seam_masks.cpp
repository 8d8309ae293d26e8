// Label maps of the orthophoto tiles with seams cut by graph cuts: where two
// single orthos overlap, a minimum cut through their colour differences
// decides which cells each keeps, so seams run where the photos agree. The
// cuts run on copies reduced so that the largest photo side is at most 400
// pixels; every reduced cell then labels a len x len block of the tile.

#include "ortho/graph_cut/seam_masks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ortho/gain/ortho_gain.h"
#include "ortho/mosaic/ortho_readers.h"

namespace varelto::dem {
namespace {

// Writes, tile by tile, which single ortho supplies each pixel. vexa_cal_mask_gc drives the run
// and hands its flags, images and masks to mask_step_tile, which loads the orthos touching the
// tile, cuts them pair by pair and paints the labels that mask_save_tile stores. The reduced
// images and masks outlive a tile, and the cuts edit those masks in place, so a later pair or tile
// starts from what earlier cuts left. A null image pointer marks an ortho as not loaded.
SeamGraphObserver seam_graph_observer = nullptr;
void *seam_graph_observer_user = nullptr;

// Resetting both structs after the free matters as much as the free: mask_step_tile takes a
// non-null data pointer to mean that the ortho is loaded.
void release(Mat &image, Matb &mask)
{
    std::free(image.data);
    std::free(mask.data);
    image = Mat{};
    mask = Matb{};
}

// Reads single ortho k as 8-bit RGB with its mask and reduces both by len
// on the grid of the frame in which its corner is `corner`.
bool load_reduced(vexa_t *ctx, dom_t *dom, int k, int len, ImgPoint corner, Mat &image, Matb &mask)
{
    const single_dom_t &s = dom->sdom[k];
    Mat raw{};
    const int channels = s.channels > 0 ? s.channels : 3, depth = s.type > 0 ? s.type : 1;
    bool ok = MatReset(&raw, s.nx, s.ny, channels, depth) && MatbReset(&mask, s.nx, s.ny, 1) &&
              vexa_import_single_dom(ctx, dom, k, raw.data, mask.data) == 1;
    // Other formats are converted into a buffer of their own and raw is freed here. 8-bit RGB
    // skips the copy: image takes over raw's buffer, which must then not be freed.
    if (ok && (channels != 3 || depth != 1)) {
        ok = MatReset(&image, s.nx, s.ny, 3, 1) && MatToImage(&raw, image.data) == 1;
        std::free(raw.data);
    } else if (ok) {
        image = raw;
    } else {
        std::free(raw.data);
    }
    if (!ok) {
        release(image, mask);
        return false;
    }
    sdom_decimate_image(&image, len, corner.x, corner.y);
    sdom_decimate_mask(&mask, len, corner.x, corner.y);
    return true;
}

// Rounds up, to the first reduced cell that starts at or after the corner: with len 4 a corner at
// 5 gives floor(8 / 4) = 2, the cell starting at pixel 8.
ImgPoint reduced_corner(ImgPoint corner, int len)
{
    return {floor_div(corner.x + len - 1, len), floor_div(corner.y + len - 1, len)};
}

// The Euclidean distance between the RGB triples of a and b per pixel.
std::vector<float> colour_distance(const Mat &a, const Mat &b)
{
    const size_t n = static_cast<size_t>(a.width) * a.height;
    std::vector<float> d(n);
    for (size_t p = 0; p < n; ++p) {
        float sum = 0;
        for (int k = 0; k < 3; ++k) {
            const float diff = static_cast<float>(a.data[p * 3 + k]) - static_cast<float>(b.data[p * 3 + k]);
            sum += diff * diff;
        }
        d[p] = std::sqrt(sum);
    }
    return d;
}

}  // namespace

void set_seam_graph_observer(SeamGraphObserver observer, void *user)
{
    seam_graph_observer = observer;
    seam_graph_observer_user = user;
}

// Expects an empty graph with room for w * h vertices and windows of equal size. Vertices are
// added row by row, so vertex p is pixel p. A pixel only a covers is tied to the source, one only
// b covers to the sink; where both or neither cover it the weights cancel and the colours decide.
void mask_seam_graph(Graph &g, const Mat &a, const Matb &ma, const Mat &b, const Matb &mb)
{
    const int w = a.width, h = a.height;
    const size_t n = static_cast<size_t>(w) * h;
    for (size_t p = 0; p < n; ++p) {
        const int v = GraphAddVtx(&g);
        GraphAddTermWeights(&g, v, ma.data[p] ? kSeamTerminal : 0.0f, mb.data[p] ? kSeamTerminal : 0.0f);
    }
    const std::vector<float> d = colour_distance(a, b);
    auto capacity = [&](size_t p, size_t q) {
        const bool outside = !ma.data[p] || !ma.data[q] || !mb.data[p] || !mb.data[q];
        // The 1 gives a cut a price even where the colours are identical, so the shorter of two
        // equally good seams wins: distances 10 and 20 cost 31. The penalty keeps seams off pixels
        // that are not covered by both orthos.
        return d[p] + d[q] + 1.0f + (outside ? kSeamMaskPenalty : 0.0f);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t p = static_cast<size_t>(y) * w + x;
            if (x + 1 < w) {
                const float c = capacity(p, p + 1);
                GraphAddEdges(&g, static_cast<int>(p), static_cast<int>(p + 1), c, c);
            }
            if (y + 1 < h) {
                const float c = capacity(p, p + w);
                GraphAddEdges(&g, static_cast<int>(p), static_cast<int>(p + w), c, c);
            }
        }
}

// Leaves at most one of the two masks set on each pixel of the overlap. If the inputs do not fit
// together, or a window or the graph cannot be allocated, both masks stay as they are and the
// label order in mask_step_tile settles the overlap.
void mask_seam_pair(ImgPoint ca, const Mat &a, Matb &ma, ImgPoint cb, const Mat &b, Matb &mb)
{
    if (!a.data || !b.data || !ma.data || !mb.data || a.channels != 3 || b.channels != 3 || a.depth != 1 ||
        b.depth != 1 || ma.width != a.width || ma.height != a.height || mb.width != b.width || mb.height != b.height)
        return;
    Roi r{};
    if (!overlapRoi(ca, cb, {a.width, a.height}, {b.width, b.height}, &r)) return;
    const int m = kSeamMargin, w = r.width + 2 * m, h = r.height + 2 * m;
    const Roi ra{r.x - ca.x - m, r.y - ca.y - m, w, h}, rb{r.x - cb.x - m, r.y - cb.y - m, w, h};
    Mat wa{}, wb{};
    Matb wma{}, wmb{};
    Graph g{};
    if (get_sub_image(&a, &ra, &wa) && get_sub_image(&b, &rb, &wb) && get_sub_mask(&ma, &ra, &wma) &&
        get_sub_mask(&mb, &rb, &wmb)) {
        // Each pixel adds at most two edges, right and down, and each edge takes two slots, hence
        // 4 * w * h.
        GraphInit(&g, w * h, 4 * w * h);
        if (g.vtx) {
            mask_seam_graph(g, wa, wma, wb, wmb);
            // Must come before GraphMaxFlow, which overwrites the capacities with residual ones.
            if (seam_graph_observer) seam_graph_observer(g, seam_graph_observer_user);
            GraphMaxFlow(&g);
            for (int y = 0; y < r.height; ++y)
                for (int x = 0; x < r.width; ++x) {
                    // The graph includes the margin but only the overlap itself is written back,
                    // so both offsets skip m cells.
                    const int v = (y + m) * w + x + m;
                    uint8_t &pa = ma.data[static_cast<size_t>(r.y + y - ca.y) * ma.width + (r.x + x - ca.x)];
                    uint8_t &pb = mb.data[static_cast<size_t>(r.y + y - cb.y) * mb.width + (r.x + x - cb.x)];
                    // A mask is cleared only where the other one is set, so no covered pixel loses
                    // its last ortho, whichever side the cut puts it on. Vertices that no tree
                    // reached count as source side and go to a.
                    if (GraphInSourceSegment(&g, v) && pa)
                        pb = 0;
                    else if (pb)
                        pa = 0;
                }
        }
    }
    GraphFree(&g);
    std::free(wa.data);
    std::free(wb.data);
    std::free(wma.data);
    std::free(wmb.data);
}

}  // namespace varelto::dem

using namespace varelto::dem;

extern "C" {

void mask_step_tile(vexa_t *ctx, dom_t *dom, int t, int32_t *flags, Mat *images, Matb *masks, int32_t *labels,
                    int len)
{
    if (!ctx || !dom || !dom->tiles || t < 0 || t >= dom->nx * dom->ny || !flags || !images || !masks || !labels ||
        len < 1)
        return;
    const dom_tile_t &tile = dom->tiles[t];
    std::memset(labels, 0, sizeof(int32_t) * static_cast<size_t>(tile.nx) * tile.ny);
    std::memset(flags, 0, sizeof(int32_t) * static_cast<size_t>(dom->nsdom));
    const double tx1 = tile.x0 + tile.nx * tile.cell, ty1 = tile.y0 + tile.ny * tile.cell;

    int k = 0;
    for (int i = 0; i < dom->nsdom; ++i) {
        const single_dom_t &s = dom->sdom[i];
        const double sx1 = s.x0 + s.nx * tile.cell, sy1 = s.y0 + s.ny * tile.cell;
        // Orthos that merely touch the tile's border count as overlapping.
        const bool overlaps = s.nx > 0 && s.ny > 0 && !(sx1 < tile.x0 || s.x0 > tx1 || sy1 < tile.y0 || s.y0 > ty1);
        if (!overlaps) {
            if (images[i].data || masks[i].data) release(images[i], masks[i]);
            continue;
        }
        // An ortho that fails to load is left out of this tile only; its image stays null, so the
        // next tile it overlaps tries again.
        if (!images[i].data && !load_reduced(ctx, dom, i, len, ortho_corner(s, tile.x0, tile.y0, dom->cell),
                                             images[i], masks[i]))
            continue;
        // The first k entries of flags become the indices of the usable orthos, in ascending
        // order.
        flags[k++] = i;
    }

    std::vector<ImgPoint> corner(static_cast<size_t>(k));
    for (int n = 0; n < k; ++n)
        corner[n] = reduced_corner(ortho_corner(dom->sdom[flags[n]], tile.x0, tile.y0, dom->cell), len);
    if (k >= 2)
        for (int a = 0; a < k; ++a)
            for (int b = a + 1; b < k; ++b)
                mask_seam_pair(corner[a], images[flags[a]], masks[flags[a]], corner[b], images[flags[b]],
                               masks[flags[b]]);

    // Labels on the reduced grid, the first ortho in order where masks still
    // overlap; each reduced cell then fills its len x len block.
    const int gw = (tile.nx + len - 1) / len, gh = (tile.ny + len - 1) / len;
    // Sizes round up so a partial last cell is kept: 4096 pixels at len 10 give 410 cells, the
    // last covering 6 pixels. 0 means no ortho.
    std::vector<int32_t> grid(static_cast<size_t>(gw) * gh, 0);
    for (int n = 0; n < k; ++n) {
        const Matb &m = masks[flags[n]];
        const int id = dom->sdom[flags[n]].id;
        const ImgPoint c = corner[n];
        // Starts past the part of the ortho that lies before the tile: with c.y = -3, mask row 3
        // falls on grid row 0.
        for (int y = std::max(0, -c.y); y < m.height && c.y + y < gh; ++y)
            for (int x = std::max(0, -c.x); x < m.width && c.x + x < gw; ++x) {
                if (!m.data[static_cast<size_t>(y) * m.width + x]) continue;
                int32_t &cell = grid[static_cast<size_t>(c.y + y) * gw + c.x + x];
                if (!cell) cell = id;
            }
    }
    for (int y = 0; y < tile.ny; ++y) {
        const int32_t *from = grid.data() + static_cast<size_t>(y / len) * gw;
        int32_t *row = labels + static_cast<size_t>(y) * tile.nx;
        for (int x = 0; x < tile.nx; ++x) row[x] = from[x / len];
    }
}

// Lends labels to the tile for the export alone. The pointer is cleared again because the caller
// owns the buffer and refills it for the next tile.
int mask_save_tile(vexa_t *ctx, dom_t *dom, int t, int32_t *labels, void **buf, int32_t *cap)
{
    if (!ctx || !dom || !dom->tiles || t < 0 || t >= dom->nx * dom->ny || !labels) return 0;
    dom_tile_t &tile = dom->tiles[t];
    tile.mask = labels;
    const int ok = vexa_export_dom_mask(ctx, dom, t, labels, cap, buf);
    tile.mask = nullptr;
    return ok;
}

// flags, images and masks need dom->nsdom entries each. Whatever images and masks hold on entry is
// freed first, so they must be zeroed or own their buffers.
void vexa_cal_mask_gc(vexa_t *ctx, dom_t *dom, int32_t *flags, Mat *images, Matb *masks)
{
    if (!ctx || !dom || !dom->tiles || !flags || !images || !masks) return;
    const int len = sdom_reduction_factor(ctx, kSeamMaxSide);
    std::vector<int32_t> labels = tile_label_buffer();
    if (labels.empty()) return;
    for (int k = 0; k < dom->nsdom; ++k) release(images[k], masks[k]);
    vexa_begin_prog(ctx, dom->nx * dom->ny, "Calculating mask...");
    vexa_begin_import_single_dom(ctx);
    vexa_begin_export_dom(ctx);
    void *buf = nullptr;
    int32_t cap = 0;
    // Serpentine order: neighbouring tiles follow one another, so a loaded
    // ortho stays in memory from the first to the last tile it overlaps.
    for (int row = 0; row < dom->ny && !vexa_prog_cancelled(ctx); ++row)
        for (int n = 0; n < dom->nx && !vexa_prog_cancelled(ctx); ++n) {
            // Odd rows run backwards: with 4 columns, row 1 starts at column 3, tile 7, directly
            // beside tile 3 where row 0 ended.
            const int col = row % 2 == 0 ? n : dom->nx - 1 - n;
            const int t = row * dom->nx + col;
            if (dom->tiles[t].nx > DEM_TILE_SIZE || dom->tiles[t].ny > DEM_TILE_SIZE) continue;
            mask_step_tile(ctx, dom, t, flags, images, masks, labels.data(), len);
            // A tile that cannot be stored is reported and the run goes on.
            if (!mask_save_tile(ctx, dom, t, labels.data(), &buf, &cap))
                std::fprintf(stderr, "orthophoto masks: tile %d was not stored\n", t);
            vexa_step_prog(ctx, nullptr);
        }
    // Orthos of the last tile worked on are still loaded here, after a cancelled run too.
    for (int k = 0; k < dom->nsdom; ++k) release(images[k], masks[k]);
    vexa_end_import_single_dom(ctx);
    vexa_end_export_dom(ctx);
    vexa_end_prog(ctx);
    safe_free(buf);
}

}  // extern "C"
