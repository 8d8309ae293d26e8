// The max-flow graph's reference for the tests and the benchmark: the same
// graph in Boost's adjacency list, with a source and a sink vertex after
// the graph's own, for Boost's max-flow algorithms.
#pragma once

// Optimised builds see Boost's edge iterators as possibly uninitialised
// once the max flow is inlined; the warning is about Boost's own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/boykov_kolmogorov_max_flow.hpp>
#pragma GCC diagnostic pop

#include <cstddef>
#include <string>

#include "dem.h"

namespace varelto::dem::test {

using BoostTraits = boost::adjacency_list_traits<boost::vecS, boost::vecS, boost::directedS>;
using BoostGraph = boost::adjacency_list<
    boost::vecS, boost::vecS, boost::directedS,
    boost::property<boost::vertex_name_t, std::string,
                    boost::property<boost::vertex_index_t, long,
                                    boost::property<boost::vertex_color_t, boost::default_color_type,
                                                    boost::property<boost::vertex_distance_t, long,
                                                                    boost::property<boost::vertex_predecessor_t,
                                                                                    BoostTraits::edge_descriptor>>>>>,
    boost::property<boost::edge_capacity_t, double,
                    boost::property<boost::edge_residual_capacity_t, double,
                                    boost::property<boost::edge_reverse_t, BoostTraits::edge_descriptor>>>>;

// n vertices and the terminals source() = n, sink() = n + 1.
class BoostFlowGraph {
public:
    explicit BoostFlowGraph(int n) : g(size_t(n) + 2), n_(n) {}

    // i -> j with capacity w and j -> i with rw, each the other's reverse.
    void add(int i, int j, double w, double rw)
    {
        auto cap = boost::get(boost::edge_capacity, g);
        auto rev = boost::get(boost::edge_reverse, g);
        const auto e = boost::add_edge(size_t(i), size_t(j), g).first;
        const auto f = boost::add_edge(size_t(j), size_t(i), g).first;
        cap[e] = w;
        cap[f] = rw;
        rev[e] = f;
        rev[f] = e;
    }
    // The net terminal capacity of v: from the source when positive, to the
    // sink when negative.
    void terminal(int v, double net)
    {
        if (net > 0) add(n_, v, net, 0);
        if (net < 0) add(v, n_ + 1, -net, 0);
    }

    BoostTraits::vertex_descriptor source() const { return boost::vertex(size_t(n_), g); }
    BoostTraits::vertex_descriptor sink() const { return boost::vertex(size_t(n_) + 1, g); }
    double boykov_kolmogorov() { return boost::boykov_kolmogorov_max_flow(g, source(), sink()); }

    BoostGraph g;

private:
    int n_;
};

// A graph of GraphAddVtx, GraphAddTermWeights and GraphAddEdges, before its
// GraphMaxFlow, in Boost's form: edge pair (e, e + 1) runs from edge
// e + 1's end to edge e's.
inline BoostFlowGraph boost_flow_graph(const Graph &g)
{
    BoostFlowGraph b(g.nvtx);
    for (int e = 2; e + 1 < g.nedge; e += 2)
        b.add(g.edge[e + 1].dst, g.edge[e].dst, g.edge[e].weight, g.edge[e + 1].weight);
    for (int v = 0; v < g.nvtx; ++v) b.terminal(v, g.vtx[v].weight);
    return b;
}

}  // namespace varelto::dem::test
