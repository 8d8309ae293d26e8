// The TIN job next to two other surface reconstructions on the same dense
// points, run by hand (scripts/bench_tin_peer.sh), never in CI.
//
// BM_TinJobPeers/<set> (0 block-small, 1 block-medium): the data set's true
// surface sample with 3 cm of noise, each point with the true photos that
// see it unoccluded and a normal from its neighbourhood (the points of the
// TIN job's block test), stored as the dense points of the project's tiles
// (vexa_gen_tile over the true tie points). Then, on those points:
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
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

fs::path bench_out()
{
    const char *env = std::getenv("VARELTO_BENCH_OUT");
    return fs::absolute(env && *env ? env : "build/bench-tin");
}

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
    double peak_mib = 0;  // resident memory's rise over the run
    size_t triangles = 0;
    SurfaceScore score;
};

void print_result(const Result &r)
{
    if (r.seconds < 0) {
        std::printf("  %-34s not run\n", r.name.c_str());
        return;
    }
    std::printf("  %-34s %9.2f s %8.0f MiB %9zu tri  bare RMSE %.3f m (%zu cells)  all RMSE %.3f m  median %.3f m  "
                "coverage %.2f %%\n",
                r.name.c_str(), r.seconds, r.peak_mib, r.triangles, r.score.bare_rmse(), r.score.bare_dz.size(),
                r.score.all_rmse(), r.score.all_median(), 100 * r.score.coverage());
}

struct Seeded {
    truth::Surface surface;
    std::unique_ptr<SurfaceJudge> judge;
    CameraProject pr;
    SurfacePoints points;
    std::vector<size_t> in_tile;  // the points the tiles hold
    std::string error;
};

// The data set's points stored as the project's dense points.
void seed(Seeded &s, const char *set)
{
    const fs::path dir = test::shared_data_dir() / set;
    if (!truth::load_surface(dir, s.surface, s.error)) return;
    s.judge = std::make_unique<SurfaceJudge>(s.surface);
    vexa_t *c = s.pr.ctx();
    truth::fill_oriented_project(c, s.surface.block, 3, 40, truth::PixelOrigin::centre);
    c->featcfg.level = 0;
    c->featcfg.gpu = 0;
    c->featcfg.bestgpu = -1;
    if (vexa_gen_tile(c) < 1) {
        s.error = "no tiles";
        return;
    }
    s.points = seed_surface_points(s.surface);
    write_surface_points(s.pr, s.points);
    for (size_t k = 0; k < s.points.points.size(); ++k)
        if (tile_holding(c, s.points.points[k]) >= 0) s.in_tile.push_back(k);
}

Result run_tin_job(Seeded &s, const fs::path &out, std::vector<std::pair<std::string, double>> &stages,
                   Result &mesher)
{
    vexa_t *c = s.pr.ctx();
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

Result run_advancing_front(const Seeded &s)
{
    using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
    std::vector<Kernel::Point_3> points;
    for (const size_t k : s.in_tile) {
        const auto &p = s.points.points[k];
        points.emplace_back(p[0], p[1], p[2]);
    }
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

Result run_poisson(const Seeded &s, const fs::path &out)
{
    Result r("Open3D screened Poisson, depth 10");
    const char *script = std::getenv("VARELTO_POISSON_PEER");
    if (!script || !*script) return r;
    const fs::path in = out / "points.bin", mesh = out / "poisson.bin", answer = out / "poisson.txt";
    {
        std::ofstream f(in, std::ios::binary);
        for (const size_t k : s.in_tile) {
            const auto &p = s.points.points[k];
            const auto &n = s.points.normals[k];
            const double row[6] = {p[0], p[1], p[2], n[0], n[1], n[2]};
            f.write(reinterpret_cast<const char *>(row), sizeof row);
        }
    }
    fs::remove(mesh);
    // Paths of this program's own working folder, quoted.
    const std::string command = "/usr/bin/python3 '" + std::string(script) + "' '" + in.string() + "' '" +
                                mesh.string() + "' 10 0.02 > '" + answer.string() + "'";
    const Clock::time_point t0 = Clock::now();
    const int rc = std::system(command.c_str());
    const double wall = since(t0);
    std::ifstream a(answer);
    std::string line;
    std::getline(a, line);
    if (rc != 0 || line.empty()) {
        std::fprintf(stderr, "Open3D's Poisson failed (%d): %s\n", rc, line.c_str());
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
    const char *set = state.range(0) == 0 ? "block-small" : "block-medium";
    const fs::path out = bench_out() / set;
    fs::create_directories(out);
    Seeded s;
    const Clock::time_point t_seed = Clock::now();
    seed(s, set);
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const vexa_t *c = s.pr.ctx();
    std::printf("%s: %zu dense points in %d tiles (%d x %d x %d), %zu of them in a tile; seeded in %.1f s; load %s\n",
                set, s.points.points.size(), c->ntile, c->nx, c->ny, c->nz, s.in_tile.size(), since(t_seed),
                test::load_average().c_str());

    for (auto _ : state) {
        std::vector<std::pair<std::string, double>> stages;
        Result mesher;
        const Result ours = run_tin_job(s, out, stages, mesher);
        std::printf("TIN job steps (seconds over all tiles; load %s):\n", test::load_average().c_str());
        for (int k = 0; k < kSteps; ++k) std::printf("  %-24s %8.2f\n", kStepNames[k], g_step_seconds[k]);
        std::printf("mesher stages from its timing lines:\n");
        for (const auto &[name, seconds] : stages) std::printf("  %-24s %8.2f\n", name.c_str(), seconds);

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
BENCHMARK(BM_TinJobPeers)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
