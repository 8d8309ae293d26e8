// Hot kernels of the orientation stages: projection, undistortion, forward
// intersection and space resection on the synthetic block.
#include <benchmark/benchmark.h>

#include <vector>

#include "geometry/testing/synthetic_block.h"
#include "vexa/geometry.h"

using namespace varelto::geometry::test;

namespace {

const Block &block()
{
    // Built on the first call and then shared. The benchmarks call block() ahead of their timing
    // loops, so the cost of making 2000 points stays out of the results.
    static const Block b = make_block(2000);
    return b;
}

void BM_projection(benchmark::State &state)
{
    const Block &b = block();
    const int photo = int(state.range(0));  // 0 pinhole, 1 fisheye
    size_t i = 0;
    xpt_t out{};
    for (auto _ : state) {
        projection(&b.cams[photo], &b.exts[photo], &b.points[i], &out);
        benchmark::DoNotOptimize(out.u);
        i = (i + 1) % b.points.size();
    }
}
BENCHMARK(BM_projection)->Arg(0)->Arg(1);

void BM_undistort_pixel(benchmark::State &state)
{
    const Block &b = block();
    const int photo = int(state.range(0));
    std::vector<xpt_t> obs;
    std::vector<wpt_t> pts;
    photo_correspondences(b, photo, obs, pts);
    size_t i = 0;
    xpt_t out{};
    for (auto _ : state) {
        inner_orientation(&b.cams[photo], &obs[i], &out, 2);
        benchmark::DoNotOptimize(out.u);
        // Wrapping by obs.size() needs a photo that sees at least one point, since a remainder by
        // zero is undefined.
        i = (i + 1) % obs.size();
    }
}
BENCHMARK(BM_undistort_pixel)->Arg(0)->Arg(1);

// 100k points of 2-9 rays each (the 2000-point block, cycled).
void BM_fore_intersection_100k(benchmark::State &state)
{
    const Block &b = block();
    // Cameras and orientations are laid out per point before timing, because fore_intersection
    // wants them as parallel arrays, one entry per ray.
    std::vector<std::vector<cam_param_t>> cams(b.points.size());
    std::vector<std::vector<exori_t>> exts(b.points.size());
    for (size_t p = 0; p < b.points.size(); ++p)
        for (int photo : b.photos[p]) {
            cams[p].push_back(b.cams[photo]);
            exts[p].push_back(b.exts[photo]);
        }
    std::vector<xpt_t> obs;
    for (auto _ : state) {
        for (int k = 0; k < 100000; ++k) {
            const size_t p = size_t(k) % b.points.size();
            // fore_intersection writes the residuals u1, v1 into its observations, so it gets a
            // copy and the shared block stays unchanged.
            obs = b.observations[p];
            wpt_t out{};
            benchmark::DoNotOptimize(fore_intersection(int(obs.size()), cams[p].data(), exts[p].data(), obs.data(),
                                                       &out, 0.999390827, nullptr));
        }
    }
    // Counts points, not iterations, so the reported rate is intersections per second.
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_fore_intersection_100k)->Unit(benchmark::kMillisecond);

void BM_resection(benchmark::State &state)
{
    const Block &b = block();
    const int photo = int(state.range(0));
    const bool quaternion = state.range(1) != 0;
    std::vector<xpt_t> obs;
    std::vector<wpt_t> pts;
    photo_correspondences(b, photo, obs, pts);
    // Both arrays are cut to the 200 passed below, so the two photos solve problems of equal size.
    obs.resize(200);
    pts.resize(200);
    for (auto _ : state) {
        // Each iteration starts again from the same disturbed orientation; carrying e over would
        // time a start that is already solved.
        exori_t e = b.exts[photo];
        e.phi += 0.017, e.xs += 1, e.zs -= 1;
        const int r = quaternion ? absolute_orientation4(&b.cams[photo], &e, 200, obs.data(), pts.data(), nullptr)
                                 : absolute_orientation(&b.cams[photo], &e, 200, obs.data(), pts.data(), nullptr);
        benchmark::DoNotOptimize(r);
    }
}
// The pairs are photo and quaternion flag; the quaternion form runs on photo 0 only.
BENCHMARK(BM_resection)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
