// The final adjustment (vexa_netadjust: journal, selection, solve, point
// recomputation, outlier removal and the stores) on block-small and
// block-medium, next to COLMAP's bundle_adjuster on the same problem written
// as a COLMAP model (same photos, poses, points and observations; cameras
// held), both pinned to the same CPUs. Run by hand in the release build:
//   VARELTO_BENCH_THREADS=3 scripts/bench.sh vexa_orientation_bench
// COLMAP comes from the distribution's package (installed for benchmarks
// only); without it the peer reports an error and ours still runs.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/testing/store_fixture.h"
#include "orientation/bundle/bundle_problem.h"
#include "orientation/testing/perturbed_truth_block.h"
#include "test_support.h"
#include "vexa/geometry.h"

namespace varelto::orientation {
namespace {

struct BlockSpec {
    const char *name;
    int stride;  // every stride-th surface point of the truth becomes a tie point
};
constexpr BlockSpec kBlocks[] = {{"block-small", 4}, {"block-medium", 40}};

int threads()
{
    const char *env = std::getenv("VARELTO_BENCH_THREADS");
    const int n = env ? std::atoi(env) : 3;
    return n > 0 ? n : 3;
}

// Both sides run on CPUs 0 .. threads - 1 (the machine is shared).
void pin()
{
    static const bool pinned = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0; c < threads(); ++c) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
        ceres_sba::set_solver_thread_cap(threads());
        return true;
    }();
    (void)pinned;
}

// Sends stderr to /dev/null while it lives.
class QuietStderr {
public:
    QuietStderr() : saved_(dup(2))
    {
        std::fflush(stderr);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2), close(null);
    }
    ~QuietStderr()
    {
        std::fflush(stderr);
        if (saved_ >= 0) dup2(saved_, 2), close(saved_);
    }

private:
    int saved_;
};

std::filesystem::path block_dir(const BlockSpec &b) { return varelto::test::shared_data_dir() / b.name; }

void run_netadjust(benchmark::State &state, const BlockSpec &b)
{
    pin();
    if (varelto::test::shared_data_dir().empty()) return state.SkipWithError("no shared data");
    varelto::test::ScratchDir scratch;
    size_t observations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto ctx = std::make_unique<varelto::test::Context>();
        const std::string error =
            test::make_perturbed_truth_block(ctx->get(), block_dir(b), scratch.file("bench.qva"), b.stride);
        if (!error.empty()) return state.SkipWithError(error.c_str());
        int ok = 0;
        {
            QuietStderr quiet;  // the adjustment's diagnostic lines
            state.ResumeTiming();
            ok = vexa_netadjust(ctx->get());
            state.PauseTiming();
        }
        if (!ok) return state.SkipWithError("vexa_netadjust failed");
        observations = size_t((*ctx)->sbares.nx);
        ctx.reset();
        state.ResumeTiming();
    }
    state.counters["observations"] = double(observations);
    state.counters["threads"] = threads();
}

// The perturbed block as a COLMAP text model: one FULL_OPENCV camera (pixel
// convention of the data set, which the observations share), world-to-camera
// poses, the tie points with their tracks.
bool write_colmap_model(const BlockSpec &b, const std::filesystem::path &out, size_t &observations)
{
    varelto::test::ScratchDir scratch;
    varelto::test::Context ctx;
    truth::Block block;
    if (!test::make_perturbed_truth_block(ctx.get(), block_dir(b), scratch.file("model.qva"), b.stride, {}, &block)
             .empty())
        return false;
    std::filesystem::create_directories(out);
    const truth::Camera &c = block.pixel;
    std::ofstream(out / "cameras.txt") << "1 FULL_OPENCV " << c.width << " " << c.height << " " << c.fx << " " << c.fy
                                       << " " << c.cx << " " << c.cy << " " << c.k1 << " " << c.k2 << " " << c.p1
                                       << " " << c.p2 << " " << c.k3 << " 0 0 0\n";
    // Point ids and, per photo, the index of each observation.
    std::vector<std::vector<std::pair<int, const xpt_t *>>> per_photo(size_t(ctx->last_pht) + 1);
    std::ofstream points(out / "points3D.txt");
    points.precision(17);
    observations = 0;
    for (int j = 0; j < ctx->nwpt; ++j) {
        const wpt_t &w = ctx->wpt[j];
        if (w.type != 5 || w.nxpt < 2) continue;
        points << w.id << " " << w.x << " " << w.y << " " << w.z << " " << int(w.red) << " " << int(w.green) << " "
               << int(w.blue) << " 0";
        for (int k = 0; k < w.nxpt; ++k) {
            auto &list = per_photo[size_t(w.xpt[k].iphoto)];
            points << " " << w.xpt[k].iphoto << " " << list.size();
            list.emplace_back(w.id, &w.xpt[k]);
            ++observations;
        }
        points << "\n";
    }
    std::ofstream images(out / "images.txt");
    images.precision(17);
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &ph = ctx->pht[i];
        double R[9];  // image to world, image frame y up and z back
        direction_cos(ph.ori.phi, ph.ori.omega, ph.ori.kapa, R);
        // World to camera (x right, y down, z forward) = diag(1, -1, -1) R^T.
        const double W[9] = {R[0], R[3], R[6], -R[1], -R[4], -R[7], -R[2], -R[5], -R[8]};
        const double C[3] = {ph.ori.xs, ph.ori.ys, ph.ori.zs};
        double t[3];
        for (int r = 0; r < 3; ++r) t[r] = -(W[3 * r] * C[0] + W[3 * r + 1] * C[1] + W[3 * r + 2] * C[2]);
        // Rotation matrix to a unit quaternion (w, x, y, z).
        double q[4];
        const double tr = W[0] + W[4] + W[8];
        if (tr > 0) {
            const double s = std::sqrt(tr + 1.0) * 2;
            q[0] = 0.25 * s, q[1] = (W[7] - W[5]) / s, q[2] = (W[2] - W[6]) / s, q[3] = (W[3] - W[1]) / s;
        } else if (W[0] > W[4] && W[0] > W[8]) {
            const double s = std::sqrt(1.0 + W[0] - W[4] - W[8]) * 2;
            q[0] = (W[7] - W[5]) / s, q[1] = 0.25 * s, q[2] = (W[1] + W[3]) / s, q[3] = (W[2] + W[6]) / s;
        } else if (W[4] > W[8]) {
            const double s = std::sqrt(1.0 + W[4] - W[0] - W[8]) * 2;
            q[0] = (W[2] - W[6]) / s, q[1] = (W[1] + W[3]) / s, q[2] = 0.25 * s, q[3] = (W[5] + W[7]) / s;
        } else {
            const double s = std::sqrt(1.0 + W[8] - W[0] - W[4]) * 2;
            q[0] = (W[3] - W[1]) / s, q[1] = (W[2] + W[6]) / s, q[2] = (W[5] + W[7]) / s, q[3] = 0.25 * s;
        }
        images << ph.id << " " << q[0] << " " << q[1] << " " << q[2] << " " << q[3] << " " << t[0] << " " << t[1]
               << " " << t[2] << " 1 " << std::filesystem::path(ph.path).filename().string() << "\n";
        for (const auto &[id, o] : per_photo[size_t(ph.id)]) images << o->u << " " << o->v << " " << id << " ";
        images << "\n";
    }
    return bool(images) && bool(points);
}

void run_colmap(benchmark::State &state, const BlockSpec &b)
{
    pin();
    if (varelto::test::shared_data_dir().empty()) return state.SkipWithError("no shared data");
    if (!varelto::test::tool_available("colmap")) return state.SkipWithError("colmap is not installed");
    varelto::test::ScratchDir scratch;
    size_t observations = 0;
    if (!write_colmap_model(b, scratch.path() / "in", observations))
        return state.SkipWithError("cannot write the COLMAP model");
    std::filesystem::create_directories(scratch.path() / "out");
    // The same iteration cap as the engine's default settings; cameras held.
    const std::string cmd = "colmap bundle_adjuster --input_path " + (scratch.path() / "in").string() +
                            " --output_path " + (scratch.path() / "out").string() +
                            " --BundleAdjustment.max_num_iterations 20 --BundleAdjustment.refine_focal_length 0"
                            " --BundleAdjustment.refine_principal_point 0 --BundleAdjustment.refine_extra_params 0"
                            " > " + scratch.file("colmap.log") + " 2>&1";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("colmap bundle_adjuster failed");
    }
    state.counters["observations"] = double(observations);
    state.counters["threads"] = threads();
}

void BM_NetAdjust_BlockSmall(benchmark::State &s) { run_netadjust(s, kBlocks[0]); }
void BM_NetAdjust_BlockMedium(benchmark::State &s) { run_netadjust(s, kBlocks[1]); }
void BM_ColmapBundleAdjuster_BlockSmall(benchmark::State &s) { run_colmap(s, kBlocks[0]); }
void BM_ColmapBundleAdjuster_BlockMedium(benchmark::State &s) { run_colmap(s, kBlocks[1]); }

BENCHMARK(BM_NetAdjust_BlockSmall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ColmapBundleAdjuster_BlockSmall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_NetAdjust_BlockMedium)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ColmapBundleAdjuster_BlockMedium)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace varelto::orientation
