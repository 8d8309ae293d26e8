// P3P solves per second for both of our solvers next to OpenCV's solveP3P,
// and the robust resection of one photo of the synthetic block.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench_support.h"
#include "geometry/testing/synthetic_block.h"
#include "vexa/geometry.h"

using namespace varelto::geometry::test;

namespace {

// Row i of P is an object point and row i of f its bearing in the camera frame.
struct Triple {
    double P[3][3];
    double f[3][3];
};

// Random cameras and point triples in front of them.
const std::vector<Triple> &triples()
{
    // Built once with a fixed seed, so the P3P benchmarks run on the same 1024 triples.
    static const std::vector<Triple> all = [] {
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> turn(-M_PI, M_PI), tilt(-M_PI / 2, M_PI / 2), box(-10, 10),
            cone(-0.6, 0.6), depth(2, 20);
        std::vector<Triple> v(1024);
        for (Triple &t : v) {
            const double C[3] = {box(rng), box(rng), box(rng)};
            double R[9];
            direction_cos(turn(rng), tilt(rng), turn(rng), R);
            for (int i = 0; i < 3; ++i) {
                const double x = cone(rng), y = cone(rng), d = depth(rng);
                // The point is d times the bearing (x, y, -1), so it lies 2 to 20 units in front
                // of a camera that looks along -z.
                const double c[3] = {x * d, y * d, -d};
                for (int k = 0; k < 3; ++k)
                    t.P[i][k] = C[k] + R[3 * k] * c[0] + R[3 * k + 1] * c[1] + R[3 * k + 2] * c[2];
                t.f[i][0] = x, t.f[i][1] = y, t.f[i][2] = -1;
            }
        }
        return v;
    }();
    return all;
}

// pose_p3p_ke reports every pose on stdout; QuietStdout sends that to
// /dev/null while timing.
using varelto::test::QuietStdout;

template <int32_t (*Solver)(double *, double *, double *, double *, double *, double *, exori_t *)>
void BM_p3p(benchmark::State &state)
{
    const std::vector<Triple> &all = triples();
    // Both solvers run under the redirection, though only one prints, which keeps their conditions
    // alike. For pose_p3p_ke the formatting of the text still counts in the time.
    QuietStdout quiet;
    size_t i = 0;
    exori_t sols[4];
    for (auto _ : state) {
        // Without a fresh copy, later rounds would get bearings already normalised and points
        // already exchanged. The copy is part of the measured time.
        Triple t = all[i];  // the solvers change their arguments
        benchmark::DoNotOptimize(Solver(t.P[0], t.P[1], t.P[2], t.f[0], t.f[1], t.f[2], sols));
        benchmark::DoNotOptimize(sols);
        i = (i + 1) % all.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_p3p<pose_p3p_kneip>)->Name("BM_p3p_kneip");
BENCHMARK(BM_p3p<pose_p3p_ke>)->Name("BM_p3p_ke (stdout to /dev/null)");

void BM_opencv_solveP3P(benchmark::State &state)
{
    const std::vector<Triple> &all = triples();
    // The conversion to OpenCV's types happens before the timed loop.
    std::vector<std::vector<cv::Point3d>> object(all.size());
    std::vector<std::vector<cv::Point2d>> image(all.size());
    for (size_t k = 0; k < all.size(); ++k)
        for (int i = 0; i < 3; ++i) {
            object[k].emplace_back(all[k].P[i][0], all[k].P[i][1], all[k].P[i][2]);
            // OpenCV looks along +z with y down, so the bearing (0.3, 0.2, -1) becomes the image
            // point (0.3, -0.2).
            image[k].emplace_back(all[k].f[i][0], -all[k].f[i][1]);
        }
    // The points are already in normalised coordinates, hence the identity camera matrix and the
    // empty distortion.
    const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    const int method = int(state.range(0));
    size_t i = 0;
    std::vector<cv::Mat> rvecs, tvecs;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cv::solveP3P(object[i], image[i], K, cv::Mat(), rvecs, tvecs, method));
        i = (i + 1) % all.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_opencv_solveP3P)->Arg(cv::SOLVEPNP_AP3P)->Arg(cv::SOLVEPNP_P3P)->ArgNames({"method(5=AP3P,2=P3P)"});

// One photo of the synthetic block with the given share of outliers.
void BM_robust_resection(benchmark::State &state)
{
    // Static because the library may call this function several times for each argument; the block
    // is built only once.
    static const Block b = make_block(2000);
    const double outliers = double(state.range(0)) / 100;
    std::vector<xpt_t> obs;
    std::vector<wpt_t> pts;
    photo_correspondences(b, 0, obs, pts);
    // Seeding anew on each call gives repeated runs the same outliers.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0, b.cams[0].width), v(0, b.cams[0].height);
    // Spoils the first part of each hundred, so 40 hits indices 0 to 39, 100 to 139 and so on. An
    // incomplete last hundred raises the share: 150 observations would get 80 outliers.
    for (size_t i = 0; i < obs.size(); ++i)
        if (double(i % 100) < outliers * 100)
            obs[i].u = u(rng), obs[i].v = v(rng);
    std::vector<uint8_t> mask(obs.size());
    exori_t ext{};
    int count = 0;
    for (auto _ : state) {
        count = absolute_orientation_ransac(&b.cams[0], &ext, int(obs.size()), obs.data(), pts.data(), 2.0,
                                            mask.data());
        benchmark::DoNotOptimize(count);
    }
    state.counters["correspondences"] = double(obs.size());
    // The count of the last iteration, reported so that a fast run that lost the inliers can be
    // noticed.
    state.counters["inliers"] = count;
}
BENCHMARK(BM_robust_resection)->Arg(0)->Arg(40)->Arg(70)->ArgNames({"outlier%"})->Unit(benchmark::kMicrosecond);

}  // namespace
