// The view graph: photos as vertices, accepted pairs as weighted edges, and
// the connected components kept up to date by union-find (union by size,
// path halving), so that connectivity questions cost near-constant time.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

#include "vexamath.h"

namespace {

struct Edge {
    int a;
    int b;
    double weight;
};

// A vertex that is its own parent is the root of its component, and size is meaningful at roots
// alone.
struct ViewGraph {
    std::vector<int> parent;
    std::vector<int> size;
    std::vector<Edge> edges;

    // Rewrites parents while it walks: in the chain 3, 2, 1, 0, find(3) hangs 3 on 1 and ends at
    // 0. The caller must have checked the range of v.
    int find(int v)
    {
        while (parent[v] != v) {
            parent[v] = parent[parent[v]];
            v = parent[v];
        }
        return v;
    }

    // Touches the arrays alone; the counters in the public record are the caller's to set.
    void reset()
    {
        std::iota(parent.begin(), parent.end(), 0);
        std::fill(size.begin(), size.end(), 1);
        edges.clear();
    }
};

ViewGraph *impl(const view_graph_t *g) { return static_cast<ViewGraph *>(g->impl); }

bool in_range(const view_graph_t *g, int v) { return v >= 0 && v < g->vertices; }

}  // namespace

extern "C" {

view_graph_t *view_graph_create(int n)
{
    if (n < 0) return nullptr;
    auto *g = new (std::nothrow) view_graph_t;
    if (!g) return nullptr;
    std::memset(g, 0, sizeof(*g));
    try {
        auto *vg = new ViewGraph;
        vg->parent.resize(size_t(n));
        vg->size.resize(size_t(n));
        vg->reset();
        g->impl = vg;
    } catch (const std::bad_alloc &) {
        delete g;
        return nullptr;
    }
    g->vertices = n;
    g->components = n;
    return g;
}

int view_graph_add_edge(view_graph_t *g, int a, int b, double weight)
{
    // Refused input leaves the graph as it was. The INT_MAX test keeps the counter from
    // overflowing and lets the edge count fit an int.
    if (!g || !g->impl || !in_range(g, a) || !in_range(g, b) || g->edges == INT_MAX) return 0;
    ViewGraph &vg = *impl(g);
    try {
        // Stored before the counters and the union change, so a failed allocation leaves them
        // consistent.
        vg.edges.push_back({a, b, weight});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    ++g->edges;
    int ra = vg.find(a), rb = vg.find(b);
    if (ra != rb) {
        // The smaller tree goes under the larger root, which keeps paths short; sizes 2 and 5
        // leave the second root with 7.
        if (vg.size[ra] < vg.size[rb]) std::swap(ra, rb);
        vg.parent[rb] = ra;
        vg.size[ra] += vg.size[rb];
        --g->components;
    }
    return 1;
}

// Needs a mutable graph because find shortens paths. The result 0 means either separate components
// or refused input.
int view_graph_conntected(view_graph_t *g, int a, int b)
{
    if (!g || !g->impl || !in_range(g, a) || !in_range(g, b)) return 0;
    ViewGraph &vg = *impl(g);
    return vg.find(a) == vg.find(b) ? 1 : 0;
}

void view_graph_reset(view_graph_t *g)
{
    if (!g || !g->impl) return;
    impl(g)->reset();
    g->edges = 0;
    g->components = g->vertices;
}

// Arrays that are passed must hold g->edges entries; null ones are skipped, so a call with three
// nulls just returns the count.
int view_graph_get_edges(const view_graph_t *g, int *a, int *b, double *weight)
{
    if (!g || !g->impl) return 0;
    const auto &edges = impl(g)->edges;
    for (size_t k = 0; k < edges.size(); ++k) {
        if (a) a[k] = edges[k].a;
        if (b) b[k] = edges[k].b;
        if (weight) weight[k] = edges[k].weight;
    }
    return int(edges.size());
}

void view_graph_free(view_graph_t *g)
{
    if (!g) return;
    delete impl(g);
    delete g;
}

}  // extern "C"
