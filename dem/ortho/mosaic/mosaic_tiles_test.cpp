#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "ortho/mosaic/mosaic_tiles.h"

namespace varelto::dem {
namespace {

using varelto::test::Project;

// One tile of 256 x 192 pixels of 1 m and three stored single orthos of
// constant colour: photo 1 covers x 0 .. 99 (centre (40, 96)) but has no
// content at x 30 .. 32, y 90 .. 92; photos 2 and 3 cover x 50 .. 255 with
// centres (180, 50) and (180, 140), equally far from row 95.
constexpr int W = 256, H = 192;

struct Tile {
    // (ox, oy): where the three orthos' frame starts in a tile of tw x th.
    explicit Tile(int type2 = 1, int value2 = 100, int ox = 0, int oy = 0, int tw = W, int th = H) : p(1, 3)
    {
        dom.cell = 1;
        dom.proj3 = dom.proj5 = 1;
        dom.nx = dom.ny = 1;
        dom.channels = 3;
        dom.type = 1;
        dom.tiles = static_cast<dom_tile_t *>(safe_calloc(1, sizeof(dom_tile_t)));
        dom.tiles[0] = dom_tile_t{0, 0, 0, 0, tw, th, 1, 3, 1, nullptr, nullptr};
        dom.nsdom = 3;
        dom.sdom = static_cast<single_dom_t *>(safe_calloc(3, sizeof(single_dom_t)));
        const double centres[3][2] = {{40, 96}, {180, 50}, {180, 140}};
        for (int k = 0; k < 3; ++k) {
            single_dom_t &s = dom.sdom[k];
            s.id = k + 1;
            s.x0 = ox + (k == 0 ? 0 : 50);
            s.y0 = oy;
            s.nx = k == 0 ? 100 : 206;
            s.ny = H;
            s.cell = 1;
            s.channels = 3;
            s.type = k == 1 ? type2 : 1;
            s.centre[0] = ox + centres[k][0];
            s.centre[1] = oy + centres[k][1];
            s.centre[2] = 100;
        }
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(vexa_export_dom(p.ctx.get(), &dom), 1);
        vexa_begin_export_dom(p.ctx.get());
        vexa_begin_export_single_dom(p.ctx.get());
        int32_t dc = 0, mc = 0;
        void *db = nullptr, *mb = nullptr;
        for (int k = 0; k < 3; ++k) {
            single_dom_t s = dom.sdom[k];
            const size_t n = size_t(s.nx) * s.ny;
            std::vector<uint8_t> px(n * 3 * s.type), mask(n, 255);
            for (size_t i = 0; i < n * 3; ++i) {
                if (s.type == 2)
                    reinterpret_cast<uint16_t *>(px.data())[i] = uint16_t(value2);
                else
                    px[i] = uint8_t(k == 1 ? value2 : 50 * (k + 1));
                // A ramp, so that the blend's bands carry detail.
                if (ox && s.type == 1) px[i] = uint8_t(px[i] + (i / 3) % s.nx / 4 + (i % 3) * 7);
            }
            if (k == 0)
                for (int y = 90; y <= 92; ++y)
                    for (int x = 30; x <= 32; ++x) mask[size_t(y) * s.nx + x] = 0;
            s.data = px.data();
            s.mask = mask.data();
            EXPECT_EQ(vexa_export_single_dom(p.ctx.get(), &dom, &s, &dc, &db, &mc, &mb), 1);
        }
        safe_free(db);
        safe_free(mb);
    }
    ~Tile() { vexa_free_dom(&dom); }

    Project p;
    dom_t dom{};
};

// Every pixel goes to the covering photo whose centre is nearest; equal
// distances go to the smaller id; pixels without content in any photo get 0.
TEST(MosaicTiles, LabelsNearestCoveringCentre)
{
    Tile t;
    std::vector<int32_t> flags(3), labels(W * H, -1);
    std::vector<Matb> masks(3);
    int32_t cap = 0;
    void *buf = nullptr;
    ASSERT_NE(dom_cal_tile_mask(t.p.ctx.get(), &t.dom, 0, flags.data(), masks.data(), labels.data(), &cap, &buf, nullptr), 0);
    EXPECT_EQ(t.dom.tiles[0].mask, nullptr);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(flags[k], 1);
    std::vector<int32_t> stored(W * H, -1);
    ASSERT_EQ(vexa_import_dom_tile(t.p.ctx.get(), &t.dom, 0, nullptr, stored.data()), 1);
    EXPECT_EQ(stored, labels);
    const int cases[][3] = {{31, 91, 0},  {20, 96, 1},  {60, 96, 1},  {120, 95, 2}, {120, 96, 3},
                            {200, 95, 2}, {200, 94, 2}, {255, 191, 3}, {0, 0, 1}};
    for (const auto &c : cases) EXPECT_EQ(labels[c[1] * W + c[0]], c[2]) << c[0] << ", " << c[1];
    for (auto &m : masks) std::free(m.data);
    safe_free(buf);
}

// The blend weight of a photo: its labelled pixels grown by one pixel, never
// into pixels where its own ortho has no content.
TEST(MosaicTiles, BlendMaskGrowsWithinContent)
{
    dom_tile_t tile{0, 0, 0, 0, 6, 1, 1, 3, 1, nullptr, nullptr};
    const int32_t labels[6] = {7, 7, 0, 0, 7, 0};
    single_dom_t s{};
    s.id = 7;
    s.nx = 6;
    s.ny = 1;
    Matb valid{}, out{};
    MatbReset(&valid, 6, 1, 1);
    const uint8_t content[6] = {255, 255, 255, 0, 255, 255};
    std::memcpy(valid.data, content, 6);
    EXPECT_EQ(mosaic_blend_mask(&tile, labels, &s, &valid, 0, 0, &out), 3);
    const uint8_t expect[6] = {255, 255, 255, 0, 255, 255};
    for (int x = 0; x < 6; ++x) EXPECT_EQ(out.data[x], expect[x]) << x;
    // Placed two pixels to the right: its pixel x lies under tile pixel x + 2.
    EXPECT_EQ(mosaic_blend_mask(&tile, labels, &s, &valid, 2, 0, &out), 1);
    const uint8_t right[6] = {0, 255, 255, 0, 0, 0};
    for (int x = 0; x < 6; ++x) EXPECT_EQ(out.data[x], right[x]) << "right " << x;
    // Two pixels to the left: its pixel 1 lies off the tile and still grows
    // from the labelled pixel beside it.
    EXPECT_EQ(mosaic_blend_mask(&tile, labels, &s, &valid, -2, 0, &out), 2);
    const uint8_t left[6] = {0, 255, 255, 255, 255, 0};
    for (int x = 0; x < 6; ++x) EXPECT_EQ(out.data[x], left[x]) << "left " << x;
    const int32_t none[6] = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(mosaic_blend_mask(&tile, none, &s, &valid, 0, 0, &out), 0);
    std::free(valid.data);
    std::free(out.data);
}

// The mosaic pass: each region shows its photo, the hole no photo covers is
// inpainted from around it, and a 16-bit single ortho in the 8-bit DOM gives
// what its 8-bit copy gives (within 1 DN).
TEST(MosaicTiles, BlendsLabelledPhotosAndFillsHoles)
{
    std::vector<uint8_t> result[2];
    for (int variant = 0; variant < 2; ++variant) {
        Tile t(variant ? 2 : 1, variant ? 100 * 256 + 200 : 100);
        std::vector<int32_t> flags(3), index(3);
        std::vector<Matb> masks(3);
        std::vector<Mat> images(3);
        vexa_cal_mask(t.p.ctx.get(), &t.dom, flags.data(), masks.data());
        for (int k = 0; k < 3; ++k) index[k] = k;
        vexa_mosaic_dom(t.p.ctx.get(), &t.dom, index.data(), flags.data(), images.data(), masks.data());
        for (int k = 0; k < 3; ++k) {
            std::free(images[k].data);
            std::free(masks[k].data);
        }
        result[variant].assign(size_t(W) * H * 3, 0);
        vexa_begin_import_dom(t.p.ctx.get());
        ASSERT_EQ(vexa_import_dom_tile(t.p.ctx.get(), &t.dom, 0, result[variant].data(), nullptr), 1);
        ASSERT_GT(vexa_dom_data_generated(t.p.ctx.get(), &t.dom, 0), 0);
    }
    const std::vector<uint8_t> &r = result[0];
    auto at = [&](int x, int y) { return int(r[(size_t(y) * W + x) * 3]); };
    // Far from the seams each photo shows its own colour.
    EXPECT_NEAR(at(10, 10), 50, 3);
    EXPECT_NEAR(at(31, 91), 50, 3);  // the hole, inpainted
    EXPECT_NEAR(at(230, 10), 100, 3);
    EXPECT_NEAR(at(230, 180), 150, 3);
    for (size_t i = 0; i < r.size(); ++i) ASSERT_NEAR(int(result[1][i]), int(r[i]), 1) << i;
}

// A run keeps the tile-sized buffers from one tile to the next. Blended
// again with buffers that an earlier tile of another size left soiled, the
// tile is byte for byte what a fresh pass stored.
TEST(MosaicTiles, BuffersKeptFromAnotherTileChangeNothing)
{
    Tile t;
    std::vector<int32_t> flags(3), index(3);
    std::vector<Matb> masks(3);
    std::vector<Mat> images(3);
    for (int k = 0; k < 3; ++k) index[k] = k;
    auto release = [&] {
        for (int k = 0; k < 3; ++k) {
            std::free(images[k].data);
            std::free(masks[k].data);
            images[k] = Mat{};
            masks[k] = Matb{};
        }
    };
    vexa_cal_mask(t.p.ctx.get(), &t.dom, flags.data(), masks.data());
    vexa_mosaic_dom(t.p.ctx.get(), &t.dom, index.data(), flags.data(), images.data(), masks.data());
    release();
    auto stored = [&] {
        std::vector<uint8_t> px(size_t(W) * H * 3, 0);
        vexa_begin_import_dom(t.p.ctx.get());
        EXPECT_EQ(vexa_import_dom_tile(t.p.ctx.get(), &t.dom, 0, px.data(), nullptr), 1);
        vexa_end_import_dom(t.p.ctx.get());
        return px;
    };
    const std::vector<uint8_t> fresh = stored();

    MosaicTileBuffers kept;
    kept.labels.assign(size_t(W + 9) * (H + 5), 2);
    ASSERT_EQ(MatbReset(&kept.blend, 100, H, 1), 1);  // the size of photo 1, the first fed
    ASSERT_EQ(MatReset(&kept.result, W + 9, H + 5, 3, 1), 1);
    ASSERT_EQ(MatReset(&kept.holes, 17, 3, 1, 1), 1);
    std::fill_n(kept.blend.data, 100 * H, uint8_t{255});
    std::fill_n(kept.result.data, kept.result.size, uint8_t{201});
    std::fill_n(kept.holes.data, kept.holes.size, uint8_t{255});
    int32_t cap = 0;
    void *buf = nullptr;
    vexa_begin_export_dom(t.p.ctx.get());
    mosaic_tile(t.p.ctx.get(), &t.dom, 0, index.data(), flags.data(), images.data(), masks.data(), &cap, &buf,
                nullptr, kept);
    vexa_end_export_dom(t.p.ctx.get());
    safe_free(buf);
    release();
    const std::vector<uint8_t> again = stored();
    EXPECT_NEAR(int(again[(size_t(91) * W + 31) * 3]), 50, 3);  // the hole, inpainted again
    EXPECT_TRUE(again == fresh);
}

// Orthos that cover only the middle of a large tile: the stored pixels are
// those of the blend over the whole tile, its holes cleared and inpainted
// over the whole tile, worked out here step by step.
TEST(MosaicTiles, OrthosInTheMiddleOfALargeTileBlendAsOverTheWholeTile)
{
    constexpr int TW = 640, TH = 448;
    Tile t(1, 100, 150, 130, TW, TH);
    vexa_t *ctx = t.p.ctx.get();
    std::vector<int32_t> flags(3), index(3);
    std::vector<Matb> masks(3);
    std::vector<Mat> images(3);
    for (int k = 0; k < 3; ++k) index[k] = k;
    vexa_cal_mask(ctx, &t.dom, flags.data(), masks.data());
    vexa_mosaic_dom(ctx, &t.dom, index.data(), flags.data(), images.data(), masks.data());
    for (int k = 0; k < 3; ++k) {
        std::free(images[k].data);
        std::free(masks[k].data);
    }
    std::vector<uint8_t> stored(size_t(TW) * TH * 3);
    std::vector<int32_t> labels(size_t(TW) * TH);
    vexa_begin_import_dom(ctx);
    ASSERT_EQ(vexa_import_dom_tile(ctx, &t.dom, 0, stored.data(), labels.data()), 1);
    vexa_end_import_dom(ctx);

    MultiBandBlender b{};
    multi_band_blender_setbands(&b, 5);
    const Roi region{0, 0, TW, TH};
    ASSERT_EQ(multi_band_blender_prepare(&b, 3, &region), 1);
    for (int k = 0; k < 3; ++k) {
        const single_dom_t &s = t.dom.sdom[k];
        Mat img{};
        Matb mask{}, weight{};
        ASSERT_EQ(MatReset(&img, s.nx, s.ny, 3, 1), 1);
        ASSERT_EQ(MatbReset(&mask, s.nx, s.ny, 1), 1);
        ASSERT_EQ(vexa_import_single_dom(ctx, &t.dom, k, img.data, mask.data), 1);
        const int ox = int(s.x0), oy = int(s.y0);
        if (mosaic_blend_mask(&t.dom.tiles[0], labels.data(), &s, &mask, ox, oy, &weight) > 0) {
            EXPECT_EQ(multi_band_blender_feed(&b, &img, &weight, ImgPoint{ox, oy}), 1);
        }
        std::free(img.data);
        std::free(mask.data);
        std::free(weight.data);
    }
    Mat whole{}, holes{};
    ASSERT_EQ(multi_band_blender_blend(&b, &whole, 1), 1);
    ASSERT_EQ(MatReset(&holes, TW, TH, 1, 1), 1);
    for (size_t p = 0; p < labels.size(); ++p)
        if (labels[p] < 1) {
            holes.data[p] = 255;
            std::fill_n(whole.data + p * 3, 3, uint8_t{0});
        }
    ASSERT_EQ(inpaint(&whole, &holes, 3), 1);
    const std::vector<uint8_t> expected(whole.data, whole.data + whole.size);
    std::free(whole.data);
    std::free(holes.data);
    EXPECT_EQ(labels[size_t(130 + 91) * TW + 150 + 31], 0);  // the hole in photo 1
    EXPECT_NEAR(int(stored[(size_t(130 + 91) * TW + 150 + 31) * 3]), 50 + 7, 6);
    EXPECT_EQ(stored[(size_t(20) * TW + 20) * 3], 0);  // no ortho there
    EXPECT_TRUE(stored == expected);
}

}  // namespace
}  // namespace varelto::dem
