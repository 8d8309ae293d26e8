// Solve time of the solver-based bundle adjustment on a block of 100 photos
// and about 50,000 points, next to the same problem posed directly to Ceres
// (same costs, loss, options and threads). Run by hand in the release build.
#include <algorithm>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include "geometry/testing/synthetic_block.h"
#include "bundle_costs.h"
#include "bundle_problem.h"
#include "vexa/geometry.h"
#include "vexa/orientation.h"

namespace varelto::ceres_sba {
namespace {

// Times one synthetic adjustment along three routes: through the library's entries, through a
// Ceres problem written out here, and through the library's problem assembly solved iteratively.
// The routes share the block from data() and the same thread limit, so their times can be
// compared. Working copies are made while the timer is paused, and a repetition therefore starts
// from the same perturbed values. A failed solve is reported as an error, since its time would
// mean nothing.
constexpr int kThreads = 3;  // the machine is shared

using Data = geometry::test::PerturbedProblem;

// The block is built on the first call and shared by later ones. The benchmarks call this before
// their loop, so building it is not timed. The reference is const because a run that changed it
// would give the next one an easier start.
const Data &data()
{
    static const Data d = [] {
        geometry::test::StripBlockSpec spec;
        // 5 strips of 20 photos give the 100 photos.
        spec.strips = 5, spec.per_strip = 20, spec.points = 50000, spec.relief = 10.0;
        return geometry::test::perturbed_problem(geometry::test::make_strip_block(spec));
    }();
    return d;
}

// Fields not set here stay 0. The calibration variant frees fx, fy and k1, the same three
// parameters that run_direct leaves variable.
sba_cfg_t settings(bool calib)
{
    sba_cfg_t c{};
    c.ctrl = 0.005, c.gpsh = 5, c.gpsv = 10, c.imu = 10, c.scalestd = 0.005, c.iter = 10;
    if (calib)
        c.fx = c.fy = c.k1 = 1;
    return c;
}

// Our entries: fresh copies of the arrays every run.
void run_entry(benchmark::State &state, bool calib)
{
    // Matches num_threads in the direct runs; with different thread counts the times could not be
    // compared.
    set_solver_thread_cap(kThreads);
    const Data &d = data();
    const sba_cfg_t cfg = settings(calib);
    for (auto _ : state) {
        state.PauseTiming();
        // The adjustment works in place on poses, points and camera; without fresh copies the
        // second repetition would start from the solved values and finish sooner.
        std::vector<sba_ext_t> exts = d.exts;
        std::vector<wpt_t> points = d.points;
        std::vector<xpt_t> obs = d.obs;
        std::vector<wpt_t *> pts;
        std::vector<xpt_t *> obs_ptrs;
        // The pointers refer to elements of the local vectors, so these must not grow or be
        // reassigned before the call returns.
        for (auto &p : points)
            pts.push_back(&p);
        for (auto &o : obs)
            obs_ptrs.push_back(&o);
        sba_cam_t cam = d.cam;
        state.ResumeTiming();
        // Problem setup and the write-back of results happen inside the call and count in the
        // time. The two entries get the same arguments and differ in the settings made above.
        const int ok =
            calib ? ceres_sparse_bundle_adjustment_calib(1, d.cam_index.data(), &cam, int32_t(exts.size()),
                                                         d.photo_index.data(), exts.data(), int32_t(obs.size()),
                                                         obs_ptrs.data(), int32_t(pts.size()), d.point_index.data(),
                                                         pts.data(), 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                                         nullptr, &cfg, nullptr, 0)
                  : ceres_sparse_bundle_adjustment(1, d.cam_index.data(), &cam, int32_t(exts.size()),
                                                   d.photo_index.data(), exts.data(), int32_t(obs.size()),
                                                   obs_ptrs.data(), int32_t(pts.size()), d.point_index.data(),
                                                   pts.data(), 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                                   &cfg, nullptr, 0);
        if (!ok)
            state.SkipWithError("adjustment failed");
    }
}

// The same problem written directly against Ceres.
void run_direct(benchmark::State &state, bool calib, ceres::LinearSolverType solver)
{
    const Data &d = data();
    // The calibration problem may take twice as many iterations as the plain one.
    const int iterations = calib ? 20 : 10;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::array<double, 6>> poses;
        std::vector<std::array<double, 3>> points;
        // The order of the six values is the one the cost functions read: angles first, then the
        // position.
        for (const auto &e : d.exts)
            poses.push_back({e.phi, e.omega, e.kapa, e.xs, e.ys, e.zs});
        for (const auto &p : d.points)
            points.push_back({p.x, p.y, p.z});
        // The positions in this array matter below: 2 and 3 are fx and fy, and 4 is k1.
        std::array<double, 10> q = {d.cam.cx, d.cam.cy, d.cam.fx, d.cam.fy, d.cam.k1,
                                    d.cam.k2, d.cam.k3, d.cam.k4, d.cam.p1, d.cam.p2};
        state.ResumeTiming();
        // Assembly is timed on purpose, because the entries also have to build their problem
        // within the timed call.
        ceres::Problem problem;
        // One loss object serves all residual blocks. The problem owns it and deletes it once, so
        // it must not be freed here. The width of 3.0 is the one run_ours_iterative passes on.
        auto *loss = new ceres::HuberLoss(3.0);
        for (const xpt_t &o : d.obs) {
            // iphoto and iw count from 1, the vectors from 0.
            double *pose = poses[o.iphoto - 1].data(), *point = points[o.iw - 1].data();
            if (calib) {
                // With calibration the lens parameters change during the solve, so the raw
                // measurement goes in, relative to the image centre and with y pointing up. In an
                // image 4000 wide and 3000 high, (2100, 1400) becomes (100, 100).
                problem.AddResidualBlock(new ceres::AutoDiffCostFunction<PinholeSelfCalibCost, 2, 6, 3, 10>(
                                             new PinholeSelfCalibCost(o.u - d.cam.width / 2.0, d.cam.height / 2.0 - o.v)),
                                         loss, pose, point, q.data());
            } else {
                // Without calibration the camera is fixed, so the measurement can be corrected
                // once before the solve. The cost then depends on pose and point alone, with fewer
                // derivatives to compute.
                xpt_t plane = o;
                inner_orientation(&d.cam, &o, &plane, 2);
                problem.AddResidualBlock(new ceres::AutoDiffCostFunction<ReprojectionCost, 2, 6, 3>(
                                             new ReprojectionCost(plane.u, plane.v, d.cam.fx, d.cam.fy)),
                                         loss, pose, point);
            }
        }
        if (calib) {
            // The listed indices stay constant, which leaves fx, fy and k1 free. This has to
            // follow the loop above: Ceres accepts a manifold or bounds just for a parameter block
            // that a residual has already added.
            problem.SetManifold(q.data(), new ceres::SubsetManifold(10, {0, 1, 5, 6, 7, 8, 9}));
            // The bounds keep the focal lengths between 300 and 30000 and k1 within -1 to 1, so a
            // poor step cannot run off to meaningless values.
            for (int e = 2; e <= 3; ++e) {
                problem.SetParameterLowerBound(q.data(), e, 300.0);
                problem.SetParameterUpperBound(q.data(), e, 30000.0);
            }
            problem.SetParameterLowerBound(q.data(), 4, -1.0);
            problem.SetParameterUpperBound(q.data(), 4, 1.0);
        }
        ceres::Solver::Options options;
        options.linear_solver_type = solver;
        // A preconditioner matters to the iterative solver alone; the sparse factorisation does
        // not use one.
        if (solver == ceres::ITERATIVE_SCHUR)
            options.preconditioner_type = ceres::SCHUR_JACOBI;
        options.max_num_iterations = iterations;
        options.num_threads = kThreads;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        if (!summary.IsSolutionUsable())
            state.SkipWithError("solve failed");
    }
}

// Our assembly, solved with the iterative Schur solver the entries choose
// for large blocks, next to the same solver on the direct problem.
void run_ours_iterative(benchmark::State &state)
{
    const Data &d = data();
    const sba_cfg_t cfg = settings(false);
    for (auto _ : state) {
        state.PauseTiming();
        // Points and observations are copied because the inputs take pointers to modifiable
        // elements; poses and camera are read straight from the shared const block.
        std::vector<wpt_t> points = d.points;
        std::vector<wpt_t *> pts;
        for (auto &p : points)
            pts.push_back(&p);
        std::vector<xpt_t> obs = d.obs;
        std::vector<xpt_t *> obs_ptrs;
        for (auto &o : obs)
            obs_ptrs.push_back(&o);
        state.ResumeTiming();
        BundleInputs in;
        in.ncam = 1, in.cam_index = d.cam_index.data(), in.cams = &d.cam;
        in.nphoto = int32_t(d.exts.size()), in.photo_index = d.photo_index.data(), in.exts = d.exts.data();
        in.nobs = int32_t(obs.size()), in.obs = obs_ptrs.data();
        in.npoint = int32_t(pts.size()), in.point_index = d.point_index.data(), in.pts = pts.data();
        in.cfg = &cfg;
        ceres::Problem problem;
        BundleParameters store;
        // store receives the parameter values that the problem points to, so it has to live until
        // the solve is over. The results are not copied back, and this route times assembly and
        // solve alone.
        ceres_sba_build_problem(in, 3.0, problem, store);
        ceres::Solver::Options options;
        // Solver, preconditioner, iteration limit and threads equal those of the direct iterative
        // run, so a difference in time comes from the assembly and the cost functions.
        options.linear_solver_type = ceres::ITERATIVE_SCHUR;
        options.preconditioner_type = ceres::SCHUR_JACOBI;
        options.max_num_iterations = 10;
        options.num_threads = kThreads;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        if (!summary.IsSolutionUsable())
            state.SkipWithError("solve failed");
    }
}

// The benchmarks come in pairs: one of the library's routes, then the direct problem with the same
// kind of solver.
void BM_Plain_Entry_SparseSchur(benchmark::State &s) { run_entry(s, false); }
void BM_Plain_Ceres_SparseSchur(benchmark::State &s) { run_direct(s, false, ceres::SPARSE_SCHUR); }
void BM_Calib_Entry_SparseSchur(benchmark::State &s) { run_entry(s, true); }
void BM_Calib_Ceres_SparseSchur(benchmark::State &s) { run_direct(s, true, ceres::SPARSE_SCHUR); }
void BM_Plain_Ours_IterativeSchur(benchmark::State &s) { run_ours_iterative(s); }
void BM_Plain_Ceres_IterativeSchur(benchmark::State &s) { run_direct(s, false, ceres::ITERATIVE_SCHUR); }

// The count is fixed at two because one solve of this size is slow; otherwise the benchmark
// library would choose the number of repetitions itself.
BENCHMARK(BM_Plain_Entry_SparseSchur)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Plain_Ceres_SparseSchur)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Calib_Entry_SparseSchur)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Calib_Ceres_SparseSchur)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Plain_Ours_IterativeSchur)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Plain_Ceres_IterativeSchur)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace varelto::ceres_sba
