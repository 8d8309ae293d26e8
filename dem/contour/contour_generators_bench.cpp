// The contour generators next to gdal_contour at 0.5 m on block-medium's
// dsm.tif (3600 x 3600 cells of 0.1 m) held as one DSM tile: marching
// squares as the product job runs it (smoothed and stored), its tile step
// and its smoothing apart (the smoothing's share), the raster tracer
// (joined, thinned, stored), the TIN generator (500 mm from the lowest
// height), and gdal_contour on the same GeoTIFF into a shapefile, timed as
// a program of its own. Run by scripts/bench_contour_peer.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <string>

#include "bench_support.h"
#include "contour/square/contour_square.h"
#include "core/testing/project_fixture.h"
#include "dem.h"
#include "test_support.h"
#include "testing/dsm_fixture.h"
#include "truth/truth.h"

namespace varelto::dem {
namespace {

constexpr double kInterval = 0.5;

struct MediumDsm {
    test::Project p{1, 0};
    dsm_t dsm{};
    std::string tif;
    bool ok = false;
    MediumDsm()
    {
        tif = (varelto::test::shared_data_dir() / "block-medium" / "dsm.tif").string();
        truth::Raster r;
        std::string error;
        if (!p.ok || !truth::read_raster(tif, r, error)) return;
        dsm = dsm_from_raster(r, r.geotransform[0], r.geotransform[3] - r.height * r.geotransform[1]);
        dsm.minh = FLT_MAX;
        for (int k = 0; k < 4096 * 4096; ++k)
            if (dsm.tiles[0].data[k] > DEM_NO_DATA) dsm.minh = std::min(dsm.minh, dsm.tiles[0].data[k]);
        ok = dsm.minh < FLT_MAX;
    }
    ~MediumDsm() { vexa_free_dsm(&dsm); }
};

MediumDsm &medium()
{
    static MediumDsm m;
    return m;
}

void BM_ContourSquare(benchmark::State &state)
{
    MediumDsm &m = medium();
    if (!m.ok) return state.SkipWithError("block-medium's dsm.tif not found");
    for (auto _ : state) {
        contour_block_t block{};
        vexa_gen_contour_square(m.p.ctx.get(), kInterval, &m.dsm, &block, 0, 0);
        if (vexa_prog_cancelled(m.p.ctx.get())) return state.SkipWithError("contouring failed");
        vexa_free_contour(&block);
    }
    varelto::test::put_load(state);
}

// The tile step and the smoothing of the same tile, each timed.
void BM_ContourSquareSmoothingShare(benchmark::State &state)
{
    MediumDsm &m = medium();
    if (!m.ok) return state.SkipWithError("block-medium's dsm.tif not found");
    double step = 0, smooth = 0;
    long points = 0;
    const double base = kInterval * std::ceil(m.dsm.minh / kInterval);
    for (auto _ : state) {
        contour_tile_t tile{};
        const auto t0 = std::chrono::steady_clock::now();
        if (contour::contour_tile_square(m.p.ctx.get(), &m.dsm, 0, base, kInterval, &tile) != contour::TileOutcome::contoured)
            return state.SkipWithError("contouring failed");
        const auto t1 = std::chrono::steady_clock::now();
        contour_smooth(&tile, 1.0);
        const auto t2 = std::chrono::steady_clock::now();
        step += std::chrono::duration<double>(t1 - t0).count();
        smooth += std::chrono::duration<double>(t2 - t1).count();
        points = 0;
        for (int l = 0; l < tile.nlevel; ++l)
            for (int i = 0; i < tile.levels[l].nitem; ++i) points += tile.levels[l].items[i].npoint;
        vexa_free_contour_tile(&tile);
    }
    state.counters["tile_s"] = step / double(state.iterations());
    state.counters["smooth_s"] = smooth / double(state.iterations());
    state.counters["smooth_share"] = smooth / (step + smooth);
    state.counters["points"] = double(points);
    varelto::test::put_load(state);
}

void BM_ContourTracer(benchmark::State &state)
{
    MediumDsm &m = medium();
    if (!m.ok) return state.SkipWithError("block-medium's dsm.tif not found");
    for (auto _ : state) {
        contour_block_t block{};
        if (vexa_gen_contour(m.p.ctx.get(), kInterval, &m.dsm, &block, 0, 0) != 1)
            return state.SkipWithError("tracing failed");
        vexa_free_contour(&block);
    }
    varelto::test::put_load(state);
}

void BM_ContourTin(benchmark::State &state)
{
    MediumDsm &m = medium();
    if (!m.ok) return state.SkipWithError("block-medium's dsm.tif not found");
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

void BM_ContourGdalContour(benchmark::State &state)
{
    MediumDsm &m = medium();
    if (!m.ok) return state.SkipWithError("block-medium's dsm.tif not found");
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

BENCHMARK(BM_ContourSquare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ContourSquareSmoothingShare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ContourTracer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ContourTin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ContourGdalContour)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace varelto::dem
