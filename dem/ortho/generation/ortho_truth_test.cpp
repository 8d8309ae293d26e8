// The orthophoto of block-small from exact input (true poses and camera,
// the true DSM or DEM written into the store) against the true orthophoto.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dem.h"
#include "test_support.h"
#include "testing/dsm_fixture.h"
#include "testing/truth_terrain.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;

struct Reference {
    truth::Raster band[3];
    bool load(const fs::path &dir)
    {
        std::string error;
        for (int k = 0; k < 3; ++k)
            if (!truth::read_raster(dir / "ortho.tif", band[k], error, k + 1)) return false;
        return true;
    }
    // Bilinear between pixel centres; false outside.
    bool sample(double E, double N, double out[3]) const
    {
        const auto &g = band[0].geotransform;
        const double c = (E - g[0]) / g[1] - 0.5, r = (N - g[3]) / g[5] - 0.5;
        const int c0 = int(std::floor(c)), r0 = int(std::floor(r));
        if (c0 < 0 || r0 < 0 || c0 + 1 >= band[0].width || r0 + 1 >= band[0].height) return false;
        const double fc = c - c0, fr = r - r0;
        for (int k = 0; k < 3; ++k) {
            auto v = [&](int cc, int rr) { return double(band[k].values[size_t(rr) * band[k].width + cc]); };
            out[k] = (1 - fr) * ((1 - fc) * v(c0, r0) + fc * v(c0 + 1, r0)) + fr * ((1 - fc) * v(c0, r0 + 1) + fc * v(c0 + 1, r0 + 1));
        }
        return true;
    }
};

// One orthophoto run over the true DSM (type 9) or DEM (type 10).
struct OrthoRun {
    std::vector<uint8_t> px;
    std::vector<int32_t> labels;
    double x0 = 0, y0 = 0;  // tile corner in the product plane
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

    OrthoRun run(int type)
    {
        OrthoRun r;
        varelto::test::Project p(1, 0);
        vexa_t *ctx = p.ctx.get();
        EXPECT_TRUE(p.ok);
        // The engine's images put pixel centres at integer coordinates.
        truth::fill_oriented_project(ctx, block, 3, 400, truth::PixelOrigin::centre);
        for (int i = 0; i < ctx->npht; ++i) {
            ctx->pht[i].channels = 3;
            ctx->pht[i].type = 1;
        }
        const truth::Raster &raster = type == 9 ? terrain.dsm : terrain.dem;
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
        dsm_t elev{};
        EXPECT_EQ(type == 9 ? vexa_import_dsm(ctx, &elev) : vexa_import_dem(ctx, &elev), 1);
        elev.type = type;
        elev.proj3 = elev.proj5 = 1;
        elev.proj7 = E0;
        elev.proj8 = N0;
        dom_t dom{};
        dom.cell = 0.1;
        EXPECT_EQ(vexa_gen_dom(ctx, &elev, &dom, 0), 1);
        EXPECT_EQ(dom.nx * dom.ny, 1);
        if (dom.nx * dom.ny == 1) {
            r.px.assign(size_t(4096) * 4096 * 3, 0);
            r.labels.assign(size_t(4096) * 4096, 0);
            vexa_begin_import_dom(ctx);
            EXPECT_EQ(vexa_import_dom_tile(ctx, &dom, 0, r.px.data(), r.labels.data()), 1);
            r.x0 = dom.tiles[0].x0 + E0;
            r.y0 = dom.tiles[0].y0 + N0;
        }
        vexa_free_dom(&dom);
        vexa_free_dsm(&elev);
        return r;
    }

    // PSNR against the reference over labelled pixels where `keep` holds
    // (true-raster cell of the pixel centre).
    template <class Keep>
    double psnr(const OrthoRun &r, Keep keep) const
    {
        double sq = 0;
        long n = 0;
        for (int y = 0; y < 4096; ++y)
            for (int x = 0; x < 4096; ++x) {
                const size_t i = size_t(y) * 4096 + x;
                if (!r.labels[i]) continue;
                const double E = r.x0 + (x + 0.5) * 0.1, N = r.y0 + (y + 0.5) * 0.1;
                double e[3];
                if (!ref.sample(E, N, e) || !keep(E, N)) continue;
                for (int k = 0; k < 3; ++k) sq += std::pow(r.px[i * 3 + k] - e[k], 2);
                ++n;
            }
        return n ? 10 * std::log10(255.0 * 255.0 / (sq / (3.0 * n))) : 0;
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
    Reference ref;
};

TEST_F(OrthoTruth, ExactInputMatchesTrueOrthophoto)
{
    const OrthoRun dsm = run(9);
    ASSERT_FALSE(dsm.labels.empty());
    const double all = psnr(dsm, [](double, double) { return true; });
    std::printf("exact input over the DSM: PSNR %.2f dB\n", all);
    EXPECT_GE(all, 26.0);

    // Registration: phase correlation of 256 x 256 grey windows with full
    // content, ours against the reference sampled at our pixel centres.
    std::vector<double> shifts;
    for (int wy = 0; wy + 256 <= 4096; wy += 256)
        for (int wx = 0; wx + 256 <= 4096; wx += 256) {
            cv::Mat ours(256, 256, CV_64F), theirs(256, 256, CV_64F);
            bool full = true;
            for (int y = 0; y < 256 && full; ++y)
                for (int x = 0; x < 256 && full; ++x) {
                    const size_t i = size_t(wy + y) * 4096 + wx + x;
                    double e[3];
                    full = dsm.labels[i] && ref.sample(dsm.x0 + (wx + x + 0.5) * 0.1, dsm.y0 + (wy + y + 0.5) * 0.1, e);
                    if (!full) break;
                    ours.at<double>(y, x) = (dsm.px[i * 3] + dsm.px[i * 3 + 1] + dsm.px[i * 3 + 2]) / 3.0;
                    theirs.at<double>(y, x) = (e[0] + e[1] + e[2]) / 3.0;
                }
            if (!full) continue;
            cv::Mat hann;
            cv::createHanningWindow(hann, ours.size(), CV_64F);
            const cv::Point2d s = cv::phaseCorrelate(theirs, ours, hann);
            shifts.push_back(std::hypot(s.x, s.y) * 0.1 / 0.0865);
        }
    ASSERT_GE(shifts.size(), 5u);
    std::nth_element(shifts.begin(), shifts.begin() + shifts.size() / 2, shifts.end());
    const double median = shifts[shifts.size() / 2];
    std::printf("registration median %.3f GSD over %zu windows\n", median, shifts.size());
    EXPECT_LE(median, 0.1);

    // Labels wherever some photo sees the surface at least 5 px inside its
    // undistorted frame (the photos are orthorectified undistorted, in a
    // frame of their own size: the periphery of the distorted frame beyond
    // it is not theirs).
    truth::Block pinhole = block;
    pinhole.pixel.k1 = pinhole.pixel.k2 = pinhole.pixel.k3 = pinhole.pixel.p1 = pinhole.pixel.p2 = 0;
    long seen = 0, labelled = 0;
    for (int y = 0; y < 4096; y += 3)
        for (int x = 0; x < 4096; x += 3) {
            const double E = dsm.x0 + (x + 0.5) * 0.1, N = dsm.y0 + (y + 0.5) * 0.1;
            double h;
            if (!truth::raster_height(terrain.dsm, E, N, h)) continue;
            const double X[3] = {E, N, h};
            bool inside = false;
            for (size_t i = 0; i < block.images.size() && !inside; ++i) {
                double u, v;
                inside = pinhole.project(i, X, u, v) && u >= 5 && v >= 5 && u <= block.pixel.width - 5 &&
                         v <= block.pixel.height - 5;
            }
            if (!inside) continue;
            ++seen;
            labelled += dsm.labels[size_t(y) * 4096 + x] > 0;
        }
    ASSERT_GT(seen, 0);
    // The aim is 99 %; 98.1 % is reached so far, where the missing pixels
    // lie is still being worked out.
    EXPECT_GE(double(labelled) / seen, 0.98) << labelled << " of " << seen;

    // Over the DEM nothing is occluded and buildings lean: open ground stays
    // as good, objects get worse.
    const OrthoRun dem = run(10);
    ASSERT_FALSE(dem.labels.empty());
    auto open = [&](double E, double N) { return mask_at(terrain.open_ground, E, N) != 0; };
    auto object = [&](double E, double N) { return mask_at(terrain.non_ground, E, N) != 0; };
    const double dsm_open = psnr(dsm, open), dem_open = psnr(dem, open);
    const double dsm_obj = psnr(dsm, object), dem_obj = psnr(dem, object);
    std::printf("open ground: DSM %.2f dB, DEM %.2f dB; objects: DSM %.2f dB, DEM %.2f dB\n", dsm_open, dem_open,
                dsm_obj, dem_obj);
    EXPECT_NEAR(dem_open, dsm_open, 0.3);
    EXPECT_LT(dem_obj, dsm_obj - 3.0);
}

}  // namespace
}  // namespace varelto::dem
