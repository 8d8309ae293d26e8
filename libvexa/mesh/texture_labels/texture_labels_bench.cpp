// The photo of every face by belief propagation next to the greedy choice
// (each face its lowest data cost, the propagation's start), on
// block-small's 20 m test tile and block-medium's 250,000-face tile
// (mesh/testing/texture_bench_tile.h), from the same candidates: energy of
// each labelling on the same graph, patches of faces that share an edge and
// a photo, seconds. The propagation's time includes building its graph, as
// does the greedy one's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "mesh/testing/texture_bench_tile.h"
#include "mesh/texture_atlas/texture_atlas.h"
#include "mesh/texture_labels/texture_labels.h"

namespace {

using namespace varelto;
using namespace varelto::mvs;

using varelto::test::put_load;

mesh::test::CandidateTile *tile_of(int which)
{
    return which == 0 ? mesh::test::block_small_candidate_tile() : mesh::test::block_medium_candidate_tile();
}

// The energy of given labels on the graph: each face's data cost for its
// label, and each directed edge's weight when its ends differ or its source
// is untextured (label 0).
double energy_of(const LabelingGraph &g, const std::vector<int32_t> &labels)
{
    double e = 0;
    for (size_t f = 0; f < g.faces.size(); ++f) {
        const LabelCandidates &c = g.faces[f];
        for (size_t j = 0; j < c.labels.size(); ++j)
            if (c.labels[j] == labels[f]) e += c.costs[j];
    }
    for (const LabelEdge &edge : g.edges) {
        const int32_t s = labels[static_cast<size_t>(edge.source)], t = labels[static_cast<size_t>(edge.target)];
        if (s != t || s == 0) e += edge.weight;
    }
    return e;
}

std::vector<int32_t> as_graph_labels(const std::vector<TextureViewLabel> &labels)
{
    std::vector<int32_t> out(labels.size());
    for (size_t f = 0; f < labels.size(); ++f) out[f] = labels[f].view + 1;
    return out;
}

std::vector<TextureViewLabel> as_view_labels(const std::vector<int32_t> &labels)
{
    std::vector<TextureViewLabel> out(labels.size());
    for (size_t f = 0; f < labels.size(); ++f) out[f].view = labels[f] - 1;
    return out;
}

void report(benchmark::State &state, const TextureScene &s, const LabelingGraph &graph,
            const std::vector<TextureViewLabel> &labels)
{
    std::vector<TexturePatch> patches;
    build_texture_patches(s, labels, &patches);
    int textured = 0;
    for (const TextureViewLabel &l : labels) textured += l.view >= 0;
    state.counters["faces"] = static_cast<double>(s.faces.size());
    state.counters["energy"] = energy_of(graph, as_graph_labels(labels));
    state.counters["patches"] = static_cast<double>(patches.size());
    state.counters["textured"] = textured;
    // A digest of every face's view and score, to compare builds' labels.
    uint64_t digest = 1469598103934665603ull;
    for (const TextureViewLabel &l : labels) {
        uint64_t bits = 0;
        std::memcpy(&bits, &l.score, sizeof bits);
        for (uint64_t word : {static_cast<uint64_t>(static_cast<uint32_t>(l.view)), bits})
            digest = (digest ^ word) * 1099511628211ull;
    }
    std::printf("faces %zu labels digest %016llx\n", s.faces.size(), static_cast<unsigned long long>(digest));
    put_load(state);
}

// Argument: 0 block-small's tile, 1 block-medium's.
void BM_LabellingBeliefPropagation(benchmark::State &state)
{
    mesh::test::CandidateTile *t = tile_of(static_cast<int>(state.range(0)));
    if (!t) return state.SkipWithError("the data set is absent");
    const TextureScene &s = t->tile->scene;
    std::vector<TextureViewLabel> labels;
    for (auto _ : state) label_texture_views(s, t->candidates, LabelingOptions{}, &labels);
    LabelingGraph graph;
    build_labeling_graph(s, t->candidates, LabelingOptions{}, graph);
    report(state, s, graph, labels);
}
BENCHMARK(BM_LabellingBeliefPropagation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_LabellingGreedy(benchmark::State &state)
{
    mesh::test::CandidateTile *t = tile_of(static_cast<int>(state.range(0)));
    if (!t) return state.SkipWithError("the data set is absent");
    const TextureScene &s = t->tile->scene;
    LabelingGraph graph;
    std::vector<int32_t> labels;
    for (auto _ : state) {
        build_labeling_graph(s, t->candidates, LabelingOptions{}, graph);
        labeling_energy(s.faces.size(), graph.faces, graph.edges, labels);  // messages zero: each face's lowest cost
    }
    report(state, s, graph, as_view_labels(labels));
}
BENCHMARK(BM_LabellingGreedy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
