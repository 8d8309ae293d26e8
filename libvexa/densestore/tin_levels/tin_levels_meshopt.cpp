// Levels of detail of a TIN tile by meshoptimizer: level L is simplified from
// level L - 1 and appended to the same triangle array, sharing the vertices.

#include <meshoptimizer.h>

#include <array>
#include <cmath>
#include <new>
#include <vector>

#include "densestore/tin_border/tin_border.h"
#include "tin_levels.h"

using namespace varelto::densestore;

namespace varelto::densestore {

// Builds coarser levels by feeding the triangles of one level to meshoptimizer and appending the
// result to the tile with the next level number. The entry point checks the tile, runs the build,
// then sorts the triangles whether or not the build was cut short. Triangles use 1-based ids in
// the tile and 0-based indices in the simplifier, and are converted on the way in and out. Every
// level shares the original vertices.
size_t tin_level_target(size_t n, int level)
{
    const size_t scaled = static_cast<size_t>(std::floor(static_cast<double>(n) * std::pow(0.5, level)));
    // Whole triangles only: 30 indices at level 2 give 7, lowered to 6; 6 indices give 1, lowered
    // to 0 and raised to 3.
    const size_t target = scaled / 3 * 3;
    return target < 3 ? 3 : target;
}

}  // namespace varelto::densestore

namespace {

int32_t build_levels(vexa_t *ctx, int32_t index)
{
    tile_t &t = ctx->tile[index];
    const int32_t nvertex = t.nvertex;
    std::vector<float> positions(3 * static_cast<size_t>(nvertex));
    for (int32_t i = 0; i < nvertex; ++i) {
        positions[3 * i] = static_cast<float>(t.vertex[i].x);
        positions[3 * i + 1] = static_cast<float>(t.vertex[i].y);
        positions[3 * i + 2] = static_cast<float>(t.vertex[i].z);
    }
    const auto valid = [nvertex](const tri_t &r) {
        // Repeated corners are rejected as well as ids out of range, so the simplifier gets only
        // triangles with three distinct vertices.
        return r.va >= 1 && r.vb >= 1 && r.vc >= 1 && r.va <= nvertex && r.vb <= nvertex && r.vc <= nvertex &&
               r.va != r.vb && r.vb != r.vc && r.va != r.vc;
    };
    std::vector<unsigned int> input, dest;
    for (int32_t level = 1; level <= ctx->tincfg.loddepth; ++level) {
        tile_t &tile = ctx->tile[index];
        input.clear();
        for (int32_t i = 0; i < tile.ntri; ++i) {
            const tri_t &r = tile.tri[i];
            if (r.level != level - 1 || !valid(r)) continue;
            input.insert(input.end(), {unsigned(r.va - 1), unsigned(r.vb - 1), unsigned(r.vc - 1)});
        }
        // If the level below has no usable triangle, the input is every valid triangle of the
        // tile, whatever its level.
        if (input.empty())
            for (int32_t i = 0; i < tile.ntri; ++i) {
                const tri_t &r = tile.tri[i];
                if (!valid(r)) continue;
                input.insert(input.end(), {unsigned(r.va - 1), unsigned(r.vb - 1), unsigned(r.vc - 1)});
            }
        if (input.size() < 3) break;
        const size_t n = input.size();
        // n already counts the level below: 1200 indices at level 1 aim for 600, and 600 at level
        // 2 aim for 150.
        const size_t target = tin_level_target(n, level);
        // Happens only for a single triangle, where n and the target are both 3; no triangles are
        // added for this level.
        if (target >= n) continue;
        // Sized for the input, not the target, as the simplifier may write up to n indices.
        dest.resize(n);
        float error = 0;
        // The stride of 12 bytes is three packed floats. The error limit can stop the collapse
        // early, so m may stay above the target.
        const size_t m = meshopt_simplify(dest.data(), input.data(), n, positions.data(), static_cast<size_t>(nvertex),
                                          12, target, 0.01f, 0, &error);
        const size_t r = m / 3;
        if (r == 0) break;
        // Reserves for the whole array, old triangles included; the sum is taken in 64 bits so
        // that it cannot overflow.
        if (static_cast<int64_t>(tile.ntri) + static_cast<int64_t>(r) <= INT32_MAX)
            vexa_reserve_tri(ctx, index, tile.ntri + static_cast<int32_t>(r));
        std::vector<std::array<int32_t, 3>> made;
        made.reserve(r);
        for (size_t k = 0; k < r; ++k) {
            const unsigned a = dest[3 * k], b = dest[3 * k + 1], c = dest[3 * k + 2];
            if (a == b || b == c || a == c || a == 0xffffffffu || b == 0xffffffffu || c == 0xffffffffu) continue;
            if (a >= unsigned(nvertex) || b >= unsigned(nvertex) || c >= unsigned(nvertex)) continue;
            const tile_t &u = ctx->tile[index];
            if (tin_is_degenerate(u.vertex[a], u.vertex[b], u.vertex[c])) continue;
            made.push_back({int32_t(a), int32_t(b), int32_t(c)});
        }
        // The simplifier's collapses may fold the surface onto itself or
        // join it at an edge or corner: such triangles are left out, so the
        // level stays a polygon mesh without self-intersections.
        const std::vector<char> keep = tin_sound_level(&ctx->tile[index], made);
        // keep runs parallel to made, one flag per candidate.
        for (size_t k = 0; k < made.size(); ++k) {
            if (!keep[k]) continue;
            const auto [a, b, c] = made[k];
            tri_t tri{0, level, a + 1, b + 1, c + 1};
            if (vexa_insert_tri(ctx, index, &tri) <= 0) continue;
            tile_t &u = ctx->tile[index];
            // A vertex carries the highest level among the inserted triangles that use it; a
            // failed insert leaves it unchanged.
            for (int32_t v : {a, b, c})
                if (u.vertex[v].level < level) u.vertex[v].level = level;
        }
    }
    return 0;
}

}  // namespace

int32_t vexa_tin_simplify_meshopt(vexa_t *ctx, int32_t tile)
{
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return 0;
    tile_t &t = ctx->tile[tile];
    if (t.ntri < 1 || t.nvertex < 1 || !t.tri || !t.vertex) return 0;
    try {
        build_levels(ctx, tile);
    } catch (...) {
        // Out of memory: keep the levels built so far.
    }
    vexa_tin_sort(ctx, tile);
    // The count covers all levels, not just the new ones.
    return ctx->tile[tile].ntri;
}
