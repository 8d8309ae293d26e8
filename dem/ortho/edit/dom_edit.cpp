// The orthophoto edit: the area around a drawn polygon is loaded with the
// photos whose single orthos reach it; one of them can be previewed inside
// the polygon and then applied: the polygon's pixels are given to that
// photo, the area is blended again with the five-band blender from the
// photos that hold its labels, and every loaded tile is written back.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "dem.h"
#include "ortho/edit/dom_edit.h"
#include "ortho/mosaic/ortho_readers.h"
#include "vexa/geometry.h"

namespace varelto::dem {
namespace {

// Cuts a working rectangle out of the tiled orthophoto and puts the edited pixels back.
// vexa_get_dom_edit comes first and fills the state that the other calls share: the rectangle's
// image and labels, the tiles beneath it, and an image and mask of the rectangle's size per
// candidate. vexa_try_dom_edit changes only the image, while vexa_apply_dom_edit changes labels,
// blends by them and stores the tiles. vexa_free_dom_edit releases it all. Orthophoto pixels count
// from the corner of tile (0, 0), S per tile; rectangle pixels are those minus e->x and e->y.
constexpr int S = DEM_TILE_SIZE;

// The polygon relative to the rectangle's corner, for the inside tests.
struct Polygon {
    std::vector<point2d_t> pts;
    polygon2d_t poly{};

    // v holds n pairs x, y in orthophoto pixels. With a corner of (80, 55) the vertex (100, 100)
    // becomes (20, 45), directly comparable with the rectangle's columns and rows.
    Polygon(int n, const int32_t *v, int ox, int oy)
    {
        for (int i = 0; i < n; ++i) pts.push_back({double(v[2 * i] - ox), double(v[2 * i + 1] - oy)});
        poly.n = n;
        // Taken only after the last push_back, since growth may move the vector's storage. A
        // copied Polygon would still point at the points of the one it was copied from.
        poly.pts = pts.data();
    }
    // Only strictly inside counts; the outline does not.
    bool inside(int k, int j) const
    {
        const point2d_t p{double(k), double(j)};
        return point_in_polygon2d(&p, &poly) == VEXA_PIP_INSIDE;
    }
};

// dom->type is used as the size of one sample in bytes: 3 channels of type 2 make 6 bytes.
size_t pixel_bytes(const dom_t *dom) { return static_cast<size_t>(dom->channels) * dom->type; }

// The loaded tile holding DOM pixel (X, Y), or null.
dom_tile_t *tile_at(const dom_edit_t *e, int X, int Y)
{
    for (int t = 0; t < e->ntiles; ++t) {
        dom_tile_t &tile = e->tiles[t];
        // Tiles start at multiples of S, but their own nx and ny decide what they hold, so a
        // position beyond a smaller tile's content finds nothing.
        const int tx = X - tile.col * S, ty = Y - tile.row * S;
        if (tx >= 0 && ty >= 0 && tx < tile.nx && ty < tile.ny) return &tile;
    }
    return nullptr;
}

void release_mat(Mat &m)
{
    std::free(m.data);
    // Drops the freed pointer together with the sizes, so that releasing the same Mat again only
    // frees null.
    m = Mat{};
}

// Copies the rectangle's pixels and labels into the loaded tiles and
// stores every one of them.
void update_tiles(vexa_t *ctx, dom_t *dom, dom_edit_t *e)
{
    const size_t px = pixel_bytes(dom);
    vexa_begin_export_dom(ctx);
    e->nupdated = 0;
    vexa_begin_prog(ctx, e->ntiles, "Updating dom...");
    for (int t = 0; t < e->ntiles; ++t) {
        dom_tile_t &tile = e->tiles[t];
        // k0 and k1 are the rectangle columns that the tile covers, k1 excluded. If S were 1000,
        // with e->x = 900 and width 300, a tile of column 1 and nx 1000 gives k0 = 100, k1 = 300
        // and below tx0 = 0; column 0 gives 0, 100 and 900.
        const int k0 = std::max(tile.col * S - e->x, 0);
        const int k1 = std::min(tile.col * S - e->x + tile.nx, e->width);
        // A tile can be loaded for the rectangle's end line alone, without sharing a pixel with
        // it; then k0 equals k1 and nothing is copied.
        for (int ty = 0; ty < tile.ny && k0 < k1; ++ty) {
            const int j = tile.row * S + ty - e->y;
            if (j < 0 || j >= e->height) continue;
            const int tx0 = e->x + k0 - tile.col * S;
            const size_t src = static_cast<size_t>(j) * e->width + k0;
            const size_t dst = static_cast<size_t>(ty) * tile.nx + tx0;
            std::memcpy(tile.data + dst * px, e->image.data + src * px, (k1 - k0) * px);
            std::memcpy(tile.mask + dst, e->labels.data + src, (k1 - k0) * sizeof(int32_t));
        }
        // Tiles are numbered row by row, as in dom->tiles.
        const int index = tile.col + tile.row * dom->nx;
        vexa_export_dom_data_mask(ctx, dom, index, tile.data, tile.mask);
        e->updated[e->nupdated++] = index;
        vexa_step_prog(ctx, nullptr);
    }
    vexa_end_prog(ctx);
    vexa_end_export_dom(ctx);
}

// Needs three vertices and an extent of at most S in both directions. This only bounds the size;
// whether the polygon lies on the orthophoto shows later, from the rectangle.
bool polygon_usable(int n, const int32_t *v)
{
    if (n < 3 || !v) return false;
    int xmin = v[0], xmax = v[0], ymin = v[1], ymax = v[1];
    for (int i = 1; i < n; ++i) {
        xmin = std::min(xmin, v[2 * i]);
        xmax = std::max(xmax, v[2 * i]);
        ymin = std::min(ymin, v[2 * i + 1]);
        ymax = std::max(ymax, v[2 * i + 1]);
    }
    return xmax - xmin <= S && ymax - ymin <= S;
}

}  // namespace

// Builds the blend mask of candidate c: 255 where the label is id, plus a border one pixel wide
// where the candidate has content. Returns the number of labelled pixels without the border, so 0
// means that the photo has no share; a failed allocation also gives 0. out is reset on each call
// and stays the caller's to free.
int edit_blend_mask(const dom_edit_t *e, int c, int id, Matb &out)
{
    if (!MatbReset(&out, e->width, e->height, 1) || !e->labels.data) return 0;
    // The rectangle's labels are the loaded tiles' (the relabelling writes
    // both).
    int count = 0;
    const size_t npx = static_cast<size_t>(e->width) * e->height;
    for (size_t at = 0; at < npx; ++at)
        if (e->labels.data[at] == id) {
            out.data[at] = 255;
            ++count;
        }
    // The growth from the labelled pixels outwards: every content pixel next
    // to one (marked 1 first, so that it grows nothing itself).
    const Matb &content = e->cand_masks[c];
    if (!content.data || !count) return count;
    for (int j = 0; j < e->height; ++j)
        for (int k = 0; k < e->width; ++k) {
            // Only 255 grows. With a label at column 5 of a row full of content, columns 4 and 6
            // become 1; when the scan reaches 6 it is skipped, so 7 stays 0. Marking with 255 at
            // once would let the mask run on across the content.
            if (out.data[static_cast<size_t>(j) * e->width + k] != 255) continue;
            for (int jj = std::max(j - 1, 0); jj <= std::min(j + 1, e->height - 1); ++jj)
                for (int kk = std::max(k - 1, 0); kk <= std::min(k + 1, e->width - 1); ++kk) {
                    const size_t at = static_cast<size_t>(jj) * e->width + kk;
                    if (!out.data[at] && content.data[at]) out.data[at] = 1;
                }
        }
    for (size_t at = 0; at < npx; ++at)
        if (out.data[at] == 1) out.data[at] = 255;
    return count;
}

// Relabels the polygon to candidate c's photo and returns the photos to blend, c first. The list
// holds positions in e->cand, not indices into dom->sdom. The caller must have checked c and the
// labels.
std::vector<int> give_polygon_to_candidate(vexa_t *ctx, const dom_t *dom, dom_edit_t *e, int n, const int32_t *v,
                                           int c)
{
    const int chosen = dom->sdom[e->cand[c]].id;
    const int last = last_photo_id(ctx);
    // Maps photo id to candidate position, -1 for none; the extra element lets ids index it
    // directly. Candidates with ids 7 and 3 give position[7] = 0 and position[3] = 1.
    std::vector<int> position(static_cast<size_t>(last) + 1, -1);
    for (int i = 0; i < e->ncand; ++i) {
        const int id = dom->sdom[e->cand[i]].id;
        if (id >= 1 && id <= last) position[id] = i;
    }
    std::vector<int> list{c};
    const Polygon poly(n, v, e->x, e->y);
    for (int j = 0; j < e->height; ++j)
        for (int k = 0; k < e->width; ++k) {
            int32_t &label = e->labels.data[static_cast<size_t>(j) * e->width + k];
            // Looks at the label before the polygon overwrites it, so a photo that held pixels
            // only inside the polygon is listed too; its mask then counts 0 and the blend leaves
            // it out. Label 0 and photos that are not candidates add nothing.
            if (label > 0 && label <= last && position[label] >= 0 &&
                std::find(list.begin(), list.end(), position[label]) == list.end())
                list.push_back(position[label]);
            if (!poly.inside(k, j)) continue;
            label = chosen;
            // The tile's own label map is kept in step with the rectangle's labels.
            if (dom_tile_t *tile = tile_at(e, e->x + k, e->y + j); tile && tile->mask)
                tile->mask[static_cast<size_t>(e->y + j - tile->row * S) * tile->nx + (e->x + k - tile->col * S)] = chosen;
        }
    return list;
}

// Blends the listed candidates over the rectangle into result, which the caller frees. The
// blender's calls go in order: bands, prepare, one feed per photo, blend.
bool blend_edit_area(vexa_t *ctx, const dom_t *dom, const dom_edit_t *e, const std::vector<int> &list, Mat &result)
{
    MultiBandBlender blender{};
    multi_band_blender_setbands(&blender, 5);
    const Roi region{e->x, e->y, e->width, e->height};
    if (!multi_band_blender_prepare(&blender, dom->channels, &region)) return false;
    vexa_begin_prog(ctx, static_cast<int32_t>(list.size()), "Blending ortho image...");
    // One buffer serves all photos, so a feed must be done with the mask when it returns; it is
    // freed once, after the loop.
    Matb mask{};
    for (int i : list) {
        // Region and feed use the same corner because candidate images are already cut to the
        // rectangle.
        if (edit_blend_mask(e, i, dom->sdom[e->cand[i]].id, mask) > 0)
            multi_band_blender_feed(&blender, &e->cand_images[i], &mask, ImgPoint{e->x, e->y});
        vexa_step_prog(ctx, nullptr);
    }
    std::free(mask.data);
    const bool blended = multi_band_blender_blend(&blender, &result, dom->type) != 0;
    vexa_end_prog(ctx);
    return blended;
}

}  // namespace varelto::dem

using namespace varelto::dem;

extern "C" {

// Clears e without freeing it, so a loaded edit must go through vexa_free_dom_edit first. After
// unusable input e is all zero, and its null image makes the try and apply calls return at once.
void vexa_get_dom_edit(vexa_t *ctx, dom_t *dom, int n, const int32_t *v, dom_edit_t *e)
{
    if (!e) return;
    std::memset(e, 0, sizeof *e);
    if (!ctx || !dom || !dom->tiles || dom->nx <= 0 || dom->ny <= 0 || !polygon_usable(n, v)) return;
    const int W = dom->nx * S, H = dom->ny * S;
    int xmin = W - 1, ymin = H - 1, xmax = 0, ymax = 0;
    for (int i = 0; i < n; ++i) {
        xmin = std::min(xmin, v[2 * i]);
        xmax = std::max(xmax, v[2 * i]);
        ymin = std::min(ymin, v[2 * i + 1]);
        ymax = std::max(ymax, v[2 * i + 1]);
    }
    // A square of 1.4 times the polygon's larger side, centred on it where
    // the orthophoto allows.
    const int side = std::max(static_cast<int>((ymax - ymin) * 1.4), static_cast<int>((xmax - xmin) * 1.4));
    // Margins that widen the polygon's box to the square. For x 100 to 200 and y 100 to 150, side
    // is 140, mx = 20 and my = 45, giving x 80 to 220 and y 55 to 195.
    const int mx = (xmin + side - xmax) / 2, my = (ymin + side - ymax) / 2;
    e->x = std::max(xmin - mx, 0);
    e->y = std::max(ymin - my, 0);
    const int xend = xmax + mx < W ? xmax + mx : W - 1;
    const int yend = ymax + my < H ? ymax + my : H - 1;
    // xend and yend lie just outside the rectangle, yet their tiles are counted and loaded as
    // well.
    const int c0 = e->x / S, c1 = xend / S, r0 = e->y / S, r1 = yend / S;
    e->ntiles = (c1 - c0 + 1) * (r1 - r0 + 1);
    // A rectangle of up to 1.4 S can touch three columns, so 3 by 2 tiles are refused while 3 by 1
    // pass. On refusal only ntiles is kept, with no tiles behind it.
    if (e->ntiles > 4 || xend <= e->x || yend <= e->y) {
        const int ntiles = e->ntiles;
        std::memset(e, 0, sizeof *e);
        e->ntiles = ntiles;
        return;
    }
    e->width = xend - e->x;
    e->height = yend - e->y;
    const size_t px = pixel_bytes(dom);
    if (!MatReset(&e->image, e->width, e->height, dom->channels, dom->type) ||
        !MatiReset(&e->labels, e->width, e->height, 1)) {
        vexa_free_dom_edit(e);
        return;
    }
    e->tiles = static_cast<dom_tile_t *>(safe_calloc(static_cast<uint64_t>(e->ntiles), sizeof(dom_tile_t)));
    if (!e->tiles) {
        vexa_free_dom_edit(e);
        return;
    }

    vexa_begin_import_dom(ctx);
    vexa_begin_prog(ctx, e->ntiles, "Loading dom...");
    int loaded = 0;
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) {
            const int index = c + r * dom->nx;
            dom_tile_t &tile = e->tiles[loaded++];
            // Copies the header, including the orthophoto's buffer pointers; data and mask are
            // replaced just below, so that the edit owns and later frees its own.
            tile = dom->tiles[index];
            tile.col = c;
            tile.row = r;
            const size_t cells = static_cast<size_t>(std::max(tile.nx, 0)) * std::max(tile.ny, 0);
            // At least one element is requested, so a null pointer means a failed allocation and
            // not an empty tile.
            tile.data = static_cast<uint8_t *>(safe_calloc(cells ? cells : 1, px));
            tile.mask = static_cast<int32_t *>(safe_calloc(cells ? cells : 1, sizeof(int32_t)));
            if (tile.data && tile.mask) vexa_import_dom_tile(ctx, dom, index, tile.data, tile.mask);
            for (int ty = 0; ty < tile.ny && tile.data && tile.mask; ++ty) {
                const int j = r * S + ty - e->y;
                // Rows outside the rectangle stay in the tile buffer alone. The tile is loaded
                // whole because it is also written back whole.
                if (j < 0 || j >= e->height) continue;
                for (int tx = 0; tx < tile.nx; ++tx) {
                    const int k = c * S + tx - e->x;
                    if (k < 0 || k >= e->width) continue;
                    const size_t from = static_cast<size_t>(ty) * tile.nx + tx, to = static_cast<size_t>(j) * e->width + k;
                    std::memcpy(e->image.data + to * px, tile.data + from * px, px);
                    e->labels.data[to] = tile.mask[from];
                }
            }
            vexa_step_prog(ctx, nullptr);
        }
    vexa_end_prog(ctx);
    vexa_end_import_dom(ctx);

    vexa_begin_prog(ctx, dom->nsdom, "Loading ortho image...");
    vexa_begin_import_single_dom(ctx);
    std::vector<int32_t> cand;
    std::vector<Mat> images;
    std::vector<Matb> masks;
    // Scratch buffers reused from photo to photo and freed after the loop, unlike img and mask,
    // whose data passes on to the candidate lists.
    Mat raw{}, converted{};
    Matb raw_mask{};
    for (int k = 0; k < dom->nsdom; ++k) {
        // A reference, so the checks and positions further down see the header values that the
        // import puts into the record.
        const single_dom_t &s = dom->sdom[k];
        const ImgPoint corner = ortho_corner(s, dom->x0, dom->y0, dom->cell);
        Roi roi{};
        if (s.nx > 0 && s.ny > 0 &&
            overlapRoi(corner, ImgPoint{e->x, e->y}, ImgSize{s.nx, s.ny}, ImgSize{e->width, e->height}, &roi)) {
            Mat img{};
            Matb mask{};
            MatReset(&img, e->width, e->height, dom->channels, dom->type);
            MatbReset(&mask, e->width, e->height, 1);
            // The header may differ from the layout's record: read it first.
            if (vexa_import_single_dom(ctx, dom, k, nullptr, nullptr) && s.nx > 0 && s.ny > 0 &&
                MatReset(&raw, s.nx, s.ny, s.channels, s.type) && MatbReset(&raw_mask, s.nx, s.ny, 1) &&
                vexa_import_single_dom(ctx, dom, k, raw.data, raw_mask.data) &&
                convert_samples(raw, dom->channels, dom->type, converted) && img.data && mask.data) {
                // Computed anew because corner came from the record before the import.
                const ImgPoint at = ortho_corner(s, dom->x0, dom->y0, dom->cell);
                for (int j = 0; j < e->height; ++j)
                    for (int i = 0; i < e->width; ++i) {
                        // Rectangle pixel to single ortho pixel: with e->x = 80 and at.x = 70,
                        // column 0 reads column 10.
                        const int sx = e->x + i - at.x, sy = e->y + j - at.y;
                        if (sx < 0 || sy < 0 || sx >= s.nx || sy >= s.ny) continue;
                        const size_t from = static_cast<size_t>(sy) * s.nx + sx, to = static_cast<size_t>(j) * e->width + i;
                        if (!raw_mask.data[from]) continue;
                        std::memcpy(img.data + to * px, converted.data + from * px, px);
                        mask.data[to] = 255;
                    }
            }
            // Added even when reading failed, so each overlapping single ortho has its entry and
            // the three lists stay parallel.
            cand.push_back(k);
            images.push_back(img);
            masks.push_back(mask);
        }
        vexa_step_prog(ctx, nullptr);
    }
    vexa_end_import_single_dom(ctx);
    vexa_end_prog(ctx);
    std::free(raw.data);
    std::free(converted.data);
    std::free(raw_mask.data);

    // Largest coverage of the rectangle first.
    std::vector<int64_t> covered(cand.size(), 0);
    for (size_t i = 0; i < cand.size(); ++i)
        if (masks[i].data)
            for (size_t p = 0; p < static_cast<size_t>(e->width) * e->height; ++p) covered[i] += masks[i].data[p] != 0;
    std::vector<size_t> order(cand.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts positions instead of the buffers; ties keep the order of dom->sdom. Coverages 50, 900,
    // 50 give the order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return covered[a] > covered[b]; });
    e->ncand = static_cast<int32_t>(cand.size());
    if (e->ncand > 0) {
        e->cand = static_cast<int32_t *>(safe_calloc(cand.size(), sizeof(int32_t)));
        e->cand_images = static_cast<Mat *>(safe_calloc(cand.size(), sizeof(Mat)));
        e->cand_masks = static_cast<Matb *>(safe_calloc(cand.size(), sizeof(Matb)));
        if (!e->cand || !e->cand_images || !e->cand_masks) {
            // The buffers are still held only by the local lists, where vexa_free_dom_edit would
            // not find them.
            for (size_t i = 0; i < cand.size(); ++i) {
                std::free(images[i].data);
                std::free(masks[i].data);
            }
            e->ncand = 0;
            vexa_free_dom_edit(e);
            return;
        }
        for (size_t i = 0; i < order.size(); ++i) {
            e->cand[i] = cand[order[i]];
            e->cand_images[i] = images[order[i]];
            e->cand_masks[i] = masks[order[i]];
        }
    }
}

// Copies the candidate's pixels into the image only. Labels and tiles stay as they are and nothing
// is stored, so several candidates can be tried in turn on the same polygon.
void vexa_try_dom_edit(vexa_t *, dom_edit_t *e, int n, const int32_t *v, int c)
{
    if (!e || !e->image.data || c < 0 || c >= e->ncand || !e->cand_images[c].data || n < 3 || !v) return;
    const Polygon poly(n, v, e->x, e->y);
    // Pixel size taken from the image itself, as no dom is passed here.
    const size_t px = static_cast<size_t>(e->image.channels) * e->image.depth;
    for (int j = 0; j < e->height; ++j)
        for (int k = 0; k < e->width; ++k)
            if (poly.inside(k, j)) {
                const size_t at = (static_cast<size_t>(j) * e->width + k) * px;
                std::memcpy(e->image.data + at, e->cand_images[c].data + at, px);
            }
}

// Changes the labels first, because the blend masks are built from them. The edit stays loaded
// afterwards with the new labels, so a further polygon can be applied to it.
void vexa_apply_dom_edit(vexa_t *ctx, dom_t *dom, dom_edit_t *e, int n, const int32_t *v, int c)
{
    if (!ctx || !dom || !e || !e->image.data || !e->labels.data || c < 0 || c >= e->ncand || n < 3 || !v) return;
    // The polygon's pixels go to the chosen photo; the rectangle is blended
    // again from the photos that hold its labels, the chosen one first.
    const std::vector<int> list = give_polygon_to_candidate(ctx, dom, e, n, v, c);
    Mat result{};
    // The size comparison keeps the copy within the image's buffer.
    if (blend_edit_area(ctx, dom, e, list, result) && result.data && result.size == e->image.size)
        std::memcpy(e->image.data, result.data, result.size);
    std::free(result.data);
    update_tiles(ctx, dom, e);
}

// Also cleans up a partly loaded edit, hence the checks on each array. The struct itself belongs
// to the caller.
void vexa_free_dom_edit(dom_edit_t *e)
{
    if (!e) return;
    release_mat(e->image);
    std::free(e->labels.data);
    for (int i = 0; i < e->ncand; ++i) {
        if (e->cand_images) std::free(e->cand_images[i].data);
        if (e->cand_masks) std::free(e->cand_masks[i].data);
    }
    safe_free(e->cand);
    safe_free(e->cand_images);
    safe_free(e->cand_masks);
    // ntiles can be set while tiles is null, as after a refused rectangle.
    for (int t = 0; t < e->ntiles && e->tiles; ++t) {
        safe_free(e->tiles[t].data);
        safe_free(e->tiles[t].mask);
    }
    safe_free(e->tiles);
    // Zeroed counts and pointers make a second call do nothing.
    std::memset(e, 0, sizeof *e);
}

}  // extern "C"
