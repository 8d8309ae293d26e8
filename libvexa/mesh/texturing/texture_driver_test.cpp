/*
 * Runs the per-tile texturing job on a small synthetic project and checks its result code,
 * progress steps, log lines and stored output. Each job test builds grids in memory, writes them
 * as a tile's TIN and drops them, so the job has to import its own input; results are read back
 * through the store's import calls. Failure and cancellation cases compare the project's files
 * before and after a run. The last test skips the job and hands made-up pages straight to the
 * persistence step, so that ids and offsets can be predicted exactly.
 */
#include "mesh/texturing/texture_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "densestore/testing/tin_records.h"
#include "mesh/testing/camera_project.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {
namespace {

namespace fs = std::filesystem;

// Three photos from 20 m above tile 0 (x, y -5 .. 5) of a two-tile grid,
// written as PNG files of a smooth colour ramp with checks.
struct DriverProject : mesh::test::CameraProject {
    DriverProject()
    {
        // Two tiles side by side in x, each 10 m wide: tile 0 spans -5 to 5 and tile 1 spans 5 to
        // 15, which is why a vertex at x = 6 belongs to tile 1.
        varelto::test::lay_grid(ctx(), 2, 1, 1, 10.0, -5, -5, -5);
        const std::array<double, 3> centres[] = {{0, 0, 20}, {3, 0, 20}, {-2, 2, 20}};
        std::vector<uint8_t> rgb(640 * 480 * 3);
        for (int k = 0; k < 3; ++k) {
            add_camera(centres[k]);
            for (int y = 0; y < 480; ++y)
                for (int x = 0; x < 640; ++x) {
                    uint8_t *p = &rgb[(static_cast<size_t>(y) * 640 + x) * 3];
                    // Squares of 6 pixels add 0 or 40. The ramps stay within 8 bits: red peaks at
                    // 40 + 639/4 + 40 = 239, and green at 40 + 479/3 + 40 = 239.
                    const int check = ((x / 6 + y / 6) % 2) * 40;
                    p[0] = static_cast<uint8_t>(40 + x / 4 + check);
                    p[1] = static_cast<uint8_t>(40 + y / 3 + check);
                    // Blue is constant within a photo (90, 140, 190), so the three photos differ
                    // in colour as well as in position.
                    p[2] = static_cast<uint8_t>(90 + 50 * k);
                }
            uint8_t *png = nullptr;
            // The encoder allocates the buffer and returns its length in bytes; the buffer is
            // released below once the file is written.
            const int n = vexa_save_tex(&png, 0, 640, 480, rgb.data());
            const std::string path = pr.dir.file("photo" + std::to_string(k + 1) + ".png");
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(png), n);
            std::free(png);
            std::snprintf(ctx()->pht[k].path, sizeof ctx()->pht[k].path, "%s", path.c_str());
        }
        vexa_begin_prog(ctx(), 1000, nullptr);
    }

    // A grid of `step` over x, y in [lo, hi] at height z, all of one level.
    void add_grid(int tile, double lo, double hi, double step, int level, double z = 0)
    {
        // Points per side, one more than the cells: -4 to 4 at step 4 gives 8/4 + 1 = 3 points,
        // hence 2 x 2 cells and 8 triangles. Rounding keeps a quotient just under a whole number
        // from losing a row.
        const int n = static_cast<int>(std::lround((hi - lo) / step)) + 1;
        std::vector<int32_t> id(static_cast<size_t>(n * n));
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                id[static_cast<size_t>(j * n + i)] =
                    varelto::test::add_vertex(ctx(), tile, lo + i * step, lo + j * step, z, level);
        for (int j = 0; j + 1 < n; ++j)
            for (int i = 0; i + 1 < n; ++i) {
                // Looks up the id returned for column a, row b, so the triangles do not depend on
                // how many vertices the tile already held.
                auto at = [&](int a, int b) { return id[static_cast<size_t>(b * n + a)]; };
                // Both triangles of a cell share the diagonal from (i, j) to (i + 1, j + 1) and
                // run clockwise seen from +z; keep the two windings alike when changing either.
                varelto::test::add_tri(ctx(), tile, at(i, j), at(i + 1, j + 1), at(i + 1, j), level);
                varelto::test::add_tri(ctx(), tile, at(i, j), at(i, j + 1), at(i + 1, j + 1), level);
            }
    }
    // Stores the tile's TIN as the TIN writers do (sorted, with normals)
    // and drops it from memory.
    void store_tin(int tile, bool sort = true)
    {
        // Normals must exist before the export, and memory is freed after it. A failed assertion
        // returns from this helper alone, so the calling test carries on.
        vexa_tin_cal_normal(ctx(), tile);
        if (sort) vexa_tin_sort(ctx(), tile);
        ASSERT_EQ(vexa_export_tin(ctx(), tile), 1);
        vexa_free_tin(ctx(), tile);
    }

    struct Run {
        // Neither of the job's own results (1 or 0), so an unset value cannot pass for one.
        int result = -1;
        int steps = 0;
        std::string log;
    };
    Run texture(int tile)
    {
        Run r;
        // The counter runs on across calls with the same context, so the steps of one run are a
        // difference.
        const int before = ctx()->prog.step;
        testing::internal::CaptureStderr();
        r.result = gen_texture_tile(ctx(), tile);
        r.log = testing::internal::GetCapturedStderr();
        r.steps = ctx()->prog.step - before;
        return r;
    }
    // Every file of the project with its bytes.
    std::map<std::string, std::string> snapshot() const
    {
        // Keyed by path with the full contents as value, so comparing two snapshots reveals added,
        // removed and altered files, but not a rewrite with identical bytes.
        std::map<std::string, std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(pr.dir.path()))
            if (e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                std::stringstream s;
                s << in.rdbuf();
                out[e.path().string()] = s.str();
            }
        return out;
    }
};

bool has(const std::string &log, const std::string &line) { return log.find(line) != std::string::npos; }

TEST(TextureDriver, InvalidAndEmptyTiles)
{
    DriverProject p;
    // One index on either side of the valid range 0 to 1. These are refused before any progress is
    // counted, unlike a valid tile that fails.
    for (int tile : {-1, 2}) {
        const auto r = p.texture(tile);
        EXPECT_EQ(r.result, 0) << tile;
        EXPECT_EQ(r.steps, 0) << tile;
    }
    EXPECT_EQ(gen_texture_tile(nullptr, 0), 0);

    // Tile 1 never had a TIN: the import fails, four steps still.
    auto r = p.texture(1);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.steps, 4);
    // Log lines number tiles from 1, so index 1 appears as tile=2.
    EXPECT_TRUE(has(r.log, "[Tessio texture] tile=2 failed stage=import-tin\n")) << r.log;

    // A TIN of vertices only: nothing to texture, a success.
    varelto::test::add_vertex(p.ctx(), 1, 6, 0, 0);
    p.store_tin(1, false);
    r = p.texture(1);
    EXPECT_EQ(r.result, 1) << r.log;
    EXPECT_EQ(r.steps, 4);
    EXPECT_EQ(vexa_tex_count(p.ctx(), 1), 0);
}

TEST(TextureDriver, LevelsPresentOnlyAndReimport)
{
    DriverProject p;
    // Caps the page side, checked against each stored page below.
    p.ctx()->tincfg.texsize = 256;
    p.add_grid(0, -4, 4, 1.0, 0);
    // Level 1 is left out on purpose: the job has to go from level 0 straight to level 2. The
    // grids hold 128 and 8 triangles.
    p.add_grid(0, -4, 4, 4.0, 2);
    p.store_tin(0);
    const auto r = p.texture(0);
    ASSERT_EQ(r.result, 1) << r.log;
    EXPECT_EQ(r.steps, 4);
    EXPECT_FALSE(has(r.log, "level=1")) << r.log;
    EXPECT_FALSE(has(r.log, "[Tessio atlas validate]")) << r.log;
    EXPECT_TRUE(has(r.log, "[Tessio texture timing] tile=1 level=0 stage=capture-lod-source")) << r.log;
    EXPECT_TRUE(has(r.log, "[Tessio texture LOD hybrid] level=2 faces=8 ")) << r.log;
    EXPECT_TRUE(has(r.log, "[Tessio texture timing] tile=1 level=2 stage=inherit-visibility")) << r.log;
    // The coarser level takes its visibility from the source captured at level 0, so this stage
    // must not run for it.
    EXPECT_FALSE(has(r.log, "tile=1 level=2 stage=dense-evidence")) << r.log;
    EXPECT_TRUE(has(r.log, "[Tessio texture image cache] tile=1 level=2 hits=")) << r.log;
    for (const char *stage : {"build-scene", "visibility", "labeling", "build-patches", "generate-atlases",
                              "validate-atlases", "persist-atlases", "cleanup"})
        EXPECT_TRUE(has(r.log, std::string("tile=1 level=0 stage=") + stage + " seconds=")) << stage;
    EXPECT_EQ(p.ctx()->tile[0].ntextri, 0);  // released after the export

    // What the store gives back: the textured vertices are the TIN's, in
    // order; each page a PNG of its power-of-two size; names by level.
    ASSERT_EQ(vexa_import_tex(p.ctx(), 0), 1);
    ASSERT_EQ(vexa_import_tin(p.ctx(), 0), 1);
    const tile_t &t = p.ctx()->tile[0];
    ASSERT_EQ(t.ntexvert, t.nvertex);
    for (int32_t k = 0; k < t.nvertex; ++k) {
        EXPECT_EQ(t.texvert[k].x, t.vertex[k].x) << k;
        EXPECT_EQ(t.texvert[k].y, t.vertex[k].y) << k;
        EXPECT_EQ(t.texvert[k].z, t.vertex[k].z) << k;
    }
    EXPECT_EQ(t.ntextri, t.ntri);
    int level0 = 0, level2 = 0;
    for (int32_t k = 0; k < t.nmat; ++k) {
        const vexa_mat_t &m = t.mat[k];
        const std::string name = m.name;
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test.
        EXPECT_TRUE(name.rfind("tessio_00_", 0) == 0 || name.rfind("tessio_lodtex_v1_02_", 0) == 0) << name;
        (name.rfind("tessio_00_", 0) == 0 ? level0 : level2)++;
        int w = 0, h = 0;
        uint8_t *pixels = nullptr;
        ASSERT_EQ(m.image_kind, 0);
        ASSERT_EQ(vexa_load_tex(m.image, m.image_size, 0, &w, &h, &pixels), 1) << name;
        std::free(pixels);
        EXPECT_EQ(w, h) << name;
        // A power of two shares no bit with its predecessor: 256 & 255 is 0, while 192 & 191 is
        // 128.
        EXPECT_EQ(w & (w - 1), 0) << name;
        EXPECT_LE(w, 256) << name;
    }
    EXPECT_GE(level0, 1);
    EXPECT_GE(level2, 1);
    for (int32_t k = 0; k < t.ntextri; ++k) {
        const vexa_textri_t &f = t.textri[k];
        // Material and vertex ids count from 1, hence the subtraction here and the range 1 to
        // nvertex below.
        const std::string name = t.mat[f.material - 1].name;
        EXPECT_EQ(f.level == 0, name.rfind("tessio_00_", 0) == 0) << k;
        for (int32_t v : {f.va, f.vb, f.vc}) EXPECT_TRUE(v >= 1 && v <= t.nvertex) << k;
    }
}

TEST(TextureDriver, FailedOrCancelledLevelsLeaveTheStoreAlone)
{
    DriverProject p;
    p.add_grid(0, -4, 4, 2.0, 0);
    p.store_tin(0);
    // A good run first puts textures in the store, so the cases below can show that a failed run
    // neither replaces nor removes them.
    ASSERT_EQ(p.texture(0).result, 1);
    const int32_t stored = vexa_tex_count(p.ctx(), 0);
    ASSERT_GT(stored, 0);

    struct Case {
        const char *name;
        std::function<void(DriverProject &)> tin;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"level 2 behind every photo",
         [](DriverProject &q) {
             q.add_grid(0, -4, 4, 2.0, 0);
             q.add_grid(0, -4, 4, 4.0, 2, 100.0);
         },
         {"[Tessio texture diagnose] tile=1 level=2 failed=build-scene\n",
          "[Tessio texture] tile=1 failed stage=generate-atlas level=2\n"}},
        {"every triangle deleted",
         [](DriverProject &q) { q.add_grid(0, -4, 4, 2.0, -1); },
         {"[Tessio texture] tile=1 failed stage=no-lod\n"}},
        {"a page larger than allowed",
         [](DriverProject &q) {
             q.ctx()->tincfg.texsize = 16;
             q.add_grid(0, -4, 4, 4.0, 0);
         },
         {"[Tessio texture diagnose] tile=1 level=0 failed=atlas patches=",
          "[Tessio texture] tile=1 failed stage=generate-atlas level=0\n"}},
        // The job's Cancel: the level stops after its first stage.
        {"cancelled",
         [](DriverProject &q) {
             q.add_grid(0, -4, 4, 2.0, 0);
             q.ctx()->prog.cancel = 1;
         },
         {"tile=1 level=0 stage=build-scene", "[Tessio texture] tile=1 cancelled level=0\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexa_free_tin(p.ctx(), 0);
        c.tin(p);
        p.store_tin(0, false);
        // Taken after the case's TIN is stored, since that write changes files too; any later
        // difference comes from the job.
        const auto before = p.snapshot();
        const auto r = p.texture(0);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.steps, 4);
        for (const std::string &line : c.lines) EXPECT_TRUE(has(r.log, line)) << r.log;
        EXPECT_FALSE(has(r.log, "level=1")) << r.log;
        // The flag is still set here because the job leaves it alone; it is cleared below, as is
        // the page limit, so neither carries over into the next case.
        if (p.ctx()->prog.cancel) {
            EXPECT_FALSE(has(r.log, "stage=visibility")) << r.log;
            EXPECT_FALSE(has(r.log, "failed")) << r.log;
        }
        p.ctx()->prog.cancel = 0;
        // Level 0 may have been textured before level 2 failed; those partial results must be gone
        // from memory as well.
        EXPECT_EQ(p.ctx()->tile[0].ntextri, 0);
        EXPECT_EQ(p.ctx()->tile[0].nmat, 0);
        EXPECT_TRUE(p.snapshot() == before);
        EXPECT_EQ(vexa_tex_count(p.ctx(), 0), stored);
        p.ctx()->tincfg.texsize = 0;
    }
}

// Makes an 8 x 8 page of uniform grey whose face f refers to scene face f. Corner indices are
// local to the page and count from 0, three per face: face 2 uses 6, 7 and 8.
TextureAtlas page(bool downscaled, int faces)
{
    TextureAtlas a;
    a.downscaled = downscaled;
    a.width = a.height = 8;
    a.pixels.assign(8 * 8 * 3, 77);
    for (int f = 0; f < faces; ++f) {
        a.faces.push_back({f, {3 * f, 3 * f + 1, 3 * f + 2}});
        for (int k = 0; k < 3; ++k) a.texcoords.push_back({0.125f * k, 0.5f});
    }
    return a;
}

TEST(TexturePersistence, MaterialsAccumulateAcrossLevels)
{
    DriverProject p;
    p.add_grid(0, -1, 1, 1.0, 0);  // 9 vertices, 8 faces
    vexa_t *ctx = p.ctx();
    TextureScene scene;
    ASSERT_TRUE(build_texture_scene(ctx, 0, 0, scene));
    const tile_t &t = ctx->tile[0];

    std::vector<TextureAtlas> level0, level1;
    level0.push_back(page(false, 2));
    level0.push_back(page(false, 1));
    level1.push_back(page(true, 1));
    level1.push_back(page(true, 3));
    ASSERT_TRUE(persist_texture_atlases(ctx, 0, 0, scene, level0));
    EXPECT_EQ(t.ntexvert, t.nvertex);
    ASSERT_TRUE(persist_texture_atlases(ctx, 0, 1, scene, level1));
    EXPECT_EQ(t.ntexvert, t.nvertex);  // written once
    ASSERT_EQ(t.nmat, 4);
    const char *names[] = {"tessio_00_0000", "tessio_00_0001", "tessio_lodtex_v1_01_0000", "tessio_lodtex_v1_01_0001"};
    for (int k = 0; k < 4; ++k) {
        EXPECT_STREQ(t.mat[k].name, names[k]);
        EXPECT_EQ(t.mat[k].id, k + 1);
        EXPECT_EQ(t.mat[k].image_kind, 0);
    }
    // The four pages hold 2 + 1 + 1 + 3 = 7 faces, with three coordinates each.
    ASSERT_EQ(t.ntex, 3 * 7);
    ASSERT_EQ(t.ntextri, 7);
    // The last page's coordinates follow the 12 before it.
    const vexa_textri_t &last = t.textri[6];
    EXPECT_EQ(last.level, 1);
    EXPECT_EQ(last.material, 4);
    // Earlier pages hold (2 + 1 + 1) x 3 = 12 coordinates, and two faces precede this one on its
    // page, adding 6. Ids count from 1, so the corners are 19 to 21.
    EXPECT_EQ(last.ta, 12 + 6 + 1);
    EXPECT_EQ(last.tc, 12 + 6 + 3);
    EXPECT_EQ(t.tex[last.ta - 1].material, 4);
    const TextureFace &f2 = scene.faces[2];
    // Stored triangles carry the TIN's vertex ids, not positions in the scene's vertex list.
    EXPECT_EQ(last.va, scene.vertices[static_cast<size_t>(f2.a)].tin_id);
    EXPECT_EQ(last.vc, scene.vertices[static_cast<size_t>(f2.c)].tin_id);
    EXPECT_EQ(t.textri[2].material, 2);  // the second page of level 0

    // A face reference one past the scene fails; an empty level appends
    // nothing.
    std::vector<TextureAtlas> bad;
    bad.push_back(page(false, 1));
    bad[0].faces[0].face = static_cast<int32_t>(scene.faces.size());
    EXPECT_FALSE(persist_texture_atlases(ctx, 0, 2, scene, bad));
    // Counted after the failing call, which may already have appended a material before it met the
    // bad face.
    const int32_t materials = t.nmat;
    EXPECT_TRUE(persist_texture_atlases(ctx, 0, 3, scene, {}));
    EXPECT_EQ(t.nmat, materials);
    EXPECT_FALSE(persist_texture_atlases(ctx, 2, 0, scene, level0));
    EXPECT_FALSE(persist_texture_atlases(nullptr, 0, 0, scene, level0));

    // A fresh tile gets its textured vertices at its first level even when
    // that level is empty.
    vexa_free_tex(ctx, 0);
    EXPECT_TRUE(persist_texture_atlases(ctx, 0, 0, scene, {}));
    EXPECT_EQ(t.ntexvert, t.nvertex);
    EXPECT_EQ(t.nmat, 0);

    char name[64];
    // The page number is padded to at least four digits but never cut, so page 10000 prints all
    // five.
    const struct {
        bool downscaled;
        int level;
        size_t page;
        const char *name;
    } formats[] = {
        {false, 0, 3, "tessio_00_0003"},
        {false, 0, 10000, "tessio_00_10000"},
        {true, 2, 0, "tessio_lodtex_v1_02_0000"},
        {true, 99, 999999999, "tessio_lodtex_v1_99_999999999"},
    };
    for (const auto &f : formats) {
        texture_material_name(name, f.downscaled, f.level, f.page);
        EXPECT_STREQ(name, f.name);
    }
}

}  // namespace
}  // namespace varelto::mvs
