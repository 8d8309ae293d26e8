// Shared pieces of the dense-store tests: a project on disk, block-small's
// truth loaded once, and a tile grid laid by hand.
#pragma once

#include <memory>
#include <string>

#include "core/testing/project_fixture.h"
#include "truth/truth.h"
#include "vexa/densestore.h"
#include "vexa/tinstore.h"

namespace varelto::test {

// block-small's truth, read once per test program; nullptr when absent.
inline const truth::Block *small_block()
{
    static std::unique_ptr<truth::Block> block = [] {
        auto b = std::make_unique<truth::Block>();
        std::string error;
        const auto dir = shared_data_dir();
        if (dir.empty() || !truth::load_block(dir / "block-small", *b, error)) b.reset();
        return b;
    }();
    return block.get();
}

// A grid of nx x ny x nz tiles of edge `edge` from `origin`, as a generated
// grid lays it.
inline void lay_grid(vexa_t *ctx, int nx, int ny, int nz, double edge = 10.0, double ox = 0, double oy = 0,
                     double oz = 0)
{
    vexa_clear_tile(ctx);
    ctx->res = edge / 1024;
    ctx->unit = 1024;
    ctx->minx = ox;
    ctx->miny = oy;
    ctx->minz = oz;
    ctx->nx = nx;
    ctx->ny = ny;
    ctx->nz = nz;
    ctx->ntile = nx * ny * nz;
    ctx->tile = static_cast<tile_t *>(safe_calloc(static_cast<uint64_t>(ctx->ntile), sizeof(tile_t)));
    for (int iz = 0; iz < nz; ++iz)
        for (int iy = 0; iy < ny; ++iy)
            for (int ix = 0; ix < nx; ++ix) {
                const int i = ix + nx * (iy + ny * iz);
                tile_t &t = ctx->tile[i];
                t.id = i + 1;
                t.ix = ix;
                t.iy = iy;
                t.iz = iz;
                t.minx = ox + ix * edge;
                t.miny = oy + iy * edge;
                t.minz = oz + iz * edge;
                t.maxx = t.minx + edge;
                t.maxy = t.miny + edge;
                t.maxz = t.minz + edge;
            }
}

}  // namespace varelto::test
