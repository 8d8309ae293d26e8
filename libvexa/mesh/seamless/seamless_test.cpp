// The seamless adjustment on small hand-made tiles: the lattice, the boundary
// sampling, the blending of the stored images, the whole run on a project on
// disk (pairs, acceptance, write-back, dry run, a texture built on another
// TIN) and the write into older projects' material tables.
#include "mesh/seamless/seamless.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cameras/images/image_codecs.h"
#include "core/store/sqlite_db.h"
#include "core/testing/project_fixture.h"
#include "densestore/testing/densestore_fixture.h"
#include "densestore/testing/tin_records.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {
namespace {

using Colour = std::function<void(int x, int y, uint8_t *rgb)>;

texseam_image_t make_image(int w, int h, const Colour &colour)
{
    texseam_image_t img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) colour(x, y, &img.rgb[(static_cast<size_t>(y) * w + x) * 3]);
    return img;
}

Colour uniform(uint8_t r, uint8_t g, uint8_t b)
{
    return [=](int, int, uint8_t *p) { p[0] = r, p[1] = g, p[2] = b; };
}

// Texture coordinates of a tile's point: u = u0 + su * (x - minx) / edge,
// v = v0 + sv * (y - miny) / edge.
struct UvMap {
    double u0 = 0, su = 1, v0 = 0, sv = 1;
};

// One tile meshed as an n x n grid of quads over its box at mid height,
// textured with material 1 through `map`; the textured vertices are the
// TIN's. Triangles (a, b, c), (a, c, d) of each quad.
void flat_tile(vexa_t *ctx, int tile, int n, const UvMap &map)
{
    tile_t &t = ctx->tile[tile];
    const double edge = t.maxx - t.minx, z = 0.5 * (t.minz + t.maxz);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            const double x = t.minx + edge * i / n, y = t.miny + edge * j / n;
            varelto::test::add_vertex(ctx, tile, x, y, z);
            vertex_t v{};
            v.x = x, v.y = y, v.z = z, v.nz = 1;
            vexa_insert_texvert(ctx, tile, &v);
            vexa_tex_t c{0, 1, map.u0 + map.su * (x - t.minx) / edge, map.v0 + map.sv * (y - t.miny) / edge};
            vexa_insert_tex(ctx, tile, &c);
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i + 1, b = a + 1, c = b + n + 1, d = a + n + 1;
            for (const auto &f : {std::array<int, 3>{a, b, c}, std::array<int, 3>{a, c, d}}) {
                varelto::test::add_tri(ctx, tile, f[0], f[1], f[2]);
                vexa_textri_t r{0, 0, 1, f[0], f[1], f[2], f[0], f[1], f[2]};
                vexa_insert_textri(ctx, tile, &r);
            }
        }
}

// A material of the tile from 8-bit RGB pixels, stored as PNG.
void add_material(vexa_t *ctx, int tile, const texseam_image_t &img)
{
    uint8_t *png = nullptr;
    const int size = vexa_save_tex(&png, 0, img.width, img.height, img.rgb.data());
    ASSERT_GT(size, 0);
    vexa_mat_t m{};
    std::snprintf(m.name, sizeof m.name, "tessio_00_%04d", ctx->tile[tile].nmat);
    m.image_kind = 0;
    m.image_size = size;
    m.image = static_cast<uint8_t *>(safe_malloc(static_cast<uint64_t>(size)));
    std::memcpy(m.image, png, static_cast<size_t>(size));
    std::free(png);
    ASSERT_GT(vexa_insert_mat(ctx, tile, &m), 0);
}

// Two 10 m tiles side by side in x, held in memory.
struct Pair {
    varelto::test::Context ctx;
    Pair() { varelto::test::lay_grid(ctx.get(), 2, 1, 1, 10.0); }
    // Stores the images as the tiles' materials and samples the pair.
    int sample(const std::vector<texseam_image_t> &ia, const std::vector<texseam_image_t> &ib,
               std::vector<texseam_sample_t> &samples, texseam_boundary_t &b)
    {
        for (const texseam_image_t &i : ia) add_material(ctx.get(), 0, i);
        for (const texseam_image_t &i : ib) add_material(ctx.get(), 1, i);
        return texseam_sample_boundary(ctx.get(), 0, 1, 0, ia, ib, samples, b);
    }
};

// ---- lattice ----------------------------------------------------------------

TEST(SeamLattice, NodeWeightsAndNearestNode)
{
    varelto::test::Context ctx;
    varelto::test::lay_grid(ctx.get(), 1, 1, 1, 8.0);
    ctx->tile[0].maxz = ctx->tile[0].minz;  // a flat box: every point on node iz = 0
    struct Case {
        double p[3];
        std::vector<std::pair<int, double>> nodes;  // (ix * 9 + iy) * 9 + iz, weight
        int nearest;
    };
    const Case cases[] = {
        {{8, 8, 5}, {{(8 * 9 + 8) * 9, 1.0}}, (8 * 9 + 8) * 9},                       // c = 8: cell 7, fraction 1
        {{9, -1, 0}, {{(8 * 9 + 0) * 9, 1.0}}, (8 * 9 + 0) * 9},                      // clamped into the box
        {{2.5, 3, 0}, {{(2 * 9 + 3) * 9, 0.5}, {(3 * 9 + 3) * 9, 0.5}}, (3 * 9 + 3) * 9},  // halfway rounds up
        {{0.25, 0, 0}, {{0, 0.75}, {9 * 9, 0.25}}, 0},
    };
    for (const Case &c : cases) {
        int nodes[8];
        double w[8];
        const int n = texseam_node_weights(ctx.get(), 0, c.p, nodes, w);
        std::vector<std::pair<int, double>> got;
        for (int k = 0; k < n; ++k) got.emplace_back(nodes[k], w[k]);
        ASSERT_EQ(got.size(), c.nodes.size()) << c.p[0] << "," << c.p[1];
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].first, c.nodes[k].first);
            EXPECT_NEAR(got[k].second, c.nodes[k].second, 1e-12);
        }
        EXPECT_EQ(texseam_nearest_node(ctx.get(), 0, c.p), c.nearest);
    }
    // The interpolated correction of a linear field is that field.
    std::vector<double> x(kSeamUnknownsPerTile);
    for (int ix = 0; ix < 9; ++ix)
        for (int iy = 0; iy < 9; ++iy)
            for (int iz = 0; iz < 9; ++iz)
                for (int c = 0; c < 3; ++c) x[static_cast<size_t>(((ix * 9 + iy) * 9 + iz) * 3 + c)] = ix + 2 * iy + c;
    const double p[3] = {3.3, 1.7, 0};
    double out[3];
    texseam_grid_correction(ctx.get(), 0, p, x.data(), out);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], 3.3 + 2 * 1.7 + c, 1e-9);
}

// ---- boundary sampling --------------------------------------------------------

TEST(SeamSampling, EdgeStepsFollowTheEdgeLengthInPixels)
{
    struct Case {
        int height;
        double sv;      // v span of the tile
        int64_t edges;  // edge samples
    };
    const Case cases[] = {{16, 0.5 / 16, 2}, {1000, 1.0, 257}};
    for (const Case &c : cases) {
        Pair pr;
        flat_tile(pr.ctx.get(), 0, 1, {0, 0.5, 0, c.sv});
        flat_tile(pr.ctx.get(), 1, 1, {0.5, 0.5, 0, 1});
        const std::vector<texseam_image_t> ia{make_image(16, c.height, uniform(90, 100, 110))};
        const std::vector<texseam_image_t> ib{make_image(16, 16, uniform(100, 100, 100))};
        std::vector<texseam_sample_t> samples;
        texseam_boundary_t b;
        ASSERT_EQ(pr.sample(ia, ib, samples, b), 1);
        EXPECT_EQ(b.samples - b.broad, c.edges) << c.height;
        EXPECT_EQ(static_cast<int64_t>(samples.size()), b.samples);
        std::vector<double> ys;
        for (const texseam_sample_t &s : samples) {
            if (s.broad_flag) continue;
            ys.push_back(s.pixel_a[1]);
            EXPECT_EQ(s.tile_a, 0);
            EXPECT_EQ(s.tile_b, 1);
            EXPECT_DOUBLE_EQ(s.pos_a[0], 10.0);
            EXPECT_NEAR(s.pos_a[1], s.pos_b[1], 1e-12);
            EXPECT_FLOAT_EQ(s.color_a[0], 90);
            EXPECT_FLOAT_EQ(s.color_b[0], 100);
        }
        ASSERT_FALSE(ys.empty());
        EXPECT_FLOAT_EQ(ys.front(), 0);
        EXPECT_FLOAT_EQ(ys.back(), static_cast<float>(c.sv * c.height));
        // Broad samples at j = 0, 8, ... and n, four distances each at most.
        EXPECT_GT(b.broad, 0);
        EXPECT_LE(b.broad, 4 * ((c.edges - 1) / 8 + 2));
        EXPECT_NEAR(b.sum_sq, 200.0 * b.samples, 1e-6);
    }
}

TEST(SeamSampling, ColoursOutside5To250AreDropped)
{
    // Column 9 alternates by row, so that the weighted 3 x 3 mean around
    // column 8 comes to 4.9 (base 5, alt 4) and 250.1 (base 250, alt 251).
    struct Case {
        uint8_t base, alt;
        bool kept;
    };
    const Case cases[] = {{5, 5, true}, {250, 250, true}, {5, 4, false}, {250, 251, false}};
    for (const Case &c : cases) {
        Pair pr;
        flat_tile(pr.ctx.get(), 0, 1, {0, 0.5, 0, 1});
        flat_tile(pr.ctx.get(), 1, 1, {0.5, 0.5, 0, 1});
        const std::vector<texseam_image_t> ia{make_image(16, 64, [&](int x, int y, uint8_t *p) {
            p[0] = x == 9 && y % 2 == 0 ? c.alt : c.base;
            p[1] = p[2] = 100;
        })};
        const std::vector<texseam_image_t> ib{make_image(16, 16, uniform(100, 100, 100))};
        std::vector<texseam_sample_t> samples;
        texseam_boundary_t b;
        ASSERT_EQ(pr.sample(ia, ib, samples, b), 1);
        EXPECT_EQ(b.samples - b.broad, c.kept ? 65 : 0) << int(c.base) << "/" << int(c.alt);
        if (!c.kept) {
            EXPECT_EQ(b.samples, 0);
        }
    }
}

TEST(SeamSampling, EqualGapsGoToTheLowerTriangle)
{
    Pair pr;
    vexa_t *ctx = pr.ctx.get();
    flat_tile(ctx, 0, 1, {0, 0.5, 0, 1});
    // B: two triangles on the same face edge (1-4), each with its own
    // material; the edge list meets the higher triangle first.
    tile_t &t = ctx->tile[1];
    const double pts[4][2] = {{10, 0}, {20, 0}, {20, 10}, {10, 10}};
    for (const auto &p : pts) {
        varelto::test::add_vertex(ctx, 1, p[0], p[1], 5);
        vertex_t v{};
        v.x = p[0], v.y = p[1], v.z = 5;
        vexa_insert_texvert(ctx, 1, &v);
        vexa_tex_t c{0, 1, (p[0] - 10) / 20, p[1] / 10};
        vexa_insert_tex(ctx, 1, &c);
    }
    varelto::test::add_tri(ctx, 1, 1, 3, 4);
    varelto::test::add_tri(ctx, 1, 4, 1, 2);
    vexa_textri_t r0{0, 0, 1, 1, 3, 4, 1, 3, 4}, r1{0, 0, 2, 4, 1, 2, 4, 1, 2};
    vexa_insert_textri(ctx, 1, &r0);
    vexa_insert_textri(ctx, 1, &r1);
    const std::vector<texseam_image_t> ia{make_image(16, 32, uniform(100, 100, 100))};
    const std::vector<texseam_image_t> ib{make_image(16, 32, uniform(60, 60, 60)),
                                          make_image(16, 32, uniform(180, 180, 180))};
    std::vector<texseam_sample_t> samples;
    texseam_boundary_t b;
    ASSERT_EQ(pr.sample(ia, ib, samples, b), 1);
    ASSERT_EQ(t.nmat, 2);
    ASSERT_GT(b.samples - b.broad, 0);
    for (const texseam_sample_t &s : samples) {
        EXPECT_EQ(s.material_b, 0);
        EXPECT_FLOAT_EQ(s.color_b[0], 60);
    }
}

// ---- blending of a stored image ------------------------------------------------

TEST(SeamBlend, GainAndRounding)
{
    const std::pair<double, double> gains[] = {{0, 1}, {1, 0.95}, {10, 0.5}, {20, 0}, {25, 0}};
    for (auto [d, g] : gains) EXPECT_DOUBLE_EQ(texseam_blend_gain(d), g) << d;
    const std::pair<double, int> rounding[] = {{127.5, 128}, {127.49, 127}, {-0.6, 0}, {255.4, 255}, {300, 255}};
    for (auto [v, r] : rounding) EXPECT_EQ(texseam_round_channel(v), r) << v;
}

TEST(SeamBlend, SeedsTakeTheNearerSeamPointAndSpareDarkTexels)
{
    varelto::test::Context ctx;
    varelto::test::lay_grid(ctx.get(), 2, 1, 1, 10.0);
    const std::vector<double> x(2 * kSeamUnknownsPerTile, 0.0);
    texseam_image_t img = make_image(64, 32, uniform(100, 100, 100));
    img.rgb[(static_cast<size_t>(9) * 64 + 9) * 3 + 0] = 5;  // (9, 9): dark
    img.rgb[(static_cast<size_t>(9) * 64 + 9) * 3 + 1] = 5;
    img.rgb[(static_cast<size_t>(9) * 64 + 9) * 3 + 2] = 5;
    auto seam_sample = [](float px, float b_level, bool broad, int tile_a) {
        texseam_sample_t s;
        s.tile_a = tile_a;
        s.tile_b = 1;
        s.pixel_a[0] = px;
        s.pixel_a[1] = 10.5f;
        const float tri[6] = {-100, -100, 200, -100, 0, 200};
        std::copy(tri, tri + 6, s.tri_a);
        for (int c = 0; c < 3; ++c) s.color_a[c] = 100, s.color_b[c] = b_level;
        s.broad_flag = broad;
        s.node_a = s.node_b = 0;
        return s;
    };
    const std::vector<texseam_sample_t> samples{
        seam_sample(10.5f, 120, false, 0),  // seeds (9..11, 9..11) with +10
        seam_sample(12.5f, 140, false, 0),  // seeds (11..13, 9..11) with +20
        seam_sample(40.5f, 240, true, 0),   // broad: no constraint
        seam_sample(50.5f, 240, false, 1),  // another tile's: ignored
    };
    texseam_blend_seams(ctx.get(), 0, 0, 64, 32, img.rgb.data(), x.data(), samples);
    auto red = [&](int px, int py) { return int(img.rgb[(static_cast<size_t>(py) * 64 + px) * 3]); };
    EXPECT_EQ(red(10, 10), 110);
    EXPECT_EQ(red(11, 10), 115);  // both seeds at distance 0: their mean
    EXPECT_EQ(red(12, 10), 120);
    EXPECT_EQ(red(9, 9), 5);      // dark: never changed
    EXPECT_EQ(red(40, 10), 100);  // beyond 20 px, the broad sample's place
    EXPECT_EQ(red(50, 10), 100);
    // Between the seam and 19 px the offset fades out.
    EXPECT_GT(red(20, 10), 100);
    EXPECT_LT(red(20, 10), red(13, 10));
}

// ---- the whole run on a project on disk --------------------------------------------

// A smooth colour field over the ground, in levels.
std::array<double, 3> field(double x, double y)
{
    return {80 + 4 * y, 90 + 3 * y + 0.5 * x, 130 - 2 * y};
}

constexpr int kSide = 64;
const UvMap kMap{2.0 / kSide, 60.0 / kSide, 2.0 / kSide, 60.0 / kSide};

// The tile's texture of the field shifted by `shift`, with a dark 4 x 4
// block at pixels (20..23, 20..23).
texseam_image_t field_image(const tile_t &t, const std::array<int, 3> &shift)
{
    return make_image(kSide, kSide, [&](int px, int py, uint8_t *p) {
        const double x = t.minx + (px + 0.5 - 2) / 60 * 10, y = t.miny + (py + 0.5 - 2) / 60 * 10;
        const auto f = field(x, y);
        const bool dark = px >= 20 && px < 24 && py >= 20 && py < 24;
        for (int c = 0; c < 3; ++c)
            p[c] = dark ? 3 : static_cast<uint8_t>(std::clamp(std::lround(f[c] + shift[c]), 0L, 255L));
    });
}

// An 8 x 8 PNG of `channels` samples of `sample_bytes` each (grey, 16-bit).
std::vector<uint8_t> png_of(int channels, int sample_bytes)
{
    const int w = 8, h = 8;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * channels * sample_bytes, 150);
    Mat m{w, h, channels, sample_bytes, static_cast<int32_t>(px.size()), static_cast<int32_t>(px.size()), px.data()};
    uint8_t *out = nullptr;
    const int32_t n = images::png_encode_memory(&m, &out);
    std::vector<uint8_t> bytes(out, out + std::max(0, n));
    std::free(out);
    return bytes;
}

// A material of the tile from encoded PNG bytes.
void add_encoded(vexa_t *ctx, int tile, const std::vector<uint8_t> &bytes)
{
    vexa_mat_t m{};
    std::snprintf(m.name, sizeof m.name, "tessio_00_%04d", ctx->tile[tile].nmat);
    m.image_size = static_cast<int32_t>(bytes.size());
    m.image = static_cast<uint8_t *>(safe_malloc(bytes.size()));
    std::memcpy(m.image, bytes.data(), bytes.size());
    ASSERT_GT(vexa_insert_mat(ctx, tile, &m), 0);
}

// A project of flat textured tiles stored in tex.qvb and tin.qvb.
struct SeamProject {
    varelto::test::Project pr{1, 0};
    vexa_t *ctx() { return pr.ctx.get(); }

    // Material 1 from `img`, then any further encoded materials.
    void store(int tile, const texseam_image_t &img, int n = 4, const std::vector<std::vector<uint8_t>> &more = {})
    {
        flat_tile(ctx(), tile, n, kMap);
        add_material(ctx(), tile, img);
        for (const auto &bytes : more) add_encoded(ctx(), tile, bytes);
        store_meshes(tile);
    }
    void store_meshes(int tile)
    {
        vexa_begin_export_tin(ctx());
        EXPECT_EQ(vexa_export_tin(ctx(), tile), 1);
        vexa_end_export_tin(ctx());
        vexa_begin_export_tex(ctx());
        EXPECT_EQ(vexa_export_tex(ctx(), tile), 1);
        vexa_end_export_tex(ctx());
        vexa_free_tin(ctx(), tile);
        vexa_free_tex(ctx(), tile);
    }
    std::string file(int kind) { return pr.dat_path(kind); }
    // The tile's stored material images, decoded (empty when not 8-bit RGB),
    // and their bytes.
    std::vector<texseam_image_t> images(int tile, std::vector<std::vector<uint8_t>> *bytes = nullptr)
    {
        std::vector<texseam_image_t> out;
        vexa_begin_import_tex(ctx());
        EXPECT_EQ(vexa_import_tex(ctx(), tile), 1);
        const tile_t &t = ctx()->tile[tile];
        for (int k = 0; k < t.nmat; ++k) {
            texseam_image_t img;
            texseam_decode_rgb8(t.mat[k].image, t.mat[k].image_size, t.mat[k].image_kind, img, nullptr);
            out.push_back(std::move(img));
            if (bytes) bytes->emplace_back(t.mat[k].image, t.mat[k].image + t.mat[k].image_size);
        }
        vexa_free_tex(ctx(), tile);
        vexa_end_import_tex(ctx());
        return out;
    }
    // Every tile's first material image, read in one pass.
    std::vector<texseam_image_t> first_images()
    {
        std::vector<texseam_image_t> out(static_cast<size_t>(ctx()->ntile));
        vexa_begin_import_tex(ctx());
        for (int t = 0; t < ctx()->ntile; ++t) {
            EXPECT_EQ(vexa_import_tex(ctx(), t), 1);
            const tile_t &tl = ctx()->tile[t];
            if (tl.nmat > 0)
                texseam_decode_rgb8(tl.mat[0].image, tl.mat[0].image_size, tl.mat[0].image_kind,
                                    out[static_cast<size_t>(t)], nullptr);
            vexa_free_tex(ctx(), t);
        }
        vexa_end_import_tex(ctx());
        return out;
    }
    int run(bool apply, std::string &log)
    {
        testing::internal::CaptureStderr();
        const int r = apply ? vexa_tex_seamless(ctx()) : vexa_tex_seamless_dry_run(ctx());
        log = testing::internal::GetCapturedStderr();
        return r;
    }
};

std::vector<char> file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> boundary_pairs(const std::string &log)
{
    std::vector<std::string> out;
    const std::regex re("texseam boundary=([0-9]+-[0-9]+) ");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST(SeamRun, OnlyFaceNeighboursAreComparedLowerTileFirst)
{
    SeamProject p;
    varelto::test::lay_grid(p.ctx(), 2, 2, 1, 10.0);
    // Tile records 0 and 2 swap places: index 0 is now the upper tile (0, 1).
    std::swap(p.ctx()->tile[0], p.ctx()->tile[2]);
    for (int i = 0; i < 4; ++i) p.ctx()->tile[i].id = i + 1;
    const int levels[4] = {100, 110, 120, 130};
    for (int i = 0; i < 4; ++i) {
        const uint8_t v = static_cast<uint8_t>(levels[i]);
        p.store(i, make_image(kSide, kSide, uniform(v, v, v)), 1);
    }
    const auto before = file_bytes(p.file(VEXA_DAT_TEX));
    std::string log;
    p.run(false, log);
    // Diagonal neighbours (indices 0-1 and 2-3) are left out; along y the
    // lower tile (index 2) comes first.
    EXPECT_THAT(boundary_pairs(log), testing::ElementsAre("3-1", "1-4", "3-2", "2-4")) << log;
    EXPECT_THAT(log, testing::HasSubstr("texseam grid tile=4 cells=8 correction=["));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("rejected")));
    EXPECT_EQ(file_bytes(p.file(VEXA_DAT_TEX)), before);  // the dry run writes nothing
}

// The mean signed step (B - A) per channel and its RMS over the shared face
// x = 10, every 0.2 m, 3 x 3 means of both stored textures.
struct SeamStep {
    std::array<double, 3> mean{};
    double rms = 0;
};

SeamStep seam_step(const texseam_image_t &a, const texseam_image_t &b)
{
    SeamStep s;
    int n = 0;
    for (double y = 0.4; y <= 9.6; y += 0.2) {
        auto pixel = [&](const texseam_image_t &img, double u) {
            std::array<double, 3> m{};
            const int cx = static_cast<int>(u * img.width),
                      cy = static_cast<int>((kMap.v0 + kMap.sv * y / 10) * img.height);
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i)
                    for (int c = 0; c < 3; ++c)
                        m[c] += img.rgb[(static_cast<size_t>(cy + j) * img.width + cx + i) * 3 + c] / 9.0;
            return m;
        };
        const auto ca = pixel(a, kMap.u0 + kMap.su - 1.5 / kSide), cb = pixel(b, kMap.u0 + 1.5 / kSide);
        for (int c = 0; c < 3; ++c) {
            s.mean[c] += cb[c] - ca[c];
            s.rms += (cb[c] - ca[c]) * (cb[c] - ca[c]);
        }
        ++n;
    }
    for (double &m : s.mean) m /= n;
    s.rms = std::sqrt(s.rms / (3.0 * n));
    return s;
}

SeamStep seam_step(SeamProject &p)
{
    return seam_step(p.images(0)[0], p.images(1)[0]);
}

TEST(SeamRun, ShiftedTilesMeetAfterTheRunAndDarkTexelsStay)
{
    SeamProject p;
    varelto::test::lay_grid(p.ctx(), 2, 1, 1, 10.0);
    // Beside A's RGB page, a grey and a 16-bit one: never sampled nor rewritten.
    const std::vector<std::vector<uint8_t>> others{png_of(1, 1), png_of(3, 2)};
    p.store(0, field_image(p.ctx()->tile[0], {-10, 0, 6}), 4, others);
    p.store(1, field_image(p.ctx()->tile[1], {10, 0, -6}));
    const SeamStep shifted = seam_step(p);
    SeamProject plain;
    varelto::test::lay_grid(plain.ctx(), 2, 1, 1, 10.0);
    plain.store(0, field_image(plain.ctx()->tile[0], {0, 0, 0}));
    plain.store(1, field_image(plain.ctx()->tile[1], {0, 0, 0}));
    const SeamStep unshifted = seam_step(plain);
    EXPECT_NEAR(shifted.mean[0], 20, 0.5);
    EXPECT_NEAR(shifted.mean[2], -12, 0.5);
    const auto dark_before = p.images(0)[0];

    std::string log;
    const auto dry_before = file_bytes(p.file(VEXA_DAT_TEX));
    EXPECT_EQ(p.run(false, log), 1) << log;
    const std::string dry_log = log;
    EXPECT_EQ(file_bytes(p.file(VEXA_DAT_TEX)), dry_before);

    EXPECT_EQ(p.run(true, log), 1) << log;
    EXPECT_THAT(log, testing::HasSubstr("accepted=1"));
    EXPECT_EQ(log, dry_log);  // the same lines, and no rejection
    const SeamStep after = seam_step(p);

    for (int c = 0; c < 3; ++c) EXPECT_LT(std::fabs(after.mean[c]), 1.5) << c;
    EXPECT_LT(after.rms, unshifted.rms + 1.0);
    std::printf("seam step shifted: %+.2f %+.2f %+.2f (rms %.2f); after: %+.2f %+.2f %+.2f (rms %.2f); "
                "unshifted rms %.2f\n",
                shifted.mean[0], shifted.mean[1], shifted.mean[2], shifted.rms, after.mean[0], after.mean[1],
                after.mean[2], after.rms, unshifted.rms);
    std::vector<std::vector<uint8_t>> stored;
    const auto dark_after = p.images(0, &stored)[0];
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1], others[0]);
    EXPECT_EQ(stored[2], others[1]);
    for (int py = 20; py < 24; ++py)
        for (int px = 20; px < 24; ++px)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (static_cast<size_t>(py) * kSide + px) * 3 + c;
                EXPECT_EQ(dark_after.rgb[i], dark_before.rgb[i]);
            }
}

// Tile B of a one-sample pair: a strip over y 0 .. 5 only, so that only
// the start of A's face edge finds B's edge.
void half_strip(vexa_t *ctx, int tile)
{
    const double pts[4][2] = {{10, 0}, {20, 0}, {20, 5}, {10, 5}};
    for (const auto &q : pts) {
        varelto::test::add_vertex(ctx, tile, q[0], q[1], 5);
        vertex_t v{};
        v.x = q[0], v.y = q[1], v.z = 5;
        vexa_insert_texvert(ctx, tile, &v);
        vexa_tex_t c{0, 1, 0.1 + 0.8 * (q[0] - 10) / 10, 0.1 + 0.8 * q[1] / 10};
        vexa_insert_tex(ctx, tile, &c);
    }
    for (const auto &f : {std::array<int, 3>{1, 2, 3}, std::array<int, 3>{1, 3, 4}}) {
        varelto::test::add_tri(ctx, tile, f[0], f[1], f[2]);
        vexa_textri_t r{0, 0, 1, f[0], f[1], f[2], f[0], f[1], f[2]};
        vexa_insert_textri(ctx, tile, &r);
    }
}

TEST(SeamRun, ResultsWithoutAnAcceptedSolution)
{
    struct Case {
        const char *name;
        int result;
        const char *line;  // expected in the log ("" for none)
    };
    const Case cases[] = {
        {"no sample", 0,
         "texseam grid validation train_rms=0.000000->0.000000 holdout_rms=0.000000->0.000000 accepted=0\n"},
        {"one sample", 0, "texseam boundary=1-2 samples=1 edge=1 broad=0 "},
        {"cancelled", 0, ""},
        {"one tile", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SeamProject p;
        const std::string name = c.name;
        varelto::test::lay_grid(p.ctx(), name == "one tile" ? 1 : 2, 1, 1, 10.0);
        if (name == "no sample") {
            // Colours beyond 250 on one side give no sample.
            p.store(0, make_image(kSide, kSide, uniform(252, 252, 252)));
            p.store(1, make_image(kSide, kSide, uniform(100, 100, 100)));
        } else if (name == "one sample") {
            // A's texture squeezed into half a pixel: one step at each end of
            // its face edge, no room for broad samples; B reaches one end.
            flat_tile(p.ctx(), 0, 1, {0, 0.5 / kSide, 0, 0.5 / kSide});
            add_material(p.ctx(), 0, make_image(kSide, kSide, uniform(100, 100, 100)));
            p.store_meshes(0);
            half_strip(p.ctx(), 1);
            add_material(p.ctx(), 1, make_image(kSide, kSide, uniform(120, 120, 120)));
            p.store_meshes(1);
        } else {
            for (int t = 0; t < p.ctx()->ntile; ++t) p.store(t, make_image(kSide, kSide, uniform(100, 100, 100)));
        }
        if (name == "cancelled") p.ctx()->prog.cancel = 1;  // as a cancelled job leaves it
        const auto before = file_bytes(p.file(VEXA_DAT_TEX));
        std::string log;
        EXPECT_EQ(p.run(true, log), c.result);
        EXPECT_THAT(log, testing::HasSubstr(c.line));
        if (name == "no sample" || name == "one sample") {
            EXPECT_THAT(log, testing::HasSubstr("accepted=0"));
            EXPECT_THAT(log,
                        testing::HasSubstr("texseam: grid validation rejected solution; texture cache unchanged\n"));
        } else {
            EXPECT_EQ(log, "");
        }
        EXPECT_EQ(file_bytes(p.file(VEXA_DAT_TEX)), before);
    }
}

TEST(SeamRun, ATextureOfAnotherTinIsSkipped)
{
    SeamProject p;
    varelto::test::lay_grid(p.ctx(), 2, 1, 1, 10.0);
    p.store(0, field_image(p.ctx()->tile[0], {-10, 0, 6}));
    p.store(1, field_image(p.ctx()->tile[1], {10, 0, -6}));
    // Tile 2's TIN rebuilt after texturing: one vertex moved by 1 mm.
    vexa_begin_import_tin(p.ctx());
    ASSERT_EQ(vexa_import_tin(p.ctx(), 1), 1);
    vexa_end_import_tin(p.ctx());
    p.ctx()->tile[1].vertex[3].y += 1e-3;
    vexa_begin_export_tin(p.ctx());
    ASSERT_EQ(vexa_export_tin(p.ctx(), 1), 1);
    vexa_end_export_tin(p.ctx());
    vexa_free_tin(p.ctx(), 1);
    const auto before = file_bytes(p.file(VEXA_DAT_TEX));
    std::string log;
    p.run(true, log);
    EXPECT_THAT(log, testing::HasSubstr("texseam: tile=2 texture does not match its TIN; skipped\n"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("texseam boundary=")));
    EXPECT_EQ(file_bytes(p.file(VEXA_DAT_TEX)), before);
}

TEST(SeamRun, PairsBeyondAFullBoundaryArrayAreLeftOut)
{
    // Three tiles in a row with opposite shifts, through a boundary array of
    // one record (the full one holds 3 x ntile, which only repeated grid
    // indices can outgrow). Only pairs that gave samples take a record: a
    // pair without samples leaves the record to the next, and nothing is
    // left out.
    struct Case {
        const char *name;
        bool saturated_first;  // tile 1 above 250: its pair gives no sample
        std::vector<std::string> boundaries;
        const char *full_line;  // "" when nothing is left out
        std::vector<size_t> untouched;  // tiles whose pixels stay as stored
    };
    const Case cases[] = {
        {"one record", false, {"1-2"}, "texseam: boundary array full records=1 pairs_left_out=1\n", {2}},
        {"pair without samples", true, {"2-3"}, "", {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SeamProject p;
        varelto::test::lay_grid(p.ctx(), 3, 1, 1, 10.0);
        const std::array<int, 3> down{-10, 0, 6}, up{10, 0, -6};
        if (c.saturated_first)
            p.store(0, make_image(kSide, kSide, uniform(252, 252, 252)), 2);
        else
            p.store(0, field_image(p.ctx()->tile[0], down), 2);
        p.store(1, field_image(p.ctx()->tile[1], up), 2);
        p.store(2, field_image(p.ctx()->tile[2], down), 2);
        const std::vector<texseam_image_t> before = p.first_images();

        testing::internal::CaptureStderr();
        const int r = texseam_run_with_boundary_cap(p.ctx(), 1, 1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, 1) << log;
        EXPECT_THAT(log, testing::HasSubstr("accepted=1"));
        EXPECT_EQ(boundary_pairs(log), c.boundaries) << log;
        if (*c.full_line)
            EXPECT_THAT(log, testing::HasSubstr(c.full_line));
        else
            EXPECT_THAT(log, testing::Not(testing::HasSubstr("boundary array full")));
        const std::vector<texseam_image_t> after = p.first_images();
        for (size_t t = 0; t < 3; ++t) {
            const bool untouched = std::find(c.untouched.begin(), c.untouched.end(), t) != c.untouched.end();
            EXPECT_EQ(after[t].rgb == before[t].rgb, untouched) << "tile " << t + 1;
        }
        // The first face's step of 20 red levels is gone when it was sampled.
        if (!c.saturated_first) {
            EXPECT_LT(std::fabs(seam_step(after[0], after[1]).mean[0]), 1.5);
        }
    }
}

// ---- older projects' material tables -----------------------------------------------

TEST(SeamLegacyTables, OneTransactionPerTile)
{
    struct Case {
        const char *name;
        int rgb_rows;       // RGB materials (ids 1..), then a grey and a 16-bit one
        bool failing_row2;  // a trigger refuses the update of row 2
        int result;
    };
    const Case cases[] = {{"written", 2, false, 1}, {"refused", 2, true, 0}, {"empty", 0, false, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SeamProject p;
        varelto::test::lay_grid(p.ctx(), 2, 1, 1, 10.0);
        vexa_t *ctx = p.ctx();
        flat_tile(ctx, 0, 2, kMap);
        std::vector<std::vector<uint8_t>> blobs;
        for (int k = 0; k < c.rgb_rows; ++k) {
            const texseam_image_t img = field_image(ctx->tile[0], {0, 0, 0});
            uint8_t *png = nullptr;
            const int n = vexa_save_tex(&png, 0, img.width, img.height, img.rgb.data());
            blobs.emplace_back(png, png + n);
            std::free(png);
        }
        if (c.rgb_rows > 0) {
            blobs.push_back(png_of(1, 1));
            blobs.push_back(png_of(3, 2));
        }
        {
            SqliteDb db = p.pr.data_file(p.file(VEXA_DAT_TEX), true);
            ASSERT_TRUE(db);
            ASSERT_TRUE(sql_exec(db.get(), "create table mat_0_0_0(id integer,name text,length integer,data blob);"));
            for (size_t k = 0; k < blobs.size(); ++k) {
                SqliteStmt ins(db.get(), "insert into mat_0_0_0 values(?,?,?,?);");
                ins.bind_int(1, static_cast<int>(k + 1));
                ins.bind_text(2, "m");
                ins.bind_int(3, static_cast<int>(blobs[k].size()));
                ins.bind_blob(4, blobs[k].data(), static_cast<int64_t>(blobs[k].size()));
                ASSERT_TRUE(ins.run());
            }
            if (c.failing_row2) {
                ASSERT_TRUE(sql_exec(db.get(), "create trigger refuse before update on mat_0_0_0 when old.id=2 "
                                               "begin select raise(abort,'refused'); end;"));
            }
        }
        // A lattice that adds 7 to every channel of tile 1.
        std::vector<double> x(2 * kSeamUnknownsPerTile, 0.0);
        std::fill(x.begin(), x.begin() + kSeamUnknownsPerTile, 7.0);
        ASSERT_EQ(vexa_begin_export_tex(ctx), 1);
        testing::internal::CaptureStderr();
        const int r = texseam_write_tile(ctx, 0, x.data(), {});
        const std::string log = testing::internal::GetCapturedStderr();
        vexa_end_export_tex(ctx);
        EXPECT_EQ(r, c.result) << log;
        if (c.failing_row2) {
            EXPECT_THAT(log, testing::MatchesRegex(
                                 "texseam: material update failed tile=0 material=2 rc=[0-9]+ msg=refused\n"));
        } else {
            EXPECT_EQ(log, "");
        }

        SqliteDb db = p.pr.data_file(p.file(VEXA_DAT_TEX));
        SqliteStmt q(db.get(), "select id,length,data from mat_0_0_0 order by id;");
        size_t k = 0;
        while (q.next()) {
            ASSERT_LT(k, blobs.size());
            const auto blob = q.column_blob(2);
            const std::vector<uint8_t> now(blob.begin(), blob.end());
            EXPECT_EQ(q.column_int(1), static_cast<int>(now.size()));
            // Only material 1 covers triangles; row 2 is stored again as it was.
            const bool rewritten = c.result == 1 && k == 0;
            EXPECT_EQ(now != blobs[k], rewritten) << "row " << k + 1;
            if (rewritten) {
                texseam_image_t before, after;
                ASSERT_TRUE(
                    texseam_decode_rgb8(blobs[k].data(), static_cast<int>(blobs[k].size()), 0, before, nullptr));
                ASSERT_TRUE(texseam_decode_rgb8(now.data(), static_cast<int>(now.size()), 0, after, nullptr));
                const size_t i = (static_cast<size_t>(40) * kSide + 40) * 3;
                EXPECT_EQ(after.rgb[i] - before.rgb[i], 7);
            }
            ++k;
        }
        EXPECT_EQ(k, blobs.size());
    }
}

}  // namespace
}  // namespace varelto::mvs
