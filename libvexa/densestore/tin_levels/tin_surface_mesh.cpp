// A TIN tile as a CGAL surface mesh and back, the levels of detail by edge
// collapse with the edges on the tile faces kept in place, and the clean-up
// of a tile's full-resolution TIN.

#include "tin_surface_mesh.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "densestore/surface_mesh_ops/surface_mesh_ops.h"
#include "densestore/tin_cleanup/tin_cleanup.h"
#include "tin_levels.h"

namespace varelto::densestore {

namespace {

// Mixes one id into the running hash. Because h itself is shifted in, the result depends on the
// order of the ids, so the keys must be put in sorted order before they are hashed.
uint64_t combine(uint64_t h, int32_t v)
{
    // The cast through uint32_t stops a negative id from spreading its sign into the upper half,
    // and the mask keeps the sum at 32 bits: -1 becomes 0xffffffff and m is 0x9e3779b8.
    const uint64_t m = (static_cast<uint64_t>(static_cast<uint32_t>(v)) + 0x9e3779b9ull) & 0xffffffffull;
    return h ^ (m + (h << 6) + (h >> 2));
}

constexpr uint64_t kHashStart = 1469598103934665603ull;

// Corner ids in a tri_t count from 1, so 0 is as invalid as nvertex + 1. Repeated corners are
// refused too, since such a triangle has no area and cannot become a mesh face.
bool valid_ids(const tri_t &r, int32_t nvertex)
{
    return r.va >= 1 && r.vb >= 1 && r.vc >= 1 && r.va <= nvertex && r.vb <= nvertex && r.vc <= nvertex &&
           r.va != r.vb && r.vb != r.vc && r.va != r.vc;
}

}  // namespace

EdgeKey make_edge_key(int32_t i, int32_t j)
{
    // Both directions of an edge give one key: (5, 2) and (2, 5) become {2, 5}. The comparison is
    // unsigned, so a negative id would sort after the others.
    return static_cast<uint32_t>(i) <= static_cast<uint32_t>(j) ? EdgeKey{i, j} : EdgeKey{j, i};
}

FaceKey make_face_key(int32_t i, int32_t j, int32_t k)
{
    int32_t v[3] = {i, j, k};
    // Sorting removes both the starting corner and the turn, so (7, 2, 5) and its mirror (5, 2, 7)
    // share the key {2, 5, 7} and count as the same face.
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

// Takes the triangles of all levels together and gives mesh vertex i the position of tile vertex
// i. Vertices that no triangle uses are added as well and stay isolated until
// tin_remove_small_components takes them out.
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
        // The ids count from 1 and vs from 0, hence the -1. A face that would make the mesh
        // non-manifold is refused by add_face and simply left out.
        CGAL::Euler::add_face(std::vector<TinSurfaceMesh::Vertex_index>{vs[r.va - 1], vs[r.vb - 1], vs[r.vc - 1]},
                              mesh);
    }
}

// Builds the mesh of a single level, adding to whatever the mesh already holds, so the caller
// passes an empty one. Triangles are taken in tile order, and the earlier one wins where two are
// in conflict.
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
        // A corner gets its mesh vertex on first use, so vertices that belong only to other levels
        // stay out of the mesh.
        for (int32_t v : {i, j, k})
            if (vs[v] == TinSurfaceMesh::null_vertex())
                vs[v] = mesh.add_vertex(TinPoint(tile->vertex[v].x, tile->vertex[v].y, tile->vertex[v].z));
        const FaceKey fk = make_face_key(i, j, k);
        if (faces.count(fk)) continue;
        const EdgeKey e[3] = {make_edge_key(j, i), make_edge_key(k, j), make_edge_key(i, k)};
        bool full = false;
        // An edge can carry two faces at most. With triangles (1,2,3) and (2,1,4) taken, edge
        // {1,2} has count 2 and a later (1,2,5) is skipped.
        for (const EdgeKey &key : e) {
            const auto it = edges.find(key);
            if (it != edges.end() && it->second >= 2) full = true;
        }
        if (full) continue;
        const auto f = CGAL::Euler::add_face(std::vector<TinSurfaceMesh::Vertex_index>{vs[i], vs[j], vs[k]}, mesh);
        // add_face can still refuse, for instance when a neighbour runs along the shared edge in
        // the same direction. Only faces really added may be counted below, or later triangles
        // would be turned away for nothing.
        if (f == TinSurfaceMesh::null_face()) continue;
        faces.insert(fk);
        for (const EdgeKey &key : e) {
            uint8_t &c = edges[key];
            if (c < 255) ++c;
        }
    }
}

// Moves only coordinates that lie outside the box by more than tol. With maxx = 100 and tol =
// 0.01, x = 100.02 becomes 100 while 100.005 is left as it is.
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

// Writes the mesh into the tile as triangles of the given level. Vertices go through the weld
// cells: a mesh vertex whose cell is taken reuses that tile vertex, position included, so levels
// share vertices. The map must have been filled with the same step, and it is extended here for
// the next call.
void surface_mesh_to_tin(vexa_t *ctx, int32_t index, int32_t level, const TinSurfaceMesh &mesh, CellMap &cells,
                         double step)
{
    // Indexed by mesh vertex index, which still counts removed vertices until garbage is
    // collected, so their number is added to the size. An entry of 0 means no tile vertex.
    std::vector<int32_t> ids(mesh.number_of_vertices() + mesh.number_of_removed_vertices(), 0);
    for (const auto v : mesh.vertices()) {
        const TinPoint &p = mesh.point(v);
        tile_t &tile = ctx->tile[index];
        const uint64_t key = tin_cell_key(tile, step, p.x(), p.y(), p.z());
        const auto hit = cells.find(key);
        int32_t id;
        if (hit != cells.end()) {
            id = hit->second;
            // A shared vertex carries the highest level that uses it; the level is raised here and
            // not lowered.
            if (id >= 1 && id <= tile.nvertex && tile.vertex[id - 1].level < level) tile.vertex[id - 1].level = level;
        } else {
            vertex_t nv{};
            nv.level = level;
            nv.x = p.x();
            nv.y = p.y();
            nv.z = p.z();
            id = vexa_insert_vertex(ctx, index, &nv);
            // A failed insert stays out of the map, and its id below 1 makes the corner test
            // further down skip the faces that use it.
            if (id > 0) cells.emplace(key, id);
        }
        if (static_cast<size_t>(v.idx()) < ids.size()) ids[v.idx()] = id;
    }
    // Summed in 64 bits so that the total cannot overflow. Above INT32_MAX the reservation is
    // skipped and the triangles are inserted without it.
    const int64_t want = static_cast<int64_t>(ctx->tile[index].ntri) + mesh.number_of_faces();
    if (want <= INT32_MAX) vexa_reserve_tri(ctx, index, static_cast<int32_t>(want));
    for (const auto f : mesh.faces()) {
        const auto h0 = mesh.halfedge(f);
        if (h0 == TinSurfaceMesh::null_halfedge() || mesh.is_removed(h0)) continue;
        int32_t c[3];
        int n = 0;
        bool ok = true;
        for (const auto h : CGAL::halfedges_around_face(h0, mesh)) {
            // A fourth corner shows that the face is not a triangle; it is then skipped whole
            // rather than cut short.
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
        // Two corners of a small face can fall into the same weld cell. Ids such as 7, 7, 9 mean
        // that the face has shrunk to a line, so it is dropped.
        if (c[0] < 1 || c[1] < 1 || c[2] < 1 || c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
        tri_t t{0, level, c[0], c[1], c[2]};
        vexa_insert_tri(ctx, index, &t);
    }
}

// Ends the collapse at the wanted edge count, after max_collapses edges have gone, or when the
// time budget is spent. A budget of 0 or less switches the clock off.
bool StopTarget::stop(size_t initial, size_t current) const
{
    if (budget_ms > 0) {
        ++calls;
        // The clock is read on every 256th call only, which keeps its cost out of the inner loop;
        // the budget can be overrun by up to 255 calls.
        if ((calls & 0xff) == 0) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  start)
                                .count();
            if (ms > budget_ms) return true;
        }
    }
    return current <= target || (initial > current && initial - current >= max_collapses);
}

// An edge is constrained when both ends lie within tol of the same box plane. An edge from the
// minx plane to the miny plane cuts across a corner and is free unless both ends also share a
// plane.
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
        // The bounds come in min, max pairs per axis, so s = 3 (maxy) gives axis 1.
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
    // Rounded to the nearest count and at least 1: 1002 edges at ratio 0.25 give 250.5 and so a
    // target of 251.
    const size_t target = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(c) * ratio + 0.5));
    // One call removes at most 500000 edges and runs for about 10 seconds. From 2000000 edges at
    // ratio 0.25 the target is 500000, but the collapse cap stops it at 1500000.
    StopTarget stop{target, std::min<size_t>(c > target ? c - target : 0, 500000), 10000,
                    std::chrono::steady_clock::now()};
    try {
        surface_mesh_collapse_edges(mesh, stop, tile);
    } catch (...) {
        // Keep what the collapse reached.
    }
    // Compacted so that callers get dense indices without removed elements.
    if (mesh.has_garbage()) mesh.collect_garbage();
}

// Half the length of the cross product of two sides. Null, removed and non-triangular faces count
// as 0, so faces must be triangulated before their areas are summed.
double tin_face_area(const TinSurfaceMesh &mesh, TinSurfaceMesh::Face_index face)
{
    if (face == TinSurfaceMesh::null_face() || static_cast<size_t>(face.idx()) >= mesh.num_faces() ||
        mesh.is_removed(face))
        return 0;
    const auto h = mesh.halfedge(face);
    // Three steps along the face lead back to h only when it has three sides; a quad would end on
    // its fourth halfedge.
    if (h == TinSurfaceMesh::null_halfedge() || mesh.next(mesh.next(mesh.next(h))) != h) return 0;
    const TinPoint &a = mesh.point(mesh.source(h)), &b = mesh.point(mesh.target(h)),
                   &c = mesh.point(mesh.target(mesh.next(h)));
    const double u[3] = {b.x() - a.x(), b.y() - a.y(), b.z() - a.z()}, w[3] = {c.x() - a.x(), c.y() - a.y(), c.z() - a.z()};
    const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    const double len2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    return len2 > 0 ? 0.5 * std::sqrt(len2) : 0;
}

void tin_triangulate_faces(TinSurfaceMesh &mesh)
{
    try {
        surface_mesh_triangulate_faces(mesh);
    } catch (...) {
        // Faces CGAL cannot triangulate are left as they are.
    }
    std::vector<TinSurfaceMesh::Face_index> broken;
    for (const auto f : mesh.faces()) {
        const auto h = mesh.halfedge(f);
        // Faces with one or two sides cannot be written as triangles. They are collected first
        // because removing them during the loop would change the range being walked.
        if (h == TinSurfaceMesh::null_halfedge() || mesh.next(h) == h || mesh.next(mesh.next(h)) == h)
            broken.push_back(f);
    }
    for (const auto f : broken) {
        // The halfedges must let go of the face first, as remove_face marks only the face itself;
        // they become border halfedges.
        for (const auto h : CGAL::halfedges_around_face(mesh.halfedge(f), mesh)) mesh.set_face(h, mesh.null_face());
        mesh.remove_face(f);
    }
}

// Removes each connected piece that falls below the face limit or the area limit; a piece has to
// reach both to stay. Vertices left without a face go as well.
void tin_remove_small_components(TinSurfaceMesh &mesh, double fraction, size_t min_faces, double min_area)
{
    if (mesh.number_of_faces() == 0) return;
    auto comp = mesh.add_property_map<TinSurfaceMesh::Face_index, int>("f:comp", -1).first;
    const size_t ncomp = surface_mesh_components(mesh, comp);
    std::vector<size_t> faces(ncomp, 0);
    std::vector<double> area(ncomp, 0.0);
    size_t total_faces = 0;
    double total_area = 0;
    for (const auto f : mesh.faces()) {
        const int k = comp[f];
        if (k < 0 || static_cast<size_t>(k) >= ncomp) continue;
        const double a = tin_face_area(mesh, f);
        ++faces[k];
        area[k] += a;
        ++total_faces;
        total_area += a;
    }
    const size_t largest_faces = *std::max_element(faces.begin(), faces.end());
    const double largest_area = *std::max_element(area.begin(), area.end());
    const size_t share = std::max<size_t>(1, static_cast<size_t>(std::floor(static_cast<double>(total_faces) * fraction)));
    // Capped at the largest piece, so that a small mesh is not emptied by the face limit. With
    // 50000 faces, fraction 0.01 and min_faces 100 the limit is 500; if the largest piece has 60
    // faces, it is 60.
    const size_t face_limit = std::min(largest_faces, std::max(share, min_faces));
    double area_limit = std::max(min_area, total_area * fraction);
    // The same cap for area, left out when no piece has any area.
    if (largest_area > 0 && largest_area < area_limit) area_limit = largest_area;
    std::vector<TinSurfaceMesh::Face_index> doomed;
    for (const auto f : mesh.faces()) {
        const int k = comp[f];
        if (k >= 0 && static_cast<size_t>(k) < ncomp && (faces[k] < face_limit || area[k] < area_limit))
            doomed.push_back(f);
    }
    mesh.remove_property_map(comp);
    // The choice is complete before the first removal, so the counts and areas it rests on belong
    // to the whole mesh.
    for (const auto f : doomed) CGAL::Euler::remove_face(mesh.halfedge(f), mesh);
    // Isolated vertices go through the mesh's own test: the repair header
    // that offers the same loop would bring in the self-intersection repair
    // and its exact kernel, a large share of this file's compile time.
    std::vector<TinSurfaceMesh::Vertex_index> lone;
    for (const auto v : mesh.vertices())
        if (mesh.is_isolated(v)) lone.push_back(v);
    for (const auto v : lone) mesh.remove_vertex(v);
}

// Walks every border loop once and notes its length, whether it reaches the box and whether it is
// the outer rim of its component. Without a box no loop counts as touching. The two property maps
// are temporary and are removed before returning.
std::vector<TinBorderLoop> tin_border_loops(TinSurfaceMesh &mesh, const tile_t *box, double tol)
{
    std::vector<TinBorderLoop> loops;
    if (mesh.number_of_faces() == 0) return loops;
    auto visited = mesh.add_property_map<TinSurfaceMesh::Halfedge_index, bool>("h:visited", false).first;
    auto comp = mesh.add_property_map<TinSurfaceMesh::Face_index, int>("f:comp", -1).first;
    const size_t ncomp = surface_mesh_components(mesh, comp);
    const auto touches = [&](const TinPoint &p) {
        if (!box) return false;
        const double lo[3] = {box->minx, box->miny, box->minz}, hi[3] = {box->maxx, box->maxy, box->maxz};
        // Points beyond the box count as touching too, not just those within tol of a face.
        for (int a = 0; a < 3; ++a)
            if (p[a] <= lo[a] + tol || p[a] >= hi[a] - tol) return true;
        return false;
    };
    // Every loop is walked to its end, so that the outermost loop of each
    // component is known however long it is.
    std::vector<int> component;
    std::vector<double> extent;
    const size_t guard = mesh.number_of_halfedges();
    for (const auto h0 : mesh.halfedges()) {
        if (!mesh.is_border(h0) || visited[h0]) continue;
        TinBorderLoop loop;
        loop.start = h0;
        int k = -1;
        // A border halfedge has no face of its own, so the component is read from the face on the
        // other side of the edge.
        const auto f = mesh.face(mesh.opposite(h0));
        if (f != TinSurfaceMesh::null_face()) k = comp[f];
        double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        auto h = h0;
        do {
            // Guards against a broken chain of next links: a walk that leaves the border or
            // outruns the number of halfedges is marked open, and such a loop is not filled.
            if (!mesh.is_border(h) || loop.edges > guard) {
                loop.closed = false;
                break;
            }
            visited[h] = true;
            ++loop.edges;
            const TinPoint &p = mesh.point(mesh.target(h));
            if (touches(p)) loop.touching = true;
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], p[a]);
                hi[a] = std::max(hi[a], p[a]);
            }
            h = mesh.next(h);
        } while (h != h0);
        // The width of a loop is the diagonal of its bounding box: spans of 3, 4 and 0 give 5.
        extent.push_back(std::hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]));
        component.push_back(k);
        loops.push_back(loop);
    }
    mesh.remove_property_map(visited);
    mesh.remove_property_map(comp);
    // The outermost loop of a component: the widest, on a tie the longest.
    std::vector<int> outer(ncomp, -1);
    for (size_t i = 0; i < loops.size(); ++i) {
        const int k = component[i];
        if (k < 0 || static_cast<size_t>(k) >= ncomp) {
            // With no known component there is nothing to compare with, so the loop is treated as
            // a rim, which keeps it from being filled.
            loops[i].outer = true;
            continue;
        }
        const int o = outer[k];
        // On a full tie the earlier loop stays. A component with a single loop has that loop as
        // its rim, so an open sheet is not closed over.
        if (o < 0 || extent[i] > extent[o] || (extent[i] == extent[o] && loops[i].edges > loops[o].edges))
            outer[k] = static_cast<int>(i);
    }
    for (const int o : outer)
        if (o >= 0) loops[o].outer = true;
    return loops;
}

// Fills closed inner loops of at most largest_hole edges that stay clear of the box, and returns
// how many got at least one triangle. Loops at the box are left open because the surface goes on
// in the neighbouring tile.
int tin_fill_small_holes(TinSurfaceMesh &mesh, size_t largest_hole, const tile_t *box, double tol)
{
    int filled = 0;
    for (const TinBorderLoop &loop : tin_border_loops(mesh, box, tol)) {
        if (!loop.closed || loop.touching || loop.outer || loop.edges > largest_hole) continue;
        // The loops were listed before any filling, so an earlier fill may have given this
        // halfedge a face.
        if (!mesh.is_border(loop.start)) continue;
        try {
            std::vector<TinSurfaceMesh::Face_index> added;
            surface_mesh_triangulate_hole(mesh, loop.start, added);
            if (!added.empty()) ++filled;
        } catch (...) {
            // This hole stays open; the others are still filled.
        }
    }
    return filled;
}

}  // namespace varelto::densestore

using namespace varelto::densestore;

// Builds each level from the one before it, which must already be in the tile, so the levels run
// upwards. Each asks for a quarter of the edges: 16000 become about 4000, then 1000. Returns the
// tile's triangle count, or 0 when the arguments or the tile give nothing to work on.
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
        // Registers the existing vertices under their 1-based ids so that the new levels reuse
        // them. Where several share a cell, the last one is the one found.
        for (int32_t i = 0; i < t.nvertex; ++i) cells[tin_cell_key(t, step, t.vertex[i].x, t.vertex[i].y, t.vertex[i].z)] = i + 1;
        for (int32_t level = 1; level <= ctx->tincfg.loddepth; ++level) {
            TinSurfaceMesh mesh;
            tin_level_to_surface_mesh(&ctx->tile[tile], level - 1, mesh);
            tin_collapse_edges(mesh, &ctx->tile[tile], 0.25);
            if (mesh.has_garbage()) mesh.collect_garbage();
            // Must come before the writing, since the weld cell of a vertex is computed from its
            // final position.
            tin_clamp_mesh_to_box(mesh, &ctx->tile[tile], tol);
            surface_mesh_to_tin(ctx, tile, level, mesh, cells, step);
        }
        tin_align_neighbours(ctx, tile, step, tol);
    } catch (...) {
        // Out of memory: keep the levels built so far.
    }
    // Outside the try block, so the tile is sorted even when the levels were cut short.
    vexa_tin_sort(ctx, tile);
    return ctx->tile[tile].ntri;
}

namespace {

// What the clean-up keeps of the tile's vertices while it rebuilds them: the
// position of each old vertex, so that its views, colour and normal follow it
// to the new vertex of its weld cell.
struct OldVertices {
    std::vector<vertex_t> vertex;

    // Copies the vertices only if there is something to carry over: views, a non-zero alpha or a
    // normal. It has to run before the clean-up changes or empties the vertex array.
    void take(const tile_t &t)
    {
        const bool keep = t.nvertex_view > 0 || std::any_of(t.vertex, t.vertex + t.nvertex, [](const vertex_t &v) {
            return v.alpha != 0 || v.nx != 0 || v.ny != 0 || v.nz != 0;
        });
        if (keep) vertex.assign(t.vertex, t.vertex + t.nvertex);
    }

    // Looks up each old position in the weld cells of the rebuilt tile, so step must be the one
    // used to write it. The first old vertex of a cell gives its colour and normal; views follow
    // from every old vertex that finds a cell.
    void hand_over(tile_t &t, const CellMap &cells, double step) const
    {
        if (vertex.empty()) return;
        std::vector<int32_t> to(vertex.size() + 1, 0);
        std::vector<bool> given(static_cast<size_t>(t.nvertex) + 1, false);
        for (size_t i = 0; i < vertex.size(); ++i) {
            const vertex_t &o = vertex[i];
            const auto hit = cells.find(tin_cell_key(t, step, o.x, o.y, o.z));
            if (hit == cells.end() || hit->second < 1 || hit->second > t.nvertex) continue;
            // Set before the test for an earlier giver, so that views of the later vertices in the
            // cell are renumbered too.
            to[i + 1] = hit->second;
            if (given[hit->second]) continue;
            given[hit->second] = true;
            vertex_t &n = t.vertex[hit->second - 1];
            n.nx = o.nx;
            n.ny = o.ny;
            n.nz = o.nz;
            n.red = o.red;
            n.green = o.green;
            n.blue = o.blue;
            n.alpha = o.alpha;
        }
        int32_t kept = 0;
        for (int32_t i = 0; t.vertex_view && i < t.nvertex_view; ++i) {
            vexa_vertex_view_t w = t.vertex_view[i];
            // Ids out of range and vertices without a successor become 0, and their views are
            // dropped. Survivors move forward in place: old ids 3, 8, 4 with 8 lost leave two
            // views.
            w.vertex_id = w.vertex_id >= 1 && static_cast<size_t>(w.vertex_id) <= vertex.size() ? to[w.vertex_id] : 0;
            if (w.vertex_id > 0) t.vertex_view[kept++] = w;
        }
        t.nvertex_view = kept;
    }
};

void collect_garbage(TinSurfaceMesh &mesh)
{
    if (mesh.has_garbage()) mesh.collect_garbage();
}

}  // namespace

// Cleans the tile's arrays first, then rebuilds the surface through a mesh and writes everything
// back as level 0. Returns the remaining triangle count, or 0 if there was no valid triangle to
// start from.
int32_t vexa_tin_clean_cgal(vexa_t *ctx, int32_t tile)
{
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return 0;
    tile_t &t = ctx->tile[tile];
    if (t.ntri <= 0 || !t.tri || tin_count_valid_triangles(t) == 0) return 0;
    try {
        const double tol = tin_tile_tolerance(&t);
        const double e = ctx->res > 0 ? ctx->res : tol;
        OldVertices old;
        old.take(t);
        tin_drop_invalid_triangles(&t);
        tin_remove_small_triangles(&t, e * e);
        tin_prune_bridged_pieces(&t, 100);
        tin_align_neighbours(ctx, tile, e, tol);

        TinSurfaceMesh mesh;
        tin_to_surface_mesh(&ctx->tile[tile], mesh);
        collect_garbage(mesh);
        CellMap cells;
        tin_triangulate_faces(mesh);
        // Pieces need 1% of the faces and of the area, and at least 100 faces and 100 grid squares
        // of area: with e = 0.5 that is 25. Done before the hole filling, so no work goes into
        // pieces that are dropped.
        tin_remove_small_components(mesh, 0.01, 100, 100 * e * e);
        collect_garbage(mesh);
        tin_fill_small_holes(mesh, 128, &ctx->tile[tile], tol);
        collect_garbage(mesh);

        tile_t &out = ctx->tile[tile];
        // The mesh holds the whole surface by now, so the tile starts again from zero. The cell
        // map is still empty for the same reason: it must not contain old ids.
        out.nvertex = 0;
        out.ntri = 0;
        tin_clamp_mesh_to_box(mesh, &out, tol);
        cells.reserve(2 * mesh.number_of_vertices() + 1024);
        surface_mesh_to_tin(ctx, tile, 0, mesh, cells, e);
        old.hand_over(ctx->tile[tile], cells, e);
        tin_align_neighbours(ctx, tile, e, tol);
    } catch (...) {
        // Out of memory: the tile keeps what the steps so far made of it.
    }
    vexa_tin_sort(ctx, tile);
    return ctx->tile[tile].ntri;
}

namespace varelto::densestore {

namespace {

// Drops, in `keep`, the triangles of every vertex's second and later fans
// (the triangles around a vertex joined through the edges they share there),
// keeping each vertex's fan with the most of the first `fixed` triangles,
// then the largest; those first triangles are never dropped. Repeats at the
// vertices of the dropped triangles until no more can go. True when a
// triangle was dropped.
bool keep_one_fan_per_vertex(const std::vector<std::array<int32_t, 3>> &tris, std::vector<char> &keep, size_t fixed)
{
    // Filled once; triangles dropped later stay in these lists and are filtered through keep at
    // each visit.
    std::unordered_map<int32_t, std::vector<size_t>> around;
    for (size_t t = 0; t < tris.size(); ++t)
        if (keep[t])
            for (int32_t v : tris[t]) around[v].push_back(t);
    std::vector<int32_t> pending;
    pending.reserve(around.size());
    for (const auto &entry : around) pending.push_back(entry.first);
    // Sorted so that the outcome does not depend on the order of the hash map.
    std::sort(pending.begin(), pending.end());
    bool dropped = false;
    std::vector<size_t> list, parent;
    while (!pending.empty()) {
        std::vector<int32_t> next;
        for (const int32_t v : pending) {
            list.clear();
            for (const size_t t : around[v])
                if (keep[t]) list.push_back(t);
            if (list.size() < 2) continue;
            // Union-find over the vertex's triangles, joined through the
            // other end of the edges they share at v.
            parent.resize(list.size());
            for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
            const auto find = [&](size_t i) {
                while (parent[i] != i) i = parent[i] = parent[parent[i]];
                return i;
            };
            // Maps the far end of each edge at v to the first triangle that has it. Around vertex
            // 1, triangles (1,2,3) and (1,3,4) meet at 3 and form one fan, while (1,5,6) is a fan
            // of its own.
            std::unordered_map<int32_t, size_t> first;
            for (size_t i = 0; i < list.size(); ++i)
                for (int32_t w : tris[list[i]]) {
                    if (w == v) continue;
                    const auto [it, fresh] = first.emplace(w, i);
                    if (!fresh) parent[find(i)] = find(it->second);
                }
            std::unordered_map<size_t, std::pair<size_t, size_t>> size;  // (fixed, all) per fan
            for (size_t i = 0; i < list.size(); ++i) {
                auto &n = size[find(i)];
                n.first += list[i] < fixed;
                ++n.second;
            }
            if (size.size() < 2) continue;
            size_t best = find(0);
            // Pairs compare by fixed count first, so (1, 1) beats (0, 5). The smaller root settles
            // a tie, which keeps the choice repeatable.
            for (const auto &[root, n] : size)
                if (n > size[best] || (n == size[best] && root < best)) best = root;
            for (size_t i = 0; i < list.size(); ++i)
                if (find(i) != best && list[i] >= fixed) {
                    keep[list[i]] = 0;
                    dropped = true;
                    // Losing a triangle can split the fan at its other two corners, so these are
                    // looked at again. Each further round needs a dropped triangle, so the loop
                    // comes to an end.
                    for (int32_t w : tris[list[i]])
                        if (w != v) next.push_back(w);
                }
        }
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        pending.swap(next);
    }
    return dropped;
}

}  // namespace

// Returns one flag per triangle, 1 for those to keep. The corners count from 0 here, and the first
// `fixed` triangles keep their flag whatever they meet. Elsewhere the order of the list decides:
// the earlier triangle wins an edge or an intersection.
std::vector<char> tin_sound_level(const tile_t *tile, const std::vector<std::array<int32_t, 3>> &tris, size_t fixed)
{
    std::vector<char> keep(tris.size(), 1);
    if (!tile || !tile->vertex) return keep;
    // Each oriented edge once (so each edge in at most two triangles, of
    // opposite turn), in the simplifier's order.
    {
        std::unordered_set<uint64_t> used;
        used.reserve(3 * tris.size());
        // The direction is part of the key. After (1,2,3), a triangle (1,2,4) repeats 1 to 2 and
        // goes, while (2,1,4) runs the other way and stays.
        const auto key = [](int32_t a, int32_t b) { return (uint64_t(uint32_t(a)) << 32) | uint32_t(b); };
        for (size_t t = 0; t < tris.size(); ++t) {
            const auto &r = tris[t];
            const uint64_t e[3] = {key(r[0], r[1]), key(r[1], r[2]), key(r[2], r[0])};
            if (t >= fixed && (used.count(e[0]) || used.count(e[1]) || used.count(e[2]))) {
                keep[t] = 0;
                continue;
            }
            used.insert(e, e + 3);
        }
    }
    keep_one_fan_per_vertex(tris, keep, fixed);
    // No two kept triangles meeting elsewhere than along a shared edge or
    // corner: the later of each pair goes, until none is left (dropping a
    // triangle may leave a vertex with two fans again).
    for (int round = 0; round < 16; ++round) {
        TinSurfaceMesh mesh;
        std::unordered_map<int32_t, TinSurfaceMesh::Vertex_index> vs;
        std::vector<size_t> of_face;
        bool failed = false;
        const auto vertex = [&](int32_t v) {
            const auto it = vs.find(v);
            if (it != vs.end()) return it->second;
            const vertex_t &p = tile->vertex[v];
            return vs[v] = mesh.add_vertex(TinPoint(p.x, p.y, p.z));
        };
        for (size_t t = 0; t < tris.size(); ++t) {
            if (!keep[t]) continue;
            const auto f = CGAL::Euler::add_face(
                std::vector<TinSurfaceMesh::Vertex_index>{vertex(tris[t][0]), vertex(tris[t][1]), vertex(tris[t][2])},
                mesh);
            if (f == TinSurfaceMesh::null_face()) {
                if (t < fixed) continue;  // stays, though unchecked
                keep[t] = 0;  // not expected once edges and fans are sound
                failed = true;
                continue;
            }
            // Leads from a mesh face back to its triangle; the two numberings differ as soon as a
            // triangle is skipped.
            if (of_face.size() <= size_t(f.idx())) of_face.resize(size_t(f.idx()) + 1);
            of_face[size_t(f.idx())] = t;
        }
        // A refused triangle counts as a drop, since its loss may split a fan and calls for
        // another round.
        bool dropped = failed;
        for (const auto &[f, g] : surface_mesh_self_intersections(mesh)) {
            const size_t a = of_face[size_t(f.idx())], b = of_face[size_t(g.idx())];
            // With fixed = 10, the pair (4, 12) costs 12 and the pair (4, 7) stays. For the pairs
            // (12, 15) and (15, 20) in that order, 15 goes first and 20 is spared.
            if (!keep[a] || !keep[b] || std::max(a, b) < fixed) continue;  // gone already, or to stay
            keep[std::max(a, b)] = 0;
            dropped = true;
        }
        if (!dropped) break;
        keep_one_fan_per_vertex(tris, keep, fixed);
    }
    return keep;
}

}  // namespace varelto::densestore
