// The TIN job next to two other surface reconstructions on the same dense
// points, run by hand (scripts/bench_tin_peer.sh), never in CI.
//
// BM_TinJobPeers/<set>: the dense points of a project's tiles.
//   0 block-small, 1 block-medium: the data set's true surface sample with
//     3 cm of noise, each point with the true photos that see it unoccluded
//     and a normal from its neighbourhood (the points of the TIN job's block
//     test), stored as the dense points of the project's tiles (vexa_gen_tile
//     over the true tie points);
//   2 block-small's own dense points: a copy of the project that the dense
//     job left at level 2 (the folder of its local.qva,
//     VARELTO_TIN_DENSE_PROJECT: build/bench-dsm/level-2 after
//     scripts/bench_dsm_peer.sh 2), with the dense job's normals and views.
// Then, on those points:
//   - ours: the TIN job (its thread's body on this thread), seconds per job
//     step and per mesher stage (summed over the tiles from the mesher's
//     timing lines), the resident memory's rise; judged: level 0 as stored
//     (and the mesher's own output before the job's crop and levels);
//   - Open3D's screened Poisson (octree depth 10, vertices below the 2 %
//     density quantile removed) through scripts/tin_poisson_peer.py
//     (VARELTO_POISSON_PEER; OMP_NUM_THREADS threads);
//   - CGAL's advancing-front reconstruction (default radius ratio bound and
//     beta, one thread), in this process.
// One judge for all three (mesh/testing/surface_judge.h): the highest
// triangle over each dsm.tif cell in frame of two photos; bare-terrain and
// all-cell RMSE, all-cell median |dz|, coverage; seconds; and our figures
// over each peer's. The machine's load is printed beside them.
//
// VARELTO_BENCH_OUT: the working folder for the peer's files and the
// captured timing lines (build/bench-tin).
#include <benchmark/benchmark.h>

#include <CGAL/Advancing_front_surface_reconstruction.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "core/testing/generated_block.h"
#include "core/testing/store_fixture.h"
#include "mesh/testing/camera_project.h"
#include "mesh/testing/seeded_surface_points.h"
#include "mesh/testing/surface_judge.h"
#include "runtime/jobs/job_control.h"
#include "runtime/jobs/job_stages.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/densestore.h"
#include "vexa/tinstore.h"

namespace {

using namespace varelto;
using namespace varelto::mesh::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Vertices = std::vector<std::array<double, 3>>;
using Triangles = std::vector<std::array<int32_t, 3>>;

// The resident memory now (MiB), with the heap's free pages handed back
// first and the high mark reset to it, so that a rise measured from here
// counts what the next step allocates, not what it reuses.
double settled_rss_mib()
{
    malloc_trim(0);
    test::peak_mib();
    return test::status_mib("VmRSS");
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The job's steps per tile, each timed around the engine's own stage.
enum Step { kImportPoints, kFreePoints, kMesher, kCrop, kSimplify, kSkirts, kNormals, kExport, kSteps };
const char *const kStepNames[kSteps] = {"read dense points", "free dense points", "mesher (vexa_gen_tin)",
                                        "crop",              "simplification",    "skirts",
                                        "normals",           "TIN export"};
double g_step_seconds[kSteps];
JobStages g_engine;
Vertices g_mesher_vertices;  // every tile's mesher output, overlaps included
Triangles g_mesher_triangles;

int32_t engine_step(Step s, vexa_t *c, int32_t t)
{
    switch (s) {
    case kImportPoints: return g_engine.import_dpt(c, t);
    case kFreePoints: return g_engine.free_dpt(c, t);
    case kMesher: return g_engine.gen_tin(c, t);
    case kCrop: return g_engine.tin_crop_cgal(c, t);
    case kSimplify: return g_engine.tin_simplify_meshopt(c, t);
    case kSkirts: return g_engine.tin_add_lod_skirts(c, t);
    case kNormals: g_engine.tin_cal_normal(c, t); return 0;
    case kExport: return g_engine.export_tin(c, t);
    default: return 0;
    }
}

template <Step S>
int32_t timed_step(vexa_t *c, int32_t t)
{
    const Clock::time_point t0 = Clock::now();
    const int32_t r = engine_step(S, c, t);
    g_step_seconds[S] += since(t0);
    if (S == kMesher && r > 0) {  // kept outside the step's time
        const tile_t &b = c->tile[t];
        const int32_t base = int32_t(g_mesher_vertices.size());
        for (int k = 0; k < b.nvertex; ++k) g_mesher_vertices.push_back({b.vertex[k].x, b.vertex[k].y, b.vertex[k].z});
        for (int k = 0; k < b.ntri; ++k)
            g_mesher_triangles.push_back({base + b.tri[k].va - 1, base + b.tri[k].vb - 1, base + b.tri[k].vc - 1});
    }
    return r;
}

void timed_normals(vexa_t *c, int32_t t) { timed_step<kNormals>(c, t); }

// The mesher's timing lines ("... timing: tile=<t> stage=<name> ms=<ms>"):
// seconds per stage name over every tile, in the order first met.
std::vector<std::pair<std::string, double>> mesher_stages(const fs::path &log)
{
    std::vector<std::pair<std::string, double>> out;
    std::map<std::string, size_t> at;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" timing: tile=") == std::string::npos) continue;
        const size_t s = line.find(" stage="), m = line.find(" ms=");
        if (s == std::string::npos || m == std::string::npos || m < s) continue;
        const std::string name = line.substr(s + 7, m - s - 7);
        const double ms = std::atof(line.c_str() + m + 4);
        const auto [it, fresh] = at.emplace(name, out.size());
        if (fresh) out.emplace_back(name, 0.0);
        out[it->second].second += ms / 1000;
    }
    return out;
}

struct Result {
    explicit Result(std::string n = {}) : name(std::move(n)) {}
    std::string name;
    double seconds = -1;  // < 0: not run
    double peak_mib = -1;  // resident memory's rise over the run; < 0: not measured
    size_t triangles = 0;
    SurfaceScore score;
};

void print_result(const Result &r)
{
    if (r.seconds < 0) {
        std::printf("  %-34s not run\n", r.name.c_str());
        return;
    }
    char memory[32] = "       - MiB";
    if (r.peak_mib >= 0) std::snprintf(memory, sizeof memory, "%8.0f MiB", r.peak_mib);
    std::printf("  %-34s %9.2f s %s %9zu tri  bare RMSE %.3f m (%zu cells)  all RMSE %.3f m  median %.3f m  "
                "coverage %.2f %%\n",
                r.name.c_str(), r.seconds, memory, r.triangles, r.score.bare_rmse(), r.score.bare_dz.size(),
                r.score.all_rmse(), r.score.all_median(), 100 * r.score.coverage());
}

// The dense points of a project's tiles, and the truth that judges the
// meshes.
struct Input {
    truth::Surface surface;
    std::unique_ptr<SurfaceJudge> judge;
    std::unique_ptr<CameraProject> seeded;          // the seeded points' project
    std::unique_ptr<test::InstalledGeoids> geoids;  // a dense job's project
    std::unique_ptr<test::Context> context;
    vexa_t *c = nullptr;
    Vertices points, normals;  // every point a tile holds
    std::string error;
};

bool load_truth(Input &in, const char *set)
{
    if (!truth::load_surface(test::shared_data_dir() / set, in.surface, in.error)) return false;
    in.judge = std::make_unique<SurfaceJudge>(in.surface);
    return true;
}

void seed(Input &in, const char *set)
{
    if (!load_truth(in, set)) return;
    in.seeded = std::make_unique<CameraProject>();
    vexa_t *c = in.c = in.seeded->ctx();
    truth::fill_oriented_project(c, in.surface.block, 3, 40, truth::PixelOrigin::centre);
    c->featcfg.level = 0;
    c->featcfg.gpu = 0;
    c->featcfg.bestgpu = -1;
    if (vexa_gen_tile(c) < 1) {
        in.error = "no tiles";
        return;
    }
    const SurfacePoints points = seed_surface_points(in.surface);
    write_surface_points(*in.seeded, points);
    for (size_t k = 0; k < points.points.size(); ++k)
        if (tile_holding(c, points.points[k]) >= 0) {
            in.points.push_back(points.points[k]);
            in.normals.push_back(points.normals[k]);
        }
}

// block-small's project after the dense job (the folder of its local.qva,
// VARELTO_TIN_DENSE_PROJECT) copied into `dir`, where the TINs are written.
void load_dense_project(Input &in, const fs::path &dir)
{
    const char *from = std::getenv("VARELTO_TIN_DENSE_PROJECT");
    if (!from || !*from) {
        in.error = "VARELTO_TIN_DENSE_PROJECT is not set";
        return;
    }
    if (!load_truth(in, "block-small")) return;
    std::error_code failed;
    fs::remove_all(dir, failed);
    fs::copy(from, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks, failed);
    if (failed) {
        in.error = "dense project not copied: " + failed.message();
        return;
    }
    in.geoids = std::make_unique<test::InstalledGeoids>();
    in.context = std::make_unique<test::Context>();
    vexa_t *c = in.c = in.context->get();
    const std::string project = (dir / "local.qva").string();
    if (vexa_import(c, project.c_str(), 0) <= 0 || vexa_import_wpt(c) != 1 || vexa_import_tile(c) != 1 ||
        c->ntile <= 0) {
        in.error = "dense project not read";
        return;
    }
    for (int t = 0; t < c->ntile; ++t)
        if (vexa_tin_count(c, t) > 0) {
            in.error = "the project holds TINs already";
            return;
        }
    if (vexa_begin_import_dpt(c) != 1) {
        in.error = "dense points not read";
        return;
    }
    for (int t = 0; t < c->ntile; ++t) {
        if (vexa_import_dpt(c, t) != 1) continue;
        for (int i = 0; i < c->tile[t].ndpt; ++i) {
            const dpoint_t &d = c->tile[t].dpt[i];
            in.points.push_back({d.x, d.y, d.z});
            in.normals.push_back({d.nx, d.ny, d.nz});
        }
        vexa_free_dpt(c, t);
    }
    vexa_end_import_dpt(c);
}

Result run_tin_job(Input &s, const fs::path &out, std::vector<std::pair<std::string, double>> &stages,
                   Result &mesher)
{
    vexa_t *c = s.c;
    g_engine = engine_job_stages();
    JobStages timed = g_engine;
    timed.import_dpt = timed_step<kImportPoints>;
    timed.free_dpt = timed_step<kFreePoints>;
    timed.gen_tin = timed_step<kMesher>;
    timed.tin_crop_cgal = timed_step<kCrop>;
    timed.tin_simplify_meshopt = timed_step<kSimplify>;
    timed.tin_add_lod_skirts = timed_step<kSkirts>;
    timed.tin_cal_normal = timed_normals;
    timed.export_tin = timed_step<kExport>;
    for (double &t : g_step_seconds) t = 0;
    g_mesher_vertices.clear();
    g_mesher_triangles.clear();

    Result r("TIN job, level 0 as stored");
    const fs::path log = out / "tin_job.log";
    set_job_stages(&timed);
    {
        const test::RedirectOutput capture(2, log.c_str());
        const double before = settled_rss_mib();
        const Clock::time_point t0 = Clock::now();
        jobs::run_tin(c);
        r.seconds = since(t0);
        r.peak_mib = test::peak_mib() - before;
    }
    set_job_stages(nullptr);
    stages = mesher_stages(log);

    Vertices vertices;
    Triangles triangles;
    vexa_begin_import_tin(c);
    for (int t = 0; t < c->ntile; ++t) {
        if (vexa_import_tin(c, t) != 1) continue;
        const tile_t &b = c->tile[t];
        const int32_t base = int32_t(vertices.size());
        for (int k = 0; k < b.nvertex; ++k) vertices.push_back({b.vertex[k].x, b.vertex[k].y, b.vertex[k].z});
        for (int k = 0; k < b.ntri; ++k)
            if (b.tri[k].level == 0)
                triangles.push_back({base + b.tri[k].va - 1, base + b.tri[k].vb - 1, base + b.tri[k].vc - 1});
        vexa_free_tin(c, t);
    }
    vexa_end_import_tin(c);
    r.triangles = triangles.size();
    r.score = s.judge->score(vertices, triangles);

    mesher = Result("  its mesher's output (overlaps)");
    mesher.seconds = g_step_seconds[kMesher];
    mesher.triangles = g_mesher_triangles.size();
    mesher.score = s.judge->score(g_mesher_vertices, g_mesher_triangles);
    return r;
}

Result run_advancing_front(const Input &s)
{
    using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
    std::vector<Kernel::Point_3> points;
    for (const auto &p : s.points) points.emplace_back(p[0], p[1], p[2]);
    Result r("CGAL advancing front");
    std::vector<std::array<std::size_t, 3>> facets;
    const double before = settled_rss_mib();
    const Clock::time_point t0 = Clock::now();
    CGAL::advancing_front_surface_reconstruction(points.begin(), points.end(), std::back_inserter(facets));
    r.seconds = since(t0);
    r.peak_mib = test::peak_mib() - before;
    Vertices vertices;
    for (const auto &p : points) vertices.push_back({p.x(), p.y(), p.z()});
    Triangles triangles;
    for (const auto &f : facets) triangles.push_back({int32_t(f[0]), int32_t(f[1]), int32_t(f[2])});
    r.triangles = triangles.size();
    r.score = s.judge->score(vertices, triangles);
    return r;
}

Result run_poisson(const Input &s, const fs::path &out)
{
    Result r("Open3D screened Poisson, depth 10");
    const char *script = std::getenv("VARELTO_POISSON_PEER");
    if (!script || !*script) return r;
    const fs::path in = out / "points.bin", mesh = out / "poisson.bin", answer = out / "poisson.txt";
    {
        std::ofstream f(in, std::ios::binary);
        for (size_t k = 0; k < s.points.size(); ++k) {
            const auto &p = s.points[k];
            const auto &n = s.normals[k];
            const double row[6] = {p[0], p[1], p[2], n[0], n[1], n[2]};
            f.write(reinterpret_cast<const char *>(row), sizeof row);
        }
    }
    fs::remove(mesh);
    // Paths of this program's own working folder, quoted.
    const std::string command = "/usr/bin/python3 '" + std::string(script) + "' '" + in.string() + "' '" +
                                mesh.string() + "' 10 0.02 > '" + answer.string() + "'";
    const double wall = test::timed_command(command);
    std::ifstream a(answer);
    std::string line;
    std::getline(a, line);
    if (wall < 0 || line.empty()) {
        std::fprintf(stderr, "Open3D's Poisson failed: %s\n", line.c_str());
        return r;
    }
    for (std::istringstream words(line); words;) {
        std::string w;
        words >> w;
        if (w.rfind("seconds=", 0) == 0) r.seconds = std::atof(w.c_str() + 8);
        if (w.rfind("peak_mib=", 0) == 0) r.peak_mib = std::atof(w.c_str() + 9);
    }
    std::printf("  (Open3D's process: %.2f s with the interpreter's start and the files)\n", wall);

    std::ifstream m(mesh, std::ios::binary);
    int64_t counts[2] = {0, 0};
    m.read(reinterpret_cast<char *>(counts), sizeof counts);
    Vertices vertices(size_t(std::max<int64_t>(counts[0], 0)));
    Triangles triangles(size_t(std::max<int64_t>(counts[1], 0)));
    m.read(reinterpret_cast<char *>(vertices.data()), std::streamsize(vertices.size() * sizeof vertices[0]));
    m.read(reinterpret_cast<char *>(triangles.data()), std::streamsize(triangles.size() * sizeof triangles[0]));
    if (!m) {
        std::fprintf(stderr, "Open3D's mesh file is short\n");
        r.seconds = -1;
        return r;
    }
    r.triangles = triangles.size();
    r.score = s.judge->score(vertices, triangles);
    return r;
}

void BM_TinJobPeers(benchmark::State &state)
{
    const char *const sets[] = {"block-small", "block-medium", "block-small-dense-level-2"};
    const char *set = sets[state.range(0)];
    const fs::path out = test::bench_out_dir("build/bench-tin") / set;
    fs::create_directories(out);
    Input s;
    const Clock::time_point t_seed = Clock::now();
    if (state.range(0) == 2)
        load_dense_project(s, out / "project");
    else
        seed(s, set);
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const vexa_t *c = s.c;
    size_t unit_normals = 0;
    for (const auto &n : s.normals) unit_normals += std::fabs(std::hypot(n[0], n[1], n[2]) - 1) < 1e-3;
    std::printf("%s: %zu dense points (%zu with unit normals) in %d tiles (%d x %d x %d); ready in %.1f s; load %s\n",
                set, s.points.size(), unit_normals, c->ntile, c->nx, c->ny, c->nz, since(t_seed),
                test::load_average().c_str());

    for (auto _ : state) {
        std::vector<std::pair<std::string, double>> stages;
        Result mesher;
        const Result ours = run_tin_job(s, out, stages, mesher);
        std::printf("TIN job steps (seconds over all tiles; load %s):\n", test::load_average().c_str());
        for (int k = 0; k < kSteps; ++k) std::printf("  %-32s %8.2f\n", kStepNames[k], g_step_seconds[k]);
        std::printf("mesher stages from its timing lines:\n");
        for (const auto &[name, seconds] : stages) std::printf("  %-32s %8.2f\n", name.c_str(), seconds);

        const Result poisson = run_poisson(s, out);
        std::printf("Open3D done; load %s\n", test::load_average().c_str());
        const Result front = run_advancing_front(s);
        std::printf("CGAL done; load %s\n", test::load_average().c_str());

        std::printf("%s, %zu cells in frame of two photos, %zu bare among them:\n", set, ours.score.cells,
                    ours.score.cells ? ours.score.bare_dz.size() : 0);
        const Result *const table[] = {&ours, &mesher, &poisson, &front};
        for (const Result *r : table) print_result(*r);
        const Result *const peers[] = {&poisson, &front};
        for (const Result *peer : peers) {
            if (peer->seconds < 0) continue;
            std::printf("  ours / %s: all RMSE %.2f, bare RMSE %.2f, median %.2f, coverage %.3f, seconds %.2f, "
                        "memory %.2f\n",
                        peer->name.c_str(), ours.score.all_rmse() / peer->score.all_rmse(),
                        ours.score.bare_rmse() / peer->score.bare_rmse(),
                        ours.score.all_median() / peer->score.all_median(),
                        ours.score.coverage() / peer->score.coverage(), ours.seconds / peer->seconds,
                        ours.peak_mib / peer->peak_mib);
        }
        const bool goal = poisson.seconds >= 0 && front.seconds >= 0 &&
                          ours.score.all_rmse() < poisson.score.all_rmse() &&
                          ours.score.all_rmse() < front.score.all_rmse();
        std::printf("goal (all-cell RMSE below both peers'): %s\n", goal ? "holds" : "does not hold");
        std::printf("load after: %s\n", test::load_average().c_str());

        state.counters["ours_s"] = ours.seconds;
        state.counters["ours_rmse"] = ours.score.all_rmse();
        state.counters["poisson_rmse"] = poisson.score.all_rmse();
        state.counters["front_rmse"] = front.score.all_rmse();
    }
    test::put_load(state);
}
BENCHMARK(BM_TinJobPeers)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
