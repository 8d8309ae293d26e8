// block-small's truth project with its surface sample in the dense store:
// the oriented project at level 0 (true cameras and poses, tie points from
// the sample), every sample point a dense point of the tile that holds it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "dem.h"
#include "truth/truth.h"
#include "vexa/densestore.h"

namespace varelto::dem::test {

inline void store_truth_points(vexa_t *ctx, const truth::Block *b)
{
    truth::fill_oriented_project(ctx, *b, 3, 40);
    // The data set's photos: 8-bit RGB.
    for (int i = 0; i < ctx->npht; ++i) {
        if (ctx->pht[i].channels == 0) ctx->pht[i].channels = 3;
        if (ctx->pht[i].type == 0) ctx->pht[i].type = 1;
    }
    ctx->featcfg.level = 0;
    ASSERT_GT(vexa_gen_tile(ctx), 0);
    const double edge = ctx->unit * ctx->res;
    std::map<int, std::vector<dpoint_t>> by_tile;
    size_t outside = 0;
    for (const truth::Point &q : b->points) {
        int ix = static_cast<int>(std::floor((q.x - ctx->minx) / edge));
        int iy = static_cast<int>(std::floor((q.y - ctx->miny) / edge));
        int iz = static_cast<int>(std::floor((q.z - ctx->minz) / edge));
        if (ix < 0 || iy < 0 || iz < 0 || ix >= ctx->nx || iy >= ctx->ny || iz >= ctx->nz) ++outside;
        // Points beyond the grid go to the nearest tile.
        ix = std::clamp(ix, 0, ctx->nx - 1);
        iy = std::clamp(iy, 0, ctx->ny - 1);
        iz = std::clamp(iz, 0, ctx->nz - 1);
        dpoint_t p{};
        p.x = q.x;
        p.y = q.y;
        p.z = q.z;
        p.nz = 1;
        auto &list = by_tile[ix + ctx->nx * (iy + ctx->ny * iz)];
        p.id = static_cast<int32_t>(list.size()) + 1;
        list.push_back(p);
    }
    std::printf("%zu of %zu points beyond the tile grid\n", outside, b->points.size());
    vexa_begin_export_dpt(ctx);
    // The folder layout has no common file to clear.
    if (ctx->edition != 2) {
        ASSERT_EQ(vexa_clear_export_dpt_all(ctx), 1);
    }
    for (auto &[t, list] : by_tile) {
        ASSERT_EQ(vexa_clear_export_dpt(ctx, t), 1);
        vexa_free_dpt(ctx, t);
        ASSERT_EQ(vexa_reserve_dpt(ctx, t, static_cast<int>(list.size())), 1);
        std::memcpy(ctx->tile[t].dpt, list.data(), list.size() * sizeof(dpoint_t));
        ctx->tile[t].ndpt = static_cast<int>(list.size());
        ASSERT_EQ(vexa_append_export_dpt(ctx, t), 1);
        vexa_free_dpt(ctx, t);
    }
    vexa_end_export_dpt(ctx);
}

}  // namespace varelto::dem::test
