// The seamless adjustment on 10 m tiles of block-small, textured by the
// texture job from the photos with the true cameras. On two tiles:
// untouched, it may accept or reject but never makes the colours worse; with
// the two tiles' materials shifted in opposite directions, it removes the
// step at their shared face and brings both back to the ground's colours. On
// a grid of 3 x 2 tiles: the texture job's store for every tile, and the run
// and its dry run on the untouched tiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mesh/seamless/seamless.h"
#include "mesh/testing/block_small_tile.h"
#include "mesh/testing/colour_figures.h"
#include "mesh/testing/pil_listing.h"
#include "mesh/testing/progress_steps.h"
#include "mesh/testing/texture_grid.h"
#include "runtime/jobs/job_stages.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {
namespace {

using mesh::test::Materials;
using mesh::test::Rgb;
using mesh::test::SeamFigures;
using mesh::test::Textured;

// Each tile's texturing: its result and its progress steps.
std::map<int, std::pair<int, int>> g_grid_tiles;
int32_t texture_grid_tile(vexa_t *ctx, int32_t tile)
{
    const int before = mesh::test::ProgressSteps::current();
    const int r = engine_job_stages().gen_texture(ctx, tile);
    g_grid_tiles[tile] = {r, mesh::test::ProgressSteps::current() - before};
    return r;
}

// A grid of nx x ny tiles of side `edge` over block-small's 20 m tile (its
// south-west corner), each meshed from the true surface at `step`, with
// vertex-view rows from the true cameras, textured by the texture job. The
// seamless adjustment is left out of the job, and so is the exposure solve
// unless asked for: the tiles stay as texturing leaves them.
struct TextureGrid {
    mesh::test::BlockSmallTile base;  // the project, its photos and the truth
    bool ok = false;
    double face_x = 0, y0 = 0;  // the face between the first two tiles, its south end
    double edge = 0;
    std::string log;            // the texture job's
    int steps = 0;              // of the texture phase
    std::map<int, std::pair<int, int>> tiles;  // by tile: texturing's result, its steps

    TextureGrid(int nx, int ny, double edge_, double step, bool with_exposure = false) : edge(edge_)
    {
        if (!base.ok || !mesh::test::mesh_tile_grid(base, nx, ny, edge, step, face_x, y0)) return;
        g_grid_tiles.clear();
        {
            const mesh::test::ProgressSteps progress;
            testing::internal::CaptureStderr();
            mesh::test::run_texture_job(ctx(), with_exposure, texture_grid_tile);
            log = testing::internal::GetCapturedStderr();
            steps = progress.of("Generating TEX...");
        }
        tiles = g_grid_tiles;
        ok = true;
    }
    vexa_t *ctx() { return base.ctx(); }

    Materials materials(int tile) { return mesh::test::tile_materials(ctx(), tile); }
    void store(int tile, const std::vector<texseam_image_t> &images)
    {
        ASSERT_TRUE(mesh::test::store_materials(ctx(), tile, images));
    }
};

TextureGrid *two_tiles()
{
    static TextureGrid t(2, 1, 10.0, 0.5);
    return t.ok ? &t : nullptr;
}

// Both tiles' texture colours at matched points every 0.2 m along the shared
// face (5 cm to either side of it).
SeamFigures seam(TextureGrid &tt)
{
    return mesh::test::seam_figures(Textured(tt.ctx(), 0), Textured(tt.ctx(), 1), tt.face_x, tt.y0, tt.edge);
}

// ortho.tif's 3 x 3 mean around (x, y).
bool ortho3x3(const mesh::test::BlockSmallTile &base, double x, double y, Rgb &out)
{
    const auto &og = base.ortho[0].geotransform;
    const int cx = static_cast<int>(std::floor((x - og[0]) / og[1]));
    const int cy = static_cast<int>(std::floor((y - og[3]) / og[5]));
    const int w = base.ortho[0].width, h = base.ortho[0].height;
    if (cx < 1 || cy < 1 || cx >= w - 1 || cy >= h - 1) return false;
    out = {0, 0, 0};
    for (int b = 0; b < 3; ++b)
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) out[b] += base.ortho[b].values[static_cast<size_t>(cy + j) * w + cx + i] / 9.0;
    return true;
}

// The colour errors (channels' mean absolute difference) of a tile's
// texture against ortho.tif on open ground, every 0.5 m.
std::vector<double> ground_errors(TextureGrid &tt, int tile)
{
    const auto &base = tt.base;
    const truth::Raster &dsm = base.surface.dsm, &dem = base.surface.dem;
    std::vector<double> err;
    {
        Textured tex(tt.ctx(), tile);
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
                Rgb o;
                if (!ortho3x3(base, x, y, o)) continue;
                err.push_back((std::fabs(c[0] - o[0]) + std::fabs(c[1] - o[1]) + std::fabs(c[2] - o[2])) / 3);
            }
    }
    return err;
}

double median_of(std::vector<double> v)
{
    if (v.empty()) return 1e9;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The median colour error of both tiles' textures together.
double ground_error(TextureGrid &tt)
{
    std::vector<double> all;
    for (int k = 0; k < 2; ++k) {
        const std::vector<double> e = ground_errors(tt, k);
        all.insert(all.end(), e.begin(), e.end());
    }
    return median_of(std::move(all));
}

// The bytes of every tile's texture file (one file per tile in this
// project), one entry per tile.
std::vector<std::vector<char>> file_bytes(vexa_t *ctx)
{
    char folder[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(ctx, VEXA_DAT_TEX, folder);
    std::vector<std::vector<char>> out;
    for (int k = 1; k <= ctx->ntile; ++k) {
        std::ifstream in(std::string(folder) + std::to_string(k) + ".qvb", std::ios::binary);
        auto &bytes = out.emplace_back();
        bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

using mesh::test::shifted;

TEST(SeamBlockSmall, UntouchedTilesKeepTheirColoursShiftedTilesMeetAgain)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    TextureGrid *tt = two_tiles();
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

// The level-0 faces of a tile on open ground facing up: their pages' 3 x 3
// mean at the centroid's texture coordinate minus ortho.tif's at the
// centroid.
std::vector<Rgb> face_errors(TextureGrid &g, int tile)
{
    const Textured tex(g.ctx(), tile);
    std::vector<Rgb> out;
    for (const vexa_textri_t &r : tex.textri) {
        if (r.level != 0 || r.material < 1 || r.material > static_cast<int>(tex.pages.size())) continue;
        const vertex_t *v[3] = {&tex.texvert[r.va - 1], &tex.texvert[r.vb - 1], &tex.texvert[r.vc - 1]};
        const vexa_tex_t *c[3] = {&tex.tex[r.ta - 1], &tex.tex[r.tb - 1], &tex.tex[r.tc - 1]};
        const double e1[3] = {v[1]->x - v[0]->x, v[1]->y - v[0]->y, v[1]->z - v[0]->z};
        const double e2[3] = {v[2]->x - v[0]->x, v[2]->y - v[0]->y, v[2]->z - v[0]->z};
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        const double len = std::hypot(n[0], n[1], n[2]);
        if (len <= 0 || std::fabs(n[2]) / len <= 0.9) continue;
        const double x = (v[0]->x + v[1]->x + v[2]->x) / 3, y = (v[0]->y + v[1]->y + v[2]->y) / 3;
        if (!mesh::test::open_ground(g.base.surface, x, y)) continue;
        const texseam_image_t &p = tex.pages[static_cast<size_t>(r.material - 1)];
        const double u = (c[0]->u + c[1]->u + c[2]->u) / 3, w = (c[0]->v + c[1]->v + c[2]->v) / 3;
        Rgb t, o;
        if (!mesh::test::mean3x3(p.rgb.data(), p.width, p.height, 3, u * p.width, w * p.height, t) ||
            !ortho3x3(g.base, x, y, o))
            continue;
        out.push_back({t[0] - o[0], t[1] - o[1], t[2] - o[2]});
    }
    return out;
}

// Six 10 m tiles in three columns and two rows over the village and its open
// ground, textured once per test program by the job with its exposure solve.
TextureGrid *six_tiles()
{
    static TextureGrid t(3, 2, 10.0, 0.5, true);
    return t.ok ? &t : nullptr;
}

// Every line of a log but those starting with `drop`.
std::vector<std::string> lines_of(const std::string &log, const std::string &drop)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        const size_t end = std::min(log.find('\n', at), log.size());
        std::string line = log.substr(at, end - at);
        if (!line.empty() && line.rfind(drop, 0) != 0) out.push_back(std::move(line));
        at = end + 1;
    }
    return out;
}

TEST(TextureGridBlockSmall, TheTextureJobTexturesEveryTile)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    TextureGrid *g = six_tiles();
    ASSERT_TRUE(g);
    vexa_t *ctx = g->ctx();
    ASSERT_EQ(ctx->ntile, 6);

    // Every tile processed, four steps each, nothing failed or invalid.
    EXPECT_NE(g->log.find("TEX progress estimate: process=6 skip=0 total=6"), std::string::npos) << g->log;
    EXPECT_EQ(g->steps, 4 * 6);
    ASSERT_EQ(g->tiles.size(), 6u);
    for (const auto &[tile, r] : g->tiles) {
        EXPECT_EQ(r.first, 1) << "tile " << tile + 1;
        EXPECT_EQ(r.second, 4) << "tile " << tile + 1;
    }
    EXPECT_NE(g->log.find("view-exposure: tracks="), std::string::npos) << g->log;
    for (size_t at = g->log.find("view-exposure"); at != std::string::npos; at = g->log.find("view-exposure", at + 1))
        std::printf("%s\n", g->log.substr(at, g->log.find('\n', at) - at).c_str());
    EXPECT_EQ(g->log.find("failed"), std::string::npos) << g->log;
    EXPECT_EQ(g->log.find("atlas validat"), std::string::npos) << g->log;

    // Every tile's pages go to one folder for PIL, named "<tile>_<material>".
    const std::string pages = g->base.project.pr.dir.file("grid_pages");
    std::filesystem::create_directories(pages);
    std::vector<std::string> rows;
    vexa_begin_import_tex(ctx);
    vexa_begin_import_tin(ctx);
    for (int k = 0; k < ctx->ntile; ++k) {
        SCOPED_TRACE("tile " + std::to_string(k + 1));
        ASSERT_EQ(vexa_import_tex(ctx, k), 1);
        ASSERT_EQ(vexa_import_tin(ctx, k), 1);
        const tile_t &t = ctx->tile[k];
        // Textured vertex k is TIN vertex k.
        EXPECT_EQ(t.ntexvert, t.nvertex);
        int moved = 0;
        for (int32_t i = 0; i < std::min(t.ntexvert, t.nvertex); ++i)
            moved += t.texvert[i].x != t.vertex[i].x || t.texvert[i].y != t.vertex[i].y ||
                     t.texvert[i].z != t.vertex[i].z;
        EXPECT_EQ(moved, 0);
        EXPECT_GT(t.ntextri, 0);
        for (int32_t i = 0; i < t.ntextri; ++i) {
            ASSERT_EQ(t.textri[i].level, 0);
            ASSERT_GE(t.textri[i].material, 1);
            ASSERT_LE(t.textri[i].material, t.nmat);
        }
        // Level-0 pages named in order, each 8-bit RGB, its sides powers of
        // two within the configured size.
        ASSERT_GT(t.nmat, 0);
        for (int32_t m = 0; m < t.nmat; ++m) {
            char name[32];
            std::snprintf(name, sizeof name, "tessio_00_%04d", m);
            EXPECT_STREQ(t.mat[m].name, name);
            texseam_image_t img;
            bool other = false;
            ASSERT_TRUE(texseam_decode_rgb8(t.mat[m].image, t.mat[m].image_size, t.mat[m].image_kind, img, &other))
                << name;
            EXPECT_FALSE(other);
            for (int side : {img.width, img.height}) {
                EXPECT_EQ(side & (side - 1), 0) << name;
                EXPECT_LE(side, ctx->tincfg.texsize) << name;
            }
            const std::string file = std::to_string(k + 1) + "_" + name;
            std::ofstream(pages + "/" + file + ".png", std::ios::binary)
                .write(reinterpret_cast<const char *>(t.mat[m].image), t.mat[m].image_size);
            rows.push_back(file + " RGB " + std::to_string(img.width) + " " + std::to_string(img.height) + "\n");
        }
        vexa_free_tex(ctx, k);
        vexa_free_tin(ctx, k);
    }
    vexa_end_import_tin(ctx);
    vexa_end_import_tex(ctx);
    std::sort(rows.begin(), rows.end());  // PIL lists them by sorted file name
    std::string expected;
    for (const auto &r : rows) expected += r;
    const std::string listed = mesh::test::pil_png_listing(pages);
    VARELTO_REQUIRE(listed.find("No module named") == std::string::npos, "python3-pil is not installed");
    EXPECT_EQ(listed, expected);

    // Level 0 on open ground: each face's 3 x 3 texels at its centroid
    // against ortho.tif's 3 x 3 pixels there, over all tiles and per tile.
    std::vector<mesh::test::Rgb> all;
    for (int k = 0; k < ctx->ntile; ++k) {
        const std::vector<mesh::test::Rgb> d = face_errors(*g, k);
        char what[32];
        std::snprintf(what, sizeof what, "tile %d", k + 1);
        mesh::test::print_figures(what, mesh::test::figures_of(d));
        all.insert(all.end(), d.begin(), d.end());
    }
    const mesh::test::Figures f = mesh::test::figures_of(all);
    mesh::test::print_figures("all tiles", f);
    ASSERT_GT(f.faces, 500u);
    EXPECT_LE(f.median, 4.0);
    EXPECT_GE(f.psnr90, 25.0);
}

TEST(TextureGridBlockSmall, SeamlessRunOnUntouchedTilesKeepsTheirColours)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    TextureGrid *g = six_tiles();
    ASSERT_TRUE(g);
    vexa_t *ctx = g->ctx();
    ASSERT_EQ(ctx->ntile, 6);

    // Level 0's colour figures on open ground, per tile and over all.
    auto figures = [g] {
        std::vector<mesh::test::Figures> out;
        std::vector<Rgb> all;
        for (int k = 0; k < 6; ++k) {
            const std::vector<Rgb> d = face_errors(*g, k);
            out.push_back(mesh::test::figures_of(d));
            all.insert(all.end(), d.begin(), d.end());
        }
        out.push_back(mesh::test::figures_of(all));
        return out;
    };
    const std::vector<mesh::test::Figures> before = figures();
    const auto bytes0 = file_bytes(ctx);
    for (const auto &b : bytes0) ASSERT_FALSE(b.empty());

    // The dry run writes nothing and prints what the run prints, but for the
    // run's own line on a rejected solution.
    testing::internal::CaptureStderr();
    const int dry = vexa_tex_seamless_dry_run(ctx);
    const std::string dry_log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(file_bytes(ctx) == bytes0);
    testing::internal::CaptureStderr();
    const int run = vexa_tex_seamless(ctx);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string rejected = "texseam: grid validation rejected solution";
    EXPECT_EQ(lines_of(dry_log, rejected), lines_of(log, rejected)) << dry_log << "\n---\n" << log;
    EXPECT_EQ(dry_log.find(rejected), std::string::npos) << dry_log;

    // Accepted (written) or rejected (nothing written), never failed.
    const bool accepted = log.find("accepted=1") != std::string::npos;
    EXPECT_TRUE(accepted || log.find("accepted=0") != std::string::npos) << log;
    EXPECT_EQ(run, accepted ? 1 : 0) << log;
    EXPECT_EQ(dry, run);
    EXPECT_EQ(log.find("does not match"), std::string::npos) << log;
    if (!accepted) {
        EXPECT_NE(log.find(rejected), std::string::npos);
        EXPECT_TRUE(file_bytes(ctx) == bytes0);
    }

    // No tile's colours on open ground get worse by more than half a level
    // (median), nor all tiles' together.
    const std::vector<mesh::test::Figures> after = figures();
    const size_t line = log.find("texseam grid validation");
    std::printf("seamless run on six untouched tiles: returned %d, %s\n", run,
                line == std::string::npos ? "" : log.substr(line, log.find('\n', line) - line).c_str());
    for (size_t k = 0; k < after.size(); ++k) {
        const std::string what = k < 6 ? "tile " + std::to_string(k + 1) : "all tiles";
        mesh::test::print_figures((what + " before").c_str(), before[k]);
        mesh::test::print_figures((what + " after").c_str(), after[k]);
        EXPECT_EQ(after[k].faces, before[k].faces) << what;
        EXPECT_LE(after[k].median, before[k].median + 0.5) << what;
    }
}

}  // namespace
}  // namespace varelto::mvs
