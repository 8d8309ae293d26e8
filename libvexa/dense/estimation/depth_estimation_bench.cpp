// Depth estimation of block-small (true cameras and poses, tie points from
// the surface sample, the engine's pixel origin) at dense levels 2 and 1:
// phase 1 and each geometric pass in seconds per reference view and core,
// next to OpenCV's semi-global matching (StereoSGBM after stereoRectify) on
// the same views' matched neighbour pairs at the maps' resolution. Both sides
// run the views in parallel, one view per worker, on the same number of
// threads; every iteration runs ours, then OpenCV's, so both see the same
// load (its one-minute average is the counter "load").
//
// Photo decoding stays out of both figures: our pyramids are cached before
// the first iteration, OpenCV's grey photos read and scaled once.
//   vexa_dense_bench --benchmark_filter=BM_DepthPhases --benchmark_repetitions=3
// Arguments: dense level, threads (VARELTO_BENCH_THREADS, default 2).
// VARELTO_BENCH_VIEWS="<image index>...": only these reference views (a
// short run at level 1; the passes then see only their maps).
// VARELTO_BENCH_DUMP=<folder>: the working and final maps of the last
// iteration go there as <kind>-<depth id>.map (width and height as int32,
// then per pixel depth and cost as float32 and valid as a byte), to compare
// the maps of two builds.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/resource.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/project_fixture.h"
#include "dense/depthmap/depth_store.h"
#include "dense/depthmap/map_pixels.h"
#include "dense/estimation/depth_estimation.h"
#include "dense/images/image_pyramid_cache.h"
#include "dense/options/depth_options.h"
#include "dense/scene/scene.h"
#include "dense/views/reference_views.h"
#include "test_support.h"
#include "truth/truth.h"

namespace {

using namespace varelto;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Processor seconds of the whole process so far.
double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double load_average()
{
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

int bench_threads()
{
    const char *v = std::getenv("VARELTO_BENCH_THREADS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 2;
}

// block-small as an oriented project on disk with its scene and reference
// views, loaded once.
struct Data {
    truth::Block block;
    std::unique_ptr<test::Project> project;
    mvs::Scene scene;
    bool ok = false;
};

const Data &data()
{
    static Data d = [] {
        Data d;
        std::string error;
        if (!truth::load_block(test::shared_data_dir() / "block-small", d.block, error)) {
            std::fprintf(stderr, "block-small: %s\n", error.c_str());
            return d;
        }
        d.project = std::make_unique<test::Project>(1, 0);
        if (!d.project->ok) return d;
        vexa_t *ctx = d.project->ctx.get();
        truth::fill_oriented_project(ctx, d.block, 3, 3, truth::PixelOrigin::centre);
        mvs::build_scene_with_points(d.scene, ctx);
        mvs::DepthOptions options;
        mvs::configure_depth_options(ctx, &options);
        mvs::build_reference_views(&d.scene, options.max_fusion_neighbors);
        d.ok = !d.scene.reference_views.empty();
        return d;
    }();
    return d;
}

// Time and processor time of every progress step of a run: one per view in
// phase 1, then one per workspace entry in each pass.
struct Step {
    Clock::time_point wall;
    double cpu = 0;
};
std::mutex g_step_lock;
std::vector<Step> g_steps;

void record_step(vexa_t *)
{
    std::lock_guard<std::mutex> lock(g_step_lock);
    g_steps.push_back({Clock::now(), cpu_seconds()});
}

// OpenCV's side: the photos in grey at the maps' resolution and the camera
// scaled to it (OpenCV's pixel origin, the centre of the top-left pixel).
struct PeerViews {
    std::vector<cv::Mat> grey;
    cv::Matx33d K;
    cv::Mat distortion;
    cv::Size size;
};

PeerViews peer_views(const Data &d, int sample_step)
{
    PeerViews p;
    const truth::Camera &c = d.block.pixel;
    p.size = cv::Size(mvs::map_extent(c.width, sample_step), mvs::map_extent(c.height, sample_step));
    const double sx = double(p.size.width) / c.width, sy = double(p.size.height) / c.height;
    p.K = cv::Matx33d(c.fx * sx, 0, c.cx * sx - 0.5, 0, c.fy * sy, c.cy * sy - 0.5, 0, 0, 1);
    p.distortion = (cv::Mat_<double>(1, 5) << c.k1, c.k2, c.p1, c.p2, c.k3);
    for (const truth::Image &im : d.block.images) {
        cv::Mat photo = cv::imread((d.block.dir / "images" / im.name).string(), cv::IMREAD_GRAYSCALE), scaled;
        if (!photo.empty()) cv::resize(photo, scaled, p.size, 0, 0, cv::INTER_AREA);
        p.grey.push_back(scaled);
    }
    return p;
}

// Rectifies one pair and matches it; the number of valid disparities.
int match_pair(const Data &d, const PeerViews &p, const mvs::ReferenceView &view, int neighbour)
{
    const int a = view.image_index;
    const int b = neighbour;
    if (p.grey[size_t(a)].empty() || p.grey[size_t(b)].empty()) return 0;
    const truth::Image &ia = d.block.images[size_t(a)], &ib = d.block.images[size_t(b)];
    const cv::Matx33d Ra(ia.R.data()), Rb(ib.R.data());
    const cv::Vec3d Ca(ia.centre[0], ia.centre[1], ia.centre[2]), Cb(ib.centre[0], ib.centre[1], ib.centre[2]);
    const cv::Matx33d R = Rb * Ra.t();
    const cv::Vec3d T = Rb * (Ca - Cb);
    cv::Mat R1, R2, P1, P2, Q;
    cv::stereoRectify(p.K, p.distortion, p.K, p.distortion, p.size, R, T, R1, R2, P1, P2, Q,
                      cv::CALIB_ZERO_DISPARITY, -1, p.size);
    cv::Mat ax, ay, bx, by, ra, rb;
    cv::initUndistortRectifyMap(p.K, p.distortion, R1, P1, p.size, CV_16SC2, ax, ay);
    cv::initUndistortRectifyMap(p.K, p.distortion, R2, P2, p.size, CV_16SC2, bx, by);
    cv::remap(p.grey[size_t(a)], ra, ax, ay, cv::INTER_LINEAR);
    cv::remap(p.grey[size_t(b)], rb, bx, by, cv::INTER_LINEAR);
    // Vertical epipolar lines (a pair across the strips) become rows.
    const bool vertical = std::fabs(P2.at<double>(1, 3)) > std::fabs(P2.at<double>(0, 3));
    if (vertical) {
        cv::transpose(ra, ra);
        cv::transpose(rb, rb);
    }
    // Disparity |base| / Z with the left image the one that makes it positive,
    // over the view's depth interval with a margin for oblique rays.
    const double base = vertical ? P2.at<double>(1, 3) : P2.at<double>(0, 3);
    const double z_near = std::max(0.7 * view.min_depth, 1e-3), z_far = std::max(1.1 * view.max_depth, z_near);
    const int low = int(std::floor(std::fabs(base) / z_far));
    const int high = int(std::ceil(std::fabs(base) / z_near));
    const int count = std::max(16, (high - low + 16) / 16 * 16);
    constexpr int kBlock = 5;
    cv::Ptr<cv::StereoSGBM> sgbm =
        cv::StereoSGBM::create(low, count, kBlock, 8 * kBlock * kBlock, 32 * kBlock * kBlock, 1, 0, 10, 100, 2,
                               cv::StereoSGBM::MODE_SGBM);
    cv::Mat disparity;
    if (base < 0)
        sgbm->compute(ra, rb, disparity);
    else
        sgbm->compute(rb, ra, disparity);
    return cv::countNonZero(disparity > low * 16 - 16);
}

void dump_maps(mvs::DepthStore &store, const mvs::DepthWorkspace &workspace, const std::string &folder)
{
    for (int kind : {mvs::kWorkingDepth, mvs::kFinalDepth}) {
        mvs::DepthImportScope scope(store, kind);
        for (const mvs::WorkspaceView &entry : workspace.views) {
            mvs::DepthMap map;
            if (!scope.open() || !mvs::read_depth_map(store, entry.depth_id, &map, kind)) continue;
            std::ofstream out(folder + "/" + std::to_string(kind) + "-" + std::to_string(entry.depth_id) + ".map",
                              std::ios::binary);
            const int32_t size[2] = {map.width, map.height};
            out.write(reinterpret_cast<const char *>(size), sizeof size);
            for (const mvs::DepthPixel &px : map.pixels) {
                const float values[2] = {px.depth, px.cost};
                const char valid = px.valid ? 1 : 0;
                out.write(reinterpret_cast<const char *>(values), sizeof values);
                out.write(&valid, 1);
            }
        }
    }
}

void BM_DepthPhases(benchmark::State &state)
{
    const Data &d = data();
    if (!d.ok) return state.SkipWithError("block-small is absent");
    const int level = int(state.range(0)), threads = bench_threads();
    vexa_t *ctx = d.project->ctx.get();
    ctx->featcfg.level = level;
    mvs::DepthOptions options;
    mvs::configure_depth_options(ctx, &options);
    mvs::Scene scene = d.scene;
    if (const char *list = std::getenv("VARELTO_BENCH_VIEWS")) {
        std::istringstream in(list);
        std::vector<int> keep;
        for (int index; in >> index;) keep.push_back(index);
        std::vector<mvs::ReferenceView> views;
        for (const mvs::ReferenceView &v : scene.reference_views)
            if (std::find(keep.begin(), keep.end(), v.image_index) != keep.end()) views.push_back(v);
        scene.reference_views = views;
    }
    const int R = int(scene.reference_views.size());
    if (R == 0) return state.SkipWithError("no reference view");

    // Our pyramids and OpenCV's photos, prepared once.
    mvs::ImagePyramidCache cache(scene, options);
    for (const mvs::ReferenceView &v : scene.reference_views) mvs::gather_view_pyramids(scene, v, options, &cache);
    const PeerViews peer = peer_views(d, options.sample_step);

    // Seconds per view and core: wall time times threads over views; and
    // the processor seconds per view, which a loaded machine inflates less.
    double phase1 = 0, pass1 = 0, pass2 = 0, sgbm = 0, valid_share = 0, load = 0;
    double phase1_cpu = 0, pass1_cpu = 0, pass2_cpu = 0, sgbm_cpu = 0;
    long long matched = 0, pair_pixels = 0;
    for (auto _ : state) {
        omp_set_num_threads(threads);
        g_steps.clear();
        mvs::DepthStore store(ctx, &scene);
        const Clock::time_point start = Clock::now();
        const double start_cpu = cpu_seconds();
        const mvs::DepthWorkspace workspace = mvs::estimate_depth_workspace(store, scene, options, record_step, cache);
        const size_t N = workspace.views.size();
        std::sort(g_steps.begin(), g_steps.end(), [](const Step &a, const Step &b) { return a.wall < b.wall; });
        if (N == 0 || g_steps.size() < size_t(R) + 2 * N) return state.SkipWithError("depth estimation incomplete");
        const Step &p1 = g_steps[size_t(R) - 1], &g1 = g_steps[size_t(R) + N - 1], &g2 = g_steps[size_t(R) + 2 * N - 1];
        const double per_view_core = double(threads) / R;
        phase1 = seconds(start, p1.wall) * per_view_core;
        pass1 = seconds(p1.wall, g1.wall) * per_view_core;
        pass2 = seconds(g1.wall, g2.wall) * per_view_core;
        phase1_cpu = (p1.cpu - start_cpu) / R;
        pass1_cpu = (g1.cpu - p1.cpu) / R;
        pass2_cpu = (g2.cpu - g1.cpu) / R;

        // Share of valid pixels in the final maps.
        long long valid = 0, total = 0;
        {
            mvs::DepthImportScope scope(store, mvs::kFinalDepth);
            for (const mvs::WorkspaceView &entry : workspace.views) {
                mvs::DepthMap map;
                if (!scope.open() || !mvs::read_depth_map(store, entry.depth_id, &map, mvs::kFinalDepth)) continue;
                total += (long long)map.width * map.height;
                for (const mvs::DepthPixel &px : map.pixels) valid += px.valid && px.depth > 0;
            }
        }
        valid_share = total ? double(valid) / double(total) : 0;
        if (const char *dump = std::getenv("VARELTO_BENCH_DUMP")) dump_maps(store, workspace, dump);

        // OpenCV: each view's neighbour pairs, views in parallel.
        cv::setNumThreads(1);
        matched = 0;
        pair_pixels = 0;
        const Clock::time_point peer_start = Clock::now();
        const double peer_cpu = cpu_seconds();
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) reduction(+ : matched, pair_pixels)
        for (int i = 0; i < R; ++i) {
            const mvs::ReferenceView &view = scene.reference_views[size_t(i)];
            const size_t n = std::min(view.neighbors.size(), size_t(options.max_neighbors));
            for (size_t k = 0; k < n; ++k) {
                matched += match_pair(d, peer, view, view.neighbors[k].image_index);
                pair_pixels += peer.size.area();
            }
        }
        sgbm = seconds(peer_start, Clock::now()) * per_view_core;
        sgbm_cpu = (cpu_seconds() - peer_cpu) / R;
        load = load_average();
    }
    const double ours = phase1 + pass1 + pass2, ours_cpu = phase1_cpu + pass1_cpu + pass2_cpu;
    const std::pair<const char *, double> counters[] = {
        {"threads", threads},
        {"views", R},
        {"phase1_s", phase1},
        {"pass1_s", pass1},
        {"pass2_s", pass2},
        {"ours_s", ours},
        {"sgbm_s", sgbm},
        {"ours/sgbm", sgbm > 0 ? ours / sgbm : 0},
        {"phase1_cpu", phase1_cpu},
        {"pass1_cpu", pass1_cpu},
        {"pass2_cpu", pass2_cpu},
        {"ours_cpu", ours_cpu},
        {"sgbm_cpu", sgbm_cpu},
        {"ours/sgbm_cpu", sgbm_cpu > 0 ? ours_cpu / sgbm_cpu : 0},
        {"valid", valid_share},
        {"sgbm_valid", pair_pixels ? double(matched) / double(pair_pixels) : 0},
        {"load", load},
    };
    for (const auto &[name, value] : counters) state.counters[name] = value;
}
BENCHMARK(BM_DepthPhases)->Arg(2)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
