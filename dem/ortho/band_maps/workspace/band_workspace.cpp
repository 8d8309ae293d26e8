// The band-map workspace: band sources (other projects' orthophotos),
// formula layers computed cell by cell over their tiles, the colour ramp.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dem.h"
#include "ortho/band_maps/workspace/band_workspace_internal.h"

namespace {

const char kBandNames[NDVI_BAND_COUNT][NDVI_NAME_MAX] = {"red", "gre", "blu", "reg", "nir", "thm"};

const ndvi_stop_t kDefaultRamp[5] = {
    {0.0, 0, 0, 255}, {0.25, 0, 255, 255}, {0.5, 0, 255, 0}, {0.75, 255, 255, 0}, {1.0, 255, 0, 0}};

// Bounded copy of caller text into a fixed field; false (field untouched)
// when the text, with its terminator, does not fit.
bool copy_field(char *field, size_t size, const char *text)
{
    if (!text) return false;
    const size_t n = strnlen(text, size);
    if (n >= size) return false;
    std::memcpy(field, text, n + 1);
    return true;
}

void free_source(ndvi_source_t *s)
{
    if (!s) return;
    vexa_final(&s->context);
    vexa_free_dom(&s->dom);
    std::free(s);
}

void free_layer(ndvi_layer_t *l)
{
    if (!l) return;
    std::free(l->raster.data);
    std::free(l);
}

// Pixel (u, v) of the mosaic for a map coordinate: floor, with a margin of a
// millionth of a pixel so that a cell corner that falls on a pixel edge in
// exact arithmetic is not pushed into the previous pixel by rounding.
long pixel_index(double offset, double cell) { return static_cast<long>(std::floor(offset / cell + 1e-6)); }

// One used source during generation: its orthophoto and one row of tiles.
struct RowOfTiles {
    ndvi_source_t *src = nullptr;
    long loaded = -1;
    std::vector<std::vector<uint8_t>> tiles;  // one per tile column, the tile's own size

    void load(long row)
    {
        dom_t &d = src->dom;
        for (int c = 0; c < d.nx; ++c) {
            const dom_tile_t &t = d.tiles[row * d.nx + c];
            auto &buf = tiles[c];
            buf.assign(size_t(std::max(t.nx, 0)) * std::max(t.ny, 0) * std::max(t.channels, 0) * std::max(t.type, 0), 0);
            // A tile that is missing or does not decode reads as zeros (no data).
            if (!buf.empty()) vexa_import_dom_tile(&src->context, &d, static_cast<int>(row * d.nx + c), buf.data(), nullptr);
        }
        loaded = row;
    }

    // The mosaic pixel row or column of a map coordinate; -1 outside.
    long row_of(double y) const { return index(y - src->dom.y0, long(src->dom.ny) * DEM_TILE_SIZE); }
    long column_of(double x) const { return index(x - src->dom.x0, long(src->dom.nx) * DEM_TILE_SIZE); }

    // The band's sample at mosaic pixel (u, t) of the loaded tile row; 0
    // when it has none.
    double sample(long u, long t) const
    {
        const dom_t &d = src->dom;
        if (u < 0 || t < 0 || t / DEM_TILE_SIZE != loaded) return 0;
        const long col = u / DEM_TILE_SIZE;
        const dom_tile_t &tile = d.tiles[loaded * d.nx + col];
        const long px = u % DEM_TILE_SIZE, py = t % DEM_TILE_SIZE;
        const auto &buf = tiles[col];
        if (px >= tile.nx || py >= tile.ny || src->channel < 0 || src->channel >= tile.channels || buf.empty()) return 0;
        const size_t at = ((size_t(py) * tile.nx + px) * tile.channels + src->channel) * tile.type;
        if (tile.type == 1) return buf[at];
        if (tile.type == 2) {
            uint16_t v;
            std::memcpy(&v, &buf[at], 2);
            return v;
        }
        return 0;
    }

private:
    long index(double offset, long size) const
    {
        const double cell = src->dom.cell;
        if (!(cell > 0) || !src->dom.tiles) return -1;
        const long i = pixel_index(offset, cell);
        return i >= 0 && i < size ? i : -1;
    }
};

void reset_stats(ndvi_layer_t *l)
{
    l->min = 1000000.0f;
    l->max = -1000000.0f;
    l->area = 0.0f;
}

void empty_layer(ndvi_layer_t *l)
{
    std::free(l->raster.data);
    l->raster = Matf{};
    l->width = l->height = 0;
    reset_stats(l);
}

// Drops trailing no-data rows (north) and columns (east); x0, y0 stay.
void crop(ndvi_layer_t *l)
{
    Matf &m = l->raster;
    const int w = m.width;
    int h = m.height;
    auto valid = [&](int c, int r) { return m.data[size_t(r) * w + c] != l->nodata; };
    while (h > 0) {
        bool any = false;
        for (int c = 0; c < w && !any; ++c) any = valid(c, h - 1);
        if (any) break;
        --h;
    }
    int nw = 0;
    for (int r = 0; r < h; ++r)
        for (int c = w - 1; c >= nw; --c)
            if (valid(c, r)) {
                nw = c + 1;
                break;
            }
    if (h == 0) nw = 0;
    if (nw == w && h == m.height) return;
    if (nw == 0 || h == 0) {
        empty_layer(l);
        return;
    }
    for (int r = 0; r < h; ++r) std::memmove(&m.data[size_t(r) * nw], &m.data[size_t(r) * w], sizeof(float) * nw);
    if (float *shrunk = static_cast<float *>(std::realloc(m.data, sizeof(float) * size_t(nw) * h))) m.data = shrunk;
    m.width = l->width = nw;
    m.height = l->height = h;
}

}  // namespace

namespace varelto::dem {

void drop_class_map(ndvi_t *ws)
{
    std::free(ws->map.data);
    ws->map = Matb{};
    std::free(ws->classes);
    ws->classes = nullptr;
    ws->nclass = 0;
    ws->method = 0;
    ws->map_layer = nullptr;
}

void drop_mask(ndvi_t *ws)
{
    std::free(ws->mask.data);
    ws->mask = Matb{};
    gpc_free_polygon(&ws->bound);
    ws->mask_layer = nullptr;
}

bool ramp_color(const ndvi_stop_t *stops, int count, double x, uint8_t *rgb)
{
    if (!stops || count < 2) return false;
    for (int i = 0; i + 1 < count; ++i) {
        const ndvi_stop_t &a = stops[i], &b = stops[i + 1];
        if (a.value <= x && x <= b.value) {
            const double t = b.value > a.value ? (x - a.value) / (b.value - a.value) : 0.0;
            rgb[0] = static_cast<uint8_t>(a.r * (1 - t) + b.r * t);
            rgb[1] = static_cast<uint8_t>(a.g * (1 - t) + b.g * t);
            rgb[2] = static_cast<uint8_t>(a.b * (1 - t) + b.b * t);
            return true;
        }
    }
    return false;
}

}  // namespace varelto::dem

extern "C" {

using varelto::dem::drop_class_map;
using varelto::dem::drop_mask;

void ndvi_init(ndvi_t *ws)
{
    if (!ws) return;
    std::memset(ws, 0, sizeof *ws);
    ws->stops = static_cast<ndvi_stop_t *>(std::malloc(sizeof kDefaultRamp));
    if (ws->stops) {
        std::memcpy(ws->stops, kDefaultRamp, sizeof kDefaultRamp);
        ws->nstop = 5;
    }
}

void ndvi_destroy(ndvi_t *ws)
{
    if (!ws) return;
    for (int i = 0; i < ws->nsource; ++i) free_source(ws->sources[i]);
    std::free(ws->sources);
    for (int i = 0; i < ws->nlayer; ++i) free_layer(ws->layers[i]);
    std::free(ws->layers);
    drop_class_map(ws);
    drop_mask(ws);
    std::free(ws->stops);
    std::memset(ws, 0, sizeof *ws);
}

const char *ndvi_band_name(int32_t band)
{
    return band >= 0 && band < NDVI_BAND_COUNT ? kBandNames[band] : nullptr;
}

void ndvi_add_source(ndvi_t *ws, int32_t band, int32_t channel, const char *path)
{
    if (!ws || band < 0 || band >= NDVI_BAND_COUNT || !path || strnlen(path, NDVI_PATH_MAX) >= NDVI_PATH_MAX) return;
    auto *grown = static_cast<ndvi_source_t **>(std::realloc(ws->sources, sizeof(void *) * (size_t(ws->nsource) + 1)));
    if (!grown) return;
    ws->sources = grown;
    auto *s = static_cast<ndvi_source_t *>(std::calloc(1, sizeof(ndvi_source_t)));
    if (!s) return;
    copy_field(s->path, sizeof s->path, path);
    s->band = band;
    s->channel = channel;
    vexa_init(&s->context);
    if (vexa_import(&s->context, path, 0) > 0) vexa_import_dom(&s->context, &s->dom);
    ws->sources[ws->nsource++] = s;
}

void ndvi_delete_source(ndvi_t *ws, int32_t index)
{
    if (!ws || index < 0 || index >= ws->nsource) return;
    free_source(ws->sources[index]);
    std::memmove(&ws->sources[index], &ws->sources[index + 1], sizeof(void *) * size_t(ws->nsource - index - 1));
    --ws->nsource;
}

void ndvi_add_layer(ndvi_t *ws, const char *name, const char *formula, float nodata)
{
    if (!ws || !name || !formula || strnlen(name, NDVI_NAME_MAX) >= NDVI_NAME_MAX ||
        strnlen(formula, NDVI_PATH_MAX) >= NDVI_PATH_MAX)
        return;
    auto *grown = static_cast<ndvi_layer_t **>(std::realloc(ws->layers, sizeof(void *) * (size_t(ws->nlayer) + 1)));
    if (!grown) return;
    ws->layers = grown;
    auto *l = static_cast<ndvi_layer_t *>(std::calloc(1, sizeof(ndvi_layer_t)));
    if (!l) return;
    copy_field(l->name, sizeof l->name, name);
    copy_field(l->formula, sizeof l->formula, formula);
    l->nodata = nodata;
    for (int i = 0; i < ws->nsource; ++i) {
        const ndvi_source_t *s = ws->sources[i];
        if (std::strstr(formula, kBandNames[s->band])) l->cell = std::max(l->cell, s->dom.cell);
    }
    ws->layers[ws->nlayer++] = l;
}

void ndvi_delete_layer(ndvi_t *ws, int32_t index)
{
    if (!ws || index < 0 || index >= ws->nlayer) return;
    ndvi_layer_t *l = ws->layers[index];
    if (ws->map_layer == l) drop_class_map(ws);
    if (ws->mask_layer == l) drop_mask(ws);
    free_layer(l);
    std::memmove(&ws->layers[index], &ws->layers[index + 1], sizeof(void *) * size_t(ws->nlayer - index - 1));
    --ws->nlayer;
}

void ndvi_set_palette(ndvi_t *ws, const ndvi_palette_t *palette)
{
    if (!ws || !palette || palette->count < 0 || (palette->count > 0 && !palette->stops)) return;
    ndvi_stop_t *stops = nullptr;
    if (palette->count > 0) {
        stops = static_cast<ndvi_stop_t *>(std::malloc(sizeof(ndvi_stop_t) * size_t(palette->count)));
        if (!stops) return;
        std::memcpy(stops, palette->stops, sizeof(ndvi_stop_t) * size_t(palette->count));
    }
    std::free(ws->stops);
    ws->stops = stops;
    ws->nstop = palette->count;
}

void ndvi_get_palette_color(const ndvi_t *ws, double x, uint8_t *rgb)
{
    if (ws && rgb) varelto::dem::ramp_color(ws->stops, ws->nstop, x, rgb);
}

void ndvi_generate_layer(ndvi_t *ws, ndvi_layer_t *L, double cell)
{
    if (!ws || !L || !(cell > 0)) return;
    // Bands named by the formula, in table order, each with its first source.
    std::vector<ndvi_source_t *> used;
    for (int b = 0; b < NDVI_BAND_COUNT; ++b) {
        if (!std::strstr(L->formula, kBandNames[b])) continue;
        ndvi_source_t *pick = nullptr;
        for (int i = 0; i < ws->nsource && !pick; ++i)
            if (ws->sources[i]->band == b) pick = ws->sources[i];
        // A band without a source stands in with the first source, under
        // that source's own band name: the formula then does not compile.
        if (!pick && ws->nsource > 0) pick = ws->sources[0];
        if (pick) used.push_back(pick);
    }
    if (used.empty()) {
        bool names_band = false;
        for (int b = 0; b < NDVI_BAND_COUNT; ++b) names_band = names_band || std::strstr(L->formula, kBandNames[b]);
        if (names_band) empty_layer(L);  // bands named but no source at all
        return;
    }
    const int n = static_cast<int>(used.size());
    const dom_t &ref = used[0]->dom;
    L->x0 = ref.x0;
    L->y0 = ref.y0;
    L->cell = cell;
    copy_field(L->proj, sizeof L->proj, used[0]->context.projcfg.args);
    const double w = std::floor(ref.nx * double(DEM_TILE_SIZE) * ref.cell / cell);
    const double h = std::floor(ref.ny * double(DEM_TILE_SIZE) * ref.cell / cell);
    if (!(w >= 1 && h >= 1 && w * h < 2147483647.0) || !MatfReset(&L->raster, int(w), int(h), 1)) {
        empty_layer(L);
        return;
    }
    L->width = L->raster.width;
    L->height = L->raster.height;
    std::fill(L->raster.data, L->raster.data + size_t(L->width) * L->height, L->nodata);

    std::vector<RowOfTiles> rows(n);
    // A source standing in for a missing band may appear twice: its
    // orthophoto database is opened once.
    std::vector<ndvi_source_t *> opened;
    for (int k = 0; k < n; ++k) {
        rows[k].src = used[k];
        rows[k].tiles.resize(size_t(std::max(used[k]->dom.nx, 0)));
        if (std::find(opened.begin(), opened.end(), used[k]) == opened.end()) {
            vexa_begin_import_dom(&used[k]->context);
            opened.push_back(used[k]);
        }
    }
    // The formula is compiled once, the bands bound to one block of values;
    // cells are evaluated on the calling thread.
    double values[NDVI_BAND_COUNT] = {};
    te_binding_t bind[NDVI_BAND_COUNT];
    for (int k = 0; k < n; ++k) bind[k] = te_binding_t{kBandNames[used[k]->band], &values[k], TE_VARIABLE, nullptr};
    te_node_t *compiled = te_compile(L->formula, bind, n, nullptr);
    if (compiled) {
        // Mosaic columns of every layer column, per source, once.
        std::vector<std::vector<long>> columns(size_t(n), std::vector<long>(size_t(L->width)));
        for (int k = 0; k < n; ++k)
            for (int c = 0; c < L->width; ++c) columns[k][c] = rows[k].column_of(L->x0 + c * cell);
        std::vector<long> t(static_cast<size_t>(n));
        for (int r = 0; r < L->height; ++r) {
            const double y = L->y0 + r * cell;
            bool covered = true;
            for (int k = 0; k < n; ++k) {
                t[k] = rows[k].row_of(y);
                if (t[k] < 0) {
                    covered = false;  // a band without data all along the row
                    break;
                }
                // Rows advance northward: each tile row is read once.
                if (t[k] / DEM_TILE_SIZE > rows[k].loaded) rows[k].load(t[k] / DEM_TILE_SIZE);
            }
            if (!covered) continue;
            float *out = L->raster.data + size_t(r) * L->width;
            for (int c = 0; c < L->width; ++c) {
                bool all = true;
                for (int k = 0; k < n && all; ++k) {
                    values[k] = rows[k].sample(columns[k][c], t[k]);
                    all = values[k] != 0;
                }
                if (all) out[c] = static_cast<float>(te_eval(compiled));
            }
        }
    }
    for (ndvi_source_t *src : opened) vexa_end_import_dom(&src->context);
    te_free(compiled);

    crop(L);
    reset_stats(L);
    // The area from the count: a float sum of millions of cells would drift
    // by percents.
    const size_t cells = size_t(L->width) * L->height;
    size_t valid = 0;
    for (size_t i = 0; i < cells; ++i) {
        const float v = L->raster.data[i];
        if (v == L->nodata) continue;
        if (v < L->min) L->min = v;
        if (v > L->max) L->max = v;
        ++valid;
    }
    L->area = static_cast<float>(double(valid) * cell * cell);
}

}  // extern "C"
