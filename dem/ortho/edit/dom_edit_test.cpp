#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"

namespace varelto::dem {
namespace {

using varelto::test::Project;
constexpr int S = DEM_TILE_SIZE;

// An orthophoto of 2 x 2 grey tiles (1 m cells, corner at 0, 0) with a seam
// at X = 4100: photo 1 (value 100) to its left, photo 2 (value 200) to its
// right, and both photos' single orthos covering 3700 ... 4499 each way.
class DomEditTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pr.ok);
        ctx = pr.ctx.get();
        dom.cell = 1;
        dom.proj3 = dom.proj5 = 1;
        dom.nx = dom.ny = 2;
        dom.channels = dom.type = 1;
        dom.tiles = static_cast<dom_tile_t *>(safe_calloc(4, sizeof(dom_tile_t)));
        for (int t = 0; t < 4; ++t) {
            dom_tile_t &tile = dom.tiles[t];
            tile.col = t % 2;
            tile.row = t / 2;
            tile.x0 = tile.col * S;
            tile.y0 = tile.row * S;
            tile.nx = tile.ny = S;
            tile.cell = 1;
            tile.channels = tile.type = 1;
        }
        dom.nsdom = 2;
        dom.sdom = static_cast<single_dom_t *>(safe_calloc(2, sizeof(single_dom_t)));
        for (int k = 0; k < 2; ++k) {
            single_dom_t &s = dom.sdom[k];
            s.id = ctx->pht[k].id;
            s.x0 = s.y0 = 3700;
            s.nx = s.ny = 800;
            s.cell = 1;
            s.channels = s.type = 1;
        }
        ASSERT_EQ(vexa_export_dom(ctx, &dom), 1);
        std::vector<uint8_t> pixels;
        std::vector<int32_t> labels;
        vexa_begin_export_dom(ctx);
        for (int t = 0; t < 4; ++t) {
            original(t, pixels, labels);
            ASSERT_EQ(vexa_export_dom_data_mask(ctx, &dom, t, pixels.data(), labels.data()), 1);
        }
        vexa_end_export_dom(ctx);
        vexa_begin_export_single_dom(ctx);
        for (int k = 0; k < 2; ++k) {
            single_dom_t s = dom.sdom[k];
            std::vector<uint8_t> data(800 * 800, static_cast<uint8_t>(100 * (k + 1))), mask(800 * 800, 255);
            s.data = data.data();
            s.mask = mask.data();
            int32_t dc = 0, mc = 0;
            void *db = nullptr, *mb = nullptr;
            ASSERT_EQ(vexa_export_single_dom(ctx, &dom, &s, &dc, &db, &mc, &mb), 1);
            safe_free(db);
            safe_free(mb);
        }
        vexa_end_export_single_dom(ctx);
    }
    void TearDown() override
    {
        vexa_free_dom_edit(&e);
        vexa_free_dom(&dom);
    }

    // Tile t as stored before any edit.
    void original(int t, std::vector<uint8_t> &pixels, std::vector<int32_t> &labels) const
    {
        pixels.resize(size_t{S} * S);
        labels.resize(size_t{S} * S);
        for (int x = 0; x < S; ++x) {
            const bool right = (t % 2) * S + x >= 4100;
            pixels[x] = right ? 200 : 100;
            labels[x] = right ? 2 : 1;
        }
        for (int y = 1; y < S; ++y) {
            std::memcpy(&pixels[size_t(y) * S], pixels.data(), S);
            std::memcpy(&labels[size_t(y) * S], labels.data(), S * sizeof(int32_t));
        }
    }

    Project pr{1, 3};
    vexa_t *ctx = nullptr;
    dom_t dom{};
    dom_edit_t e{};
};

// A square of 200 pixels over the seam and the corner of the four tiles.
const int32_t kSquare[] = {4000, 4000, 4200, 4000, 4200, 4200, 4000, 4200};

TEST_F(DomEditTest, ApplyGivesThePolygonToThePhotoAndWritesEveryLoadedTile)
{
    vexa_get_dom_edit(ctx, &dom, 4, kSquare, &e);
    // A square of 1.4 times the polygon, centred on it.
    EXPECT_EQ(e.x, 3960);
    EXPECT_EQ(e.y, 3960);
    ASSERT_EQ(e.width, 280);
    ASSERT_EQ(e.height, 280);
    ASSERT_EQ(e.ntiles, 4);
    ASSERT_EQ(e.ncand, 2);
    // Both cover the whole rectangle; the labels and pixels are the tiles'.
    EXPECT_EQ(e.labels.data[0], 1);
    EXPECT_EQ(e.labels.data[279], 2);
    EXPECT_EQ(e.image.data[0], 100);
    int c1 = dom.sdom[e.cand[0]].id == 1 ? 0 : 1;
    EXPECT_EQ(e.cand_images[c1].data[279], 100);

    // Preview: strictly inside only.
    vexa_try_dom_edit(nullptr, &e, 4, kSquare, c1);
    const auto at = [&](int X, int Y) { return size_t(Y - e.y) * e.width + (X - e.x); };
    EXPECT_EQ(e.image.data[at(4150, 4100)], 100);
    EXPECT_EQ(e.image.data[at(4200, 4100)], 200);  // on the outline
    EXPECT_EQ(e.image.data[at(4201, 4100)], 200);

    vexa_apply_dom_edit(ctx, &dom, &e, 4, kSquare, c1);
    ASSERT_EQ(e.nupdated, 4);
    EXPECT_EQ(std::vector<int>(e.updated, e.updated + 4), (std::vector<int>{0, 1, 2, 3}));

    // Reopened: labels inside are photo 1's, deep inside its pixels; the
    // outline keeps its label; outside the rectangle nothing changed.
    std::vector<uint8_t> pixels(size_t{S} * S), before;
    std::vector<int32_t> labels(size_t{S} * S), before_labels;
    vexa_begin_import_dom(ctx);
    size_t changed_outside = 0;
    for (int t = 0; t < 4; ++t) {
        ASSERT_EQ(vexa_import_dom_tile(ctx, &dom, t, pixels.data(), labels.data()), 1);
        original(t, before, before_labels);
        for (int y = 0; y < S; ++y) {
            const int Y = (t / 2) * S + y;
            const size_t row = size_t(y) * S;
            const bool rect_row = Y >= e.y && Y < e.y + e.height;
            if (!rect_row) {
                changed_outside += std::memcmp(&pixels[row], &before[row], S) != 0 ||
                                   std::memcmp(&labels[row], &before_labels[row], S * sizeof(int32_t)) != 0;
                continue;
            }
            for (int x = 0; x < S; ++x) {
                const int X = (t % 2) * S + x;
                const size_t p = row + x;
                if (X < e.x || X >= e.x + e.width) {
                    changed_outside += pixels[p] != before[p] || labels[p] != before_labels[p];
                    continue;
                }
                if (X > 4000 && X < 4200 && Y > 4000 && Y < 4200 && labels[p] != 1) ADD_FAILURE() << X << "," << Y;
                if (X >= 4064 && X <= 4136 && Y >= 4064 && Y <= 4136 && std::abs(pixels[p] - 100) > 3)
                    ADD_FAILURE() << X << "," << Y << ": " << int(pixels[p]);
                if (X == 4200 && Y == 4100) {
                    EXPECT_EQ(labels[p], 2);
                }
            }
        }
    }
    vexa_end_import_dom(ctx);
    EXPECT_EQ(changed_outside, 0u);
}

TEST_F(DomEditTest, RefusedPolygonsAndAreasBeyondFourTiles)
{
    // Fewer than 3 vertices, or wider than a tile: the record stays zero.
    const int32_t wide[] = {100, 100, 4300, 100, 4300, 200};
    vexa_get_dom_edit(ctx, &dom, 2, kSquare, &e);
    EXPECT_EQ(e.ntiles, 0);
    EXPECT_EQ(e.image.data, nullptr);
    vexa_get_dom_edit(ctx, &dom, 3, wide, &e);
    EXPECT_EQ(e.ntiles, 0);
    EXPECT_EQ(e.image.data, nullptr);

    // A 3 x 2 layout and a polygon whose square reaches 6 tiles: only the
    // count.
    dom_t big = dom;
    big.nx = 3;
    std::vector<dom_tile_t> tiles(6, dom.tiles[0]);
    big.tiles = tiles.data();
    const int32_t across[] = {4000, 4000, 8000, 4000, 8000, 4100};
    vexa_get_dom_edit(ctx, &big, 3, across, &e);
    EXPECT_EQ(e.ntiles, 6);
    EXPECT_EQ(e.ncand, 0);
    EXPECT_EQ(e.image.data, nullptr);
    EXPECT_EQ(e.tiles, nullptr);

    // Near the lower-left corner the rectangle is clipped at 0.
    const int32_t corner[] = {10, 10, 110, 10, 110, 110};
    vexa_get_dom_edit(ctx, &dom, 3, corner, &e);
    EXPECT_EQ(e.x, 0);
    EXPECT_EQ(e.y, 0);
    EXPECT_EQ(e.ntiles, 1);
    EXPECT_EQ(e.ncand, 0);  // no single ortho reaches it
}

}  // namespace
}  // namespace varelto::dem
