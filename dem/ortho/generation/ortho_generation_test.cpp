#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dem.h"
#include "ortho/gain/ortho_gain.h"
#include "ortho/generation/ortho_generation.h"
#include "testing/dom_geotiff.h"
#include "testing/ortho_block.h"
#include "testing/progress_hook.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

using test::OrthoBlock;
using test::OrthoScene;

// Four photos over the scene, 8 m and 6 m apart, photo 2 optionally darker.
std::vector<OrthoBlock::Shot> four_shots(double gain2 = 1.0)
{
    return {{-4, -3, 1.0}, {4, -3, gain2}, {-4, 3, 1.0}, {4, 3, 1.0}};
}

// The stored tile 0: pixels and labels.
struct StoredTile {
    StoredTile(vexa_t *ctx, dom_t &dom) : px(size_t(4096) * 4096 * 3), labels(size_t(4096) * 4096)
    {
        vexa_begin_import_dom(ctx);
        vexa_begin_import_single_dom(ctx);
        ok = vexa_import_dom_tile(ctx, &dom, 0, px.data(), labels.data()) == 1;
        x0 = dom.tiles[0].x0;
        y0 = dom.tiles[0].y0;
        cell = dom.cell;
    }
    size_t index(double x, double y) const
    {
        return size_t(std::floor((y - y0) / cell)) * 4096 + size_t(std::floor((x - x0) / cell));
    }
    int label(double x, double y) const { return labels[index(x, y)]; }
    std::vector<uint8_t> px;
    std::vector<int32_t> labels;
    double x0 = 0, y0 = 0, cell = 0;
    bool ok = false;
};

// The whole road on a small block with a building: the grid is centred on
// the model's extent, every photo gets its ortho, the mosaic shows the scene
// (ground and roof) at the pixel centres, and the ground that the building
// hides from the nearest photo is labelled and filled from another one.
TEST(OrthoGeneration, MosaicOfSyntheticBlock)
{
    const test::Box box{-2.5, -2.0, -4.5, -1.5, 8.0};
    OrthoBlock b(four_shots(), &box);
    ASSERT_TRUE(b.ok);
    ASSERT_EQ(vexa_gen_dom(b.ctx(), &b.elev, &b.dom, 0), 1);
    EXPECT_EQ(b.dom.nx, 1);
    EXPECT_EQ(b.dom.ny, 1);
    EXPECT_EQ(b.dom.channels, 3);
    EXPECT_EQ(b.dom.type, 1);
    // Valid cells from -20 to 19.9 (lower-left corners) centred in 409.6 m,
    // the origin moved down to a whole multiple of the cell.
    for (const double origin : {b.dom.x0, b.dom.y0}) {
        const double centred = -20 - (409.6 - 39.9) / 2;
        EXPECT_LE(origin, centred);
        EXPECT_GT(origin, centred - 0.1);
        EXPECT_NEAR(origin / 0.1, std::round(origin / 0.1), 1e-6);
    }
    ASSERT_EQ(b.dom.nsdom, 4);
    StoredTile t(b.ctx(), b.dom);
    for (int k = 0; k < 4; ++k) EXPECT_GT(vexa_sdom_generated(b.ctx(), &b.dom, k), 0) << k;

    ASSERT_TRUE(t.ok);
    double sq = 0;
    long content = 0;
    for (double y = -8.45; y < 8.5; y += 0.1)
        for (double x = -11.45; x < 11.5; x += 0.1) {
            const size_t i = t.index(x, y);
            if (!t.labels[i]) continue;
            ++content;
            const auto e = b.scene.with_box && box.inside(x, y) ? OrthoScene::roof(x, y) : OrthoScene::ground(x, y);
            for (int c = 0; c < 3; ++c) sq += std::pow(t.px[i * 3 + c] - e[c], 2);
        }
    // The footprints cover 23 x 17 m less 5-pixel margins.
    EXPECT_GT(content, 0.9 * 230 * 170);
    const double psnr = 10 * std::log10(255.0 * 255.0 / (sq / (3.0 * content)));
    EXPECT_GT(psnr, 30.0);
    // Nearest centre; the ground east of the building is hidden from photo 1.
    EXPECT_EQ(t.label(-4, -3), 1);
    EXPECT_EQ(t.label(4, 3), 4);
    EXPECT_EQ(t.label(-3, 2), 3);
    for (auto xy : {std::array<double, 2>{-1.5, -3.0}, {-1.2, -2.6}, {-1.0, -3.4}}) {
        EXPECT_EQ(t.label(xy[0], xy[1]), 2) << xy[0] << ", " << xy[1];
        // Ground, not the roof smeared over it (the blend's coarse bands
        // still carry some of photo 1's empty hole next to it).
        const auto e = OrthoScene::ground(xy[0], xy[1]);
        EXPECT_NEAR(t.px[t.index(xy[0], xy[1]) * 3], e[0], 20) << xy[0] << ", " << xy[1];
    }
    // Outside every footprint: no label, no colour.
    EXPECT_EQ(t.label(15, 15), 0);
    EXPECT_EQ(t.px[t.index(15, 15) * 3], 0);

    // As a north-up GeoTIFF: the project's SRS, the DOM's geotransform,
    // rows flipped.
    std::snprintf(b.ctx()->projcfg.args, sizeof b.ctx()->projcfg.args, "EPSG:32632");
    const std::string tif = b.p.dir.file("dom.tif");
    std::string error;
    ASSERT_TRUE(test::write_dom_geotiff(b.ctx(), &b.dom, tif, error)) << error;
    truth::Raster green;
    ASSERT_TRUE(truth::read_raster(tif, green, error, 2)) << error;
    const double gt[6] = {b.dom.x0, 0.1, 0, b.dom.y0 + 4096 * 0.1, 0, -0.1};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(green.geotransform[k], gt[k], 1e-6) << k;
    const size_t at = t.index(-4, -3);
    EXPECT_EQ(green.values[size_t(4095 - at / 4096) * 4096 + at % 4096], t.px[at * 3 + 1]);
    GDALDatasetH ds = GDALOpen(tif.c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReferenceH file_srs = OSRNewSpatialReference(GDALGetProjectionRef(ds)), utm = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(utm, 32632);
    EXPECT_TRUE(OSRIsSame(file_srs, utm));
    OSRDestroySpatialReference(file_srs);
    OSRDestroySpatialReference(utm);
    GDALClose(ds);
}

// Every mosaic pixel shows the photo pixel that its ground point projects
// to, wherever the DSM's grid starts: the photos are noise, so a mosaic
// moved by a fraction of a cell picks neighbouring photo pixels and shows
// other values. Flat ground at height 0, nadir photos from 20 m with a
// 0.1 m ground pixel, projection centres off the DOM's cell centres by
// 2-3 cm (no rounding ties); gains off. Checked away from seams and from
// the edge of the content (20 pixels), where blending leaves one photo.
TEST(OrthoGeneration, MosaicPixelsShowTheirGroundWhereverTheModelStarts)
{
    const std::vector<OrthoBlock::Shot> shots = {{-4.02, -3.03, 1}, {3.97, -2.98, 1}, {-3.98, 3.02, 1}, {4.03, 2.97, 1}};
    const std::array<double, 2> origins[] = {{-20, -20}, {-19.97, -20.04}};
    for (const auto &origin : origins) {
        SCOPED_TRACE(testing::Message() << "DSM from (" << origin[0] << ", " << origin[1] << ")");
        OrthoBlock b(shots, nullptr, 3, 1, origin);
        ASSERT_TRUE(b.ok);
        const int W = OrthoScene::kWidth, H = OrthoScene::kHeight;
        std::vector<std::vector<uint8_t>> noise(shots.size());
        for (size_t k = 0; k < shots.size(); ++k) {
            Mat m{};
            ASSERT_TRUE(MatReset(&m, W, H, 3, 1));
            for (int at = 0; at < W * H * 3; ++at) m.data[at] = static_cast<uint8_t>(vexa_rand() & 255);
            noise[k].assign(m.data, m.data + size_t(W) * H * 3);
            ASSERT_EQ(vexa_save_image(&m, b.ctx()->pht[k].path), 1);
            std::free(m.data);
        }
        ASSERT_EQ(vexa_gen_dom(b.ctx(), &b.elev, &b.dom, 0), 1);
        StoredTile t(b.ctx(), b.dom);
        ASSERT_TRUE(t.ok);
        long checked = 0, shown = 0;
        const int R = 20;
        for (int y = R; y < 4096 - R; ++y)
            for (int x = R; x < 4096 - R; ++x) {
                const int32_t l = t.labels[size_t(y) * 4096 + x];
                if (l < 1) continue;
                bool inside = true;
                for (int dy = -R; dy <= R && inside; dy += R)
                    for (int dx = -R; dx <= R && inside; dx += R) inside = t.labels[size_t(y + dy) * 4096 + x + dx] == l;
                if (!inside) continue;
                const auto &shot = shots[size_t(l - 1)];
                const double E = t.x0 + (x + 0.5) * t.cell, N = t.y0 + (y + 0.5) * t.cell;
                const int u = int(std::lround((E - shot.x) * 10 + W / 2)), v = int(std::lround(H / 2 - (N - shot.y) * 10));
                ASSERT_TRUE(u >= 0 && u < W && v >= 0 && v < H) << u << ", " << v;
                const uint8_t *want = &noise[size_t(l - 1)][(size_t(v) * W + u) * 3];
                const uint8_t *got = &t.px[(size_t(y) * 4096 + x) * 3];
                ++checked;
                shown += std::abs(got[0] - want[0]) <= 2 && std::abs(got[1] - want[1]) <= 2 && std::abs(got[2] - want[2]) <= 2;
            }
        ASSERT_GT(checked, 10000);
        EXPECT_GE(double(shown) / checked, 0.99) << shown << " of " << checked;
    }
}

// A photo whose file holds another size is skipped: no ortho, no label.
TEST(OrthoGeneration, SkipsPhotoFileOfAnotherSize)
{
    OrthoBlock b(four_shots());
    ASSERT_TRUE(b.ok);
    Mat small{};
    MatReset(&small, 80, 60, 3, 1);
    ASSERT_EQ(vexa_save_image(&small, b.ctx()->pht[2].path), 1);
    std::free(small.data);
    ASSERT_EQ(vexa_gen_dom(b.ctx(), &b.elev, &b.dom, 0), 1);
    ASSERT_EQ(b.dom.nsdom, 4);
    StoredTile t(b.ctx(), b.dom);
    EXPECT_EQ(vexa_sdom_generated(b.ctx(), &b.dom, 2), 0);
    EXPECT_GT(vexa_sdom_generated(b.ctx(), &b.dom, 1), 0);
    EXPECT_EQ(b.dom.sdom[2].nx, 0);
    ASSERT_TRUE(t.ok);
    for (int32_t l : t.labels) ASSERT_NE(l, 3);
    EXPECT_EQ(t.label(4, 3), 4);
}

// Every photo skipped (each file holds another size): no orthophoto, a
// failure that says why, in the progress record too.
TEST(OrthoGeneration, EveryPhotoSkippedIsAFailure)
{
    OrthoBlock b(four_shots());
    ASSERT_TRUE(b.ok);
    Mat small{};
    MatReset(&small, 80, 60, 3, 1);
    for (int k = 0; k < b.ctx()->npht; ++k) ASSERT_EQ(vexa_save_image(&small, b.ctx()->pht[k].path), 1);
    std::free(small.data);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_gen_dom(b.ctx(), &b.elev, &b.dom, 1), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("orthophoto not made: no photo could be projected"), std::string::npos) << err;
    vexa_prog_t prog{};
    vexa_get_prog(b.ctx(), &prog);
    EXPECT_NE(std::string(prog.msg).find("no photo could be projected"), std::string::npos) << prog.msg;
}

// The single orthos as stored, in their own channels and sample size, each
// followed by its mask; empty for an ortho without a stored row.
std::vector<std::vector<uint8_t>> stored_orthos(vexa_t *ctx, dom_t &dom)
{
    std::vector<std::vector<uint8_t>> out(size_t(dom.nsdom));
    vexa_begin_import_single_dom(ctx);
    for (int k = 0; k < dom.nsdom; ++k) {
        const single_dom_t &s = dom.sdom[k];
        const size_t pixels = size_t(s.nx) * s.ny * s.channels * s.type;
        out[k].assign(pixels + size_t(s.nx) * s.ny, 0);
        if (vexa_import_single_dom(ctx, &dom, k, out[k].data(), out[k].data() + pixels) != 1) out[k].clear();
    }
    vexa_end_import_single_dom(ctx);
    return out;
}

// Exposure compensation rewrites the single orthos only for 8-bit colour
// DOMs without harmonised photos and with the gain flag set: otherwise
// every stored ortho stays as made (photo 2 is 20 % darker, so gains would
// change it). The first row shows that the comparison sees the gains.
TEST(OrthoGeneration, GainsLeaveOrthosAsMadeUnlessApplicable)
{
    const struct {
        const char *what;
        int gain, channels, depth;
        bool harmonised, identical;
    } cases[] = {
        {"8-bit colour with gains", 1, 3, 1, false, false},
        {"gain flag 0", 0, 3, 1, false, true},
        {"grey photos", 1, 1, 1, false, true},
        {"16-bit photos", 1, 3, 2, false, true},
        // A gain of 1.0002 counts as harmonisation but leaves every 8-bit
        // sample as it was.
        {"harmonised photos", 1, 3, 1, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OrthoBlock made(four_shots(0.8), nullptr, c.channels, c.depth);
        ASSERT_TRUE(made.ok);
        ASSERT_EQ(vexa_gen_dom_info(made.ctx(), &made.elev, &made.dom), 1);
        ASSERT_EQ(made.dom.channels, c.channels);
        ASSERT_EQ(made.dom.type, c.depth);
        const double ro[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        vexa_select_dommap(made.ctx(), &made.dom, ro);
        ASSERT_EQ(vexa_export_dom(made.ctx(), &made.dom), 1);
        vexa_single_dom(made.ctx(), &made.dom, &made.elev, ro);
        const auto plain = stored_orthos(made.ctx(), made.dom);

        OrthoBlock b(four_shots(0.8), nullptr, c.channels, c.depth);
        ASSERT_TRUE(b.ok);
        if (c.harmonised) b.ctx()->pht[0].a1 = 1.0002f;
        ASSERT_EQ(vexa_gen_dom(b.ctx(), &b.elev, &b.dom, c.gain), 1);
        const auto after = stored_orthos(b.ctx(), b.dom);
        ASSERT_EQ(after.size(), 4u);
        ASSERT_EQ(after.size(), plain.size());
        int same = 0;
        for (size_t k = 0; k < after.size(); ++k) {
            ASSERT_FALSE(after[k].empty());
            same += after[k] == plain[k];
        }
        EXPECT_EQ(same, c.identical ? 4 : 0);
    }
}

// The single orthos held in memory between the passes make the same
// product as every pass reading them from the store (budget 0): the same
// tiles, labels and stored single orthos, with all or some held, gains on
// (rewritten in place) or off (16-bit samples). Photo 2 is
// darker, so the gains change every ortho; with a budget of about one and
// a half orthos some passes mix held and stored ones.
TEST(OrthoGeneration, OrthosHeldInMemoryMakeTheSameProductAsStoredOnes)
{
    struct Product {
        std::vector<uint8_t> px;
        std::vector<int32_t> labels;
        std::vector<std::vector<uint8_t>> orthos;
    };
    auto make = [](int gain, int depth, size_t budget, Product &out) {
        OrthoBlock b(four_shots(0.8), nullptr, 3, depth);
        ASSERT_TRUE(b.ok);
        ASSERT_EQ(gen_dom(b.ctx(), &b.elev, &b.dom, gain, budget), 1);
        ASSERT_EQ(b.dom.nx * b.dom.ny, 1);
        out.px.assign(size_t(4096) * 4096 * 3 * depth, 0);
        out.labels.assign(size_t(4096) * 4096, 0);
        vexa_begin_import_dom(b.ctx());
        ASSERT_EQ(vexa_import_dom_tile(b.ctx(), &b.dom, 0, out.px.data(), out.labels.data()), 1);
        vexa_end_import_dom(b.ctx());
        out.orthos = stored_orthos(b.ctx(), b.dom);
    };
    const size_t all = size_t(1) << 30, partial = 1;
    const struct {
        int gain, depth;
        size_t budget;
    } cases[] = {{1, 1, all}, {1, 1, partial}, {0, 2, all}};
    for (const auto &c : cases) {
        SCOPED_TRACE("gain " + std::to_string(c.gain) + ", depth " + std::to_string(c.depth));
        Product stored, held;
        make(c.gain, c.depth, 0, stored);
        ASSERT_EQ(stored.orthos.size(), 4u);
        const size_t one = stored.orthos[0].size() / (3 * c.depth) * (3 * c.depth + 1);
        make(c.gain, c.depth, c.budget == partial ? one * 3 / 2 : c.budget, held);
        EXPECT_GT(std::count_if(stored.labels.begin(), stored.labels.end(), [](int32_t v) { return v > 0; }), 30000);
        EXPECT_TRUE(held.labels == stored.labels);
        EXPECT_TRUE(held.px == stored.px);
        EXPECT_TRUE(held.orthos == stored.orthos);
    }
}

// With gains, the orthos held in memory are stored once, corrected, by the
// exposure correction. A job cancelled before that correction or during its
// writes still leaves every ortho stored with its mask: as made where the
// correction did not reach it, corrected where it did.
TEST(OrthoGeneration, CancelledCorrectionLeavesEveryOrthoStored)
{
    OrthoBlock made(four_shots(0.8));
    ASSERT_TRUE(made.ok);
    ASSERT_EQ(vexa_gen_dom_info(made.ctx(), &made.elev, &made.dom), 1);
    const double ro[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    vexa_select_dommap(made.ctx(), &made.dom, ro);
    ASSERT_EQ(vexa_export_dom(made.ctx(), &made.dom), 1);
    vexa_single_dom(made.ctx(), &made.dom, &made.elev, ro);
    const auto plain = stored_orthos(made.ctx(), made.dom);
    OrthoBlock full(four_shots(0.8));
    ASSERT_TRUE(full.ok);
    ASSERT_EQ(gen_dom(full.ctx(), &full.elev, &full.dom, 1, size_t(1) << 30), 1);
    const auto corrected = stored_orthos(full.ctx(), full.dom);
    ASSERT_EQ(plain.size(), 4u);
    ASSERT_EQ(corrected.size(), 4u);

    // Cancelled when the correction begins, and at its first write (its
    // steps: four of statistics, then one per ortho written).
    for (const int at_step : {0, 5}) {
        SCOPED_TRACE("cancelled at step " + std::to_string(at_step) + " of the correction");
        OrthoBlock b(four_shots(0.8));
        ASSERT_TRUE(b.ok);
        int steps = 0;
        test::ProgressHook hook;
        hook.on_begin = [&](vexa_t *c) {
            if (test::ProgressHook::in_phase(c, "Exposure compensation")) {
                steps = 0;
                if (at_step == 0) c->prog.cancel = 1;
            }
        };
        hook.on_step = [&](vexa_t *c) {
            if (test::ProgressHook::in_phase(c, "Exposure compensation") && ++steps == at_step) c->prog.cancel = 1;
        };
        gen_dom(b.ctx(), &b.elev, &b.dom, 1, size_t(1) << 30);
        const auto after = stored_orthos(b.ctx(), b.dom);
        ASSERT_EQ(after.size(), 4u);
        int as_made = 0, as_corrected = 0;
        for (size_t k = 0; k < after.size(); ++k) {
            ASSERT_FALSE(after[k].empty()) << k;
            as_made += after[k] == plain[k];
            as_corrected += after[k] == corrected[k];
        }
        EXPECT_EQ(as_made + as_corrected, 4);
        if (at_step == 0) {
            EXPECT_EQ(as_made, 4);
        } else {
            EXPECT_GE(as_corrected, 1);
        }
    }
}

// Photos tilted more than 60 degrees from the plane normal, or not
// oriented, get no single ortho; the others are sorted by id with their
// rotation and centre in the product frame.
TEST(OrthoGeneration, SelectsPhotosWithinSixtyDegrees)
{
    varelto::test::Context ctx;
    const double pi = std::acos(-1.0);
    const struct {
        double phi;
        int scale;
        bool kept;
    } cases[] = {{0.2, 1, true}, {0.0, 1, true}, {59.0, 1, true}, {61.0, 1, false}, {0.0, 0, false}, {-30, 1, true}};
    for (const auto &c : cases) {
        pht_t ph{};
        ph.scale = c.scale;
        ph.ori = exori_t{100, 200, 50, c.phi * pi / 180, 0, 0, 0};
        vexa_insert_pht(ctx.get(), &ph);
    }
    dom_t dom{};
    dom.cell = 0.5;
    dom.channels = 3;
    dom.type = 1;
    double ro[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 90, 150, 10};
    vexa_select_dommap(ctx.get(), &dom, ro);
    ASSERT_EQ(dom.nsdom, 4);
    const int ids[] = {1, 2, 3, 6};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(dom.sdom[k].id, ids[k]);
        EXPECT_EQ(dom.sdom[k].cell, 0.5);
        EXPECT_NEAR(dom.sdom[k].centre[0], 10, 1e-12);
        EXPECT_NEAR(dom.sdom[k].centre[1], 50, 1e-12);
        EXPECT_NEAR(dom.sdom[k].centre[2], 40, 1e-12);
    }
    EXPECT_NEAR(dom.sdom[1].rotation[8], 1.0, 1e-12);
    vexa_free_dom(&dom);
}

// Colour harmonisation counts only with three usable gain/bias pairs of
// which one differs from the identity.
TEST(OrthoGeneration, HarmonisationTest)
{
    const struct {
        float a[3], b[3];
        int carries;
    } cases[] = {{{1, 1, 1}, {0, 0, 0}, 0},        {{1.1f, 1, 1}, {0, 0, 0}, 1},   {{1, 1, 1}, {0, 0, 5}, 1},
                 {{5, 1, 1}, {0, 0, 0}, 0},        {{1.2f, 1, 1}, {0, 0, 101}, 0}, {{NAN, 1.2f, 1}, {0, 0, 0}, 0},
                 {{1.00005f, 1, 1}, {0, 0, 0}, 0}, {{0.25f, 4, 1}, {-100, 100, 0}, 1}};
    for (const auto &c : cases) {
        varelto::test::Context ctx;
        pht_t ph{};
        ph.a1 = c.a[0], ph.a2 = c.a[1], ph.a3 = c.a[2];
        ph.hb1 = c.b[0], ph.hb2 = c.b[1], ph.hb3 = c.b[2];
        const int id = vexa_insert_pht(ctx.get(), &ph);
        dom_t dom{};
        dom.nsdom = 2;
        dom.sdom = static_cast<single_dom_t *>(safe_calloc(2, sizeof(single_dom_t)));
        dom.sdom[0].id = 99;  // no such photo: skipped
        dom.sdom[1].id = id;
        EXPECT_EQ(vexa_dom_has_color_harmonization(ctx.get(), &dom), c.carries) << c.a[0] << " " << c.b[2];
        vexa_free_dom(&dom);
    }
    EXPECT_EQ(vexa_dom_has_color_harmonization(nullptr, nullptr), 0);
}

}  // namespace
}  // namespace varelto::dem
