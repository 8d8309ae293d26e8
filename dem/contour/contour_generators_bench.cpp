// The contour generators next to gdal_contour at 0.5 m on two DSMs: block-
// medium's dsm.tif (3600 x 3600 cells of 0.1 m) held as one DSM tile, and a
// synthetic 2 x 2-tile DSM of 4096 x 4096 cells per tile (a cone whose top
// stands on the corner the four tiles share, as the seam test builds its
// DSM), written as a GeoTIFF for gdal_contour. Each is run through marching
// squares as the product job runs it (smoothed and stored), its tile step and
// its smoothing apart (the smoothing's share), the raster tracer (joined,
// thinned, stored), the TIN generator (500 mm from the lowest height), and
// gdal_contour on the GeoTIFF into a shapefile, timed as a program of its
// own. Run by scripts/bench_contour_peer.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "bench_support.h"
#include "contour/square/contour_square.h"
#include "core/testing/project_fixture.h"
#include "dem.h"
#include "test_support.h"
#include "testing/contour_judge.h"
#include "testing/dsm_fixture.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

constexpr double kInterval = 0.5;

// A DSM held in memory in a project of its own, and the GeoTIFF of the same
// heights that gdal_contour reads.
struct BenchDsm {
    varelto::test::Project p{1, 0};
    dsm_t dsm{};
    std::string tif;
    bool ok = false;
    BenchDsm() = default;
    BenchDsm(const BenchDsm &) = delete;
    BenchDsm &operator=(const BenchDsm &) = delete;
    ~BenchDsm() { vexa_free_dsm(&dsm); }
};

BenchDsm &medium()
{
    static BenchDsm m;
    static const bool once = [] {
        m.tif = (varelto::test::shared_data_dir() / "block-medium" / "dsm.tif").string();
        truth::Raster r;
        std::string error;
        if (!m.p.ok || !truth::read_raster(m.tif, r, error)) return false;
        m.dsm = dsm_from_raster(r, r.geotransform[0], r.geotransform[3] - r.height * r.geotransform[1]);
        m.dsm.minh = FLT_MAX;
        for (int k = 0; k < 4096 * 4096; ++k)
            if (m.dsm.tiles[0].data[k] > DEM_NO_DATA) m.dsm.minh = std::min(m.dsm.minh, m.dsm.tiles[0].data[k]);
        return m.ok = m.dsm.minh < FLT_MAX;
    }();
    (void)once;
    return m;
}

// 2 x 2 tiles of 4096 x 4096 cells of 0.1 m: a cone falling 0.01 per cell
// from 100 m at the tiles' shared corner (about 42 m at the outer corners,
// some 115 levels at 0.5 m, about block-medium's count).
BenchDsm &tiled()
{
    static BenchDsm m;
    static const bool once = [] {
        if (!m.p.ok) return false;
        m.dsm = cone_dsm(2, 2, 4096, 4096, 0.1, 100.0, 0.01, 4096.0, 4096.0);
        int nx = 0, ny = 0;
        const std::vector<float> grid = whole_grid(m.dsm, nx, ny);
        m.tif = m.p.dir.file("tiled.tif");
        return m.ok = test::write_grid_tiff(m.tif, grid, nx, ny, m.dsm.x0, m.dsm.y0, m.dsm.cell);
    }();
    (void)once;
    return m;
}

using Source = BenchDsm &(*)();

void BM_ContourSquare(benchmark::State &state, Source source)
{
    BenchDsm &m = source();
    if (!m.ok) return state.SkipWithError("the DSM could not be made");
    for (auto _ : state) {
        contour_block_t block{};
        vexa_gen_contour_square(m.p.ctx.get(), kInterval, &m.dsm, &block, 0, 0);
        if (vexa_prog_cancelled(m.p.ctx.get())) return state.SkipWithError("contouring failed");
        vexa_free_contour(&block);
    }
    varelto::test::put_load(state);
}

// The tile step and the smoothing of the same tiles, each timed.
void BM_ContourSquareSmoothingShare(benchmark::State &state, Source source)
{
    BenchDsm &m = source();
    if (!m.ok) return state.SkipWithError("the DSM could not be made");
    double step = 0, smooth = 0;
    long points = 0;
    const double base = kInterval * std::ceil(m.dsm.minh / kInterval);
    for (auto _ : state) {
        points = 0;
        for (int h = 0; h < m.dsm.nx * m.dsm.ny; ++h) {
            contour_tile_t tile{};
            const auto t0 = std::chrono::steady_clock::now();
            if (contour::contour_tile_square(m.p.ctx.get(), &m.dsm, h, base, kInterval, &tile) !=
                contour::TileOutcome::contoured)
                return state.SkipWithError("contouring failed");
            const auto t1 = std::chrono::steady_clock::now();
            contour_smooth(&tile, 1.0);
            const auto t2 = std::chrono::steady_clock::now();
            step += std::chrono::duration<double>(t1 - t0).count();
            smooth += std::chrono::duration<double>(t2 - t1).count();
            for (int l = 0; l < tile.nlevel; ++l)
                for (int i = 0; i < tile.levels[l].nitem; ++i) points += tile.levels[l].items[i].npoint;
            vexa_free_contour_tile(&tile);
        }
    }
    state.counters["tile_s"] = step / double(state.iterations());
    state.counters["smooth_s"] = smooth / double(state.iterations());
    state.counters["smooth_share"] = smooth / (step + smooth);
    state.counters["points"] = double(points);
    varelto::test::put_load(state);
}

void BM_ContourTracer(benchmark::State &state, Source source)
{
    BenchDsm &m = source();
    if (!m.ok) return state.SkipWithError("the DSM could not be made");
    for (auto _ : state) {
        contour_block_t block{};
        if (vexa_gen_contour(m.p.ctx.get(), kInterval, &m.dsm, &block, 0, 0) != m.dsm.nx * m.dsm.ny)
            return state.SkipWithError("tracing failed");
        vexa_free_contour(&block);
    }
    varelto::test::put_load(state);
}

void BM_ContourTin(benchmark::State &state, Source source)
{
    BenchDsm &m = source();
    if (!m.ok) return state.SkipWithError("the DSM could not be made");
    vexa_t *ctx = m.p.ctx.get();
    wpt_t w{};
    w.z = m.dsm.minh;
    w.nxpt = 3;
    w.coord = 1;
    ctx->wpt = &w;
    ctx->nwpt = 1;
    for (auto _ : state) {
        contour_tile_t out{};
        vexa_gen_contour_tin(ctx, int(kInterval * 1000), &m.dsm, &out);
        vexa_free_contour_tile(&out);
    }
    ctx->wpt = nullptr;
    ctx->nwpt = 0;
    varelto::test::put_load(state);
}

void BM_ContourGdalContour(benchmark::State &state, Source source)
{
    BenchDsm &m = source();
    if (!m.ok) return state.SkipWithError("the DSM could not be made");
    const std::string out = m.p.dir.file("gdal");
    const std::string cmd = "rm -rf " + out + " && mkdir " + out + " && gdal_contour -q -i 0.5 -off 0 " + m.tif + " " +
                            out + "/c.shp";
    for (auto _ : state) {
        const double s = varelto::test::timed_command(cmd);
        if (s < 0) return state.SkipWithError("gdal_contour failed");
        state.SetIterationTime(s);
    }
    varelto::test::put_load(state);
}

BENCHMARK_CAPTURE(BM_ContourSquare, medium, medium)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ContourSquareSmoothingShare, medium, medium)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_ContourTracer, medium, medium)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ContourTin, medium, medium)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_ContourGdalContour, medium, medium)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Five times the cells: one pass each.
BENCHMARK_CAPTURE(BM_ContourSquare, tiled, tiled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_ContourSquareSmoothingShare, tiled, tiled)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ContourTracer, tiled, tiled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_ContourTin, tiled, tiled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_ContourGdalContour, tiled, tiled)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
}  // namespace varelto::dem
