// The orthophoto of block-small from exact input (true poses and camera,
// the true DSM or DEM written into the store) against the true orthophoto.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "test_support.h"
#include "testing/dsm_fixture.h"
#include "testing/ortho_reference.h"
#include "testing/truth_ortho_project.h"
#include "testing/truth_terrain.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;

// One orthophoto run over the true DSM or DEM.
struct OrthoRun {
    std::vector<uint8_t> px;
    std::vector<int32_t> labels;
    double x0 = 0, y0 = 0;  // tile corner (E, N)

    test::OrthoView view() const { return {px.data(), labels.data(), 4096, 4096, x0, y0, 0.1}; }
};

class OrthoTruth : public ::testing::Test {
protected:
    void SetUp() override
    {
        VARELTO_REQUIRE_SHARED_DATA("block-small");
        dir = varelto::test::shared_data_dir() / "block-small";
        std::string error;
        ASSERT_TRUE(truth::load_block(dir, block, error)) << error;
        ASSERT_TRUE(terrain.load(dir));
        ASSERT_TRUE(ref.load(dir));
    }

    // The run over `raster`, the DSM (type 9) or the DEM (type 10).
    OrthoRun run(int type, const truth::Raster &raster)
    {
        OrthoRun r;
        varelto::test::Project p(1, 0);
        vexa_t *ctx = p.ctx.get();
        EXPECT_TRUE(p.ok);
        dsm_t elev{};
        test::fill_truth_ortho_project(ctx, block, type, raster, elev);
        dom_t dom{};
        dom.cell = 0.1;
        EXPECT_EQ(vexa_gen_dom(ctx, &elev, &dom, 0), 1);
        EXPECT_EQ(dom.nx * dom.ny, 1);
        if (dom.nx * dom.ny == 1) {
            r.px.assign(size_t(4096) * 4096 * 3, 0);
            r.labels.assign(size_t(4096) * 4096, 0);
            vexa_begin_import_dom(ctx);
            EXPECT_EQ(vexa_import_dom_tile(ctx, &dom, 0, r.px.data(), r.labels.data()), 1);
            r.x0 = dom.tiles[0].x0 + block.origin[0];
            r.y0 = dom.tiles[0].y0 + block.origin[1];
        }
        vexa_free_dom(&dom);
        vexa_free_dsm(&elev);
        return r;
    }

    // Mask value of the terrain masks (0.2 m grid) at (E, N).
    uint8_t mask_at(const std::vector<uint8_t> &m, double E, double N) const
    {
        const auto &g = terrain.dsm.geotransform;
        const int c = int((E - g[0]) / g[1]), r = int((N - g[3]) / g[5]);
        if (c < 0 || r < 0 || c >= terrain.w || r >= terrain.h) return 0;
        return m[size_t(r) * terrain.w + c];
    }

    fs::path dir;
    truth::Block block;
    test::TruthTerrain terrain;
    test::OrthoReference ref;
};

// Whether the surface point X sees the point C over the true DSM: no
// surface more than 5 cm above the straight line between them, walked at
// the DSM's cell until the line rises above the highest surface `top`.
bool clear_sight(const truth::Raster &dsm, double top, const double X[3], const std::array<double, 3> &C)
{
    const double run = std::hypot(C[0] - X[0], C[1] - X[1]), step = dsm.geotransform[1];
    for (double d = step; d < run; d += step) {
        const double f = d / run, z = X[2] + f * (C[2] - X[2]);
        if (z > top) break;
        double h;
        if (truth::raster_height(dsm, X[0] + f * (C[0] - X[0]), X[1] + f * (C[1] - X[1]), h) && h > z + 0.05) return false;
    }
    return true;
}

TEST_F(OrthoTruth, ExactInputMatchesTrueOrthophoto)
{
    const OrthoRun dsm = run(9, terrain.dsm);
    ASSERT_FALSE(dsm.labels.empty());
    const test::OrthoView view = dsm.view();
    const double all = ref.psnr(view, [](double, double) { return true; });
    std::printf("exact input over the DSM: PSNR %.2f dB\n", all);
    EXPECT_GE(all, 26.0);

    std::array<double, 2> mean{};
    const auto shifts = ref.shifts(view, 0.0865, &mean);
    ASSERT_GE(shifts.size(), 5u);
    const double median = test::quantile(shifts, 0.5);
    std::printf("registration median %.3f GSD over %zu windows, mean shift (%+.3f, %+.3f) GSD\n", median, shifts.size(),
                mean[0], mean[1]);
    EXPECT_LE(median, 0.1);

    // Labels wherever some photo sees the surface (nothing of the true DSM
    // in between) at least 5 px inside its frame, with the engine's margin
    // in the engine's pixel convention (centres at integers). The photos
    // are orthorectified undistorted, in a frame of their own size: the
    // periphery of the distorted frame beyond it is not theirs. Ground
    // hidden from every photo (behind trees and houses at the block's
    // edges, where all photos look from one side) is not seen.
    truth::Block pinhole = block;
    pinhole.pixel.k1 = pinhole.pixel.k2 = pinhole.pixel.k3 = pinhole.pixel.p1 = pinhole.pixel.p2 = 0;
    const double top = *std::max_element(terrain.dsm.values.begin(), terrain.dsm.values.end());
    const double W = block.pixel.width, H = block.pixel.height;
    long seen = 0, labelled = 0;
    for (int y = 0; y < 4096; y += 3)
        for (int x = 0; x < 4096; x += 3) {
            const double E = view.east(x), N = view.north(y);
            double h;
            if (!truth::raster_height(terrain.dsm, E, N, h)) continue;
            const double X[3] = {E, N, h};
            bool visible = false;
            for (size_t i = 0; i < block.images.size() && !visible; ++i) {
                double u, v;
                visible = pinhole.project(i, X, u, v) && u - 0.5 > 5 && v - 0.5 > 5 && u - 0.5 < W - 5 &&
                          v - 0.5 < H - 5 && clear_sight(terrain.dsm, top, X, block.images[i].centre);
            }
            if (!visible) continue;
            ++seen;
            labelled += dsm.labels[view.at(x, y)] > 0;
        }
    ASSERT_GT(seen, 0);
    std::printf("labels on %.2f %% of the %ld pixels seen\n", 100.0 * labelled / seen, seen);
    EXPECT_GE(double(labelled) / seen, 0.99) << labelled << " of " << seen;

    // Over the DEM nothing is occluded and buildings lean: open ground stays
    // as good, objects get worse. The DEM run covers 100 m x 100 m around
    // the village (its houses, trees and the fields around them), with all
    // photos; both runs are compared there.
    truth::Raster village = terrain.dem;
    village.has_nodata = true;
    village.nodata = -32768;
    const auto &g = village.geotransform;
    const double E0 = block.origin[0] + 8 - 50, N0 = block.origin[1] - 5 - 50;
    auto in_village = [&](double E, double N) { return E >= E0 && E < E0 + 100 && N >= N0 && N < N0 + 100; };
    for (int r = 0; r < village.height; ++r)
        for (int c = 0; c < village.width; ++c)
            if (!in_village(g[0] + (c + 0.5) * g[1], g[3] + (r + 0.5) * g[5]))
                village.values[size_t(r) * village.width + c] = float(village.nodata);
    const OrthoRun dem = run(10, village);
    ASSERT_FALSE(dem.labels.empty());
    auto open = [&](double E, double N) { return in_village(E, N) && mask_at(terrain.open_ground, E, N) != 0; };
    auto object = [&](double E, double N) { return in_village(E, N) && mask_at(terrain.non_ground, E, N) != 0; };
    const double dsm_open = ref.psnr(view, open), dem_open = ref.psnr(dem.view(), open);
    const double dsm_obj = ref.psnr(view, object), dem_obj = ref.psnr(dem.view(), object);
    std::printf("open ground: DSM %.2f dB, DEM %.2f dB; objects: DSM %.2f dB, DEM %.2f dB\n", dsm_open, dem_open,
                dsm_obj, dem_obj);
    EXPECT_NEAR(dem_open, dsm_open, 0.3);
    EXPECT_LT(dem_obj, dsm_obj - 3.0);
}

}  // namespace
}  // namespace varelto::dem
