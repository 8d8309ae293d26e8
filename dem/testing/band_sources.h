// Band-map sources for the tests: a project on disk whose orthophoto is a
// small synthetic mosaic stored through the DOM store, with the pixel
// values kept for the expectations, and layers filled by hand.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"

namespace varelto::dem::test {

// UTM zone 32 on WGS 84 in PROJ syntax (EPSG:32632).
inline constexpr const char *kUtm32Proj = "+proj=utm +zone=32 +datum=WGS84 +units=m +no_defs";

struct DomSource {
    // tiles_x x tiles_y tiles of tnx x tny pixels (the first pixels of each
    // 4096-pixel tile), `channels` samples of `type` bytes.
    DomSource(double x0, double y0, double cell, int tiles_x, int tiles_y, int tnx, int tny, int channels, int type,
              const char *proj = "")
        : p(1, 0)
    {
        vexa_t *ctx = p.ctx.get();
        std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "%s", proj);
        ok = p.ok && vexa_export(ctx, p.path.c_str()) == 1;
        dom.x0 = x0;
        dom.y0 = y0;
        dom.cell = cell;
        dom.proj3 = dom.proj5 = 1;
        dom.nx = tiles_x;
        dom.ny = tiles_y;
        dom.channels = channels;
        dom.type = type;
        dom.tiles = static_cast<dom_tile_t *>(safe_calloc(size_t(tiles_x) * tiles_y, sizeof(dom_tile_t)));
        for (int i = 0; i < tiles_x * tiles_y; ++i) {
            dom_tile_t &t = dom.tiles[i];
            t.col = i % tiles_x;
            t.row = i / tiles_x;
            t.x0 = x0 + t.col * DEM_TILE_SIZE * cell;
            t.y0 = y0 + t.row * DEM_TILE_SIZE * cell;
            t.nx = tnx;
            t.ny = tny;
            t.cell = cell;
            t.channels = channels;
            t.type = type;
        }
        ok = ok && vexa_export_dom(ctx, &dom) == 1;
        vexa_begin_export_dom(ctx);
        void *buf = nullptr;
        int32_t cap = 0;
        for (int i = 0; i < tiles_x * tiles_y; ++i) {
            std::vector<uint8_t> px(size_t(tnx) * tny * channels * type);
            for (int y = 0; y < tny; ++y)
                for (int x = 0; x < tnx; ++x)
                    for (int k = 0; k < channels; ++k) {
                        const unsigned v = value(i, x, y, k);
                        const size_t at = ((size_t(y) * tnx + x) * channels + k) * type;
                        if (type == 2) {
                            const uint16_t s = uint16_t(v);
                            std::memcpy(&px[at], &s, 2);
                        } else {
                            px[at] = uint8_t(v);
                        }
                    }
            ok = ok && vexa_export_dom_data(ctx, &dom, i, px.data(), &cap, &buf) == 1;
        }
        safe_free(buf);
        vexa_end_export_dom(ctx);
    }
    ~DomSource() { vexa_free_dom(&dom); }

    // Sample k of pixel (x, y) of tile i: never 0 except on a sparse
    // diagonal pattern, which must read as no data.
    unsigned value(int i, int x, int y, int k) const
    {
        if ((x + 2 * y + k) % 23 == 0) return 0;
        const unsigned v = 1 + unsigned(x * 7 + y * 13 + k * 29 + i * 41) % 250;
        return dom.type == 2 ? v * 261 : v;
    }

    // Sample k at mosaic pixel (u, v); 0 outside the stored pixels.
    unsigned at(long u, long v, int k) const
    {
        if (u < 0 || v < 0) return 0;
        const long tc = u / DEM_TILE_SIZE, tr = v / DEM_TILE_SIZE;
        if (tc >= dom.nx || tr >= dom.ny) return 0;
        const dom_tile_t &t = dom.tiles[tr * dom.nx + tc];
        const long x = u % DEM_TILE_SIZE, y = v % DEM_TILE_SIZE;
        if (x >= t.nx || y >= t.ny) return 0;
        return value(int(tr * dom.nx + tc), int(x), int(y), k);
    }

    varelto::test::Project p;
    dom_t dom{};
    bool ok = false;
};

// A layer of the workspace filled by hand: w x h values, row 0 south.
inline ndvi_layer_t *hand_layer(ndvi_t &ws, const std::vector<float> &values, int w, int h, float nodata = -9999,
                                double x0 = 0, double y0 = 0, double cell = 1)
{
    ndvi_add_layer(&ws, "hand", "nir", nodata);
    ndvi_layer_t *L = ws.layers[ws.nlayer - 1];
    MatfReset(&L->raster, w, h, 1);
    std::memcpy(L->raster.data, values.data(), sizeof(float) * values.size());
    L->width = w;
    L->height = h;
    L->x0 = x0;
    L->y0 = y0;
    L->cell = cell;
    L->min = 1e6f;
    L->max = -1e6f;
    for (float v : values)
        if (v != nodata && v == v) {
            L->min = std::min(L->min, v);
            L->max = std::max(L->max, v);
            L->area += float(cell * cell);
        }
    return L;
}

// The workspace, destroyed at the end of the test.
struct Workspace {
    Workspace() { ndvi_init(&ws); }
    ~Workspace() { ndvi_destroy(&ws); }
    ndvi_t ws;
};

}  // namespace varelto::dem::test
