// The max-flow graph against Boost's Boykov-Kolmogorov and Edmonds-Karp on
// random graphs (flow and the capacity of the cut it reports), and the
// refusals and trivial graphs of its interface.

#include <gtest/gtest.h>

#include <boost/graph/edmonds_karp_max_flow.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "dem.h"
#include "testing/boost_max_flow.h"

namespace varelto::dem {
namespace {

using test::BoostGraph;

struct Arc {
    int i, j;
    float w, rw;
};

// A random graph: n vertices, arcs between random or neighbouring vertices
// (some of capacity 0), terminal capacities on about a third of them.
struct RandomGraph {
    int n = 0;
    std::vector<Arc> arcs;
    std::vector<float> source, sink;

    explicit RandomGraph(std::mt19937 &rng)
    {
        // Sizes log-uniform between 2 and 2,000 vertices.
        n = int(std::lround(std::exp(std::uniform_real_distribution<double>(std::log(2.0), std::log(2000.0))(rng))));
        std::uniform_real_distribution<float> cap(0.0f, 100.0f);
        std::uniform_int_distribution<int> vertex(0, n - 1), coin(0, 9);
        const int m = n * std::uniform_int_distribution<int>(1, 4)(rng);
        for (int e = 0; e < m; ++e) {
            const int i = vertex(rng);
            const int j = coin(rng) < 7 ? (i + 1 + coin(rng)) % n : vertex(rng);
            if (i == j) continue;
            arcs.push_back({i, j, coin(rng) == 0 ? 0.0f : cap(rng), coin(rng) < 3 ? 0.0f : cap(rng)});
        }
        source.assign(size_t(n), 0.0f);
        sink.assign(size_t(n), 0.0f);
        for (int v = 0; v < n; ++v) {
            const int c = coin(rng);
            if (c < 2) source[v] = 5 * cap(rng);
            if (c == 2 || c == 3) sink[v] = 5 * cap(rng);
            if (c == 4) {  // both: only the difference can carry flow
                source[v] = cap(rng);
                sink[v] = cap(rng);
            }
        }
    }

    // The net terminal capacity of v: positive to the source, negative to the sink.
    double net(int v) const { return double(source[v] - sink[v]); }
};

template <class MaxFlow>
double boost_flow(const RandomGraph &r, MaxFlow run)
{
    test::BoostFlowGraph b(r.n);
    for (const Arc &a : r.arcs) b.add(a.i, a.j, a.w, a.rw);
    for (int v = 0; v < r.n; ++v) b.terminal(v, r.source[v] - r.sink[v]);
    return run(b.g, b.source(), b.sink());
}

// 200 random graphs of up to 2,000 vertices: the flow equals Boost's
// Boykov-Kolmogorov (and on the smaller ones Edmonds-Karp) within 1e-4
// relative, and the cut around the source segment has that
// capacity (a vertex that left the source tree during adoption once read
// as on the source side and made the cut too large).
TEST(MaxFlowGraph, MatchesBoostOnRandomGraphs)
{
    std::mt19937 rng(20261215);
    for (int round = 0; round < 200; ++round) {
        const RandomGraph r(rng);
        Graph g{};
        GraphInit(&g, r.n, 2 * int(r.arcs.size()));
        for (int v = 0; v < r.n; ++v) ASSERT_EQ(GraphAddVtx(&g), v);
        for (int v = 0; v < r.n; ++v) ASSERT_EQ(GraphAddTermWeights(&g, v, r.source[v], r.sink[v]), 1);
        for (const Arc &a : r.arcs) ASSERT_EQ(GraphAddEdges(&g, a.i, a.j, a.w, a.rw), 1);
        const double flow = GraphMaxFlow(&g);

        const double bk = boost_flow(r, [](BoostGraph &bg, auto s, auto t) {
            return boost::boykov_kolmogorov_max_flow(bg, s, t);
        });
        const double tol = 1e-4 * std::max(1.0, bk);
        EXPECT_NEAR(flow, bk, tol) << "round " << round << ", " << r.n << " vertices";
        // Edmonds-Karp's breadth-first augmentations take minutes on the
        // larger graphs in a sanitizer build: the graphs of up to 200 vertices.
        if (r.n <= 200) {
            const double ek = boost_flow(r, [](BoostGraph &bg, auto s, auto t) {
                return boost::edmonds_karp_max_flow(bg, s, t);
            });
            EXPECT_NEAR(flow, ek, tol) << "round " << round;
        }

        double cut = 0;
        for (const Arc &a : r.arcs) {
            const bool si = GraphInSourceSegment(&g, a.i), sj = GraphInSourceSegment(&g, a.j);
            if (si && !sj) cut += a.w;
            if (sj && !si) cut += a.rw;
        }
        for (int v = 0; v < r.n; ++v) {
            const bool in = GraphInSourceSegment(&g, v);
            if (!in && r.net(v) > 0) cut += r.net(v);
            if (in && r.net(v) < 0) cut -= r.net(v);
        }
        EXPECT_NEAR(cut, bk, tol) << "round " << round;
        GraphFree(&g);
        if (testing::Test::HasFailure()) break;
    }
}

// A chain s - 0 - 1 - 2 - t: the bottleneck sets the flow; the cut falls
// on the saturated edge.
TEST(MaxFlowGraph, ChainCutsAtTheBottleneck)
{
    Graph g{};
    GraphInit(&g, 3, 4);
    for (int v = 0; v < 3; ++v) GraphAddVtx(&g);
    GraphAddTermWeights(&g, 0, 10, 0);
    GraphAddTermWeights(&g, 2, 0, 10);
    GraphAddEdges(&g, 0, 1, 7, 0);
    GraphAddEdges(&g, 1, 2, 3, 5);
    EXPECT_FLOAT_EQ(GraphMaxFlow(&g), 3);
    EXPECT_FLOAT_EQ(g.flow, 3);
    EXPECT_EQ(GraphInSourceSegment(&g, 0), 1);
    EXPECT_EQ(GraphInSourceSegment(&g, 1), 1);
    EXPECT_EQ(GraphInSourceSegment(&g, 2), 0);
    GraphFree(&g);
    EXPECT_EQ(g.vtx, nullptr);
    EXPECT_EQ(g.nvtx, 0);
}

// All weights 0: no flow and every vertex on the source side. Refusals:
// vertices beyond the capacity, an edge from a vertex to itself or out of
// range, edges beyond the capacity, terminal weights out of range.
TEST(MaxFlowGraph, TrivialGraphsAndRefusals)
{
    Graph g{};
    GraphInit(&g, 3, 4);
    EXPECT_EQ(g.vtx_cap, 3);
    EXPECT_EQ(g.edge_cap, 6);
    EXPECT_EQ(g.nedge, 0);
    for (int v = 0; v < 3; ++v) EXPECT_EQ(GraphAddVtx(&g), v);
    EXPECT_EQ(GraphAddVtx(&g), -1);
    EXPECT_EQ(g.nvtx, 3);
    EXPECT_EQ(GraphAddEdges(&g, 1, 1, 5, 5), 0);
    EXPECT_EQ(g.nedge, 0);
    EXPECT_EQ(GraphAddEdges(&g, 0, 3, 5, 5), 0);
    EXPECT_EQ(GraphAddEdges(&g, -1, 0, 5, 5), 0);
    EXPECT_EQ(GraphAddEdges(&g, 0, 1, 0, 0), 1);
    EXPECT_EQ(g.nedge, 4);
    EXPECT_EQ(GraphAddEdges(&g, 1, 2, 0, 0), 1);
    EXPECT_EQ(g.nedge, 6);
    EXPECT_EQ(GraphAddEdges(&g, 0, 2, 1, 1), 0);
    EXPECT_EQ(g.nedge, 6);
    EXPECT_EQ(GraphAddTermWeights(&g, 3, 1, 0), 0);
    EXPECT_EQ(GraphAddTermWeights(&g, -1, 1, 0), 0);
    EXPECT_EQ(GraphAddTermWeights(&g, 0, 0, 0), 1);
    EXPECT_EQ(GraphMaxFlow(&g), 0.0f);
    for (int v = 0; v < 3; ++v) EXPECT_EQ(GraphInSourceSegment(&g, v), 1) << v;
    EXPECT_EQ(GraphInSourceSegment(&g, 3), 0);
    GraphFree(&g);

    // A vertex tied to both terminals carries only the difference.
    GraphInit(&g, 1, 0);
    GraphAddVtx(&g);
    GraphAddTermWeights(&g, 0, 4, 6);
    EXPECT_EQ(GraphMaxFlow(&g), 0.0f);
    EXPECT_EQ(GraphInSourceSegment(&g, 0), 0);
    GraphFree(&g);
}

}  // namespace
}  // namespace varelto::dem
