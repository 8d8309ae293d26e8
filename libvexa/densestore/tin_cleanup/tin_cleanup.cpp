// Repairs of a TIN tile on its arrays: invalid and tiny triangles, and pieces
// that hang on the rest of the mesh by one edge (bridges of the graph of
// triangles sharing an edge).

#include "tin_cleanup.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace varelto::densestore {

namespace {

// Repairs a tile in place on its triangle and vertex arrays, where corner ids count from 1, so
// vertex id v sits at vertex[v - 1]. A triangle is condemned by setting its three corners to 0,
// and compact then drops it along with the vertices left unused. The pruning path builds the
// adjacency, lists its bridges once, and walks each side of a bridge to measure it. The removed
// flags of the adjacency and the zeroed corners are set together, so later walks and the final
// compaction agree on what is gone.
bool ids_in_range(const tri_t &r, int32_t nvertex)
{
    return r.va >= 1 && r.vb >= 1 && r.vc >= 1 && r.va <= nvertex && r.vb <= nvertex && r.vc <= nvertex;
}

double triangle_area(const vertex_t &a, const vertex_t &b, const vertex_t &c)
{
    // Half the length of the cross product of two edge vectors, so slope counts as well as the
    // extent in x and y; a repeated corner gives 0.
    const double u[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, w[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
    const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    return 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

// Keeps, in order, the triangles whose corners are all set (> 0, in range),
// then the vertices they use, renumbered 1.. in their order.
void compact(tile_t &t)
{
    // Looks at corner ids only: a triangle with a negative level but valid ids survives here.
    int32_t kept = 0;
    for (int32_t i = 0; i < t.ntri; ++i)
        if (ids_in_range(t.tri[i], t.nvertex)) t.tri[kept++] = t.tri[i];
    t.ntri = kept;
    // Slot 0 stays unused so that ids index the table directly. It first holds a used flag, then
    // the new id.
    std::vector<int32_t> renumber(static_cast<size_t>(t.nvertex) + 1, 0);
    for (int32_t i = 0; i < t.ntri; ++i)
        for (int32_t id : {t.tri[i].va, t.tri[i].vb, t.tri[i].vc}) renumber[id] = 1;
    int32_t n = 0;
    for (int32_t id = 1; id <= t.nvertex; ++id) {
        if (!renumber[id]) continue;
        // The new id never exceeds the old one, so copying down cannot overwrite a vertex still to
        // be read. With ids 1..4 and 2 unused, the table becomes 1, 0, 2, 3 and vertex 3 moves to
        // position 1 with id 2.
        renumber[id] = ++n;
        t.vertex[n - 1] = t.vertex[id - 1];
        t.vertex[n - 1].id = n;
    }
    t.nvertex = n;
    for (int32_t i = 0; i < t.ntri; ++i) {
        tri_t &r = t.tri[i];
        r.va = renumber[r.va];
        r.vb = renumber[r.vb];
        r.vc = renumber[r.vc];
    }
}

}  // namespace

int32_t tin_count_valid_triangles(const tile_t &tile)
{
    int32_t n = 0;
    for (int32_t i = 0; tile.tri && i < tile.ntri; ++i)
        if (tile.tri[i].level >= 0 && ids_in_range(tile.tri[i], tile.nvertex)) ++n;
    return n;
}

int32_t tin_drop_invalid_triangles(tile_t *tile)
{
    if (!tile || !tile->tri || tile->ntri <= 0) return 0;
    int32_t kept = 0;
    // Kept triangles slide down in order; vertices are not touched, even those that lose their
    // last triangle.
    for (int32_t i = 0; i < tile->ntri; ++i)
        if (tile->tri[i].level >= 0 && ids_in_range(tile->tri[i], tile->nvertex)) tile->tri[kept++] = tile->tri[i];
    const int32_t dropped = tile->ntri - kept;
    tile->ntri = kept;
    return dropped;
}

void tin_remove_small_triangles(tile_t *tile, double min_area)
{
    // Written as !(min_area > 0) so that a NaN limit also leaves the tile alone.
    if (!tile || tile->ntri <= 0 || tile->nvertex <= 0 || !tile->tri || !tile->vertex || !(min_area > 0)) return;
    tile_t &t = *tile;
    bool marked = false;
    for (int32_t i = 0; i < t.ntri; ++i) {
        tri_t &r = t.tri[i];
        if (!ids_in_range(r, t.nvertex)) continue;
        if (triangle_area(t.vertex[r.va - 1], t.vertex[r.vb - 1], t.vertex[r.vc - 1]) < min_area) {
            r.va = r.vb = r.vc = 0;
            marked = true;
        }
    }
    // Without a small triangle nothing is compacted, so out-of-range triangles and unused vertices
    // then stay as they were.
    if (marked) compact(t);
}

TriangleAdjacency::TriangleAdjacency(const tile_t &tile)
{
    const int32_t ntri = tile.tri ? std::max(tile.ntri, 0) : 0, nvertex = std::max(tile.nvertex, 0);
    const auto corners = [&](int32_t t, int32_t c[3]) {
        const tri_t &r = tile.tri[t];
        c[0] = r.va;
        // A repeated corner becomes 0 and is skipped below: corners 5, 5, 7 give 5, 0, 7.
        // Otherwise one shared vertex would count twice and pass for a shared edge.
        c[1] = r.vb != r.va ? r.vb : 0;
        c[2] = r.vc != r.va && r.vc != r.vb ? r.vc : 0;
        return ids_in_range(r, nvertex);
    };
    // Triangles around each vertex (a repeated corner counted once).
    std::vector<size_t> first(static_cast<size_t>(nvertex) + 2, 0);
    int32_t c[3];
    for (int32_t t = 0; t < ntri; ++t)
        if (corners(t, c))
            for (int32_t v : c)
                if (v > 0) ++first[v + 1];
    // Counts were stored one slot ahead, so the running sum turns first[v] into the start of v's
    // run and first[v + 1] into its end. Two triangles at vertex 1 and one at vertex 2 give
    // first[1] = 0, first[2] = 2, first[3] = 3.
    for (size_t v = 1; v < first.size(); ++v) first[v] += first[v - 1];
    std::vector<int32_t> around(first.back());
    std::vector<size_t> fill(first.begin(), first.end() - 1);
    for (int32_t t = 0; t < ntri; ++t)
        if (corners(t, c))
            for (int32_t v : c)
                if (v > 0) around[fill[v]++] = t;

    // Neighbours: triangles met at two corners, found with a per-triangle
    // counter and a marker of the triangle that last counted it.
    offset.assign(static_cast<size_t>(ntri) + 1, 0);
    std::vector<int32_t> marker(static_cast<size_t>(ntri), -1);
    std::vector<uint8_t> shared(static_cast<size_t>(ntri), 0);
    for (int32_t t = 0; t < ntri; ++t) {
        // Set before the range check, so a triangle with bad ids gets an empty list rather than a
        // stale offset.
        offset[t] = next.size();
        if (!corners(t, c)) continue;
        for (int32_t v : c) {
            if (v <= 0) continue;
            for (size_t k = first[v]; k < first[v + 1]; ++k) {
                const int32_t u = around[k];
                if (u == t) continue;
                if (marker[u] != t) {
                    marker[u] = t;
                    shared[u] = 1;
                } else if (++shared[u] == 2) {
                    next.push_back(u);
                }
            }
        }
        std::sort(next.begin() + static_cast<std::ptrdiff_t>(offset[t]), next.end());
    }
    offset[ntri] = next.size();
    removed.assign(static_cast<size_t>(ntri), false);
    stamp.assign(static_cast<size_t>(ntri), 0);
}

void tin_collect_bridge_side(TriangleAdjacency &adj, int32_t start, int32_t p, int32_t c, std::vector<int32_t> &out,
                             size_t limit)
{
    out.clear();
    if (start < 0 || static_cast<size_t>(start) >= adj.size() || adj.removed[start]) return;
    // Stamps start at 0 and walks at 1, so no triangle looks visited before its first walk.
    if (++adj.walk == 0) {  // the stamps wrapped: clear them once
        std::fill(adj.stamp.begin(), adj.stamp.end(), 0);
        adj.walk = 1;
    }
    const uint32_t walk = adj.walk;
    adj.stamp[start] = walk;
    out.push_back(start);
    // The output list doubles as the queue: entries before head are expanded, the rest wait.
    for (size_t head = 0; head < out.size(); ++head) {
        if (limit > 0 && out.size() >= limit) return;
        const int32_t t = out[head];
        for (size_t k = adj.offset[t]; k < adj.offset[t + 1]; ++k) {
            const int32_t u = adj.next[k];
            if (adj.removed[u] || adj.stamp[u] == walk) continue;
            if ((t == p && u == c) || (t == c && u == p)) continue;
            adj.stamp[u] = walk;
            out.push_back(u);
            if (limit > 0 && out.size() >= limit) return;
        }
    }
}

std::vector<std::pair<int32_t, int32_t>> tin_find_bridges(const TriangleAdjacency &adj)
{
    const size_t n = adj.size();
    // disc is the order of discovery, -1 while unseen; low is the earliest discovery reachable
    // from the subtree by one edge outside the search tree.
    std::vector<int32_t> disc(n, -1), low(n, 0), parent(n, -1);
    // An explicit stack, since the search can go as deep as there are triangles.
    std::vector<std::pair<int32_t, size_t>> stack;  // triangle, position in its list
    std::vector<std::pair<int32_t, int32_t>> bridges;
    int32_t time = 0;
    for (size_t root = 0; root < n; ++root) {
        if (disc[root] >= 0 || adj.removed[root]) continue;
        disc[root] = low[root] = time++;
        stack.emplace_back(static_cast<int32_t>(root), adj.offset[root]);
        while (!stack.empty()) {
            // References into the stack: the push below may invalidate them, so neither is used
            // after it, and t is copied before the pop.
            auto &[t, pos] = stack.back();
            if (pos < adj.offset[t + 1]) {
                const int32_t u = adj.next[pos++];
                if (u == parent[t] || adj.removed[u]) continue;
                if (disc[u] < 0) {
                    parent[u] = t;
                    disc[u] = low[u] = time++;
                    stack.emplace_back(u, adj.offset[u]);
                } else {
                    low[t] = std::min(low[t], disc[u]);
                }
                continue;
            }
            const int32_t done = t;
            stack.pop_back();
            const int32_t p = parent[done];
            if (p >= 0) {
                low[p] = std::min(low[p], low[done]);
                // Nothing below the child leads back to p or earlier. With disc[p] = 4, low 5
                // makes a bridge, while low 4 or 2 means a cycle closes around the edge.
                if (disc[p] < low[done]) bridges.emplace_back(p, done);
            }
        }
    }
    return bridges;
}

void tin_prune_bridged_pieces(tile_t *tile, int32_t min_piece)
{
    if (!tile || !tile->tri || !tile->vertex || tile->ntri <= 3 || tile->nvertex < 1) return;
    tile_t &t = *tile;
    TriangleAdjacency adj(t);
    // Triangles that name no vertex stay out of the search.
    for (int32_t i = 0; i < t.ntri; ++i)
        if (!ids_in_range(t.tri[i], t.nvertex)) adj.removed[i] = true;
    const auto bridges = tin_find_bridges(adj);
    if (bridges.empty()) return;
    // A limit of 0 or less gives m = 0, for which no side counts as small and nothing is removed.
    const size_t m = min_piece > 0 ? static_cast<size_t>(min_piece) : 0;
    std::vector<int32_t> side;
    const auto remove_if_small = [&](int32_t start, int32_t p, int32_t c) {
        // Only whether the side reaches m matters, so the walk stops there.
        tin_collect_bridge_side(adj, start, p, c, side, m);
        if (side.size() >= m) return false;
        for (int32_t k : side) {
            adj.removed[k] = true;
            t.tri[k].va = t.tri[k].vb = t.tri[k].vc = 0;
        }
        return true;
    };
    bool any = false;
    // One search is enough, because cutting off a whole side of a bridge leaves the cycles of the
    // rest intact. Bridges with an end already removed are skipped.
    for (const auto &[p, c] : bridges) {
        if (adj.removed[p] || adj.removed[c]) continue;
        // The child's side is tried first, and the parent's only if that one stays, so one bridge
        // never costs both sides. With a limit of 100, a 50-triangle piece goes whether the search
        // met it as child or as parent.
        if (remove_if_small(c, p, c) || remove_if_small(p, p, c)) any = true;
    }
    if (any) compact(t);
}

}  // namespace varelto::densestore
