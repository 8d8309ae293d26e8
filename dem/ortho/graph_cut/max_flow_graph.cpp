// The s-t max-flow graph of the seam cuts: Boykov-Kolmogorov augmenting
// paths with search trees that live on from one augmentation to the next.
// Edges come in pairs (e, e ^ 1); terminal capacities sit on the vertices as
// one signed weight (source minus sink).

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "dem.h"

namespace {

constexpr int32_t kTerminal = -1;
constexpr int32_t kOrphan = -2;

}  // namespace

extern "C" {

void GraphInit(Graph *g, int nvtx, int nedge)
{
    if (!g) return;
    std::memset(g, 0, sizeof *g);
    if (nvtx < 0 || nedge < 0) return;
    g->vtx = static_cast<GraphVtx *>(safe_calloc(static_cast<uint64_t>(nvtx) + 1, sizeof(GraphVtx)));
    g->edge = static_cast<GraphEdge *>(safe_calloc(static_cast<uint64_t>(nedge) + 2, sizeof(GraphEdge)));
    if (!g->vtx || !g->edge) {
        GraphFree(g);
        return;
    }
    g->vtx_cap = nvtx;
    g->edge_cap = nedge + 2;
}

int GraphAddVtx(Graph *g)
{
    if (!g || g->nvtx >= g->vtx_cap) return -1;
    std::memset(&g->vtx[g->nvtx], 0, sizeof(GraphVtx));
    return g->nvtx++;
}

int GraphAddEdges(Graph *g, int i, int j, float w, float rw)
{
    if (!g || i < 0 || j < 0 || i >= g->nvtx || j >= g->nvtx || i == j) return 0;
    const int32_t e = g->nedge == 0 ? 2 : g->nedge;
    if (e + 2 > g->edge_cap) return 0;
    GraphEdge &fwd = g->edge[e];
    GraphEdge &rev = g->edge[e + 1];
    fwd.dst = j;
    fwd.weight = w;
    fwd.next = g->vtx[i].first;
    g->vtx[i].first = e;
    rev.dst = i;
    rev.weight = rw;
    rev.next = g->vtx[j].first;
    g->vtx[j].first = e + 1;
    g->nedge = e + 2;
    return 1;
}

int GraphAddTermWeights(Graph *g, int i, float source, float sink)
{
    if (!g || i < 0 || i >= g->nvtx) return 0;
    g->vtx[i].weight += source - sink;
    return 1;
}

float GraphMaxFlow(Graph *g)
{
    if (!g || !g->vtx || g->nvtx == 0) return g ? g->flow : 0.0f;
    GraphVtx *const vtx = g->vtx;
    GraphEdge *const edge = g->edge;
    // The active list runs from first to last through `next`; the stub ends
    // it, so that a vertex in the list never has a null link.
    GraphVtx stub{};
    GraphVtx *const nil = &stub;
    GraphVtx *first = nil, *last = nil;
    std::vector<GraphVtx *> orphans;
    int32_t now = 0;

    for (int i = 0; i < g->nvtx; ++i) {
        GraphVtx *v = &vtx[i];
        v->ts = 0;
        v->next = nullptr;
        if (v->weight != 0) {
            last = last->next = v;
            v->dist = 1;
            v->parent = kTerminal;
            v->tree = v->weight < 0;
        } else {
            v->parent = 0;
        }
    }
    first = first->next;
    last->next = nil;
    nil->next = nullptr;
    if (!first) first = nil;

    for (;;) {
        // Growth: widen the two trees until an edge joins them.
        int32_t e0 = 0;
        while (first != nil) {
            GraphVtx *v = first;
            if (v->parent) {
                const int vt = v->tree;
                for (int32_t e = v->first; e != 0; e = edge[e].next) {
                    if (edge[e ^ vt].weight == 0) continue;
                    GraphVtx *u = &vtx[edge[e].dst];
                    if (!u->parent) {
                        u->tree = static_cast<uint8_t>(vt);
                        u->parent = e ^ 1;
                        u->ts = v->ts;
                        u->dist = v->dist + 1;
                        if (!u->next) {
                            u->next = nil;
                            last = last->next = u;
                        }
                        continue;
                    }
                    if (u->tree != vt) {
                        e0 = e ^ vt;
                        break;
                    }
                    if (u->dist > v->dist + 1 && u->ts <= v->ts) {
                        u->parent = e ^ 1;
                        u->ts = v->ts;
                        u->dist = v->dist + 1;
                    }
                }
                if (e0 > 0) break;
            }
            first = first->next;
            v->next = nullptr;
        }
        if (e0 <= 0) break;

        // Bottleneck: k = 1 walks the source side, k = 0 the sink side.
        float m = edge[e0].weight;
        for (int k = 1; k >= 0; --k) {
            GraphVtx *v = &vtx[edge[e0 ^ k].dst];
            for (int32_t p; (p = v->parent) > 0; v = &vtx[edge[p].dst]) m = std::fmin(m, edge[p ^ k].weight);
            m = std::fmin(m, std::fabs(v->weight));
        }

        // Augmentation; saturated tree edges and emptied roots make orphans.
        edge[e0].weight -= m;
        edge[e0 ^ 1].weight += m;
        g->flow += m;
        for (int k = 1; k >= 0; --k) {
            GraphVtx *v = &vtx[edge[e0 ^ k].dst];
            for (int32_t p; (p = v->parent) > 0; v = &vtx[edge[p].dst]) {
                edge[p ^ (k ^ 1)].weight += m;
                if ((edge[p ^ k].weight -= m) == 0) {
                    orphans.push_back(v);
                    v->parent = kOrphan;
                }
            }
            v->weight += m * static_cast<float>(1 - k * 2);
            if (v->weight == 0) {
                orphans.push_back(v);
                v->parent = kOrphan;
            }
        }

        // Adoption: each orphan looks for a parent in its own tree whose path
        // to the root is intact, else leaves the tree.
        ++now;
        while (!orphans.empty()) {
            GraphVtx *v = orphans.back();
            orphans.pop_back();
            const int vt = v->tree;
            int32_t best = 0;
            int min_dist = INT_MAX;
            for (int32_t e = v->first; e != 0; e = edge[e].next) {
                if (edge[e ^ (vt ^ 1)].weight == 0) continue;
                GraphVtx *u = &vtx[edge[e].dst];
                if (u->tree != vt || u->parent == 0) continue;
                int d = 0;
                for (;;) {
                    if (u->ts == now) {
                        d += u->dist;
                        break;
                    }
                    const int32_t p = u->parent;
                    ++d;
                    if (p < 0) {
                        if (p == kOrphan)
                            d = INT_MAX - 1;
                        else {
                            u->ts = now;
                            u->dist = 1;
                        }
                        break;
                    }
                    u = &vtx[edge[p].dst];
                }
                if (++d < INT_MAX) {
                    if (d < min_dist) {
                        min_dist = d;
                        best = e;
                    }
                    for (u = &vtx[edge[e].dst]; u->ts != now; u = &vtx[edge[u->parent].dst]) {
                        u->ts = now;
                        u->dist = --d;
                    }
                }
            }
            if ((v->parent = best) > 0) {
                v->ts = now;
                v->dist = min_dist;
                continue;
            }
            v->ts = 0;
            for (int32_t e = v->first; e != 0; e = edge[e].next) {
                GraphVtx *u = &vtx[edge[e].dst];
                const int32_t p = u->parent;
                if (u->tree != vt || !p) continue;
                if (edge[e ^ (vt ^ 1)].weight != 0 && !u->next) {
                    u->next = nil;
                    last = last->next = u;
                }
                if (p > 0 && &vtx[edge[p].dst] == v) {
                    orphans.push_back(u);
                    u->parent = kOrphan;
                }
            }
        }
    }
    return g->flow;
}

// The sink side of the cut is the sink tree: a vertex that left its tree
// during adoption keeps the flag of the tree it was in, and one that left
// the source tree may have no residual path from the source any more.
int GraphInSourceSegment(const Graph *g, int i)
{
    if (!g || i < 0 || i >= g->nvtx) return 0;
    const GraphVtx &v = g->vtx[i];
    return v.tree == 0 || v.parent == 0 ? 1 : 0;
}

void GraphFree(Graph *g)
{
    if (!g) return;
    safe_free(g->vtx);
    safe_free(g->edge);
    std::memset(g, 0, sizeof *g);
}

}  // extern "C"
