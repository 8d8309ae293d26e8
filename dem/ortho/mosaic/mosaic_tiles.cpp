// The two passes of the mosaic over the orthophoto's tiles: the label map
// (every pixel to the covering photo whose projection centre is nearest in
// the plane) and the multi-band blend of the labelled photos with inpainted
// gaps.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ortho/dom_store/stored_blobs.h"
#include "ortho/mosaic/kept_orthos.h"
#include "ortho/mosaic/mosaic_tiles.h"
#include "ortho/mosaic/ortho_readers.h"

namespace varelto::dem {
namespace {

void release_mask(Matb &m)
{
    std::free(m.data);
    m = Matb{};
}

void release_image(Mat &m)
{
    std::free(m.data);
    m = Mat{};
}

// Inpaints the holes of the tile's blend within the labelled pixels' box
// (x0 .. x1, y0 .. y1) widened by a margin of unlabelled pixels: what the
// whole tile's inpainting does, since every hole outside the box runs to
// the border and is left as it is, and the margin keeps the border of the
// box and the filling's neighbourhood of the holes apart.
void inpaint_labelled_box(Mat &result, Mat &holes, int x0, int y0, int x1, int y1)
{
    if (x1 < x0 || y1 < y0) return;  // nothing labelled: every hole touches the border
    const int margin = 8, w = result.width, h = result.height;
    x0 = std::max(0, x0 - margin);
    y0 = std::max(0, y0 - margin);
    x1 = std::min(w - 1, x1 + margin);
    y1 = std::min(h - 1, y1 + margin);
    // The filling takes 8-bit colour only; the whole tile answers for the rest.
    if ((x0 == 0 && y0 == 0 && x1 == w - 1 && y1 == h - 1) || result.channels != 3 || result.depth != 1) {
        inpaint(&result, &holes, 3);
        return;
    }
    const int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
    Mat part{}, part_holes{};
    if (MatReset(&part, bw, bh, 3, 1) && MatReset(&part_holes, bw, bh, 1, 1)) {
        for (int y = 0; y < bh; ++y) {
            std::memcpy(part.data + static_cast<size_t>(y) * bw * 3,
                        result.data + (static_cast<size_t>(y + y0) * w + x0) * 3, static_cast<size_t>(bw) * 3);
            std::memcpy(part_holes.data + static_cast<size_t>(y) * bw,
                        holes.data + static_cast<size_t>(y + y0) * w + x0, static_cast<size_t>(bw));
        }
        if (inpaint(&part, &part_holes, 3))
            for (int y = 0; y < bh; ++y)
                std::memcpy(result.data + (static_cast<size_t>(y + y0) * w + x0) * 3,
                            part.data + static_cast<size_t>(y) * bw * 3, static_cast<size_t>(bw) * 3);
    }
    release_image(part);
    release_image(part_holes);
}

}  // namespace

MosaicTileBuffers::~MosaicTileBuffers()
{
    std::free(blend.data);
    std::free(result.data);
    std::free(holes.data);
}

void mosaic_tile(vexa_t *ctx, dom_t *dom, int t, const int32_t *index, int32_t *flags, Mat *images, Matb *masks,
                 int32_t *cap, void **buf, sqlite3 **connections, MosaicTileBuffers &buffers, KeptOrthos *kept)
{
    if (!ctx || !dom || !dom->tiles || t < 0 || t >= dom->nx * dom->ny || !index || !flags || !images || !masks) return;
    dom_tile_t &tile = dom->tiles[t];
    const size_t npx = static_cast<size_t>(tile.nx) * tile.ny;
    std::vector<int32_t> &labels = buffers.labels;
    // The buffer of the previous tile is reused as it stands: the read
    // writes every label (zeros when the map is missing or broken).
    try {
        labels.resize(npx);
    } catch (...) {
        std::fprintf(stderr, "orthophoto mosaic: no memory for the labels of tile %d\n", t);
        return;
    }
    if (!import_tile_labels_filled(ctx, dom, t, labels.data())) std::fill(labels.begin(), labels.end(), 0);
    std::memset(flags, 0, sizeof(int32_t) * static_cast<size_t>(dom->nsdom));
    const int last = last_photo_id(ctx);
    // The labelled pixels' bounding box (lx0 .. lx1, ly0 .. ly1): the holes
    // outside it all touch the tile's border, and are never filled.
    // Rows over the workers, each with its own flags, merged at the end.
    int lx0 = tile.nx, lx1 = -1, ly0 = tile.ny, ly1 = -1;
    const int nsdom = dom->nsdom;
#pragma omp parallel reduction(min : lx0, ly0) reduction(max : lx1, ly1)
    {
        std::vector<char> seen(static_cast<size_t>(nsdom), 0);
#pragma omp for schedule(static) nowait
        for (int y = 0; y < tile.ny; ++y) {
            const int32_t *row = labels.data() + static_cast<size_t>(y) * tile.nx;
            int first = -1, final = -1;
            for (int x = 0; x < tile.nx; ++x) {
                const int id = row[x];
                if (id < 1) continue;
                if (first < 0) first = x;
                final = x;
                if (id > last) continue;
                const int k = index[id - 1];
                if (k >= 0 && k < nsdom) seen[static_cast<size_t>(k)] = 1;
            }
            if (first < 0) continue;
            lx0 = std::min(lx0, first);
            lx1 = std::max(lx1, final);
            ly0 = std::min(ly0, y);
            ly1 = std::max(ly1, y);
        }
#pragma omp critical(mosaic_tile_flags)
        for (int k = 0; k < nsdom; ++k)
            if (seen[static_cast<size_t>(k)]) flags[k] = 1;
    }
    // A kept ortho serves as it is when it has the tile's layout; one of
    // another layout is converted once into images[] (its mask still kept).
    auto ortho_pixels = [&](int k) -> const Mat * {
        if (images[k].data) return &images[k];
        const Mat *p = kept ? kept->pixels(k) : nullptr;
        return p && p->channels == tile.channels && p->depth == tile.type ? p : nullptr;
    };
    auto ortho_mask = [&](int k) -> const Matb * {
        if (masks[k].data) return &masks[k];
        return kept ? kept->mask(k) : nullptr;
    };
    std::vector<int> wanted;
    for (int k = 0; k < dom->nsdom; ++k) {
        if (!flags[k] && images[k].data) {
            release_image(images[k]);
            release_mask(masks[k]);
        } else if (flags[k] && !ortho_pixels(k)) {
            wanted.push_back(k);
        }
    }
    // Each thread reads through its own connection; without connections
    // (one file per photo) one after the other.
    const int nwanted = static_cast<int>(wanted.size());
#pragma omp parallel for schedule(dynamic) if (connections)
    for (int n = 0; n < nwanted; ++n) {
        const int k = wanted[n];
        single_dom_t &s = dom->sdom[k];
        if (const Mat *held = kept ? kept->pixels(k) : nullptr) {
            convert_samples(*held, tile.channels, tile.type, images[k]);
            continue;
        }
        Mat raw{};
        if (alloc_image(raw, s.nx, s.ny, s.channels, s.type) && alloc_mask(masks[k], s.nx, s.ny)) {
            read_single_ortho(ctx, dom, k, raw.data, masks[k].data, connections);
            // Every ortho goes to the blender in the tile's layout.
            if (raw.channels == tile.channels && raw.depth == tile.type)
                images[k] = raw;
            else {
                convert_samples(raw, tile.channels, tile.type, images[k]);
                release_image(raw);
            }
        } else {
            release_image(raw);
        }
    }
    // The blender's pyramids cover only the blocks of the orthos to come,
    // not the whole tile.
    std::vector<Roi> rects;
    for (int k = 0; k < dom->nsdom; ++k) {
        const Mat *image = flags[k] ? ortho_pixels(k) : nullptr;
        if (!image) continue;
        const ImgPoint corner = ortho_corner(dom->sdom[k], tile.x0, tile.y0, dom->cell);
        rects.push_back(Roi{corner.x, corner.y, image->width, image->height});
    }
    MultiBandBlender blender{};
    multi_band_blender_setbands(&blender, 5);
    const Roi region{0, 0, tile.nx, tile.ny};
    multi_band_blender_prepare_for(&blender, tile.channels, &region, rects.data(), static_cast<int32_t>(rects.size()));
    for (int k = 0; k < dom->nsdom; ++k) {
        const Mat *image = flags[k] ? ortho_pixels(k) : nullptr;
        if (!image) continue;
        const ImgPoint corner = ortho_corner(dom->sdom[k], tile.x0, tile.y0, dom->cell);
        if (mosaic_blend_mask(&tile, labels.data(), &dom->sdom[k], ortho_mask(k), corner.x, corner.y,
                              &buffers.blend) > 0)
            multi_band_blender_feed(&blender, image, &buffers.blend, corner);
    }
    // The blend's own result, never what an earlier tile left in the buffer.
    Mat &result = buffers.result;
    Mat &holes = buffers.holes;
    if (multi_band_blender_blend(&blender, &result, tile.type) && MatReset(&holes, tile.nx, tile.ny, 1, 1)) {
        const size_t pixel = static_cast<size_t>(tile.channels) * tile.type;
        const int64_t count = static_cast<int64_t>(npx);
#pragma omp parallel for schedule(static)
        for (int64_t p = 0; p < count; ++p)
            if (labels[static_cast<size_t>(p)] < 1) {
                holes.data[p] = 255;
                uint8_t *px = result.data + static_cast<size_t>(p) * pixel;
                for (size_t b = 0; b < pixel; ++b) px[b] = 0;
            }
        inpaint_labelled_box(result, holes, lx0, ly0, lx1, ly1);
        if (result.size == static_cast<int64_t>(npx * pixel)) vexa_export_dom_data(ctx, dom, t, result.data, cap, buf);
    }
}

namespace {

int cal_tile_mask(vexa_t *ctx, dom_t *dom, int t, int32_t *flags, Matb *masks, int32_t *labels, int32_t *cap,
                  void **buf, sqlite3 **connections, const KeptOrthos *kept)
{
    if (!ctx || !dom || !dom->tiles || t < 0 || t >= dom->nx * dom->ny || !labels) return 0;
    dom_tile_t &tile = dom->tiles[t];
    const double c = dom->cell;
    tile.mask = labels;
    std::memset(flags, 0, sizeof(int32_t) * static_cast<size_t>(dom->nsdom));
    int flagged = 0;
    for (int k = 0; k < dom->nsdom; ++k)
        if (single_ortho_reaches_tile(*dom, tile, dom->sdom[k])) {
            flags[k] = 1;
            ++flagged;
        }
    if (!flagged) {
        std::memset(labels, 0, sizeof(int32_t) * static_cast<size_t>(tile.nx) * tile.ny);
        tile.mask = nullptr;
        return 0;
    }
    auto kept_mask = [&](int k) { return kept ? kept->mask(k) : nullptr; };
    std::vector<int> list, wanted;
    for (int k = 0; k < dom->nsdom; ++k) {
        if (flags[k] && !masks[k].data && !kept_mask(k))
            wanted.push_back(k);
        else if (!flags[k] && masks[k].data)
            release_mask(masks[k]);
        if (flags[k]) list.push_back(k);
    }
    const int nwanted = static_cast<int>(wanted.size());
#pragma omp parallel for schedule(dynamic) if (connections)
    for (int n = 0; n < nwanted; ++n) {
        const int k = wanted[n];
        const single_dom_t &s = dom->sdom[k];
        if (alloc_mask(masks[k], s.nx, s.ny)) read_single_ortho(ctx, dom, k, nullptr, masks[k].data, connections);
    }
    for (int k : wanted)
        if (masks[k].data) std::printf("import %d,thread=%d\n", k, 0);
    std::printf("np=%d\n", static_cast<int>(list.size()));
    struct Candidate {
        ImgPoint corner;
        double cx, cy;
        const Matb *mask;
    };
    std::vector<Candidate> cand;
    for (int k : list) {
        const single_dom_t &s = dom->sdom[k];
        cand.push_back({ortho_corner(s, tile.x0, tile.y0, c), std::floor((s.centre[0] - tile.x0) / c + 0.5),
                        std::floor((s.centre[1] - tile.y0) / c + 0.5), masks[k].data ? &masks[k] : kept_mask(k)});
    }
    // Row by row over the workers, only the orthos whose rectangle holds
    // the row take part, each over its own columns; the list stays in index
    // order, so that on equal distances the smaller photo id still wins.
    bool out_of_memory = false;
#pragma omp parallel reduction(|| : out_of_memory)
    {
        std::vector<size_t> row_cand;
        std::vector<double> best_d;
        std::vector<int> best;
        try {
            row_cand.reserve(cand.size());
            best_d.resize(static_cast<size_t>(tile.nx));
            best.resize(static_cast<size_t>(tile.nx));
        } catch (const std::bad_alloc &) {
            out_of_memory = true;
        }
#pragma omp for schedule(static)
        for (int y = 0; y < tile.ny; ++y) {
            if (out_of_memory) continue;
            row_cand.clear();
            for (size_t n = 0; n < cand.size(); ++n) {
                const Candidate &cd = cand[n];
                const int my = y - cd.corner.y;
                if (cd.mask->data && my >= 0 && my < cd.mask->height) row_cand.push_back(n);
            }
            int32_t *row = labels + static_cast<size_t>(y) * tile.nx;
            if (row_cand.empty()) {  // every row is written: the buffer holds the last tile's labels
                std::fill(row, row + tile.nx, 0);
                continue;
            }
            std::fill(best.begin(), best.end(), -1);
            for (size_t n : row_cand) {
                const Candidate &cd = cand[n];
                const uint8_t *m = cd.mask->data + static_cast<size_t>(y - cd.corner.y) * cd.mask->width;
                const int x0 = std::max(0, cd.corner.x), x1 = std::min(tile.nx, cd.corner.x + cd.mask->width);
                const double dy = y - cd.cy;
                for (int x = x0; x < x1; ++x) {
                    if (m[x - cd.corner.x] != 255) continue;
                    const double dx = x - cd.cx;
                    const double d = dx * dx + dy * dy;
                    if (best[x] < 0 || d < best_d[x]) {
                        best[x] = static_cast<int>(n);
                        best_d[x] = d;
                    }
                }
            }
            for (int x = 0; x < tile.nx; ++x) row[x] = best[x] < 0 ? 0 : dom->sdom[list[best[x]]].id;
        }
    }
    if (out_of_memory) {
        std::fprintf(stderr, "orthophoto mask: no memory for the labels of tile %d\n", t);
        tile.mask = nullptr;
        return 0;
    }
    const int ok = vexa_export_dom_mask(ctx, dom, t, labels, cap, buf);
    tile.mask = nullptr;
    return ok;
}

}  // namespace

void cal_mask(vexa_t *ctx, dom_t *dom, int32_t *flags, Matb *masks, const KeptOrthos *kept)
{
    if (!ctx || !dom || !flags || !masks) return;
    std::vector<int32_t> labels = tile_label_buffer();
    if (labels.empty()) return;
    for (int k = 0; k < dom->nsdom; ++k) release_mask(masks[k]);
    for_each_dom_tile(ctx, dom, "Calculating image mask...", [&](int t, int32_t *cap, void **buf, sqlite3 **conns) {
        cal_tile_mask(ctx, dom, t, flags, masks, labels.data(), cap, buf, conns, kept);
    }, !kept || !kept->holds_all(*dom));
    for (int k = 0; k < dom->nsdom; ++k) release_mask(masks[k]);
}

void mosaic_dom(vexa_t *ctx, dom_t *dom, const int32_t *index, int32_t *flags, Mat *images, Matb *masks,
                KeptOrthos *kept)
{
    if (!ctx || !dom || !index || !flags || !images || !masks) return;
    MosaicTileBuffers buffers;
    for_each_dom_tile(ctx, dom, "Generating mosaic...", [&](int t, int32_t *cap, void **buf, sqlite3 **conns) {
        mosaic_tile(ctx, dom, t, index, flags, images, masks, cap, buf, conns, buffers, kept);
    }, !kept || !kept->holds_all(*dom));
}

}  // namespace varelto::dem

using namespace varelto::dem;

extern "C" {

int dom_cal_tile_mask(vexa_t *ctx, dom_t *dom, int t, int32_t *flags, Matb *masks, int32_t *labels, int32_t *cap,
                      void **buf, sqlite3 **connections)
{
    return cal_tile_mask(ctx, dom, t, flags, masks, labels, cap, buf, connections, nullptr);
}

void vexa_cal_mask(vexa_t *ctx, dom_t *dom, int32_t *flags, Matb *masks)
{
    cal_mask(ctx, dom, flags, masks, nullptr);
}

int mosaic_blend_mask(const dom_tile_t *tile, const int32_t *labels, const single_dom_t *s, const Matb *valid, int ox,
                      int oy, Matb *out)
{
    if (!tile || !labels || !s || !out) return 0;
    if (out->data && out->width == s->nx && out->height == s->ny && out->channels == 1 && s->nx > 0 && s->ny > 0) {
        std::memset(out->data, 0, static_cast<size_t>(s->nx) * s->ny);
    } else {
        // A fresh block: growing the old one would copy contents that are
        // cleared anyway.
        std::free(out->data);
        *out = Matb{};
        if (!MatbReset(out, s->nx, s->ny, 1)) return 0;
    }
    // Only the ortho's part over the tile can take a label, and only one
    // pixel beyond it can grow.
    const int ylo = std::max(0, -oy), yhi = std::min(s->ny, tile->ny - oy);
    const int xlo = std::max(0, -ox), xhi = std::min(s->nx, tile->nx - ox);
    // Rows on all threads: a pixel's mark reads only the labels.
    const bool parallel = int64_t{s->nx} * s->ny >= (int64_t{1} << 18);
    int count = 0;
#pragma omp parallel for schedule(static) reduction(+ : count) if (parallel)
    for (int y = ylo; y < yhi; ++y) {
        const int32_t *row = labels + static_cast<size_t>(y + oy) * tile->nx + ox;
        uint8_t *o = out->data + static_cast<size_t>(y) * s->nx;
        for (int x = xlo; x < xhi; ++x)
            if (row[x] == s->id) {
                o[x] = 255;
                ++count;
            }
    }
    if (!count) return 0;
    if (!valid || !valid->data || valid->width != s->nx || valid->height != s->ny) return count;
    // Valid pixels beside a labelled one join it: marked 1 first, so that
    // they do not count as labelled for their own neighbours, then 255.
    const int gy0 = std::max(0, ylo - 1), gy1 = std::min(s->ny, yhi + 1);
    const int gx0 = std::max(0, xlo - 1), gx1 = std::min(s->nx, xhi + 1);
    // The growth reads the rows beside its own: every other row at a time
    // on all threads, so that no row is read while another thread writes it.
    for (int parity = 0; parity < 2; ++parity) {
#pragma omp parallel for schedule(static) if (parallel)
        for (int y = gy0 + parity; y < gy1; y += 2)
            for (int x = gx0; x < gx1; ++x) {
                const size_t at = static_cast<size_t>(y) * s->nx + x;
                if (out->data[at] || !valid->data[at]) continue;
                bool near = false;
                for (int dy = -1; dy <= 1 && !near; ++dy)
                    for (int dx = -1; dx <= 1 && !near; ++dx) {
                        const int xx = x + dx, yy = y + dy;
                        near = xx >= 0 && yy >= 0 && xx < s->nx && yy < s->ny &&
                               out->data[static_cast<size_t>(yy) * s->nx + xx] == 255;
                    }
                if (near) out->data[at] = 1;
            }
    }
#pragma omp parallel for schedule(static) if (parallel)
    for (int y = gy0; y < gy1; ++y)
        for (int x = gx0; x < gx1; ++x) {
            uint8_t &v = out->data[static_cast<size_t>(y) * s->nx + x];
            if (v == 1) v = 255;
        }
    return count;
}

void mosaic_step_tile(vexa_t *ctx, dom_t *dom, int t, const int32_t *index, int32_t *flags, Mat *images, Matb *masks,
                      int32_t *cap, void **buf, sqlite3 **connections)
{
    MosaicTileBuffers buffers;
    mosaic_tile(ctx, dom, t, index, flags, images, masks, cap, buf, connections, buffers);
}

}  // extern "C"
