// The own sparse bundle adjustment next to the solver-based one on the same
// 200-photo synthetic block (noisy observations, control points), on one
// thread and on all threads. Run by hand in the release build.
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <omp.h>

#include "geometry/testing/synthetic_block.h"
#include "orientation/bundle/bundle_problem.h"
#include "vexa.h"

namespace varelto::sba {
namespace {

// The starting values and control points shared read-only by the benchmarks. The adjustments write
// into the poses, points and observations they are given, so run() copies these for each iteration
// and leaves this struct as it was built.
struct Data : geometry::test::PerturbedProblem {
    std::vector<ctrl_t> ctrls;
};

// Built on the first call and kept for the life of the process, so later benchmarks start from the
// same block. run() calls it before its loop, which keeps the construction out of the measured
// time.
const Data &data()
{
    static const Data d = [] {
        geometry::test::StripBlockSpec spec;
        // 8 strips of 25 photos give the 200 photos.
        spec.strips = 8, spec.per_strip = 25, spec.points = 20000, spec.min_views = 3;
        const auto b = geometry::test::make_strip_block(spec);
        Data d{geometry::test::perturbed_problem(b), {}};
        // Takes points 0, 500, 1000 and so on, which makes 40 control points when the block has
        // 20000 points. The control coordinates come from the generated block, while d.points
        // keeps its own starting values. The same index is used for both, so the two point lists
        // must stay in the same order.
        for (size_t p = 0; p < b.points.size(); p += 500) {
            ctrl_t c{};
            c.type = 2, c.wid = b.points[p].id, c.x = b.points[p].x, c.y = b.points[p].y, c.z = b.points[p].z;
            d.points[p].type = 3;
            d.ctrls.push_back(c);
        }
        return d;
    }();
    return d;
}

// The solver's self-calibrating entry with the own entry's argument types.
int ceres_sparse_bundle_adjustment_calib_own_args(int32_t ncam, const int32_t *cam_index, sba_cam_t *cams,
                                                  int32_t nphoto, const int32_t *photo_index, sba_ext_t *exts,
                                                  int32_t nobs, xpt_t *const *obs, int32_t npoint,
                                                  const int32_t *point_index, wpt_t *const *pts, int32_t nctrl,
                                                  const ctrl_t *ctrls, int32_t npos, sba_ext_t *pos, int32_t nscale,
                                                  const scale_t *scales, const char *report, double *rms,
                                                  const sba_cfg_t *cfg, vexa_t *ctx, int32_t progress)
{
    // The arguments pass through in the same order. What matters is the function's type: run()
    // picks between this function and the own entry with a conditional expression, and that needs
    // both to have the same type.
    return ceres_sparse_bundle_adjustment_calib(ncam, cam_index, cams, nphoto, photo_index, exts, nobs, obs, npoint,
                                                point_index, pts, nctrl, ctrls, npos, pos, nscale, scales, report,
                                                rms, cfg, ctx, progress);
}

enum class Entry { Own, Solver, OwnCalib, SolverCalib };

void run(benchmark::State &state, Entry entry)
{
    const bool own = entry == Entry::Own || entry == Entry::OwnCalib;
    const bool calib = entry == Entry::OwnCalib || entry == Entry::SolverCalib;
    // An argument of 0 stands for the hardware thread count; other values are used as given.
    const int threads = state.range(0) ? int(state.range(0)) : int(std::thread::hardware_concurrency());
    // The OpenMP count and the solver's cap get the same number, so both adjustments are compared
    // on the same thread budget. The OpenMP setting outlasts the call, so each run sets it again.
    omp_set_num_threads(threads);
    ceres_sba::set_solver_thread_cap(threads);
    const Data &d = data();
    sba_cfg_t cfg{};
    // The position, angle and scale settings are filled in as well, but every call below passes
    // zero position priors and zero scale bars. Control points and image observations are what the
    // runs adjust to.
    cfg.ctrl = 0.005, cfg.gpsh = 5, cfg.gpsv = 10, cfg.imu = 10, cfg.scalestd = 0.005, cfg.iter = 10;
    if (calib)  // the default switches, from a camera 1 % off in focal length
        cfg.fx = cfg.fy = cfg.k1 = cfg.k2 = cfg.p1 = cfg.p2 = 1;
    double rms = 0.0;
    for (auto _ : state) {
        // An adjustment leaves its result in the arrays it is given. Without new copies the second
        // iteration would start from the adjusted block and have less to do; the pause keeps the
        // copying out of the time.
        state.PauseTiming();
        std::vector<sba_ext_t> exts = d.exts;
        std::vector<wpt_t> points = d.points;
        std::vector<xpt_t> obs = d.obs;
        // The entries take arrays of pointers. These point into this iteration's copies, so points
        // and obs must not be resized once the pointers are collected.
        std::vector<wpt_t *> pts;
        std::vector<xpt_t *> ops;
        sba_cam_t cam = d.cam;
        // A focal length of 5000 would start at 5050. The changed copy goes to the
        // self-calibrating entries; the plain ones get the unchanged d.cam.
        cam.fx *= 1.01, cam.fy *= 1.01;
        for (auto &p : points)
            pts.push_back(&p);
        for (auto &o : obs)
            ops.push_back(&o);
        state.ResumeTiming();
        int ok = 0;
        if (calib) {
            auto entry_fn = own ? sparse_bundle_adjustment_calib : ceres_sparse_bundle_adjustment_calib_own_args;
            ok = entry_fn(1, d.cam_index.data(), &cam, int32_t(exts.size()), d.photo_index.data(), exts.data(),
                          int32_t(ops.size()), ops.data(), int32_t(pts.size()), d.point_index.data(), pts.data(),
                          int32_t(d.ctrls.size()), d.ctrls.data(), 0, nullptr, 0, nullptr, nullptr, &rms, &cfg,
                          nullptr, 0);
        } else
            ok =
            own ? sparse_bundle_adjustment(1, d.cam_index.data(), &d.cam, int32_t(exts.size()), d.photo_index.data(),
                                           exts.data(), int32_t(ops.size()), ops.data(), int32_t(pts.size()),
                                           d.point_index.data(), pts.data(), int32_t(d.ctrls.size()), d.ctrls.data(),
                                           0, nullptr, 0, nullptr, nullptr, nullptr, &cfg, nullptr, 0)
                : ceres_sparse_bundle_adjustment(1, d.cam_index.data(), &d.cam, int32_t(exts.size()),
                                                 d.photo_index.data(), exts.data(), int32_t(ops.size()), ops.data(),
                                                 int32_t(pts.size()), d.point_index.data(), pts.data(),
                                                 int32_t(d.ctrls.size()), d.ctrls.data(), 0, nullptr, 0, nullptr,
                                                 nullptr, nullptr, &cfg, nullptr, 0);
        // Keeps the compiler from treating the result of the call as unused.
        benchmark::DoNotOptimize(ok);
    }
    state.counters["observations"] = double(d.obs.size());
    // The plain calls pass null for the rms, so there is a value to show for the calibrating
    // entries alone. It is the one left by the last iteration.
    if (calib)
        state.counters["final_rms"] = rms;
}

void BM_OwnSparseAdjustment(benchmark::State &state) { run(state, Entry::Own); }
void BM_SolverAdjustment(benchmark::State &state) { run(state, Entry::Solver); }
void BM_OwnSelfCalibration(benchmark::State &state) { run(state, Entry::OwnCalib); }
void BM_SolverSelfCalibration(benchmark::State &state) { run(state, Entry::SolverCalib); }
// Argument: threads (0 = all hardware threads).
BENCHMARK(BM_OwnSparseAdjustment)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall-clock time is needed here: the benchmark's default CPU time covers the main thread and
// would miss the work done on the others.
BENCHMARK(BM_SolverAdjustment)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnSelfCalibration)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SolverSelfCalibration)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varelto::sba
