// A stockpile 100 m across on block-medium: the pile computation over the
// true surface points stored as the dense points of a tile grid, next to
// the integration of the true DSM (dsm.tif, read through GDAL) cell by cell
// over the same polygon and base. Counters: the volumes of both and their
// ratios. Run by hand in the bench build; needs the shared data.

#include <benchmark/benchmark.h>

#include <gdal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "coordinates/geometry_store/geometry_store.h"
#include "coordinates/testing/pile_scene.h"
#include "core/testing/project_fixture.h"
#include "densestore/testing/densestore_fixture.h"
#include "vexa/coordinates.h"

namespace varelto::test {
namespace {

constexpr double kRadius = 50.0;

struct Scene {
    Scene() : pr(1, 0)
    {
        const auto dir = shared_data_dir() / "block-medium";
        truth::Block block;
        std::string error;
        if (dir.empty() || !truth::load_block(dir, block, error) || !truth::read_raster(dsm_path = dir / "dsm.tif", dsm, error)) {
            std::fprintf(stderr, "block-medium: %s\n", error.c_str());
            return;
        }
        cx = block.origin[0];
        cy = block.origin[1];
        ring = circle(cx, cy, kRadius, 64, [&](double x, double y) { return raster_height(dsm, x, y); });
        for (const Xyz &p : ring) base += p[2] / ring.size();
        vexa_t *ctx = pr.ctx.get();
        // 40 m tiles over the scene.
        lay_grid(ctx, 10, 10, 4, 40.0, cx - 200.0, cy - 200.0, block.origin[2] - 60.0);
        std::vector<Xyz> points;
        points.reserve(block.points.size());
        for (const auto &p : block.points) points.push_back({p.x, p.y, p.z});
        samples = points.size();
        if (!store_dense_points(ctx, points)) return;
        pile = add_pile(ctx, ring, 0);
        vexa_get_pile(ctx, pile)->pparam1 = base;
        ok = vexa_save_insert_pile(ctx, pile) == 1;
    }
    Project pr;
    std::filesystem::path dsm_path;
    truth::Raster dsm;
    std::vector<Xyz> ring;
    double cx = 0, cy = 0, base = 0;
    size_t samples = 0;
    int pile = 0;
    bool ok = false;
};

Scene &scene()
{
    static Scene s;
    return s;
}

// What a user of GDAL would do: read the polygon's window of the DSM and add
// up the cells whose centre lies inside.
RasterVolume gdal_volume(const Scene &s)
{
    static std::once_flag registered;
    std::call_once(registered, [] { GDALAllRegister(); });
    GDALDatasetH ds = GDALOpen(s.dsm_path.c_str(), GA_ReadOnly);
    double g[6];
    GDALGetGeoTransform(ds, g);
    const int c0 = static_cast<int>((s.cx - kRadius - g[0]) / g[1]) - 1;
    const int r0 = static_cast<int>((s.cy + kRadius - g[3]) / g[5]) - 1;
    const int n = static_cast<int>(2 * kRadius / g[1]) + 3;
    truth::Raster window;
    window.width = window.height = n;
    window.geotransform = {g[0] + c0 * g[1], g[1], 0, g[3] + r0 * g[5], 0, g[5]};
    window.values.resize(static_cast<size_t>(n) * n);
    const CPLErr err = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, c0, r0, n, n, window.values.data(), n, n,
                                    GDT_Float32, 0, 0);
    GDALClose(ds);
    if (err != CE_None) return {};
    const double plane[4] = {0, 0, 1, -s.base};
    return integrate_raster(window, s.ring, plane);
}

void BM_PileVolumeDensePoints(benchmark::State &state)
{
    Scene &s = scene();
    if (!s.ok) {
        state.SkipWithError("block-medium is not available");
        return;
    }
    vexa_t *ctx = s.pr.ctx.get();
    for (auto _ : state) benchmark::DoNotOptimize(vexa_cal_pile(ctx, s.pile));
    const geo_t *g = vexa_get_pile(ctx, s.pile);
    const RasterVolume ref = gdal_volume(s);
    state.counters["exca"] = g->exca;
    state.counters["fill"] = g->fill;
    state.counters["exca_ratio"] = g->exca / ref.exca;
    state.counters["fill_ratio"] = g->fill / ref.fill;
    state.counters["samples"] = static_cast<double>(s.samples);
    state.counters["kept"] = g->nex;
}
BENCHMARK(BM_PileVolumeDensePoints)->Unit(benchmark::kMillisecond);

void BM_PileVolumeGdalPeer(benchmark::State &state)
{
    Scene &s = scene();
    if (!s.ok) {
        state.SkipWithError("block-medium is not available");
        return;
    }
    RasterVolume ref;
    for (auto _ : state) benchmark::DoNotOptimize(ref = gdal_volume(s));
    state.counters["exca"] = ref.exca;
    state.counters["fill"] = ref.fill;
    state.counters["cells"] = static_cast<double>(ref.cells);
}
BENCHMARK(BM_PileVolumeGdalPeer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varelto::test
