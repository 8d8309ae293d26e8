/*
 * Builds small osg geometries in memory, converts them with simplification and Draco off, and
 * decodes the resulting buffer back into numbers. The helpers follow an accessor to its view and
 * on to the context's buffer, so a wrong offset, count or width shows up as wrong values. Quad
 * splitting and the index writer are also called directly. Log lines are checked by capturing
 * standard output around the call.
 */
#include <gtest/gtest.h>
#include <osg/Geometry>

#include "tiles3d/primitives/gltf_model.h"

#include <cstring>
#include <string>
#include <vector>

#include "tiles3d/primitives/primitives.h"

namespace tiles3d = varelto::tiles3d;

namespace {

std::vector<uint32_t> PrimitivesAccessorIndices(const tiles3d::TileModelContext &c, const tinygltf::Model &m, int accessor)
{
    // The checked at() throws for an index of -1, so an accessor or view that was not written
    // fails the test instead of reading elsewhere.
    const tinygltf::Accessor &a = m.accessors.at(accessor);
    const tinygltf::BufferView &v = m.bufferViews.at(a.bufferView);
    const size_t width = a.componentType == 5121 ? 1 : a.componentType == 5123 ? 2 : 4;
    std::vector<uint32_t> out;
    for (size_t i = 0; i < a.count; ++i) {
        // memcpy fills only the low one, two or four bytes on a little-endian host, so the rest
        // must be zero beforehand.
        uint32_t value = 0;
        std::memcpy(&value, &c.buffer.at(v.byteOffset + a.byteOffset + i * width), width);
        out.push_back(value);
    }
    return out;
}

std::vector<float> PrimitivesAccessorFloats(const tiles3d::TileModelContext &c, const tinygltf::Model &m, int accessor)
{
    const tinygltf::Accessor &a = m.accessors.at(accessor);
    const tinygltf::BufferView &v = m.bufferViews.at(a.bufferView);
    // Knows two shapes only: VEC3 has three floats an element, and anything else is read as VEC2.
    const size_t n = a.count * (a.type == TINYGLTF_TYPE_VEC3 ? 3 : 2);
    // The view may be longer than its data because of the padding: three VEC3 take 36 bytes in a
    // view of 40.
    EXPECT_LE(n * 4, v.byteLength);
    std::vector<float> out(n);
    // Copies the floats in one piece, which relies on tightly packed elements and an accessor
    // offset of 0, as the writers produce them.
    std::memcpy(out.data(), &c.buffer.at(v.byteOffset), n * 4);
    return out;
}

// Every view lies inside the buffer, starts and ends on the 8-byte grid.
void ExpectPaddedViews(const tiles3d::TileModelContext &c, const tinygltf::Model &m)
{
    // Meant for conversions without Draco: the view over a compressed block keeps the block's
    // exact length, which need not be a multiple of 8.
    EXPECT_EQ(c.buffer.size() % 8, 0u);
    for (const tinygltf::BufferView &v : m.bufferViews) {
        EXPECT_EQ(v.byteOffset % 8, 0u);
        EXPECT_EQ(v.byteLength % 8, 0u);
        EXPECT_LE(v.byteOffset + v.byteLength, c.buffer.size());
    }
}

template <typename Elements>
osg::ref_ptr<Elements> PrimitivesSet(GLenum mode, const std::vector<uint32_t> &indices)
{
    osg::ref_ptr<Elements> set = new Elements(mode);
    // Each value is narrowed to the element type of the set, so the indices given must fit it.
    for (uint32_t i : indices) set->addElement(i);
    return set;
}

osg::ref_ptr<osg::Geometry> PrimitivesGeometry(size_t vertices, bool normals, bool texcoords)
{
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec3Array> n = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec2Array> t = new osg::Vec2Array;
    for (size_t i = 0; i < vertices; ++i) {
        // x equals the vertex number, so a position read back from the buffer tells which vertex
        // it came from. y and z merely vary, so the points are not all on one line.
        v->push_back(osg::Vec3(float(i), float(i % 7) * 0.5f, float(i % 3)));
        n->push_back(osg::Vec3(0, 0, 1));
        t->push_back(osg::Vec2(float(i) / float(vertices), 0.25f));
    }
    g->setVertexArray(v.get());
    // Normals and texture coordinates have one element per vertex, which the converter demands
    // before it writes them; without the flag the array is absent and its attribute is left out.
    if (normals) g->setNormalArray(n.get(), osg::Array::BIND_PER_VERTEX);
    if (texcoords) g->setTexCoordArray(0, t.get());
    return g;
}

}  // namespace

// The quad splits: quads, a quad strip, six quad indices (the trailing pair
// ignored, with the divisibility line), too few indices, another mode.
TEST(Tiles3dPrimitives, SplitQuads)
{
    // The refused cases expect an empty list, so they also check that nothing is appended before
    // the refusal. Five strip indices form two pairs, hence one quad of two triangles.
    struct Case {
        std::vector<uint32_t> indices;
        unsigned mode;
        bool ok;
        std::vector<uint32_t> triangles;
    } cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7}, GL_QUADS, true, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},
        {{0, 1, 2, 3, 4, 5}, GL_QUAD_STRIP, true, {0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4}},
        {{0, 1, 2, 3, 4, 5}, GL_QUADS, true, {0, 1, 2, 0, 2, 3}},
        {{0, 1, 2, 3, 4}, GL_QUAD_STRIP, true, {0, 1, 2, 1, 3, 2}},
        {{0, 1, 2}, GL_QUADS, false, {}},
        {{0, 1, 2}, GL_QUAD_STRIP, false, {}},
        {{0, 1, 2, 3}, GL_TRIANGLES, false, {}},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> triangles;
        EXPECT_EQ(tiles3d::split_quads(c.indices, c.mode, triangles), c.ok) << c.indices.size() << " " << c.mode;
        EXPECT_EQ(triangles, c.triangles);
    }
    // Runs the six-index quad again, this time only for its log line; the message must name the
    // count and the leftover rule.
    testing::internal::CaptureStdout();
    std::vector<uint32_t> triangles;
    tiles3d::split_quads({0, 1, 2, 3, 4, 5}, GL_QUADS, triangles);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[error] GL_QUADS index count (6) is not divisible by 4, trailing vertices will be ignored"),
              std::string::npos)
        << log;
}

// Index widths: an unsigned-short triangle set keeps 2-byte indices; the
// same indices as quads (largest 200) come out of the split as bytes; an
// index list whose largest value needs 17 bits takes 4 bytes.
TEST(Tiles3dPrimitives, IndexWidths)
{
    // Read as triangles these are two. Read as quads only 0 100 200 0 is complete, giving 0 100
    // 200 and 0 200 0, while the last two indices are dropped.
    const std::vector<uint32_t> indices = {0, 100, 200, 0, 200, 150};
    for (GLenum mode : {GLenum(GL_TRIANGLES), GLenum(GL_QUADS)}) {
        // 201 vertices are the fewest for which index 200 is valid.
        osg::ref_ptr<osg::Geometry> g = PrimitivesGeometry(201, false, false);
        g->addPrimitiveSet(PrimitivesSet<osg::DrawElementsUShort>(mode, indices).get());
        tiles3d::TileModelContext c;
        ASSERT_TRUE(tiles3d::convert_geometry(*g, c, false, false));
        const tinygltf::Model &m = c.model();
        ASSERT_EQ(m.meshes.at(0).primitives.size(), 1u);
        const tinygltf::Primitive &p = m.meshes[0].primitives[0];
        EXPECT_EQ(p.mode, TINYGLTF_MODE_TRIANGLES);
        EXPECT_EQ(p.material, -1);
        const tinygltf::Accessor &a = m.accessors.at(p.indices);
        // Triangle sets are written in the width of the set although 200 would fit a byte; the
        // split quads go through write_index_accessor, which picks the width anew.
        if (mode == GL_TRIANGLES) {
            EXPECT_EQ(a.componentType, 5123);
            EXPECT_EQ(PrimitivesAccessorIndices(c, m, p.indices), indices);
        } else {
            EXPECT_EQ(a.componentType, 5121);
            EXPECT_EQ(PrimitivesAccessorIndices(c, m, p.indices), (std::vector<uint32_t>{0, 100, 200, 0, 200, 0}));
        }
        // The bounds agree in both modes because the dropped indices, 200 and 150, are not needed
        // to reach the maximum: 200 is also in the first quad.
        EXPECT_EQ(a.maxValues, std::vector<double>{200});
        EXPECT_EQ(a.minValues, std::vector<double>{0});
        EXPECT_EQ(m.bufferViews.at(a.bufferView).target, 34963);
        ExpectPaddedViews(c, m);
    }
    tiles3d::TileModelContext c;
    // 65536 is the smallest value that no longer fits 16 bits. The default Draco ids select the
    // plain path, which gives the accessor a view to read back.
    const int wide = tiles3d::write_index_accessor({0, 65536, 3}, c, {});
    EXPECT_EQ(c.model().accessors.at(wide).componentType, 5125);
    EXPECT_EQ(PrimitivesAccessorIndices(c, c.model(), wide), (std::vector<uint32_t>{0, 65536, 3}));
    EXPECT_EQ(tiles3d::write_index_accessor({}, c, {}), -1);
}

// Two element sets of one geometry share POSITION, NORMAL and TEXCOORD_0;
// two draw-arrays sets each get accessors over their own range, and quads
// drawn as arrays get indices relative to their first vertex.
TEST(Tiles3dPrimitives, SharedAndOwnAccessors)
{
    {
        // The two sets differ in index width on purpose: the attributes are shared all the same,
        // and each set keeps its own component type.
        osg::ref_ptr<osg::Geometry> g = PrimitivesGeometry(6, true, true);
        g->addPrimitiveSet(PrimitivesSet<osg::DrawElementsUInt>(GL_TRIANGLES, {0, 1, 2}).get());
        g->addPrimitiveSet(PrimitivesSet<osg::DrawElementsUByte>(GL_TRIANGLES, {3, 4, 5}).get());
        tiles3d::TileModelContext c;
        ASSERT_TRUE(tiles3d::convert_geometry(*g, c, false, false));
        const auto &prims = c.model().meshes.at(0).primitives;
        ASSERT_EQ(prims.size(), 2u);
        for (const char *name : {"POSITION", "NORMAL", "TEXCOORD_0"}) {
            ASSERT_EQ(prims[0].attributes.count(name), 1u) << name;
            EXPECT_EQ(prims[0].attributes.at(name), prims[1].attributes.at(name)) << name;
        }
        // The shared accessor covers all six vertices, though each set uses only three of them.
        EXPECT_EQ(c.model().accessors.at(prims[0].attributes.at("POSITION")).count, 6u);
        EXPECT_EQ(c.model().accessors.at(prims[0].indices).componentType, 5125);
        EXPECT_EQ(c.model().accessors.at(prims[1].indices).componentType, 5121);
        ExpectPaddedViews(c, c.model());
    }
    {
        // Of ten vertices the sets draw 0 to 2 and 4 to 7, so 3, 8 and 9 belong to neither and
        // must not appear in accessors or bounds.
        osg::ref_ptr<osg::Geometry> g = PrimitivesGeometry(10, true, true);
        g->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
        g->addPrimitiveSet(new osg::DrawArrays(GL_QUADS, 4, 4));
        tiles3d::TileModelContext c;
        ASSERT_TRUE(tiles3d::convert_geometry(*g, c, false, false));
        const tinygltf::Model &m = c.model();
        const auto &prims = m.meshes.at(0).primitives;
        ASSERT_EQ(prims.size(), 2u);
        // Triangles drawn as arrays need no indices; only the quads of the second set get some.
        EXPECT_EQ(prims[0].indices, -1);
        EXPECT_EQ(prims[0].mode, TINYGLTF_MODE_TRIANGLES);
        EXPECT_EQ(PrimitivesAccessorIndices(c, m, prims[1].indices), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
        EXPECT_EQ(prims[1].mode, TINYGLTF_MODE_TRIANGLES);
        for (const char *name : {"POSITION", "NORMAL", "TEXCOORD_0"})
            EXPECT_NE(prims[0].attributes.at(name), prims[1].attributes.at(name)) << name;
        const std::vector<float> second = PrimitivesAccessorFloats(c, m, prims[1].attributes.at("POSITION"));
        // Four vertices of three floats each; element 9 is therefore x of the last one, vertex 7.
        ASSERT_EQ(second.size(), 12u);
        EXPECT_EQ(second[0], 4.0f);  // vertex 4 first
        EXPECT_EQ(second[9], 7.0f);
        EXPECT_EQ(m.accessors.at(prims[0].attributes.at("TEXCOORD_0")).count, 3u);
        EXPECT_EQ(m.accessors.at(prims[1].attributes.at("TEXCOORD_0")).count, 4u);
        // The tile's bounds span both ranges.
        EXPECT_EQ(c.lower[0], 0.0f);
        // The upper bound is 7 and not 9, because only drawn vertices grow the bounds.
        EXPECT_EQ(c.upper[0], 7.0f);
        ExpectPaddedViews(c, m);
    }
}

// Normals: zero length becomes (0, 0, 1), length 2 is halved, unit stays;
// positions are written as they are and grow the bounds even when all equal.
TEST(Tiles3dPrimitives, NormalsAndBounds)
{
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
    // Three equal points make lower equal to upper on each axis, the limit case of the comparison
    // that guards the merge into the tile's bounds.
    for (int i = 0; i < 3; ++i) v->push_back(osg::Vec3(5, -2, 1));
    osg::ref_ptr<osg::Vec3Array> n = new osg::Vec3Array;
    n->push_back(osg::Vec3(0, 0, 0));
    n->push_back(osg::Vec3(0, 2, 0));
    n->push_back(osg::Vec3(1, 0, 0));
    g->setVertexArray(v.get());
    g->setNormalArray(n.get(), osg::Array::BIND_PER_VERTEX);
    g->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
    tiles3d::TileModelContext c;
    ASSERT_TRUE(tiles3d::convert_geometry(*g, c, false, false));
    const tinygltf::Model &m = c.model();
    const tinygltf::Primitive &p = m.meshes.at(0).primitives.at(0);
    // The order of the normals is kept, so each triple shows one rule: replaced, divided by 2,
    // left alone.
    EXPECT_EQ(PrimitivesAccessorFloats(c, m, p.attributes.at("NORMAL")), (std::vector<float>{0, 0, 1, 0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(PrimitivesAccessorFloats(c, m, p.attributes.at("POSITION")), (std::vector<float>{5, -2, 1, 5, -2, 1, 5, -2, 1}));
    const tinygltf::Accessor &pos = m.accessors.at(p.attributes.at("POSITION"));
    EXPECT_EQ(pos.minValues, (std::vector<double>{5, -2, 1}));
    EXPECT_EQ(pos.maxValues, (std::vector<double>{5, -2, 1}));
    // The context's bounds equal the accessor's here, since this is the only set converted into a
    // fresh context.
    EXPECT_EQ(c.lower, (std::array<float, 3>{5, -2, 1}));
    EXPECT_EQ(c.upper, (std::array<float, 3>{5, -2, 1}));
    EXPECT_EQ(m.bufferViews.at(pos.bufferView).target, 34962);
}

// A set without a glTF primitive (GL_POLYGON, a draw-array-lengths set) logs
// its line and the geometry gives no primitive; the process goes on.
TEST(Tiles3dPrimitives, UnsupportedSetsLogAndFail)
{
    // The second set has the supported mode GL_TRIANGLES and fails by its type alone, which is
    // checked before the mode.
    struct Case {
        osg::ref_ptr<osg::PrimitiveSet> set;
        const char *line;
    } cases[] = {
        {PrimitivesSet<osg::DrawElementsUShort>(GL_POLYGON, {0, 1, 2, 3}), "[error] Unsupport Primitive Mode: 9"},
        {new osg::DrawArrayLengths(GL_TRIANGLES, 0, 1), "[error] unsupport osg::PrimitiveSet::Type [2]"},
    };
    for (Case &c : cases) {
        osg::ref_ptr<osg::Geometry> g = PrimitivesGeometry(4, false, false);
        g->addPrimitiveSet(c.set.get());
        // A new context for each case keeps the check on missing primitives below independent of
        // the other case.
        tiles3d::TileModelContext context;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(tiles3d::convert_geometry(*g, context, false, false));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // Both a model without a mesh and one with an empty mesh are accepted, so the test does
        // not depend on when the mesh is created.
        EXPECT_TRUE(context.model().meshes.empty() || context.model().meshes[0].primitives.empty());
    }
}
