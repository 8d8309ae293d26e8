// The quadric TIN levels on grid TINs of block-small's DSM (150,000 and
// 1,000,000 triangles) next to meshoptimizer building the same levels with
// the border locked, each level from the one before, to the same triangle
// counts. Counters: triangles and vertical RMS against the DSM (every fourth
// cell centre) of levels 1..4. Run by hand in the bench build.

#include <benchmark/benchmark.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "densestore/testing/densestore_fixture.h"
#include "densestore/testing/raster_surface.h"
#include "densestore/testing/tin_records.h"

namespace varelto::test {
namespace {

struct DsmGrid {
    DsmGrid(int nx, int ny)
    {
        const truth::Block *b = small_block();
        std::string error;
        if (!b || !truth::read_raster(b->dir / "dsm.tif", dsm, error)) return;
        const RasterExtent e = raster_extent(dsm);
        const double zmin = *std::min_element(dsm.values.begin(), dsm.values.end());
        lay_grid(ctx.get(), 1, 1, 1, std::max(e.x1 - e.x0, e.y1 - e.y0), e.x0, e.y0, std::floor(zmin) - 1);
        grid_raster_tin(ctx.get(), 0, dsm, nx, ny);
        const tile_t &t = ctx->tile[0];
        vertex.assign(t.vertex, t.vertex + t.nvertex);
        tri.assign(t.tri, t.tri + t.ntri);
        ok = true;
    }
    void reload()
    {
        vexa_free_tin(ctx.get(), 0);
        vexa_reserve_vertex(ctx.get(), 0, static_cast<int32_t>(vertex.size()));
        vexa_reserve_tri(ctx.get(), 0, static_cast<int32_t>(tri.size()));
        for (vertex_t v : vertex) vexa_insert_vertex(ctx.get(), 0, &v);
        for (tri_t r : tri) vexa_insert_tri(ctx.get(), 0, &r);
    }
    double vertical_rms(const tile_t &t, int32_t level) const
    {
        const LevelSurface surface(t, level);
        const auto &g = dsm.geotransform;
        double sum = 0;
        int n = 0;
        for (int row = 0; row < dsm.height; row += 4)
            for (int col = 0; col < dsm.width; col += 4) {
                const double h = surface.height(g[0] + (col + 0.5) * g[1], g[3] + (row + 0.5) * g[5]);
                if (std::isnan(h)) continue;
                const double d = h - dsm.values[static_cast<size_t>(row) * dsm.width + col];
                sum += d * d;
                ++n;
            }
        return n ? std::sqrt(sum / n) : NAN;
    }
    Context ctx;
    truth::Raster dsm;
    std::vector<vertex_t> vertex;
    std::vector<tri_t> tri;
    bool ok = false;
};

DsmGrid &grid(int64_t triangles)
{
    static std::map<int64_t, std::unique_ptr<DsmGrid>> grids;
    auto &g = grids[triangles];
    if (!g) g = triangles == 150000 ? std::make_unique<DsmGrid>(301, 251) : std::make_unique<DsmGrid>(801, 626);
    return *g;
}

// Triangles of each level the quadric levels reached, per tile size, so
// that the peer aims at the same counts.
std::map<int64_t, std::vector<size_t>> &level_counts()
{
    static std::map<int64_t, std::vector<size_t>> counts;
    return counts;
}

void BM_TinSimplify(benchmark::State &state)
{
    DsmGrid &g = grid(state.range(0));
    if (!g.ok) {
        state.SkipWithError("shared data set 'block-small' is absent");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        g.reload();
        state.ResumeTiming();
        benchmark::DoNotOptimize(vexa_tin_simplify(g.ctx.get(), 0));
    }
    const tile_t &t = g.ctx->tile[0];
    std::vector<size_t> counts(5, 0);
    for (int32_t k = 0; k < t.ntri; ++k)
        if (t.tri[k].level >= 0 && t.tri[k].level <= 4) ++counts[static_cast<size_t>(t.tri[k].level)];
    level_counts()[state.range(0)] = counts;
    for (int L = 1; L <= 4; ++L) {
        state.counters["tri" + std::to_string(L)] = static_cast<double>(counts[static_cast<size_t>(L)]);
        state.counters["rms" + std::to_string(L)] = g.vertical_rms(t, L);
    }
}

void BM_TinSimplifyPeerMeshopt(benchmark::State &state)
{
    DsmGrid &g = grid(state.range(0));
    if (!g.ok) {
        state.SkipWithError("shared data set 'block-small' is absent");
        return;
    }
    const std::vector<size_t> counts = level_counts()[state.range(0)];
    if (counts.size() != 5) {
        state.SkipWithError("run BM_TinSimplify first");
        return;
    }
    const tile_t &t = g.ctx->tile[0];
    std::vector<float> positions;
    for (const vertex_t &v : g.vertex)
        for (double c : {v.x - t.minx, v.y - t.miny, v.z - t.minz}) positions.push_back(static_cast<float>(c));
    std::vector<unsigned> base;
    for (const tri_t &r : g.tri)
        for (int32_t id : {r.va, r.vb, r.vc}) base.push_back(static_cast<unsigned>(id - 1));
    std::vector<std::vector<unsigned>> levels(5);
    for (auto _ : state) {
        levels[0] = base;
        for (int L = 1; L <= 4; ++L) {
            const std::vector<unsigned> &in = levels[static_cast<size_t>(L - 1)];
            std::vector<unsigned> &out = levels[static_cast<size_t>(L)];
            out.resize(in.size());
            out.resize(meshopt_simplify(out.data(), in.data(), in.size(), positions.data(), g.vertex.size(),
                                        3 * sizeof(float), 3 * counts[static_cast<size_t>(L)], 1.0f,
                                        meshopt_SimplifyLockBorder, nullptr));
        }
        benchmark::DoNotOptimize(levels[4].data());
    }
    std::vector<tri_t> tris;
    for (int L = 1; L <= 4; ++L) {
        const std::vector<unsigned> &l = levels[static_cast<size_t>(L)];
        for (size_t k = 0; k + 2 < l.size(); k += 3)
            tris.push_back(tri_t{0, L, int32_t(l[k] + 1), int32_t(l[k + 1] + 1), int32_t(l[k + 2] + 1)});
    }
    tile_t peer = t;
    peer.vertex = g.vertex.data();
    peer.nvertex = static_cast<int32_t>(g.vertex.size());
    peer.tri = tris.data();
    peer.ntri = static_cast<int32_t>(tris.size());
    for (int L = 1; L <= 4; ++L) {
        state.counters["tri" + std::to_string(L)] = static_cast<double>(levels[static_cast<size_t>(L)].size() / 3);
        state.counters["rms" + std::to_string(L)] = g.vertical_rms(peer, L);
    }
}

BENCHMARK(BM_TinSimplify)->Arg(150000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TinSimplifyPeerMeshopt)->Arg(150000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace varelto::test
