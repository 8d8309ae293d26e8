// The true orthophoto: every cell of a north-up or rotated grid takes the
// colour of the highest textured surface above its grid point, rendered
// tile by tile from the textured-mesh store through a depth buffer.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dem.h"

namespace {

// One grid cell of the depth buffer. `filled` says whether a surface was
// drawn: a height of 0 is an ordinary height (projects in a local frame
// have surfaces there).
struct DepthCell {
    double z = 0;
    int32_t texture = 0;  // 1-based over the materials of all tiles
    float u = 0, v = 0;
    bool filled = false;
};

struct Rotation {
    double cos, sin;
    double u(double x, double y) const { return x * cos + y * sin; }
    double w(double x, double y) const { return y * cos - x * sin; }
};

// Draws tile t's textured triangles into the depth buffer; the tile's
// materials are numbered from base + 1.
void draw_tile(const tile_t &tile, const tdom_t &out, const Rotation &rot, double u0, double w0, double cell,
               int32_t base, std::vector<DepthCell> &depth)
{
    const int nv = tile.ntexvert;
    std::vector<double> gc(static_cast<size_t>(nv)), gr(static_cast<size_t>(nv));
    for (int i = 0; i < nv; ++i) {
        const vertex_t &p = tile.texvert[i];
        gc[i] = (rot.u(p.x, p.y) - u0) / cell;
        gr[i] = (w0 - rot.w(p.x, p.y)) / cell;
    }
    auto material_index = [&](int32_t id) {
        for (int k = 0; k < tile.nmat; ++k)
            if (tile.mat[k].id == id) return k;
        return -1;
    };
    auto coord = [&](int32_t id) -> const vexa_tex_t * {
        return id >= 1 && id <= tile.ntex ? &tile.tex[id - 1] : nullptr;
    };
    for (int f = 0; f < tile.ntextri; ++f) {
        const vexa_textri_t &tri = tile.textri[f];
        if (tri.level < 0) continue;
        const int32_t ids[3] = {tri.va, tri.vb, tri.vc};
        if (ids[0] < 1 || ids[1] < 1 || ids[2] < 1 || ids[0] > nv || ids[1] > nv || ids[2] > nv) continue;
        const vexa_tex_t *tc[3] = {coord(tri.ta), coord(tri.tb), coord(tri.tc)};
        const int mat = material_index(tri.material);
        if (!tc[0] || !tc[1] || !tc[2] || mat < 0) continue;
        const int o = ids[0] - 1, m = ids[1] - 1, n = ids[2] - 1;
        const double e1c = gc[m] - gc[o], e1r = gr[m] - gr[o], e2c = gc[n] - gc[o], e2r = gr[n] - gr[o];
        const double d11 = e1c * e1c + e1r * e1r, d22 = e2c * e2c + e2r * e2r, d12 = e1c * e2c + e1r * e2r;
        const double det = d11 * d22 - d12 * d12;
        if (!(det > 0)) continue;  // a degenerate triangle covers no grid point
        const double k = 1.0 / det;
        const int c0 = std::max(0, static_cast<int>(std::trunc(std::min({gc[o], gc[m], gc[n]})))),
                  c1 = std::min(out.width - 1, static_cast<int>(std::trunc(std::max({gc[o], gc[m], gc[n]}))) + 1),
                  r0 = std::max(0, static_cast<int>(std::trunc(std::min({gr[o], gr[m], gr[n]})))),
                  r1 = std::min(out.height - 1, static_cast<int>(std::trunc(std::max({gr[o], gr[m], gr[n]}))) + 1);
        const double zo = tile.texvert[o].z, zm = tile.texvert[m].z, zn = tile.texvert[n].z;
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) {
                const double pc = c - gc[o], pr = r - gr[o];
                const double q1 = pc * e1c + pr * e1r, q2 = pc * e2c + pr * e2r;
                const double gamma = (d11 * q2 - q1 * d12) * k, beta = (d22 * q1 - q2 * d12) * k;
                if (gamma < 0 || gamma > 1 || beta < 0 || beta > 1 || beta + gamma > 1) continue;
                const double z = zo + (zn - zo) * gamma + (zm - zo) * beta;
                DepthCell &d = depth[static_cast<size_t>(r) * out.width + c];
                if (d.filled && d.z >= z) continue;
                d.filled = true;
                d.z = z;
                d.u = static_cast<float>(tc[0]->u + (tc[2]->u - tc[0]->u) * gamma + (tc[1]->u - tc[0]->u) * beta);
                d.v = static_cast<float>(tc[0]->v + (tc[2]->v - tc[0]->v) * gamma + (tc[1]->v - tc[0]->v) * beta);
                d.texture = base + mat + 1;
            }
    }
}

// Colours the cells of material `number` bilinearly from its decoded image.
void colour_material(const vexa_mat_t &mat, int32_t number, const std::vector<DepthCell> &depth, uint8_t *pixels)
{
    int tw = 0, th = 0;
    uint8_t *img = nullptr;
    if (!mat.image || mat.image_size <= 0 ||
        vexa_load_tex(mat.image, mat.image_size, mat.image_kind, &tw, &th, &img) != 1 || !img)
        return;
    const size_t n = depth.size();
    for (size_t p = 0; p < n; ++p) {
        const DepthCell &d = depth[p];
        if (!d.filled || d.texture != number) continue;
        const double fu = tw * static_cast<double>(d.u), fv = th * static_cast<double>(d.v);
        const double L = std::trunc(fu), R = std::trunc(fv);
        // The last column and row have no right or lower neighbour to blend
        // with: such cells stay black.
        if (!(L >= 0 && L < tw - 1 && R >= 0 && R < th - 1)) continue;
        const double fx = fu - L, fy = fv - R;
        const uint8_t *p00 = img + (static_cast<size_t>(R) * tw + static_cast<size_t>(L)) * 3;
        const uint8_t *p10 = p00 + 3, *p01 = p00 + static_cast<size_t>(tw) * 3, *p11 = p01 + 3;
        for (int k = 0; k < 3; ++k)
            pixels[p * 3 + k] = static_cast<uint8_t>(
                std::trunc((1 - fx) * (1 - fy) * p00[k]) + std::trunc(fx * (1 - fy) * p10[k]) +
                std::trunc((1 - fx) * fy * p01[k]) + std::trunc(fx * fy * p11[k]));
    }
    std::free(img);
}

}  // namespace

extern "C" {

void vexa_init_tdom(tdom_t *t)
{
    if (t) std::memset(t, 0, sizeof *t);
}

void vexa_free_tdom(tdom_t *t)
{
    if (!t) return;
    safe_free(t->pixels);
    std::memset(t, 0, sizeof *t);
}

int vexa_gen_tdom(vexa_t *ctx, tdom_t *t, double cell, double angle)
{
    if (!ctx || !t || !ctx->tile || ctx->ntile < 1 || !(cell > 0) || !std::isfinite(angle)) return 0;
    const Rotation rot{std::cos(angle), std::sin(angle)};
    double umin = HUGE_VAL, umax = -HUGE_VAL, wmin = HUGE_VAL, wmax = -HUGE_VAL;
    for (int j = 0; j < ctx->ntile; ++j) {
        const tile_t &tile = ctx->tile[j];
        for (const auto &p : {std::pair{tile.minx, tile.miny}, std::pair{tile.maxx, tile.maxy}}) {
            const double u = rot.u(p.first, p.second), w = rot.w(p.first, p.second);
            umin = std::min(umin, u);
            umax = std::max(umax, u);
            wmin = std::min(wmin, w);
            wmax = std::max(wmax, w);
        }
    }
    tdom_t out{};
    out.affine[0] = cell * rot.cos;
    out.affine[1] = cell * rot.sin;
    out.affine[2] = cell * rot.sin;
    out.affine[3] = -cell * rot.cos;
    // The corner snaps to whole cells outwards (left, up), so that on a
    // north-up grid no part of the model's top row or, at negative
    // coordinates, its left column falls off the grid.
    out.x0 = std::floor((umin * rot.cos - wmax * rot.sin) / cell) * cell;
    out.y0 = std::ceil((umin * rot.sin + wmax * rot.cos) / cell) * cell;
    const double u0 = rot.u(out.x0, out.y0), w0 = rot.w(out.x0, out.y0);
    const double width = std::ceil((umax - u0) / cell), height = std::ceil((w0 - wmin) / cell);
    if (!(width >= 1 && height >= 1 && width * height * 3 < 2147483647.0)) return 0;
    out.width = static_cast<int32_t>(width);
    out.height = static_cast<int32_t>(height);
    const size_t cells = static_cast<size_t>(out.width) * out.height;
    std::vector<DepthCell> depth;
    try {
        depth.resize(cells);
    } catch (...) {
        return 0;
    }
    out.pixels = static_cast<uint8_t *>(safe_calloc(cells * 3, 1));
    if (!out.pixels) return 0;

    vexa_begin_import_tex(ctx);
    vexa_begin_prog(ctx, ctx->ntile * 2, "Generating tdom...");
    int32_t base = 0;
    for (int j = 0; j < ctx->ntile; ++j) {
        vexa_import_tex(ctx, j);
        const tile_t &tile = ctx->tile[j];
        draw_tile(tile, out, rot, u0, w0, cell, base, depth);
        vexa_step_prog(ctx, nullptr);
        for (int k = 0; k < tile.nmat; ++k) colour_material(tile.mat[k], base + k + 1, depth, out.pixels);
        base += tile.nmat;
        vexa_step_prog(ctx, nullptr);
        vexa_free_tex(ctx, j);
    }
    vexa_end_import_tex(ctx);
    vexa_end_prog(ctx);
    safe_free(t->pixels);
    *t = out;
    return 1;
}

}  // extern "C"
