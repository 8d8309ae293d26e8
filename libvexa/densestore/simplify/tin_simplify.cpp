// Levels of detail of a TIN tile by the quadric simplifier: level 0 is the
// tile's mesh within the project's triangle budget, each further level a
// simplification of the one before to a quarter of its triangles. Every
// level is made of the tile's own vertices at their stored positions; the
// simplifier's moved positions only steer which edges collapse.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "densestore/tilefile/tile_file.h"
#include "quadric_simplify.h"
#include "vexa/tinstore.h"

using varelto::densestore::Simplify;

namespace {

constexpr int32_t kMinTriangles = 256;  // tiles of at most this many keep their mesh
constexpr int32_t kDefaultBudget = 65000;
constexpr double kAggressiveness = 7;

// A triangle the levels are built from: level 0, three distinct corners
// that are stored, live vertices.
bool level0_usable(const tile_t &t, const tri_t &r)
{
    if (r.level != 0) return false;
    for (int32_t id : {r.va, r.vb, r.vc})
        if (id < 1 || id > t.nvertex || t.vertex[id - 1].level < 0) return false;
    return r.va != r.vb && r.vb != r.vc && r.va != r.vc;
}

// Positions are scaled so that the tile's box edge has length 1, which is
// what the simplifier's thresholds assume. A box without width falls back
// on the extent of the vertices.
double unit_scale(const tile_t &t)
{
    double edge = t.maxx - t.minx;
    if (!(edge > 0) || !std::isfinite(edge)) {
        edge = 0;
        for (int axis = 0; axis < 3; ++axis) {
            double lo = INFINITY, hi = -INFINITY;
            for (int32_t i = 0; i < t.nvertex; ++i) {
                const double v = axis == 0 ? t.vertex[i].x : axis == 1 ? t.vertex[i].y : t.vertex[i].z;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            if (hi > lo && std::isfinite(hi - lo)) edge = std::max(edge, hi - lo);
        }
    }
    return edge > 0 ? 1 / edge : 1;
}

void simplify_load_tile(const tile_t &t, Simplify &s)
{
    s.triangles.clear();
    s.vertices.clear();
    s.refs.clear();
    s.vertices.reserve(static_cast<size_t>(t.nvertex));
    s.triangles.reserve(static_cast<size_t>(t.ntri));
    for (int32_t i = 0; i < t.ntri; ++i) {
        const tri_t &r = t.tri[i];
        if (!level0_usable(t, r)) continue;
        Simplify::Triangle tri;
        tri.corners[0] = r.va - 1;
        tri.corners[1] = r.vb - 1;
        tri.corners[2] = r.vc - 1;
        s.triangles.push_back(tri);
    }
    const double scale = unit_scale(t);
    for (int32_t i = 0; i < t.nvertex; ++i) {
        const vertex_t &v = t.vertex[i];
        Simplify::Vertex sv;
        sv.id = i + 1;
        sv.pos = {(v.x - t.minx) * scale, (v.y - t.miny) * scale, (v.z - t.minz) * scale};
        sv.normal = {v.nx, v.ny, v.nz};
        s.vertices.push_back(sv);
    }
}

// The simplifier's current mesh as tile vertex ids.
std::vector<triple_t> level_triangles(const Simplify &s)
{
    std::vector<triple_t> out;
    out.reserve(s.triangles.size());
    for (const Simplify::Triangle &t : s.triangles) {
        const auto id = [&](int c) { return s.vertices[static_cast<size_t>(t.corners[c])].id; };
        out.push_back({id(0), id(1), id(2)});
    }
    return out;
}

// Appends a level's triangles (room reserved by the caller) and raises the
// level of the vertices they use.
void simplify_store_level(vexa_t *ctx, int32_t tile, int32_t level, const std::vector<triple_t> &tris)
{
    tile_t &t = ctx->tile[tile];
    for (const triple_t &c : tris) {
        tri_t r{0, level, c.a, c.b, c.c};
        vexa_insert_tri(ctx, tile, &r);
        for (int32_t id : {c.a, c.b, c.c}) t.vertex[id - 1].level = std::max(t.vertex[id - 1].level, level);
    }
}

int32_t build_levels(vexa_t *ctx, int32_t tile)
{
    tile_t &t = ctx->tile[tile];
    int64_t level0 = 0;
    for (int32_t i = 0; i < t.ntri; ++i) level0 += level0_usable(t, t.tri[i]);
    if (level0 <= kMinTriangles) return 0;
    const int64_t budget = ctx->tincfg.trinum < 1 ? kDefaultBudget : ctx->tincfg.trinum;

    // Everything is computed before the tile changes, so that running out
    // of memory leaves it as it was.
    Simplify s;
    simplify_load_tile(t, s);
    const bool rebuild0 = budget < level0;
    std::vector<std::vector<triple_t>> levels;
    if (rebuild0) {
        s.simplify_mesh(budget, kAggressiveness, false);
        levels.push_back(level_triangles(s));
    }
    int64_t count = rebuild0 ? static_cast<int64_t>(levels[0].size()) : level0;
    for (int32_t level = 1; level <= ctx->tincfg.loddepth; ++level) {
        count /= 4;
        s.simplify_mesh(count, kAggressiveness, false);
        levels.push_back(level_triangles(s));
    }
    s = Simplify();

    int64_t total = rebuild0 ? 0 : level0;
    for (const auto &l : levels) total += static_cast<int64_t>(l.size());
    if (total > INT32_MAX || !vexa_reserve_tri(ctx, tile, static_cast<int32_t>(std::max<int64_t>(total, t.ntri))))
        throw std::bad_alloc();

    // Keep the usable level-0 triangles (none when level 0 is rebuilt);
    // the levels above 0, and triangles with unknown or repeated corners,
    // go. Vertex levels start again from 0.
    int32_t kept = 0;
    if (!rebuild0)
        for (int32_t i = 0; i < t.ntri; ++i)
            if (level0_usable(t, t.tri[i])) t.tri[kept++] = t.tri[i];
    t.ntri = kept;
    for (int32_t i = 0; i < t.nvertex; ++i)
        if (t.vertex[i].level > 0) t.vertex[i].level = 0;

    int32_t level = rebuild0 ? 0 : 1;
    for (const auto &l : levels) simplify_store_level(ctx, tile, level++, l);
    vexa_tin_sort(ctx, tile);
    return 1;
}

}  // namespace

extern "C" {

int32_t vexa_tin_simplify(vexa_t *ctx, int32_t tile)
{
    if (!varelto::densestore::valid_tile(ctx, tile)) return 0;
    const tile_t &t = ctx->tile[tile];
    if (t.ntri < 1 || !t.tri || t.nvertex < 1 || !t.vertex) return 0;
    try {
        return build_levels(ctx, tile);
    } catch (const std::exception &) {
        std::fprintf(stderr, "vexa_tin_simplify: tile %d: out of memory, tile unchanged\n", tile);
        std::fflush(stderr);
        return 0;
    }
}

}  // extern "C"
