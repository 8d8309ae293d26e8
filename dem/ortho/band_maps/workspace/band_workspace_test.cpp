#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dem.h"
#include "testing/band_sources.h"

namespace varelto::dem {
namespace {

using test::DomSource;
using test::Workspace;

// Red from channel 0 of one orthophoto (two tile rows), nir from channel 1
// of another, shifted by whole pixels; a layer cell of two pixels.
TEST(BandWorkspace, NormalisedDifferenceCellForCell)
{
    const double cell = 0.1, x0 = 500000.3, y0 = 5300000.7;
    const int ox = 9, oy = 5;  // nir's origin in red's pixels
    DomSource red(x0, y0, cell, 1, 2, 70, 40, 3, 1, test::kUtm32Proj);
    DomSource nir(x0 + ox * cell, y0 + oy * cell, cell, 1, 1, 64, 60, 2, 1);
    ASSERT_TRUE(red.ok && nir.ok);
    Workspace w;
    ndvi_add_source(&w.ws, 0, 0, red.p.path.c_str());
    ndvi_add_source(&w.ws, 4, 1, nir.p.path.c_str());
    ASSERT_EQ(w.ws.nsource, 2);
    ASSERT_EQ(w.ws.sources[0]->dom.nx * w.ws.sources[0]->dom.ny, 2);
    ndvi_add_layer(&w.ws, "ndvi", "(nir-red)/(nir+red)", 65536);
    ndvi_layer_t *L = w.ws.layers[0];
    EXPECT_DOUBLE_EQ(L->cell, cell);
    ndvi_generate_layer(&w.ws, L, 2 * cell);

    // Expected: pixel (2c, 2r) of red and (2c - ox, 2r - oy) of nir; a 0
    // in either band is no data. The extent is red's, cropped at the end.
    const int W = 4096 / 2, H = 2 * 4096 / 2;
    std::vector<float> want(size_t(W) * H, 65536.f);
    int keep_w = 0, keep_h = 0;
    float lo = 1e6f, hi = -1e6f;
    int valid = 0;
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            const double rv = red.at(2 * c, 2 * r, 0), nv = nir.at(2 * c - ox, 2 * r - oy, 1);
            if (rv == 0 || nv == 0) continue;
            const float v = float((nv - rv) / (nv + rv));
            want[size_t(r) * W + c] = v;
            keep_w = std::max(keep_w, c + 1);
            keep_h = std::max(keep_h, r + 1);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            ++valid;
        }
    ASSERT_GT(valid, 100);
    EXPECT_EQ(L->x0, x0);
    EXPECT_EQ(L->y0, y0);
    EXPECT_EQ(L->cell, 2 * cell);
    ASSERT_EQ(L->width, keep_w);
    ASSERT_EQ(L->height, keep_h);
    EXPECT_EQ(L->raster.width, keep_w);
    EXPECT_EQ(L->raster.height, keep_h);
    // Leading no-data columns and rows (west of and south of nir) stay.
    EXPECT_EQ(L->raster.data[0], 65536.f);
    int mismatches = 0;
    for (int r = 0; r < keep_h; ++r)
        for (int c = 0; c < keep_w; ++c)
            mismatches += L->raster.data[size_t(r) * keep_w + c] != want[size_t(r) * W + c];
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(L->min, lo);
    EXPECT_EQ(L->max, hi);
    EXPECT_NEAR(L->area, valid * 0.04, valid * 0.04 * 1e-5);
    EXPECT_STREQ(L->proj, test::kUtm32Proj);  // the reference source's projection

    // Generating again at another cell replaces raster and extent.
    ndvi_generate_layer(&w.ws, L, 4 * cell);
    EXPECT_LT(L->width, keep_w);
    EXPECT_EQ(L->cell, 4 * cell);
}

TEST(BandWorkspace, SixteenBitSamplesAndEdgeCases)
{
    DomSource deep(100, 200, 0.5, 1, 1, 30, 20, 1, 2);
    DomSource fine(100, 200, 0.25, 1, 1, 8, 8, 3, 1);
    ASSERT_TRUE(deep.ok && fine.ok);
    Workspace w;
    ndvi_add_source(&w.ws, 4, 0, deep.p.path.c_str());
    ndvi_add_source(&w.ws, 0, 2, fine.p.path.c_str());

    // Unscaled 16-bit samples.
    ndvi_add_layer(&w.ws, "nir", "nir", -1);
    ndvi_layer_t *L = w.ws.layers[0];
    EXPECT_EQ(L->cell, 0.5);
    ndvi_generate_layer(&w.ws, L, 0.5);
    ASSERT_EQ(L->width, 30);
    ASSERT_EQ(L->height, 20);
    float top = 0;
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 30; ++c) {
            const unsigned v = deep.at(c, r, 0);
            ASSERT_EQ(L->raster.data[r * 30 + c], v ? float(v) : -1.f) << c << "," << r;
            top = std::max(top, float(v));
        }
    EXPECT_GT(top, 255.f);
    EXPECT_EQ(L->max, top);

    // The layer cell is the largest among the sources the formula names.
    ndvi_add_layer(&w.ws, "both", "nir-red", -1);
    EXPECT_EQ(w.ws.layers[1]->cell, 0.5);
    ndvi_add_layer(&w.ws, "red", "red*2", -1);
    EXPECT_EQ(w.ws.layers[2]->cell, 0.25);

    // No band name: the layer stays as it was.
    ndvi_add_layer(&w.ws, "const", "2*3", -1);
    ndvi_layer_t *K = w.ws.layers[3];
    ndvi_generate_layer(&w.ws, K, 0.5);
    EXPECT_EQ(K->width, 0);
    EXPECT_EQ(K->raster.data, nullptr);

    // A band without a source: an empty layer.
    ndvi_add_layer(&w.ws, "thermal", "thm*2", -1);
    ndvi_layer_t *T = w.ws.layers[4];
    ndvi_generate_layer(&w.ws, T, 0.5);
    EXPECT_EQ(T->width * T->height, 0);
    EXPECT_EQ(T->min, 1e6f);
    EXPECT_EQ(T->max, -1e6f);

    // An unreadable project still gives a source, without tiles.
    ndvi_add_source(&w.ws, 5, 0, "/nonexistent/site.qva");
    ASSERT_EQ(w.ws.nsource, 3);
    EXPECT_EQ(w.ws.sources[2]->dom.nx * w.ws.sources[2]->dom.ny, 0);
    ndvi_generate_layer(&w.ws, T, 0.5);
    EXPECT_EQ(T->width * T->height, 0);

    // Deleting a source keeps the order of the others.
    ndvi_delete_source(&w.ws, 0);
    ndvi_delete_source(&w.ws, 7);
    ASSERT_EQ(w.ws.nsource, 2);
    EXPECT_EQ(w.ws.sources[0]->band, 0);
    EXPECT_EQ(w.ws.sources[1]->band, 5);
    // The layer made from the deleted source keeps its raster.
    EXPECT_EQ(L->width, 30);
}

TEST(BandWorkspace, RefusalsNamesAndPalette)
{
    Workspace w;
    const std::string long_path(1024, 'a'), long_name(64, 'n');
    ndvi_add_source(&w.ws, 0, 0, long_path.c_str());
    ndvi_add_source(&w.ws, 6, 0, "/x.qva");
    EXPECT_EQ(w.ws.nsource, 0);
    ndvi_add_layer(&w.ws, long_name.c_str(), "nir", 0);
    ndvi_add_layer(&w.ws, "ok", long_path.c_str(), 0);
    EXPECT_EQ(w.ws.nlayer, 0);
    ndvi_add_layer(&w.ws, long_name.substr(1).c_str(), "nir", 0);
    EXPECT_EQ(w.ws.nlayer, 1);
    ndvi_delete_layer(&w.ws, 1);
    ndvi_delete_layer(&w.ws, -1);
    EXPECT_EQ(w.ws.nlayer, 1);

    const char *names[] = {"red", "gre", "blu", "reg", "nir", "thm"};
    for (int b = 0; b < 6; ++b) EXPECT_STREQ(ndvi_band_name(b), names[b]);
    EXPECT_EQ(ndvi_band_name(6), nullptr);
    EXPECT_EQ(ndvi_band_name(-1), nullptr);

    struct Probe {
        double x;
        uint8_t r, g, b;
    };
    const Probe probes[] = {{0.0, 0, 0, 255}, {0.125, 0, 127, 255}, {0.25, 0, 255, 255}, {0.625, 127, 255, 0},
                            {1.0, 255, 0, 0}, {1.5, 9, 9, 9},       {-0.1, 9, 9, 9}};
    for (const Probe &p : probes) {
        uint8_t rgb[3] = {9, 9, 9};
        ndvi_get_palette_color(&w.ws, p.x, rgb);
        EXPECT_EQ(rgb[0], p.r) << p.x;
        EXPECT_EQ(rgb[1], p.g) << p.x;
        EXPECT_EQ(rgb[2], p.b) << p.x;
    }
    ndvi_stop_t two[2] = {{-1.0, 10, 20, 30}, {1.0, 30, 40, 50}};
    const ndvi_palette_t pal{2, two};
    ndvi_set_palette(&w.ws, &pal);
    two[0].r = 0;  // copied, not referenced
    uint8_t rgb[3] = {};
    ndvi_get_palette_color(&w.ws, 0.0, rgb);
    EXPECT_EQ(rgb[0], 20);
    EXPECT_EQ(rgb[2], 40);
    const ndvi_palette_t one{1, two};
    ndvi_set_palette(&w.ws, &one);
    rgb[0] = 7;
    ndvi_get_palette_color(&w.ws, -1.0, rgb);
    EXPECT_EQ(rgb[0], 7);  // fewer than two stops: unchanged
}

TEST(BandWorkspace, DeletingALayerDropsWhatBelongsToIt)
{
    Workspace w;
    ndvi_layer_t *a = test::hand_layer(w.ws, {1, 2, 3, 4}, 2, 2);
    ndvi_layer_t *b = test::hand_layer(w.ws, {5, 6, 7, 8}, 2, 2);
    ASSERT_NE(ndvi_generate_map(&w.ws, a, 2, 0), 0);
    const double p[2] = {1.5, 1.5};
    EXPECT_EQ(ndvi_mask_magicstick(&w.ws, b, p, 10, 1), 1);
    ndvi_delete_layer(&w.ws, 1);  // b: mask and bound go, the class map stays
    EXPECT_EQ(w.ws.mask_layer, nullptr);
    EXPECT_EQ(w.ws.mask.data, nullptr);
    EXPECT_EQ(w.ws.bound.ncontour, 0);
    EXPECT_EQ(w.ws.map_layer, a);
    ndvi_delete_layer(&w.ws, 0);  // a: the class map goes
    EXPECT_EQ(w.ws.map_layer, nullptr);
    EXPECT_EQ(w.ws.map.data, nullptr);
    EXPECT_EQ(w.ws.classes, nullptr);
    EXPECT_EQ(w.ws.nclass, 0);
    EXPECT_EQ(w.ws.nlayer, 0);
    // Destroy, then the record is usable again.
    ndvi_destroy(&w.ws);
    ndvi_init(&w.ws);
    EXPECT_EQ(w.ws.nstop, 5);
}

}  // namespace
}  // namespace varelto::dem
