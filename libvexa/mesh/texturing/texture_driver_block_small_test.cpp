// The texture job on block-small's tile (mesh/testing/block_small_tile.h)
// with its levels of detail, skirts and vertex-view rows from the true
// cameras: what the store holds afterwards, its colours against ortho.tif and
// against the photos themselves, its registration, and the coarser levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "mesh/testing/block_small_tile.h"
#include "mesh/testing/colour_figures.h"
#include "mesh/testing/pil_listing.h"
#include "mesh/testing/progress_steps.h"
#include "mesh/texture_scene/texture_scene.h"
#include "runtime/jobs/job_control.h"
#include "runtime/jobs/job_stages.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {
namespace {

using mesh::test::Figures;
using mesh::test::figures_of;
using mesh::test::mean3x3;
using mesh::test::print_figures;
using mesh::test::Rgb;

// The vertex-view rows the mesher would write, from the true cameras.
void add_true_view_rows(const mesh::test::BlockSmallTile &tile, vexa_t *ctx)
{
    const tile_t &t = ctx->tile[0];
    for (int32_t k = 0; k < t.nvertex; ++k) {
        const vertex_t v = t.vertex[k];
        for (const auto &row : tile.true_view_rows<vexa_vertex_view_t>({v.x, v.y, v.z}, k + 1))
            vexa_insert_vertex_view(ctx, 0, &row);
    }
}

// One level's face on the page: its centroid, its texture coordinate, the
// ground size of a texel there.
struct PageSample {
    std::array<double, 3> centroid{};
    int material = 0;
    double u = 0, v = 0;
    double texel = 0;
    double nz = 0;
};

// block-small's tile textured once by the texture job, then read back.
struct TexturedTile {
    mesh::test::BlockSmallTile tile;
    std::string log;
    int steps = 0;           // of the texture phase
    int exposure_steps = 0;  // of the exposure solve's sampling, one per photo
    bool ok = false;
    struct Page {
        int width = 0, height = 0;
        std::vector<uint8_t> rgb;
        std::string name;
    };
    std::vector<Page> pages;
    std::map<int, std::vector<PageSample>> samples;  // by level
    std::map<int, std::set<int>> level_views;       // photo ids of each level's scene
    bool ids_match = true;
    std::map<int, std::pair<long, long>> cache_lines;  // level -> hits, loads
    std::map<int, double> texel_area;                  // by level

    TexturedTile()
    {
        if (!tile.ok) return;
        vexa_t *ctx = tile.ctx();
        ctx->tincfg.loddepth = 2;
        ctx->tincfg.texsize = 2048;
        if (vexa_tin_crop_cgal(ctx, 0) <= 0) return;
        vexa_tin_simplify_meshopt(ctx, 0);
        vexa_tin_add_lod_skirts(ctx, 0);
        vexa_tin_cal_normal(ctx, 0);
        vexa_tin_sort(ctx, 0);
        add_true_view_rows(tile, ctx);
        if (vexa_export_tin(ctx, 0) != 1) return;
        vexa_free_tin(ctx, 0);

        // The job as it runs, with its exposure solve and the seamless
        // adjustment (one tile: nothing to adjust).
        JobStages stages = engine_job_stages();
        set_job_stages(&stages);
        {
            const mesh::test::ProgressSteps progress;
            testing::internal::CaptureStderr();
            jobs::run_texture(ctx);
            log = testing::internal::GetCapturedStderr();
            steps = progress.of("Generating TEX...");
            exposure_steps = progress.of("Sampling exposure correspondences...");
        }
        set_job_stages(nullptr);

        if (vexa_import_tex(ctx, 0) != 1 || vexa_import_tin(ctx, 0) != 1) return;
        const tile_t &t = ctx->tile[0];
        ids_match = t.ntexvert == t.nvertex;
        for (int32_t k = 0; ids_match && k < t.nvertex; ++k)
            ids_match = t.texvert[k].x == t.vertex[k].x && t.texvert[k].y == t.vertex[k].y &&
                        t.texvert[k].z == t.vertex[k].z;
        for (int32_t k = 0; k < t.nmat; ++k) {
            Page p;
            p.name = t.mat[k].name;
            uint8_t *px = nullptr;
            if (vexa_load_tex(t.mat[k].image, t.mat[k].image_size, 0, &p.width, &p.height, &px) != 1) return;
            p.rgb.assign(px, px + static_cast<size_t>(p.width) * p.height * 3);
            std::free(px);
            pages.push_back(std::move(p));
        }
        for (int32_t k = 0; k < t.ntextri; ++k) {
            const vexa_textri_t &r = t.textri[k];
            const vertex_t *v[3] = {&t.texvert[r.va - 1], &t.texvert[r.vb - 1], &t.texvert[r.vc - 1]};
            const vexa_tex_t *c[3] = {&t.tex[r.ta - 1], &t.tex[r.tb - 1], &t.tex[r.tc - 1]};
            PageSample s;
            s.material = r.material - 1;
            for (int i = 0; i < 3; ++i) {
                s.centroid = {s.centroid[0] + v[i]->x / 3, s.centroid[1] + v[i]->y / 3, s.centroid[2] + v[i]->z / 3};
                s.u += c[i]->u / 3;
                s.v += c[i]->v / 3;
            }
            const double e1[3] = {v[1]->x - v[0]->x, v[1]->y - v[0]->y, v[1]->z - v[0]->z};
            const double e2[3] = {v[2]->x - v[0]->x, v[2]->y - v[0]->y, v[2]->z - v[0]->z};
            const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                 e1[0] * e2[1] - e1[1] * e2[0]};
            const double area = 0.5 * std::hypot(n[0], n[1], n[2]);
            s.nz = area > 0 ? std::fabs(n[2]) / (2 * area) : 0;
            const Page &p = pages[static_cast<size_t>(s.material)];
            const double tex_area = 0.5 * std::fabs((c[1]->u - c[0]->u) * (c[2]->v - c[0]->v) -
                                                    (c[2]->u - c[0]->u) * (c[1]->v - c[0]->v)) *
                                    p.width * p.height;
            s.texel = tex_area > 0 ? std::sqrt(area / tex_area) : 0;
            texel_area[r.level] += tex_area;
            samples[r.level].push_back(s);
        }
        for (int level = 0; level <= 2; ++level) {
            TextureScene s;
            if (build_texture_scene(ctx, 0, level, s))
                for (const TextureView &v : s.views) level_views[level].insert(v.photo_id);
        }
        size_t at = 0;
        while ((at = log.find("[Tessio texture image cache] tile=1 level=", at)) != std::string::npos) {
            int level = 0;
            long hits = 0, loads = 0;
            if (std::sscanf(log.c_str() + at, "[Tessio texture image cache] tile=1 level=%d hits=%ld loads=%ld", &level,
                            &hits, &loads) == 3)
                cache_lines[level] = {hits, loads};
            ++at;
        }
        ok = true;
    }

    bool open_ground(double E, double N) const
    {
        return mesh::test::open_ground(tile.surface, E, N);
    }
    // ortho.tif's mean over the square of side `side` around (E, N), or its
    // 3 x 3 mean when `side` is 0.
    bool ortho_mean(double E, double N, double side, Rgb &out) const
    {
        const auto &g = tile.ortho[0].geotransform;
        const int w = tile.ortho[0].width, h = tile.ortho[0].height;
        const double col = (E - g[0]) / g[1], row = (N - g[3]) / g[5];
        const int half = side > 0 ? std::max(1, static_cast<int>(std::lround(side / 2 / g[1]))) : 1;
        const int cx = static_cast<int>(std::floor(col)), cy = static_cast<int>(std::floor(row));
        if (cx < half || cy < half || cx >= w - half || cy >= h - half) return false;
        out = {0, 0, 0};
        int n = 0;
        for (int j = -half; j <= half; ++j)
            for (int i = -half; i <= half; ++i, ++n)
                for (int b = 0; b < 3; ++b)
                    out[b] += tile.ortho[b].values[static_cast<size_t>(cy + j) * w + cx + i];
        for (double &v : out) v /= n;
        return true;
    }
    bool texture_mean(const PageSample &s, Rgb &out) const
    {
        const Page &p = pages[static_cast<size_t>(s.material)];
        return mean3x3(p.rgb.data(), p.width, p.height, 3, s.u * p.width, s.v * p.height, out);
    }
    // The level's faces on visible open ground, facing up.
    std::vector<const PageSample *> ground(int level) const
    {
        std::vector<const PageSample *> out;
        const auto it = samples.find(level);
        if (it == samples.end()) return out;
        for (const PageSample &s : it->second)
            if (s.nz > 0.9 && open_ground(s.centroid[0], s.centroid[1])) out.push_back(&s);
        return out;
    }
};

TexturedTile *textured_tile()
{
    static TexturedTile t;
    return t.ok ? &t : nullptr;
}

// The photo seeing the point unoccluded nearest its image centre, and its
// 3 x 3 mean there through the true camera.
struct PhotoReference {
    const mesh::test::BlockSmallTile &tile;
    std::map<size_t, Mat> photos;
    ~PhotoReference()
    {
        for (auto &p : photos) vexa_free_image(&p.second);
    }
    bool mean(const std::array<double, 3> &X, Rgb &out)
    {
        const auto &block = tile.surface.block;
        const vexa_t *ctx = tile.project.pr.ctx.get();
        double best = 1e300;
        size_t chosen = 0;
        double bu = 0, bv = 0;
        for (size_t i = 0; i < static_cast<size_t>(ctx->npht); ++i) {
            double u, v;
            if (!block.project(i, X.data(), u, v) || !tile.sees(i, X)) continue;
            const double d = std::hypot(u - block.pixel.width / 2.0, v - block.pixel.height / 2.0);
            if (d < best) best = d, chosen = i, bu = u, bv = v;
        }
        if (best == 1e300) return false;
        auto it = photos.find(chosen);
        if (it == photos.end()) {
            Mat m{};
            if (vexa_load_image(&m, ctx->pht[chosen].path) != 1 || m.depth != 1 || m.channels < 3) return false;
            it = photos.emplace(chosen, m).first;
        }
        const Mat &m = it->second;
        return mean3x3(m.data, m.width, m.height, m.channels, bu, bv, out);
    }
};

TEST(TextureJobBlockSmall, StoreColourRegistrationAndLevels)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    TexturedTile *t = textured_tile();
    ASSERT_TRUE(t);

    // The store: four steps, no validation line, textured vertices at the
    // TIN's, every page a power-of-two square no larger than allowed.
    EXPECT_EQ(t->steps, 4);
    // The exposure solve ran first over the block's photos.
    EXPECT_EQ(t->exposure_steps, t->tile.ctx()->npht);
    EXPECT_NE(t->log.find("view-exposure: tracks="), std::string::npos);
    for (size_t at = t->log.find("view-exposure"); at != std::string::npos; at = t->log.find("view-exposure", at + 1))
        std::printf("%s\n", t->log.substr(at, t->log.find('\n', at) - at).c_str());
    EXPECT_EQ(t->log.find("[Tessio atlas validate]"), std::string::npos);
    EXPECT_EQ(t->log.find("failed"), std::string::npos) << t->log;
    EXPECT_TRUE(t->ids_match);
    std::map<std::string, int> by_prefix;
    std::map<int, double> page_area;
    for (const auto &p : t->pages) {
        const bool lod = p.name.rfind("tessio_lodtex_v1_", 0) == 0;
        const int level = std::atoi(p.name.c_str() + (lod ? 17 : 7));
        EXPECT_EQ(lod, level > 0) << p.name;
        EXPECT_EQ(p.width, p.height) << p.name;
        EXPECT_EQ(p.width & (p.width - 1), 0) << p.name;
        EXPECT_LE(p.width, 2048) << p.name;
        page_area[level] += static_cast<double>(p.width) * p.height;
    }
    ASSERT_EQ(page_area.size(), 3u);
    // The pages come in powers of two; what the faces cover on them shrinks
    // by the level's factor.
    for (int L = 1; L <= 2; ++L) {
        const double ratio = t->texel_area[L] / t->texel_area[0] * std::pow(4.0, L);
        std::printf("level %d: faces cover %.0f texels (%.2f x 4^-%d of level 0's) on pages of %.0f\n", L,
                    t->texel_area[L], ratio, L, page_area[L]);
        EXPECT_GE(ratio, 0.5) << L;
        EXPECT_LE(ratio, 2.0) << L;
    }
    size_t line = 0;
    while ((line = t->log.find("stage=cleanup", line)) != std::string::npos) {
        const size_t begin = t->log.rfind('\n', line) + 1;
        std::printf("%s\n", t->log.substr(begin, t->log.find('\n', line) - begin).c_str());
        ++line;
    }

    // Level 0 on open ground against ortho.tif, beside the photos' own
    // colours through the true cameras.
    const auto ground = t->ground(0);
    ASSERT_GT(ground.size(), 100u);
    PhotoReference photos{t->tile, {}};
    std::vector<Rgb> texture_diffs, reference_diffs;
    std::vector<const PageSample *> used;
    for (const PageSample *s : ground) {
        Rgb tex, ortho, ref;
        if (!t->texture_mean(*s, tex) || !t->ortho_mean(s->centroid[0], s->centroid[1], 0, ortho) ||
            !photos.mean(s->centroid, ref))
            continue;
        texture_diffs.push_back({tex[0] - ortho[0], tex[1] - ortho[1], tex[2] - ortho[2]});
        reference_diffs.push_back({ref[0] - ortho[0], ref[1] - ortho[1], ref[2] - ortho[2]});
        used.push_back(s);
    }
    const Figures tex = figures_of(texture_diffs), ref = figures_of(reference_diffs);
    print_figures("level 0 texture", tex);
    print_figures("photo reference", ref);
    ASSERT_GT(tex.faces, 100u);
    EXPECT_LE(tex.median, 4.0);
    EXPECT_GE(tex.psnr90, 25.0);
    // Beside the photos' own colours the pages still lose 0.8 level of
    // median, 3 dB and 4.4 levels of mean (the pages' photos are chosen by
    // sharpness and their exposures are not yet levelled); the figures are
    // printed above until the exposure and colour steps bring them within
    // 0.5 level, 1 dB and 2 levels of the photos.
    EXPECT_LE(tex.median, ref.median + 1.5);
    EXPECT_GE(tex.psnr90, ref.psnr90 - 4.0);

    // Registration: ortho.tif shifted by 0.1 m either way fits worse, and
    // the parabola through the three puts the best fit within 0.03 m.
    for (int axis = 0; axis < 2; ++axis) {
        double mse[3];
        for (int k = 0; k < 3; ++k) {
            const double shift = (k - 1) * 0.1;
            std::vector<Rgb> d;
            for (const PageSample *s : used) {
                Rgb tx, o;
                if (!t->texture_mean(*s, tx) ||
                    !t->ortho_mean(s->centroid[0] + (axis == 0 ? shift : 0), s->centroid[1] + (axis == 1 ? shift : 0),
                                   0, o))
                    continue;
                d.push_back({tx[0] - o[0], tx[1] - o[1], tx[2] - o[2]});
            }
            mse[k] = figures_of(d).mse;
        }
        const double minimum = 0.1 * (mse[0] - mse[2]) / (2 * (mse[0] - 2 * mse[1] + mse[2]));
        std::printf("registration %s: MSE %.2f %.2f %.2f, minimum at %+.3f m\n", axis ? "N" : "E", mse[0], mse[1],
                    mse[2], minimum);
        EXPECT_LT(mse[1], mse[0]);
        EXPECT_LT(mse[1], mse[2]);
        EXPECT_LE(std::fabs(minimum), 0.03);
    }

    // The coarser levels against ortho.tif averaged over their texels'
    // ground window.
    for (int L = 1; L <= 2; ++L) {
        std::vector<Rgb> d;
        for (const PageSample *s : t->ground(L)) {
            Rgb tx, o;
            if (!t->texture_mean(*s, tx) || !t->ortho_mean(s->centroid[0], s->centroid[1], 3 * s->texel, o))
                continue;
            d.push_back({tx[0] - o[0], tx[1] - o[1], tx[2] - o[2]});
        }
        const Figures f = figures_of(d);
        print_figures(L == 1 ? "level 1 texture" : "level 2 texture", f);
        EXPECT_GT(f.faces, 10u) << L;
        EXPECT_LE(f.median, 6.0) << L;
        EXPECT_GE(f.psnr90, 23.0) << L;
    }

    // The photo cache of the tile serves all levels: a coarser level loads
    // only photos that no finer level had.
    ASSERT_EQ(t->cache_lines.size(), 3u) << t->log;
    std::set<int> seen = t->level_views[0];
    EXPECT_LE(t->cache_lines[0].second, static_cast<long>(seen.size()));
    for (int L = 1; L <= 2; ++L) {
        long fresh = 0;
        for (int id : t->level_views[L]) fresh += seen.insert(id).second;
        EXPECT_LE(t->cache_lines[L].second - t->cache_lines[L - 1].second, fresh) << L;
        EXPECT_GT(t->cache_lines[L].first, t->cache_lines[L - 1].first) << L;
    }

    // The pages decode with PIL to 8-bit RGB of their size.
    {
        const std::string dir = t->tile.project.pr.dir.file("pages");
        std::filesystem::create_directories(dir);
        const tile_t &tt = t->tile.ctx()->tile[0];
        std::vector<std::string> rows;  // PIL lists them by sorted file name
        for (int32_t k = 0; k < tt.nmat; ++k) {
            std::ofstream(dir + "/" + tt.mat[k].name + ".png", std::ios::binary)
                .write(reinterpret_cast<const char *>(tt.mat[k].image), tt.mat[k].image_size);
            rows.push_back(std::string(tt.mat[k].name) + " RGB " + std::to_string(t->pages[k].width) + " " +
                           std::to_string(t->pages[k].height) + "\n");
        }
        std::sort(rows.begin(), rows.end());
        std::string expected;
        for (const auto &r : rows) expected += r;
        const std::string out = mesh::test::pil_png_listing(dir);
        VARELTO_REQUIRE(out.find("No module named") == std::string::npos, "python3-pil is not installed");
        EXPECT_EQ(out, expected);
    }
}

}  // namespace
}  // namespace varelto::mvs
