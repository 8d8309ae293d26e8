// The exposure solve on block-medium (100 photos) with seeded gains in
// [0.85, 1.15] and biases in [-8, 8] per photo and channel, beside OpenCV's
// gain compensators of the stitching module (one gain per photo, and one per
// channel) fed the same photos projected onto dsm.tif at 0.5 m with their
// masks. Printed: the seconds of each, our time over the peer's, and the
// gain error: per channel the RMS over the photos of a * g / median - 1
// (the photos' own rendered exposure of +-2 % left in). Run it on one core
// (taskset -c 2) so that both use the same processor; the machine's load is
// printed beside the figures. Hand-run:
//   taskset -c 2 build/bench/libvexa/vexa_mesh_bench --benchmark_filter=ExposureAgainst
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace {

using namespace varelto;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// RMS over the photos of x / median(x) - 1.
double gain_error(std::vector<double> x)
{
    std::vector<double> sorted = x;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
    const double m = sorted[sorted.size() / 2];
    double sum = 0;
    for (double v : x) sum += (v / m - 1) * (v / m - 1);
    return std::sqrt(sum / static_cast<double>(x.size()));
}

void ExposureAgainstGainCompensator(benchmark::State &state)
{
    const auto dir = varelto::test::shared_data_dir() / "block-medium";
    truth::Surface surface;
    std::string error;
    if (!truth::load_surface(dir, surface, error)) {
        state.SkipWithError(("block-medium: " + error).c_str());
        return;
    }
    for (auto _ : state) {
        varelto::test::Project project(1, 0);
        vexa_t *ctx = project.ctx.get();
        truth::fill_oriented_project(ctx, surface.block, 3, 40, truth::PixelOrigin::centre);
        // Observations only where the photo sees the point.
        for (int i = 0; i < ctx->nwpt; ++i) {
            wpt_t &w = ctx->wpt[i];
            int out = 0;
            for (int k = 0; k < w.nxpt; ++k) {
                const xpt_t &x = w.xpt[k];
                double hit[3];
                if (truth::ray_to_surface(surface.block, static_cast<size_t>(x.iphoto - 1), x.u + 0.5, x.v + 0.5,
                                          surface.dsm, hit) &&
                    std::hypot(hit[0] - w.x, hit[1] - w.y, hit[2] - w.z) <= 0.1)
                    w.xpt[out++] = x;
            }
            w.nxpt = out;
        }
        const int n = ctx->npht;

        // The ortho grid at 0.5 m over the surface raster.
        const auto &gt = surface.dsm.geotransform;
        const double cell = 0.5;
        const double E0 = gt[0], N0 = gt[3];
        const int cols = static_cast<int>(surface.dsm.width * gt[1] / cell);
        const int rows = static_cast<int>(surface.dsm.height * -gt[5] / cell);

        std::mt19937 rng(72);
        std::uniform_real_distribution<double> gain_of(0.85, 1.15), bias_of(-8, 8);
        std::vector<std::array<double, 3>> g(static_cast<size_t>(n));
        std::vector<cv::Point> corners;
        std::vector<cv::UMat> images;
        std::vector<std::pair<cv::UMat, uchar>> masks;
        for (int k = 0; k < n; ++k) {
            pht_t &p = ctx->pht[k];
            Mat m{};
            if (vexa_load_image(&m, p.path) != 1 || m.channels != 3 || m.depth != 1) {
                state.SkipWithError("a photo cannot be read");
                return;
            }
            uint8_t lut[3][256];
            for (int c = 0; c < 3; ++c) {
                g[static_cast<size_t>(k)][static_cast<size_t>(c)] = gain_of(rng);
                const double b = bias_of(rng);
                for (int v = 0; v < 256; ++v)
                    lut[c][v] = static_cast<uint8_t>(
                        std::clamp(std::lround(g[static_cast<size_t>(k)][static_cast<size_t>(c)] * v + b), 0L, 255L));
            }
            for (int32_t j = 0; j < m.size; ++j) m.data[j] = lut[j % 3][m.data[j]];
            const std::string png = project.dir.file("photo" + std::to_string(k + 1) + ".png");
            vexa_save_image(&m, png.c_str());
            std::snprintf(p.path, sizeof p.path, "%s", png.c_str());
            p.a1 = p.a2 = p.a3 = 1;

            // The photo on the ortho grid: the cells whose surface point
            // projects into it (occlusion left out), in its bounding box.
            std::vector<std::array<int, 3>> hits;  // col, row, pixel offset
            int c0 = cols, c1 = -1, r0 = rows, r1 = -1;
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) {
                    const double E = E0 + (c + 0.5) * cell, N = N0 - (r + 0.5) * cell;
                    double h = 0;
                    if (!truth::raster_height(surface.dsm, E, N, h)) continue;
                    const double X[3] = {E, N, h};
                    double u = 0, v = 0;
                    if (!surface.block.project(static_cast<size_t>(k), X, u, v)) continue;
                    const int px = static_cast<int>(u), py = static_cast<int>(v);
                    if (px < 0 || py < 0 || px >= m.width || py >= m.height) continue;
                    hits.push_back({c, r, (py * m.width + px) * 3});
                    c0 = std::min(c0, c), c1 = std::max(c1, c), r0 = std::min(r0, r), r1 = std::max(r1, r);
                }
            cv::Mat warped(std::max(1, r1 - r0 + 1), std::max(1, c1 - c0 + 1), CV_8UC3, cv::Scalar::all(0));
            cv::Mat mask(warped.size(), CV_8U, cv::Scalar(0));
            for (const auto &h : hits) {
                // OpenCV's images are blue, green, red.
                uint8_t *dst = warped.ptr<uint8_t>(h[1] - r0, h[0] - c0);
                dst[0] = m.data[h[2] + 2], dst[1] = m.data[h[2] + 1], dst[2] = m.data[h[2]];
                mask.at<uint8_t>(h[1] - r0, h[0] - c0) = 255;
            }
            corners.emplace_back(c0, r0);
            images.push_back(warped.getUMat(cv::ACCESS_READ).clone());
            masks.emplace_back(mask.getUMat(cv::ACCESS_READ).clone(), static_cast<uchar>(255));
            vexa_free_image(&m);
        }

        auto t0 = std::chrono::steady_clock::now();
        const int accepted = vexa_solve_view_exposure(ctx, 1);
        const double ours = seconds_since(t0);

        // Of our time, what decoding the photos takes (the solve loads each
        // once; the peer is handed its images decoded and projected).
        t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < n; ++k) {
            Mat m{};
            vexa_load_image(&m, ctx->pht[k].path);
            vexa_free_image(&m);
        }
        const double decoding = seconds_since(t0);

        t0 = std::chrono::steady_clock::now();
        cv::detail::GainCompensator gain_peer;
        gain_peer.feed(corners, images, masks);
        const double peer = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        cv::detail::ChannelsCompensator channel_peer;
        channel_peer.feed(corners, images, masks);
        const double channel_seconds = seconds_since(t0);

        std::vector<cv::Mat> gain_mats, channel_mats;
        gain_peer.getMatGains(gain_mats);
        channel_peer.getMatGains(channel_mats);
        double load[1] = {0};
        getloadavg(load, 1);
        std::printf("exposure on block-medium: %d photos, accepted=%d, load %.2f\n", n, accepted, load[0]);
        std::printf("seconds: ours %.2f, GainCompensator %.2f (ratio %.2f), ChannelsCompensator %.2f (ratio %.2f)\n",
                    ours, peer, ours / peer, channel_seconds, ours / channel_seconds);
        std::printf("decoding the photos alone, once more: %.2f s (the peer's images come decoded and projected)\n",
                    decoding);
        for (int c = 0; c < 3; ++c) {
            std::vector<double> before, ours_g, peer_g, channel_g;
            for (int k = 0; k < n; ++k) {
                const pht_t &p = ctx->pht[k];
                const double gk = g[static_cast<size_t>(k)][static_cast<size_t>(c)];
                const double a = c == 0 ? p.a1 : c == 1 ? p.a2 : p.a3;
                before.push_back(gk);
                ours_g.push_back(a * gk);
                peer_g.push_back(gain_mats[static_cast<size_t>(k)].at<double>(0) * gk);
                // The peer's channels are blue, green, red.
                channel_g.push_back(channel_mats[static_cast<size_t>(k)].ptr<double>()[2 - c] * gk);
            }
            std::printf("channel %d gain error: none %.4f, ours %.4f, GainCompensator %.4f, ChannelsCompensator %.4f\n",
                        c, gain_error(before), gain_error(ours_g), gain_error(peer_g), gain_error(channel_g));
        }
        state.counters["ours_s"] = ours;
        state.counters["peer_s"] = peer;
        state.counters["load"] = load[0];
    }
}
BENCHMARK(ExposureAgainstGainCompensator)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
