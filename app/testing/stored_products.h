// The dense and product records of a project as stored, read with the
// engine's readers into plain arrays, so that two projects' results (the
// window's and the library's run of the same request) compare value for
// value.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <dem.h>
#include <vexa.h>

#include "core/testing/store_fixture.h"

namespace varelto::gui_test {

// Every stored height of the project's DSM (dem false) or DEM, tile by tile.
inline std::vector<float> StoredHeights(const std::string &project, bool dem)
{
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    std::vector<float> heights;
    if (vexa_import(ctx, project.c_str(), 0) <= 0) return heights;
    dsm_t rec{};
    const int tiles = dem ? vexa_import_dem(ctx, &rec) : vexa_import_dsm(ctx, &rec);
    dem ? vexa_begin_import_dem(ctx) : vexa_begin_import_dsm(ctx);
    for (int t = 0; t < tiles; ++t) {
        dsm_import_index(ctx, &rec, t);
        const dsm_tile_t &tile = rec.tiles[t];
        if (!tile.data) {
            heights.push_back(-1e30f);  // a tile that does not decode
            continue;
        }
        heights.insert(heights.end(), tile.data, tile.data + size_t(tile.nx) * tile.ny);
    }
    dem ? vexa_end_import_dem(ctx) : vexa_end_import_dsm(ctx);
    vexa_free_dsm(&rec);
    return heights;
}

// Every stored pixel and label of the project's orthophoto, tile by tile.
inline std::vector<uint8_t> StoredOrtho(const std::string &project, double *cell)
{
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    std::vector<uint8_t> bytes;
    if (vexa_import(ctx, project.c_str(), 0) <= 0) return bytes;
    dom_t dom{};
    if (vexa_import_dom(ctx, &dom) != 1) return bytes;
    *cell = dom.cell;
    // Sized once: the tiles of a whole orthophoto run to hundreds of
    // megabytes, and each tile is decoded in place (a blob that does not
    // decode leaves its zeros).
    size_t total = 0;
    for (int t = 0; t < dom.nx * dom.ny; ++t) {
        const dom_tile_t &tile = dom.tiles[t];
        total += size_t(tile.nx) * tile.ny * (size_t(tile.channels) * tile.type + sizeof(int32_t));
    }
    bytes.assign(total, 0);
    vexa_begin_import_dom(ctx);
    std::vector<int32_t> labels;
    size_t at = 0;
    for (int t = 0; t < dom.nx * dom.ny; ++t) {
        const dom_tile_t &tile = dom.tiles[t];
        const size_t n = size_t(tile.nx) * tile.ny;
        labels.assign(n, 0);
        uint8_t *pixels = bytes.data() + at;
        at += n * tile.channels * tile.type;
        vexa_import_dom_tile(ctx, &dom, t, pixels, labels.data());
        std::memcpy(bytes.data() + at, labels.data(), n * sizeof(int32_t));
        at += n * sizeof(int32_t);
    }
    vexa_end_import_dom(ctx);
    vexa_free_dom(&dom);
    return bytes;
}

// A dense point as stored: position, normal, colour, level and support.
using StoredPoint = std::array<double, 11>;

// Every stored dense point of the project, sorted (the order of a tile's
// points is no result).
inline std::vector<StoredPoint> StoredDensePoints(const std::string &project)
{
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    std::vector<StoredPoint> points;
    if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1) return points;
    if (vexa_begin_import_dpt(ctx) != 1) return points;
    for (int t = 0; t < ctx->ntile; ++t) {
        if (vexa_import_dpt(ctx, t) != 1) continue;
        const tile_t &tile = ctx->tile[t];
        for (int i = 0; i < tile.ndpt; ++i) {
            const dpoint_t &p = tile.dpt[i];
            points.push_back({p.x, p.y, p.z, p.nx, p.ny, p.nz, double(p.red), double(p.green), double(p.blue),
                              double(p.level), double(p.support)});
        }
        vexa_free_dpt(ctx, t);
    }
    vexa_end_import_dpt(ctx);
    std::sort(points.begin(), points.end());
    return points;
}

// Every stored TIN tile: its index, vertices (x, y, z) and triangles
// (corners and level); the triangles of each level counted into *levels
// (index: level).
inline std::vector<double> StoredTin(const std::string &project, std::vector<long> *levels = nullptr)
{
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    std::vector<double> tin;
    if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1) return tin;
    vexa_begin_import_tin(ctx);
    for (int t = 0; t < ctx->ntile; ++t) {
        if (vexa_import_tin(ctx, t) != 1) continue;
        const tile_t &tile = ctx->tile[t];
        tin.push_back(t);
        for (int k = 0; k < tile.nvertex; ++k)
            tin.insert(tin.end(), {tile.vertex[k].x, tile.vertex[k].y, tile.vertex[k].z});
        for (int k = 0; k < tile.ntri; ++k) {
            const auto &f = tile.tri[k];
            tin.insert(tin.end(), {double(f.va), double(f.vb), double(f.vc), double(f.level)});
            if (levels && f.level >= 0) {
                if (size_t(f.level) >= levels->size()) levels->resize(size_t(f.level) + 1);
                ++(*levels)[size_t(f.level)];
            }
        }
        vexa_free_tin(ctx, t);
    }
    vexa_end_import_tin(ctx);
    return tin;
}

}  // namespace varelto::gui_test
