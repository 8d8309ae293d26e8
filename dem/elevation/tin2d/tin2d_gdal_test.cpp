#include <gtest/gtest.h>

#include <gdal.h>
#include <gdal_alg.h>

#include <cmath>
#include <vector>

#include "core/testing/project_fixture.h"
#include "densestore/testing/densestore_fixture.h"
#include "dem.h"

namespace varelto::dem {
namespace {

// block-small's truth tie points through our TIN and through GDAL's linear
// interpolation, both sampled at the same cell corners.
TEST(Tin2dGdal, TieTinEqualsGdalLinear)
{
    const truth::Block *b = varelto::test::small_block();
    VARELTO_REQUIRE(b, "shared data set 'block-small' is absent");
    varelto::test::Project pr(1, 0);
    vexa_t *ctx = pr.ctx.get();
    ASSERT_GT(truth::fill_oriented_project(ctx, *b, 3, 20), 1000);
    // The product plane centred on the block's origin.
    const double proj[9] = {0, 0, 1, 0, 1, 0, b->origin[0], b->origin[1], b->origin[2]};
    double m[12];
    proj_param_to_matrix(proj, m);
    tin2d_t tin{};
    ASSERT_GT(vexa_gen_tin2d(ctx, m, &tin, 1e9), 0);

    const int n = 1000;
    const double cell = 0.2;
    dsm_tile_t tile{};
    tile.x0 = tile.y0 = -100;
    tile.cell = cell;
    tile.nx = tile.ny = n;
    std::vector<float> ours(static_cast<size_t>(n) * n, DEM_NO_DATA);
    tile.data = ours.data();
    EXPECT_EQ(tin2dsm(&tin, &tile), 1);

    GDALGridLinearOptions opt{};
    opt.nSizeOfStructure = sizeof opt;
    opt.dfRadius = 0;
    opt.dfNoDataValue = DEM_NO_DATA;
    std::vector<float> theirs(ours.size());
    // GDAL's nodes are cell centres: shift its grid by half a cell so that
    // they fall on our corners.
    const double x0 = tile.x0 - cell / 2, y0 = tile.y0 - cell / 2;
    std::vector<double> px(static_cast<size_t>(tin.npoint)), py(px.size());
    for (int k = 0; k < tin.npoint; ++k) {
        px[static_cast<size_t>(k)] = tin.points[2 * k];
        py[static_cast<size_t>(k)] = tin.points[2 * k + 1];
    }
    ASSERT_EQ(GDALGridCreate(GGA_Linear, &opt, static_cast<GUInt32>(tin.npoint), px.data(), py.data(), tin.values,
                             x0, x0 + n * cell, y0, y0 + n * cell, n, n, GDT_Float32, theirs.data(), nullptr, nullptr),
              CE_None);
    int64_t both = 0, equal = 0;
    for (size_t k = 0; k < ours.size(); ++k) {
        if (ours[k] <= DEM_NO_DATA || theirs[k] <= DEM_NO_DATA) continue;
        ++both;
        equal += std::fabs(ours[k] - theirs[k]) <= 1e-4;
    }
    std::printf("%lld of %lld corners within 0.1 mm of GDAL\n", static_cast<long long>(equal),
                static_cast<long long>(both));
    ASSERT_GT(both, n * n / 2);
    EXPECT_GE(static_cast<double>(equal), 0.995 * static_cast<double>(both));
    tin2d_destroy(&tin);
}

}  // namespace
}  // namespace varelto::dem
