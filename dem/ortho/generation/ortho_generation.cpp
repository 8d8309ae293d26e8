// The orthophoto stage of a product job: grid over the elevation model's
// valid extent, the photos that get a single ortho, the single orthos
// (photos loaded and undistorted on all threads, a batch at a time), optional
// exposure compensation, the label maps and the blended mosaic tiles.

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include <omp.h>

#include "core/util/mutex_lock.h"
#include "ortho/generation/ortho_generation.h"
#include "ortho/dom_store/stored_blobs.h"
#include "ortho/gain/ortho_gain.h"
#include "ortho/mosaic/kept_orthos.h"
#include "ortho/mosaic/mosaic_tiles.h"
#include "ortho/mosaic/ortho_readers.h"
#include "ortho/single_ortho/single_ortho.h"
#include "physical_memory.h"

namespace varelto::dem {
namespace {

// A photo carries colour harmonisation when all three gain/bias pairs are
// usable and one of them differs from the identity.
bool carries_harmonization(const pht_t &p)
{
    const float a[3] = {p.a1, p.a2, p.a3}, b[3] = {p.hb1, p.hb2, p.hb3};
    bool changes = false;
    for (int k = 0; k < 3; ++k) {
        if (!std::isfinite(a[k]) || !std::isfinite(b[k]) || a[k] < 0.25f || a[k] > 4.0f || b[k] < -100.0f ||
            b[k] > 100.0f)
            return false;
        if (std::fabs(a[k] - 1.0) > 0.0001 || std::fabs(b[k]) > 0.0001) changes = true;
    }
    return changes;
}

// Reads tile `t` of the elevation model into `buf` when it is not the tile
// loaded last; false when the tile has no stored heights.
struct TileScanner {
    vexa_t *ctx;
    dsm_t *elev;
    std::vector<float> buf;
    int loaded = -1;

    // The tile's heights (its own width w and height h, at most a full tile).
    const float *tile(int t, int &w, int &h)
    {
        const dsm_tile_t *rec = elev->tiles ? &elev->tiles[t] : nullptr;
        w = rec && rec->nx > 0 && rec->nx <= DEM_TILE_SIZE ? rec->nx : DEM_TILE_SIZE;
        h = rec && rec->ny > 0 && rec->ny <= DEM_TILE_SIZE ? rec->ny : DEM_TILE_SIZE;
        // A tile the job has read already serves as it stands.
        if (rec && rec->data && rec->nx == w && rec->ny == h) return rec->data;
        if (t != loaded) {
            std::fill(buf.begin(), buf.end(), DEM_NO_DATA);
            dsm_import_index_data(ctx, elev, t, buf.data());
            loaded = t;
        }
        return buf.data();
    }
};

// A photo, undistorted and harmonised, into `image` (its old buffer
// released); false when its file cannot be read or holds another image than
// the record's.
bool load_corrected_photo(vexa_t *ctx, const pht_t &photo, Mat &image)
{
    Mat file{};
    vexa_init_image(&file);
    if (!vexa_load_image(&file, photo.path)) {
        std::fprintf(stderr, "photo %d skipped: its image file cannot be read\n", photo.id);
        vexa_free_image(&file);
        return false;
    }
    if (file.width != photo.width || file.height != photo.height || file.channels != photo.channels ||
        file.depth != photo.type) {
        std::fprintf(stderr, "photo %d skipped: the file holds %d x %d x %d samples of %d bytes, the record %d x %d x %d of %d\n",
                     photo.id, file.width, file.height, file.channels, file.depth, photo.width, photo.height,
                     photo.channels, photo.type);
        vexa_free_image(&file);
        return false;
    }
    if (!vexa_correct_image(ctx, photo.id, &file)) {
        vexa_free_image(&file);
        return false;
    }
    vexa_free_image(&image);
    image = file;
    return true;
}

// Every tile of the elevation model read once for the whole job when the
// tiles take at most a sixteenth of memory: the layout scans them where they
// are and the single orthos find them loaded.
void read_elevation_once(vexa_t *ctx, dsm_t *elev)
{
    if (!elev->tiles || elev->nx <= 0 || elev->ny <= 0) return;
    uint64_t bytes = 0;
    for (int t = 0; t < elev->nx * elev->ny; ++t)
        bytes += uint64_t(std::max(elev->tiles[t].nx, 0)) * uint64_t(std::max(elev->tiles[t].ny, 0)) * sizeof(float);
    const size_t memory = physical_memory_bytes();
    if (memory == 0 || bytes > memory / 16) return;
    const bool dsm = elev->type == 9;
    if (dsm)
        vexa_begin_import_dsm(ctx);
    else
        vexa_begin_import_dem(ctx);
    int whole[4] = {0, elev->nx - 1, 0, elev->ny - 1};
    dsm_import_rect(ctx, elev, whole);
    if (dsm)
        vexa_end_import_dsm(ctx);
    else
        vexa_end_import_dem(ctx);
}

// A failed stage's reason: on stderr and in the progress record, where the
// program shows it.
void report_failure(vexa_t *ctx, const char *msg)
{
    std::fprintf(stderr, "%s\n", msg);
    MutexLock lock(ctx->prog.lock);
    std::snprintf(ctx->prog.msg, sizeof ctx->prog.msg, "%s", msg);
}

void release_working(dom_t *dom, Mat *images, Matb *masks)
{
    for (int k = 0; k < dom->nsdom; ++k) {
        std::free(images[k].data);
        std::free(masks[k].data);
        images[k] = Mat{};
        masks[k] = Matb{};
    }
}

}  // namespace

// vexa_single_dom; with `kept`, each stored ortho also stays in memory while
// the budget lasts. With `store_later` (the exposure correction follows and
// rewrites every ortho), an ortho the budget keeps is not stored here: the
// correction writes its row once, corrected.
void single_orthos(vexa_t *ctx, dom_t *dom, dsm_t *elev, const double ro[12], KeptOrthos *kept,
                   bool store_later = false)
{
    store_later = store_later && kept;
    if (!ctx || !dom || !elev) return;
    const bool dsm = elev->type == 9;
    if (dsm)
        vexa_begin_import_dsm(ctx);
    else
        vexa_begin_import_dem(ctx);
    vexa_begin_export_single_dom(ctx);
    vexa_begin_prog(ctx, dom->nsdom, "Generating ortho image...");
    // The workers look photos up: the id index is built here, before they
    // start, never by two threads at once.
    vexa_build_pindex(ctx);
    // A batch of photos at a time: read and undistorted on all threads (one
    // photo each), their window of elevation tiles loaded once, their orthos
    // made on all threads, then stored one after the other in index order.
    // The batch's photos take at most an eighth of the machine's memory.
    size_t photo_bytes = 1;
    for (int k = 0; k < dom->nsdom; ++k)
        if (const pht_t *p = vexa_get_pht(ctx, dom->sdom[k].id))
            photo_bytes = std::max(photo_bytes, size_t(std::max(p->width, 0)) * size_t(std::max(p->height, 0)) *
                                                    size_t(std::max(p->channels, 1)) * size_t(std::max(p->type, 1)));
    const size_t memory = physical_memory_bytes();
    const int most = memory > 0 ? static_cast<int>(std::min<size_t>(64, std::max<size_t>(1, memory / 8 / photo_bytes))) : 1;
    const int batch = std::max(1, std::min(omp_get_max_threads(), most));
    std::vector<Mat> photos(static_cast<size_t>(batch)), orthos(static_cast<size_t>(batch)),
        masks(static_cast<size_t>(batch));
    std::vector<char> made(static_cast<size_t>(batch));
    std::vector<std::array<int, 4>> rects(static_cast<size_t>(batch));
    std::vector<dsm_t> views(static_cast<size_t>(batch));
    std::vector<std::vector<dsm_tile_t>> view_tiles(static_cast<size_t>(batch));
    // Each ortho is packed on its thread; the writes follow in index order.
    std::vector<int32_t> data_cap(static_cast<size_t>(batch), 0), mask_cap(static_cast<size_t>(batch), 0),
        data_len(static_cast<size_t>(batch), 0), mask_len(static_cast<size_t>(batch), 0);
    std::vector<void *> data_buf(static_cast<size_t>(batch), nullptr), mask_buf(static_cast<size_t>(batch), nullptr);
    for (int k0 = 0; k0 < dom->nsdom && !vexa_prog_cancelled(ctx); k0 += batch) {
        const int n = std::min(batch, dom->nsdom - k0);
        int window[4] = {INT32_MAX, -1, INT32_MAX, -1};
#pragma omp parallel for schedule(dynamic) if (n > 1)
        for (int i = 0; i < n; ++i) {
            const pht_t *p = vexa_get_pht(ctx, dom->sdom[k0 + i].id);
            Mat &photo = photos[static_cast<size_t>(i)];
            made[static_cast<size_t>(i)] = p && load_corrected_photo(ctx, *p, photo);
        }
        for (int i = 0; i < n; ++i) {
            const size_t at = static_cast<size_t>(i);
            int *rect = rects[at].data();
            made[at] = made[at] && single_dom_window(ctx, dom, elev, &dom->sdom[k0 + i], &photos[at], rect);
            if (!made[at]) continue;
            window[0] = std::min(window[0], rect[0]);
            window[1] = std::max(window[1], rect[1]);
            window[2] = std::min(window[2], rect[2]);
            window[3] = std::max(window[3], rect[3]);
        }
        if (window[1] >= 0) dsm_import_rect(ctx, elev, window);
        // Each photo sees the elevation model as it alone loads it: the
        // tiles of its own window, no other.
        for (int i = 0; i < n; ++i) {
            const size_t at = static_cast<size_t>(i);
            if (!made[at]) continue;
            const int *rect = rects[at].data();
            std::vector<dsm_tile_t> &tiles = view_tiles[at];
            tiles.assign(elev->tiles, elev->tiles + static_cast<size_t>(elev->nx) * elev->ny);
            for (int r = 0; r < elev->ny; ++r)
                for (int c = 0; c < elev->nx; ++c)
                    if (c < rect[0] || c > rect[1] || r < rect[2] || r > rect[3])
                        tiles[static_cast<size_t>(c) + static_cast<size_t>(r) * elev->nx].data = nullptr;
            views[at] = *elev;
            views[at].tiles = tiles.data();
        }
#pragma omp parallel for schedule(dynamic) if (n > 1)
        for (int i = 0; i < n; ++i) {
            const size_t at = static_cast<size_t>(i);
            if (made[at])
                made[at] = single_dom_loaded(ctx, dom, &views[at], &dom->sdom[k0 + i], &photos[at], &orthos[at],
                                             &masks[at]) != 0;
            data_len[at] = mask_len[at] = 0;
            if (made[at]) {
                // Pixels packed here unless the ortho will likely be kept
                // for the correction to store.
                if (!store_later || !kept->has_room(orthos[at], masks[at]))
                    data_len[at] = vexa_lz4_compress(orthos[at].data, orthos[at].size, &data_buf[at], &data_cap[at]);
                mask_len[at] = vexa_lz4_compress(masks[at].data, masks[at].size, &mask_buf[at], &mask_cap[at]);
            }
        }
        for (int i = 0; i < n; ++i) {
            single_dom_t &s = dom->sdom[k0 + i];
            const size_t at = static_cast<size_t>(i);
            if (made[at] && store_later && data_len[at] == 0 && mask_len[at] > 0 &&
                kept->keep_unstored(k0 + i, orthos[at], masks[at], mask_buf[at], mask_len[at])) {
                vexa_step_prog(ctx, nullptr);
                continue;
            }
            if (made[at] && data_len[at] == 0)  // the budget filled up meanwhile: stored now
                data_len[at] = vexa_lz4_compress(orthos[at].data, orthos[at].size, &data_buf[at], &data_cap[at]);
            if (made[at]) {
                if (data_len[at] <= 0 || mask_len[at] <= 0 ||
                    !export_single_ortho_packed(ctx, &s, data_buf[at], data_len[at], mask_buf[at], mask_len[at])) {
                    std::fprintf(stderr, "photo %d: its ortho could not be stored\n", s.id);
                    s.nx = s.ny = 0;
                } else if (kept) {
                    // The slot's next ortho takes fresh blocks.
                    kept->keep(k0 + i, orthos[at], masks[at]);
                }
            } else if (vexa_get_pht(ctx, s.id)) {
                // No ortho: the record takes no part in masks and mosaic.
                s.nx = s.ny = 0;
            }
            vexa_step_prog(ctx, nullptr);
        }
    }
    for (size_t i = 0; i < photos.size(); ++i) {
        vexa_free_image(&photos[i]);
        std::free(orthos[i].data);
        std::free(masks[i].data);
    }
    for (void *p : data_buf) safe_free(p);
    for (void *p : mask_buf) safe_free(p);
    vexa_end_prog(ctx);
    vexa_end_export_single_dom(ctx);
    if (dsm)
        vexa_end_import_dsm(ctx);
    else
        vexa_end_import_dem(ctx);
}

// The rows of kept orthos that were left to the exposure correction and
// that it did not write (a cancelled run), written as the orthos stand.
void store_unstored(vexa_t *ctx, dom_t *dom, KeptOrthos &kept)
{
    bool any = false;
    for (int k = 0; k < dom->nsdom && !any; ++k) any = kept.unstored(k);
    if (!any) return;
    vexa_begin_export_single_dom(ctx);
    void *buf = nullptr;
    int32_t cap = 0;
    for (int k = 0; k < dom->nsdom; ++k) {
        if (!kept.unstored(k)) continue;
        single_dom_t &s = dom->sdom[k];
        const Mat *pixels = kept.pixels(k);
        const std::vector<unsigned char> &mask = kept.packed_mask(k);
        const int len = vexa_lz4_compress(pixels->data, pixels->size, &buf, &cap);
        if (len > 0 && export_single_ortho_packed(ctx, &s, buf, len, mask.data(), static_cast<int>(mask.size()))) {
            kept.mark_stored(k);
        } else {
            std::fprintf(stderr, "photo %d: its ortho could not be stored\n", s.id);
            s.nx = s.ny = 0;
        }
    }
    safe_free(buf);
    vexa_end_export_single_dom(ctx);
}

int gen_dom(vexa_t *ctx, dsm_t *elev, dom_t *dom, int gain, size_t kept_bytes)
{
    if (!ctx || !elev || !dom || elev->nx * elev->ny == 0) return 0;
    if (!(dom->cell > 0)) dom->cell = 1.5 * vexa_get_ground_resolution(ctx);
    if (!(dom->cell > 0)) return 0;
    vexa_clear_data(ctx, VEXA_DAT_DOM);
    read_elevation_once(ctx, elev);
    if (!vexa_gen_dom_info(ctx, elev, dom)) return 0;
    const double proj[9] = {dom->proj1, dom->proj2, dom->proj3, dom->proj4, dom->proj5,
                            dom->proj6, dom->proj7, dom->proj8, dom->proj9};
    double ro[12];
    proj_param_to_matrix(proj, ro);
    vexa_select_dommap(ctx, dom, ro);
    if (!vexa_export_dom(ctx, dom)) {
        std::fprintf(stderr, "orthophoto: the layout could not be written\n");
        return 0;
    }
    if (vexa_prog_cancelled(ctx)) return 0;
    // The single orthos stay in memory (within the budget) for the passes
    // after them; the store receives every one of them all the same.
    KeptOrthos kept(dom->nsdom, kept_bytes);
    // With the exposure correction to come, the orthos kept in memory are
    // stored once, corrected, by it; whatever way this job ends, none is
    // left without its row.
    const bool correct = gain && dom->channels == 3 && dom->type == 1 && !vexa_dom_has_color_harmonization(ctx, dom);
    struct StoreUnstored {
        vexa_t *ctx;
        dom_t *dom;
        KeptOrthos &kept;
        ~StoreUnstored() { store_unstored(ctx, dom, kept); }
    } store_left{ctx, dom, kept};
    single_orthos(ctx, dom, elev, ro, &kept, correct);
    if (vexa_prog_cancelled(ctx)) return 0;
    const int n = std::max(dom->nsdom, 0);
    int made = 0;
    for (int k = 0; k < n; ++k) made += int64_t{dom->sdom[k].nx} * dom->sdom[k].ny > 0;
    if (made == 0) {
        // An orthophoto of no photo is no product: the job must not be
        // taken for finished.
        report_failure(ctx, n == 0 ? "orthophoto not made: no oriented photo looks down on the elevation model"
                                   : "orthophoto not made: no photo could be projected onto the elevation model "
                                     "(every photo was skipped)");
        return 0;
    }
    std::vector<int32_t> flags(static_cast<size_t>(n) + 1, 0);
    std::vector<Mat> images(static_cast<size_t>(n) + 1);
    std::vector<Matb> masks(static_cast<size_t>(n) + 1);
    if (correct) gain_comp_sdom(ctx, dom, kReducedOrthoCacheBytes, &kept);
    cal_mask(ctx, dom, flags.data(), masks.data(), &kept);
    const int last = last_photo_id(ctx);
    std::vector<int32_t> index(static_cast<size_t>(last) + 1, -1);
    for (int k = 0; k < n; ++k)
        if (dom->sdom[k].id >= 1 && dom->sdom[k].id <= last) index[dom->sdom[k].id - 1] = k;
    mosaic_dom(ctx, dom, index.data(), flags.data(), images.data(), masks.data(), &kept);
    release_working(dom, images.data(), masks.data());
    return 1;
}

}  // namespace varelto::dem

using namespace varelto::dem;

extern "C" {

int vexa_dom_has_color_harmonization(vexa_t *ctx, dom_t *dom)
{
    if (!ctx || !dom || !dom->sdom) return 0;
    for (int k = 0; k < dom->nsdom; ++k) {
        const pht_t *p = vexa_get_pht(ctx, dom->sdom[k].id);
        if (p && carries_harmonization(*p)) return 1;
    }
    return 0;
}

int vexa_gen_dom_info(vexa_t *ctx, dsm_t *elev, dom_t *dom)
{
    if (!ctx || !elev || !dom || elev->nx <= 0 || elev->ny <= 0 || !(dom->cell > 0)) return 0;
    TileScanner scan{ctx, elev, {}};
    // The scanner's own buffer only for tiles that are not loaded yet.
    bool loaded = elev->tiles != nullptr;
    for (int t = 0; loaded && t < elev->nx * elev->ny; ++t) loaded = elev->tiles[t].data != nullptr;
    try {
        if (!loaded) scan.buf.assign(static_cast<size_t>(DEM_TILE_SIZE) * DEM_TILE_SIZE, DEM_NO_DATA);
    } catch (...) {
        return 0;
    }
    const bool dsm = elev->type == 9;
    if (dsm)
        vexa_begin_import_dsm(ctx);
    else
        vexa_begin_import_dem(ctx);
    const int ntx = elev->nx, nty = elev->ny, S = DEM_TILE_SIZE;
    auto valid = [](float v) { return v != DEM_NO_DATA; };
    // Each elevation tile's smallest and largest in-tile column and row of a
    // valid cell (-1 without one), found on first use in one pass over its
    // rows on the workers.
    struct Bounds {
        int c0 = -1, c1 = -1, r0 = -1, r1 = -1;
        bool known = false;
    };
    std::vector<Bounds> bounds(static_cast<size_t>(ntx) * static_cast<size_t>(nty));
    auto tile_bounds = [&](int t) -> const Bounds & {
        Bounds &b = bounds[static_cast<size_t>(t)];
        if (b.known) return b;
        int w, h;
        const float *d = scan.tile(t, w, h);
        int c0 = w, c1 = -1, r0 = h, r1 = -1;
#pragma omp parallel for schedule(static) reduction(min : c0, r0) reduction(max : c1, r1)
        for (int j = 0; j < h; ++j) {
            const float *row = d + static_cast<size_t>(j) * w;
            int first = 0;
            while (first < w && !valid(row[first])) ++first;
            if (first == w) continue;
            int last = w - 1;
            while (!valid(row[last])) --last;
            c0 = std::min(c0, first);
            c1 = std::max(c1, last);
            r0 = std::min(r0, j);
            r1 = std::max(r1, j);
        }
        if (c1 >= 0) b.c0 = c0, b.c1 = c1, b.r0 = r0, b.r1 = r1;
        b.known = true;
        return b;
    };
    // Smallest (largest) in-tile column (rows: in-tile row) of a valid cell
    // over tile column (row) `at`.
    auto extent = [&](bool rows, int at, bool largest) {
        int best = -1;
        for (int other = 0; other < (rows ? ntx : nty); ++other) {
            const Bounds &b = tile_bounds(rows ? other + at * ntx : at + other * ntx);
            if (b.c1 < 0) continue;
            const int v = rows ? (largest ? b.r1 : b.r0) : (largest ? b.c1 : b.c0);
            if (best < 0 || (largest ? v > best : v < best)) best = v;
        }
        return best;
    };
    auto column_extent = [&](int c, bool largest) { return extent(false, c, largest); };
    auto row_extent = [&](int r, bool largest) { return extent(true, r, largest); };
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    bool fx0 = false, fx1 = false, fy0 = false, fy1 = false;
    for (int c = 0; c < ntx && !fx0; ++c)
        if (int k = column_extent(c, false); k >= 0) xmin = (k + c * double(S)) * elev->cell + elev->x0, fx0 = true;
    for (int c = ntx - 1; c >= 0 && !fx1; --c)
        if (int k = column_extent(c, true); k >= 0) xmax = (k + c * double(S)) * elev->cell + elev->x0, fx1 = true;
    for (int r = 0; r < nty && !fy0; ++r)
        if (int k = row_extent(r, false); k >= 0) ymin = (k + r * double(S)) * elev->cell + elev->y0, fy0 = true;
    for (int r = nty - 1; r >= 0 && !fy1; --r)
        if (int k = row_extent(r, true); k >= 0) ymax = (k + r * double(S)) * elev->cell + elev->y0, fy1 = true;
    if (dsm)
        vexa_end_import_dsm(ctx);
    else
        vexa_end_import_dem(ctx);
    if (!fx0 || !fx1 || !fy0 || !fy1 || xmin > xmax || ymin > ymax) return 0;

    const double s = dom->cell, span = s * S;
    safe_free(dom->tiles);
    dom->tiles = nullptr;
    // The grid is centred on the extent, its origin moved down to a whole
    // multiple of the cell: single orthos lie on such multiples, and the
    // mosaic places them at whole pixels. Off that lattice every single
    // ortho would land up to half a cell away from its ground.
    auto lay = [s, span](double lo, double hi, int32_t &n, double &origin) {
        n = static_cast<int32_t>(std::ceil((hi - lo) / span));
        origin = std::floor((lo - (n * span - (hi - lo)) * 0.5) / s) * s;
        if (origin + n * span < hi) ++n;
    };
    lay(xmin, xmax, dom->nx, dom->x0);
    lay(ymin, ymax, dom->ny, dom->y0);
    dom->proj1 = elev->proj1;
    dom->proj2 = elev->proj2;
    dom->proj3 = elev->proj3;
    dom->proj4 = elev->proj4;
    dom->proj5 = elev->proj5;
    dom->proj6 = elev->proj6;
    dom->proj7 = elev->proj7;
    dom->proj8 = elev->proj8;
    dom->proj9 = elev->proj9;
    int channels = 3, type = 2;
    for (int i = 0; ctx->pht && i < ctx->npht; ++i) {
        channels = std::min(channels, ctx->pht[i].channels);
        type = std::min(type, ctx->pht[i].type);
    }
    dom->channels = channels;
    dom->type = type;
    const int n = dom->nx * dom->ny;
    if (n > 0) {
        dom->tiles = static_cast<dom_tile_t *>(safe_calloc(static_cast<uint64_t>(n), sizeof(dom_tile_t)));
        if (!dom->tiles) return 0;
    }
    for (int t = 0; t < n; ++t) {
        dom_tile_t &tile = dom->tiles[t];
        tile.col = t % dom->nx;
        tile.row = t / dom->nx;
        tile.x0 = tile.col * span + dom->x0;
        tile.y0 = tile.row * span + dom->y0;
        tile.nx = tile.ny = S;
        tile.cell = s;
        tile.channels = channels;
        tile.type = type;
    }
    return 1;
}

void vexa_select_dommap(vexa_t *ctx, dom_t *dom, const double ro[12])
{
    if (!ctx || !dom || !ro) return;
    struct Kept {
        const pht_t *photo;
        double cosine;
        double m[9];
    };
    std::vector<Kept> cand;
    for (int i = 0; ctx->pht && i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        if (!p.scale) continue;
        double rp[9], m[9];
        direction_cos(p.ori.phi, p.ori.omega, p.ori.kapa, rp);
        matrix_mult(ro, rp, m, 3, 3, 3);
        const double len = std::sqrt(m[2] * m[2] + m[5] * m[5] + m[8] * m[8]);
        Kept k{&p, len > 0 ? m[8] / len : -1.0, {}};
        std::memcpy(k.m, m, sizeof m);
        cand.push_back(k);
    }
    std::stable_sort(cand.begin(), cand.end(), [](const Kept &a, const Kept &b) { return a.cosine > b.cosine; });
    size_t keep = 0;
    while (keep < cand.size() && cand[keep].cosine >= 0.5) ++keep;
    safe_free(dom->sdom);
    dom->sdom = nullptr;
    dom->nsdom = static_cast<int32_t>(keep);
    if (!keep) return;
    dom->sdom = static_cast<single_dom_t *>(safe_calloc(keep, sizeof(single_dom_t)));
    if (!dom->sdom) {
        dom->nsdom = 0;
        return;
    }
    for (size_t k = 0; k < keep; ++k) {
        single_dom_t &s = dom->sdom[k];
        const pht_t &p = *cand[k].photo;
        s.id = p.id;
        s.cell = dom->cell;
        s.channels = dom->channels;
        s.type = dom->type;
        std::memcpy(s.rotation, cand[k].m, sizeof s.rotation);
        const double d[3] = {p.ori.xs - ro[9], p.ori.ys - ro[10], p.ori.zs - ro[11]};
        for (int r = 0; r < 3; ++r) s.centre[r] = ro[3 * r] * d[0] + ro[3 * r + 1] * d[1] + ro[3 * r + 2] * d[2];
    }
    std::sort(dom->sdom, dom->sdom + keep, [](const single_dom_t &a, const single_dom_t &b) { return a.id < b.id; });
}

void vexa_single_dom(vexa_t *ctx, dom_t *dom, dsm_t *elev, const double ro[12])
{
    single_orthos(ctx, dom, elev, ro, nullptr);
}

void vexa_mosaic_dom(vexa_t *ctx, dom_t *dom, const int32_t *index, int32_t *flags, Mat *images, Matb *masks)
{
    mosaic_dom(ctx, dom, index, flags, images, masks, nullptr);
}

int vexa_gen_dom(vexa_t *ctx, dsm_t *elev, dom_t *dom, int gain)
{
    return gen_dom(ctx, elev, dom, gain, KeptOrthos::default_budget());
}

}  // extern "C"
