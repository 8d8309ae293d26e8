// The seamless adjustment on two 10 m tiles of block-small, textured by the
// texture job from the photos with the true cameras: untouched, it may accept
// or reject but never makes the colours worse; with the two tiles' materials
// shifted in opposite directions, it removes the step at their shared face
// and brings both back to the ground's colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mesh/seamless/seamless.h"
#include "mesh/testing/block_small_tile.h"
#include "runtime/jobs/job_control.h"
#include "runtime/jobs/job_stages.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {
namespace {

using Rgb = std::array<double, 3>;

// The materials of a tile as stored (encoded) and decoded.
struct Materials {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<texseam_image_t> images;
};

struct TwoTiles {
    mesh::test::BlockSmallTile base;  // the project, its photos and the truth
    bool ok = false;
    double face_x = 0, y0 = 0;

    TwoTiles()
    {
        if (!base.ok) return;
        vexa_t *ctx = base.ctx();
        const tile_t first = ctx->tile[0];
        varelto::test::lay_grid(ctx, 2, 1, 1, 10.0, first.minx, first.miny, first.minz);
        face_x = first.minx + 10;
        y0 = first.miny;
        for (int k = 0; k < 2; ++k) {
            ctx->tile[k].maxz = first.maxz;  // the houses need the 20 m of height
            varelto::test::mesh_raster(ctx, k, base.surface.dsm, 0.5, 0.0);
            if (vexa_tin_crop_cgal(ctx, k) <= 0) return;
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
            if (stored != 1) return;
            vexa_free_tin(ctx, k);
        }
        ctx->tincfg.loddepth = 0;
        ctx->tincfg.texsize = 2048;
        JobStages stages = engine_job_stages();
        stages.solve_view_exposure = [](vexa_t *, int32_t) -> int32_t { return 1; };
        stages.tex_seamless = [](vexa_t *) -> int32_t { return 1; };
        set_job_stages(&stages);
        testing::internal::CaptureStderr();
        jobs::run_texture(ctx);
        testing::internal::GetCapturedStderr();
        set_job_stages(nullptr);
        ok = !materials(0).images.empty() && !materials(1).images.empty();
    }
    vexa_t *ctx() { return base.ctx(); }

    Materials materials(int tile)
    {
        Materials m;
        vexa_t *c = ctx();
        vexa_begin_import_tex(c);
        if (vexa_import_tex(c, tile) == 1)
            for (int k = 0; k < c->tile[tile].nmat; ++k) {
                const vexa_mat_t &mat = c->tile[tile].mat[k];
                m.bytes.emplace_back(mat.image, mat.image + mat.image_size);
                texseam_image_t img;
                texseam_decode_rgb8(mat.image, mat.image_size, mat.image_kind, img, nullptr);
                m.images.push_back(std::move(img));
            }
        vexa_free_tex(c, tile);
        vexa_end_import_tex(c);
        return m;
    }

    // Stores the tile's materials again, from the pixels given, as PNG.
    void store(int tile, const std::vector<texseam_image_t> &images)
    {
        vexa_t *c = ctx();
        vexa_begin_export_tex(c);
        ASSERT_EQ(vexa_import_tex(c, tile), 1);
        tile_t &t = c->tile[tile];
        ASSERT_EQ(t.nmat, static_cast<int>(images.size()));
        for (int k = 0; k < t.nmat; ++k) {
            uint8_t *png = nullptr;
            const int n = vexa_save_tex(&png, 0, images[k].width, images[k].height, images[k].rgb.data());
            ASSERT_GT(n, 0);
            safe_free(t.mat[k].image);
            t.mat[k].image = static_cast<uint8_t *>(safe_malloc(static_cast<uint64_t>(n)));
            std::copy(png, png + n, t.mat[k].image);
            t.mat[k].image_size = n;
            t.mat[k].image_kind = 0;
            std::free(png);
        }
        EXPECT_EQ(vexa_export_tex(c, tile), 1);
        vexa_free_tex(c, tile);
        vexa_end_export_tex(c);
    }
};

TwoTiles *two_tiles()
{
    static TwoTiles t;
    return t.ok ? &t : nullptr;
}

// The textured mesh of a tile with its decoded pages, for look-ups.
struct Textured {
    std::vector<vertex_t> texvert;
    std::vector<vexa_textri_t> textri;
    std::vector<vexa_tex_t> tex;
    std::vector<texseam_image_t> pages;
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
                texseam_image_t img;
                texseam_decode_rgb8(t.mat[k].image, t.mat[k].image_size, t.mat[k].image_kind, img, nullptr);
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
            const texseam_image_t &p = pages[static_cast<size_t>(r.material - 1)];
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

struct SeamFigures {
    Rgb mean{};
    double rms = 0;
    int points = 0;
};

// Both tiles' texture colours at matched points every 0.2 m along the shared
// face (5 cm to either side of it).
SeamFigures seam(TwoTiles &tt)
{
    Textured a(tt.ctx(), 0), b(tt.ctx(), 1);
    SeamFigures f;
    for (double y = tt.y0 + 0.1; y < tt.y0 + 10; y += 0.2) {
        Rgb ca, cb;
        if (!a.colour(tt.face_x - 0.05, y, ca) || !b.colour(tt.face_x + 0.05, y, cb)) continue;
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

// The median colour error (channels' mean absolute difference) of both
// tiles' textures against ortho.tif on open ground, every 0.5 m.
double ground_error(TwoTiles &tt)
{
    const auto &base = tt.base;
    const truth::Raster &dsm = base.surface.dsm, &dem = base.surface.dem;
    std::vector<double> err;
    for (int k = 0; k < 2; ++k) {
        Textured tex(tt.ctx(), k);
        for (double y = tex.miny + 0.25; y < tex.maxy; y += 0.5)
            for (double x = tex.minx + 0.25; x < tex.maxx; x += 0.5) {
                // Open ground: DSM and DEM within 5 cm over the 3.2 m square.
                const auto &g = dsm.geotransform;
                bool open = true;
                for (double dy = -1.6; dy <= 1.6 && open; dy += 0.4)
                    for (double dx = -1.6; dx <= 1.6 && open; dx += 0.4) {
                        const int col = static_cast<int>(std::floor((x + dx - g[0]) / g[1]));
                        const int row = static_cast<int>(std::floor((y + dy - g[3]) / g[5]));
                        if (col < 0 || row < 0 || col >= dsm.width || row >= dsm.height) {
                            open = false;
                            break;
                        }
                        const size_t i = static_cast<size_t>(row) * dsm.width + col;
                        open = std::fabs(dsm.values[i] - dem.values[i]) <= 0.05;
                    }
                if (!open) continue;
                Rgb c;
                if (!tex.colour(x, y, c)) continue;
                const auto &og = base.ortho[0].geotransform;
                const int cx = static_cast<int>(std::floor((x - og[0]) / og[1]));
                const int cy = static_cast<int>(std::floor((y - og[3]) / og[5]));
                const int w = base.ortho[0].width, h = base.ortho[0].height;
                if (cx < 1 || cy < 1 || cx >= w - 1 || cy >= h - 1) continue;
                double e = 0;
                for (int b = 0; b < 3; ++b) {
                    double o = 0;
                    for (int j = -1; j <= 1; ++j)
                        for (int i = -1; i <= 1; ++i)
                            o += base.ortho[b].values[static_cast<size_t>(cy + j) * w + cx + i] / 9.0;
                    e += std::fabs(c[b] - o) / 3;
                }
                err.push_back(e);
            }
    }
    if (err.empty()) return 1e9;
    std::nth_element(err.begin(), err.begin() + static_cast<long>(err.size() / 2), err.end());
    return err[err.size() / 2];
}

// The bytes of both tiles' texture files (one file per tile in this project).
std::vector<char> file_bytes(vexa_t *ctx)
{
    char folder[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(ctx, VEXA_DAT_TEX, folder);
    std::vector<char> out;
    for (const char *name : {"1.qvb", "2.qvb"}) {
        std::ifstream in(std::string(folder) + name, std::ios::binary);
        out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

std::vector<texseam_image_t> shifted(std::vector<texseam_image_t> images, int red, int blue)
{
    for (texseam_image_t &img : images)
        for (size_t i = 0; i < img.rgb.size(); i += 3) {
            img.rgb[i] = static_cast<uint8_t>(std::clamp(img.rgb[i] + red, 0, 255));
            img.rgb[i + 2] = static_cast<uint8_t>(std::clamp(img.rgb[i + 2] + blue, 0, 255));
        }
    return images;
}

TEST(SeamBlockSmall, UntouchedTilesKeepTheirColoursShiftedTilesMeetAgain)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    TwoTiles *tt = two_tiles();
    ASSERT_TRUE(tt);
    vexa_t *ctx = tt->ctx();

    const Materials a0 = tt->materials(0), b0 = tt->materials(1);
    ASSERT_FALSE(a0.images.empty());
    ASSERT_FALSE(b0.images.empty());
    const SeamFigures seam0 = seam(*tt);
    const double ground0 = ground_error(*tt);
    ASSERT_GT(seam0.points, 30);

    // Untouched: the dry run writes nothing; the run accepts or rejects, and
    // the ground's colours get no worse than by half a level.
    const auto bytes0 = file_bytes(ctx);
    testing::internal::CaptureStderr();
    const int dry = vexa_tex_seamless_dry_run(ctx);
    const std::string dry_log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_bytes(ctx), bytes0);
    testing::internal::CaptureStderr();
    const int untouched = vexa_tex_seamless(ctx);
    const std::string log0 = testing::internal::GetCapturedStderr();
    EXPECT_EQ(untouched, dry) << log0;
    EXPECT_NE(log0.find("texseam grid validation"), std::string::npos) << log0;
    const double ground_untouched = ground_error(*tt);
    EXPECT_LE(ground_untouched, ground0 + 0.5);

    // A's materials shifted -10 red, +6 blue, B's +10 red, -6 blue.
    const std::vector<texseam_image_t> as = shifted(a0.images, -10, 6), bs = shifted(b0.images, 10, -6);
    tt->store(0, as);
    tt->store(1, bs);
    const SeamFigures seam_shifted = seam(*tt);
    testing::internal::CaptureStderr();
    const int r = vexa_tex_seamless(ctx);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 1) << log;
    EXPECT_NE(log.find("accepted=1"), std::string::npos) << log;
    const SeamFigures after = seam(*tt);
    const double ground_after = ground_error(*tt);
    auto validation = [](const std::string &l) {
        const size_t at = l.find("texseam grid validation");
        return at == std::string::npos ? std::string() : l.substr(at, l.find('\n', at) - at);
    };
    std::printf("untouched run %d: %s\nshifted run %d: %s\n", untouched, validation(log0).c_str(), r,
                validation(log).c_str());
    std::printf("seam step untouched %+.2f %+.2f %+.2f rms %.2f (%d points); shifted %+.2f %+.2f %+.2f rms %.2f; "
                "after %+.2f %+.2f %+.2f rms %.2f\nground median error: textured %.2f, untouched run %.2f, "
                "shifted and run %.2f\n",
                seam0.mean[0], seam0.mean[1], seam0.mean[2], seam0.rms, seam0.points, seam_shifted.mean[0],
                seam_shifted.mean[1], seam_shifted.mean[2], seam_shifted.rms, after.mean[0], after.mean[1],
                after.mean[2], after.rms, ground0, ground_untouched, ground_after);
    for (int c = 0; c < 3; ++c) EXPECT_LT(std::fabs(after.mean[c]), 1.5) << c;
    EXPECT_LE(after.rms, seam0.rms + 1.0);
    EXPECT_LE(ground_after, ground0 + 2.0);

    // Texels whose channels add up to 15 or less are byte-identical.
    const Materials a1 = tt->materials(0), b1 = tt->materials(1);
    size_t dark = 0;
    for (const auto &[before, now] : {std::pair{&as, &a1.images}, std::pair{&bs, &b1.images}}) {
        ASSERT_EQ(before->size(), now->size());
        for (size_t k = 0; k < before->size(); ++k)
            for (size_t i = 0; i < (*before)[k].rgb.size(); i += 3) {
                const uint8_t *p = &(*before)[k].rgb[i];
                if (int(p[0]) + p[1] + p[2] > 15) continue;
                ++dark;
                ASSERT_EQ(0, std::memcmp(p, &(*now)[k].rgb[i], 3)) << "material " << k << " texel " << i / 3;
            }
    }
    EXPECT_GT(dark, 0u);
}

}  // namespace
}  // namespace varelto::mvs
