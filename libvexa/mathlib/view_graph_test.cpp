/*
 * Checks the view graph's C interface from outside: components against an independent Boost
 * computation, the raw layout of the record, and the refusal of bad arguments. The random test
 * feeds identical edges to both libraries and then compares counts and pairwise connectivity. The
 * other tests walk small graphs through adding, querying, listing and resetting, and confirm that
 * refused calls leave the counters alone.
 */
#include <gtest/gtest.h>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/connected_components.hpp>

#include <memory>
#include <random>
#include <vector>

#include "vexamath.h"

namespace {

// Ownership through this deleter frees the graph even when a failed ASSERT returns from the test
// early.
struct GraphDeleter {
    void operator()(view_graph_t *g) const { view_graph_free(g); }
};
using GraphPtr = std::unique_ptr<view_graph_t, GraphDeleter>;

// Random graphs of every density, loops and repeated edges included, checked
// against Boost Graph's connected_components: the same count and the same
// partition of the vertices.
TEST(ViewGraph, ComponentsAgreeWithBoostOnRandomGraphs)
{
    std::mt19937 rng(20240611);
    struct Case {
        int n;
        int edges;
    };
    // Vertex counts start at 1 because the distribution below needs 0 <= n - 1. One vertex with
    // three edges forces loops, and 3000 vertices with 6000 edges give a dense case.
    const Case cases[] = {{1, 0}, {1, 3}, {2, 1}, {10, 4}, {50, 30}, {200, 150}, {200, 400}, {1000, 900}, {3000, 6000}};
    for (const Case &c : cases) {
        for (int round = 0; round < 3; ++round) {
            GraphPtr g(view_graph_create(c.n));
            ASSERT_TRUE(g);
            boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS> ref(c.n);
            std::uniform_int_distribution<int> pick(0, c.n - 1);
            for (int e = 0; e < c.edges; ++e) {
                const int a = pick(rng), b = pick(rng);
                ASSERT_EQ(view_graph_add_edge(g.get(), a, b, double(e)), 1);
                boost::add_edge(a, b, ref);
            }
            std::vector<int> comp(c.n);
            const int expected = c.n ? int(boost::connected_components(ref, comp.data())) : 0;
            SCOPED_TRACE(testing::Message() << "n=" << c.n << " edges=" << c.edges << " round=" << round);
            EXPECT_EQ(g->components, expected);
            EXPECT_EQ(g->edges, c.edges);
            EXPECT_EQ(g->vertices, c.n);
            // Every pair for small graphs, a sample for large ones.
            const int pairs = c.n <= 200 ? c.n * c.n : 20000;
            for (int k = 0; k < pairs; ++k) {
                // Up to 200 vertices, k runs through the ordered pairs: with n = 10, k = 37 gives
                // 3 and 7. Larger graphs draw both ends at random.
                const int a = c.n <= 200 ? k / c.n : pick(rng);
                const int b = c.n <= 200 ? k % c.n : pick(rng);
                // The two libraries may number components differently, so the test compares
                // whether two vertices share a label, not the labels themselves.
                ASSERT_EQ(view_graph_conntected(g.get(), a, b), comp[a] == comp[b] ? 1 : 0) << a << "-" << b;
            }
        }
    }
}

// The counters callers read sit in the record's second and third int fields.
TEST(ViewGraph, RecordLayoutAndReset)
{
    GraphPtr g(view_graph_create(5));
    ASSERT_TRUE(g);
    // Points into the live record, so the later reads through it see the counters change.
    const int *fields = reinterpret_cast<const int *>(g.get());
    EXPECT_EQ(fields[0], 5);
    EXPECT_EQ(fields[1], 0);
    EXPECT_EQ(fields[2], 5);

    EXPECT_EQ(view_graph_add_edge(g.get(), 0, 1, 40), 1);
    EXPECT_EQ(view_graph_add_edge(g.get(), 1, 0, 41), 1);  // again: counted, joins nothing
    EXPECT_EQ(view_graph_add_edge(g.get(), 3, 3, 7), 1);   // a loop
    EXPECT_EQ(fields[1], 3);
    // Five vertices less the single joining edge leave four components, though three edges are
    // counted.
    EXPECT_EQ(fields[2], 4);
    EXPECT_TRUE(view_graph_conntected(g.get(), 1, 0));
    EXPECT_FALSE(view_graph_conntected(g.get(), 1, 2));

    int a[3], b[3];
    double w[3];
    ASSERT_EQ(view_graph_get_edges(g.get(), a, b, w), 3);
    EXPECT_EQ(a[1], 1);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(w[2], 7);

    // After a reset the same graph must act as new: no edges, five components, and 0 and 1 apart
    // again.
    view_graph_reset(g.get());
    EXPECT_EQ(g->edges, 0);
    EXPECT_EQ(g->components, 5);
    EXPECT_FALSE(view_graph_conntected(g.get(), 0, 1));
    EXPECT_EQ(view_graph_get_edges(g.get(), nullptr, nullptr, nullptr), 0);
}

TEST(ViewGraph, RefusesBadInput)
{
    EXPECT_EQ(view_graph_create(-1), nullptr);
    // Zero vertices make a valid graph, yet vertex 0 is already out of its range.
    GraphPtr empty(view_graph_create(0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->components, 0);
    EXPECT_EQ(view_graph_add_edge(empty.get(), 0, 0, 1), 0);

    GraphPtr g(view_graph_create(3));
    // Covers indices below zero and index 3, the first one past the end, at either end of the
    // pair.
    for (auto [a, b] : {std::pair{-1, 0}, {0, 3}, {3, 3}, {0, -2}}) {
        EXPECT_EQ(view_graph_add_edge(g.get(), a, b, 1), 0);
        EXPECT_EQ(view_graph_conntected(g.get(), a, b), 0);
    }
    EXPECT_EQ(g->edges, 0);
    EXPECT_EQ(g->components, 3);
    EXPECT_EQ(view_graph_add_edge(nullptr, 0, 1, 1), 0);
    EXPECT_EQ(view_graph_conntected(nullptr, 0, 1), 0);
    view_graph_reset(nullptr);
    view_graph_free(nullptr);
}

}  // namespace
