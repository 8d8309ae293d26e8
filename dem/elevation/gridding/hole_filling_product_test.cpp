#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "gridding.h"
#include "large_buffer.h"
#include "testing/dsm_fixture.h"

namespace varelto::dem {
namespace {

using varelto::test::Project;
constexpr int T = DEM_TILE_SIZE;

// A product of 2 x 2 full tiles: a stepped slope (flat runs of 32 cells keep
// the stored tiles small) with a no-data frame, a
// no-data square too wide to fill across the middle, NaN cells, and disc
// holes of 1 to 6 cells: scattered, and astride the tiles' edges and their
// common corner, where a fill takes boundary cells from the tile beside.
struct HoledProduct {
    HoledProduct()
    {
        rec = make_dsm(2, 2, 1, 1, 0.5, [](int, int, int) { return 0.0f; });
        for (int t = 0; t < 4; ++t) {
            safe_free(rec.tiles[t].data);
            rec.tiles[t].data = nullptr;
            rec.tiles[t].nx = rec.tiles[t].ny = T;
            cells[t].reset(varelto::large_buffer<float>(size_t(T) * T));
        }
        for (int gy = 0; gy < 2 * T; ++gy)
            for (int gx = 0; gx < 2 * T; ++gx) {
                const bool frame = gx < 3 || gy < 3 || gx >= 2 * T - 3 || gy >= 2 * T - 3;
                const bool square = std::abs(gx - 4000) < 150 && std::abs(gy - 4300) < 150;
                at(gx, gy) = frame || square ? DEM_NO_DATA : float(100 + 0.5 * (gx / 32) - 0.25 * (gy / 32));
            }
        std::mt19937 rng(99);
        // The edge discs keep 100 cells off the corner, where designed ones go.
        std::uniform_int_distribution<int> any(0, 2 * T - 1), near(-8, 8), size(1, 6), along(100, T - 100);
        const auto disc = [&](int cx, int cy, int r) {
            for (int y = cy - r; y <= cy + r; ++y)
                for (int x = cx - r; x <= cx + r; ++x)
                    if (x >= 0 && y >= 0 && x < 2 * T && y < 2 * T && (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
                        at(x, y) = DEM_NO_DATA;
        };
        for (int k = 0; k < 400; ++k) disc(any(rng), any(rng), size(rng));
        for (int k = 0; k < 200; ++k) {
            const int side = k % 2 ? T : 0;
            disc(T + near(rng), side + along(rng), size(rng));
            disc(side + along(rng), T + near(rng), size(rng));
        }
        for (int r = 1; r <= 6; ++r) disc(T - 20 * r, T - 1, r);  // the widest cannot be filled
        disc(T, T, 3);
        for (int k = 0; k < 50; ++k) at(any(rng), any(rng)) = std::numeric_limits<float>::quiet_NaN();
    }
    ~HoledProduct() { vexa_free_dsm(&rec); }
    float &at(int gx, int gy) { return cells[gx / T + 2 * (gy / T)][size_t(gx % T) + size_t(gy % T) * T]; }

    dsm_t rec{};
    std::unique_ptr<float[], varelto::LargeBufferFree> cells[4];
};

// The product's holes filled from its tiles in memory come out as through
// the store (every tile stored, read back with its neighbours and stored
// again with its fills), bit for bit, with the same count of filled cells.
TEST(HoleFilling, TilesInMemoryFillAsThroughTheStore)
{
    Project p(1, 0);
    ASSERT_TRUE(p.ok);
    vexa_t *ctx = p.ctx.get();
    HoledProduct product;
    dsm_t &rec = product.rec;
    ASSERT_EQ(vexa_export_dsm_info(ctx, &rec), 1);
    ASSERT_EQ(vexa_begin_export_dsm(ctx), 1);
    grid_state_t stored{};
    stored.ctx = ctx;
    stored.rec = &rec;
    stored.fill_radius = 3.0;  // 6 cells
    vexa_begin_prog(ctx, 4, "Filling");
    for (int t = 0; t < 4; ++t) {
        rec.tiles[t].data = product.cells[t].get();
        ASSERT_EQ(vexa_export_dsm(ctx, &rec, t, &stored.pack_size, &stored.pack), 1);
        rec.tiles[t].data = nullptr;
    }
    gdal_grid_fill_hole(&stored);
    ASSERT_EQ(stored.failed_tiles, 0);
    const std::string through_store = ctx->prog.msg;

    grid_state_t held = stored;
    float *tiles[4];
    for (int t = 0; t < 4; ++t) tiles[t] = product.cells[t].get();
    long long filled = 0;
    ASSERT_EQ(fill_held_tiles(&held, tiles, filled), HeldFill::Filled);
    EXPECT_EQ(through_store, "Filled " + std::to_string(filled) + " DSM/DEM cells");
    EXPECT_GT(filled, 1000);
    // Astride the four tiles' corner and the edges: filled on both sides.
    const std::pair<int, int> astride[] = {{T, T}, {T - 1, T - 1}, {T - 20, T - 1}, {T - 20, T}};
    for (const auto &[gx, gy] : astride)
        EXPECT_GT(product.at(gx, gy), DEM_NO_DATA) << gx << ", " << gy;

    std::vector<float> back(size_t(T) * T);
    for (int t = 0; t < 4; ++t) {
        std::fill(back.begin(), back.end(), 0.0f);
        dsm_import_index_data(ctx, &rec, t, back.data());
        EXPECT_EQ(std::memcmp(back.data(), tiles[t], back.size() * sizeof(float)), 0) << "tile " << t;
    }
    vexa_end_import_dsm(ctx);
}

}  // namespace
}  // namespace varelto::dem
