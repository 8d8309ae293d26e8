// Shared pieces of the TIN tile operations and the border crop of one tile:
// every triangle is cut to the tile box, each cut edge giving one vertex that
// every triangle along it shares, and the vertices on the box faces are
// moved onto those of the face neighbours held in memory.

#include "tin_border.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "mathlib/vexamath.h"
#include "vexa/util.h"

namespace varelto::densestore {

namespace {

double coord(const ClipVert &p, int axis)
{
    return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
}

double coord(const vertex_t &v, int axis)
{
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

double lower_bound(const tile_t &t, int axis)
{
    return axis == 0 ? t.minx : axis == 1 ? t.miny : t.minz;
}

double upper_bound(const tile_t &t, int axis)
{
    return axis == 0 ? t.maxx : axis == 1 ? t.maxy : t.maxz;
}

// Rounds to the nearest cell rather than down, so cell i is centred on lo + i * step: with lo 0
// and step 0.04, 0.05 gives 1.25 and cell 1, 0.07 gives 1.75 and cell 2. The clamp comes before
// the cast because converting a double outside the target's range is undefined.
uint32_t cell_index(double c, double lo, double step)
{
    const double r = std::round((c - lo) / step);
    if (!(r > 0)) return 0;  // also NaN
    return r > 65535 ? 65535u : static_cast<uint32_t>(r);
}

// Same rounding as cell_index, but clamped to 32 bits, since tin_face_key packs two of these into
// one 64-bit key.
uint64_t face_index(double c, double lo, double step)
{
    const double r = std::round((c - lo) / step);
    if (!(r > 0)) return 0;
    return r > 4294967295.0 ? 4294967295ull : static_cast<uint64_t>(r);
}

// The two across-face axes of a face with the given axis.
void across(int axis, int &a, int &b)
{
    // Axis 0 gives (1, 2), axis 1 gives (0, 2) and axis 2 gives (0, 1). The order is fixed, so
    // both tiles at a face build their keys from the same pair.
    a = axis == 0 ? 1 : 0;
    b = axis == 2 ? 1 : 2;
}

}  // namespace

double tin_tile_tolerance(const tile_t *tile)
{
    if (!tile) return 0.0;
    // The constant term keeps the result above zero for a box without extent; crop_tile may divide
    // by it when the context has no resolution.
    const double e = std::max({tile->maxx - tile->minx, tile->maxy - tile->miny, tile->maxz - tile->minz});
    return 1e-6 * e + 1e-6;
}

uint64_t tin_cell_key(const tile_t &tile, double step, double x, double y, double z)
{
    return encode_morton3d(cell_index(x, tile.minx, step), cell_index(y, tile.miny, step),
                           cell_index(z, tile.minz, step));
}

uint64_t tin_face_key(double u, double v, double umin, double vmin, double step)
{
    return (face_index(u, umin, step) << 32) | face_index(v, vmin, step);
}

// Keys count from the lower corner of the tile passed in. When two of its face vertices fall into
// one cell, the later one in the array replaces the earlier.
void tin_collect_face_vertices(const tile_t &tile, int axis, double plane, double step, double tol, FaceVertexMap &map)
{
    map.clear();
    map.reserve(static_cast<size_t>(tile.nvertex) / 4 + 8);
    int a, b;
    across(axis, a, b);
    for (int32_t i = 0; i < tile.nvertex; ++i) {
        const vertex_t &v = tile.vertex[i];
        if (std::fabs(coord(v, axis) - plane) > tol) continue;
        const uint64_t key =
            tin_face_key(coord(v, a), coord(v, b), lower_bound(tile, a), lower_bound(tile, b), step);
        map[key] = AlignVertex{v.x, v.y, v.z};
    }
}

// A match means the same face cell, not the nearest vertex, so two close points on either side of
// a cell boundary do not pair. Each tile's keys are relative to its own lower corner, so the two
// boxes must start at the same across-face coordinates for the cells to correspond. Several
// vertices may land on one neighbour vertex; they keep their own ids.
void tin_align_face(tile_t *tile, const tile_t *neighbour, int axis, double plane, double neighbour_plane, double step,
                    double tol)
{
    if (!tile || !neighbour || tile->nvertex <= 0 || !tile->vertex || neighbour->nvertex <= 0 || !neighbour->vertex)
        return;
    FaceVertexMap map;
    tin_collect_face_vertices(*neighbour, axis, neighbour_plane, step, tol, map);
    if (map.empty()) return;
    int a, b;
    across(axis, a, b);
    for (int32_t i = 0; i < tile->nvertex; ++i) {
        vertex_t &v = tile->vertex[i];
        if (std::fabs(coord(v, axis) - plane) > tol) continue;
        const auto hit = map.find(
            tin_face_key(coord(v, a), coord(v, b), lower_bound(*tile, a), lower_bound(*tile, b), step));
        if (hit == map.end()) continue;
        // The neighbour's vertex may be up to tol off its plane, so the coordinate along the axis
        // is then set to this tile's plane. The two across-face coordinates stay bit-identical to
        // the neighbour's.
        v.x = hit->second.x;
        v.y = hit->second.y;
        v.z = hit->second.z;
        (axis == 0 ? v.x : axis == 1 ? v.y : v.z) = plane;
    }
}

const tile_t *tin_face_neighbour(const vexa_t *ctx, const tile_t &tile, int axis, int dir)
{
    if (!ctx || !ctx->tile) return nullptr;
    const int32_t ix = tile.ix + (axis == 0 ? dir : 0), iy = tile.iy + (axis == 1 ? dir : 0),
                  iz = tile.iz + (axis == 2 ? dir : 0);
    for (int32_t i = 0; i < ctx->ntile; ++i) {
        const tile_t &n = ctx->tile[i];
        if (n.ix == ix && n.iy == iy && n.iz == iz) return &n;
    }
    return nullptr;
}

void tin_align_neighbours(vexa_t *ctx, int32_t index, double step, double tol)
{
    if (!ctx || !ctx->tile || index < 0 || index >= ctx->ntile) return;
    tile_t &t = ctx->tile[index];
    if (t.nvertex <= 0) return;
    for (int side = 0; side < 6; ++side) {
        // Sides run -x, +x, -y, +y, -z, +z, so side 3 is axis 1, dir +1. The clipping planes are
        // numbered differently: the three lower ones first, then the three upper ones.
        const int axis = side / 2, dir = side % 2 ? 1 : -1;
        const tile_t *n = tin_face_neighbour(ctx, t, axis, dir);
        if (!n || n->nvertex <= 0) continue;
        // This tile's own plane serves for both tiles here, whereas the pass at the end of
        // crop_tile looks on the neighbour's facing plane.
        const double p = dir < 0 ? lower_bound(t, axis) : upper_bound(t, axis);
        tin_align_face(&t, n, axis, p, p, step, tol);
    }
}

bool tin_is_degenerate(const double a[3], const double b[3], const double c[3])
{
    const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double l1 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
    const double l2 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
    if (!(l1 > 0) || !(l2 > 0)) return true;
    const double cx = e1[1] * e2[2] - e1[2] * e2[1], cy = e1[2] * e2[0] - e1[0] * e2[2],
                 cz = e1[0] * e2[1] - e1[1] * e2[0];
    // The squared cross product is l1 * l2 * sin^2 of the angle at a, so the limit is a sine of
    // 1e-6 whatever the triangle's size. For edges (1, 0, 0) and (2, 1e-7, 0) it compares 1e-14
    // with 4e-12: degenerate. The negated test also returns true for NaN.
    return !(cx * cx + cy * cy + cz * cz > 1e-12 * l1 * l2);
}

bool tin_is_degenerate(const vertex_t &a, const vertex_t &b, const vertex_t &c)
{
    const double pa[3] = {a.x, a.y, a.z}, pb[3] = {b.x, b.y, b.z}, pc[3] = {c.x, c.y, c.z};
    return tin_is_degenerate(pa, pb, pc);
}

bool tin_clip_inside(const tile_t &tile, int plane, double tol, const ClipVert &p)
{
    const int axis = plane % 3;
    const double c = coord(p, axis);
    return plane < 3 ? c >= lower_bound(tile, axis) - tol : c <= upper_bound(tile, axis) + tol;
}

// Vertex ids are 1-based, hence the id - 1 on each access. A failed insert is not stored in the
// map. A cut shared by triangles of levels 0 and 2 ends at level 2, whichever comes first.
int32_t tin_cut_vertex(vexa_t *ctx, int32_t index, int32_t level, CutMap &cuts, uint64_t key, const double p[3])
{
    const auto hit = cuts.find(key);
    if (hit != cuts.end()) {
        tile_t &tile = ctx->tile[index];
        const int32_t id = hit->second;
        if (id >= 1 && id <= tile.nvertex && tile.vertex[id - 1].level < level) tile.vertex[id - 1].level = level;
        return id;
    }
    vertex_t v{};
    v.level = level;
    v.x = p[0];
    v.y = p[1];
    v.z = p[2];
    const int32_t id = vexa_insert_vertex(ctx, index, &v);
    if (id > 0) cuts.emplace(key, id);
    return id;
}

ClipVert tin_clip_point(ClipContext &cc, int plane, int32_t level, const ClipVert &prev, const ClipVert &cur)
{
    const tile_t &tile = cc.ctx->tile[cc.index];
    const int axis = plane % 3;
    const double w = plane < 3 ? lower_bound(tile, axis) : upper_bound(tile, axis);
    // A kept end on the plane is the cut itself: no second vertex a hair
    // from it, whose sliver could fold over its neighbours.
    const ClipVert &kept = tin_clip_inside(tile, plane, cc.tol, prev) ? prev : cur;
    if (std::fabs(coord(kept, axis) - w) <= cc.tol) return kept;
    // The two triangles along an edge walk it in opposite directions: the
    // point is computed from the end with the smaller id and kept under both
    // ids, so both get the very same vertex. The kept end lies more than tol
    // inside and the other end outside, so the ends are over 2 tol apart.
    const ClipVert &a = prev.id < cur.id ? prev : cur, &b = prev.id < cur.id ? cur : prev;
    // For an edge from (9, 4, 5) to (12, 6, 5) cut at x = 10, t is 1/3 and y becomes 4 + 2/3. The
    // coordinate along the axis is then overwritten with w, as the interpolation may round to a
    // value beside the plane.
    const double t = std::clamp((w - coord(a, axis)) / (coord(b, axis) - coord(a, axis)), 0.0, 1.0);
    double p[3] = {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
    p[axis] = w;
    // Going through uint32_t keeps a negative id from spreading its sign bits into the high half.
    // Ids 4 and 5 give 4 * 2^32 + 5 in either walking direction.
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(a.id)) << 32) | static_cast<uint32_t>(b.id);
    const int32_t id = tin_cut_vertex(cc.ctx, cc.index, level, cc.cuts[plane], key, p);
    if (id <= 0) {
        // The polygon carries on with an unusable id; crop_tile checks the flag after the last
        // plane and abandons the crop.
        cc.failed = true;
        return ClipVert{p[0], p[1], p[2], id};
    }
    const vertex_t &v = cc.ctx->tile[cc.index].vertex[id - 1];
    return ClipVert{v.x, v.y, v.z, id};
}

// The two vectors must be distinct, since out is cleared before in is read. The result may have
// fewer than three corners, from which the caller's fan makes no triangle.
void tin_clip_polygon(ClipContext &cc, int plane, int32_t level, const std::vector<ClipVert> &in,
                      std::vector<ClipVert> &out)
{
    out.clear();
    if (in.empty()) return;
    const tile_t &tile = cc.ctx->tile[cc.index];
    // Compares ids, not positions. Repeats arise when tin_clip_point returns the kept end itself,
    // which is also emitted as a corner in its own right.
    const auto emit = [&out](const ClipVert &v) {
        if (out.empty() || out.back().id != v.id) out.push_back(v);
    };
    // Starting from the last corner makes the first step handle the closing edge.
    ClipVert prev = in.back();
    bool prev_in = tin_clip_inside(tile, plane, cc.tol, prev);
    for (const ClipVert &cur : in) {
        const bool cur_in = tin_clip_inside(tile, plane, cc.tol, cur);
        if (prev_in && cur_in) {
            emit(cur);
        } else if (prev_in) {
            emit(tin_clip_point(cc, plane, level, prev, cur));
        } else if (cur_in) {
            emit(tin_clip_point(cc, plane, level, prev, cur));
            emit(cur);
        }
        prev = cur;
        prev_in = cur_in;
    }
    while (out.size() > 1 && out.front().id == out.back().id) out.pop_back();
}

}  // namespace varelto::densestore

using namespace varelto::densestore;

namespace {

// The crop proper; throws std::bad_alloc when memory runs out.
int32_t crop_tile(vexa_t *ctx, int32_t index)
{
    tile_t &tile = ctx->tile[index];
    const double tol = tin_tile_tolerance(&tile);
    const double step = ctx->res > 0 ? ctx->res : tol;
    // Must precede the cutting, so that cut points are computed from edges whose ends already sit
    // on the neighbours' vertices.
    tin_align_neighbours(ctx, index, step, tol);

    // Cut vertices are made once per cut edge and plane; the crop welds no
    // point onto another vertex by position, which could fold the surface.
    CutMap cuts[6];
    for (CutMap &m : cuts) m.reserve(static_cast<size_t>(tile.nvertex) / 8 + 64);

    // Source triangles may refer only to vertices present before cutting; cut vertices are
    // appended with higher ids.
    const int32_t nvertex0 = tile.nvertex;
    std::vector<tri_t> out;
    out.reserve(2 * static_cast<size_t>(tile.ntri));
    std::vector<ClipVert> a, b;
    a.reserve(8);
    b.reserve(8);
    ClipContext cc{ctx, index, cuts, tol};
    for (int32_t i = 0; i < ctx->tile[index].ntri; ++i) {
        const tri_t src = ctx->tile[index].tri[i];
        if (src.level < 0) continue;
        const int32_t ids[3] = {src.va, src.vb, src.vc};
        if (ids[0] < 1 || ids[1] < 1 || ids[2] < 1 || ids[0] > nvertex0 || ids[1] > nvertex0 || ids[2] > nvertex0)
            continue;
        a.clear();
        for (int32_t id : ids) {
            const vertex_t &v = ctx->tile[index].vertex[id - 1];
            a.push_back(ClipVert{v.x, v.y, v.z, id});
        }
        for (int plane = 0; plane < 6 && !a.empty(); ++plane) {
            // Each plane works on the previous plane's result, so an edge end may itself be a cut
            // vertex with its own id.
            tin_clip_polygon(cc, plane, src.level, a, b);
            a.swap(b);
        }
        if (cc.failed) throw std::bad_alloc();
        // Fans the convex polygon from its first corner, keeping the winding: four corners give
        // (0, 1, 2) and (0, 2, 3). The id 0 is a placeholder until the triangles are numbered from
        // 1 below.
        for (size_t k = 2; k < a.size(); ++k) {
            const int32_t p = a[0].id, q = a[k - 1].id, r = a[k].id;
            if (p <= 0 || q <= 0 || r <= 0 || p == q || q == r || p == r) continue;
            out.push_back(tri_t{0, src.level, p, q, r});
        }
    }

    tile_t &t = ctx->tile[index];
    if (out.empty()) {
        safe_free(t.tri);
        t.tri = nullptr;
    } else {
        void *grown = safe_realloc(t.tri, out.size() * sizeof(tri_t));
        if (!grown) throw std::bad_alloc();
        t.tri = static_cast<tri_t *>(grown);
        for (size_t k = 0; k < out.size(); ++k) {
            out[k].id = static_cast<int32_t>(k + 1);
            t.tri[k] = out[k];
        }
    }
    t.ntri = t.tri_cap = static_cast<int32_t>(out.size());

    // Cut vertices exist only now, so the faces are aligned a second time. If the neighbour was
    // cropped earlier, this tile's cuts take the positions of its cuts in the same face cells; the
    // tile cropped later follows the earlier one.
    if (ctx->unit > 0 && step > 0) {
        for (int side = 0; side < 6; ++side) {
            const int axis = side / 2, dir = side % 2 ? 1 : -1;
            const tile_t *n = tin_face_neighbour(ctx, t, axis, dir);
            if (!n || n->nvertex <= 0) continue;
            const double own = dir < 0 ? (axis == 0 ? t.minx : axis == 1 ? t.miny : t.minz)
                                       : (axis == 0 ? t.maxx : axis == 1 ? t.maxy : t.maxz);
            const double facing = dir < 0 ? (axis == 0 ? n->maxx : axis == 1 ? n->maxy : n->maxz)
                                          : (axis == 0 ? n->minx : axis == 1 ? n->miny : n->minz);
            tin_align_face(&t, n, axis, own, facing, step, tol);
        }
    }
    vexa_tin_sort(ctx, index);
    return t.ntri;
}

}  // namespace

// Returns the number of triangles left. Zero can mean a bad argument, an empty tile, a mesh wholly
// outside the box or exhausted memory.
int32_t vexa_tin_crop_cgal(vexa_t *ctx, int32_t tile)
{
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return 0;
    tile_t &t = ctx->tile[tile];
    if (t.ntri <= 0 || t.nvertex <= 0 || !t.tri || !t.vertex) return 0;
    // Keep the tile as it was when memory runs out: the triangles are
    // replaced only at the end, and appended vertices are dropped again.
    const int32_t nvertex = t.nvertex;
    std::vector<int32_t> levels;
    try {
        levels.resize(static_cast<size_t>(nvertex));
        for (int32_t i = 0; i < nvertex; ++i) levels[i] = t.vertex[i].level;
        return crop_tile(ctx, tile);
    } catch (const std::bad_alloc &) {
        tile_t &u = ctx->tile[tile];
        // nvertex is above zero here, so an empty vector means its own allocation failed, before
        // crop_tile ran, and there is nothing to put back.
        if (!levels.empty()) {
            u.nvertex = nvertex;
            for (int32_t i = 0; i < nvertex; ++i) u.vertex[i].level = levels[i];
        }
        return 0;
    }
}
