#include <gtest/gtest.h>

#include <gdal.h>
#include <gdal_alg.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "gridding.h"

namespace varelto::dem {
namespace {

// The points the clustering keeps in a 50 m tile of block-small's surface
// sample, gridded by us and by GDAL's inverse distance with nearest
// neighbours (same power, count and minimum, our start radius) on the same
// cell centres: equal wherever 16 points lie within that radius.
TEST(GriddingGdal, InverseDistanceEqualsGdalInvdistnn)
{
    const truth::Block *b = varelto::test::small_block();
    VARELTO_REQUIRE(b, "shared data set 'block-small' is absent");
    const double gsd = 0.0865, cell = 0.2;
    const int n = 250;
    dsm_tile_t tile{};
    tile.cell = cell;
    tile.nx = tile.ny = n;
    tile.x0 = b->origin[0] - 25;
    tile.y0 = b->origin[1] - 25;
    // Local coordinates keep both sides away from large offsets.
    std::vector<double> x, y, z;
    for (const truth::Point &p : b->points)
        if (p.x > tile.x0 - 60 && p.x < tile.x0 + 110 && p.y > tile.y0 - 60 && p.y < tile.y0 + 110) {
            x.push_back(p.x - tile.x0);
            y.push_back(p.y - tile.y0);
            z.push_back(p.z);
        }
    std::vector<int> labels(x.size());
    voxel_cluster_point_cloud(static_cast<int>(x.size()), x.data(), y.data(), z.data(), labels.data(),
                              static_cast<float>(4 * gsd), static_cast<float>(16 * gsd));
    std::vector<double> kx, ky, kz;
    for (size_t i = 0; i < x.size(); ++i)
        if (labels[i] > 0) {
            kx.push_back(x[i]);
            ky.push_back(y[i]);
            kz.push_back(z[i]);
        }
    ASSERT_GT(kx.size(), 1000u);
    tile.x0 = tile.y0 = 0;
    const GridParams params{16 * gsd, 256 * cell, 16, 4, 2.0, -32768.0};
    std::vector<float> ours(static_cast<size_t>(n) * n);
    grid_points(kx.data(), ky.data(), kz.data(), nullptr, static_cast<int>(kx.size()), 1, params, tile, ours.data());

    // Our radius starts at the bucket size and doubles while fewer than 16
    // points are found: each cell is compared with GDAL run at the radius
    // where our search ended (at the start radius for the cells that hold
    // 16 points within it).
    IdwGrid grid;
    grid.build(kx.data(), ky.data(), kz.data(), nullptr, static_cast<int>(kx.size()), params.bucket);
    std::map<double, std::vector<float>> gdal;
    const auto gdal_at = [&](double radius) -> const std::vector<float> & {
        auto it = gdal.find(radius);
        if (it != gdal.end()) return it->second;
        GDALGridInverseDistanceToAPowerNearestNeighborOptions opt{};
        opt.nSizeOfStructure = sizeof opt;
        opt.dfPower = 2;
        opt.dfRadius = radius;
        opt.nMaxPoints = 16;
        opt.nMinPoints = 4;
        opt.dfNoDataValue = -32768;
        std::vector<float> out(ours.size());
        EXPECT_EQ(GDALGridCreate(GGA_InverseDistanceToAPowerNearestNeighbor, &opt, static_cast<GUInt32>(kx.size()),
                                 kx.data(), ky.data(), kz.data(), 0, n * cell, 0, n * cell, n, n, GDT_Float32,
                                 out.data(), nullptr, nullptr),
                  CE_None);
        return gdal.emplace(radius, std::move(out)).first->second;
    };
    int64_t start = 0, start_equal = 0, all = 0, all_equal = 0;
    IdwGrid::Neighbour best[16];
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const double cx = (i + 0.5) * cell, cy = (j + 0.5) * cell;
            double r = params.bucket;
            int found = grid.search(cx, cy, r, 16, best);
            while (found < 16 && r < params.radius) {
                r = std::min(params.radius, 2 * r);
                found = grid.search(cx, cy, r, 16, best);
            }
            const size_t k = static_cast<size_t>(i) + static_cast<size_t>(j) * n;
            const bool equal = std::fabs(ours[k] - gdal_at(r)[k]) <= 1e-3;
            ++all;
            all_equal += equal;
            if (r == params.bucket) {
                ++start;
                start_equal += equal;
            }
        }
    std::printf("start radius: %lld of %lld cells within 1 mm of GDAL; all cells at their final radius: %lld of "
                "%lld\n",
                static_cast<long long>(start_equal), static_cast<long long>(start), static_cast<long long>(all_equal),
                static_cast<long long>(all));
    EXPECT_GE(static_cast<double>(start_equal), 0.999 * static_cast<double>(start));
    EXPECT_GE(static_cast<double>(all_equal), 0.999 * static_cast<double>(all));
}

// A stop asked between rows ends the inverse-distance gridding there: the
// rows gridded before it hold heights, the rest stay no data.
TEST(GriddingGdal, StopEndsTheGriddingBetweenRows)
{
    std::vector<double> x, y, z;
    for (int j = 0; j < 20; ++j)
        for (int i = 0; i < 20; ++i) {
            x.push_back(i + 0.5);
            y.push_back(j + 0.5);
            z.push_back(100);
        }
    dsm_tile_t tile{};
    tile.cell = 1;
    tile.nx = tile.ny = 20;
    int asked = 0;
    const GridParams params{2, 8, 16, 4, 2.0, -32768.0, [&asked] { return ++asked > 3; }};
    std::vector<float> h(400);
    grid_points(x.data(), y.data(), z.data(), nullptr, static_cast<int>(x.size()), 1, params, tile, h.data());
    for (int j = 0; j < 20; ++j)
        for (int i = 0; i < 20; ++i) EXPECT_EQ(h[i + 20 * j], j < 3 ? 100.0f : -32768.0f) << i << "," << j;
}

}  // namespace
}  // namespace varelto::dem
