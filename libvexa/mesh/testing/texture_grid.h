// A grid of textured tiles over a block's test tile, for the seamless tests
// and benchmark: the tiles meshed from the true surface with vertex-view rows
// from the true cameras, textured by the texture job; their materials read
// and stored again; the textured mesh of a tile with its decoded pages and
// the colour step across the face between the first two tiles.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "densestore/testing/tin_records.h"
#include "mesh/seamless/seamless.h"
#include "mesh/testing/block_small_tile.h"
#include "mesh/testing/colour_figures.h"
#include "runtime/jobs/job_control.h"
#include "runtime/jobs/job_stages.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace varelto::mesh::test {

// Lays nx x ny tiles of side `edge` from the base tile's south-west corner
// (each as high as the base tile, for the houses), meshes each from the true
// surface at `step` with vertex-view rows from the true cameras and stores
// the TINs. Sets `face_x` (the face between the first two tiles) and `y0`
// (its south end). False when a tile cannot be built or stored.
inline bool mesh_tile_grid(BlockSmallTile &base, int nx, int ny, double edge, double step, double &face_x,
                           double &y0)
{
    vexa_t *ctx = base.ctx();
    const tile_t first = ctx->tile[0];
    varelto::test::lay_grid(ctx, nx, ny, 1, edge, first.minx, first.miny, first.minz);
    face_x = first.minx + edge;
    y0 = first.miny;
    for (int k = 0; k < nx * ny; ++k) {
        ctx->tile[k].maxz = first.maxz;
        varelto::test::mesh_raster(ctx, k, base.surface.dsm, step, 0.0);
        if (vexa_tin_crop_cgal(ctx, k) <= 0) return false;
        vexa_tin_cal_normal(ctx, k);
        vexa_tin_sort(ctx, k);
        const tile_t &t = ctx->tile[k];
        for (int32_t i = 0; i < t.nvertex; ++i) {
            const vertex_t v = t.vertex[i];
            for (const auto &row : base.true_view_rows<vexa_vertex_view_t>({v.x, v.y, v.z}, i + 1))
                vexa_insert_vertex_view(ctx, k, &row);
        }
        vexa_begin_export_tin(ctx);
        const int stored = vexa_export_tin(ctx, k);
        vexa_end_export_tin(ctx);
        if (stored != 1) return false;
        vexa_free_tin(ctx, k);
    }
    return true;
}

// Runs the texture job on every tile, level 0 only, pages up to 2048, with
// the seamless adjustment left out, and the exposure solve too unless asked
// for; each tile goes through `gen_texture` when given.
inline void run_texture_job(vexa_t *ctx, bool with_exposure, int32_t (*gen_texture)(vexa_t *, int32_t) = nullptr)
{
    ctx->tincfg.loddepth = 0;
    ctx->tincfg.texsize = 2048;
    JobStages stages = engine_job_stages();
    if (!with_exposure) stages.solve_view_exposure = [](vexa_t *, int32_t) -> int32_t { return 1; };
    stages.tex_seamless = [](vexa_t *) -> int32_t { return 1; };
    if (gen_texture) stages.gen_texture = gen_texture;
    set_job_stages(&stages);
    jobs::run_texture(ctx);
    set_job_stages(nullptr);
}

// The materials of a tile as stored (encoded) and decoded (empty when not
// 8-bit RGB).
struct Materials {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<mvs::texseam_image_t> images;
};

inline Materials tile_materials(vexa_t *ctx, int tile)
{
    Materials m;
    vexa_begin_import_tex(ctx);
    if (vexa_import_tex(ctx, tile) == 1)
        for (int k = 0; k < ctx->tile[tile].nmat; ++k) {
            const vexa_mat_t &mat = ctx->tile[tile].mat[k];
            m.bytes.emplace_back(mat.image, mat.image + mat.image_size);
            mvs::texseam_image_t img;
            mvs::texseam_decode_rgb8(mat.image, mat.image_size, mat.image_kind, img, nullptr);
            m.images.push_back(std::move(img));
        }
    vexa_free_tex(ctx, tile);
    vexa_end_import_tex(ctx);
    return m;
}

// Stores the tile's materials again, from the pixels given, as PNG; false
// when the tile cannot be loaded, the count differs or a write fails.
inline bool store_materials(vexa_t *ctx, int tile, const std::vector<mvs::texseam_image_t> &images)
{
    vexa_begin_export_tex(ctx);
    bool ok = vexa_import_tex(ctx, tile) == 1;
    tile_t &t = ctx->tile[tile];
    ok = ok && t.nmat == static_cast<int>(images.size());
    for (int k = 0; ok && k < t.nmat; ++k) {
        uint8_t *png = nullptr;
        const int n = vexa_save_tex(&png, 0, images[k].width, images[k].height, images[k].rgb.data());
        if (n <= 0) {
            std::free(png);
            ok = false;
            break;
        }
        safe_free(t.mat[k].image);
        t.mat[k].image = static_cast<uint8_t *>(safe_malloc(static_cast<uint64_t>(n)));
        std::copy(png, png + n, t.mat[k].image);
        t.mat[k].image_size = n;
        t.mat[k].image_kind = 0;
        std::free(png);
    }
    ok = ok && vexa_export_tex(ctx, tile) == 1;
    vexa_free_tex(ctx, tile);
    vexa_end_export_tex(ctx);
    return ok;
}

// The images with `red` and `blue` added to every texel (clamped).
inline std::vector<mvs::texseam_image_t> shifted(std::vector<mvs::texseam_image_t> images, int red, int blue)
{
    for (mvs::texseam_image_t &img : images)
        for (size_t i = 0; i < img.rgb.size(); i += 3) {
            img.rgb[i] = static_cast<uint8_t>(std::clamp(img.rgb[i] + red, 0, 255));
            img.rgb[i + 2] = static_cast<uint8_t>(std::clamp(img.rgb[i + 2] + blue, 0, 255));
        }
    return images;
}

// The textured mesh of a tile with its decoded pages, for look-ups. The
// pages may be replaced to measure other versions of the same texture.
struct Textured {
    std::vector<vertex_t> texvert;
    std::vector<vexa_textri_t> textri;
    std::vector<vexa_tex_t> tex;
    std::vector<mvs::texseam_image_t> pages;
    double minx = 0, miny = 0, maxx = 0, maxy = 0;

    Textured(vexa_t *ctx, int tile)
    {
        const tile_t &t = ctx->tile[tile];
        minx = t.minx, miny = t.miny, maxx = t.maxx, maxy = t.maxy;
        vexa_begin_import_tex(ctx);
        if (vexa_import_tex(ctx, tile) == 1) {
            texvert.assign(t.texvert, t.texvert + t.ntexvert);
            textri.assign(t.textri, t.textri + t.ntextri);
            tex.assign(t.tex, t.tex + t.ntex);
            for (int k = 0; k < t.nmat; ++k) {
                mvs::texseam_image_t img;
                mvs::texseam_decode_rgb8(t.mat[k].image, t.mat[k].image_size, t.mat[k].image_kind, img, nullptr);
                pages.push_back(std::move(img));
            }
        }
        vexa_free_tex(ctx, tile);
        vexa_end_import_tex(ctx);
    }

    // The 3 x 3 mean of the level-0 texture over (x, y), from the uppermost
    // textured triangle there; false when none covers it.
    bool colour(double x, double y, Rgb &out) const
    {
        double best_z = -1e300;
        bool found = false;
        for (const vexa_textri_t &r : textri) {
            if (r.level != 0 || r.material < 1 || r.material > static_cast<int>(pages.size())) continue;
            const vertex_t &a = texvert[r.va - 1], &b = texvert[r.vb - 1], &c = texvert[r.vc - 1];
            const double det = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
            if (std::fabs(det) < 1e-12) continue;
            const double l1 = ((x - a.x) * (c.y - a.y) - (c.x - a.x) * (y - a.y)) / det;
            const double l2 = ((b.x - a.x) * (y - a.y) - (x - a.x) * (b.y - a.y)) / det;
            const double l0 = 1 - l1 - l2;
            if (l0 < -1e-9 || l1 < -1e-9 || l2 < -1e-9) continue;
            const double z = l0 * a.z + l1 * b.z + l2 * c.z;
            if (z <= best_z) continue;
            const mvs::texseam_image_t &p = pages[static_cast<size_t>(r.material - 1)];
            const vexa_tex_t &ta = tex[r.ta - 1], &tb = tex[r.tb - 1], &tc = tex[r.tc - 1];
            const double u = (l0 * ta.u + l1 * tb.u + l2 * tc.u) * p.width;
            const double v = (l0 * ta.v + l1 * tb.v + l2 * tc.v) * p.height;
            const int cx = static_cast<int>(std::floor(u)), cy = static_cast<int>(std::floor(v));
            if (cx < 1 || cy < 1 || cx >= p.width - 1 || cy >= p.height - 1) continue;
            Rgb m{0, 0, 0};
            for (int j = -1; j <= 1; ++j)
                for (int i2 = -1; i2 <= 1; ++i2)
                    for (int ch = 0; ch < 3; ++ch)
                        m[ch] += p.rgb[(static_cast<size_t>(cy + j) * p.width + cx + i2) * 3 + ch] / 9.0;
            out = m;
            best_z = z;
            found = true;
        }
        return found;
    }
};

// The colour step across a face: mean signed step (B - A) per channel and
// its RMS over the points that both sides cover.
struct SeamFigures {
    Rgb mean{};
    double rms = 0;
    int points = 0;
};

// Both textures' colours at matched points every 0.2 m along the face x =
// face_x from y0 over `length`, 5 cm to either side of it.
inline SeamFigures seam_figures(const Textured &a, const Textured &b, double face_x, double y0, double length)
{
    SeamFigures f;
    for (double y = y0 + 0.1; y < y0 + length; y += 0.2) {
        Rgb ca, cb;
        if (!a.colour(face_x - 0.05, y, ca) || !b.colour(face_x + 0.05, y, cb)) continue;
        for (int c = 0; c < 3; ++c) {
            f.mean[c] += cb[c] - ca[c];
            f.rms += (cb[c] - ca[c]) * (cb[c] - ca[c]);
        }
        ++f.points;
    }
    for (double &m : f.mean) m /= std::max(1, f.points);
    f.rms = std::sqrt(f.rms / (3.0 * std::max(1, f.points)));
    return f;
}

}  // namespace varelto::mesh::test
