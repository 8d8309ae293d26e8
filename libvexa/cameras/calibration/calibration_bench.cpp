// Board calibration of 20 synthetic photos next to OpenCV's calibrateCamera
// on the same observations, and stereo rectification of a block-medium pair
// next to OpenCV's warpPerspective with the same homographies.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "board_fixture.h"
#include "test_support.h"
#include "truth/truth.h"

namespace {

using namespace varelto::calibration::testing;

// Times calibration and stereo rectification twice each, once through the library and once through
// OpenCV, on equal input. Project owns an engine context holding the synthetic board photos; the
// library benchmark builds one per pass, while the OpenCV one calibrates a single project before
// timing to collect its observations. Both report how far their focal length lies from the one the
// photos were made with. MediumPair loads two images and computes their homographies in its
// constructor, so its users must test ok before anything else. The OpenCV warp runs rectify once,
// untimed, to learn the output size.
struct Project {
    vexa_t *ctx;
    Project()
    {
        // Zeroed memory gives vexa_init a record without stray pointers; as it comes from calloc,
        // the destructor must release it with free, after vexa_final.
        ctx = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
        vexa_init(ctx);
        load_board_project(ctx, BoardCamera{}, board_poses(20));
    }
    ~Project()
    {
        vexa_final(ctx);
        std::free(ctx);
    }
};

void BM_VexaCalib20Photos(benchmark::State &state)
{
    double fx = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh project for each pass, since vexa_calib stores its result in the context and a
        // second run would start from a calibrated camera. Loading happens while the clock is
        // stopped.
        Project p;
        state.ResumeTiming();
        benchmark::DoNotOptimize(vexa_calib(p.ctx));
        fx = p.ctx->cam[0].calib.fx;
    }
    state.counters["focal_error_px"] = std::fabs(fx - BoardCamera{}.fx);
}
BENCHMARK(BM_VexaCalib20Photos)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCVCalibrateCamera20Photos(benchmark::State &state)
{
    // The nodes as vexa_calib finds them: every target of every photo.
    Project p;
    vexa_calib(p.ctx);
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> image;
    for (int i = 0; i < p.ctx->npht; ++i) {
        std::vector<cv::Point3f> o;
        std::vector<cv::Point2f> m;
        for (int w = 0; w < p.ctx->nwpt; ++w) {
            // A node not seen in this photo is left out of both lists, so entry n of one still
            // belongs to entry n of the other, as calibrateCamera requires.
            const xpt_t *x = vexa_get_xpt(&p.ctx->wpt[w], p.ctx->pht[i].id);
            if (!x) continue;
            o.emplace_back(float(p.ctx->wpt[w].x), float(p.ctx->wpt[w].y), 0.f);
            m.emplace_back(float(x->u), float(x->v));
        }
        object.push_back(o);
        image.push_back(m);
    }
    double fx = 0;
    for (auto _ : state) {
        // Rebuilt on every pass: with the intrinsic guess flag K is both start value and result,
        // so a kept K would start the next pass at the solution. The guess puts the principal
        // point at the middle of 6000 x 4000.
        cv::Mat K = (cv::Mat_<double>(3, 3) << 3200, 0, 3000, 0, 3200, 2000, 0, 0, 1), dist;
        std::vector<cv::Mat> rv, tv;
        cv::calibrateCamera(object, image, cv::Size(6000, 4000), K, dist, rv, tv, cv::CALIB_USE_INTRINSIC_GUESS);
        fx = K.at<double>(0, 0);
    }
    state.counters["focal_error_px"] = std::fabs(fx - BoardCamera{}.fx);
}
BENCHMARK(BM_OpenCVCalibrateCamera20Photos)->Unit(benchmark::kMillisecond)->UseRealTime();

struct MediumPair {
    cv::Mat a, b;
    double HA[9], HB[9];
    bool ok = false;
    MediumPair()
    {
        const auto dir = varelto::test::shared_data_dir() / "block-medium";
        varelto::truth::Block block;
        std::string error;
        // ok stays false on each early return, and the homographies are then left unset.
        if (varelto::test::shared_data_dir().empty() || !varelto::truth::load_block(dir, block, error) ||
            block.images.size() < 2)
            return;
        const cam_param_t cam = varelto::truth::camera_record(block).nominal;
        const auto &ia = block.images[0], &ib = block.images[1];
        const exori_t ea{ia.centre[0], ia.centre[1], ia.centre[2], ia.phi, ia.omega, ia.kapa, 0};
        const exori_t eb{ib.centre[0], ib.centre[1], ib.centre[2], ib.phi, ib.omega, ib.kapa, 0};
        double MA[12], MB[12];
        cal_stereo_rectifier(&cam, &cam, &ea, &eb, MA, MB, HA, HB);
        a = cv::imread((dir / "images" / ia.name).string(), cv::IMREAD_GRAYSCALE);
        b = cv::imread((dir / "images" / ib.name).string(), cv::IMREAD_GRAYSCALE);
        // imread reports a missing or unreadable file by an empty matrix, not by an exception.
        ok = !a.empty() && !b.empty();
    }

    // Rectifies the pair into out (images A, B and their maps, caller frees).
    int rectify(array3d_t out[4])
    {
        // The records borrow the matrices' pixels without a copy, as one channel of cols x rows
        // bytes, so a and b must outlive the call.
        array3d_t ia{a.cols, a.rows, 1, int(a.total()), a.data}, ib{b.cols, b.rows, 1, int(b.total()), b.data};
        return rectify_stereo_pair(HA, HB, &ia, &ib, &out[0], &out[1], &out[2], &out[3]);
    }
};

void BM_RectifyStereoPairBlockMedium(benchmark::State &state)
{
    MediumPair p;
    if (!p.ok) {
        state.SkipWithError("block-medium is absent");
        return;
    }
    array3d_t out[4] = {};
    for (auto _ : state)
        benchmark::DoNotOptimize(p.rectify(out));
    // Items are output pixels, times 2 for the two images.
    state.SetItemsProcessed(state.iterations() * int64_t(out[0].width) * out[0].height * 2);
    for (array3d_t &x : out)
        std::free(x.data);
}
BENCHMARK(BM_RectifyStereoPairBlockMedium)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCVWarpPerspectiveBlockMedium(benchmark::State &state)
{
    MediumPair p;
    if (!p.ok) {
        state.SkipWithError("block-medium is absent");
        return;
    }
    // The same output size as rectify_stereo_pair's.
    array3d_t out[4] = {};
    p.rectify(out);
    const cv::Size size(out[0].width, out[0].height);
    for (array3d_t &x : out)
        std::free(x.data);
    // Shifted to the common origin, the larger of the two extents' minima.
    double ox = -INFINITY, oy = -INFINITY;
    for (const double *H : {p.HA, p.HB}) {
        double mx = INFINITY, my = INFINITY;
        for (const auto &c : {cv::Point2d(0, 0), cv::Point2d(p.a.cols, 0), cv::Point2d(p.a.cols, p.a.rows),
                              cv::Point2d(0, p.a.rows)}) {
            const double in[3] = {c.x, c.y, 1};
            double out[3];
            rectify_point(H, in, out);
            // Example: if the leftmost corners land at x = -120.4 and -80.2, the floors are -121
            // and -81, and ox becomes -81.
            mx = std::min(mx, std::floor(out[0]));
            my = std::min(my, std::floor(out[1]));
        }
        ox = std::max(ox, mx);
        oy = std::max(oy, my);
    }
    // Multiplied from the left, the shift acts after the homography: with ox = -81, a point at x =
    // -81 moves to column 0.
    const cv::Mat shift = (cv::Mat_<double>(3, 3) << 1, 0, -ox, 0, 1, -oy, 0, 0, 1);
    cv::Mat outa, outb;
    const cv::Mat Ha = shift * cv::Mat(3, 3, CV_64F, p.HA), Hb = shift * cv::Mat(3, 3, CV_64F, p.HB);
    for (auto _ : state) {
        cv::warpPerspective(p.a, outa, Ha, size, cv::INTER_LINEAR);
        cv::warpPerspective(p.b, outb, Hb, size, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(outa.data);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(size.width) * size.height * 2);
}
BENCHMARK(BM_OpenCVWarpPerspectiveBlockMedium)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
