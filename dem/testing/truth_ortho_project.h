// A project for orthophotos of block-small from exact input: the true poses
// and camera, every photo 8-bit RGB, and the true DSM (type 9) or DEM (type
// 10) written into the store in the block's local frame and read back.
#pragma once

#include <gtest/gtest.h>

#include "dem.h"
#include "testing/dsm_fixture.h"
#include "truth/truth.h"

namespace varelto::dem::test {

// Fills ctx (a project on disk without photos) and elev; elev's plane is
// level, its origin the block's origin.
inline void fill_truth_ortho_project(vexa_t *ctx, const truth::Block &block, int type, const truth::Raster &raster,
                                     dsm_t &elev)
{
    // The engine's images put pixel centres at integer coordinates.
    truth::fill_oriented_project(ctx, block, 3, 400, truth::PixelOrigin::centre);
    for (int i = 0; i < ctx->npht; ++i) {
        ctx->pht[i].channels = 3;
        ctx->pht[i].type = 1;
    }
    const double E0 = block.origin[0], N0 = block.origin[1];
    dsm_t rec = dsm_from_raster(raster, raster.geotransform[0] - E0,
                                raster.geotransform[3] + raster.height * raster.geotransform[5] - N0);
    rec.type = type;
    rec.proj7 = E0;
    rec.proj8 = N0;
    rec.proj9 = 0;
    int cap = 0;
    void *buf = nullptr;
    if (type == 9) {
        EXPECT_EQ(vexa_export_dsm_info(ctx, &rec), 1);
        vexa_begin_export_dsm(ctx);
        EXPECT_EQ(vexa_export_dsm(ctx, &rec, 0, &cap, &buf), 1);
        vexa_end_import_dsm(ctx);
    } else {
        EXPECT_EQ(vexa_export_dem_info(ctx, &rec), 1);
        vexa_begin_export_dem(ctx);
        EXPECT_EQ(vexa_export_dem(ctx, &rec, 0), 1);
        vexa_end_export_dem(ctx);
    }
    safe_free(buf);
    vexa_free_dsm(&rec);
    EXPECT_EQ(type == 9 ? vexa_import_dsm(ctx, &elev) : vexa_import_dem(ctx, &elev), 1);
    elev.type = type;
    elev.proj3 = elev.proj5 = 1;
    elev.proj7 = E0;
    elev.proj8 = N0;
}

}  // namespace varelto::dem::test
