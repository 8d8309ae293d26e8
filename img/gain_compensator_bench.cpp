// Gain compensation of a block of photos, and inpainting of a photo with
// holes, next to OpenCV's GainCompensator and Telea inpainting. Ours gathers
// on one thread; OpenCV's compensator gets VARELTO_BENCH_THREADS (1 unless
// set, scripts/bench_exposure_peer.sh), the inpainting one thread.
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>

#include "bench_support.h"
#include "img.h"
#include "test_photos.h"

using namespace varelto::img;
using varelto::img::test::Owned;
using varelto::img::test::OwnedMat;

namespace {

// Eight block-small photos (1000 x 750) on a 4 x 2 grid with half overlaps,
// every other one darkened to 80 %.
struct Block {
    // Entry k of images, masks and corners describes one photo, so the three stay equally long.
    // Every mask pixel is 255, which leaves the overlaps to the corners and sizes alone.
    std::vector<cv::Mat> images, masks;
    std::vector<cv::Point> corners;
    Block()
    {
        for (int k = 0; k < 8; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.JPG", k + 1);
            cv::Mat p = test::load_photo("block-small", name);
            if (p.empty()) {
                // Without the photo, random noise of the same size keeps the overlap areas, and so
                // the amount of work.
                p.create(750, 1000, CV_8UC3);
                cv::randu(p, 0, 255);
            }
            if (k % 2) p.convertTo(p, CV_8UC3, 0.8);
            images.push_back(p);
            masks.emplace_back(p.size(), CV_8U, cv::Scalar(255));
            // k = 5 lands in column 1 of row 1, at (500, 375).
            corners.emplace_back((k % 4) * 500, (k / 4) * 375);
        }
    }
};

const Block &block()
{
    // Built on the first call and shared by both compensator benchmarks and by Holes, which call
    // it ahead of their timed loops so that loading is not measured.
    static Block b;
    return b;
}

void BM_GainCompensation_Img(benchmark::State &state)
{
    const Block &b = block();
    const int n = static_cast<int>(b.images.size());
    std::vector<OwnedMat> imgs;
    std::vector<Owned<Matb>> masks(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        imgs.emplace_back(b.images[static_cast<size_t>(i)]);
        test::to_mask(b.masks[static_cast<size_t>(i)], masks[static_cast<size_t>(i)].m);
    }
    for (auto _ : state) {
        // Each iteration runs the whole cycle on a zero-filled record: start, the 36 pairs i <= j
        // of eight photos (each photo with itself included), solve, release.
        GainCompensator g{};
        gain_compensator_init_start(&g, n);
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j)
                gain_compensator_init_step(&g, static_cast<uint32_t>(i), static_cast<uint32_t>(j),
                                           {b.corners[i].x, b.corners[i].y}, imgs[i].get(), masks[i].get(),
                                           {b.corners[j].x, b.corners[j].y}, imgs[j].get(), masks[j].get());
        gain_compensator_init_end(&g);
        benchmark::DoNotOptimize(g.gains.data);
        gain_compensator_free(&g);
    }
}
BENCHMARK(BM_GainCompensation_Img)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GainCompensation_OpenCV(benchmark::State &state)
{
    cv::setNumThreads(varelto::test::bench_threads(1));
    const Block &b = block();
    std::vector<cv::UMat> imgs(b.images.size());
    std::vector<std::pair<cv::UMat, uchar>> masks(b.images.size());
    for (size_t i = 0; i < b.images.size(); ++i) {
        b.images[i].copyTo(imgs[i]);
        b.masks[i].copyTo(masks[i].first);
        // The byte beside each mask is the value OpenCV counts as valid, here the 255 the masks
        // are filled with.
        masks[i].second = 255;
    }
    for (auto _ : state) {
        cv::detail::GainCompensator g;
        g.feed(b.corners, imgs, masks);
        benchmark::DoNotOptimize(g.gains());
    }
}
BENCHMARK(BM_GainCompensation_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 holes of 5 x 5 pixels in one photo, radius 3.
struct Holes {
    cv::Mat photo, mask;
    Holes()
    {
        photo = block().images[0].clone();
        mask = cv::Mat(photo.size(), CV_8U, cv::Scalar(0));
        // The fixed seed gives the static Holes of both inpainting benchmarks the same holes. With
        // 1000 columns, x runs from 10 to 984, so a hole ends at column 988 at the latest and
        // stays off the border, where inpaint would clear its mask run instead of filling it.
        cv::RNG rng(5);
        for (int k = 0; k < 200; ++k)
            mask(cv::Rect(rng.uniform(10, photo.cols - 15), rng.uniform(10, photo.rows - 15), 5, 5)).setTo(255);
    }
};

void BM_Inpaint_Img(benchmark::State &state)
{
    static Holes h;
    for (auto _ : state) {
        // inpaint works in place on the image and may trim the mask, so each round starts from new
        // ones made out of h while the clock is stopped.
        state.PauseTiming();
        OwnedMat img(h.photo), mask(h.mask);
        state.ResumeTiming();
        inpaint(img.get(), mask.get(), 3);
        benchmark::DoNotOptimize(img->data);
    }
}
BENCHMARK(BM_Inpaint_Img)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Inpaint_OpenCV(benchmark::State &state)
{
    cv::setNumThreads(1);
    static Holes h;
    cv::Mat out;
    for (auto _ : state) {
        // The inputs are only read and the result goes to out, so nothing needs restoring between
        // rounds.
        cv::inpaint(h.photo, h.mask, out, 3, cv::INPAINT_TELEA);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Inpaint_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
