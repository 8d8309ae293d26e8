// Canny edges next to OpenCV's (Gaussian blur + L2 Canny), one thread, on a
// synthetic picture of 512^2 and 4096^2 pixels.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "img.h"

namespace {

// The discs' places, sizes and levels follow from k alone, so both benchmarks draw the same
// shapes: 16 of them at 512 and 128 at 4096, with radii from 8 to 47.
cv::Mat picture(int size)
{
    cv::Mat img(size, size, CV_8U, cv::Scalar(100));
    for (int k = 0; k < size / 32; ++k) {
        const int x = (k * 7919) % size, y = (k * 104729) % size;
        cv::circle(img, {x, y}, 8 + k % 40, cv::Scalar(40 + (k * 37) % 180), cv::FILLED, cv::LINE_AA);
    }
    cv::GaussianBlur(img, img, cv::Size(0, 0), 1.0);
    cv::Mat noise(size, size, CV_8S);
    cv::randn(noise, 0, 3);
    // The signed noise and the unsigned picture differ in type, so the output type must be given;
    // sums outside 0 to 255 saturate instead of wrapping.
    cv::add(img, noise, img, cv::noArray(), CV_8U);
    return img;
}

void BM_Canny_Img(benchmark::State &state)
{
    const int size = static_cast<int>(state.range(0));
    cv::Mat img = picture(size);
    std::vector<uint8_t> edge(static_cast<size_t>(size) * size);
    for (auto _ : state) {
        canny(img.data, size, size, edge.data(), 1.0, 0.5, 0.8, nullptr, nullptr);
        benchmark::DoNotOptimize(edge.data());
    }
}
BENCHMARK(BM_Canny_Img)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Canny_OpenCV(benchmark::State &state)
{
    cv::setNumThreads(1);
    const int size = static_cast<int>(state.range(0));
    cv::Mat img = picture(size), blurred, edges;
    for (auto _ : state) {
        // Blurring stays inside the timed loop because canny smooths too; 7 x 7 is the window
        // canny_window gives for sigma 1.0.
        cv::GaussianBlur(img, blurred, cv::Size(7, 7), 1.0);
        cv::Canny(blurred, edges, 20, 40, 3, true);
        benchmark::DoNotOptimize(edges.data);
    }
}
BENCHMARK(BM_Canny_OpenCV)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
