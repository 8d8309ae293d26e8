// Pose-graph optimisation of aerial blocks: 10 rounds (as the orientation
// stage runs them) from starting poses 2 m and 0.02 rad off, with relative
// edges to the next two photos of a strip and to the next strip, and a GPS
// prior per photo.
#include <benchmark/benchmark.h>

#include "geometry/testing/pose_graph_fixture.h"
#include "vexa/geometry.h"

namespace {

constexpr double kRelativeWeights[7] = {2.5e7, 2.5e7, 2.5e7, 1e4, 1e4, 1e4, 0};
constexpr double kGpsWeights[7] = {0, 0, 0, 2500, 2500, 625, 0};

void BM_PoseGraphOptimize(benchmark::State &state)
{
    const int strips = int(state.range(0)), per_strip = int(state.range(1));
    auto block = varelto::test::make_block(strips, per_strip, 42, 2e-4, 0.01, 0.02);
    block.gps[per_strip / 2].zs += 30.0;  // one gross GPS height error
    size_t edges = 0;
    for (auto _ : state) {
        state.PauseTiming();
        posegraph_t *g = varelto::test::build_graph(block, kGpsWeights, kRelativeWeights);
        edges = g->edges->count;
        state.ResumeTiming();
        posegraph_optimize(g, 10);
        state.PauseTiming();
        posegraph_destroy(g);
        state.ResumeTiming();
    }
    state.counters["free_vertices"] = double(strips * per_strip);
    state.counters["edges"] = double(edges);
}
BENCHMARK(BM_PoseGraphOptimize)->Args({4, 50})->Args({40, 50})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
