// Topology checks of indexed triangle meshes for the mesh tests: how many
// triangles use each edge, whether every vertex's link is one cycle, and the
// Euler characteristic.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace varelto::mesh::test {

using Edge = std::pair<int32_t, int32_t>;

inline Edge undirected(int32_t a, int32_t b) { return a < b ? Edge{a, b} : Edge{b, a}; }

// Triangles per undirected edge.
inline std::map<Edge, int> edge_uses(const int32_t *tri, int64_t index_count)
{
    std::map<Edge, int> uses;
    for (int64_t t = 0; t + 2 < index_count; t += 3)
        for (int k = 0; k < 3; ++k) ++uses[undirected(tri[t + k], tri[t + (k + 1) % 3])];
    return uses;
}

struct EdgeCensus {
    int64_t edges = 0, border = 0, shared = 0, more = 0;  // used by 1, 2, 3+ triangles
};

inline EdgeCensus edge_census(const int32_t *tri, int64_t index_count)
{
    EdgeCensus c;
    for (const auto &[edge, n] : edge_uses(tri, index_count)) {
        ++c.edges;
        if (n == 1) ++c.border;
        else if (n == 2) ++c.shared;
        else ++c.more;
    }
    return c;
}

// Every vertex used by a triangle has a link (the opposite edges of its
// triangles) that forms a single closed cycle: the surface is a disc there.
inline bool vertex_manifold(const int32_t *tri, int64_t index_count, int64_t vertices)
{
    std::vector<std::vector<Edge>> link(static_cast<size_t>(vertices));
    for (int64_t t = 0; t + 2 < index_count; t += 3)
        for (int k = 0; k < 3; ++k)
            link[tri[t + k]].push_back({tri[t + (k + 1) % 3], tri[t + (k + 2) % 3]});
    for (const auto &edges : link) {
        if (edges.empty()) continue;
        std::map<int32_t, std::vector<int32_t>> adj;
        for (const auto &[a, b] : edges) {
            adj[a].push_back(b);
            adj[b].push_back(a);
        }
        for (const auto &[v, n] : adj)
            if (n.size() != 2) return false;
        // One cycle: walking from any vertex visits all of them.
        std::set<int32_t> seen;
        int32_t prev = -1, cur = adj.begin()->first;
        while (seen.insert(cur).second) {
            const auto &n = adj[cur];
            const int32_t next = n[0] != prev ? n[0] : n[1];
            prev = cur;
            cur = next;
        }
        if (seen.size() != adj.size()) return false;
    }
    return true;
}

// V - E + F over the vertices that triangles use.
inline int64_t euler_characteristic(const int32_t *tri, int64_t index_count)
{
    std::set<int32_t> used(tri, tri + index_count);
    const auto census = edge_census(tri, index_count);
    return static_cast<int64_t>(used.size()) - census.edges + index_count / 3;
}

}  // namespace varelto::mesh::test
