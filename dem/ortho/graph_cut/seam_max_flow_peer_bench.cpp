// The max-flow graph next to Boost's Boykov-Kolmogorov on the seam graphs
// that the graph-cut label maps build on block-small's single orthos, run
// by hand (scripts/bench_bandmap_peer.sh), never in CI.
//
// BM_SeamMaxFlowPeer: the orthophoto from exact input
// (testing/truth_ortho_dom.h, kept in <out>/dom) copied into <out>/seams,
// and `vexa_cal_mask_gc` run over it with an observer of its seam graphs
// (`set_seam_graph_observer`). Each graph, as built, is cut by
// `GraphMaxFlow` on copies and by `boykov_kolmogorov_max_flow` on the same
// graph in Boost's adjacency list (source and sink as two more vertices;
// building it is timed apart), three times each; the fastest cut of each
// graph counts. The flows are compared (1e-4 relative).
//
// VARELTO_BENCH_OUT: the working folder (build/bench-bandmap).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/testing/store_fixture.h"
#include "dem.h"
#include "ortho/graph_cut/seam_masks.h"
#include "test_support.h"
#include "testing/boost_max_flow.h"
#include "testing/truth_ortho_dom.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
namespace vt = ::varelto::test;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 3;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Cuts {
    long graphs = 0, vertices = 0, edge_pairs = 0, max_vertices = 0, differ = 0;
    double ours_s = 0, boost_s = 0, build_s = 0, flow = 0, worst = 0;
    bool failed = false;
};

void cut_both(const Graph &g, void *user)
{
    Cuts &c = *static_cast<Cuts *>(user);
    double ours = std::numeric_limits<double>::infinity(), theirs = ours;
    float flow = 0;
    for (int run = 0; run < kRuns; ++run) {
        Graph copy{};
        GraphInit(&copy, g.vtx_cap, g.edge_cap - 2);
        if (!copy.vtx) {
            c.failed = true;
            return;
        }
        std::memcpy(copy.vtx, g.vtx, sizeof(GraphVtx) * size_t(g.nvtx));
        std::memcpy(copy.edge, g.edge, sizeof(GraphEdge) * size_t(g.nedge));
        copy.nvtx = g.nvtx;
        copy.nedge = g.nedge;
        const Clock::time_point t0 = Clock::now();
        flow = GraphMaxFlow(&copy);
        ours = std::min(ours, since(t0));
        GraphFree(&copy);
    }
    const Clock::time_point t0 = Clock::now();
    test::BoostFlowGraph b = test::boost_flow_graph(g);
    c.build_s += since(t0);
    double bk = 0;
    for (int run = 0; run < kRuns; ++run) {
        const Clock::time_point t1 = Clock::now();
        bk = b.boykov_kolmogorov();
        theirs = std::min(theirs, since(t1));
    }
    const double rel = std::fabs(flow - bk) / std::max(1.0, bk);
    c.worst = std::max(c.worst, rel);
    c.differ += rel > 1e-4;
    c.flow += bk;
    c.ours_s += ours;
    c.boost_s += theirs;
    ++c.graphs;
    c.vertices += g.nvtx;
    c.max_vertices = std::max<long>(c.max_vertices, g.nvtx);
    c.edge_pairs += g.nedge > 2 ? (g.nedge - 2) / 2 : 0;
}

void BM_SeamMaxFlowPeer(benchmark::State &state)
{
    const fs::path out = vt::bench_out_dir("build/bench-bandmap"), dir = out / "seams";
    std::string error = test::bench_truth_ortho_dom(out);
    std::error_code ec;
    if (error.empty()) {
        fs::remove_all(dir, ec);
        fs::copy(out / "dom", dir, fs::copy_options::recursive, ec);
        if (ec) error = "cannot copy the orthophoto's project";
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        vt::Context ctx;
        vexa_t *c = ctx.get();
        dom_t dom{};
        if (vexa_import(c, (dir / "local.qva").c_str(), 0) <= 0 || vexa_import_dom(c, &dom) != 1) {
            state.SkipWithError("orthophoto not read");
            return;
        }
        std::vector<int32_t> flags(size_t(dom.nsdom));
        std::vector<Mat> images(size_t(dom.nsdom));
        std::vector<Matb> masks(size_t(dom.nsdom));
        Cuts cuts;
        const std::string load = vt::load_average();
        set_seam_graph_observer(cut_both, &cuts);
        vexa_cal_mask_gc(c, &dom, flags.data(), images.data(), masks.data());
        set_seam_graph_observer(nullptr, nullptr);
        const std::string load_after = vt::load_average();
        const int tiles = dom.nx * dom.ny, orthos = dom.nsdom;
        vexa_free_dom(&dom);
        if (cuts.failed || cuts.graphs == 0) {
            state.SkipWithError(cuts.failed ? "graph not copied" : "no seam graph built");
            return;
        }
        std::printf("seam graphs of %d single orthos over %d tile(s): %ld graphs, %ld vertices (largest %ld), %ld edge "
                    "pairs, total flow %.1f; graphs whose flows differ by more than 1e-4 relative %ld (worst %.2e)\n",
                    orthos, tiles, cuts.graphs, cuts.vertices, cuts.max_vertices, cuts.edge_pairs, cuts.flow,
                    cuts.differ, cuts.worst);
        std::printf("GraphMaxFlow %.3f s, boykov_kolmogorov_max_flow %.3f s (building its graphs %.3f s more); ratio "
                    "ours/Boost %.3f; one thread each; load before %s, after %s\n",
                    cuts.ours_s, cuts.boost_s, cuts.build_s, cuts.ours_s / cuts.boost_s, load.c_str(),
                    load_after.c_str());
        std::fflush(stdout);
        state.SetIterationTime(cuts.ours_s);
        state.counters["ours_s"] = cuts.ours_s;
        state.counters["boost_s"] = cuts.boost_s;
        state.counters["ratio"] = cuts.ours_s / cuts.boost_s;
        state.counters["graphs"] = double(cuts.graphs);
        vt::put_load(state);
    }
}
BENCHMARK(BM_SeamMaxFlowPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace varelto::dem
