// Curtains between the levels of detail of a TIN tile: every border edge of
// level L on a box face gets two level-L triangles hanging from it to the
// nearest points of the level-(L + 1) border on the same face, turned as the
// level's own triangle along that edge so that the level stays orientable.
// Curtains that would break the level as a polygon mesh (a curtain folding
// over its neighbour on the face, or meeting the level's surface) are left
// out.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <unordered_map>
#include <vector>

#include "densestore/tin_border/tin_border.h"
#include "tin_levels.h"
#include "tin_skirts.h"

namespace varelto::densestore {

// Each step multiplies, then xors in the next int, so the order of the four ints matters. Adding 1
// to the first two keeps level 0 and side 0 from contributing a zero; {0, 1, 2, 3} starts at 1 *
// 16777619 and then xors 2, 2 and 3.
size_t LodSkirtKeyHash::operator()(const int32_t k[4]) const
{
    uint64_t h = (static_cast<uint64_t>(static_cast<int64_t>(k[0])) + 1) * 16777619ull;
    h ^= static_cast<uint64_t>(static_cast<int64_t>(k[1])) + 1;
    h *= 16777619ull;
    h ^= static_cast<uint64_t>(static_cast<int64_t>(k[2]));
    h *= 16777619ull;
    h ^= static_cast<uint64_t>(static_cast<int64_t>(k[3]));
    return static_cast<size_t>(h);
}

void tin_skirt_clamps(double res, int32_t unit, double longest_side, double &clamp_lo, double &clamp_hi)
{
    const double T = res > 0 && unit > 0 ? unit * res : longest_side;
    clamp_lo = std::max(4 * res, 1e-4 * T);
    clamp_hi = std::max(0.02 * T, clamp_lo);
}

// Sides are numbered two per axis, minimum first, so side 3 is maxy. Both ends must lie within tol
// of the same plane. An edge running along a box edge matches two sides and is recorded on each.
int tin_classify_edge_sides(const tile_t &tile, const vertex_t &a, const vertex_t &b, double tol, int sides[6])
{
    const double bounds[6] = {tile.minx, tile.maxx, tile.miny, tile.maxy, tile.minz, tile.maxz};
    int n = 0;
    for (int s = 0; s < 6; ++s) {
        const int axis = s / 2;
        const double ca = axis == 0 ? a.x : axis == 1 ? a.y : a.z;
        const double cb = axis == 0 ? b.x : axis == 1 ? b.y : b.z;
        if (std::fabs(ca - bounds[s]) <= tol && std::fabs(cb - bounds[s]) <= tol) sides[n++] = s;
    }
    return n;
}

LodSkirtBuilder::LodSkirtBuilder(vexa_t *ctx, int32_t index) : ctx_(ctx), index_(index)
{
    const tile_t &t = ctx->tile[index];
    // Vertex count before any curtain exists. Later on, an id above n_ marks a curtain vertex, so
    // this must be read before the first insertion.
    n_ = t.nvertex;
    tol_ = tin_tile_tolerance(&t);
    for (int32_t i = 0; i < t.ntri; ++i) maxlevel_ = std::max(maxlevel_, t.tri[i].level);
    const double longest = std::max({t.maxx - t.minx, t.maxy - t.miny, t.maxz - t.minz});
    tin_skirt_clamps(ctx->res, ctx->unit, longest, clamp_lo_, clamp_hi_);
}

// Counts how many triangles of a level use each edge lying on a box face. A count of 1 makes it a
// border edge there; an edge shared by two triangles of the level is interior and gets no curtain.
void LodSkirtBuilder::collect_border()
{
    const tile_t &t = ctx_->tile[index_];
    edges_.reserve(static_cast<size_t>(t.ntri));
    for (int32_t i = 0; i < t.ntri; ++i) {
        const tri_t &r = t.tri[i];
        if (r.level < 0) continue;
        const int32_t c[3] = {r.va, r.vb, r.vc};
        for (int e = 0; e < 3; ++e) {
            const int32_t a = c[e], b = c[(e + 1) % 3];
            if (a < 1 || b < 1 || a > t.nvertex || b > t.nvertex || a == b) continue;
            int sides[6];
            const int ns = tin_classify_edge_sides(t, t.vertex[a - 1], t.vertex[b - 1], tol_, sides);
            for (int k = 0; k < ns; ++k) {
                // The key holds the ids in sorted order so that both neighbours of an edge reach
                // the same entry, whichever way they run it.
                LodSkirtEdge &edge = edges_[LodSkirtKey{r.level, sides[k], std::min(a, b), std::max(a, b)}];
                // Keeps the direction of the first use. For a border edge that is its only
                // triangle's direction, from which run() derives the winding of the curtain.
                if (edge.count == 0) {
                    edge.a = a;
                    edge.b = b;
                }
                ++edge.count;
            }
        }
    }
    // Counts the border edges ending at each vertex, per level and side. A simple border line
    // gives 2 at its inner vertices; more than 2 means several lines meet there, which run()
    // treats separately.
    for (const auto &[key, edge] : edges_) {
        if (edge.count != 1) continue;
        ++border_count_[vertex_word(key.k[0], key.k[1], edge.a)];
        ++border_count_[vertex_word(key.k[0], key.k[1], edge.b)];
    }
}

uint64_t LodSkirtBuilder::vertex_word(int32_t level, int32_t side, int32_t id)
{
    // Level from bit 56, side from bit 52, id below: level 1, side 2, id 5 gives
    // 0x0120000000000005. Negative levels never get here because collect_border() skips them.
    return (static_cast<uint64_t>(level) << 56) + (static_cast<uint64_t>(side) << 52) + static_cast<uint64_t>(id);
}

// Finds the point nearest to v on the next level's border on the same side by scanning all edges.
// Fails for the top level, when that border is absent on this side, or when it is too far away.
bool LodSkirtBuilder::make_curtain_vertex(int32_t level, int32_t side, int32_t v, vertex_t &out)
{
    if (v < 1 || v > n_ || level + 1 > maxlevel_) return false;
    const tile_t &t = ctx_->tile[index_];
    const vertex_t &p = t.vertex[v - 1];
    double best = std::numeric_limits<double>::infinity(), bx = 0, by = 0, bz = 0;
    bool found = false;
    for (const auto &[key, edge] : edges_) {
        if (edge.count != 1 || key.k[0] != level + 1 || key.k[1] != side) continue;
        if (edge.a < 1 || edge.b < 1 || edge.a > n_ || edge.b > n_) continue;
        const vertex_t &a = t.vertex[edge.a - 1], &b = t.vertex[edge.b - 1];
        const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
        const double len2 = dx * dx + dy * dy + dz * dz;
        // Skips edges of almost no length, which would make the division below meaningless;
        // written as a negation, the test also drops NaN.
        if (!(len2 > 1e-20)) continue;
        // Projects p onto the edge's line and clamps to its ends. For an edge from y = 1 to y = 5
        // at constant x and z and p at y = 2, s = 1 * 4 / 16 = 0.25, which puts the foot at y = 2.
        double s = ((p.x - a.x) * dx + (p.y - a.y) * dy + (p.z - a.z) * dz) / len2;
        s = std::clamp(s, 0.0, 1.0);
        const double qx = a.x + s * dx, qy = a.y + s * dy, qz = a.z + s * dz;
        const double d2 = (qx - p.x) * (qx - p.x) + (qy - p.y) * (qy - p.y) + (qz - p.z) * (qz - p.z);
        if (d2 < best) {
            best = d2;
            bx = qx;
            by = qy;
            bz = qz;
            found = true;
        }
    }
    if (!found) return false;
    const double dist = std::sqrt(best);
    // Leaves the border edge without a curtain where the levels are too far apart: with hi 0.8192
    // a gap of 0.5 passes and 0.9 does not.
    if (dist > clamp_hi_) return false;
    // Starts from a copy of the border vertex so that its other attributes carry over. The new
    // vertex takes the level the curtain hangs from, not the one it reaches down to.
    out = p;
    out.id = 0;
    out.level = level;
    out.x = bx;
    out.y = by;
    out.z = bz;
    // The border may lie up to tol off the face, so the coordinate across the face is set to the
    // exact plane. The depth was measured before this shift.
    const double bounds[6] = {t.minx, t.maxx, t.miny, t.maxy, t.minz, t.maxz};
    (side / 2 == 0 ? out.x : side / 2 == 1 ? out.y : out.z) = bounds[side];
    depth_lo_ = std::min(depth_lo_, dist);
    depth_hi_ = std::max(depth_hi_, dist);
    return true;
}

// Only queues the triangle; the tile's triangles stay unchanged until insert_sound_curtains().
// Slivers are counted as rejected, while invalid or repeated ids are refused without being
// counted.
bool LodSkirtBuilder::add_curtain_triangle(int32_t level, int32_t a, int32_t b, int32_t c)
{
    const tile_t &t = ctx_->tile[index_];
    if (a <= 0 || b <= 0 || c <= 0 || a > t.nvertex || b > t.nvertex || c > t.nvertex || a == b || b == c || a == c)
        return false;
    if (tin_is_degenerate(t.vertex[a - 1], t.vertex[b - 1], t.vertex[c - 1])) {
        ++rejected_;
        return false;
    }
    pending_.push_back({level, a, b, c});
    return true;
}

void LodSkirtBuilder::insert_sound_curtains()
{
    // Groups the queue by level, since each level is checked on its own. The stable sort keeps the
    // queued order within a level.
    std::stable_sort(pending_.begin(), pending_.end(), [](const std::array<int32_t, 4> &p, const std::array<int32_t, 4> &q) { return p[0] < q[0]; });
    std::vector<std::array<int32_t, 3>> tris;
    for (size_t first = 0; first < pending_.size();) {
        const int32_t level = pending_[first][0];
        size_t last = first;
        while (last < pending_.size() && pending_[last][0] == level) ++last;
        // The level's own triangles first: they stay, curtains are added to
        // them while the level remains a polygon mesh without
        // self-intersections. Curtains lie within tol of a box face and the
        // level within tol of the box, so only the level's triangles with a
        // corner that near a face can meet a curtain; they hold every
        // triangle around the border vertices the curtains hang from.
        const tile_t &t = ctx_->tile[index_];
        const double bounds[6] = {t.minx, t.maxx, t.miny, t.maxy, t.minz, t.maxz};
        const auto near_face = [&](int32_t id) {
            const vertex_t &v = t.vertex[id - 1];
            const double c[3] = {v.x, v.y, v.z};
            for (int side = 0; side < 6; ++side)
                if (std::fabs(c[side / 2] - bounds[side]) <= 2 * tol_) return true;
            return false;
        };
        tris.clear();
        for (int32_t i = 0; i < t.ntri; ++i) {
            const tri_t &r = t.tri[i];
            // The level test also keeps out curtains already inserted for earlier groups. Ids
            // start at 1 in the tile but at 0 in the list for tin_sound_level, hence the
            // subtraction.
            if (r.level == level && r.va >= 1 && r.vb >= 1 && r.vc >= 1 && r.va <= t.nvertex &&
                r.vb <= t.nvertex && r.vc <= t.nvertex && (near_face(r.va) || near_face(r.vb) || near_face(r.vc)))
                tris.push_back({r.va - 1, r.vb - 1, r.vc - 1});
        }
        const size_t own = tris.size();
        for (size_t k = first; k < last; ++k)
            tris.push_back({pending_[k][1] - 1, pending_[k][2] - 1, pending_[k][3] - 1});
        const std::vector<char> keep = tin_sound_level(&ctx_->tile[index_], tris, own);
        for (size_t k = first; k < last; ++k) {
            // The flags follow the order of tris, own triangles first: with own = 100 and first =
            // 4, the curtain at k = 6 has flag 102.
            if (!keep[own + (k - first)]) {
                ++unsound_;
                continue;
            }
            tri_t tri{0, level, pending_[k][1], pending_[k][2], pending_[k][3]};
            if (vexa_insert_tri(ctx_, index_, &tri) > 0) ++added_;
        }
        first = last;
    }
    pending_.clear();
}

// Returns the curtain vertex for v, making it on first request, or 0 on failure. With partner 0,
// the two border edges meeting at v share one vertex, so their curtains join without a crack; a
// non-zero partner gives each edge its own.
int32_t LodSkirtBuilder::curtain_vertex(int32_t level, int32_t side, int32_t v, int32_t partner,
                                        int32_t nviews_before)
{
    const LodSkirtKey key{level, side, v, partner};
    const auto hit = curtains_.find(key);
    if (hit != curtains_.end()) return hit->second;
    vertex_t made;
    if (!make_curtain_vertex(level, side, v, made)) return 0;
    const int32_t id = vexa_insert_vertex(ctx_, index_, &made);
    if (id <= 0) return 0;
    // Gives the new vertex the same views as v. The bound is the view count from before any
    // curtain, so appended copies are not scanned again, and w is a copy so that v keeps its own
    // views.
    for (int32_t i = 0; i < nviews_before; ++i) {
        vexa_vertex_view_t w = ctx_->tile[index_].vertex_view[i];
        if (w.vertex_id != v) continue;
        w.vertex_id = id;
        vexa_insert_vertex_view(ctx_, index_, &w);
    }
    curtains_.emplace(key, id);
    return id;
}

// The order matters: borders are collected from the original mesh, curtains are queued, then
// checked and inserted, and the sort comes last because it renumbers the vertices that n_ and the
// stored ids refer to.
int32_t LodSkirtBuilder::run()
{
    collect_border();
    const int32_t nviews = ctx_->tile[index_].vertex_view ? ctx_->tile[index_].nvertex_view : 0;
    for (const auto &[key, edge] : edges_) {
        if (edge.count != 1) continue;
        const int32_t level = key.k[0], side = key.k[1], a = edge.a, b = edge.b;
        const auto count = [&](int32_t v) {
            const auto it = border_count_.find(vertex_word(level, side, v));
            return it == border_count_.end() ? 0 : it->second;
        };
        // Where more than two border edges meet at a vertex, the other end of the edge becomes
        // part of the key, so the curtains there do not all hang on one shared lower vertex.
        const int32_t pa = count(a) > 2 ? b : 0, pb = count(b) > 2 ? a : 0;
        const int32_t A = curtain_vertex(level, side, a, pa, nviews);
        const int32_t B = curtain_vertex(level, side, b, pb, nviews);
        // A equals B when both ends have the same nearest point vertex; there is no quad to build
        // then.
        if (A > 0 && B > 0 && A != B && a != b) {
            // The quad a, b, B, A runs against the border edge a -> b, as
            // the level's triangle on the other side of that edge would.
            // Where b lies on the next level's border (B at b) the quad is
            // the triangle a, b, A: split it along b-A so the border edge
            // a-b itself gets its curtain triangle.
            const vertex_t *v = ctx_->tile[index_].vertex;
            // Both splits contain the edge b -> a, opposite to the border edge, and run their
            // shared diagonal in opposite directions, so the winding stays consistent either way.
            if (tin_is_degenerate(v[a - 1], v[b - 1], v[B - 1]) && !tin_is_degenerate(v[a - 1], v[b - 1], v[A - 1])) {
                add_curtain_triangle(level, a, A, b);
                add_curtain_triangle(level, b, A, B);
            } else {
                add_curtain_triangle(level, a, B, b);
                add_curtain_triangle(level, a, A, B);
            }
        }
    }

    insert_sound_curtains();

    // Diagnostics: edges with a curtain vertex, used once (open) or more
    // than twice (non-manifold) within their level.
    std::unordered_map<uint64_t, uint8_t> uses;
    const tile_t &t = ctx_->tile[index_];
    for (int32_t i = 0; i < t.ntri; ++i) {
        const tri_t &r = t.tri[i];
        const int32_t c[3] = {r.va, r.vb, r.vc};
        for (int e = 0; e < 3; ++e) {
            const int32_t a = c[e], b = c[(e + 1) % 3];
            // Only edges touching a curtain vertex are of interest, so those between two original
            // vertices are passed over.
            if (a <= n_ && b <= n_) continue;
            const uint64_t lo = static_cast<uint64_t>(std::min(a, b)) & 0xfffffffull,
                           hi = static_cast<uint64_t>(std::max(a, b)) & 0xfffffffull;
            uint8_t &u = uses[(static_cast<uint64_t>(r.level) << 56) + (lo << 28) + hi];
            // Stops at 255 so that the 8-bit counter cannot wrap round and make a heavily used
            // edge look open.
            if (u < 255) ++u;
        }
    }
    int open = 0, nonmanifold = 0;
    for (const auto &[key, n] : uses) {
        // Some open edges are normal: the lower edge A-B of a curtain meets the next level by
        // position only, not through shared triangles of its own level.
        if (n == 1) ++open;
        if (n > 2) ++nonmanifold;
    }
    if (added_ > 0) vexa_tin_sort(ctx_, index_);
    const size_t made = curtains_.size();
    std::fprintf(stderr,
                 "LOD curtains: tile=%d boundary_edges=%zu transition_vertices=%zu skirt_triangles=%d "
                 "curtain_vertices=%zu curtain_triangles=%d corner_triangles=%d rejected_degenerate=%d "
                 "open_edges=%d nonmanifold_edges=%d depth=[%.6g,%.6g] clamp=[%.6g,%.6g]\n",
                 index_ + 1, edges_.size(), made, 0, made, added_, 0, rejected_, open, nonmanifold,
                 made ? depth_lo_ : 0.0, made ? depth_hi_ : 0.0, clamp_lo_, clamp_hi_);
    return added_;
}

}  // namespace varelto::densestore

// Returns the number of curtain triangles added. 0 covers an invalid index, an empty tile, a tile
// with nothing to close and a failed allocation alike.
int32_t vexa_tin_add_lod_skirts(vexa_t *ctx, int32_t tile)
{
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return 0;
    const tile_t &t = ctx->tile[tile];
    if (t.nvertex <= 0 || t.ntri <= 0 || !t.vertex || !t.tri) return 0;
    try {
        varelto::densestore::LodSkirtBuilder builder(ctx, tile);
        return builder.run();
    } catch (const std::bad_alloc &) {
        return 0;
    }
}
