// The block-small chain's textured model exported as a 3D Tiles tileset at
// its tiling origin's position (gdaltransform), judged from the files alone:
// the tileset's keys and frame, every tile's b3dm header, every GLB through
// the glTF validator, triangles, every vertex (through gdaltransform) and
// each texture page (PIL) against the tile's scene-graph file, boxes holding
// their content and descendants, errors falling from root to leaves, and the
// max level cutting the tree. Then the converter's options on two level
// files: Draco blocks through draco_decoder, KTX2 pages through basisu,
// the simplified meshes against the plain ones.

#include <osg/Geometry>
#include <osg/NodeVisitor>
#include <osg/PagedLOD>
#include <osg/Texture>
#include <osg/TriangleFunctor>
#include <osgDB/ReadFile>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain.h"
#include "test_support.h"
#include "scene/model_tiles/model_tiles.h"
#include "testing/export_judges.h"
#include "tiles3d/export/export_3dtiles.h"

namespace {

namespace chain = varelto::test::chain;
namespace fs = std::filesystem;
using nlohmann::json;

// Runs the command through the shell and returns stdout and stderr together. A non-zero exit
// status adds "(failed)", so a comparison with the exact expected output fails as well.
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
    const std::string bytes = varelto::test::file_contents(file);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Copies four bytes instead of casting the pointer, since at need not be aligned. The value is
// read in the host's byte order, so a little-endian host is assumed; the caller makes sure that at
// + 4 is within b.
uint32_t export_u32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Holds a context for the length of a test. The context is zeroed before vexa_init and finalised
// by the destructor whether or not the import worked; opened is true only when both the project
// and its tiles were read, and tests check it first.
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

// The names of the export's temporary folders present now. The prefix must stay the one
// osg_export_3dtiles uses, or the comparison before and after a run would compare two empty sets
// and prove nothing.
std::set<std::string> export_temporaries()
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().rfind("varelto_3dtiles_", 0) == 0) names.insert(e.path().filename().string());
    return names;
}

// An axis-aligned box: centre c and half extents h, so axis a spans c[a] - h[a] to c[a] + h[a].
struct Box {
    double c[3], h[3];
};
// A 3D Tiles box is twelve numbers: the centre, then three half-axis vectors. Elements 3, 7 and 11
// are the x of the first, the y of the second and the z of the third, which are the half extents
// when the box follows the axes; the other six are not read.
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
    // 88 bytes come before the GLB, and 20 more are its 12-byte header and the 8-byte header of
    // its JSON chunk. A shorter file returns no points, which export_check_tile reports as a
    // failure too.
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
    // The JSON chunk's length stands right after the GLB's 12-byte header, its text 8 bytes later.
    const uint32_t json_length = export_u32(b, 88 + 12);
    const json gltf = json::parse(b.begin() + 88 + 20, b.begin() + 88 + 20 + json_length);
    // The binary data starts after the JSON and the 8-byte header of the second chunk: with 1000
    // bytes of JSON that is 88 + 20 + 1000 + 8 = 1116.
    const size_t bin = 88 + 20 + json_length + 8;
    for (const json &mesh : gltf["meshes"])
        for (const json &prim : mesh["primitives"]) {
            const json &a = gltf["accessors"][prim["attributes"]["POSITION"].get<int>()];
            const json &v = gltf["bufferViews"][a["bufferView"].get<int>()];
            EXPECT_EQ(a["componentType"], 5126);
            // A view without byteStride is tightly packed, which is 12 bytes for three floats.
            // Interleaved views give their own stride, and only the first 12 bytes of each step
            // are taken.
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
    // Strictly less: a child with its parent's error fails. The test passes 1e300 as the root's
    // parent error, so that any sensible root value is accepted.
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
        // For half extents 10, 6 and 3 the largest extent is 20, so the leaf's error must be 10.
        const double extent = 2 * std::max({box.h[0], box.h[1], box.h[2]});
        EXPECT_NEAR(error, extent / 2, 0.0051) << "a leaf's error is half its largest extent";
    } else {
        double largest = 0;
        for (const json &child : tile["children"]) {
            // The child's points are added to this tile's own, so the box check below covers the
            // whole subtree and each level tests its descendants again. The child gets this tile's
            // error as its upper limit.
            const auto sub = export_check_tile(child, folder, error, depth + 1, max_depth, contents);
            points.insert(points.end(), sub.begin(), sub.end());
            largest = std::max(largest, child["geometricError"].get<double>());
        }
        // Children with errors 10 and 7 call for 20 here: the largest child decides, not the sum.
        EXPECT_NEAR(error, 2 * largest, 0.0101) << "a parent's error is twice its largest child's";
    }
    // The slack has a fixed part and one that grows with the centre's distance from zero, since
    // float positions get coarser there: at a centre of 500 it is 0.00001 + 0.0005 m.
    for (const auto &p : points)
        for (int a = 0; a < 3; ++a)
            EXPECT_LE(std::abs(p[a] - box.c[a]), box.h[a] + 1e-5 + 1e-6 * std::abs(box.c[a]))
                << "box holds its content and descendants";
    return points;
}

// A binary glTF model: its JSON and its binary chunk.
struct GlbModel {
    json gltf;
    std::vector<uint8_t> bin;
    // Set once the JSON has been parsed. A model without a binary chunk is still ok, with bin
    // empty, so ok alone does not promise data.
    bool ok = false;
};
// Reads the GLB that starts at byte at: 88 inside a b3dm, 0 in a .glb file. A wrong magic or a
// buffer too short for the first 20 bytes gives a model with ok false.
GlbModel export_read_glb(const std::vector<uint8_t> &b, size_t at)
{
    GlbModel m;
    if (b.size() < at + 20 || std::string(b.begin() + at, b.begin() + at + 4) != "glTF") return m;
    const uint32_t json_length = export_u32(b, at + 12);
    m.gltf = json::parse(b.begin() + at + 20, b.begin() + at + 20 + json_length);
    const size_t bin = at + 20 + json_length;
    // The binary chunk is optional, so it is read only when its 8-byte header fits. bin then holds
    // the chunk's data alone, and buffer view offsets count from its first byte.
    if (bin + 8 <= b.size()) {
        const uint32_t bin_length = export_u32(b, bin);
        m.bin.assign(b.begin() + bin + 8, b.begin() + bin + 8 + bin_length);
    }
    m.ok = true;
    return m;
}
// A copy of one buffer view's bytes. Images and Draco blocks are stored this way, as whole files
// or blocks without an accessor; byteOffset may be absent and then means 0.
std::vector<uint8_t> export_view_bytes(const GlbModel &m, int view)
{
    const json &v = m.gltf["bufferViews"][view];
    const size_t offset = v.value("byteOffset", 0), length = v["byteLength"].get<size_t>();
    return std::vector<uint8_t>(m.bin.begin() + offset, m.bin.begin() + offset + length);
}
// The float accessor's values, n components a vertex.
std::vector<float> export_floats(const GlbModel &m, int accessor, int n)
{
    const json &a = m.gltf["accessors"][accessor];
    std::vector<float> out;
    // An accessor may have no buffer view, as when its data sits in a Draco block; then, and for a
    // component type other than float (5126), the result is empty.
    if (!a.contains("bufferView") || a["componentType"] != 5126) return out;
    const json &v = m.gltf["bufferViews"][a["bufferView"].get<int>()];
    const size_t stride = v.value("byteStride", 4 * n);
    const size_t start = v.value("byteOffset", 0) + a.value("byteOffset", 0);
    const size_t count = a["count"].get<size_t>();
    out.resize(count * n);
    // The result is dense whatever the stride: with n = 3 and a stride of 20, vertex 2 is read at
    // start + 40 and stored at out[6].
    for (size_t i = 0; i < count; ++i) std::memcpy(&out[i * n], m.bin.data() + start + i * stride, 4 * n);
    return out;
}
std::vector<uint32_t> export_indices(const GlbModel &m, int accessor)
{
    const json &a = m.gltf["accessors"][accessor];
    std::vector<uint32_t> out;
    if (!a.contains("bufferView")) return out;
    const json &v = m.gltf["bufferViews"][a["bufferView"].get<int>()];
    const int type = a["componentType"].get<int>();
    // 5121 is an unsigned byte and 5123 an unsigned short; any other type is read as four bytes.
    // Indices are taken as tightly packed, so no stride is looked up.
    const size_t size = type == 5121 ? 1 : type == 5123 ? 2 : 4;
    const size_t start = v.value("byteOffset", 0) + a.value("byteOffset", 0);
    for (size_t i = 0; i < a["count"].get<size_t>(); ++i) {
        // Cleared first because one or two bytes may be copied over it: on a little-endian host
        // they land in the low bytes and the rest must be zero.
        uint32_t x = 0;
        std::memcpy(&x, m.bin.data() + start + i * size, size);
        out.push_back(x);
    }
    return out;
}
// Triangles of the model: index (or vertex) count / 3 of its triangle primitives.
size_t export_glb_triangles(const GlbModel &m)
{
    size_t n = 0;
    for (const json &mesh : m.gltf["meshes"])
        for (const json &prim : mesh["primitives"]) {
            // A primitive without mode is a triangle list (4). Dividing the count by 3 is right
            // only for that mode, so strips and fans are refused here.
            EXPECT_EQ(prim.value("mode", 4), 4);
            const json &a = m.gltf["accessors"][prim.contains("indices") ? prim["indices"].get<int>()
                                                                          : prim["attributes"]["POSITION"].get<int>()];
            n += a["count"].get<size_t>() / 3;
        }
    return n;
}

// The geometries that the converter takes from a tile file, in its order:
// those under paged nodes (a paged node's end leaves the rest outside),
// those outside them.
struct LevelGeometries : osg::NodeVisitor {
    LevelGeometries() : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
    void apply(osg::PagedLOD &node) override
    {
        // A plain flag, not a depth counter: when a nested paged node ends, the rest of the outer
        // one counts as outside. This is the converter's behaviour to be matched, so a counter
        // would sort the geometries differently.
        inside = true;
        traverse(node);
        inside = false;
    }
    void apply(osg::Geometry &g) override
    {
        // A geometry without vertices or primitive sets is left out. One with sets but no vertices
        // would otherwise add entries in export_image_pages and shift the pairing of all later
        // primitives.
        if (!g.getVertexArray() || g.getVertexArray()->getNumElements() == 0 || g.getNumPrimitiveSets() == 0) return;
        (inside ? paged : other).push_back(&g);
    }
    bool inside = false;
    // Plain pointers into the visited graph, in visiting order; they live only as long as the
    // graph's root is held.
    std::vector<osg::Geometry *> paged, other;
};
// osg::TriangleFunctor calls this once per triangle and splits strips, fans and quads on the way,
// so a strip of 5 vertices counts as 3.
struct TriangleCount {
    size_t n = 0;
    void operator()(const osg::Vec3 &, const osg::Vec3 &, const osg::Vec3 &) { ++n; }
};

// One tile file: its graph and the geometries of the content kind.
struct LevelFile {
    // Owns the graph that the pointers in geometries refer to. Keep the LevelFile alive while
    // they, or the pages found through them, are in use.
    osg::ref_ptr<osg::Node> root;
    std::vector<osg::Geometry *> geometries;
    size_t triangles = 0;
};
// Loads the tile file and picks the geometries that one b3dm was made from. If the file cannot be
// read, root stays null and the rest empty; callers assert on root.
LevelFile export_level_file(const fs::path &file, int kind)
{
    LevelFile f;
    f.root = osgDB::readNodeFile(file.string());
    if (!f.root) return f;
    LevelGeometries visitor;
    f.root->accept(visitor);
    // Kind 2 takes the geometries outside paged nodes. Any other kind takes those under paged
    // nodes, and falls back to the others when there are none, as in a file without paged
    // children.
    f.geometries = kind == 2 || visitor.paged.empty() ? visitor.other : visitor.paged;
    for (osg::Geometry *g : f.geometries) {
        osg::TriangleFunctor<TriangleCount> count;
        g->accept(count);
        f.triangles += count.n;
    }
    return f;
}

// The raw RGB pixels of the geometry's unit-0 texture image, rows in
// memory order (what the converter encodes); false for another layout.
bool export_page_rgb(const osg::Geometry &g, const fs::path &file, int &width, int &height)
{
    const osg::StateSet *state = g.getStateSet();
    const auto *texture =
        state ? dynamic_cast<const osg::Texture *>(state->getTextureAttribute(0, osg::StateAttribute::TEXTURE)) : nullptr;
    const osg::Image *image = texture ? texture->getImage(0) : nullptr;
    // Only uncompressed 8-bit images pass; without a state set, a texture on unit 0 or an image
    // the function returns false before anything is written.
    if (!image || image->getDataType() != GL_UNSIGNED_BYTE) return false;
    const GLenum format = image->getPixelFormat();
    const int channels = format == GL_RGB || format == GL_BGR ? 3 : format == GL_RGBA || format == GL_BGRA ? 4 : 0;
    if (channels == 0) return false;
    width = image->s();
    height = image->t();
    std::vector<uint8_t> rgb;
    rgb.reserve(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        // Asks the image for each row's address instead of multiplying widths, since rows may be
        // padded to the image's packing.
        const uint8_t *row = image->data(0, y);
        for (int x = 0; x < width; ++x) {
            const uint8_t *p = row + x * channels;
            const bool bgr = format == GL_BGR || format == GL_BGRA;
            // BGR layouts are swapped to RGB and a fourth channel is dropped: a BGRA pixel 10, 20,
            // 30, 255 is written as 30, 20, 10.
            rgb.insert(rgb.end(), {bgr ? p[2] : p[0], p[1], bgr ? p[0] : p[2]});
        }
    }
    // The file has no header, so width and height must travel with its name; the lines given to
    // export_psnr carry them.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(rgb.data()), rgb.size());
    return true;
}

// Each image of the model with the page of the first geometry whose
// primitive uses it (one primitive per primitive set, geometries in order):
// image index -> geometry.
std::map<int, const osg::Geometry *> export_image_pages(const GlbModel &m, const std::vector<osg::Geometry *> &geometries)
{
    std::map<int, const osg::Geometry *> pages;
    // One entry per primitive set: a geometry with two sets followed by one with a single set
    // gives g0, g0, g1, and the model's primitive 2 then belongs to g1.
    std::vector<const osg::Geometry *> of_primitive;
    for (const osg::Geometry *g : geometries)
        for (unsigned i = 0; i < g->getNumPrimitiveSets(); ++i) of_primitive.push_back(g);
    const json &prims = m.gltf["meshes"][0]["primitives"];
    EXPECT_EQ(prims.size(), of_primitive.size()) << "one primitive per primitive set";
    // With unequal counts the positions no longer correspond, so no page is paired at all rather
    // than a wrong one.
    if (prims.size() != of_primitive.size()) return pages;
    for (size_t p = 0; p < prims.size(); ++p) {
        if (!prims[p].contains("material")) continue;
        const json &texture =
            m.gltf["textures"][m.gltf["materials"][prims[p]["material"].get<int>()]["pbrMetallicRoughness"]
                                                                                    ["baseColorTexture"]["index"]
                                                                                        .get<int>()];
        // A JPEG texture names its image in source. A KTX2 texture may name it only in the
        // KHR_texture_basisu extension, so that is the fallback.
        const int image = texture.contains("source") ? texture["source"].get<int>()
                                                     : texture["extensions"]["KHR_texture_basisu"]["source"].get<int>();
        // emplace keeps the entry already there, so an image shared by several primitives stays
        // with the first one's geometry.
        pages.emplace(image, of_primitive[p]);
    }
    return pages;
}

// Nearest stored point within reach: a grid of cells of the reach's size.
struct PointGrid {
    // per_axis: distances are the largest coordinate difference.
    explicit PointGrid(double reach_, bool per_axis_ = false) : reach(reach_), per_axis(per_axis_) {}
    // Mixes the three cell numbers into one key; negative numbers wrap in the unsigned cast, which
    // is well defined. Two cells may share a key. That only adds candidates, because nearest
    // measures the true distance to each of them.
    static uint64_t key(int64_t x, int64_t y, int64_t z)
    {
        return (uint64_t(x) * 73856093u) ^ (uint64_t(y) * 19349663u) ^ (uint64_t(z) * 83492791u);
    }
    // Stores the point and files its index under its cell. Duplicates are kept; they cost time but
    // do not change a distance.
    void add(double x, double y, double z)
    {
        points.push_back({x, y, z});
        cells[key(cell(x), cell(y), cell(z))].push_back(points.size() - 1);
    }
    // floor, not a plain cast: a cast rounds towards zero and would put -0.3 and 0.3 cells into
    // the same cell, making that one twice as wide as the rest.
    int64_t cell(double v) const { return static_cast<int64_t>(std::floor(v / reach)); }
    // The distance to the nearest point, or reach when none is nearer.
    double nearest(double x, double y, double z) const
    {
        double best = reach;
        // A cell is as wide as the reach, so a point nearer than that is at most one cell away on
        // each axis and 27 cells are enough. With a reach of 0.01, x = 0.021 lies in cell 2, and
        // cells 1 to 3 cover 0.01 to 0.04.
        for (int64_t i = -1; i <= 1; ++i)
            for (int64_t j = -1; j <= 1; ++j)
                for (int64_t k = -1; k <= 1; ++k) {
                    const auto it = cells.find(key(cell(x) + i, cell(y) + j, cell(z) + k));
                    if (it == cells.end()) continue;
                    // Starting from reach, the minimum can only fall, so a result equal to reach
                    // means nothing nearer was found. Callers therefore test with >=, not >.
                    for (size_t n : it->second)
                        best = std::min(best, per_axis ? std::max({std::abs(x - points[n][0]), std::abs(y - points[n][1]),
                                                                   std::abs(z - points[n][2])})
                                                       : std::hypot(x - points[n][0], y - points[n][1], z - points[n][2]));
                }
        return best;
    }
    double reach;
    bool per_axis;
    std::vector<std::array<double, 3>> points;
    std::unordered_map<uint64_t, std::vector<size_t>> cells;
};

// The validator's reports of the files, each file's line printed; the
// number of errors per file (-1: the validator refused it).
std::map<std::string, int> export_validate(const std::vector<std::string> &files, const fs::path &scratch)
{
    std::map<std::string, int> errors;
    const auto run = varelto::dem::test::gltf_validator_reports(files, scratch.string());
    EXPECT_TRUE(run.ok) << run.out;
    std::istringstream lines(run.out);
    std::string line;
    std::map<std::string, int> codes;
    while (std::getline(lines, line)) {
        // Reports are JSON objects, one a line; anything else the tool prints is passed over.
        if (line.empty() || line[0] != '{') continue;
        const json r = json::parse(line);
        // A refused file gets -1 and not 0, so that a caller expecting zero errors fails on it.
        errors[r["file"]] = r.contains("failed") ? -1 : r["errors"].get<int>();
        // The counts of each code are summed over all files for the one summary line at the end.
        if (r.contains("codes"))
            for (const auto &[code, n] : r["codes"].items()) codes[code] += n.get<int>();
        if (r.contains("failed") || r["errors"].get<int>() > 0) std::cout << "gltf-validator: " << line << "\n";
    }
    std::cout << "gltf-validator on " << files.size() << " files:";
    for (const auto &[code, n] : codes) std::cout << " " << code << " x" << n;
    std::cout << std::endl;
    return errors;
}

// PSNR of each pair through PIL: first file -> dB (-1: not measured).
std::map<std::string, double> export_psnr(const std::vector<std::string> &pairs, const fs::path &scratch)
{
    // The inner block closes the list before the tool reads it; otherwise its last lines could
    // still sit in the stream's buffer.
    const fs::path list = scratch / "psnr_pairs.txt";
    {
        std::ofstream out(list);
        for (const std::string &p : pairs) out << p << "\n";
    }
    const auto run = varelto::dem::test::pil_psnr_pairs(list.string(), scratch.string());
    EXPECT_TRUE(run.ok) << run.out;
    std::map<std::string, double> db;
    std::istringstream lines(run.out);
    // Each result is a file name and a value separated by white space. "inf", the PSNR of
    // identical images, becomes 1e9 and passes any floor; "size" becomes -1 and fails any sensible
    // one.
    std::string file, value;
    while (lines >> file >> value) db[file] = value == "inf" ? 1e9 : value == "size" ? -1 : std::atof(value.c_str());
    return db;
}

// Every .osgb file under the folder by its name without extension.
std::map<std::string, fs::path> export_tile_files(const fs::path &folder)
{
    // Keyed by the name without extension, which is how a b3dm is matched to its tile file. The
    // search goes into subfolders, so two files of the same name there would leave only one entry.
    std::map<std::string, fs::path> files;
    for (const auto &e : fs::recursive_directory_iterator(folder))
        if (e.path().extension() == ".osgb") files[e.path().stem().string()] = e.path();
    return files;
}

}  // namespace

TEST(Export3dTilesBlockSmall, TilesetOfTheTexturedModel)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTex);
    VARELTO_REQUIRE_TOOL("gdaltransform");
    varelto::test::ScratchDir dir;
    // The test works on a copy, so the chain's own folder stays as the step left it.
    ASSERT_TRUE(chain::copy_step(chain::kTex, dir.path() / "p"));
    ExportProject p(dir.path() / "p" / "local.qva");
    ASSERT_TRUE(p.opened);
    vexa_t &ctx = p.ctx;
    ASSERT_GT(ctx.ntile, 0);

    // The tiling origin's WGS84 position (ellipsoidal height).
    char command[1400];
    // Easting, northing and height go in, and longitude, latitude and ellipsoidal height come out
    // in that order. Four decimals are a tenth of a millimetre in the grid, well below the 1 cm
    // checked later.
    std::snprintf(command, sizeof command, "echo %.4f %.4f %.4f | gdaltransform -s_srs EPSG:32632 -t_srs EPSG:4979",
                  ctx.minx, ctx.miny, ctx.minz);
    double lon = 0, lat = 0, h = 0;
    ASSERT_EQ(std::sscanf(export_run(command).c_str(), "%lf %lf %lf", &lon, &lat, &h), 3) << export_run(command);

    // Taken before the export so that folders already there do not count against it.
    const std::set<std::string> before = export_temporaries();
    const fs::path out = dir.path() / "out";
    ASSERT_EQ(osg_export_3dtiles(&ctx, out.string().c_str(), lon, lat, h, 100), 1);
    EXPECT_EQ(export_temporaries(), before) << "temporary folder removed";
    // Read by a second JSON parser, and the key lists are compared whole: a missing key, an extra
    // one or a Python error message all make the text differ.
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
    // The ellipsoid's radius of curvature in the prime vertical at this latitude, from the WGS84
    // semi-major axis and squared eccentricity. It is 6378137 m at the equator and grows towards
    // the poles.
    const double n = 6378137.0 / std::sqrt(1 - e2 * std::sin(rp) * std::sin(rp));
    // The matrix is stored by columns: elements 0 to 3 are east, 4 to 7 north, 8 to 11 up, and 12
    // to 15 the origin. Only the origin's z has the factor 1 - e2, which carries the flattening.
    const double expect[16] = {-std::sin(rl), std::cos(rl), 0, 0,
                               -std::sin(rp) * std::cos(rl), -std::sin(rp) * std::sin(rl), std::cos(rp), 0,
                               std::cos(rp) * std::cos(rl), std::cos(rp) * std::sin(rl), std::sin(rp), 0,
                               (n + h) * std::cos(rp) * std::cos(rl), (n + h) * std::cos(rp) * std::sin(rl),
                               (n * (1 - e2) + h) * std::sin(rp), 1};
    // The axes are unit vectors and held to 1e-9; the origin is in metres, millions of them, and
    // held to a millimetre.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(t[i].get<double>(), expect[i], i >= 12 ? 1e-3 : 1e-9) << i;

    int depth = 0, contents = 0;
    export_check_tile(doc["root"], out, 1e300, 1, depth, contents);
    // A loddepth of 4 means levels 0 to 4, hence a tree five tiles deep; the root counts as depth
    // 1.
    EXPECT_EQ(depth, std::max(0, ctx.tincfg.loddepth) + 1) << "the tree holds every level";
    int b3dm = 0;
    for (const auto &e : fs::directory_iterator(out)) b3dm += e.path().extension() == ".b3dm";
    // export_check_tile has counted the tiles with content, so a b3dm that no tile refers to makes
    // the two numbers differ.
    EXPECT_EQ(b3dm, contents);

    // Every b3dm against the tile file it came from (the model tiles written
    // again, as the export wrote them into its temporary folder): the
    // validator's verdict on its GLB, its triangles, every vertex taken by
    // the root frame to earth-centred coordinates and by gdaltransform to the
    // project's grid (ellipsoidal height) within 1 cm of a stored position,
    // and each JPEG page decoded by PIL against its material's image.
    {
        // The file must be called model.osgb as in the export: the names of the tiles are matched
        // with those of the b3dm files below.
        const fs::path plain = dir.path() / "plain" / "model.osgb";
        fs::create_directories(plain.parent_path());
        ASSERT_EQ(osg_write_model_tiles(&ctx, plain.string().c_str(), false), 1);
        const std::map<std::string, fs::path> tiles = export_tile_files(plain.parent_path());
        std::vector<std::string> b3dm_files;
        for (const auto &e : fs::directory_iterator(out))
            if (e.path().extension() == ".b3dm") b3dm_files.push_back(e.path().string());
        // Directory order is unspecified; sorting makes the reports and the vertex order the same
        // on each run.
        std::sort(b3dm_files.begin(), b3dm_files.end());

        for (const auto &[file, errors] : export_validate(b3dm_files, dir.path()))
            EXPECT_EQ(errors, 0) << "gltf-validator errors in " << file;

        const fs::path ecef = dir.path() / "ecef.txt";
        std::ofstream ecef_out(ecef);
        // The default of 6 digits would write 4123456.789 as 4.12346e+06, metres off. 17 digits
        // keep a double exactly.
        ecef_out.precision(17);
        // One b3dm's share of the common vertex list: its vertices are the entries first to first
        // + count - 1, in the order written to ecef.txt. The grid holds the positions of its tile
        // file, with the 1 cm tolerance as reach.
        struct Stored {
            std::string name;
            size_t first = 0, count = 0;
            PointGrid grid{0.01};
        };
        std::vector<Stored> stored;
        std::vector<std::string> pairs;
        const fs::path pages = dir.path() / "pages";
        fs::create_directories(pages);
        size_t total = 0;
        for (const std::string &b3dm : b3dm_files) {
            std::string stem = fs::path(b3dm).stem().string();
            int kind = 1;
            // A tile file can give two blocks: one under its own name (kind 1) and one with an "o"
            // added (kind 2). With ab.osgb present, abo.b3dm is kind 2 of ab; but if abo.osgb
            // exists as well, the full name wins and it is kind 1.
            if (!tiles.count(stem) && stem.back() == 'o' && tiles.count(stem.substr(0, stem.size() - 1))) {
                stem.pop_back();
                kind = 2;
            }
            ASSERT_TRUE(tiles.count(stem)) << "no tile file for " << b3dm;
            const LevelFile level = export_level_file(tiles.at(stem), kind);
            ASSERT_TRUE(level.root) << tiles.at(stem);
            const GlbModel glb = export_read_glb(export_bytes(b3dm), 88);
            ASSERT_TRUE(glb.ok) << b3dm;
            // Both sides count triangles after strips and fans are split, so the primitives need
            // not be stored alike.
            EXPECT_EQ(export_glb_triangles(glb), level.triangles) << "triangles of " << b3dm;

            Stored s;
            s.name = b3dm;
            // total still excludes this tile here; it is raised only after the vertices have been
            // written.
            s.first = total;
            for (const osg::Geometry *g : level.geometries)
                if (auto *v = dynamic_cast<const osg::Vec3Array *>(g->getVertexArray()))
                    for (const osg::Vec3 &p : *v) s.grid.add(p.x(), p.y(), p.z());
            for (const json &prim : glb.gltf["meshes"][0]["primitives"]) {
                // The positions are written out through the root's column-major matrix: x is t[0]
                // * q0 + t[4] * q1 + t[8] * q2 + t[12], then y and z with the next row. One line
                // per vertex, so line numbers and vertex numbers agree.
                const std::vector<float> q = export_floats(glb, prim["attributes"]["POSITION"].get<int>(), 3);
                for (size_t i = 0; i < q.size(); i += 3)
                    for (int r = 0; r < 3; ++r)
                        ecef_out << t[r].get<double>() * q[i] + t[4 + r].get<double>() * q[i + 1] +
                                        t[8 + r].get<double>() * q[i + 2] + t[12 + r].get<double>()
                                 << (r < 2 ? " " : "\n");
                s.count += q.size() / 3;
            }
            total += s.count;
            stored.push_back(std::move(s));

            // The geometries point into level's graph, so the pages have to be written while level
            // is in scope.
            for (const auto &[image, geometry] : export_image_pages(glb, level.geometries)) {
                const json &im = glb.gltf["images"][image];
                EXPECT_EQ(im["mimeType"], "image/jpeg");
                const std::string base = (pages / (fs::path(b3dm).stem().string() + "_" + std::to_string(image))).string();
                const std::vector<uint8_t> jpeg = export_view_bytes(glb, im["bufferView"].get<int>());
                // A temporary stream, closed at the end of the statement, so the file is complete
                // before PIL opens it.
                std::ofstream(base + ".jpg", std::ios::binary)
                    .write(reinterpret_cast<const char *>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
                int w = 0, h = 0;
                ASSERT_TRUE(export_page_rgb(*geometry, base + ".rgb", w, h)) << "page of " << base;
                // Four fields: the JPEG, the raw pixels, and the width and height that the raw
                // file cannot tell.
                pairs.push_back(base + ".jpg " + base + ".rgb " + std::to_string(w) + " " + std::to_string(h));
            }
        }
        // Closed here so that every line is on disk before gdaltransform reads the file.
        ecef_out.close();
        ASSERT_GT(total, 0u);

        // One gdaltransform call for every vertex of every tile.
        std::istringstream grid(export_run("gdaltransform -s_srs EPSG:4978 -t_srs EPSG:32632 < " + ecef.string()));
        // The tile files store positions relative to the tiling origin, so it is taken off again
        // before the comparison.
        std::vector<std::array<double, 3>> moved;
        double x, y, z;
        while (grid >> x >> y >> z) moved.push_back({x - ctx.minx, y - ctx.miny, z - ctx.minz});
        // The ranges in stored count on one result per vertex. A message among the output ends the
        // parsing early, and this check catches it before any index is used.
        ASSERT_EQ(moved.size(), total);
        double worst = 0;
        size_t off = 0;
        for (const Stored &s : stored) {
            size_t far = 0;
            for (size_t i = s.first; i < s.first + s.count; ++i) {
                const double d = s.grid.nearest(moved[i][0], moved[i][1], moved[i][2]);
                worst = std::max(worst, d);
                // nearest returns the reach, 0.01, when it finds nothing closer. With > in place
                // of >= no vertex could ever count as far.
                far += d >= 0.01;
            }
            EXPECT_EQ(far, 0u) << "vertices of " << s.name << " farther than 1 cm from the stored positions";
            off += far;
        }
        std::cout << "placement: " << total << " vertices of " << stored.size() << " tiles, largest distance "
                  << worst << " m, " << off << " beyond 1 cm" << std::endl;

        // Each JPEG page against its material's image.
        const std::map<std::string, double> db = export_psnr(pairs, dir.path());
        // The loop below sees only pages that have a result, so a page left out of the tool's
        // output must be caught here.
        ASSERT_EQ(db.size(), pairs.size());
        double lowest = 1e9;
        for (const auto &[page, psnr] : db) {
            EXPECT_GE(psnr, 32.0) << page;
            lowest = std::min(lowest, psnr);
        }
        std::cout << "pages: " << db.size() << " JPEG pages, lowest PSNR " << lowest << " dB" << std::endl;
    }

    // Max level 0 converts up to level 100, as 100 does: the same tileset.
    {
        // A folder of its own, so the files of the first export stay untouched and cannot stand in
        // for missing ones.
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
        // Three signs that the cut worked: no children in the tree, the root's content under the
        // model's own name, and no second b3dm on disk.
        EXPECT_FALSE(alone["root"].contains("children"));
        EXPECT_EQ(alone["root"]["content"]["uri"], "./model.b3dm");
        int files = 0;
        for (const auto &e : fs::directory_iterator(top)) files += e.path().extension() == ".b3dm";
        EXPECT_EQ(files, 1);
    }
}

namespace {

// draco_decoder's PLY (binary little endian): vertex and face counts and
// the x, y, z of every vertex (float properties, x y z first).
struct DecodedPly {
    size_t vertices = 0, faces = 0;
    std::vector<float> xyz;
    bool ok = false;
};
// Reads the header line by line for the counts and the vertex layout, then picks the positions out
// of the binary part. ok stays false for an ASCII file, a property other than float or a file too
// short. The vertices must come before the faces, since they are read right behind the header.
DecodedPly export_read_ply(const fs::path &file)
{
    DecodedPly ply;
    const std::vector<uint8_t> b = export_bytes(file);
    const std::string text(b.begin(), b.end());
    const size_t end = text.find("end_header\n");
    if (end == std::string::npos || text.find("binary_little_endian") == std::string::npos) return ply;
    std::istringstream header(text.substr(0, end));
    std::string line;
    size_t vertex_properties = 0;
    bool in_vertex = false;
    while (std::getline(header, line)) {
        std::istringstream words(line);
        std::string w, kind;
        words >> w;
        if (w == "element") {
            size_t n = 0;
            words >> kind >> n;
            // Property lines belong to the element named last, so this flag keeps the faces' list
            // property out of the vertex size.
            in_vertex = kind == "vertex";
            (in_vertex ? ply.vertices : ply.faces) = n;
        } else if (w == "property" && in_vertex) {
            std::string type;
            words >> type;
            // The size of a vertex is taken as 4 bytes a property, which only holds when all are
            // floats.
            if (type != "float") return ply;
            ++vertex_properties;
        }
    }
    // "end_header\n" is 11 bytes long; the binary data follows at once.
    const size_t data = end + 11;
    if (vertex_properties < 3 || b.size() < data + ply.vertices * vertex_properties * 4) return ply;
    // Only the first three floats of each vertex are kept: with 5 properties a vertex takes 20
    // bytes, so vertex 2 is read at data + 40 and stored at xyz[6].
    ply.xyz.resize(ply.vertices * 3);
    for (size_t i = 0; i < ply.vertices; ++i)
        std::memcpy(&ply.xyz[i * 3], b.data() + data + i * vertex_properties * 4, 12);
    ply.ok = true;
    return ply;
}

// Quotes each argument for the shell, so a path with spaces stays one argument. The output comes
// back as from export_run.
std::string export_tool_run(const std::vector<std::string> &args)
{
    std::string command;
    for (const std::string &a : args) command += varelto::dem::test::shell_quote(a) + " ";
    return export_run(command);
}

}  // namespace

// The converter's options on the two finest level files of the model tiles, each
// converted by the tile model builder (a program of its own) plainly and
// with each option: Draco blocks decode with draco_decoder to the
// primitives' counts and to positions within half a quantisation step;
// KTX2 pages are ETC1S/BasisLZ with a full mipmap chain whose level 0
// resembles the page; the simplified meshes have fewer indices, all inside
// their arrays, and keep their vertices' positions and texture coordinates.
TEST(Export3dTilesBlockSmall, ConverterOptionsOnLevelFiles)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTex);
    const std::string decoder = varelto::test::deps_setting("DRACO_DECODER");
    const std::string basisu = varelto::test::deps_setting("BASISU_EXECUTABLE");
    VARELTO_REQUIRE(!decoder.empty() && fs::exists(decoder), "draco_decoder is not installed (scripts/install-deps.sh)");
    VARELTO_REQUIRE(!basisu.empty() && fs::exists(basisu), "basisu is not installed (scripts/install-deps.sh)");
    // The converter runs as a child process and inherits this; it has to be set before the first
    // call.
    setenv("BASISU_EXECUTABLE", basisu.c_str(), 1);
    varelto::test::ScratchDir dir;
    ASSERT_TRUE(chain::copy_step(chain::kTex, dir.path() / "p"));
    ExportProject p(dir.path() / "p" / "local.qva");
    ASSERT_TRUE(p.opened);
    const fs::path plain = dir.path() / "tiles" / "model.osgb";
    fs::create_directories(plain.parent_path());
    ASSERT_EQ(osg_write_model_tiles(&p.ctx, plain.string().c_str(), false), 1);
    // The two finest levels of the first tile (block-small's model is one tile).
    std::vector<fs::path> finest;
    for (const char *level : {"_L0", "_L1"})
        for (const auto &[name, file] : export_tile_files(plain.parent_path()))
            if (name.size() > 3 && name.compare(name.size() - 3, 3, level) == 0) {
                // One file per level: the names come in ascending order from the map, and the
                // break stops at the first match.
                finest.push_back(file);
                break;
            }
    ASSERT_EQ(finest.size(), 2u) << "level-0 and level-1 files";

    const fs::path work = dir.path() / "glb";
    fs::create_directories(work);
    std::vector<std::string> glbs, pairs;
    for (const fs::path &file : finest) {
        const std::string stem = file.stem().string();
        std::map<std::string, GlbModel> model;
        for (const char *option : {"plain", "draco", "ktx2", "simplify"}) {
            const std::string out = (work / (stem + "_" + option + ".glb")).string();
            std::vector<std::string> args = {VARELTO_TILES3D_CONVERT_TOOL};
            // "plain" is not an option of the tool: it stands for a call without flags, the
            // reference for the three others.
            if (std::string(option) != "plain") args.push_back(std::string("--") + option);
            args.push_back(file.string());
            args.push_back(out);
            const std::string said = export_tool_run(args);
            // The tool's line with its time is taken as the sign that it ran; the file it wrote is
            // judged separately below.
            ASSERT_NE(said.find("seconds "), std::string::npos) << said;
            model[option] = export_read_glb(export_bytes(out), 0);
            ASSERT_TRUE(model[option].ok) << out;
            glbs.push_back(out);
        }
        const json &plain_prims = model["plain"].gltf["meshes"][0]["primitives"];

        // Draco: each primitive's block decoded.
        const GlbModel &draco = model["draco"];
        const json &draco_prims = draco.gltf["meshes"][0]["primitives"];
        // The primitives are compared by position, so both models must hold the same number.
        ASSERT_EQ(draco_prims.size(), plain_prims.size());
        for (size_t i = 0; i < draco_prims.size(); ++i) {
            const json &prim = draco_prims[i];
            ASSERT_TRUE(prim.contains("extensions") && prim["extensions"].contains("KHR_draco_mesh_compression"))
                << stem << " primitive " << i;
            const json &ext = prim["extensions"]["KHR_draco_mesh_compression"];
            const fs::path drc = work / (stem + "_" + std::to_string(i) + ".drc");
            // The extension's buffer view is a complete Draco stream, so its bytes can be written
            // to a file and decoded as they are.
            const std::vector<uint8_t> block = export_view_bytes(draco, ext["bufferView"].get<int>());
            std::ofstream(drc, std::ios::binary)
                .write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size()));
            const fs::path ply = work / (stem + "_" + std::to_string(i) + ".ply");
            export_tool_run({decoder, "-i", drc.string(), "-o", ply.string()});
            // The decoder's printed text is not looked at: a failed run leaves no readable PLY,
            // and that shows in ok.
            const DecodedPly decoded = export_read_ply(ply);
            ASSERT_TRUE(decoded.ok) << ply;
            // Even with the data compressed, the accessor still states the count; it is what the
            // decoded block must match.
            const size_t vertices = draco.gltf["accessors"][prim["attributes"]["POSITION"].get<int>()]["count"];
            // A draw-arrays set has no index accessor: its vertices in threes.
            const size_t indices =
                prim.contains("indices") ? draco.gltf["accessors"][prim["indices"].get<int>()]["count"].get<size_t>()
                                         : vertices;
            EXPECT_EQ(decoded.vertices, vertices) << drc;
            EXPECT_EQ(decoded.faces, indices / 3) << drc;
            // Positions within half an 11-bit step of the largest extent of
            // the plain primitive's positions, coordinate by coordinate.
            const std::vector<float> q = export_floats(model["plain"], plain_prims[i]["attributes"]["POSITION"], 3);
            // Started beyond any real coordinate so that the first vertex replaces both ends; k %
            // 3 picks the axis from the flat x, y, z list.
            double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
            for (size_t k = 0; k < q.size(); ++k) {
                lo[k % 3] = std::min(lo[k % 3], double(q[k]));
                hi[k % 3] = std::max(hi[k % 3], double(q[k]));
            }
            const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
            // 11 bits give 2^11 - 1 = 2047 steps over the largest extent, used for all three axes:
            // for 20.47 m a step is 0.01 m and rounding moves a coordinate by at most 0.005 m.
            const double half_step = 0.5 * extent / 2047.0;
            // The reach is the half step plus a little room for float rounding, so a vertex
            // exactly half a step off still passes.
            PointGrid grid(half_step * 1.001 + 1e-6, true);  // each coordinate quantised on its own
            for (size_t k = 0; k < q.size(); k += 3) grid.add(q[k], q[k + 1], q[k + 2]);
            size_t far = 0;
            double worst = 0;
            // Matched by nearest position, not by index, because Draco may store the vertices in
            // another order.
            for (size_t k = 0; k < decoded.xyz.size(); k += 3) {
                const double d = grid.nearest(decoded.xyz[k], decoded.xyz[k + 1], decoded.xyz[k + 2]);
                worst = std::max(worst, d);
                far += d >= grid.reach;
            }
            EXPECT_EQ(far, 0u) << drc << ": positions beyond half a step (" << half_step << " m)";
            std::cout << "draco " << stem << " primitive " << i << ": " << decoded.vertices << " vertices, "
                      << decoded.faces << " faces, " << block.size() << " bytes; largest error " << worst
                      << " m of half a step " << half_step << " m" << std::endl;
        }

        // KTX2: each page's file through basisu, level 0 against the page.
        const GlbModel &ktx2 = model["ktx2"];
        // Kind 1, the kind for which the plain block of a tile is compared above; the variable
        // must outlive the pages taken from it.
        LevelFile level = export_level_file(file, 1);
        ASSERT_TRUE(level.root);
        const auto ktx2_pages = export_image_pages(ktx2, level.geometries);
        ASSERT_FALSE(ktx2_pages.empty());
        for (const auto &[image, geometry] : ktx2_pages) {
            const json &im = ktx2.gltf["images"][image];
            EXPECT_EQ(im["mimeType"], "image/ktx2");
            const std::string base = (work / (stem + "_page" + std::to_string(image))).string();
            const std::vector<uint8_t> bytes = export_view_bytes(ktx2, im["bufferView"].get<int>());
            std::ofstream(base + ".ktx2", std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            int w = 0, h = 0;
            ASSERT_TRUE(export_page_rgb(*geometry, base + ".rgb", w, h));
            const std::string info = export_tool_run({basisu, "-info", base + ".ktx2"});
            EXPECT_NE(info.find("Supercompression Format: ETC1S"), std::string::npos) << info;
            EXPECT_NE(info.find("Supercompression Scheme: BASISLZ"), std::string::npos) << info;
            EXPECT_NE(info.find("Resolution: " + std::to_string(w) + "x" + std::to_string(h)), std::string::npos)
                << info;
            // A full chain halves the longer side down to 1: 2048 x 1024 has log2 = 11, so 12
            // levels; 1500 x 900 rounds 10.55 down and has 11.
            const int levels = static_cast<int>(std::floor(std::log2(std::max(w, h)))) + 1;
            EXPECT_NE(info.find("Mipmap Levels: " + std::to_string(levels) + "\n"), std::string::npos)
                << "expected " << levels << " levels: " << info;
            // basisu is run from inside this folder and leaves its files there; one folder per
            // page keeps the pages' images apart.
            const fs::path unpacked = base + "_unpacked";
            fs::create_directories(unpacked);
            export_run("cd " + varelto::dem::test::shell_quote(unpacked.string()) + " && " +
                       varelto::dem::test::shell_quote(basisu) + " -unpack -no_ktx -etc1_only -file " +
                       varelto::dem::test::shell_quote(base + ".ktx2"));
            // Many images are unpacked; only the one whose name marks it as the RGB picture of
            // level 0 has the page's full size and can be compared with it.
            std::string level0;
            for (const auto &e : fs::directory_iterator(unpacked))
                if (e.path().filename().string().find("_RGB_0_0_0000.png") != std::string::npos) level0 = e.path().string();
            ASSERT_FALSE(level0.empty()) << "no level 0 unpacked from " << base;
            // Collected over both level files and measured in one PIL run after the loop.
            pairs.push_back(level0 + " " + base + ".rgb " + std::to_string(w) + " " + std::to_string(h));
        }

        // Simplification: fewer indices, all inside the new arrays, every
        // vertex (position and texture coordinates) one of the plain mesh's.
        const GlbModel &simple = model["simplify"];
        const json &simple_prims = simple.gltf["meshes"][0]["primitives"];
        ASSERT_EQ(simple_prims.size(), plain_prims.size());
        for (size_t i = 0; i < simple_prims.size(); ++i) {
            const json &prim = simple_prims[i];
            ASSERT_TRUE(prim["attributes"].contains("TEXCOORD_0")) << "texture coordinates kept";
            ASSERT_TRUE(prim.contains("indices")) << "the simplified set is indexed";
            const std::vector<uint32_t> idx = export_indices(simple, prim["indices"].get<int>());
            // A primitive without indices draws its vertices in order, so its vertex count is what
            // the simplified index count is compared with.
            const size_t before = plain_prims[i].contains("indices")
                                      ? export_indices(model["plain"], plain_prims[i]["indices"].get<int>()).size()
                                      : model["plain"].gltf["accessors"][plain_prims[i]["attributes"]["POSITION"].get<int>()]
                                                                       ["count"]
                                                                           .get<size_t>();
            const std::vector<float> pos = export_floats(simple, prim["attributes"]["POSITION"], 3);
            const std::vector<float> uv = export_floats(simple, prim["attributes"]["TEXCOORD_0"], 2);
            EXPECT_LT(idx.size(), before) << stem << " primitive " << i;
            EXPECT_EQ(idx.size() % 3, 0u);
            // One pair of texture coordinates per vertex; the loop over kept vertices below reads
            // both arrays with the same index.
            EXPECT_EQ(uv.size() / 2, pos.size() / 3);
            for (uint32_t k : idx) ASSERT_LT(k, pos.size() / 3) << "index inside the new arrays";
            // Exact float comparison on purpose: simplification may drop vertices but not move or
            // blend them, so each remaining position with its texture coordinates must appear bit
            // for bit in the plain mesh. Together they also catch a position paired with the wrong
            // coordinates.
            std::set<std::array<float, 5>> kept;
            const std::vector<float> p0 = export_floats(model["plain"], plain_prims[i]["attributes"]["POSITION"], 3);
            const std::vector<float> t0 = export_floats(model["plain"], plain_prims[i]["attributes"]["TEXCOORD_0"], 2);
            for (size_t k = 0; k < p0.size() / 3; ++k)
                kept.insert({p0[3 * k], p0[3 * k + 1], p0[3 * k + 2], t0[2 * k], t0[2 * k + 1]});
            size_t foreign = 0;
            for (size_t k = 0; k < pos.size() / 3; ++k)
                foreign += !kept.count({pos[3 * k], pos[3 * k + 1], pos[3 * k + 2], uv[2 * k], uv[2 * k + 1]});
            EXPECT_EQ(foreign, 0u) << "simplified vertices not among the plain mesh's";
            // max keeps the ratio defined when the plain primitive is empty; the check above has
            // then failed already, but does not stop the test.
            std::cout << "simplify " << stem << " primitive " << i << ": indices " << before << " -> "
                      << idx.size() << " (ratio " << double(idx.size()) / std::max<size_t>(1, before)
                      << "), vertices " << p0.size() / 3 << " -> " << pos.size() / 3 << std::endl;
        }
    }

    const std::map<std::string, double> db = export_psnr(pairs, dir.path());
    // As for the JPEG pages, a missing result has to fail here, since the loop only visits results
    // that exist.
    ASSERT_EQ(db.size(), pairs.size());
    for (const auto &[page, psnr] : db) {
        EXPECT_GE(psnr, 30.0) << page;
        std::cout << "ktx2 level 0 " << fs::path(page).filename().string() << ": PSNR " << psnr << " dB" << std::endl;
    }

    // The validator's findings (it decodes neither Draco nor KTX2): none
    // may be an error on the plain and simplified models.
    for (const auto &[file, errors] : export_validate(glbs, dir.path())) {
        // The models are told apart by the option in their file name. For the Draco and KTX2 ones
        // the error count is only printed.
        if (file.find("_plain.glb") != std::string::npos || file.find("_simplify.glb") != std::string::npos) {
            EXPECT_EQ(errors, 0) << file;
        }
        std::cout << "gltf-validator " << fs::path(file).filename().string() << ": " << errors << " errors"
                  << std::endl;
    }
}
