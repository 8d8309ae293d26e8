// The block-small chain's textured model exported as a 3D Tiles tileset at
// its tiling origin's position (gdaltransform), judged from the files alone:
// the tileset's keys and frame, every tile's b3dm header, boxes holding their
// content and descendants, errors falling from root to leaves, and the max
// level cutting the tree.

#include <osg/Geometry>
#include <osg/NodeVisitor>
#include <osgDB/ReadFile>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chain.h"
#include "scene/model_tiles/model_tiles.h"
#include "tiles3d/export/export_3dtiles.h"

namespace {

namespace chain = varelto::test::chain;
namespace fs = std::filesystem;
using nlohmann::json;

std::string export_run(const std::string &command)
{
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return "cannot run " + command;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (pclose(p) != 0) out += "(failed)";
    return out;
}

std::vector<uint8_t> export_bytes(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t export_u32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

struct ExportProject {
    vexa_t ctx;
    explicit ExportProject(const fs::path &qva)
    {
        std::memset(&ctx, 0, sizeof ctx);
        vexa_init(&ctx);
        opened = vexa_import(&ctx, qva.string().c_str(), 0) > 0 && vexa_import_tile(&ctx) == 1;
    }
    ~ExportProject() { vexa_final(&ctx); }
    bool opened = false;
};

std::set<std::string> export_temporaries()
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().rfind("varelto_3dtiles_", 0) == 0) names.insert(e.path().filename().string());
    return names;
}

struct Box {
    double c[3], h[3];
};
Box export_box(const json &tile)
{
    const json &b = tile["boundingVolume"]["box"];
    return Box{{b[0].get<double>(), b[1].get<double>(), b[2].get<double>()},
               {b[3].get<double>(), b[7].get<double>(), b[11].get<double>()}};
}

// Every vertex of the b3dm's GLB (float VEC3 positions); checks the header.
std::vector<std::array<float, 3>> export_b3dm_positions(const fs::path &file)
{
    std::vector<std::array<float, 3>> out;
    const std::vector<uint8_t> b = export_bytes(file);
    EXPECT_GT(b.size(), 88u + 20u) << file;
    if (b.size() < 108) return out;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "b3dm");
    EXPECT_EQ(export_u32(b, 4), 1u);
    EXPECT_EQ(export_u32(b, 8), b.size());
    EXPECT_EQ(export_u32(b, 12), 20u);
    EXPECT_EQ(export_u32(b, 16), 0u);
    EXPECT_EQ(export_u32(b, 20), 40u);
    EXPECT_EQ(export_u32(b, 24), 0u);
    EXPECT_EQ(std::string(b.begin() + 88, b.begin() + 92), "glTF");
    const uint32_t json_length = export_u32(b, 88 + 12);
    const json gltf = json::parse(b.begin() + 88 + 20, b.begin() + 88 + 20 + json_length);
    const size_t bin = 88 + 20 + json_length + 8;
    for (const json &mesh : gltf["meshes"])
        for (const json &prim : mesh["primitives"]) {
            const json &a = gltf["accessors"][prim["attributes"]["POSITION"].get<int>()];
            const json &v = gltf["bufferViews"][a["bufferView"].get<int>()];
            EXPECT_EQ(a["componentType"], 5126);
            const size_t stride = v.value("byteStride", 12);
            const size_t start = bin + v.value("byteOffset", 0) + a.value("byteOffset", 0);
            for (int i = 0; i < a["count"].get<int>(); ++i) {
                std::array<float, 3> p;
                std::memcpy(p.data(), b.data() + start + i * stride, 12);
                out.push_back(p);
            }
        }
    return out;
}

// Checks one tile and its subtree; the positions of the subtree's content.
std::vector<std::array<float, 3>> export_check_tile(const json &tile, const fs::path &folder, double parent_error,
                                                    int depth, int &max_depth, int &contents)
{
    max_depth = std::max(max_depth, depth);
    const double error = tile["geometricError"].get<double>();
    EXPECT_LT(error, parent_error) << "errors fall from root to leaves";
    EXPECT_EQ(tile["refine"], "REPLACE");
    std::vector<std::array<float, 3>> points;
    if (tile.contains("content")) {
        const fs::path file = folder / tile["content"]["uri"].get<std::string>();
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
        points = export_b3dm_positions(file);
        EXPECT_FALSE(points.empty()) << file;
        ++contents;
    }
    const Box box = export_box(tile);
    if (!tile.contains("children")) {
        const double extent = 2 * std::max({box.h[0], box.h[1], box.h[2]});
        EXPECT_NEAR(error, extent / 2, 0.0051) << "a leaf's error is half its largest extent";
    } else {
        double largest = 0;
        for (const json &child : tile["children"]) {
            const auto sub = export_check_tile(child, folder, error, depth + 1, max_depth, contents);
            points.insert(points.end(), sub.begin(), sub.end());
            largest = std::max(largest, child["geometricError"].get<double>());
        }
        EXPECT_NEAR(error, 2 * largest, 0.0101) << "a parent's error is twice its largest child's";
    }
    for (const auto &p : points)
        for (int a = 0; a < 3; ++a)
            EXPECT_LE(std::abs(p[a] - box.c[a]), box.h[a] + 1e-5 + 1e-6 * std::abs(box.c[a]))
                << "box holds its content and descendants";
    return points;
}

// Every vertex of the loaded graph's geometries (the top files' levels).
struct ExportVertices : osg::NodeVisitor {
    ExportVertices() : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
    void apply(osg::Geometry &g) override
    {
        if (auto *v = dynamic_cast<osg::Vec3Array *>(g.getVertexArray()))
            for (const osg::Vec3 &p : *v) points.push_back(p);
    }
    std::vector<osg::Vec3> points;
};

}  // namespace

TEST(Export3dTilesBlockSmall, TilesetOfTheTexturedModel)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTex);
    VARELTO_REQUIRE_TOOL("gdaltransform");
    varelto::test::ScratchDir dir;
    ASSERT_TRUE(chain::copy_step(chain::kTex, dir.path() / "p"));
    ExportProject p(dir.path() / "p" / "local.qva");
    ASSERT_TRUE(p.opened);
    vexa_t &ctx = p.ctx;
    ASSERT_GT(ctx.ntile, 0);

    // The tiling origin's WGS84 position (ellipsoidal height).
    char command[1400];
    std::snprintf(command, sizeof command, "echo %.4f %.4f %.4f | gdaltransform -s_srs EPSG:32632 -t_srs EPSG:4979",
                  ctx.minx, ctx.miny, ctx.minz);
    double lon = 0, lat = 0, h = 0;
    ASSERT_EQ(std::sscanf(export_run(command).c_str(), "%lf %lf %lf", &lon, &lat, &h), 3) << export_run(command);

    const std::set<std::string> before = export_temporaries();
    const fs::path out = dir.path() / "out";
    ASSERT_EQ(osg_export_3dtiles(&ctx, out.string().c_str(), lon, lat, h, 100), 1);
    EXPECT_EQ(export_temporaries(), before) << "temporary folder removed";
    EXPECT_EQ(export_run("/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                         "print(sorted(d), sorted(d['root']))\" " +
                         (out / "tileset.json").string()),
              "['asset', 'geometricError', 'root'] ['boundingVolume', 'children', 'content', 'geometricError', "
              "'refine', 'transform']\n");
    const json doc = json::parse(std::ifstream(out / "tileset.json"));
    EXPECT_EQ(doc["asset"], json({{"version", "1.0"}, {"gltfUpAxis", "Z"}}));
    EXPECT_EQ(doc["geometricError"], doc["root"]["geometricError"]);

    // The root frame: east, north, up and the origin in earth-centred terms.
    const json &t = doc["root"]["transform"];
    ASSERT_EQ(t.size(), 16u);
    const double rl = lon * M_PI / 180, rp = lat * M_PI / 180, e2 = 0.0066943799901413165;
    const double n = 6378137.0 / std::sqrt(1 - e2 * std::sin(rp) * std::sin(rp));
    const double expect[16] = {-std::sin(rl), std::cos(rl), 0, 0,
                               -std::sin(rp) * std::cos(rl), -std::sin(rp) * std::sin(rl), std::cos(rp), 0,
                               std::cos(rp) * std::cos(rl), std::cos(rp) * std::sin(rl), std::sin(rp), 0,
                               (n + h) * std::cos(rp) * std::cos(rl), (n + h) * std::cos(rp) * std::sin(rl),
                               (n * (1 - e2) + h) * std::sin(rp), 1};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(t[i].get<double>(), expect[i], i >= 12 ? 1e-3 : 1e-9) << i;

    int depth = 0, contents = 0;
    export_check_tile(doc["root"], out, 1e300, 1, depth, contents);
    EXPECT_EQ(depth, std::max(0, ctx.tincfg.loddepth) + 1) << "the tree holds every level";
    int b3dm = 0;
    for (const auto &e : fs::directory_iterator(out)) b3dm += e.path().extension() == ".b3dm";
    EXPECT_EQ(b3dm, contents);

    // Placement: root-tile vertices taken by the root frame to earth-centred
    // coordinates and by gdaltransform to the project's grid lie within 1 cm
    // of a stored position of the tiles' top levels.
    {
        const fs::path plain = dir.path() / "plain" / "model.osgb";
        fs::create_directories(plain.parent_path());
        ASSERT_EQ(osg_write_model_tiles(&ctx, plain.string().c_str(), false), 1);
        osg::ref_ptr<osg::Node> model = osgDB::readNodeFile(plain.string());
        ASSERT_TRUE(model);
        ExportVertices stored;
        model->accept(stored);
        ASSERT_FALSE(stored.points.empty());
        const auto glb = export_b3dm_positions(out / doc["root"]["content"]["uri"].get<std::string>());
        ASSERT_FALSE(glb.empty());
        const fs::path ecef = dir.path() / "ecef.txt";
        {
            std::ofstream f(ecef);
            f.precision(17);
            for (size_t i = 0; i < glb.size(); i += std::max<size_t>(1, glb.size() / 25)) {
                const auto &q = glb[i];
                for (int r = 0; r < 3; ++r)
                    f << t[r].get<double>() * q[0] + t[4 + r].get<double>() * q[1] + t[8 + r].get<double>() * q[2] +
                             t[12 + r].get<double>()
                      << (r < 2 ? " " : "\n");
            }
        }
        std::istringstream grid(export_run("gdaltransform -s_srs EPSG:4978 -t_srs EPSG:32632 < " + ecef.string()));
        int checked = 0;
        double x, y, z;
        while (grid >> x >> y >> z) {
            double best = 1e30;
            for (const osg::Vec3 &p : stored.points)
                best = std::min(best, std::hypot(x - ctx.minx - p.x(), y - ctx.miny - p.y(), z - ctx.minz - p.z()));
            EXPECT_LT(best, 0.01) << x << " " << y << " " << z;
            ++checked;
        }
        EXPECT_GE(checked, 20);
    }

    // Max level 0 converts up to level 100, as 100 does: the same tileset.
    {
        const fs::path all = dir.path() / "all";
        ASSERT_EQ(osg_export_3dtiles(&ctx, all.string().c_str(), lon, lat, h, 0), 1);
        EXPECT_EQ(json::parse(std::ifstream(all / "tileset.json")), doc);
    }

    // Max level 2: the root alone (the _L3 files and their subtrees skipped).
    ASSERT_GE(ctx.tincfg.loddepth, 4) << "the step's top files name _L3 children";
    {
        const fs::path top = dir.path() / "top";
        ASSERT_EQ(osg_export_3dtiles(&ctx, top.string().c_str(), lon, lat, h, 2), 1);
        const json alone = json::parse(std::ifstream(top / "tileset.json"));
        EXPECT_FALSE(alone["root"].contains("children"));
        EXPECT_EQ(alone["root"]["content"]["uri"], "./model.b3dm");
        int files = 0;
        for (const auto &e : fs::directory_iterator(top)) files += e.path().extension() == ".b3dm";
        EXPECT_EQ(files, 1);
    }
}
