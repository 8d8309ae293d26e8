#include "export/model/model_tile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "densestore/testing/densestore_fixture.h"
#include "dem.h"
#include "testing/export_judges.h"
#include "testing/textured_tile.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
using test::Rgb;
using test::TexturedTile;
using varelto::test::Project;

// A material's colour at pixel (x, y): distinct per material and position.
Rgb material_colour(int m, int x, int y) { return {uint8_t(40 * m + x / 4), uint8_t(y / 4), uint8_t(200 - 30 * m)}; }

// Two tiles of a textured model: tile 1 with two materials (a 96 x 64 PNG
// and a 64 x 48 JPEG-free PNG) under level-0 quads, tile 2 with one; each
// tile also carries coarser level-1 triangles over a third material that
// only they use.
struct ModelScene {
    explicit ModelScene(int quads_per_side = 4) : p(1, 0)
    {
        vexa_t *ctx = p.ctx.get();
        varelto::test::lay_grid(ctx, 2, 1, 1, 10.0, 0, 0, 0);
        for (int t = 0; t < 2; ++t) {
            TexturedTile tile{ctx, t};
            const int mats = t == 0 ? 2 : 1;
            std::vector<int> ids;
            for (int m = 0; m < mats; ++m) {
                const int mm = t * 2 + m + 1;
                ids.push_back(tile.material(96 - 32 * m, 64 - 16 * m, [mm](int x, int y) { return material_colour(mm, x, y); }));
            }
            const int coarse = tile.material(16, 16, [](int, int) { return Rgb{1, 2, 3}; });
            const double side = 10.0 / quads_per_side;
            for (int i = 0; i < quads_per_side; ++i)
                for (int j = 0; j < quads_per_side; ++j) {
                    const double x0 = t * 10 + i * side, y0 = j * side;
                    const int mat = ids[size_t((i + j) % mats)];
                    tile.quad(x0, y0, x0 + side, y0 + side, 1.0 + t, mat, [&](double x, double y) {
                        return std::make_pair(0.1 + 0.8 * (x - x0) / side, 0.1 + 0.8 * (y - y0) / side);
                    });
                    level0 += 2;
                }
            const int before = ctx->tile[t].ntextri;
            tile.quad(t * 10, 0, t * 10 + 10, 10, 5, coarse, [](double, double) { return std::make_pair(0.5, 0.5); });
            for (int k = before; k < ctx->tile[t].ntextri; ++k) ctx->tile[t].textri[k].level = 1;
            tile.store();
        }
    }
    vexa_t *ctx() const { return p.ctx.get(); }
    Project p;
    int level0 = 0;
};

// What assimp makes of a model (raw import): its totals and per-mesh
// vertices and faces.
struct AssimpInfo {
    bool ok = false;
    std::string text;
    long faces = -1, meshes = -1;
    std::vector<std::pair<long, long>> per_mesh;  // vertices, faces
};

AssimpInfo assimp_info(const std::string &file)
{
    AssimpInfo a;
    const test::ToolRun r = test::run_tool("assimp info " + test::shell_quote(file) + " -r");
    a.ok = r.ok && r.out.find("Importing file ...                   OK") != std::string::npos;
    a.text = r.out;
    std::istringstream in(r.out);
    std::string line;
    bool list = false;
    while (std::getline(in, line)) {
        std::sscanf(line.c_str(), "Faces: %ld", &a.faces);
        std::sscanf(line.c_str(), "Meshes: %ld", &a.meshes);
        if (line.rfind("Meshes:  (name)", 0) == 0) {
            list = true;
            continue;
        }
        long v = 0, b = 0, f = 0;
        const size_t open = line.find('[');
        if (list && open != std::string::npos && std::sscanf(line.c_str() + open, "[%ld / %ld / %ld", &v, &b, &f) == 3)
            a.per_mesh.push_back({v, f});
        else if (list && line.empty())
            list = false;
    }
    return a;
}

struct ObjFile {
    std::vector<std::array<double, 3>> v;
    std::vector<std::array<double, 2>> vt;
    std::vector<std::array<int, 6>> f;  // v, vt per corner
    std::string mtllib;
};

ObjFile read_obj(const std::string &file)
{
    ObjFile o;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        double a, b, c;
        int k[9];
        char name[256];
        if (std::sscanf(line.c_str(), "v %lf %lf %lf", &a, &b, &c) == 3)
            o.v.push_back({a, b, c});
        else if (std::sscanf(line.c_str(), "vt %lf %lf", &a, &b) == 2)
            o.vt.push_back({a, b});
        else if (std::sscanf(line.c_str(), "f %d/%d/%d %d/%d/%d %d/%d/%d", k, k + 1, k + 2, k + 3, k + 4, k + 5, k + 6,
                             k + 7, k + 8) == 9)
            o.f.push_back({k[0], k[1], k[3], k[4], k[6], k[7]});
        else if (std::sscanf(line.c_str(), "mtllib %255s", name) == 1)
            o.mtllib = name;
    }
    return o;
}

// The vertex count of every mesh of a 3DS file, from its chunks: main
// (0x4D4D) > editor (0x3D3D) > object (0x4000: name, then children) > mesh
// (0x4100) > point list (0x4110: u16 count).
std::vector<long> tds_point_counts(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<long> out;
    auto u16 = [&](size_t at) { return long(uint8_t(b[at])) | long(uint8_t(b[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return size_t(u16(at)) | size_t(u16(at + 2)) << 16; };
    std::function<void(size_t, size_t)> walk = [&](size_t at, size_t end) {
        while (at + 6 <= end && at + 6 <= b.size()) {
            const long id = u16(at);
            const size_t len = u32(at + 2);
            if (len < 6 || at + len > b.size()) return;
            size_t body = at + 6;
            if (id == 0x4000) body = b.find('\0', body) + 1;  // the object's name
            if (id == 0x4110) out.push_back(u16(body));
            if (id == 0x4D4D || id == 0x3D3D || id == 0x4000 || id == 0x4100) walk(body, at + len);
            at += len;
        }
    };
    walk(0, b.size());
    return out;
}

TEST(ModelExport, KeepFinestLevelRenumbers)
{
    ModelScene s;
    vexa_t *ctx = s.ctx();
    ASSERT_EQ(vexa_begin_import_tex(ctx), 1);
    ASSERT_EQ(vexa_import_tex(ctx, 0), 1);
    tile_t &t = ctx->tile[0];
    ASSERT_EQ(t.nmat, 3);
    ASSERT_EQ(tex_lowest_level(t), 0);
    tex_keep_finest_level(&t, 0);
    EXPECT_EQ(t.ntextri, 32);
    EXPECT_EQ(t.nmat, 2);            // the coarse triangles' material went
    EXPECT_EQ(t.ntexvert, 64);       // four corners per quad
    EXPECT_EQ(t.ntex, 64);
    for (int i = 0; i < t.ntextri; ++i) {
        const vexa_textri_t &r = t.textri[i];
        EXPECT_EQ(r.level, 0);
        for (int v : {r.va, r.vb, r.vc}) EXPECT_TRUE(v >= 1 && v <= t.ntexvert);
        for (int x : {r.ta, r.tb, r.tc}) {
            ASSERT_TRUE(x >= 1 && x <= t.ntex);
            EXPECT_EQ(t.tex[x - 1].material, r.material);
        }
        EXPECT_NE(t.texvert[r.va - 1].z, 5.0);
    }
    vexa_free_tex(ctx, 0);
    vexa_end_import_tex(ctx);
}

// The single OBJ: level-0 faces only, second tile's indices after the
// first's, texture coordinates inside the atlas, and at each face's centroid
// the atlas colour equal to the material's at the stored coordinate.
TEST(ModelExport, SingleObjWithAtlases)
{
    ModelScene s;
    vexa_t *ctx = s.ctx();
    const std::string obj = (s.p.dir.path() / "out" / "model.obj").string();
    ASSERT_EQ(vexa_export_tin_obj(ctx, obj.c_str()), 1);
    const ObjFile o = read_obj(obj);
    EXPECT_EQ(o.mtllib, "model.mtl");
    ASSERT_EQ(int(o.f.size()), s.level0);
    EXPECT_EQ(o.v.size(), 2 * 64u);
    for (const auto &t : o.vt) {
        EXPECT_GE(t[0], 0.0);
        EXPECT_LE(t[0], 1.0);
        EXPECT_GE(t[1], 0.0);
        EXPECT_LE(t[1], 1.0);
    }
    // Faces of tile 2 (x >= 10) use vertices after tile 1's.
    for (const auto &f : o.f) {
        const bool second = o.v[size_t(f[0] - 1)][0] >= 10;
        for (int k = 0; k < 6; k += 2) EXPECT_EQ(f[size_t(k)] > 64, second);
    }
    for (int t = 1; t <= 2; ++t) {
        Mat atlas{};
        const std::string png = (s.p.dir.path() / "out" / ("mat_" + std::to_string(t) + ".png")).string();
        ASSERT_EQ(vexa_load_image(&atlas, png.c_str()), 1) << png;
        EXPECT_EQ(atlas.width, kAtlasWidth);
        int checked = 0, same = 0;
        for (const auto &f : o.f) {
            const auto &p0 = o.v[size_t(f[0] - 1)];
            if ((p0[0] >= 10) != (t == 2)) continue;
            double U = 0, V = 0, X = 0, Y = 0;
            for (int k = 0; k < 3; ++k) {
                U += o.vt[size_t(f[size_t(2 * k + 1)] - 1)][0] / 3;
                V += o.vt[size_t(f[size_t(2 * k + 1)] - 1)][1] / 3;
                X += o.v[size_t(f[size_t(2 * k)] - 1)][0] / 3;
                Y += o.v[size_t(f[size_t(2 * k)] - 1)][1] / 3;
            }
            // The stored coordinate at the centroid: 0.1 + 0.8 x its place in its quad.
            const double side = 2.5;
            const int qi = int((X - (t - 1) * 10) / side), qj = int(Y / side);
            const double u = 0.1 + 0.8 * (X - (t - 1) * 10 - qi * side) / side, v = 0.1 + 0.8 * (Y - qj * side) / side;
            const int mats = t == 1 ? 2 : 1, m = (qi + qj) % mats;
            const int mm = (t - 1) * 2 + m + 1, mw = 96 - 32 * m, mh = 64 - 16 * m;
            const Rgb want = material_colour(mm, int(u * mw), int(v * mh));
            const int ax = int(U * atlas.width), ay = int((1 - V) * atlas.height);
            const uint8_t *px = atlas.data + (size_t(ay) * atlas.width + ax) * 3;
            ++checked;
            same += std::abs(px[0] - want[0]) <= 1 && std::abs(px[1] - want[1]) <= 1 && px[2] == want[2];
        }
        EXPECT_EQ(checked, 32);
        EXPECT_GE(same, checked * 999 / 1000) << "tile " << t;
        vexa_free_image(&atlas);
    }
    if (varelto::test::tool_for_check("assimp")) {
        const AssimpInfo a = assimp_info(obj);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.faces, s.level0) << a.text;
    }
}

TEST(ModelExport, PerTileObjsAndThreeDs)
{
    VARELTO_REQUIRE(varelto::test::tool_for_check("assimp"), "assimp is not installed");
    ModelScene s;
    vexa_t *ctx = s.ctx();
    const std::string base = s.p.dir.file("model.obj");
    ASSERT_EQ(vexa_export_tin_objs(ctx, base.c_str()), 1);
    for (int t = 1; t <= 2; ++t) {
        const std::string f = s.p.dir.file("model_tile_" + std::to_string(t) + ".obj");
        const AssimpInfo a = assimp_info(f);
        ASSERT_TRUE(a.ok) << f << "\n" << a.text;
        EXPECT_EQ(a.faces, 32) << f;
        EXPECT_TRUE(fs::exists(s.p.dir.file("model_tile_" + std::to_string(t) + ".mtl")));
    }
    EXPECT_FALSE(fs::exists(s.p.dir.file("model_tile_3.obj")));
    const std::string tds = s.p.dir.file("model.3ds");
    ASSERT_EQ(vexa_export_tin_3ds(ctx, tds.c_str()), 1);
    const AssimpInfo a = assimp_info(tds);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.faces, s.level0) << a.text;
    EXPECT_NE(a.text.find("mat_1_1.png"), std::string::npos) << a.text;
    EXPECT_TRUE(fs::exists(s.p.dir.file("mat_1_3.png")));  // images as stored, the coarse one too
}

// 100352 level-0 triangles in one tile: at least two meshes, none above
// 65000 vertices, every face kept.
TEST(ModelExport, ThreeDsSplitsLargeMeshes)
{
    VARELTO_REQUIRE(varelto::test::tool_for_check("assimp"), "assimp is not installed");
    ModelScene s(224);
    const std::string tds = s.p.dir.file("big.3ds");
    ASSERT_EQ(vexa_export_tin_3ds(s.ctx(), tds.c_str()), 1);
    const AssimpInfo a = assimp_info(tds);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.faces, s.level0);
    // assimp unshares the vertices of 3DS faces; the file's own point lists
    // (chunk 0x4110 under each object's 0x4100) hold the mesh vertices.
    const std::vector<long> points = tds_point_counts(tds);
    ASSERT_GE(points.size(), 2u);  // assimp splits them further by material
    long total = 0;
    for (long v : points) {
        EXPECT_LE(v, 65000);
        total += v;
    }
    // A quad's two faces share its four corners; a cut between them repeats
    // at most three in the next mesh.
    EXPECT_GE(total, 2L * s.level0);
    EXPECT_LE(total, 2L * s.level0 + 3 * long(points.size() - 1));
}

// Materials that do not fit the atlas are halved until they do.
TEST(ModelExport, AtlasOverflowHalvesMaterials)
{
    ModelScene s;
    vexa_t *ctx = s.ctx();
    ASSERT_EQ(vexa_begin_import_tex(ctx), 1);
    ASSERT_EQ(vexa_import_tex(ctx, 0), 1);
    tile_t &t = ctx->tile[0];
    tex_keep_finest_level(&t, 0);
    set_atlas_size(96, 80);  // the two materials (96 x 64, 64 x 48) need 112 rows
    std::vector<float> placement;
    Mat atlas{};
    const bool built = tex_build_atlas(t, placement, &atlas);
    set_atlas_size(kAtlasWidth, kAtlasMaxHeight);
    ASSERT_TRUE(built);
    EXPECT_EQ(atlas.width, 96);
    EXPECT_LE(atlas.height, 80);
    ASSERT_EQ(placement.size(), 8u);
    EXPECT_NEAR(placement[2] * 96, 48, 1e-3);  // halved: 48 x 32
    EXPECT_NEAR(placement[6] * 96, 32, 1e-3);  // 32 x 24
    // Each placed material shows its own colour at its centre.
    for (int m = 0; m < 2; ++m) {
        const float *p = &placement[size_t(4 * m)];
        const int x = int((p[0] + p[2] / 2) * atlas.width), y = int((p[1] + p[3] / 2) * atlas.height);
        const Rgb want = material_colour(m + 1, (96 - 32 * m) / 2, (64 - 16 * m) / 2);
        EXPECT_NEAR(atlas.data[(size_t(y) * atlas.width + x) * 3 + 2], want[2], 1) << m;
    }
    vexa_free_image(&atlas);
    vexa_free_tex(ctx, 0);
    vexa_end_import_tex(ctx);
}

// Two tiles of block-small: the true DSM meshed at 0.5 m (levels 1 to 3 at
// 1, 2 and 4 m), textured with 24 m crops of the true orthophoto, PNG and
// JPEG in turn. The OBJ keeps the level-0 faces; at (nearly) every face
// centroid the atlas pixel at the written coordinate is the material's pixel
// at the stored one, as PIL decodes both; assimp imports every model file.
TEST(ModelExport, BlockSmallTilesJudgedByPilAndAssimp)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE(varelto::test::tool_for_check("assimp"), "assimp is not installed");
    const fs::path data = varelto::test::shared_data_dir() / "block-small";
    truth::Raster dsm, band[3];
    std::string error;
    ASSERT_TRUE(truth::read_raster(data / "dsm.tif", dsm, error)) << error;
    for (int b = 0; b < 3; ++b) ASSERT_TRUE(truth::read_raster(data / "ortho.tif", band[b], error, b + 1)) << error;
    const double E0 = dsm.geotransform[0] + 20, N1 = dsm.geotransform[3] - 20;  // the tiles' north-west corner
    constexpr double kSide = 48, kCrop = 24, kOrthoCell = 0.1;
    constexpr int kCropPx = 240;
    auto height = [&](double E, double N) {
        const int c = int((E - dsm.geotransform[0]) / dsm.geotransform[1]);
        const int r = int((dsm.geotransform[3] - N) / -dsm.geotransform[5]);
        return double(dsm.values[size_t(std::clamp(r, 0, dsm.height - 1)) * dsm.width + std::clamp(c, 0, dsm.width - 1)]);
    };
    Project p(1, 0);
    ASSERT_TRUE(p.ok);
    vexa_t *ctx = p.ctx.get();
    varelto::test::lay_grid(ctx, 2, 1, 1, kSide, E0, N1 - kSide, 600);
    int level0 = 0;
    std::ofstream list(p.dir.file("faces.txt"));
    for (int t = 0; t < 2; ++t) {
        TexturedTile tile{ctx, t};
        const double x0 = E0 + t * kSide;
        int mat[2][2];
        for (int ci = 0; ci < 2; ++ci)
            for (int cj = 0; cj < 2; ++cj) {
                // Crop (ci east, cj south) of the orthophoto; row 0 its north edge.
                std::vector<uint8_t> rgb(size_t(kCropPx) * kCropPx * 3);
                const int c0 = int(std::lround((x0 + ci * kCrop - band[0].geotransform[0]) / kOrthoCell));
                const int r0 = int(std::lround((band[0].geotransform[3] - (N1 - cj * kCrop)) / kOrthoCell));
                for (int y = 0; y < kCropPx; ++y)
                    for (int x = 0; x < kCropPx; ++x)
                        for (int b = 0; b < 3; ++b)
                            rgb[(size_t(y) * kCropPx + x) * 3 + b] =
                                uint8_t(band[b].values[size_t(r0 + y) * band[b].width + c0 + x]);
                mat[ci][cj] = tile.material(kCropPx, kCropPx, rgb.data(), (ci + cj) % 2);
                const vexa_mat_t &m = ctx->tile[t].mat[mat[ci][cj] - 1];
                std::ofstream(p.dir.file("src_" + std::to_string(t + 1) + "_" + std::to_string(mat[ci][cj])),
                              std::ios::binary)
                    .write(reinterpret_cast<const char *>(m.image), m.image_size);
            }
        for (int level = 0; level <= 3; ++level) {
            const double step = 0.5 * (1 << level);
            const int n = int(kSide / step);
            const int first = ctx->tile[t].ntextri;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    const double xa = x0 + i * step, ya = N1 - (j + 1) * step;  // south-west corner
                    const int ci = int((xa - x0) / kCrop), cj = int((N1 - ya - step) / kCrop);
                    const double cx = x0 + ci * kCrop, cn = N1 - cj * kCrop;
                    const double corner[4][2] = {{xa, ya}, {xa + step, ya}, {xa + step, ya + step}, {xa, ya + step}};
                    int vid[4], tid[4];
                    for (int k = 0; k < 4; ++k) {
                        vertex_t v{};
                        v.x = corner[k][0];
                        v.y = corner[k][1];
                        v.z = height(v.x, v.y);
                        v.nz = 1;
                        vid[k] = vexa_insert_texvert(ctx, t, &v);
                        vexa_tex_t x{0, mat[ci][cj], (v.x - cx) / kCrop, (cn - v.y) / kCrop};
                        tid[k] = vexa_insert_tex(ctx, t, &x);
                    }
                    for (const auto &f : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
                        vexa_textri_t r{};
                        r.level = level;
                        r.material = mat[ci][cj];
                        r.va = vid[f[0]], r.vb = vid[f[1]], r.vc = vid[f[2]];
                        r.ta = tid[f[0]], r.tb = tid[f[1]], r.tc = tid[f[2]];
                        ASSERT_GT(vexa_insert_textri(ctx, t, &r), 0);
                    }
                }
            if (level == 0) level0 += ctx->tile[t].ntextri - first;
        }
        tile.store();
    }
    const std::string obj = p.dir.file("model.obj");
    ASSERT_EQ(vexa_export_tin_obj(ctx, obj.c_str()), 1);
    const ObjFile o = read_obj(obj);
    ASSERT_EQ(int(o.f.size()), level0);
    for (const auto &t : o.vt) ASSERT_TRUE(t[0] >= 0 && t[0] <= 1 && t[1] >= 0 && t[1] <= 1);
    // One line per face: atlas, written U V, material file, stored u v.
    for (const auto &f : o.f) {
        double U = 0, V = 0, X = 0, Y = 0;
        for (int k = 0; k < 3; ++k) {
            U += o.vt[size_t(f[size_t(2 * k + 1)] - 1)][0] / 3;
            V += o.vt[size_t(f[size_t(2 * k + 1)] - 1)][1] / 3;
            X += o.v[size_t(f[size_t(2 * k)] - 1)][0] / 3;
            Y += o.v[size_t(f[size_t(2 * k)] - 1)][1] / 3;
        }
        const int t = X >= E0 + kSide ? 1 : 0;
        const double x0 = E0 + t * kSide;
        const int ci = int((X - x0) / kCrop), cj = int((N1 - Y) / kCrop);
        // Materials were inserted column by column: id 1 + 2 ci + cj.
        char line[512];
        std::snprintf(line, sizeof line, "mat_%d.png %.9f %.9f src_%d_%d %.9f %.9f\n", t + 1, U, V, t + 1, 1 + 2 * ci + cj,
                      (X - (x0 + ci * kCrop)) / kCrop, (N1 - cj * kCrop - Y) / kCrop);
        list << line;
    }
    list.close();
    const std::string script = p.dir.file("atlas_check.py");
    std::ofstream(script) << R"(import sys, os
from PIL import Image
os.chdir(sys.argv[1])
cache = {}
def img(name):
    if name not in cache:
        cache[name] = Image.open(name).convert('RGB')
    return cache[name]
same = total = 0
for line in open('faces.txt'):
    a, U, V, m, u, v = line.split()
    A, M = img(a), img(m)
    pa = A.getpixel((min(int(float(U) * A.width), A.width - 1), min(int((1 - float(V)) * A.height), A.height - 1)))
    pm = M.getpixel((min(int(float(u) * M.width), M.width - 1), min(int(float(v) * M.height), M.height - 1)))
    total += 1
    same += pa == pm
print(same, total)
)";
    const test::ToolRun r = test::run_tool(test::system_python() + " " + test::shell_quote(script) + " " +
                                           test::shell_quote(p.dir.path().string()));
    ASSERT_TRUE(r.ok) << r.out;
    long same = 0, total = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%ld %ld", &same, &total), 2) << r.out;
    std::printf("atlas pixels equal to the material's at %ld of %ld face centroids\n", same, total);
    EXPECT_EQ(total, level0);
    EXPECT_GE(same * 1000, total * 999) << r.out;
    // assimp: the OBJ, the per-tile OBJs and the 3DS hold the level-0 faces.
    AssimpInfo a = assimp_info(obj);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.faces, level0);
    ASSERT_EQ(vexa_export_tin_objs(ctx, obj.c_str()), 1);
    long per_tile = 0;
    for (int t = 1; t <= 2; ++t) {
        a = assimp_info(p.dir.file("model_tile_" + std::to_string(t) + ".obj"));
        ASSERT_TRUE(a.ok) << a.text;
        per_tile += a.faces;
    }
    EXPECT_EQ(per_tile, level0);
    const std::string tds = p.dir.file("model.3ds");
    ASSERT_EQ(vexa_export_tin_3ds(ctx, tds.c_str()), 1);
    a = assimp_info(tds);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.faces, level0);
}

}  // namespace
}  // namespace varelto::dem
