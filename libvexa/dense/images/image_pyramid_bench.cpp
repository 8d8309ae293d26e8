// Grey pyramids of block-medium's photos at dense level 2 (step 4, three
// levels) through the pyramid cache on four threads, next to OpenCV reading,
// undistorting, greying and area-resizing the same photos on four threads.
// Every OpenMP region inside the engine runs on one thread, so that both
// sides use four threads. The machine's load is printed beside the figures.
#include <benchmark/benchmark.h>

#include <omp.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "core/testing/store_fixture.h"
#include "dense/images/image_pyramid_cache.h"
#include "test_support.h"
#include "truth/truth.h"

namespace {

using namespace varelto;

// Times two ways of turning the same photos into grey levels, the engine's pyramid cache and a
// plain OpenCV chain. Both benchmarks take their input from data(), which prepares it before the
// timed loop starts, and hand a per-photo function to on_threads. Each sums the pixels it produced
// and reports the total of its last iteration as a counter, so that the work on the two sides can
// be compared.
constexpr size_t kPhotos = 24;
constexpr int kThreads = 4;

struct Data {
    truth::Block block;
    test::Context ctx;
    mvs::Scene scene;
    mvs::DepthOptions options;
    bool ok = false;
};

// The static flag makes the setup run once, on the first call. A block that fails to load leaves
// ok false, which the benchmarks turn into a skip.
const Data &data()
{
    static Data d;
    static bool once = [] {
        std::string error;
        if (!truth::load_block(test::shared_data_dir() / "block-medium", d.block, error)) {
            std::fprintf(stderr, "block-medium: %s\n", error.c_str());
            return true;
        }
        truth::fill_oriented_project(d.ctx.get(), d.block, 3, std::numeric_limits<int>::max(),
                                     truth::PixelOrigin::centre);
        // Must precede configure_depth_options, which derives the sample step from it: 1 << 2
        // gives 4.
        d.ctx.get()->featcfg.level = 2;
        mvs::build_scene(d.scene, d.ctx.get());
        mvs::configure_depth_options(d.ctx.get(), &d.options);
        // The workers index photos 0 to 23 without a bounds check.
        d.ok = d.scene.images.size() >= kPhotos;
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) > 0) std::fprintf(stderr, "machine load: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
        return true;
    }();
    (void)once;
    return d;
}

// Thread t takes photos t, t + 4, t + 8 and so on, six apiece, so f runs concurrently and must
// guard what it shares; hence the atomic sums.
template <class F>
void on_threads(F &&f)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            omp_set_num_threads(1);
            for (size_t i = size_t(t); i < kPhotos; i += kThreads) f(i);
        });
    for (auto &t : threads) t.join();
}

void BM_PyramidCacheLevel2(benchmark::State &state)
{
    const Data &d = data();
    if (!d.ok) return state.SkipWithError("block-medium is absent");
    uint64_t pixels = 0;
    for (auto _ : state) {
        // A fresh cache in every iteration; one kept across iterations could answer from memory
        // instead of loading.
        mvs::ImagePyramidCache cache(d.scene, d.options);
        std::atomic<uint64_t> sum{0};
        on_threads([&](size_t i) { sum += cache.get(int(i))->bytes(); });
        pixels = sum;
    }
    state.counters["pixels"] = double(pixels);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPhotos));
}
// Wall time, because the work runs on other threads and the main thread's CPU time would miss it.
BENCHMARK(BM_PyramidCacheLevel2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvReadUndistortGreyResize(benchmark::State &state)
{
    const Data &d = data();
    if (!d.ok) return state.SkipWithError("block-medium is absent");
    cv::setNumThreads(1);
    const truth::Camera &c = d.block.pixel;
    // OpenCV puts pixel centres at whole coordinates, so the principal point moves by half a
    // pixel.
    const cv::Matx33d K(c.fx, 0, c.cx - 0.5, 0, c.fy, c.cy - 0.5, 0, 0, 1);
    const cv::Vec<double, 5> dist(c.k1, c.k2, c.p1, c.p2, c.k3);
    uint64_t pixels = 0;
    for (auto _ : state) {
        std::atomic<uint64_t> sum{0};
        on_threads([&](size_t i) {
            const cv::Mat bgr = cv::imread((d.block.dir / "images" / d.block.images[i].name).string());
            cv::Mat undistorted, grey;
            cv::undistort(bgr, undistorted, K, dist);
            cv::cvtColor(undistorted, grey, cv::COLOR_BGR2GRAY);
            cv::Mat level = grey;
            uint64_t n = 0;
            for (int k = 0; k < 4; ++k) {  // step 4: two halvings, then two more levels
                cv::Mat half;
                cv::resize(level, half, cv::Size(level.cols / 2, level.rows / 2), 0, 0, cv::INTER_AREA);
                level = half;
                // The half-size image of k = 0 is an intermediate and is not counted; k = 1 to 3
                // correspond to the three pyramid levels.
                if (k >= 1) n += level.total();
            }
            sum += n;
        });
        pixels = sum;
    }
    state.counters["pixels"] = double(pixels);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPhotos));
}
BENCHMARK(BM_OpenCvReadUndistortGreyResize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
