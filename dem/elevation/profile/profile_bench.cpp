// 1,000,000 DSM stations of a profile over a synthetic 2 x 2-tile DSM of
// 4096 x 4096 cells per tile, next to gdallocationinfo -valonly fed the same
// coordinates on a GeoTIFF of the same heights (GDAL answers each with the
// value of the cell that holds it; ours interpolates between four). Run by
// scripts/bench_profile.sh.
#include <benchmark/benchmark.h>

#include <gdal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/testing/project_fixture.h"
#include "dem.h"
#include "testing/dsm_fixture.h"

namespace varelto::dem {
namespace {

constexpr double kCell = 0.1;

float height_at(int c, int r)
{
    return float(100 + 0.01 * c - 0.005 * r + 3 * std::sin(c * 0.01) * std::cos(r * 0.013));
}

struct TiledDsm {
    varelto::test::Project p{1, 0};
    dsm_t dsm{};
    std::string tif, coords;
    vexa_profile::Product product;
    bool ok = false;
    ~TiledDsm() { vexa_free_dsm(&dsm); }
};

TiledDsm &tiled()
{
    static TiledDsm t;
    static const bool once = [] {
        vexa_t *ctx = t.p.ctx.get();
        dsm_t rec = make_dsm(
            2, 2, DEM_TILE_SIZE, DEM_TILE_SIZE, kCell,
            [](int tile, int i, int j) { return height_at(i + (tile % 2) * DEM_TILE_SIZE, j + (tile / 2) * DEM_TILE_SIZE); },
            0, 0);
        rec.proj7 = rec.proj8 = rec.proj9 = 0;
        bool ok = vexa_export_dsm_info(ctx, &rec) == 1 && vexa_begin_export_dsm(ctx) == 1;
        void *buf = nullptr;
        int cap = 0;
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
            double gt[6] = {0, kCell, 0, n * kCell, 0, -kCell};
            GDALSetGeoTransform(ds, gt);
            std::vector<float> row(static_cast<size_t>(n));
            for (int y = 0; y < n && ok; ++y) {
                for (int x = 0; x < n; ++x) row[size_t(x)] = height_at(x, n - 1 - y);
                ok = GDALRasterIOEx(GDALGetRasterBand(ds, 1), GF_Write, 0, y, n, 1, row.data(), n, 1, GDT_Float32, 0,
                                    0, nullptr) == CE_None;
            }
            GDALClose(ds);
        }
        ok = ok && vexa_import_dsm(ctx, &t.dsm) == 4;
        // A loop over all four tiles with 1,000,000 stations.
        t.product.sources = 2;
        t.product.vertices = {{100, 100, 0}, {700, 700, 0}, {700, 100, 0}, {100, 700, 0}};
        const double length = std::hypot(600, 600) * 2 + 600;
        t.product.interval = length / 999998;
        const std::vector<vexa_profile::Sample> stations = vexa_profile::Stations(t.product);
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
    TiledDsm &t = tiled();
    if (!t.ok) return state.SkipWithError("the tiled DSM was not made");
    for (auto _ : state) {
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
        const double s = varelto::test::timed_command("gdallocationinfo -valonly -geoloc '" + t.tif + "' < '" +
                                                      t.coords + "' > /dev/null");
        if (s < 0) return state.SkipWithError("gdallocationinfo failed");
        state.SetIterationTime(s);
    }
    varelto::test::put_load(state);
}
BENCHMARK(BM_ProfileGdalLocationInfo)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace varelto::dem
