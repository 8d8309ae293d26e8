// The PATB export's undistortion of block-small's 28 photos next to OpenCV,
// run by hand (scripts/bench_patb_undistort_peer.sh), never in CI.
//
// Both sides start from the same decoded photos of the chain's oriented
// project (VARELTO_BENCH_ORIENTED) and resample them through the same
// calibrated camera, one thread each:
//   - ours: `vexa_correct_image` on a copy of each photo (the copy is not
//     timed), as the export calls it;
//   - OpenCV: `initUndistortRectifyMap` (the camera converted to OpenCV's
//     frame: principal point from the centre offset, y down, origin at the
//     top-left pixel's centre, p1 = -p2', p2 = p1') and `remap` (bilinear)
//     per photo.
// Counters: seconds per photo, the machine's load, and on ours the mean
// absolute difference of the two results over the pixels both fill (grey
// levels; a convention slip shows as tens).
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vexa.h"

namespace {

struct Block {
    vexa_t *ctx = nullptr;
    std::vector<Mat> photos;  // decoded, one per photo in array order
    bool ok = false;
};

Block &LoadedBlock()
{
    static Block block = [] {
        Block b;
        const char *env = std::getenv("VARELTO_BENCH_ORIENTED");
        const std::string project = std::string(env && *env ? env : "build/test/chain/block-small-oriented") + "/local.qva";
        b.ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
        vexa_init(b.ctx);
        if (vexa_import(b.ctx, project.c_str(), 0) <= 0 || b.ctx->npht == 0) {
            std::fprintf(stderr, "cannot open %s\n", project.c_str());
            return b;
        }
        for (int i = 0; i < b.ctx->npht; ++i) {
            Mat m;
            vexa_init_image(&m);
            if (!vexa_load_image(&m, b.ctx->pht[i].path) || m.depth != 1) return b;
            b.photos.push_back(m);
        }
        b.ok = true;
        return b;
    }();
    return block;
}

// OpenCV's camera matrix and distortion of a photo's calibrated camera.
bool OpenCvCamera(vexa_t *ctx, const pht_t &photo, cv::Mat &K, cv::Mat &dist)
{
    const cam_t *cam = vexa_get_cam(ctx, photo.icam);
    if (!cam) return false;
    const cam_param_t &c = cam->calib;
    const double fx = c.fx > 0 ? c.fx : (c.width + c.height) / 2.0, fy = c.fy > 0 ? c.fy : fx;
    K = (cv::Mat_<double>(3, 3) << fx, 0, c.width / 2.0 + c.cx - 0.5, 0, fy, c.height / 2.0 - c.cy - 0.5, 0, 0, 1);
    dist = (cv::Mat_<double>(1, 5) << c.k1, c.k2, -c.p2, c.p1, c.k3);
    return true;
}

cv::Mat Wrap(const Mat &m) { return cv::Mat(m.height, m.width, CV_8UC(m.channels), m.data); }

void OpenCvUndistort(vexa_t *ctx, int i, const Mat &source, cv::Mat &out)
{
    cv::Mat K, dist, mx, my;
    if (!OpenCvCamera(ctx, ctx->pht[i], K, dist)) return;
    const cv::Size size(source.width, source.height);
    cv::initUndistortRectifyMap(K, dist, cv::Mat(), K, size, CV_32FC1, mx, my);
    cv::remap(Wrap(source), out, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
}

void BM_PatbUndistort(benchmark::State &state)
{
    cv::setNumThreads(1);
    Block &b = LoadedBlock();
    if (!b.ok) return state.SkipWithError("no oriented block (VARELTO_BENCH_ORIENTED)");
    std::vector<Mat> work(b.photos.size());
    for (Mat &m : work) vexa_init_image(&m);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < work.size(); ++i) {
            const Mat &s = b.photos[i];
            vexa_reset_image(&work[i], s.width, s.height, s.channels, s.depth);
            std::memcpy(work[i].data, s.data, s.size);
        }
        state.ResumeTiming();
        for (size_t i = 0; i < work.size(); ++i)
            if (!vexa_correct_image(b.ctx, b.ctx->pht[i].id, &work[i])) return state.SkipWithError("correct failed");
    }
    // Agreement with OpenCV over the pixels both fill, away from the edge.
    double sum = 0;
    long n = 0;
    for (size_t i = 0; i < work.size(); ++i) {
        cv::Mat peer;
        OpenCvUndistort(b.ctx, static_cast<int>(i), b.photos[i], peer);
        const cv::Mat ours = Wrap(work[i]);
        for (int y = 4; y < ours.rows - 4; ++y)
            for (int x = 4; x < ours.cols - 4; ++x)
                for (int k = 0; k < ours.channels(); ++k) {
                    const int a = ours.ptr<uchar>(y)[x * ours.channels() + k];
                    const int p = peer.ptr<uchar>(y)[x * peer.channels() + k];
                    if (a == 0 || p == 0) continue;
                    sum += std::abs(a - p), ++n;
                }
    }
    state.counters["mean_abs_diff"] = n ? sum / n : -1;
    state.counters["photos"] = static_cast<double>(work.size());
    state.counters["s_per_photo"] =
        benchmark::Counter(static_cast<double>(work.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    varelto::test::put_load(state);
    for (Mat &m : work) vexa_free_image(&m);
}
BENCHMARK(BM_PatbUndistort)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_PatbUndistortOpenCv(benchmark::State &state)
{
    cv::setNumThreads(1);
    Block &b = LoadedBlock();
    if (!b.ok) return state.SkipWithError("no oriented block (VARELTO_BENCH_ORIENTED)");
    std::vector<cv::Mat> out(b.photos.size());
    for (auto _ : state)
        for (size_t i = 0; i < b.photos.size(); ++i) OpenCvUndistort(b.ctx, static_cast<int>(i), b.photos[i], out[i]);
    state.counters["photos"] = static_cast<double>(b.photos.size());
    state.counters["s_per_photo"] =
        benchmark::Counter(static_cast<double>(b.photos.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
    varelto::test::put_load(state);
}
BENCHMARK(BM_PatbUndistortOpenCv)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
