// The ellipse fit and the target finder next to OpenCV's fitEllipse and its
// threshold + contours + fitEllipse pipeline, one thread.
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "img.h"
#include "targets/target_render.h"

namespace {

// Points on an ellipse about (300, 200) with semi-axes 40 and 25, turned by the angle of cosine
// 0.8 and sine 0.6. The fixed seed gives both fit benchmarks the same points.
std::vector<double> noisy_ellipse(int n)
{
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 0.3);
    std::vector<double> pts;
    for (int i = 0; i < n; ++i) {
        const double s = 6.283185307179586 * i / n;
        pts.push_back(300 + 40 * std::cos(s) * 0.8 - 25 * std::sin(s) * 0.6 + noise(rng));
        pts.push_back(200 + 40 * std::cos(s) * 0.6 + 25 * std::sin(s) * 0.8 + noise(rng));
    }
    return pts;
}

void BM_OvalFit_Img(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<double> pts = noisy_ellipse(n);
    OvalFit f;
    // Only the fit is timed; the points are made before the loop. DoNotOptimize keeps the result
    // in use so that the call is not dropped.
    for (auto _ : state) benchmark::DoNotOptimize(oval_fit(n, pts.data(), &f));
}
BENCHMARK(BM_OvalFit_Img)->Arg(200)->Arg(2000);

void BM_OvalFit_OpenCV(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<double> pts = noisy_ellipse(n);
    std::vector<cv::Point2f> cv_pts;
    // The conversion to float points stays outside the timed loop.
    for (int i = 0; i < n; ++i) cv_pts.emplace_back(float(pts[2 * i]), float(pts[2 * i + 1]));
    for (auto _ : state) benchmark::DoNotOptimize(cv::fitEllipse(cv_pts));
}
BENCHMARK(BM_OvalFit_OpenCV)->Arg(200)->Arg(2000);

const std::vector<uint8_t> &target_picture()
{
    // Rendered once, on the first call, and then shared by both finder benchmarks, so neither may
    // change it.
    static std::vector<uint8_t> pixels = [] {
        namespace vt = varelto::test;
        vt::Scene s;
        s.width = 1280;
        s.height = 960;
        s.H = vt::plane_camera(1280, 960, 2000, 0, 0, 1000, 0.4, 0.6, 0.2);
        s.background = 200;
        s.bright = 35;
        s.dark = 200;
        for (int r = -3; r <= 3; ++r)
            for (int c = -4; c <= 4; ++c) {
                vt::PlaneTarget t;
                t.x = 60.0 * c;
                t.y = 60.0 * r;
                // r + c is never below -7, so adding 7 keeps the remainder from going negative.
                // t.r takes the values 6, 9, 12, 15 and 18; r = c = 0 gives 7 % 5 = 2 and so 12.
                t.r = 6 + (r + c + 7) % 5 * 3;
                s.targets.push_back(t);
            }
        return vt::render(s);
    }();
    return pixels;
}

void BM_FindEllipse_Img(benchmark::State &state)
{
    const std::vector<uint8_t> &img = target_picture();
    for (auto _ : state) {
        Ellipse *out = nullptr;
        const int n = find_ellipse(img.data(), 1280, 960, &out, 30, 1, 4);
        // Each record's points are freed before the array that holds their pointers. The freeing
        // is part of the measured time.
        for (int i = 0; i < n; ++i) std::free(out[i].pts);
        std::free(out);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_FindEllipse_Img)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindEllipse_OpenCV(benchmark::State &state)
{
    // The setting holds for the whole process, so it also covers OpenCV calls made after this
    // benchmark.
    cv::setNumThreads(1);
    const std::vector<uint8_t> &img = target_picture();
    // The Mat wraps the shared pixels without a copy. The cast is harmless because the blur writes
    // to another Mat.
    cv::Mat grey(960, 1280, CV_8U, const_cast<uint8_t *>(img.data())), blurred, binary;
    for (auto _ : state) {
        cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 1.0);
        // The inverted form turns pixels at or below their local mean white, and findContours
        // traces white regions.
        cv::adaptiveThreshold(blurred, binary, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, 241, 0);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
        int n = 0;
        for (const auto &c : contours)
            if (c.size() >= 30) benchmark::DoNotOptimize(cv::fitEllipse(c)), ++n;
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_FindEllipse_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
