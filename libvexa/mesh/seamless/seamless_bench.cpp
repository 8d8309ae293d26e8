// The seamless adjustment on 2 x 1 and 2 x 2 grids of 20 m tiles of
// block-medium (true surface meshed at 0.5 m, vertex-view rows from the true
// cameras, textured by the texture job), the first two tiles' materials
// shifted, A's -10 red, +6 blue and B's +10 red, -6 blue. Printed: the whole
// run's seconds per face-adjacent tile pair and per material megapixel; on
// the shifted pair the blending alone (no lattice correction) beside
// OpenCV's seamlessClone given the same band of the same images: the pixels
// within 20 px of the edge samples inside their triangles on each side of
// the seam (40 px across it), the same fixed pixels at the seam and at the
// band's ends, the image's own gradients inside; seconds of each (each
// image the best of three) and their ratio; and for every version of the
// textures the colour step across the shared face (mean signed step per
// channel and RMS, 3 x 3 means at matched points every 0.2 m, 5 cm to either
// side). Hand-run on two cores, never in CI: scripts/bench_seamless_peer.sh.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "mesh/seamless/seamless.h"
#include "mesh/testing/texture_grid.h"
#include "test_support.h"
#include "vexa/tinstore.h"

namespace {

using namespace varelto;
using mvs::texseam_image_t;
using mvs::texseam_sample_t;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool dark(const uint8_t *p)
{
    return int(p[0]) + p[1] + p[2] <= 15;
}

// Whether (x, y) lies in the triangle of three pixel corners, either winding.
bool in_triangle(const float *t, double x, double y)
{
    double e[3];
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        e[i] = (t[2 * j] - t[2 * i]) * (y - t[2 * i + 1]) - (t[2 * j + 1] - t[2 * i + 1]) * (x - t[2 * i]);
    }
    return (e[0] >= -0.001 && e[1] >= -0.001 && e[2] >= -0.001) || (e[0] <= 0.001 && e[1] <= 0.001 && e[2] <= 0.001);
}

// One band pixel: its smallest distance to a seam point and the offsets of
// the constraints at that distance.
struct BandPixel {
    float distance = 1e30f;
    double sum[3] = {0, 0, 0};
    int n = 0;
};

// The blending's band of one image, built as the blending builds it (no
// lattice correction): seeds at the seam pulled to the mean of both sides,
// the half step over the triangle's pixels within 20 px of each edge sample.
std::map<int, BandPixel> band_of(int tile, int material, const texseam_image_t &img,
                                 const std::vector<texseam_sample_t> &samples)
{
    static const double kWeight[3] = {0.0625, 0.125, 0.5};
    std::map<int, BandPixel> band;
    auto add = [&](int pixel, float d, const double off[3]) {
        BandPixel &b = band[pixel];
        if (d < b.distance - 1e-6f) b = BandPixel{d, {0, 0, 0}, 0};
        if (std::fabs(d - b.distance) <= 1e-6f) {
            for (int c = 0; c < 3; ++c) b.sum[c] += off[c];
            ++b.n;
        }
    };
    const int w = img.width, h = img.height;
    for (const texseam_sample_t &s : samples) {
        if (s.broad_flag) continue;
        const bool side_a = s.tile_a == tile && s.material_a == material;
        if (!side_a && !(s.tile_b == tile && s.material_b == material)) continue;
        double half[3], mean[3];
        for (int c = 0; c < 3; ++c) {
            half[c] = side_a ? (s.color_b[c] - s.color_a[c]) / 2.0 : (s.color_a[c] - s.color_b[c]) / 2.0;
            mean[c] = (s.color_a[c] + s.color_b[c]) / 2.0;
        }
        const float *p = side_a ? s.pixel_a : s.pixel_b;
        const float *tri = side_a ? s.tri_a : s.tri_b;
        const int sx = static_cast<int>(std::floor(p[0])), sy = static_cast<int>(std::floor(p[1]));
        double m[3] = {0, 0, 0}, wsum = 0;
        std::vector<int> used;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int qx = sx + dx, qy = sy + dy;
                if (qx < 0 || qy < 0 || qx >= w || qy >= h) continue;
                const uint8_t *q = &img.rgb[(static_cast<size_t>(qy) * w + qx) * 3];
                if (dark(q)) continue;
                const double wt = kWeight[(dx == 0) + (dy == 0)];
                for (int c = 0; c < 3; ++c) m[c] += wt * q[c];
                wsum += wt;
                used.push_back(qy * w + qx);
            }
        if (wsum > 0) {
            double off[3];
            for (int c = 0; c < 3; ++c) off[c] = mean[c] - m[c] / wsum;
            for (int q : used) add(q, 0.0f, off);
        }
        const int c0 = std::max(0, static_cast<int>(std::floor(p[0] - 20)));
        const int c1 = std::min(w - 1, static_cast<int>(std::ceil(p[0] + 20)));
        const int r0 = std::max(0, static_cast<int>(std::floor(p[1] - 20)));
        const int r1 = std::min(h - 1, static_cast<int>(std::ceil(p[1] + 20)));
        for (int row = r0; row <= r1; ++row)
            for (int col = c0; col <= c1; ++col) {
                const double d = std::hypot(col + 0.5 - p[0], row + 0.5 - p[1]);
                if (d > 20 || !in_triangle(tri, col + 0.5, row + 0.5)) continue;
                add(row * w + col, static_cast<float>(d), half);
            }
    }
    return band;
}

// OpenCV's seamlessClone on the band, set up as the blending starts: the
// destination carries every band pixel's faded offset (the seeds and up to
// 1 px from the seam fixed with it, from 19 px on unchanged), so that the
// fixed pixels are the boundary and outside the mask its gradients are those
// the blending starts from; the free pixels between (the mask) take the
// image's own gradients. The mask is widened by the 3 px that seamlessClone
// erodes. Returns the seconds of the call alone.
double clone_band(texseam_image_t &img, const std::map<int, BandPixel> &band)
{
    const int w = img.width, h = img.height;
    cv::Mat src(h, w, CV_8UC3, img.rgb.data());
    cv::Mat dst = src.clone(), mask(h, w, CV_8U, cv::Scalar(0));
    for (const auto &[pixel, b] : band) {
        if (b.distance >= 19) continue;
        const int x = pixel % w, y = pixel / w;
        const double g = std::max(0.0, 1.0 - b.distance / 20.0);
        uint8_t *q = dst.ptr<uint8_t>(y, x);
        for (int c = 0; c < 3; ++c) q[c] = mvs::texseam_round_channel(q[c] + b.sum[c] / b.n * g);
        if (b.distance > 1) mask.at<uint8_t>(y, x) = 255;
    }
    cv::dilate(mask, mask, cv::Mat::ones(3, 3, CV_8U), cv::Point(-1, -1), 3);
    const cv::Rect r = cv::boundingRect(mask);
    if (r.width < 3 || r.height < 3) return 0;
    const cv::Point centre(r.x + r.width / 2, r.y + r.height / 2);
    cv::Mat out;
    const auto t0 = std::chrono::steady_clock::now();
    cv::seamlessClone(src, dst, mask, centre, out, cv::NORMAL_CLONE);
    const double s = seconds_since(t0);
    out.copyTo(src);
    return s;
}

void print_seam(const char *what, const mesh::test::SeamFigures &f)
{
    std::printf("  %-34s step %+6.2f %+6.2f %+6.2f  rms %6.2f  (%d points)\n", what, f.mean[0], f.mean[1], f.mean[2],
                f.rms, f.points);
}

void SeamlessAgainstSeamlessClone(benchmark::State &state)
{
    const double edge = 20;
    const int nx = static_cast<int>(state.range(0)), ny = static_cast<int>(state.range(1));
    for (auto _ : state) {
        std::printf("load before: %s\n", varelto::test::load_average().c_str());
        mesh::test::BlockSmallTile base(std::max(nx, ny) * edge, 0.5, "block-medium", false);
        double face_x = 0, y0 = 0;
        if (!base.ok || !mesh::test::mesh_tile_grid(base, nx, ny, edge, 0.5, face_x, y0)) {
            state.SkipWithError("block-medium tiles cannot be built");
            return;
        }
        vexa_t *ctx = base.ctx();
        auto t0 = std::chrono::steady_clock::now();
        mesh::test::run_texture_job(ctx, false);
        const double texturing = seconds_since(t0);

        const mesh::test::Materials a0 = mesh::test::tile_materials(ctx, 0), b0 = mesh::test::tile_materials(ctx, 1);
        double megapixels = 0;
        for (int t = 0; t < ctx->ntile; ++t)
            for (const texseam_image_t &img : mesh::test::tile_materials(ctx, t).images)
                megapixels += img.width * double(img.height) / 1e6;
        int pairs = 0;
        for (int g = 0; g < ctx->ntile; ++g)
            for (int m = g + 1; m < ctx->ntile; ++m)
                pairs += std::abs(ctx->tile[m].ix - ctx->tile[g].ix) + std::abs(ctx->tile[m].iy - ctx->tile[g].iy) +
                             std::abs(ctx->tile[m].iz - ctx->tile[g].iz) ==
                         1;
        const std::vector<texseam_image_t> as = mesh::test::shifted(a0.images, -10, 6);
        const std::vector<texseam_image_t> bs = mesh::test::shifted(b0.images, 10, -6);
        if (!mesh::test::store_materials(ctx, 0, as) || !mesh::test::store_materials(ctx, 1, bs)) {
            state.SkipWithError("the shifted materials cannot be stored");
            return;
        }
        mesh::test::Textured ta(ctx, 0), tb(ctx, 1);
        auto seam = [&](const std::vector<texseam_image_t> &pa, const std::vector<texseam_image_t> &pb) {
            ta.pages = pa;
            tb.pages = pb;
            return mesh::test::seam_figures(ta, tb, face_x, y0, edge);
        };
        const mesh::test::SeamFigures unshifted = seam(a0.images, b0.images), before = seam(as, bs);

        // The edge samples of the shifted pair, as the run takes them.
        std::vector<texseam_sample_t> samples;
        mvs::texseam_boundary_t boundary;
        vexa_begin_import_tex(ctx);
        vexa_begin_import_tin(ctx);
        for (int t : {0, 1}) {
            vexa_import_tex(ctx, t);
            vexa_import_tin(ctx, t);
        }
        const int sampled = mvs::texseam_sample_boundary(ctx, 0, 1, 0, as, bs, samples, boundary);
        for (int t : {0, 1}) {
            vexa_free_tex(ctx, t);
            vexa_free_tin(ctx, t);
        }
        vexa_end_import_tin(ctx);
        vexa_end_import_tex(ctx);
        if (!sampled || samples.empty()) {
            state.SkipWithError("no samples across the shared face");
            return;
        }
        for (texseam_sample_t &s : samples) {
            s.node_a = mvs::texseam_nearest_node(ctx, s.tile_a, s.pos_a);
            s.node_b = mvs::texseam_nearest_node(ctx, s.tile_b, s.pos_b);
        }
        const std::vector<double> zero(2 * mvs::kSeamUnknownsPerTile, 0.0);

        // The blending alone and the peer on the same images and band.
        std::vector<texseam_image_t> ours[2] = {as, bs}, peer[2] = {as, bs};
        double ours_s = 0, peer_s = 0;
        size_t band_px = 0, free_px = 0;
        int images = 0;
        for (int t : {0, 1})
            for (size_t k = 0; k < ours[t].size(); ++k) {
                texseam_image_t &img = ours[t][k];
                if (!img.usable()) continue;
                const auto band = band_of(t, static_cast<int>(k), img, samples);
                if (band.empty()) continue;
                ++images;
                band_px += band.size();
                for (const auto &[p, b] : band) free_px += b.distance > 1 && b.distance < 19;
                // Each the best of three on a fresh copy (the machine is shared).
                double ours_best = 1e30, peer_best = 1e30;
                for (int rep = 0; rep < 3; ++rep) {
                    texseam_image_t o = img, q = peer[t][k];
                    t0 = std::chrono::steady_clock::now();
                    mvs::texseam_blend_seams(ctx, t, static_cast<int>(k), o.width, o.height, o.rgb.data(),
                                             zero.data(), samples);
                    ours_best = std::min(ours_best, seconds_since(t0));
                    peer_best = std::min(peer_best, clone_band(q, band));
                    if (rep == 2) img = std::move(o), peer[t][k] = std::move(q);
                }
                ours_s += ours_best;
                peer_s += peer_best;
            }
        const mesh::test::SeamFigures ours_seam = seam(ours[0], ours[1]), peer_seam = seam(peer[0], peer[1]);

        // The whole run, written.
        t0 = std::chrono::steady_clock::now();
        const int accepted = vexa_tex_seamless(ctx);
        const double run_s = seconds_since(t0);
        ta = mesh::test::Textured(ctx, 0);
        tb = mesh::test::Textured(ctx, 1);
        const mesh::test::SeamFigures run_seam = mesh::test::seam_figures(ta, tb, face_x, y0, edge);

        std::printf("seamless on block-medium, %d x %d tiles of %.0f m at 0.5 m (%d face-adjacent pairs), "
                    "materials %.2f MP, texturing %.1f s; the first pair shifted: %zu samples (%lld broad)\n",
                    nx, ny, edge, pairs, megapixels, texturing, samples.size(),
                    static_cast<long long>(boundary.broad));
        std::printf("whole run: returned %d, %.3f s, %.3f s per tile pair, %.3f s per material megapixel\n",
                    accepted, run_s, run_s / std::max(pairs, 1), run_s / std::max(megapixels, 1e-9));
        std::printf("blending alone on %d images, band %zu px (%zu free): ours %.4f s, seamlessClone %.4f s, "
                    "ratio ours/peer %.3f\n",
                    images, band_px, free_px, ours_s, peer_s, ours_s / std::max(peer_s, 1e-12));
        std::printf("colour step across the shared face (B - A):\n");
        print_seam("unshifted", unshifted);
        print_seam("shifted", before);
        print_seam("shifted, our blending alone", ours_seam);
        print_seam("shifted, seamlessClone on the band", peer_seam);
        print_seam("shifted, whole run", run_seam);
        std::printf("load after: %s\n", varelto::test::load_average().c_str());
        state.counters["ours_blend_s"] = ours_s;
        state.counters["peer_s"] = peer_s;
        state.counters["run_s"] = run_s;
        state.counters["megapixels"] = megapixels;
    }
}
BENCHMARK(SeamlessAgainstSeamlessClone)->Args({2, 1})->Args({2, 2})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
