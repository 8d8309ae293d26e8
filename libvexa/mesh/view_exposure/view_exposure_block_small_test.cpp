// The exposure solve on block-small with exposures of our own: every photo
// rewritten as PNG with seeded per-channel gains and biases, tie points at
// the true surface points through the true cameras.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/store.h"
#include "vexa/tinstore.h"

namespace varelto::mvs::exposure_test {
namespace {

double median(std::vector<double> v)
{
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Photo i's own exposure per channel: the median ratio of its pixels to
// ortho.tif on open ground (surface within 5 cm of the terrain) inside the
// central 30 % of the frame (in each direction), through the true camera.
std::array<double, 3> own_exposure(const truth::Surface &s, const truth::Raster (&ortho)[3], size_t i,
                                   const Mat &photo)
{
    const double W = photo.width, H = photo.height;
    const double lo_u = 0.35 * W, hi_u = 0.65 * W, lo_v = 0.35 * H, hi_v = 0.65 * H;
    double minE = 1e300, maxE = -1e300, minN = 1e300, maxN = -1e300;
    for (double u : {lo_u, hi_u})
        for (double v : {lo_v, hi_v}) {
            double X[3];
            if (!truth::ray_to_surface(s.block, i, u, v, s.dsm, X)) continue;
            minE = std::min(minE, X[0]), maxE = std::max(maxE, X[0]);
            minN = std::min(minN, X[1]), maxN = std::max(maxN, X[1]);
        }
    std::vector<double> ratio[3];
    const auto &gt = ortho[0].geotransform;
    for (double N = minN - 2; N <= maxN + 2; N += 0.2)
        for (double E = minE - 2; E <= maxE + 2; E += 0.2) {
            double hs = 0, ht = 0;
            if (!truth::raster_height(s.dsm, E, N, hs) || !truth::raster_height(s.dem, E, N, ht) || hs - ht > 0.05)
                continue;
            const double X[3] = {E, N, hs};
            double u = 0, v = 0;
            if (!s.block.project(i, X, u, v) || u < lo_u || u >= hi_u || v < lo_v || v >= hi_v) continue;
            const long col = std::lround(std::floor((E - gt[0]) / gt[1]));
            const long row = std::lround(std::floor((N - gt[3]) / gt[5]));
            if (col < 0 || row < 0 || col >= ortho[0].width || row >= ortho[0].height) continue;
            const uint8_t *px = photo.data + (static_cast<long>(v) * photo.width + static_cast<long>(u)) * 3;
            for (int c = 0; c < 3; ++c) {
                const double o = ortho[c].values[static_cast<size_t>(row * ortho[c].width + col)];
                if (o < 20 || px[c] < 10 || px[c] > 245) continue;
                ratio[c].push_back(px[c] / o);
            }
        }
    return {median(ratio[0]), median(ratio[1]), median(ratio[2])};
}

TEST(ViewExposureBlockSmall, KnownGainsAreLevelled)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = varelto::test::shared_data_dir() / "block-small";
    truth::Surface surface;
    truth::Raster ortho[3];
    std::string error;
    ASSERT_TRUE(truth::load_surface(dir, surface, error)) << error;
    for (int b = 0; b < 3; ++b) ASSERT_TRUE(truth::read_raster(dir / "ortho.tif", ortho[b], error, b + 1)) << error;

    varelto::test::Project project(1, 0);
    ASSERT_TRUE(project.ok);
    vexa_t *ctx = project.ctx.get();
    ASSERT_GT(truth::fill_oriented_project(ctx, surface.block, 3, 16, truth::PixelOrigin::centre), 1000);
    const int n = ctx->npht;
    ASSERT_EQ(n, static_cast<int>(surface.block.images.size()));
    // Tie points are matched where the photos see the same thing: an
    // observation counts only where the ray through it meets the true
    // surface within 10 cm of the point.
    size_t kept = 0, dropped = 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        wpt_t &w = ctx->wpt[i];
        int out = 0;
        for (int k = 0; k < w.nxpt; ++k) {
            const xpt_t &x = w.xpt[k];
            const size_t image = static_cast<size_t>(x.iphoto - 1);
            double hit[3];
            const bool seen = truth::ray_to_surface(surface.block, image, x.u + 0.5, x.v + 0.5, surface.dsm, hit) &&
                              std::hypot(hit[0] - w.x, hit[1] - w.y, hit[2] - w.z) <= 0.1;
            if (seen) w.xpt[out++] = x;
            seen ? ++kept : ++dropped;
        }
        w.nxpt = out;
    }
    std::printf("observations: %zu seen, %zu hidden\n", kept, dropped);

    // Gains in [0.85, 1.15], biases in [-8, 8] per photo and channel.
    std::mt19937 rng(72);
    std::uniform_real_distribution<double> gain_of(0.85, 1.15), bias_of(-8, 8);
    std::vector<std::array<double, 3>> g(static_cast<size_t>(n)), b(static_cast<size_t>(n)), e(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        pht_t &p = ctx->pht[k];
        Mat m{};
        ASSERT_EQ(vexa_load_image(&m, p.path), 1) << p.path;
        ASSERT_EQ(m.channels, 3);
        ASSERT_EQ(m.depth, 1);
        e[k] = own_exposure(surface, ortho, static_cast<size_t>(k), m);
        uint8_t lut[3][256];
        for (int c = 0; c < 3; ++c) {
            g[k][c] = gain_of(rng);
            b[k][c] = bias_of(rng);
            for (int v = 0; v < 256; ++v)
                lut[c][v] = static_cast<uint8_t>(std::clamp(std::lround(g[k][c] * v + b[k][c]), 0L, 255L));
        }
        for (int32_t j = 0; j < m.size; ++j) m.data[j] = lut[j % 3][m.data[j]];
        const std::string png = project.dir.file("photo" + std::to_string(k + 1) + ".png");
        ASSERT_EQ(vexa_save_image(&m, png.c_str()), 1);
        vexa_free_image(&m);
        std::snprintf(p.path, sizeof p.path, "%s", png.c_str());
        p.a1 = p.a2 = p.a3 = 1;
    }

    testing::internal::CaptureStderr();
    const int result = vexa_solve_view_exposure(ctx, 1);
    const std::string log = testing::internal::GetCapturedStderr();
    std::printf("%s", log.c_str());
    ASSERT_EQ(result, 1);

    double train[2] = {0, 0}, holdout[2] = {0, 0};
    const size_t at = log.find("train_rms=");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(std::sscanf(log.c_str() + at, "train_rms=%lf->%lf holdout_rms=%lf->%lf", &train[0], &train[1],
                          &holdout[0], &holdout[1]),
              4);
    EXPECT_LE(train[1], 0.7 * train[0]);
    EXPECT_LE(holdout[1], 0.7 * holdout[0]);

    // What reaches the texture: a * (g * e * I) + a * b + beta. At the
    // scene's typical colour the photos agree: the spread over the photos
    // shrinks to a fifth or less (measured: about a tenth). The factor
    // a * g * e and the offset a * b + beta are printed on their own: the
    // prior's pull of every gain towards 1 weighs as much as the gain-only
    // evidence of colours this close together, so the solve levels the
    // photos mostly through the biases and leaves factor and offset apart
    // (measured: within 8 - 15 % and 10 - 17 levels of their medians).
    for (int c = 0; c < 3; ++c) {
        // The scene's typical colour (ortho.tif's median) as each photo
        // delivers it, before and after the correction.
        std::vector<double> sample;
        for (size_t j = 0; j < ortho[c].values.size(); j += 16) sample.push_back(ortho[c].values[j]);
        const double typical = median(sample);
        std::vector<double> factor, offset, before, own, seen_before, seen_after;
        for (int k = 0; k < n; ++k) {
            const pht_t &p = ctx->pht[k];
            const double a = c == 0 ? p.a1 : c == 1 ? p.a2 : p.a3;
            const double beta = c == 0 ? p.hb1 : c == 1 ? p.hb2 : p.hb3;
            factor.push_back(a * g[k][c] * e[k][c]);
            offset.push_back(a * b[k][c] + beta);
            before.push_back(g[k][c] * e[k][c]);
            own.push_back(e[k][c]);
            seen_before.push_back(g[k][c] * e[k][c] * typical + b[k][c]);
            seen_after.push_back(a * seen_before.back() + beta);
        }
        const double mf = median(factor), mo = median(offset), mb = median(before), me = median(own);
        double worst_factor = 0, worst_offset = 0, spread_before = 0, spread_own = 0;
        for (int k = 0; k < n; ++k) {
            worst_factor = std::max(worst_factor, std::fabs(factor[k] / mf - 1));
            worst_offset = std::max(worst_offset, std::fabs(offset[k] - mo));
            spread_before = std::max(spread_before, std::fabs(before[k] / mb - 1));
            spread_own = std::max(spread_own, std::fabs(own[k] / me - 1));
        }
        auto spread = [](const std::vector<double> &v) {
            return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
        };
        std::printf("channel %d: typical colour %.1f spread over %.2f levels before, %.2f after\n", c, typical,
                    spread(seen_before), spread(seen_after));
        EXPECT_LE(spread(seen_after), 0.2 * spread(seen_before)) << c;
        std::printf("channel %d: a*g*e within %.2f %% of its median (before: g*e within %.2f %%, e alone within "
                    "%.2f %%), a*b+beta within %.2f levels of its median\n",
                    c, 100 * worst_factor, 100 * spread_before, 100 * spread_own, worst_offset);
    }
    // The project holds what the records hold.
    SqliteDb db = project.project_db();
    for (int k = 0; k < n; ++k) {
        const pht_t &p = ctx->pht[k];
        const std::string row = " from photoharmo where id=" + std::to_string(p.id) + ";";
        EXPECT_EQ(varelto::test::query_double(db.get(), "select a1" + row), p.a1);
        EXPECT_EQ(varelto::test::query_double(db.get(), "select b3" + row), p.hb3);
    }
}

}  // namespace
}  // namespace varelto::mvs::exposure_test
