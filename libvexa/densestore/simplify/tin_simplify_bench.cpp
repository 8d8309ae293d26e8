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

DsmGridTile &grid(int64_t triangles)
{
    static std::map<int64_t, std::unique_ptr<DsmGridTile>> grids;
    auto &g = grids[triangles];
    if (!g) g = triangles == 150000 ? std::make_unique<DsmGridTile>(301, 251) : std::make_unique<DsmGridTile>(801, 626);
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
    DsmGridTile &g = grid(state.range(0));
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
    DsmGridTile &g = grid(state.range(0));
    if (!g.ok) {
        state.SkipWithError("shared data set 'block-small' is absent");
        return;
    }
    const std::vector<size_t> counts = level_counts()[state.range(0)];
    if (counts.size() != 5) {
        state.SkipWithError("run BM_TinSimplify first");
        return;
    }
    const std::vector<float> positions = g.positions();
    const std::vector<unsigned> base = g.indices();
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
    for (int L = 1; L <= 4; ++L) append_indexed(tris, levels[static_cast<size_t>(L)], L);
    const tile_t peer = g.peer_tile(tris);
    for (int L = 1; L <= 4; ++L) {
        state.counters["tri" + std::to_string(L)] = static_cast<double>(levels[static_cast<size_t>(L)].size() / 3);
        state.counters["rms" + std::to_string(L)] = g.vertical_rms(peer, L);
    }
}

BENCHMARK(BM_TinSimplify)->Arg(150000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TinSimplifyPeerMeshopt)->Arg(150000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace varelto::test
