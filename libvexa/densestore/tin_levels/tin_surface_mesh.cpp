// A TIN tile as a CGAL surface mesh and back, and the levels of detail by
// edge collapse with the edges on the tile faces kept in place.

#include "tin_surface_mesh.h"

#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Constrained_placement.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/LindstromTurk_cost.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Midpoint_placement.h>
#include <CGAL/Surface_mesh_simplification/edge_collapse.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace SMS = CGAL::Surface_mesh_simplification;

namespace varelto::densestore {

namespace {

uint64_t combine(uint64_t h, int32_t v)
{
    const uint64_t m = (static_cast<uint64_t>(static_cast<uint32_t>(v)) + 0x9e3779b9ull) & 0xffffffffull;
    return h ^ (m + (h << 6) + (h >> 2));
}

constexpr uint64_t kHashStart = 1469598103934665603ull;

bool valid_ids(const tri_t &r, int32_t nvertex)
{
    return r.va >= 1 && r.vb >= 1 && r.vc >= 1 && r.va <= nvertex && r.vb <= nvertex && r.vc <= nvertex &&
           r.va != r.vb && r.vb != r.vc && r.va != r.vc;
}

}  // namespace

EdgeKey make_edge_key(int32_t i, int32_t j)
{
    return static_cast<uint32_t>(i) <= static_cast<uint32_t>(j) ? EdgeKey{i, j} : EdgeKey{j, i};
}

FaceKey make_face_key(int32_t i, int32_t j, int32_t k)
{
    int32_t v[3] = {i, j, k};
    std::sort(v, v + 3);
    return FaceKey{v[0], v[1], v[2]};
}

size_t EdgeKeyHash::operator()(const EdgeKey &k) const
{
    return static_cast<size_t>(combine(combine(kHashStart, k.a), k.b));
}

size_t FaceKeyHash::operator()(const FaceKey &k) const
{
    return static_cast<size_t>(combine(combine(combine(kHashStart, k.a), k.b), k.c));
}

void tin_to_surface_mesh(const tile_t *tile, TinSurfaceMesh &mesh)
{
    mesh.clear();
    if (!tile || tile->nvertex <= 0 || tile->ntri <= 0 || !tile->vertex || !tile->tri) return;
    mesh.reserve(static_cast<TinSurfaceMesh::size_type>(tile->nvertex), 0,
                 static_cast<TinSurfaceMesh::size_type>(tile->ntri));
    std::vector<TinSurfaceMesh::Vertex_index> vs(static_cast<size_t>(tile->nvertex));
    for (int32_t i = 0; i < tile->nvertex; ++i)
        vs[i] = mesh.add_vertex(TinPoint(tile->vertex[i].x, tile->vertex[i].y, tile->vertex[i].z));
    for (int32_t i = 0; i < tile->ntri; ++i) {
        const tri_t &r = tile->tri[i];
        if (!valid_ids(r, tile->nvertex)) continue;
        CGAL::Euler::add_face(std::vector<TinSurfaceMesh::Vertex_index>{vs[r.va - 1], vs[r.vb - 1], vs[r.vc - 1]},
                              mesh);
    }
}

void tin_level_to_surface_mesh(const tile_t *tile, int32_t level, TinSurfaceMesh &mesh)
{
    if (!tile || tile->nvertex <= 0 || !tile->vertex || !tile->tri) return;
    std::vector<TinSurfaceMesh::Vertex_index> vs(static_cast<size_t>(tile->nvertex), TinSurfaceMesh::null_vertex());
    std::unordered_set<FaceKey, FaceKeyHash> faces;
    faces.reserve(static_cast<size_t>(tile->ntri));
    std::unordered_map<EdgeKey, uint8_t, EdgeKeyHash> edges;
    edges.reserve(3 * static_cast<size_t>(tile->ntri));
    for (int32_t t = 0; t < tile->ntri; ++t) {
        const tri_t &r = tile->tri[t];
        if (r.level != level || !valid_ids(r, tile->nvertex)) continue;
        const int32_t i = r.va - 1, j = r.vb - 1, k = r.vc - 1;
        if (tin_is_degenerate(tile->vertex[i], tile->vertex[j], tile->vertex[k])) continue;
        for (int32_t v : {i, j, k})
            if (vs[v] == TinSurfaceMesh::null_vertex())
                vs[v] = mesh.add_vertex(TinPoint(tile->vertex[v].x, tile->vertex[v].y, tile->vertex[v].z));
        const FaceKey fk = make_face_key(i, j, k);
        if (faces.count(fk)) continue;
        const EdgeKey e[3] = {make_edge_key(j, i), make_edge_key(k, j), make_edge_key(i, k)};
        bool full = false;
        for (const EdgeKey &key : e) {
            const auto it = edges.find(key);
            if (it != edges.end() && it->second >= 2) full = true;
        }
        if (full) continue;
        const auto f = CGAL::Euler::add_face(std::vector<TinSurfaceMesh::Vertex_index>{vs[i], vs[j], vs[k]}, mesh);
        if (f == TinSurfaceMesh::null_face()) continue;
        faces.insert(fk);
        for (const EdgeKey &key : e) {
            uint8_t &c = edges[key];
            if (c < 255) ++c;
        }
    }
}

void tin_clamp_mesh_to_box(TinSurfaceMesh &mesh, const tile_t *tile, double tol)
{
    if (!tile) return;
    const double lo[3] = {tile->minx, tile->miny, tile->minz}, hi[3] = {tile->maxx, tile->maxy, tile->maxz};
    for (const auto v : mesh.vertices()) {
        const TinPoint &p = mesh.point(v);
        double c[3] = {p.x(), p.y(), p.z()};
        for (int a = 0; a < 3; ++a) {
            if (c[a] < lo[a] - tol) c[a] = lo[a];
            else if (c[a] > hi[a] + tol) c[a] = hi[a];
        }
        mesh.point(v) = TinPoint(c[0], c[1], c[2]);
    }
}

void surface_mesh_to_tin(vexa_t *ctx, int32_t index, int32_t level, const TinSurfaceMesh &mesh, CellMap &cells,
                         double step)
{
    std::vector<int32_t> ids(mesh.number_of_vertices() + mesh.number_of_removed_vertices(), 0);
    for (const auto v : mesh.vertices()) {
        const TinPoint &p = mesh.point(v);
        tile_t &tile = ctx->tile[index];
        const uint64_t key = tin_cell_key(tile, step, p.x(), p.y(), p.z());
        const auto hit = cells.find(key);
        int32_t id;
        if (hit != cells.end()) {
            id = hit->second;
            if (id >= 1 && id <= tile.nvertex && tile.vertex[id - 1].level < level) tile.vertex[id - 1].level = level;
        } else {
            vertex_t nv{};
            nv.level = level;
            nv.x = p.x();
            nv.y = p.y();
            nv.z = p.z();
            id = vexa_insert_vertex(ctx, index, &nv);
            if (id > 0) cells.emplace(key, id);
        }
        if (static_cast<size_t>(v.idx()) < ids.size()) ids[v.idx()] = id;
    }
    const int64_t want = static_cast<int64_t>(ctx->tile[index].ntri) + mesh.number_of_faces();
    if (want <= INT32_MAX) vexa_reserve_tri(ctx, index, static_cast<int32_t>(want));
    for (const auto f : mesh.faces()) {
        const auto h0 = mesh.halfedge(f);
        if (h0 == TinSurfaceMesh::null_halfedge() || mesh.is_removed(h0)) continue;
        int32_t c[3];
        int n = 0;
        bool ok = true;
        for (const auto h : CGAL::halfedges_around_face(h0, mesh)) {
            if (n >= 3) {
                ok = false;
                break;
            }
            const size_t s = mesh.source(h).idx();
            if (s >= ids.size()) {
                ok = false;
                break;
            }
            c[n++] = ids[s];
        }
        if (!ok || n != 3) continue;
        if (c[0] < 1 || c[1] < 1 || c[2] < 1 || c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
        tri_t t{0, level, c[0], c[1], c[2]};
        vexa_insert_tri(ctx, index, &t);
    }
}

bool StopTarget::stop(size_t initial, size_t current) const
{
    if (budget_ms > 0) {
        ++calls;
        if ((calls & 0xff) == 0) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  start)
                                .count();
            if (ms > budget_ms) return true;
        }
    }
    return current <= target || (initial > current && initial - current >= max_collapses);
}

bool get(const TileBoundary_constrained_edge_map &map, TinSurfaceMesh::Edge_index e)
{
    if (!map.tile || !map.mesh) return false;
    const TinSurfaceMesh &m = *map.mesh;
    if (e == TinSurfaceMesh::null_edge()) return false;
    const auto h = m.halfedge(e);
    if (h == TinSurfaceMesh::null_halfedge()) return false;
    const auto a = m.source(h), b = m.target(h);
    if (a == TinSurfaceMesh::null_vertex() || b == TinSurfaceMesh::null_vertex()) return false;
    const TinPoint &p = m.point(a), &q = m.point(b);
    const tile_t &t = *map.tile;
    const double bounds[6] = {t.minx, t.maxx, t.miny, t.maxy, t.minz, t.maxz};
    for (int s = 0; s < 6; ++s) {
        const int axis = s / 2;
        if (std::fabs(p[axis] - bounds[s]) <= map.tol && std::fabs(q[axis] - bounds[s]) <= map.tol) return true;
    }
    return false;
}

void tin_collapse_edges(TinSurfaceMesh &mesh, const tile_t *tile, double ratio)
{
    if (mesh.has_garbage()) mesh.collect_garbage();
    if (mesh.number_of_faces() == 0 || mesh.number_of_edges() == 0) return;
    const size_t c = mesh.number_of_edges();
    ratio = std::clamp(ratio, 0.0, 1.0);
    const size_t target = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(c) * ratio + 0.5));
    StopTarget stop{target, std::min<size_t>(c > target ? c - target : 0, 500000), 10000,
                    std::chrono::steady_clock::now()};
    try {
        if (tile) {
            TileBoundary_constrained_edge_map constrained(mesh, tile);
            SMS::Constrained_placement<SMS::Midpoint_placement<TinSurfaceMesh>, TileBoundary_constrained_edge_map>
                placement(constrained);
            SMS::edge_collapse(mesh, stop,
                               CGAL::parameters::get_cost(SMS::LindstromTurk_cost<TinSurfaceMesh>())
                                   .get_placement(placement)
                                   .edge_is_constrained_map(constrained));
        } else {
            SMS::edge_collapse(mesh, stop,
                               CGAL::parameters::get_cost(SMS::LindstromTurk_cost<TinSurfaceMesh>())
                                   .get_placement(SMS::Midpoint_placement<TinSurfaceMesh>()));
        }
    } catch (...) {
        // Keep what the collapse reached.
    }
    if (mesh.has_garbage()) mesh.collect_garbage();
}

}  // namespace varelto::densestore

using namespace varelto::densestore;

int32_t vexa_tin_simplify_cgal(vexa_t *ctx, int32_t tile)
{
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return 0;
    if (ctx->tile[tile].ntri <= 0 || !ctx->tile[tile].tri) return 0;
    try {
        const double tol = tin_tile_tolerance(&ctx->tile[tile]);
        const double step = ctx->res > 0 ? ctx->res : tol;
        CellMap cells;
        const tile_t &t = ctx->tile[tile];
        cells.reserve(2 * static_cast<size_t>(std::max(t.nvertex, 0)) + 1024);
        for (int32_t i = 0; i < t.nvertex; ++i) cells[tin_cell_key(t, step, t.vertex[i].x, t.vertex[i].y, t.vertex[i].z)] = i + 1;
        for (int32_t level = 1; level <= ctx->tincfg.loddepth; ++level) {
            TinSurfaceMesh mesh;
            tin_level_to_surface_mesh(&ctx->tile[tile], level - 1, mesh);
            tin_collapse_edges(mesh, &ctx->tile[tile], 0.25);
            if (mesh.has_garbage()) mesh.collect_garbage();
            tin_clamp_mesh_to_box(mesh, &ctx->tile[tile], tol);
            surface_mesh_to_tin(ctx, tile, level, mesh, cells, step);
        }
        tin_align_neighbours(ctx, tile, step, tol);
    } catch (...) {
        // Out of memory: keep the levels built so far.
    }
    vexa_tin_sort(ctx, tile);
    return ctx->tile[tile].ntri;
}
