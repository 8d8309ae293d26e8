// Views per second through the image buffer (load, undistort, mask, decimate
// to level 1, grey) for block-medium's photos, next to OpenCV's imread +
// undistort + resize + grey of the same photos on the same number of threads.

#include <omp.h>

#include <benchmark/benchmark.h>
#include <limits>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "test_support.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/densestore.h"

namespace {

constexpr int kViews = 8;  // views per cluster

// block-medium's photos in a context with their true camera, each with a
// full-size mask that keeps everything but a border.
struct MediumViews {
    MediumViews()
    {
        const auto root = varelto::test::shared_data_dir();
        std::string error;
        if (root.empty() || !varelto::truth::load_block(root / "block-medium", block, error)) return;
        ctx = static_cast<vexa_t *>(std::malloc(sizeof(vexa_t)));
        vexa_init(ctx);
        std::snprintf(ctx->path, sizeof ctx->path, "%s", dir.file("bench.qva").c_str());
        // The photos with their true poses; the tie points do not matter here.
        varelto::truth::fill_oriented_project(ctx, block, 3, std::numeric_limits<int>::max());
        const cv::Mat mask = [&] {
            cv::Mat m(block.pixel.height, block.pixel.width, CV_8UC3, cv::Scalar::all(0));
            m(cv::Rect(16, 16, block.pixel.width - 32, block.pixel.height - 32)).setTo(cv::Scalar::all(255));
            return m;
        }();
        for (int i = 0; i < ctx->npht; ++i) {
            char mask_path[1024];
            vexa_get_mask_path(ctx, ctx->pht[i].id, mask_path);
            cv::imwrite(mask_path, mask);
            paths.push_back(ctx->pht[i].path);
        }
    }
    ~MediumViews()
    {
        if (!ctx) return;
        vexa_final(ctx);
        std::free(ctx);
    }
    varelto::test::ScratchDir dir;
    varelto::truth::Block block;
    vexa_t *ctx = nullptr;
    std::vector<std::string> paths;
};

MediumViews &views()
{
    static MediumViews v;
    return v;
}

void BM_ImageBufferLoad_Vexa(benchmark::State &state)
{
    MediumViews &v = views();
    if (!v.ctx) {
        state.SkipWithError("block-medium is absent");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    image_buffer_t b;
    image_buffer_init(&b, kViews, 0);
    std::vector<cluster_neib_t> nb(kViews - 1);
    int first = 0;
    int64_t loaded = 0;
    for (auto _ : state) {
        cluster_t c{};
        c.id = first % v.ctx->npht + 1;
        for (int i = 0; i < kViews - 1; ++i) nb[i].neib = (first + 1 + i) % v.ctx->npht + 1;
        c.nneib = kViews - 1;
        c.neib = nb.data();
        loaded += image_buffer_load(v.ctx, &b, &c, 1, 0, threads);
        image_buffer_reset(&b);
        first += kViews;
    }
    image_buffer_free(&b);
    state.counters["views/s"] = benchmark::Counter(double(loaded), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImageBufferLoad_Vexa)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImageBufferLoad_OpenCv(benchmark::State &state)
{
    MediumViews &v = views();
    if (!v.ctx) {
        state.SkipWithError("block-medium is absent");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    const auto &c = v.block.pixel;
    // OpenCV's pixel centres lie half a pixel from the data set's corner origin.
    const cv::Matx33d K(c.fx, 0, c.cx - 0.5, 0, c.fy, c.cy - 0.5, 0, 0, 1);
    const std::vector<double> dist{c.k1, c.k2, c.p1, c.p2, c.k3};
    std::vector<cv::Mat> grey(kViews);
    int first = 0;
    int64_t loaded = 0;
    for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
        for (int i = 0; i < kViews; ++i) {
            const cv::Mat photo = cv::imread(v.paths[(first + i) % v.paths.size()], cv::IMREAD_COLOR);
            cv::Mat undistorted, small, g;
            cv::undistort(photo, undistorted, K, dist);
            cv::resize(undistorted, small, cv::Size(), 0.5, 0.5, cv::INTER_NEAREST);
            cv::cvtColor(small, g, cv::COLOR_BGR2GRAY);
            g.convertTo(grey[i], CV_32F, 1.0 / 255);
        }
        loaded += kViews;
        first += kViews;
    }
    state.counters["views/s"] = benchmark::Counter(double(loaded), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImageBufferLoad_OpenCv)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
