// The DSM of block-small's dense points next to GDAL, run by hand
// (scripts/bench_dsm_peer.sh), never in CI.
//
// BM_DsmChain/<level>: block-small oriented once from its photos as the
// chain's first step orients it (kept in <out>/oriented and reused), copied
// into <out>/level-<level>, the dense job at that level, its dense points
// exported once into points.csv, then on the same cells:
//   - ours: `vexa_gen_dsm` (dense points, inverse distance, default cell and
//     radius), the stored tiles written into ours.tif;
//   - GDAL: `gdal_grid -a invdistnn` with our power, point count, minimum and
//     start radius on all exported points (no clustering), gdal.tif, on the
//     cells of our stored tiles that hold a height (their bounding box).
// Both against the true surface (dsm.tif sampled bilinearly at the cell
// centres): completeness, open-ground RMSE in GSD, object-interior median
// |error|, share within 0.5 m, on the cells seen by three photos, on the
// cells where both hold a height and on the cells that hold a dense point;
// wall seconds and seconds per megacell. gdal_grid's figure holds
// its process start, reading the CSV and writing the GeoTIFF; ours holds the
// clustering and the tile writes.
//
// BM_HoleFilling: 100 disc holes (1 to 6 cells) punched into dsm.tif on open
// ground, filled by `dsm_fill_enclosed_holes` and by `gdal_fillnodata.py`
// with the same distance (and by GDALFillNodata in this process, without the
// interpreter's start): wall seconds and the filled cells' RMSE.
//
// BM_DsmTruthPoints/<subset>: what the gridding makes of perfect dense
// points. block-small's surface sample, exact, as the dense points of its
// truth project, gridded as the chain grids level 2 (`vexa_gen_dsm`, inverse
// distance, default cell and radius), against the true surface as above:
// on the cells seen by 3 photos and on every cell with a height. Subsets:
// 0 every sample point; 2 or 3 the points that many photos have in frame
// (all a dense job could triangulate); -1 the points within 1 m (in E and N)
// of the level-2 dense points that BM_DsmChain/2 exported (its points.csv).
// The DSM is written into truth-<subset>.tif, which the orthophoto
// benchmark takes in place of dsm.tif (VARELTO_BENCH_DSM_FILE).
//
// VARELTO_BENCH_THREADS (2): the engine's threads and GDAL_NUM_THREADS;
// VARELTO_BENCH_OUT: the working folder (build/bench-dsm);
// VARELTO_BENCH_REUSE=1: a level's dense project left there by an earlier
// run is gridded again without a new dense job.
#include <benchmark/benchmark.h>

#include <gdal.h>
#include <gdal_alg.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "core/testing/generated_block.h"
#include "core/testing/project_fixture.h"
#include "core/testing/store_fixture.h"
#include "dem.h"
#include "densestore/testing/densestore_fixture.h"
#include "orientation/testing/chain_orientation.h"
#include "orientation/testing/local_mode.h"
#include "test_support.h"
#include "testing/dsm_grid.h"
#include "testing/truth_dense_points.h"
#include "testing/truth_terrain.h"
#include "truth/truth.h"
#include "vexa/densestore.h"
#include "vexa/orientation.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
namespace vt = ::varelto::test;
using vt::bench_threads;
using vt::timed_command;
using Clock = std::chrono::steady_clock;
constexpr double kGsd = 0.0865;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

fs::path bench_out() { return vt::bench_out_dir("build/bench-dsm"); }

double load_average()
{
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// Block-small oriented as the chain's first step orients it, in `dir`;
// empty on success, else what failed.
std::string orient(const fs::path &dir, int threads)
{
    std::string failed = orientation::test::orient_as_the_chain(dir, "block-small", threads);
    if (failed.empty()) std::ofstream(dir / "oriented.done") << "1\n";
    return failed;
}

// Reads a GeoTIFF onto the grid `like` (same cells), by cell centres through
// the file's own geotransform.
bool read_on(const fs::path &file, const test::DsmGrid &like, test::DsmGrid &out)
{
    truth::Raster r;
    std::string error;
    if (!truth::read_raster(file, r, error)) return false;
    out = like;
    std::fill(out.h.begin(), out.h.end(), DEM_NO_DATA);
    const auto &gt = r.geotransform;
    for (int j = 0; j < out.ny; ++j)
        for (int i = 0; i < out.nx; ++i) {
            const double E = out.x0 + (i + 0.5) * out.cell, N = out.y0 + (j + 0.5) * out.cell;
            const double fx = (E - gt[0]) / gt[1], fy = (N - gt[3]) / gt[5];
            if (!(fx >= 0 && fy >= 0 && fx < r.width && fy < r.height)) continue;
            const float v = r.values[static_cast<size_t>(fx) + static_cast<size_t>(fy) * static_cast<size_t>(r.width)];
            out.h[static_cast<size_t>(i) + static_cast<size_t>(j) * static_cast<size_t>(out.nx)] =
                std::isfinite(v) && v > DEM_NO_DATA ? v : DEM_NO_DATA;
        }
    return true;
}

// A DSM from the dense points as the chain makes it: inverse distance,
// default cell and radius.
prd_job_t dense_dsm_job(vexa_t *c, dsm_t *dsm)
{
    prd_job_t job{};
    job.ctx = c;
    job.dsm_source = 1;
    job.grid_method = 1;
    job.proj3 = 1;
    job.proj5 = 1;
    job.dsm = dsm;
    return job;
}

// How many photos of the block have X in frame, counted up to `most`.
int photos_framing(const truth::Block &block, const double X[3], int most)
{
    int framed = 0;
    for (size_t v = 0; v < block.images.size() && framed < most; ++v) {
        double u, w;
        framed += block.project(v, X, u, w);
    }
    return framed;
}

struct Accuracy {
    int64_t inside = 0, valued = 0, near = 0;
    std::vector<double> ground, object;
    void add(const test::TruthTerrain &truth, int64_t px, float h, double surface)
    {
        ++valued;
        near += std::fabs(h - surface) <= 0.5;
        if (truth.open_ground[static_cast<size_t>(px)]) ground.push_back(h - surface);
        if (truth.interior[static_cast<size_t>(px)]) object.push_back(h - surface);
    }
    std::string text() const
    {
        char s[256];
        std::snprintf(s, sizeof s,
                      "completeness %.4f, open-ground RMSE %.3f GSD (%zu), object-interior median %.3f m (%zu), "
                      "within 0.5 m %.4f",
                      inside ? double(valued) / double(inside) : 0.0, test::rmse(ground) / kGsd, ground.size(),
                      test::median_abs(object), object.size(), valued ? double(near) / double(valued) : 0.0);
        return s;
    }
};

void BM_DsmChain(benchmark::State &state)
{
    const int level = static_cast<int>(state.range(0)), threads = bench_threads();
    omp_set_num_threads(threads);
    const fs::path data = vt::shared_data_dir() / "block-small";
    if (!fs::is_directory(data / "images")) {
        state.SkipWithError("shared data set 'block-small' is absent");
        return;
    }
    GDALAllRegister();
    vt::InstalledGeoids geoids;
    const fs::path out = bench_out(), oriented = out / "oriented", dir = out / ("level-" + std::to_string(level));
    for (auto _ : state) {
        double orient_s = 0;
        if (!fs::exists(oriented / "oriented.done")) {
            const Clock::time_point t0 = Clock::now();
            const std::string failed = orient(oriented, threads);
            if (!failed.empty()) {
                state.SkipWithError(("orientation: " + failed).c_str());
                return;
            }
            orient_s = since(t0);
        }
        const std::string project = (dir / "local.qva").string();
        const bool reuse = std::getenv("VARELTO_BENCH_REUSE") && fs::exists(dir / "dense.done");
        if (!reuse) {
            fs::remove_all(dir);
            fs::copy(oriented, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }

        // The dense job at the level.
        double dense_s = 0, dense_load = 0;
        if (!reuse) {
            vt::Context context;
            vexa_t *c = context.get();
            if (vexa_import(c, project.c_str(), 0) <= 0 || vexa_import_wpt(c) != 1) {
                state.SkipWithError("oriented project not read");
                return;
            }
            c->featcfg.level = level;
            c->featcfg.ncpu = threads;
            const Clock::time_point t0 = Clock::now();
            const bool ran = orientation::test::run_job(c, VEXA_JOB_DENSE);
            dense_s = since(t0);
            dense_load = load_average();
            if (!ran) {
                state.SkipWithError((std::string("dense job: ") + c->prog.msg).c_str());
                return;
            }
            std::ofstream(dir / "dense.done") << dense_s << " s\n";
        } else {
            std::ifstream(dir / "dense.done") >> dense_s;
        }

        vt::Context context;
        vexa_t *c = context.get();
        if (vexa_import(c, project.c_str(), 0) <= 0 || vexa_import_tile(c) != 1 || c->ntile <= 0 ||
            (c->nwpt <= 0 && vexa_import_wpt(c) <= 0)) {
            state.SkipWithError("dense project not read");
            return;
        }
        c->featcfg.level = level;

        // The dense points, once, for GDAL.
        int64_t points = 0;
        std::vector<double> plan;  // E, N of every point
        {
            std::ofstream csv(dir / "points.csv");
            csv << "x,y,z\n";
            char line[96];
            if (vexa_begin_import_dpt(c) != 1) {
                state.SkipWithError("dense points not read");
                return;
            }
            for (int t = 0; t < c->ntile; ++t) {
                if (vexa_import_dpt(c, t) != 1) continue;
                for (int i = 0; i < c->tile[t].ndpt; ++i) {
                    const auto &p = c->tile[t].dpt[i];
                    std::snprintf(line, sizeof line, "%.4f,%.4f,%.4f\n", double(p.x), double(p.y), double(p.z));
                    csv << line;
                    plan.insert(plan.end(), {double(p.x), double(p.y)});
                    ++points;
                }
                vexa_free_dpt(c, t);
            }
            vexa_end_import_dpt(c);
        }

        // Ours.
        dsm_t dsm{};
        prd_job_t job = dense_dsm_job(c, &dsm);
        const double ours_load = load_average();
        const Clock::time_point t0 = Clock::now();
        const int tiles = vexa_gen_dsm(c, &job);
        const double ours_s = since(t0);
        test::DsmGrid ours;
        int64_t cells = 0;
        const bool made =
            tiles > 0 && test::read_dsm_grid(c, ours, cells) && test::write_dsm_grid(dir / "ours.tif", ours);
        vexa_free_dsm(&dsm);
        if (!made) {
            state.SkipWithError("our DSM not made");
            return;
        }

        // GDAL at our start radius (its bucket size) with our power, point
        // count and minimum: where 16 points lie within it, both take the same
        // points; cells with fewer than 4 stay empty on GDAL's side, where
        // ours widens its search. GDAL at our largest radius visits every
        // point within it for each cell, which takes hours here.
        const double start_radius = std::max(ours.cell, 16 * job.dsm_cell);
        int64_t valued = 0;
        for (float v : ours.h) valued += v > DEM_NO_DATA;
        // GDAL on the same cells: the grid's outer edges and size; the CSV
        // read as points through a virtual layer.
        const fs::path vrt = vt::write_points_vrt(dir / "points.csv");
        char cmd[1024];
        std::snprintf(cmd, sizeof cmd,
                      "gdal_grid -q --config GDAL_NUM_THREADS %d -ot Float32 "
                      "-a invdistnn:power=2:max_points=16:min_points=4:radius=%.6f:nodata=-32768 "
                      "-zfield z -l points "
                      "-txe %.6f %.6f -tye %.6f %.6f -outsize %d %d '%s' '%s'",
                      threads, start_radius, ours.x0, ours.x0 + ours.nx * ours.cell, ours.y0 + ours.ny * ours.cell,
                      ours.y0, ours.nx, ours.ny, vrt.c_str(), (dir / "gdal.tif").c_str());
        const double gdal_load = load_average();
        const double gdal_s = timed_command(cmd);
        test::DsmGrid theirs;
        if (gdal_s < 0 || !read_on(dir / "gdal.tif", ours, theirs)) {
            state.SkipWithError("gdal_grid failed");
            return;
        }

        // Accuracy against the true surface.
        test::TruthTerrain truth;
        truth::Block block;
        std::string error;
        if (!truth.load(data) || !truth::load_block(data, block, error)) {
            state.SkipWithError("truth not read");
            return;
        }
        // The cells that hold a dense point (the others are filled from
        // around them).
        std::vector<uint8_t> held(ours.h.size(), 0);
        for (size_t q = 0; q + 1 < plan.size(); q += 2) {
            const double fx = (plan[q] - ours.x0) / ours.cell, fy = (plan[q + 1] - ours.y0) / ours.cell;
            if (fx >= 0 && fy >= 0 && fx < ours.nx && fy < ours.ny)
                held[static_cast<size_t>(fx) + static_cast<size_t>(fy) * static_cast<size_t>(ours.nx)] = 1;
        }
        Accuracy a_ours, a_gdal, b_ours, b_gdal, h_ours, h_gdal;
        for (int j = 0; j < ours.ny; ++j)
            for (int i = 0; i < ours.nx; ++i) {
                const double E = ours.x0 + (i + 0.5) * ours.cell, N = ours.y0 + (j + 0.5) * ours.cell;
                const int64_t px = truth.pixel(E, N);
                double surface;
                if (px < 0 || !truth::raster_height(truth.dsm, E, N, surface)) continue;
                const size_t k = static_cast<size_t>(i) + static_cast<size_t>(j) * static_cast<size_t>(ours.nx);
                const float ho = ours.h[k], hg = theirs.h[k];
                // The cells that three photos see (the true surface point in
                // their frames).
                const double X[3] = {E, N, surface};
                const int views = photos_framing(block, X, 3);
                if (views >= 3) {
                    ++a_ours.inside, ++a_gdal.inside;
                    if (ho > DEM_NO_DATA) a_ours.add(truth, px, ho, surface);
                    if (hg > DEM_NO_DATA) a_gdal.add(truth, px, hg, surface);
                }
                if (held[k]) {
                    ++h_ours.inside, ++h_gdal.inside;
                    if (ho > DEM_NO_DATA) h_ours.add(truth, px, ho, surface);
                    if (hg > DEM_NO_DATA) h_gdal.add(truth, px, hg, surface);
                }
                if (ho > DEM_NO_DATA && hg > DEM_NO_DATA) {
                    ++b_ours.inside, ++b_gdal.inside;
                    b_ours.add(truth, px, ho, surface);
                    b_gdal.add(truth, px, hg, surface);
                }
            }
        const double mcells = double(cells) / 1e6, grid_mcells = double(ours.h.size()) / 1e6;
        std::printf("level %d, %d threads: %lld dense points in %d tiles; dense job %.1f s (load %.2f%s)%s\n", level,
                    threads, static_cast<long long>(points), c->ntile, dense_s, dense_load, reuse ? ", earlier run" : "",
                    orient_s > 0 ? (", orientation " + std::to_string(orient_s) + " s").c_str() : "");
        std::printf("grid: cell %.4f m, our radius %.2f m (start %.2f m, GDAL's), %.3f Mcells in %d stored tiles, "
                    "the cells with a height in a %d x %d grid (%.3f Mcells, %.3f Mcells with a height)\n",
                    ours.cell, job.search_radius, start_radius, mcells, tiles, ours.nx, ours.ny, grid_mcells,
                    double(valued) / 1e6);
        std::printf("time: vexa_gen_dsm %.3f s (%.3f s per stored Mcell, %.3f s per Mcell of the grid, load %.2f); "
                    "gdal_grid invdistnn %.3f s (%.3f s per Mcell of the grid, load %.2f); wall ratio ours/GDAL %.3f\n",
                    ours_s, ours_s / mcells, ours_s / grid_mcells, ours_load, gdal_s, gdal_s / grid_mcells, gdal_load,
                    ours_s / gdal_s);
        std::printf("ours, cells seen by 3 photos: %s\n", a_ours.text().c_str());
        std::printf("GDAL, cells seen by 3 photos: %s\n", a_gdal.text().c_str());
        std::printf("ours, cells both hold: %s\n", b_ours.text().c_str());
        std::printf("GDAL, cells both hold: %s\n", b_gdal.text().c_str());
        std::printf("ours, cells holding a dense point: %s\n", h_ours.text().c_str());
        std::printf("GDAL, cells holding a dense point: %s\n", h_gdal.text().c_str());
        const double ro = test::rmse(b_ours.ground), rg = test::rmse(b_gdal.ground);
        const double mo = test::median_abs(b_ours.object), mg = test::median_abs(b_gdal.object);
        const auto verdict = [](const Accuracy &a) { return test::rmse(a.ground) <= 1.25 * kGsd ? "holds" : "does not hold"; };
        std::printf("accuracy ratios ours/GDAL (cells both hold): open-ground RMSE %.3f, object-interior median %.3f; "
                    "goal open-ground RMSE <= 1.25 GSD (level 1): cells seen by 3 photos %.3f GSD (%s), cells holding a dense point "
                    "%.3f GSD (%s)\n",
                    rg > 0 ? ro / rg : 0.0, mg > 0 ? mo / mg : 0.0, test::rmse(a_ours.ground) / kGsd, verdict(a_ours),
                    test::rmse(h_ours.ground) / kGsd, verdict(h_ours));
        std::fflush(stdout);
        state.SetIterationTime(ours_s);
        state.counters["dense_s"] = dense_s;
        state.counters["ours_s"] = ours_s;
        state.counters["gdal_s"] = gdal_s;
        state.counters["s_per_grid_mcell"] = ours_s / grid_mcells;
        state.counters["gdal_s_per_grid_mcell"] = gdal_s / grid_mcells;
        state.counters["ground_rmse_gsd"] = test::rmse(a_ours.ground) / kGsd;
        state.counters["gdal_ground_rmse_gsd"] = test::rmse(a_gdal.ground) / kGsd;
        state.counters["load"] = ours_load;
    }
}
BENCHMARK(BM_DsmChain)->Arg(2)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The sample points within `radius` (in E and N) of a point of the CSV
// (x,y,z with a header line); false when the file cannot be read.
bool near_points(const fs::path &csv, double radius, std::vector<truth::Point> &points)
{
    std::ifstream in(csv);
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    const auto key = [radius](double x, double y) {
        return (int64_t(std::floor(x / radius)) << 32) ^ (int64_t(std::floor(y / radius)) & 0xffffffff);
    };
    std::unordered_map<int64_t, std::vector<std::array<double, 2>>> cells;
    double x, y;
    while (std::getline(in, line))
        if (std::sscanf(line.c_str(), "%lf,%lf", &x, &y) == 2) cells[key(x, y)].push_back({x, y});
    const auto near = [&](const truth::Point &q) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const auto cell = cells.find(key(q.x + dx * radius, q.y + dy * radius));
                if (cell == cells.end()) continue;
                for (const auto &p : cell->second)
                    if (std::hypot(p[0] - q.x, p[1] - q.y) <= radius) return true;
            }
        return false;
    };
    std::erase_if(points, [&](const truth::Point &q) { return !near(q); });
    return true;
}

void BM_DsmTruthPoints(benchmark::State &state)
{
    const int subset = static_cast<int>(state.range(0));
    omp_set_num_threads(bench_threads());
    const truth::Block *sample = vt::small_block();
    if (!sample) {
        state.SkipWithError("shared data set 'block-small' is absent");
        return;
    }
    GDALAllRegister();
    const fs::path data = vt::shared_data_dir() / "block-small", out = bench_out();
    fs::create_directories(out);
    truth::Block block = *sample;
    if (subset > 0) {
        std::erase_if(block.points, [&](const truth::Point &q) {
            const double X[3] = {q.x, q.y, q.z};
            return photos_framing(block, X, subset) < subset;
        });
    } else if (subset < 0 && !near_points(out / "level-2" / "points.csv", 1.0, block.points)) {
        state.SkipWithError("no level-2 dense points (run BM_DsmChain/2 first)");
        return;
    }
    test::TruthTerrain truth;
    if (!truth.load(data)) {
        state.SkipWithError("truth not read");
        return;
    }
    for (auto _ : state) {
        vt::Project pr(1, 0);
        vexa_t *c = pr.ctx.get();
        {
            vt::QuietStdout quiet;
            test::store_truth_points(c, &block);
        }
        c->featcfg.level = 2;
        dsm_t dsm{};
        prd_job_t job = dense_dsm_job(c, &dsm);
        const Clock::time_point t0 = Clock::now();
        int tiles = 0;
        {
            vt::QuietStdout quiet;
            tiles = vexa_gen_dsm(c, &job);
        }
        const double seconds = since(t0);
        test::DsmGrid grid;
        int64_t cells = 0;
        const fs::path tif = out / ("truth-" + std::to_string(subset) + ".tif");
        const bool made = tiles > 0 && test::read_dsm_grid(c, grid, cells) && test::write_dsm_grid(tif, grid);
        vexa_free_dsm(&dsm);
        if (!made) {
            state.SkipWithError("DSM not made");
            return;
        }
        Accuracy seen, all;
        for (int j = 0; j < grid.ny; ++j)
            for (int i = 0; i < grid.nx; ++i) {
                const double E = grid.x0 + (i + 0.5) * grid.cell, N = grid.y0 + (j + 0.5) * grid.cell;
                const int64_t px = truth.pixel(E, N);
                double surface;
                if (px < 0 || !truth::raster_height(truth.dsm, E, N, surface)) continue;
                const float h = grid.h[static_cast<size_t>(i) + static_cast<size_t>(j) * static_cast<size_t>(grid.nx)];
                const double X[3] = {E, N, surface};
                const int views = photos_framing(block, X, 3);
                ++all.inside;
                if (views >= 3) ++seen.inside;
                if (h <= DEM_NO_DATA) continue;
                all.add(truth, px, h, surface);
                if (views >= 3) seen.add(truth, px, h, surface);
            }
        std::printf("truth points, subset %d: %zu of %zu sample points; cell %.4f m, radius %.2f m, %.2f s\n", subset,
                    block.points.size(), sample->points.size(), grid.cell, job.search_radius, seconds);
        std::printf("cells seen by 3 photos: %s\n", seen.text().c_str());
        std::printf("every cell with a height (%lld): open-ground RMSE %.3f GSD, object-interior median %.3f m, "
                    "within 0.5 m %.4f; written to %s\n",
                    static_cast<long long>(all.valued), test::rmse(all.ground) / kGsd, test::median_abs(all.object),
                    all.valued ? double(all.near) / double(all.valued) : 0.0, tif.c_str());
        std::fflush(stdout);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_DsmTruthPoints)->Arg(0)->Arg(2)->Arg(3)->Arg(-1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_HoleFilling(benchmark::State &state)
{
    const fs::path data = vt::shared_data_dir() / "block-small";
    test::TruthTerrain truth;
    if (!truth.load(data)) {
        state.SkipWithError("shared data set 'block-small' is absent");
        return;
    }
    GDALAllRegister();
    const int w = truth.w, h = truth.h, r = 16;
    std::vector<float> src = truth.dsm.values;
    std::vector<uint8_t> punched;
    const int holes = test::punch_open_ground_holes(truth, DEM_NO_DATA, src, punched);
    const fs::path dir = bench_out() / "holes";
    fs::create_directories(dir);
    // The punched raster as a GeoTIFF for the script (rows as read).
    {
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), (dir / "punched.tif").c_str(), w, h, 1,
                                     GDT_Float32, nullptr);
        GDALSetGeoTransform(ds, const_cast<double *>(truth.dsm.geotransform.data()));
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        GDALSetRasterNoDataValue(band, DEM_NO_DATA);
        const bool written = GDALRasterIO(band, GF_Write, 0, 0, w, h, src.data(), w, h, GDT_Float32, 0, 0) == CE_None;
        GDALClose(ds);
        if (!written) {
            state.SkipWithError("punched raster not written");
            return;
        }
    }
    const auto filled_rmse = [&](const std::vector<float> &f, int64_t &n) {
        double s = 0;
        n = 0;
        for (size_t k = 0; k < f.size(); ++k)
            if (punched[k] && f[k] > DEM_NO_DATA) {
                const double e = f[k] - truth.dsm.values[k];
                s += e * e;
                ++n;
            }
        return n ? std::sqrt(s / double(n)) : 0.0;
    };
    for (auto _ : state) {
        std::vector<float> ours(src.size());
        const double load = load_average();
        Clock::time_point t0 = Clock::now();
        dsm_fill_enclosed_holes(src.data(), w, h, r, DEM_NO_DATA, ours.data());
        const double ours_s = since(t0);

        std::vector<float> api = src;
        GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", w, h, 1, GDT_Float32, nullptr);
        GDALRasterBandH band = GDALGetRasterBand(mem, 1);
        GDALSetRasterNoDataValue(band, DEM_NO_DATA);
        bool api_ok = GDALRasterIO(band, GF_Write, 0, 0, w, h, api.data(), w, h, GDT_Float32, 0, 0) == CE_None;
        t0 = Clock::now();
        api_ok = api_ok && GDALFillNodata(band, nullptr, r, 0, 0, nullptr, nullptr, nullptr) == CE_None;
        const double api_s = since(t0);
        api_ok = api_ok && GDALRasterIO(band, GF_Read, 0, 0, w, h, api.data(), w, h, GDT_Float32, 0, 0) == CE_None;
        GDALClose(mem);
        if (!api_ok) {
            state.SkipWithError("GDALFillNodata failed");
            return;
        }

        fs::remove(dir / "filled.tif");
        const std::string cmd = "gdal_fillnodata.py -q -md " + std::to_string(r) + " '" +
                                (dir / "punched.tif").string() + "' '" + (dir / "filled.tif").string() + "'";
        const double script_s = timed_command(cmd);
        truth::Raster script;
        std::string error;
        if (script_s < 0 || !truth::read_raster(dir / "filled.tif", script, error)) {
            state.SkipWithError("gdal_fillnodata.py failed");
            return;
        }
        int64_t n_ours, n_api, n_script, n_holes = 0;
        for (uint8_t p : punched) n_holes += p;
        const double e_ours = filled_rmse(ours, n_ours), e_api = filled_rmse(api, n_api),
                     e_script = filled_rmse(script.values, n_script);
        std::printf("holes: %d discs, %lld cells, %d x %d raster, distance %d cells, load %.2f\n", holes,
                    static_cast<long long>(n_holes), w, h, r, load);
        std::printf("dsm_fill_enclosed_holes %.3f s, RMSE %.4f m (%lld filled); gdal_fillnodata.py %.3f s, RMSE "
                    "%.4f m (%lld); GDALFillNodata in process %.3f s, RMSE %.4f m (%lld)\n",
                    ours_s, e_ours, static_cast<long long>(n_ours), script_s, e_script,
                    static_cast<long long>(n_script), api_s, e_api, static_cast<long long>(n_api));
        std::printf("ratios ours/gdal_fillnodata.py: time %.3f, RMSE %.3f; ours/GDALFillNodata: time %.3f\n",
                    ours_s / script_s, e_script > 0 ? e_ours / e_script : 0.0, ours_s / api_s);
        std::fflush(stdout);
        state.SetIterationTime(ours_s);
        state.counters["ours_s"] = ours_s;
        state.counters["script_s"] = script_s;
        state.counters["api_s"] = api_s;
        state.counters["rmse_ratio"] = e_script > 0 ? e_ours / e_script : 0.0;
        state.counters["load"] = load;
    }
}
BENCHMARK(BM_HoleFilling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace varelto::dem
