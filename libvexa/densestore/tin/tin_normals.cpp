// Vertex normals of a tile's TIN: each corner of every triangle adds the
// unit normal of its triangle weighted by the sine of its corner angle.
// The sums run per vertex over its corners in triangle order, so the result
// is the same on every run whatever the number of threads.

#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "densestore/tilefile/tile_file.h"

using namespace varelto::densestore;

namespace {

constexpr double kTiny = 2.220446049250313e-16;  // 2^-52

// The contribution of the corner at `s` with the next corner `n` and the one
// after it `p` (winding order): (e2 x e1) / (|e1| |e2|), e1 = n - s, e2 = p - s.
void corner_normal(const vertex_t &s, const vertex_t &n, const vertex_t &p, double out[3])
{
    const double e1[3] = {n.x - s.x, n.y - s.y, n.z - s.z};
    const double e2[3] = {p.x - s.x, p.y - s.y, p.z - s.z};
    const double l1 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
    const double l2 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
    out[0] = out[1] = out[2] = 0;
    if (!(l1 * l2 > kTiny)) return;
    const double d = std::sqrt(l1) * std::sqrt(l2);
    out[0] = (e2[1] * e1[2] - e2[2] * e1[1]) / d;
    out[1] = (e2[2] * e1[0] - e2[0] * e1[2]) / d;
    out[2] = (e2[0] * e1[1] - e2[1] * e1[0]) / d;
}

void compute_normals(tile_t &t)
{
    const int32_t nv = t.vertex ? t.nvertex : 0;
    const int32_t nt = t.tri ? t.ntri : 0;
    for (int32_t i = 0; i < nv; ++i) t.vertex[i].nx = t.vertex[i].ny = t.vertex[i].nz = 0;
    if (nv == 0) return;

    // The corners of every vertex in triangle order (counting sort); a
    // triangle naming a vertex outside the tile adds nothing.
    auto valid = [nv](int32_t id) { return id >= 1 && id <= nv; };
    std::vector<int64_t> first(static_cast<size_t>(nv) + 1, 0);
    for (int32_t i = 0; i < nt; ++i) {
        const tri_t &r = t.tri[i];
        if (!valid(r.va) || !valid(r.vb) || !valid(r.vc)) continue;
        ++first[static_cast<size_t>(r.va)];
        ++first[static_cast<size_t>(r.vb)];
        ++first[static_cast<size_t>(r.vc)];
    }
    for (size_t v = 1; v <= static_cast<size_t>(nv); ++v) first[v] += first[v - 1];
    std::vector<int64_t> corners(static_cast<size_t>(first[static_cast<size_t>(nv)]));
    std::vector<int64_t> fill(first.begin(), first.end() - 1);
    for (int32_t i = 0; i < nt; ++i) {
        const tri_t &r = t.tri[i];
        if (!valid(r.va) || !valid(r.vb) || !valid(r.vc)) continue;
        corners[static_cast<size_t>(fill[static_cast<size_t>(r.va - 1)]++)] = int64_t{i} * 3;
        corners[static_cast<size_t>(fill[static_cast<size_t>(r.vb - 1)]++)] = int64_t{i} * 3 + 1;
        corners[static_cast<size_t>(fill[static_cast<size_t>(r.vc - 1)]++)] = int64_t{i} * 3 + 2;
    }

    vertex_t *vert = t.vertex;
    const tri_t *tri = t.tri;
#pragma omp parallel for schedule(dynamic, 4096)
    for (int32_t v = 0; v < nv; ++v) {
        double sum[3] = {0, 0, 0};
        for (int64_t k = first[static_cast<size_t>(v)]; k < first[static_cast<size_t>(v) + 1]; ++k) {
            const int64_t c = corners[static_cast<size_t>(k)];
            const tri_t &r = tri[c / 3];
            const int32_t ids[3] = {r.va, r.vb, r.vc};
            const int j = static_cast<int>(c % 3);
            double add[3];
            corner_normal(vert[ids[j] - 1], vert[ids[(j + 1) % 3] - 1], vert[ids[(j + 2) % 3] - 1], add);
            sum[0] += add[0];
            sum[1] += add[1];
            sum[2] += add[2];
        }
        const double len2 = sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2];
        vertex_t &out = vert[v];
        if (len2 > kTiny) {
            const double len = std::sqrt(len2);
            out.nx = sum[0] / len;
            out.ny = sum[1] / len;
            out.nz = sum[2] / len;
        }
    }
}

}  // namespace

extern "C" void vexa_tin_cal_normal(vexa_t *ctx, int32_t tile)
{
    if (!valid_tile(ctx, tile)) return;
    try {
        compute_normals(ctx->tile[tile]);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "vexa_tin_cal_normal: out of memory for tile %d; normals left at 0\n", tile);
        std::fflush(stderr);
    }
}
