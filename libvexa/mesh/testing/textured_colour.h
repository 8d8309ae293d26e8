// A stored texture's level-0 faces in world coordinates with their decoded
// pages, and their colour against ortho.tif: level-0 faces facing up on
// open ground, the texture's 3 x 3 mean at the centroid's texture coordinate
// against ortho.tif's 3 x 3 mean at the same (E, N) (colour_figures.h). The
// texture job benchmark and the road benchmark measure with it.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mesh/testing/colour_figures.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace varelto::mesh::test {

// A textured level-0 mesh in world coordinates: triangles with their page
// and per-corner texture coordinates (u right, v down, 0..1), and the pages.
struct TexturedMesh {
    struct Face {
        std::array<std::array<double, 3>, 3> x{};
        std::array<std::array<double, 2>, 3> uv{};
        int page = 0;
    };
    std::vector<Face> faces;
    std::vector<cv::Mat> pages;  // 8-bit BGR
};

// ortho.tif's bands (red, green, blue) and the true surface that tells open
// ground.
struct OrthoTruth {
    const truth::Surface &surface;
    const truth::Raster (&ortho)[3];
};

// ortho.tif's 3 x 3 mean at (E, N).
inline bool ortho_mean(const truth::Raster (&ortho)[3], double E, double N, Rgb &out)
{
    const auto &g = ortho[0].geotransform;
    const int w = ortho[0].width, h = ortho[0].height;
    const int cx = static_cast<int>(std::floor((E - g[0]) / g[1])), cy = static_cast<int>(std::floor((N - g[3]) / g[5]));
    if (cx < 1 || cy < 1 || cx >= w - 1 || cy >= h - 1) return false;
    out = {0, 0, 0};
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i)
            for (int b = 0; b < 3; ++b) out[b] += ortho[b].values[static_cast<size_t>(cy + j) * w + cx + i] / 9.0;
    return true;
}

// The colour figures of a textured mesh against ortho.tif over its faces
// facing up on open ground, ortho.tif read `shift` metres off.
inline Figures colour_figures(const OrthoTruth &truth, const TexturedMesh &m, std::array<double, 2> shift = {0, 0})
{
    std::vector<Rgb> diffs;
    for (const auto &f : m.faces) {
        const auto &a = f.x[0], &b = f.x[1], &c = f.x[2];
        const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const double len = std::hypot(n[0], n[1], n[2]);
        if (len <= 0 || std::fabs(n[2]) / len <= 0.9) continue;
        const double E = (a[0] + b[0] + c[0]) / 3, N = (a[1] + b[1] + c[1]) / 3;
        if (!open_ground(truth.surface, E, N)) continue;
        if (f.page < 0 || f.page >= static_cast<int>(m.pages.size())) continue;
        const cv::Mat &p = m.pages[static_cast<size_t>(f.page)];
        if (p.empty()) continue;
        const double u = (f.uv[0][0] + f.uv[1][0] + f.uv[2][0]) / 3 * p.cols;
        const double v = (f.uv[0][1] + f.uv[1][1] + f.uv[2][1]) / 3 * p.rows;
        Rgb bgr, ortho;
        if (!mean3x3(p.data, p.cols, p.rows, 3, u, v, bgr) ||
            !ortho_mean(truth.ortho, E + shift[0], N + shift[1], ortho))
            continue;
        diffs.push_back({bgr[2] - ortho[0], bgr[1] - ortho[1], bgr[0] - ortho[2]});
    }
    return figures_of(diffs);
}

// Where the texture fits ortho.tif best: the minimum of the parabola
// through the error with ortho.tif shifted -0.1, 0, +0.1 m in E and in N.
inline std::array<double, 2> best_fit(const OrthoTruth &truth, const TexturedMesh &m)
{
    std::array<double, 2> at{};
    for (int axis = 0; axis < 2; ++axis) {
        double mse[3];
        for (int k = 0; k < 3; ++k)
            mse[k] = colour_figures(truth, m, {axis == 0 ? (k - 1) * 0.1 : 0, axis == 1 ? (k - 1) * 0.1 : 0}).mse;
        at[axis] = 0.1 * (mse[0] - mse[2]) / (2 * (mse[0] - 2 * mse[1] + mse[2]));
    }
    return at;
}

inline void print_registration(const char *what, const OrthoTruth &truth, const TexturedMesh &m)
{
    const auto at = best_fit(truth, m);
    std::printf("%s: best fit with ortho.tif at %+.3f m E, %+.3f m N\n", what, at[0], at[1]);
}

// The level-0 faces and pages of a tile's stored texture added to `m`; the
// pages' megapixels. A page that does not decode stays empty and its faces
// are passed over.
inline double append_textured(vexa_t *ctx, int tile, TexturedMesh &m)
{
    if (vexa_import_tex(ctx, tile) != 1) return 0;
    const tile_t &t = ctx->tile[tile];
    const int first = static_cast<int>(m.pages.size());
    double megapixels = 0;
    for (int32_t k = 0; k < t.nmat; ++k) {
        int w = 0, h = 0;
        uint8_t *px = nullptr;
        cv::Mat bgr;
        if (vexa_load_tex(t.mat[k].image, t.mat[k].image_size, 0, &w, &h, &px) == 1) {
            cv::cvtColor(cv::Mat(h, w, CV_8UC3, px), bgr, cv::COLOR_RGB2BGR);
            megapixels += w * static_cast<double>(h) / 1e6;
        }
        std::free(px);
        m.pages.push_back(bgr);
    }
    for (int32_t k = 0; k < t.ntextri; ++k) {
        const vexa_textri_t &r = t.textri[k];
        if (r.level != 0) continue;
        TexturedMesh::Face f;
        f.page = first + r.material - 1;
        const int32_t vi[3] = {r.va, r.vb, r.vc}, ti[3] = {r.ta, r.tb, r.tc};
        for (int c = 0; c < 3; ++c) {
            const vertex_t &p = t.texvert[vi[c] - 1];
            f.x[c] = {p.x, p.y, p.z};
            f.uv[c] = {t.tex[ti[c] - 1].u, t.tex[ti[c] - 1].v};
        }
        m.faces.push_back(f);
    }
    vexa_free_tex(ctx, tile);
    return megapixels;
}

// The faces whose centroid lies in the plan box.
inline TexturedMesh within(const TexturedMesh &m, double minx, double miny, double maxx, double maxy)
{
    TexturedMesh out;
    out.pages = m.pages;
    for (const auto &f : m.faces) {
        const double x = (f.x[0][0] + f.x[1][0] + f.x[2][0]) / 3, y = (f.x[0][1] + f.x[1][1] + f.x[2][1]) / 3;
        if (x >= minx && x < maxx && y >= miny && y < maxy) out.faces.push_back(f);
    }
    return out;
}

}  // namespace varelto::mesh::test
