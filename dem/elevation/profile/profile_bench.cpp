// 1,000,000 DSM stations of a profile over a synthetic 2 x 2-tile DSM of
// 4096 x 4096 cells per tile, next to gdallocationinfo -valonly fed the same
// coordinates on a GeoTIFF of the same heights (GDAL answers each with the
// value of the cell that holds it; ours interpolates between four); and the
// dense corridor (width 5 m) of a 4-vertex transect over a copy of the
// chain's dense step next to the same selection in numpy on the project's
// XYZ export (its reading of the file included, as ours reads the store).
// Run by scripts/bench_profile.sh.
#include <benchmark/benchmark.h>

#include <gdal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "chain.h"
#include "core/testing/store_fixture.h"
#include "core/testing/project_fixture.h"
#include "dem.h"
#include "testing/dsm_fixture.h"

namespace varelto::dem {
namespace {

constexpr double kCell = 0.1;

// Height of merged cell (c, r), with r counted from the south. The DSM tiles and the GeoTIFF both
// take their values from here, which is what makes the two benchmarks work on the same surface.
float height_at(int c, int r)
{
    return float(100 + 0.01 * c - 0.005 * r + 3 * std::sin(c * 0.01) * std::cos(r * 0.013));
}

// Holds everything the two DSM benchmarks share. The destructor body frees the imported record
// before the members, among them the project and its context, are destroyed.
struct TiledDsm {
    varelto::test::Project p{1, 0};
    dsm_t dsm{};
    std::string tif, coords;
    vexa_profile::Product product;
    bool ok = false;
    ~TiledDsm() { vexa_free_dsm(&dsm); }
};

// Builds the data on the first call and returns the same object afterwards. The initializer runs
// once per process; if a step fails, ok stays false and both benchmarks skip instead of trying
// again.
TiledDsm &tiled()
{
    static TiledDsm t;
    static const bool once = [] {
        vexa_t *ctx = t.p.ctx.get();
        // Tiles are numbered row by row, so tile 3 of the 2 x 2 layout is shifted by DEM_TILE_SIZE
        // in both directions before height_at is asked.
        dsm_t rec = make_dsm(
            2, 2, DEM_TILE_SIZE, DEM_TILE_SIZE, kCell,
            [](int tile, int i, int j) { return height_at(i + (tile % 2) * DEM_TILE_SIZE, j + (tile / 2) * DEM_TILE_SIZE); },
            0, 0);
        rec.proj7 = rec.proj8 = rec.proj9 = 0;
        // The layout record is written before the export slot is opened, and the tiles follow only
        // if both succeeded.
        bool ok = vexa_export_dsm_info(ctx, &rec) == 1 && vexa_begin_export_dsm(ctx) == 1;
        void *buf = nullptr;
        int cap = 0;
        // All four calls receive the same buf and cap, so the buffer is freed once, after the
        // loop.
        for (int k = 0; k < 4 && ok; ++k) ok = vexa_export_dsm(ctx, &rec, k, &cap, &buf) == 1;
        safe_free(buf);
        vexa_end_import_dsm(ctx);
        // The merged grid as a GeoTIFF, rows from the north.
        const auto dir = varelto::test::bench_out_dir("bench-profile");
        std::filesystem::create_directories(dir);
        t.tif = (dir / "tiled.tif").string();
        GDALAllRegister();
        const int n = 2 * DEM_TILE_SIZE;
        const char *options[] = {"TILED=YES", "BIGTIFF=YES", nullptr};
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), t.tif.c_str(), n, n, 1, GDT_Float32,
                                     const_cast<char **>(options));
        ok = ok && ds;
        if (ds) {
            // The origin is the north-west corner and the row step is negative. With 8192 rows of
            // 0.1 m the top edge lies at y = 819.2, so the stations, which stay between 100 and
            // 700, fall inside.
            double gt[6] = {0, kCell, 0, n * kCell, 0, -kCell};
            GDALSetGeoTransform(ds, gt);
            std::vector<float> row(static_cast<size_t>(n));
            for (int y = 0; y < n && ok; ++y) {
                // Raster row 0 is the northernmost, hence merged row n - 1; without the flip the
                // heights would be mirrored against the DSM.
                for (int x = 0; x < n; ++x) row[size_t(x)] = height_at(x, n - 1 - y);
                ok = GDALRasterIOEx(GDALGetRasterBand(ds, 1), GF_Write, 0, y, n, 1, row.data(), n, 1, GDT_Float32, 0,
                                    0, nullptr) == CE_None;
            }
            // Closing writes out what GDAL still buffers, which must happen before
            // gdallocationinfo opens the file.
            GDALClose(ds);
        }
        ok = ok && vexa_import_dsm(ctx, &t.dsm) == 4;
        // A loop over all four tiles with 1,000,000 stations.
        t.product.sources = 2;
        t.product.vertices = {{100, 100, 0}, {700, 700, 0}, {700, 100, 0}, {100, 700, 0}};
        // Two diagonals of about 848.53 m and one side of 600 m, about 2297.06 m in all; divided
        // by 999998 this gives stations some 2.3 mm apart.
        const double length = std::hypot(600, 600) * 2 + 600;
        t.product.interval = length / 999998;
        const std::vector<vexa_profile::Sample> stations = vexa_profile::Stations(t.product);
        // The stations come from the same product that Generate is given, so both programs are
        // asked about the same positions, to the six decimals printed. The stream closes when the
        // initializer returns, before a benchmark reads the file.
        t.coords = (dir / "stations.txt").string();
        std::ofstream f(t.coords);
        char line[64];
        for (const auto &s : stations) {
            std::snprintf(line, sizeof line, "%.6f %.6f\n", s.x, s.y);
            f << line;
        }
        std::printf("%zu stations\n", stations.size());
        t.ok = ok && f.good();
        return true;
    }();
    (void)once;
    return t;
}

void BM_ProfileDsmStations(benchmark::State &state)
{
    // Called ahead of the loop, so that building the data is not part of the measured time.
    TiledDsm &t = tiled();
    if (!t.ok) return state.SkipWithError("the tiled DSM was not made");
    for (auto _ : state) {
        // Generate fills the product it is given, so each iteration starts from a fresh copy and
        // the shared one keeps no samples.
        vexa_profile::Product p = t.product;
        std::string error;
        if (!vexa_profile::Generate(t.p.ctx.get(), &t.dsm, p, {}, error)) return state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(p.samples.data());
    }
    varelto::test::put_load(state);
}
BENCHMARK(BM_ProfileDsmStations)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ProfileGdalLocationInfo(benchmark::State &state)
{
    TiledDsm &t = tiled();
    if (!t.ok) return state.SkipWithError("the tiled DSM was not made");
    for (auto _ : state) {
        // Times the whole command, including process start and reading the coordinates; the output
        // is discarded. A negative result marks a failed run.
        const double s = varelto::test::timed_command("gdallocationinfo -valonly -geoloc '" + t.tif + "' < '" +
                                                      t.coords + "' > /dev/null");
        if (s < 0) return state.SkipWithError("gdallocationinfo failed");
        state.SetIterationTime(s);
    }
    varelto::test::put_load(state);
}
// Manual time makes the reported figure the command's duration as passed to SetIterationTime.
BENCHMARK(BM_ProfileGdalLocationInfo)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The scratch directory is declared first and so destroyed last, after the context that works on
// the project inside it.
struct DenseCopy {
    varelto::test::ScratchDir scratch;
    varelto::test::Context context;
    vexa_profile::Product product;
    std::string xyz, script;
    bool ok = false;
};

// Prepares a copy of the dense step, its XYZ export, the transect and the numpy script, once per
// process. An early return leaves ok false, and both corridor benchmarks then skip.
DenseCopy &dense()
{
    static DenseCopy d;
    static const bool once = [] {
        namespace chain = varelto::test::chain;
        vexa_t *ctx = d.context.get();
        if (!chain::copy_step(chain::kDense, d.scratch.path() / "p")) return false;
        const std::string project = (d.scratch.path() / "p" / "local.qva").string();
        if (vexa_import(ctx, project.c_str(), 0) <= 0 || vexa_import_tile(ctx) != 1 || ctx->ntile <= 0) return false;
        d.xyz = d.scratch.file("dense.xyz");
        if (vexa_export_xyz(ctx, d.xyz.c_str(), 1) != 1) return false;
        // The bounds start inverted, so that the first point replaces all four.
        double minx = 1e300, miny = 1e300, maxx = -1e300, maxy = -1e300;
        vexa_begin_import_dpt(ctx);
        // Each tile's points are freed before the next tile is read, so only one tile's points are
        // held at a time by this loop.
        for (int t = 0; t < ctx->ntile; ++t) {
            vexa_import_dpt(ctx, t);
            for (int i = 0; i < ctx->tile[t].ndpt; ++i) {
                const dpoint_t &p = ctx->tile[t].dpt[i];
                minx = std::min(minx, p.x), maxx = std::max(maxx, p.x);
                miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
            }
            vexa_free_dpt(ctx, t);
        }
        vexa_end_import_dpt(ctx);
        const double w = maxx - minx, h = maxy - miny;
        d.product.sources = 1;
        d.product.interval = 0.5;
        d.product.width = 5;
        // Vertices are placed as fractions of the cloud's extent, so the transect crosses the
        // cloud wherever its coordinates lie.
        d.product.vertices = {{minx + 0.1 * w, miny + 0.2 * h, 0},
                              {minx + 0.9 * w, miny + 0.3 * h, 0},
                              {minx + 0.5 * w, miny + 0.9 * h, 0},
                              {minx + 0.15 * w, miny + 0.6 * h, 0}};
        d.script = d.scratch.file("corridor.py");
        std::ofstream f(d.script);
        // Arguments are the XYZ file, the width, then one x,y pair per vertex. The clock starts
        // after numpy is imported but before the file is read. The selection follows
        // corridor_sample at offset 0: inclusive ends, strict comparison so that the first segment
        // wins a tie, then a stable sort by station. It prints the number of points and the
        // seconds.
        f << "import sys, time\nimport numpy as np\nt0 = time.perf_counter()\n"
             "p = np.loadtxt(sys.argv[1], usecols=(0, 1, 2))\n"
             "v = np.array([[float(a) for a in s.split(',')] for s in sys.argv[3:]])\n"
             "half = float(sys.argv[2]) / 2\nbest = np.full(len(p), np.inf)\nst = np.zeros(len(p))\nstart = 0.0\n"
             "for a, b in zip(v[:-1], v[1:]):\n"
             "    d = b - a\n    L = np.hypot(*d)\n    u = d / L\n"
             "    dx = p[:, 0] - a[0]\n    dy = p[:, 1] - a[1]\n    along = dx * u[0] + dy * u[1]\n"
             "    lat = u[0] * dy - u[1] * dx\n    ok = (along >= 0) & (along <= L) & (np.abs(lat) < best)\n"
             "    best[ok] = np.abs(lat[ok])\n    st[ok] = start + along[ok]\n    start += L\n"
             "keep = best <= half\norder = np.argsort(st[keep], kind='stable')\nsel = p[keep][order]\n"
             "print(len(sel), time.perf_counter() - t0)\n";
        d.ok = f.good();
        return true;
    }();
    (void)once;
    return d;
}

void BM_ProfileCorridor(benchmark::State &state)
{
    DenseCopy &d = dense();
    if (!d.ok) return state.SkipWithError("the chain's dense step is not there");
    size_t n = 0;
    for (auto _ : state) {
        vexa_profile::Product p = d.product;
        std::string error;
        // A null DSM is enough here because the product asks for the dense source alone.
        if (!vexa_profile::Generate(d.context.get(), nullptr, p, {}, error)) return state.SkipWithError(error.c_str());
        n = 0;
        // Source 0 marks corridor points; the station medians carry source 1 and are left out, so
        // that the count can be compared with the one numpy prints.
        for (const auto &s : p.samples) n += s.source == 0;
    }
    state.counters["points"] = double(n);
    varelto::test::put_load(state);
}
BENCHMARK(BM_ProfileCorridor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ProfileCorridorNumpy(benchmark::State &state)
{
    DenseCopy &d = dense();
    if (!d.ok) return state.SkipWithError("the chain's dense step is not there");
    std::string args;
    char v[96];
    // Each vertex becomes one argument, written as x,y with nine decimals, the form the script
    // splits at the comma.
    for (const auto &x : d.product.vertices) {
        std::snprintf(v, sizeof v, " %.9f,%.9f", x.x, x.y);
        args += v;
    }
    double points = 0;
    for (auto _ : state) {
        // The literal 5 is the corridor width and has to match d.product.width, or the two
        // benchmarks select different points.
        const std::string out = varelto::test::command_output("/usr/bin/python3 '" + d.script + "' '" + d.xyz + "' 5" + args);
        double seconds = -1;
        if (std::sscanf(out.c_str(), "%lf %lf", &points, &seconds) != 2) return state.SkipWithError("numpy failed");
        // Uses the seconds the script measured itself, so interpreter start and the numpy import
        // do not count.
        state.SetIterationTime(seconds);
    }
    state.counters["points"] = points;
    varelto::test::put_load(state);
}
BENCHMARK(BM_ProfileCorridorNumpy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace varelto::dem
