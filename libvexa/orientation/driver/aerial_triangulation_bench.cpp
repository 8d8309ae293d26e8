// Aerial triangulation of blocks in the shared data layout from the photo folder on, run by
// hand next to COLMAP (scripts/bench_aerial_triangulation_peer.sh): a new
// project generated from the photos, taken into local mode as the program
// does after its wizard, the batch with features, matching and orientation,
// then the control points loaded (moved half a pixel to the features' pixel
// origin) and the adjustment job. Per stage: wall and processor time (user
// and system, all threads) and peak resident memory; then features per photo, photos oriented, the RMSE of the centres
// after a similarity onto the true ones, after control also as they stand in
// the map frame (no fit, with their mean height error), and the check
// points' RMSE, all in GSD. The process's peak is the largest of the stages' (the per-stage mark
// resets the one the kernel reports at exit). One run per block, threshold and set of free terms:
//   BM_AerialTriangulation/<block>/<wizard|extended>/<peakThreshold>
// with the block's folder name ('-' as '_'). The blocks: VARELTO_BENCH_BLOCKS
// (folder names under the shared data or paths, separated by spaces), else
// every folder of the shared data with images/ and cameras.json. A block's
// map projection is its own: the EPSG code of dataset.json's "crs", else the
// one named in the header of pos_projected_opk.txt or gcp.txt.
// "extended" frees k3, p1 and p2 besides the wizard's terms. Threads:
// VARELTO_BENCH_THREADS (default 4) for the solver, OpenMP and OpenCV; the
// peer script also pins the process to that many processors.
// VARELTO_BENCH_GPSH, _GPSV, _IMU: other position (m) and attitude (degrees)
// prior deviations, 0 for none. VARELTO_BENCH_DUMP=<folder>: the centres
// and angles after the batch, one line per photo, into a file there.
#include <benchmark/benchmark.h>

#include <omp.h>
#include <sys/resource.h>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/testing/generated_block.h"
#include "core/testing/store_fixture.h"
#include "orientation/bundle/bundle_problem.h"
#include "orientation/testing/local_mode.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/orientation.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace varelto::orientation {
namespace {

using Clock = std::chrono::steady_clock;

using varelto::test::peak_mib;

// Processor time of the whole process so far (user and system), seconds.
double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Stage {
    std::string name;
    double seconds = 0, cpu = 0, mib = 0;
};

class Stages {
public:
    Stages() { start(); }
    void start()
    {
        peak_mib();
        t0_ = Clock::now();
        cpu0_ = cpu_seconds();
    }
    void end(const char *name)
    {
        const double cpu = cpu_seconds();
        list.push_back({name, std::chrono::duration<double>(Clock::now() - t0_).count(), cpu - cpu0_, peak_mib()});
        t0_ = Clock::now();
        cpu0_ = cpu;
    }
    std::vector<Stage> list;

private:
    Clock::time_point t0_;
    double cpu0_ = 0;
};

struct Config {
    std::string block;  // folder name under the shared data, or a path
    bool extended;
    double threshold;
};

// The blocks to run (see the head of the file), in name order when found.
std::vector<std::string> bench_blocks()
{
    std::vector<std::string> blocks;
    if (const char *env = std::getenv("VARELTO_BENCH_BLOCKS")) {
        std::istringstream list(env);
        for (std::string b; list >> b;) blocks.push_back(b);
        return blocks;
    }
    const std::filesystem::path data = ::varelto::test::shared_data_dir();
    std::error_code ec;
    if (data.empty() || !std::filesystem::is_directory(data, ec)) return blocks;
    for (const auto &entry : std::filesystem::directory_iterator(data, ec))
        if (std::filesystem::is_directory(entry.path() / "images", ec) &&
            std::filesystem::exists(entry.path() / "cameras.json", ec))
            blocks.push_back(entry.path().filename().string());
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

int bench_threads()
{
    const char *env = std::getenv("VARELTO_BENCH_THREADS");
    return env && std::atoi(env) > 0 ? std::atoi(env) : 4;
}

void BM_AerialTriangulation(benchmark::State &state, Config cfg)
{
    const int threads = bench_threads();
    omp_set_num_threads(threads);
    cv::setNumThreads(threads);
    const std::filesystem::path folder = ::varelto::test::shared_data_dir() / cfg.block;
    if (!std::filesystem::is_directory(folder / "images")) {
        state.SkipWithError("block folder absent");
        return;
    }
    const std::string projection = ::varelto::test::data_set_projection(folder);
    if (projection.empty()) {
        state.SkipWithError("the block folder names no map projection");
        return;
    }
    const std::string name = folder.filename().string();
    for (auto _ : state) {
        ::varelto::test::GeneratedBlock gen(cfg.block.c_str());
        ::varelto::test::Context context;
        vexa_t *ctx = context.get();
        Stages stages;
        const int photos = gen.generate(ctx, "generated", projection.c_str());
        stages.end("generation");
        ctx->featcfg.peakThreshold = cfg.threshold;
        // Position and attitude prior deviations other than the defaults, for
        // a look at what the priors do to the block.
        if (const char *e = std::getenv("VARELTO_BENCH_GPSH")) ctx->sbacfg.gpsh = std::atof(e);
        if (const char *e = std::getenv("VARELTO_BENCH_GPSV")) ctx->sbacfg.gpsv = std::atof(e);
        if (const char *e = std::getenv("VARELTO_BENCH_IMU")) ctx->sbacfg.imu = std::atof(e);
        std::printf("priors gpsh %g gpsv %g imu %g\n", ctx->sbacfg.gpsh, ctx->sbacfg.gpsv, ctx->sbacfg.imu);
        const std::string local = test::enter_local_mode(ctx, gen.dir + "local.qva", projection.c_str(), cfg.extended);
        stages.end("local mode");
        if (photos < 1 || !local.empty()) {
            state.SkipWithError(("project not made: " + local).c_str());
            return;
        }

        double features = 0;
        const char *const names[] = {"", "", "features", "matching", "orientation"};
        const vexa_batch_param_t params{1, 1, 1, 0, 0, 0};
        const bool batch = test::run_job(ctx, VEXA_JOB_BATCH, &params, [&](int type) {
            if (type >= 2 && type <= 4) stages.end(names[type]);
            if (type == 2)
                for (int i = 0; i < ctx->npht; ++i)
                    features += ctx->pht[i].nf;
        });

        truth::Block block;
        std::vector<truth::Control> control;
        double gsd = 0;
        std::string error;
        if (!truth::load_block(gen.data, block, error) || !truth::read_control(gen.data / "gcp.ctrl", control, error) ||
            !truth::read_gsd(gen.data, gsd, error) ||
            !truth::write_control(gen.dir + "shifted.ctrl", control, -0.5, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        int oriented = 0;
        const double centre = truth::aligned_centre_rmse(ctx, block, &oriented);
        if (const char *dump = std::getenv("VARELTO_BENCH_DUMP")) {
            // The estimated centres and angles next to the photo names, for a
            // closer look at where the centres stray.
            std::ofstream out(std::string(dump) + "/" + name + (cfg.extended ? "-extended-" : "-wizard-") +
                              std::to_string(cfg.threshold).substr(0, 4) + ".txt");
            out.precision(12);
            for (int i = 0; i < ctx->npht && i < int(block.images.size()); ++i) {
                const exori_t &e = ctx->pht[i].ori;
                out << block.images[size_t(i)].name << ' ' << (ctx->pht[i].scale > 0) << ' ' << e.xs << ' ' << e.ys
                    << ' ' << e.zs << ' ' << e.phi << ' ' << e.omega << ' ' << e.kapa << '\n';
            }
        }

        stages.start();
        const bool ctrl = vexa_load_ctrl(ctx, (gen.dir + "shifted.ctrl").c_str()) == 1;
        const bool adjusted = ctrl && test::run_job(ctx, VEXA_JOB_ADJUSTMENT);
        stages.end("control + adjustment");
        const double centre_final = truth::aligned_centre_rmse(ctx, block);
        // After control the block stands in the map frame of the true
        // centres: their error there, with no fit to hide a bias.
        double mean_dz = 0;
        const double centre_map = adjusted ? truth::centre_rmse(ctx, block, &mean_dz) : 0.0;
        double check_h = 0, check_v = 0;
        const int checks = truth::check_point_rmse(ctx, check_h, check_v);

        // Aerial triangulation proper: the batch's three stages.
        double at = 0, at_cpu = 0, peak = 0;
        for (const Stage &s : stages.list) {
            std::printf("stage %-22s %8.1f s wall %8.1f s cpu %8.0f MiB\n", s.name.c_str(), s.seconds, s.cpu, s.mib);
            if (s.name == "features" || s.name == "matching" || s.name == "orientation")
                at += s.seconds, at_cpu += s.cpu;
            peak = std::max(peak, s.mib);
            state.counters[s.name + " s"] = s.seconds;
            state.counters[s.name + " MiB"] = s.mib;
        }
        state.counters["AT s"] = at;
        state.counters["AT cpu s"] = at_cpu;
        state.counters["peak MiB"] = peak;
        std::printf("result %s %s %.2f (%d threads): AT %.1f s wall, %.1f s cpu, peak %.0f MiB; features/photo %.0f; oriented %d/%d%s; centre RMSE "
                    "%.2f GSD (after the adjustment with control %.2f); check points %d%s: H %.2f GSD, V %.2f GSD\n",
                    name.c_str(), cfg.extended ? "extended" : "wizard", cfg.threshold, threads, at, at_cpu, peak,
                    features / photos, oriented, photos, batch ? "" : " (batch stopped)", centre / gsd,
                    centre_final / gsd, checks, adjusted ? "" : (ctrl ? " (adjustment failed)" : " (control not loaded)"),
                    check_h / gsd, check_v / gsd);
        if (adjusted)
            std::printf("map frame %s %s %.2f: centre RMSE %.2f GSD (%.3f m) without a fit, mean height error %+.3f m\n",
                        name.c_str(), cfg.extended ? "extended" : "wizard", cfg.threshold, centre_map / gsd, centre_map,
                        mean_dz);
        if (ctx->ncam > 0) {
            const cam_param_t &c = ctx->cam[0].calib;
            const truth::Camera &t = block.engine;
            std::printf("camera fx %.2f (true %.2f) cx %.2f (%.2f) cy %.2f (%.2f) k1 %.4f (%.4f) k2 %.4f (%.4f) "
                        "k3 %.4f (%.4f) p1 %.5f (%.5f) p2 %.5f (%.5f)\n",
                        c.fx, t.fx, c.cx, t.cx - 0.5, c.cy, t.cy + 0.5, c.k1, t.k1, c.k2, t.k2, c.k3, t.k3, c.p1, t.p1,
                        c.p2, t.p2);
        }
        std::fflush(stdout);
        state.counters["features/photo"] = features / photos;
        state.counters["oriented"] = oriented;
        state.counters["photos"] = photos;
        state.counters["centre GSD"] = centre / gsd;
        state.counters["map centre GSD"] = centre_map / gsd;
        state.counters["check H GSD"] = check_h / gsd;
        state.counters["check V GSD"] = check_v / gsd;
    }
}

const bool registered = [] {
    for (const std::string &block : bench_blocks())
        for (bool extended : {false, true})
            for (const char *threshold : {"0.12", "0.04", "0.02"}) {
                std::string label = std::filesystem::path(block).filename().string();
                std::replace(label.begin(), label.end(), '-', '_');
                std::string name = "BM_AerialTriangulation/" + label + (extended ? "/extended/" : "/wizard/") + threshold;
                benchmark::RegisterBenchmark(name.c_str(), BM_AerialTriangulation,
                                             Config{block, extended, std::atof(threshold)})
                    ->Iterations(1)
                    ->Unit(benchmark::kSecond)
                    ->UseRealTime();
            }
    return true;
}();

}  // namespace
}  // namespace varelto::orientation
