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
// then per pixel depth and cost as float32, valid as a byte and the normal
// as three float64), to compare the maps of two builds.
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
#include "dense/testing/sgbm_pair.h"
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
                out.write(reinterpret_cast<const char *>(px.normal.data()), 3 * sizeof(double));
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
    const mvs::test::PeerViews peer = mvs::test::peer_views(d.block, options.sample_step, cv::IMREAD_GRAYSCALE);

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
                matched += mvs::test::match_sgbm_pair(d.block, peer, view.image_index, view.neighbors[k].image_index,
                                                      view.min_depth, view.max_depth, {})
                               .valid_count();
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
