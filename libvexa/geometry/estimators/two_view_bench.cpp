// The two-view consensus estimators on 2,000 matches with 40 % outliers,
// next to OpenCV's RANSAC estimators with the same threshold on the same data.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/calib3d.hpp>

#include "geometry/testing/synthetic_pair.h"
#include "vexa/geometry.h"

using namespace varelto::geometry::test;

namespace {

// Four times the 0.5 noise of the generated matches; the consensus benchmarks of both libraries
// use it.
constexpr double kThreshold = 2.0;

const SyntheticPair &pair_data(bool planar)
{
    auto make = [](bool pl) {
        PairOptions opt;
        opt.n = 2000, opt.outliers = 0.4, opt.noise = 0.5, opt.seed = 77, opt.planar = pl;
        return make_pair(opt);
    };
    // Function-local statics are built once, on the first call, and then shared. The benchmarks
    // call this before their timed loop, so generating the data is not measured.
    static const SyntheticPair general = make(false), plane = make(true);
    return planar ? plane : general;
}

// Narrows the coordinates to float for OpenCV. It is called ahead of the timed loops, so the
// conversion does not count against OpenCV.
std::vector<cv::Point2f> cv_points(const std::vector<xpt_t> &o)
{
    std::vector<cv::Point2f> p;
    for (const xpt_t &x : o) p.emplace_back(float(x.u), float(x.v));
    return p;
}

void BM_getfnpt(benchmark::State &state)
{
    const SyntheticPair &p = pair_data(false);
    const int n = int(p.obs1.size());
    std::vector<uint8_t> mask(static_cast<size_t>(n));
    double F[9];
    int k = 0;
    for (auto _ : state) {
        k = getfnpt(n, p.obs1.data(), p.obs2.data(), 0.65, kThreshold, F, mask.data());
        // Marks the result as used, so that the optimiser cannot drop the work that produced it.
        benchmark::DoNotOptimize(F[0]);
    }
    // The count from the last iteration, reported beside the time so that speed can be weighed
    // against the matches found.
    state.counters["inliers"] = k;
}
BENCHMARK(BM_getfnpt)->Unit(benchmark::kMillisecond);

void BM_opencv_findFundamentalMat(benchmark::State &state)
{
    const SyntheticPair &p = pair_data(false);
    const auto a = cv_points(p.obs1), b = cv_points(p.obs2);
    cv::Mat mask;
    for (auto _ : state) {
        cv::Mat F = cv::findFundamentalMat(a, b, cv::FM_RANSAC, kThreshold, 0.99, mask);
        benchmark::DoNotOptimize(F.data);
    }
    state.counters["inliers"] = cv::countNonZero(mask);
}
BENCHMARK(BM_opencv_findFundamentalMat)->Unit(benchmark::kMillisecond);

void BM_gethnpt(benchmark::State &state)
{
    // Planar data, because a single homography relates two views of a scene when its points lie on
    // one plane.
    const SyntheticPair &p = pair_data(true);
    const int n = int(p.obs1.size());
    std::vector<uint8_t> mask(static_cast<size_t>(n));
    double H[9];
    int k = 0;
    for (auto _ : state) {
        k = gethnpt(n, p.obs1.data(), p.obs2.data(), 0.65, kThreshold, H, mask.data());
        benchmark::DoNotOptimize(H[0]);
    }
    state.counters["inliers"] = k;
}
BENCHMARK(BM_gethnpt)->Unit(benchmark::kMillisecond);

void BM_opencv_findHomography(benchmark::State &state)
{
    const SyntheticPair &p = pair_data(true);
    const auto a = cv_points(p.obs1), b = cv_points(p.obs2);
    cv::Mat mask;
    for (auto _ : state) {
        // Iteration limit and confidence stay at OpenCV's defaults here, whereas the fundamental
        // matrix benchmark passes 0.99.
        cv::Mat H = cv::findHomography(a, b, cv::RANSAC, kThreshold, mask);
        benchmark::DoNotOptimize(H.data);
    }
    state.counters["inliers"] = cv::countNonZero(mask);
}
BENCHMARK(BM_opencv_findHomography)->Unit(benchmark::kMillisecond);

void BM_getenpt(benchmark::State &state)
{
    const SyntheticPair &p = pair_data(false);
    const int n = int(p.obs1.size());
    std::vector<uint8_t> mask(static_cast<size_t>(n));
    double E[9];
    int k = 0;
    for (auto _ : state) {
        k = getenpt(n, p.obs1.data(), p.obs2.data(), &p.cam1, &p.cam2, 0.65, kThreshold, E, mask.data());
        benchmark::DoNotOptimize(E[0]);
    }
    state.counters["inliers"] = k;
}
BENCHMARK(BM_getenpt)->Unit(benchmark::kMillisecond);

void BM_relative_orientation(benchmark::State &state)
{
    const SyntheticPair &p = pair_data(false);
    std::vector<xpt_t> s1, s2;
    // Keeps the matches marked as true inliers, so this measures the orientation itself with no
    // outlier search in front of it.
    select(p.obs1, p.obs2, p.inlier.data(), s1, s2);
    const bool quaternion = state.range(0) != 0;
    for (auto _ : state) {
        // The pose is passed for writing, so it is set afresh in each iteration; otherwise later
        // iterations could start from an earlier result. The 0.01 offset in phi leaves something
        // to correct.
        exori_t ro = p.ext2;
        ro.phi += 0.01;
        const int r = quaternion ? relative_orientation4(&p.cam1, &p.cam2, &ro, int(s1.size()), s1.data(), s2.data(), nullptr)
                                 : relative_orientation(&p.cam1, &p.cam2, &ro, int(s1.size()), s1.data(), s2.data(), nullptr);
        benchmark::DoNotOptimize(r);
    }
}
// Argument 0 runs relative_orientation and argument 1 runs relative_orientation4.
BENCHMARK(BM_relative_orientation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
