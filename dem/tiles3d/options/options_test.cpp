/*
 * Tests the simplification and Draco passes on small flat grids whose results can be worked out by
 * hand. Positions are whole numbers and texture coordinates a fixed function of them, so a vertex
 * can still be recognised after a pass has renumbered it. Two tests call the passes directly; the
 * last goes through convert_geometry and inspects the glTF model it builds.
 */
#include <gtest/gtest.h>
#include <osg/Geometry>

#include <draco/compression/decode.h>
#include <draco/mesh/mesh.h>
#include "tiles3d/primitives/gltf_model.h"

#include <cmath>
#include <vector>

#include "tiles3d/options/draco_geometry.h"
#include "tiles3d/options/simplify_geometry.h"
#include "tiles3d/primitives/primitives.h"

namespace tiles3d = varelto::tiles3d;

namespace {

// A flat n x n grid of vertices (texture coordinates = position / (n - 1),
// normals up) as triangles: indexed with the given set, or as a triangle
// soup drawn as arrays when set is null.
osg::ref_ptr<osg::Geometry> OptionsGrid(int n, osg::DrawElements *set)
{
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec3Array> normals = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec2Array> t = new osg::Vec2Array;
    // Appends to the three arrays together so that they stay equally long; the passes take normals
    // and texture coordinates only at the vertex count. n must be at least 2, because of the
    // division by n - 1.
    auto vertex = [&](int x, int y) {
        v->push_back(osg::Vec3(float(x), float(y), 0.0f));
        normals->push_back(osg::Vec3(0, 0, 1));
        t->push_back(osg::Vec2(float(x) / float(n - 1), float(y) / float(n - 1)));
    };
    std::vector<unsigned> indices;
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            // The corners of one cell, with d diagonally opposite a. For n = 4, x = 1, y = 2 they
            // are 9, 10, 13 and 14, giving the triangles 9-10-14 and 9-14-13, both
            // counter-clockwise seen from +z, in agreement with the normals.
            const unsigned a = y * n + x, b = a + 1, c = a + n, d = c + 1;
            indices.insert(indices.end(), {a, b, d, a, d, c});
        }
    if (set) {
        // Row by row, so that vertex (x, y) receives the number y * n + x on which the indices are
        // built.
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) vertex(x, y);
        for (unsigned i : indices) set->addElement(i);
        g->addPrimitiveSet(set);
    } else {
        // Turns each index back into its column and row, repeating shared corners: for n = 20 the
        // soup has 2166 vertices where the indexed grid has 400.
        for (unsigned i : indices) vertex(int(i) % n, int(i) / n);
        g->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, int(indices.size())));
    }
    g->setVertexArray(v.get());
    g->setNormalArray(normals.get(), osg::Array::BIND_PER_VERTEX);
    g->setTexCoordArray(0, t.get());
    return g;
}

}  // namespace

// Simplification of a flat grid: fewer indices, every index inside the new
// arrays, texture coordinates still those of their vertex; set 0 keeps its
// width, draw arrays become unsigned ints; disabled or without vertices the
// geometry is untouched.
TEST(Tiles3dOptions, SimplifyGeometry)
{
    // A null set selects the triangle soup; type is the kind of primitive set expected after
    // simplification.
    struct Case {
        osg::ref_ptr<osg::DrawElements> set;
        osg::PrimitiveSet::Type type;
    } cases[] = {{new osg::DrawElementsUShort(GL_TRIANGLES), osg::PrimitiveSet::DrawElementsUShortPrimitiveType},
                 {new osg::DrawElementsUInt(GL_TRIANGLES), osg::PrimitiveSet::DrawElementsUIntPrimitiveType},
                 {nullptr, osg::PrimitiveSet::DrawElementsUIntPrimitiveType}};
    const int n = 20;
    for (Case &c : cases) {
        osg::ref_ptr<osg::Geometry> g = OptionsGrid(n, c.set.get());
        const unsigned before = g->getPrimitiveSet(0)->getNumIndices();
        ASSERT_TRUE(tiles3d::simplify_geometry(*g, tiles3d::SimplifySettings{0.01f, 0.5f, true, true, true}));
        const osg::PrimitiveSet *set = g->getPrimitiveSet(0);
        EXPECT_EQ(set->getType(), c.type);
        EXPECT_EQ(set->getMode(), GLenum(GL_TRIANGLES));
        // 19 x 19 cells of 6 indices make 2166 before, and the ratio 0.5 aims at 1083. The bound
        // is 1084, so the target itself still passes.
        EXPECT_LT(set->getNumIndices(), before / 2 + 1);
        EXPECT_GT(set->getNumIndices(), 0u);
        EXPECT_EQ(set->getNumIndices() % 3, 0u);
        const auto *v = static_cast<const osg::Vec3Array *>(g->getVertexArray());
        const auto *t = dynamic_cast<const osg::Vec2Array *>(g->getTexCoordArray(0));
        const auto *normals = dynamic_cast<const osg::Vec3Array *>(g->getNormalArray());
        ASSERT_TRUE(t && normals);
        ASSERT_EQ(t->size(), v->size());
        ASSERT_EQ(normals->size(), v->size());
        for (unsigned i = 0; i < set->getNumIndices(); ++i) ASSERT_LT(set->index(i), v->size());
        for (size_t i = 0; i < v->size(); ++i) {
            // Holds for all vertices only if position and texture coordinates moved together
            // through welding and reordering.
            EXPECT_FLOAT_EQ((*t)[i].x(), (*v)[i].x() / float(n - 1));
            EXPECT_FLOAT_EQ((*t)[i].y(), (*v)[i].y() / float(n - 1));
            EXPECT_FLOAT_EQ((*normals)[i].z(), 1.0f);
        }
    }
    osg::ref_ptr<osg::Geometry> g = OptionsGrid(4, new osg::DrawElementsUShort(GL_TRIANGLES));
    EXPECT_FALSE(tiles3d::simplify_geometry(*g, tiles3d::SimplifySettings{0.01f, 0.5f, false, true, true}));
    // Still the full 3 x 3 cells of 6 indices.
    EXPECT_EQ(g->getPrimitiveSet(0)->getNumIndices(), 54u);
    osg::ref_ptr<osg::Geometry> empty = new osg::Geometry;
    empty->setVertexArray(new osg::Vec3Array);
    EXPECT_FALSE(tiles3d::simplify_geometry(*empty, tiles3d::SimplifySettings{}));
}

// Draco: the block decodes (Draco's own decoder) to the vertex and face
// counts with positions within half an 11-bit step of the largest extent;
// seven indices give two triangles.
TEST(Tiles3dOptions, DracoEncodeGeometry)
{
    const int n = 12;
    osg::ref_ptr<osg::Geometry> g = OptionsGrid(n, new osg::DrawElementsUInt(GL_TRIANGLES));
    std::vector<uint8_t> block;
    tiles3d::DracoAttributeIds ids;
    ASSERT_TRUE(tiles3d::draco_encode_geometry(*g, tiles3d::DracoSettings{}, block, ids));
    // The ids count up in the order the attributes were added; no batch ids were given, so that
    // one keeps its default.
    EXPECT_EQ(ids.position, 0);
    EXPECT_EQ(ids.normal, 1);
    EXPECT_EQ(ids.texcoord, 2);
    EXPECT_EQ(ids.batch_id, -1);
    draco::DecoderBuffer in;
    in.Init(reinterpret_cast<const char *>(block.data()), block.size());
    draco::Decoder decoder;
    auto decoded = decoder.DecodeMeshFromBuffer(&in);
    ASSERT_TRUE(decoded.ok());
    const std::unique_ptr<draco::Mesh> mesh = std::move(decoded).value();
    // For n = 12 this is 242 faces and 144 points.
    EXPECT_EQ(mesh->num_faces(), uint32_t(2 * (n - 1) * (n - 1)));
    EXPECT_EQ(mesh->num_points(), uint32_t(n * n));
    const draco::PointAttribute *pos = mesh->GetNamedAttribute(draco::GeometryAttribute::POSITION);
    ASSERT_NE(pos, nullptr);
    // 11 bits give 2047 steps over the extent of 11, so a coordinate is off by at most about
    // 0.0027. That is far below half the grid spacing, so rounding to the nearest whole number
    // finds the vertex it came from.
    const double half_step = 0.5 * (n - 1) / ((1 << 11) - 1);
    // Every decoded point lies on a grid vertex (the order may change).
    for (uint32_t p = 0; p < mesh->num_points(); ++p) {
        float xyz[3];
        // Goes through the point-to-value mapping, as a decoded point's number need not be the
        // number of its value.
        pos->GetMappedValue(draco::PointIndex(p), xyz);
        EXPECT_LE(std::fabs(xyz[0] - std::round(xyz[0])), half_step + 1e-6);
        EXPECT_LE(std::fabs(xyz[1] - std::round(xyz[1])), half_step + 1e-6);
        EXPECT_LE(std::fabs(xyz[2]), half_step + 1e-6);
    }

    osg::ref_ptr<osg::Geometry> seven = OptionsGrid(3, new osg::DrawElementsUInt(GL_TRIANGLES));
    auto *set = static_cast<osg::DrawElementsUInt *>(seven->getPrimitiveSet(0));
    // The 3 x 3 grid starts with 24 indices; the first seven are the two triangles of the first
    // cell and one index left over.
    set->resize(7);
    block.clear();
    ASSERT_TRUE(tiles3d::draco_encode_geometry(*seven, tiles3d::DracoSettings{}, block, ids));
    draco::DecoderBuffer in7;
    in7.Init(reinterpret_cast<const char *>(block.data()), block.size());
    auto decoded7 = draco::Decoder().DecodeMeshFromBuffer(&in7);
    ASSERT_TRUE(decoded7.ok());
    EXPECT_EQ(decoded7.value()->num_faces(), 2u);

    tiles3d::DracoSettings off;
    off.enabled = false;
    // The settings are checked first, so even a geometry that encoded well above is refused.
    EXPECT_FALSE(tiles3d::draco_encode_geometry(*g, off, block, ids));
}

// With Draco on, a one-set geometry's primitive refers to the block through
// the extension and its accessors have no buffer view; a geometry with two
// sets is written plainly (the passes would rewrite set 0 only).
TEST(Tiles3dOptions, DracoPrimitives)
{
    osg::ref_ptr<osg::Geometry> g = OptionsGrid(6, new osg::DrawElementsUShort(GL_TRIANGLES));
    tiles3d::TileModelContext c;
    ASSERT_TRUE(tiles3d::convert_geometry(*g, c, false, true));
    const tinygltf::Model &m = c.model();
    const tinygltf::Primitive &p = m.meshes.at(0).primitives.at(0);
    ASSERT_TRUE(p.extensions.count("KHR_draco_mesh_compression"));
    const tinygltf::Value &ext = p.extensions.at("KHR_draco_mesh_compression");
    EXPECT_EQ(ext.Get("bufferView").GetNumberAsInt(), 0);
    EXPECT_EQ(ext.Get("attributes").Get("POSITION").GetNumberAsInt(), 0);
    EXPECT_EQ(ext.Get("attributes").Get("TEXCOORD_0").GetNumberAsInt(), 2);
    EXPECT_FALSE(ext.Get("attributes").Has("_BATCHID"));
    // A single view that ends where the buffer ends: no plain copy of the vertices or indices
    // follows the compressed block.
    EXPECT_EQ(m.bufferViews.size(), 1u);
    EXPECT_EQ(m.bufferViews[0].byteLength + m.bufferViews[0].byteOffset, c.buffer.size());
    // -1 is tinygltf's mark for no buffer view. The accessors still describe the decoded data
    // through their type, count and bounds.
    for (const tinygltf::Accessor &a : m.accessors) EXPECT_EQ(a.bufferView, -1);
    EXPECT_EQ(m.accessors.at(p.indices).componentType, 5123);
    // 5 x 5 cells of 6 indices, over 6 x 6 = 36 vertices with coordinates from 0 to 5.
    EXPECT_EQ(m.accessors.at(p.indices).count, 150u);
    EXPECT_EQ(m.accessors.at(p.attributes.at("POSITION")).count, 36u);
    EXPECT_EQ(m.accessors.at(p.attributes.at("POSITION")).maxValues, (std::vector<double>{5, 5, 0}));

    osg::ref_ptr<osg::Geometry> two = OptionsGrid(6, new osg::DrawElementsUShort(GL_TRIANGLES));
    // Draws the first three vertices again, which is enough to give the mesh a second primitive.
    two->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
    tiles3d::TileModelContext c2;
    ASSERT_TRUE(tiles3d::convert_geometry(*two, c2, true, true));
    ASSERT_EQ(c2.model().meshes.at(0).primitives.size(), 2u);
    EXPECT_TRUE(c2.model().meshes[0].primitives[0].extensions.empty());
    // The full index count shows that set 0 was not simplified either.
    EXPECT_EQ(c2.model().accessors.at(c2.model().meshes[0].primitives[0].indices).count, 150u);
}
