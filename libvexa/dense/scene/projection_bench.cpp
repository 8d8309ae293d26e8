// Projection of block-small's surface sample (cycled to 10^6 points) into its
// 28 cameras: a view camera of the scene next to OpenCV's projectPoints with
// the same undistorted cameras, one thread each.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>

#include <cstdio>
#include <limits>
#include <vector>

#include "core/testing/store_fixture.h"
#include "dense/scene/projection.h"
#include "test_support.h"
#include "truth/truth.h"

namespace {

using namespace varelto;

// Points per camera in one iteration, the same for both benchmarks, so that their item rates can
// be compared.
constexpr size_t kPoints = 1000000;

// Input shared by both benchmarks; ok stays false when the block cannot be loaded, and views and
// points are then empty.
struct Data {
    truth::Block block;
    std::vector<mvs::ViewCamera> views;
    std::vector<cv::Point3d> points;
    bool ok = false;
};

// Built on the first call and kept until the process ends. Each benchmark calls this ahead of its
// timed loop, so loading the block is not measured.
const Data &data()
{
    static Data d = [] {
        Data d;
        std::string error;
        if (!truth::load_block(test::shared_data_dir() / "block-small", d.block, error)) {
            std::fprintf(stderr, "block-small: %s\n", error.c_str());
            return d;
        }
        // Context and scene are gone once the lambda returns; the views outlive them because a
        // ViewCamera holds its parameters, position and rotation by value.
        test::Context ctx;
        truth::fill_oriented_project(ctx.get(), d.block, 3, std::numeric_limits<int>::max(),
                                     truth::PixelOrigin::centre);
        mvs::Scene scene;
        d.views = mvs::make_view_cameras(mvs::build_scene(scene, ctx.get()));
        for (size_t k = 0; k < kPoints; ++k) {
            const truth::Point &p = d.block.points[k % d.block.points.size()];
            d.points.emplace_back(p.x, p.y, p.z);
        }
        d.ok = true;
        return d;
    }();
    return d;
}

void BM_ViewCameraProject(benchmark::State &state)
{
    const Data &d = data();
    if (!d.ok) return state.SkipWithError("block-small is absent");
    double sum = 0;
    for (auto _ : state) {
        for (const mvs::ViewCamera &v : d.views)
            for (const cv::Point3d &p : d.points) {
                const double X[3] = {p.x, p.y, p.z};
                double px[2], distance;
                // The sum, handed to DoNotOptimize below, gives the projections a visible use, so
                // the compiler cannot drop them.
                if (v.project(X, px, &distance)) sum += px[0];
            }
        benchmark::DoNotOptimize(sum);
    }
    // One item is one point projected into one camera.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.views.size() * d.points.size()));
}
BENCHMARK(BM_ViewCameraProject)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvProjectPoints(benchmark::State &state)
{
    const Data &d = data();
    if (!d.ok) return state.SkipWithError("block-small is absent");
    cv::setNumThreads(1);
    const truth::Camera &c = d.block.pixel;
    // The half pixel moves the origin to the centre of the top-left pixel, the convention
    // ViewCamera uses.
    const cv::Matx33d K(c.fx, 0, c.cx - 0.5, 0, c.fy, c.cy - 0.5, 0, 0, 1);
    std::vector<cv::Point2d> out;
    double sum = 0;
    for (auto _ : state) {
        for (const truth::Image &im : d.block.images) {
            const cv::Matx33d R(im.R.data());
            const cv::Vec3d C(im.centre[0], im.centre[1], im.centre[2]);
            cv::Vec3d rvec;
            // This setup is timed as well, but it runs once per image against a million projected
            // points.
            cv::Rodrigues(R, rvec);
            // projectPoints wants camera coordinates as R X + t, so R (X - C) gives t = -R C.
            const cv::Vec3d tvec = -(R * C);
            cv::projectPoints(d.points, rvec, tvec, K, cv::noArray(), out);
            sum += out[0].x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.block.images.size() * d.points.size()));
}
BENCHMARK(BM_OpenCvProjectPoints)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
