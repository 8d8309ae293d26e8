#include <gtest/gtest.h>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/PagedLOD>
#include <osg/Texture2D>
#include <osgDB/Options>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

#include "tiles3d/primitives/gltf_model.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "tiles3d/b3dm/b3dm_block.h"
#include "tiles3d/geo_frames/coordinate_transformer.h"
#include "tiles3d/tile_model/info_visitor.h"
#include "tiles3d/tile_model/tile_model.h"

namespace tiles3d = varelto::tiles3d;
namespace fs = std::filesystem;

namespace {

osg::ref_ptr<osg::Geometry> TileModelTriangle(float x0, GLenum mode = GL_TRIANGLES, osg::Texture *texture = nullptr)
{
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec2Array> t = new osg::Vec2Array;
    v->push_back(osg::Vec3(x0, 0, 0));
    v->push_back(osg::Vec3(x0 + 1, 0, 0));
    v->push_back(osg::Vec3(x0, 1, 2));
    v->push_back(osg::Vec3(x0 + 1, 1, 2));
    for (const osg::Vec3 &p : *v) t->push_back(osg::Vec2(p.x() - x0, p.y()));
    g->setVertexArray(v.get());
    g->setTexCoordArray(0, t.get());
    g->addPrimitiveSet(new osg::DrawArrays(mode, 0, mode == GL_TRIANGLES ? 3 : 4));
    if (texture) g->getOrCreateStateSet()->setTextureAttributeAndModes(0, texture);
    return g;
}

osg::ref_ptr<osg::Texture2D> TileModelTexture()
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(16, 8, 1, GL_RGB, GL_UNSIGNED_BYTE);
    for (int i = 0; i < 16 * 8 * 3; ++i) image->data()[i] = static_cast<unsigned char>(i);
    return new osg::Texture2D(image.get());
}

bool TileModelNoImages(tinygltf::Image *, const int, std::string *, std::string *, int, int, const unsigned char *, int,
                       void *)
{
    return true;
}

tinygltf::Model TileModelParse(const std::vector<uint8_t> &glb)
{
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(TileModelNoImages, nullptr);
    tinygltf::Model model;
    std::string err, warn;
    EXPECT_TRUE(loader.LoadBinaryFromMemory(&model, &err, &warn, glb.data(), static_cast<unsigned>(glb.size())))
        << err;
    return model;
}

class Tiles3dTileModel : public testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("varelto_tile_model_" + std::to_string(getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string Write(osg::Node &node, const std::string &name)
    {
        const std::string path = (folder_ / name).string();
        osg::ref_ptr<osgDB::Options> options = new osgDB::Options("WriteImageHint=IncludeData");
        EXPECT_TRUE(osgDB::writeNodeFile(node, path, options.get()));
        return path;
    }

    fs::path folder_;
};

}  // namespace

// A tile with geometry inside and outside a paged node: content kind 1 takes
// the paged geometry (two sharing a texture, one without), kind 2 the rest;
// the GLB parses with the one JPEG image, material and texture, unlit.
TEST_F(Tiles3dTileModel, PagedAndOtherGeometry)
{
    osg::ref_ptr<osg::Texture2D> texture = TileModelTexture();
    osg::ref_ptr<osg::Group> root = new osg::Group;
    osg::ref_ptr<osg::Geode> outside = new osg::Geode;
    outside->addDrawable(TileModelTriangle(-10).get());
    root->addChild(outside.get());
    osg::ref_ptr<osg::PagedLOD> paged = new osg::PagedLOD;
    osg::ref_ptr<osg::Geode> inside = new osg::Geode;
    inside->addDrawable(TileModelTriangle(0, GL_TRIANGLES, texture.get()).get());
    inside->addDrawable(TileModelTriangle(2, GL_QUADS, texture.get()).get());
    inside->addDrawable(TileModelTriangle(4).get());
    paged->addChild(inside.get(), 0, 1e30f);
    paged->setFileName(1, "child_L1.osgt");
    paged->setRange(1, 0, 100);
    root->addChild(paged.get());
    const std::string path = Write(*root, "tile_L0.osgt");

    tiles3d::InfoVisitor visitor(folder_.string(), false);
    osg::ref_ptr<osg::Node> read = osgDB::readNodeFile(path);
    ASSERT_TRUE(read);
    read->accept(visitor);
    EXPECT_EQ(visitor.child_files, std::vector<std::string>{folder_.string() + "/child_L1.osgt"});
    EXPECT_EQ(visitor.paged_geometries.size(), 3u);
    EXPECT_EQ(visitor.other_geometries.size(), 1u);
    EXPECT_EQ(visitor.paged_textures.size(), 1u);

    std::vector<uint8_t> glb;
    tiles3d::TileModelInfo info;
    ASSERT_TRUE(tiles3d::tile_to_gltf_model(path, glb, info, 1, false, false, false, true));
    tinygltf::Model m = TileModelParse(glb);
    EXPECT_EQ(m.asset.generator, "quilmoor");
    EXPECT_EQ(m.extensionsUsed, std::vector<std::string>{"KHR_materials_unlit"});
    EXPECT_EQ(m.extensionsRequired, std::vector<std::string>{"KHR_materials_unlit"});
    ASSERT_EQ(m.meshes.size(), 1u);
    ASSERT_EQ(m.meshes[0].primitives.size(), 3u);
    EXPECT_EQ(m.meshes[0].primitives[0].material, 0);
    EXPECT_EQ(m.meshes[0].primitives[1].material, 0);
    EXPECT_EQ(m.meshes[0].primitives[2].material, -1);
    ASSERT_EQ(m.images.size(), 1u);
    EXPECT_EQ(m.images[0].mimeType, "image/jpeg");
    ASSERT_EQ(m.materials.size(), 1u);
    EXPECT_TRUE(m.materials[0].extensions.count("KHR_materials_unlit"));
    ASSERT_EQ(m.textures.size(), 1u);
    EXPECT_EQ(m.textures[0].source, 0);
    ASSERT_EQ(m.samplers.size(), 1u);
    EXPECT_EQ(m.samplers[0].minFilter, 9986);
    // Smoothed normals on every primitive; bounds over the paged geometry.
    for (const tinygltf::Primitive &p : m.meshes[0].primitives) EXPECT_TRUE(p.attributes.count("NORMAL"));
    EXPECT_EQ(info.lower, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(info.upper, (std::vector<double>{5, 1, 2}));
    EXPECT_EQ(glb.size() % 4, 0u);

    ASSERT_TRUE(tiles3d::tile_to_gltf_model(path, glb, info, 2, false, false, false, true));
    m = TileModelParse(glb);
    ASSERT_EQ(m.meshes.at(0).primitives.size(), 1u);
    EXPECT_EQ(m.meshes[0].primitives[0].material, -1);
    EXPECT_TRUE(m.images.empty());
    EXPECT_TRUE(m.materials.empty());
    EXPECT_EQ(m.samplers.size(), 1u);
    EXPECT_EQ(info.lower, (std::vector<double>{-10, 0, 0}));
}

// No model: a file that does not load, a file without geometry, a GL_POLYGON
// set (its line logged, the process goes on); glb stays as it was.
TEST_F(Tiles3dTileModel, NoModel)
{
    osg::ref_ptr<osg::Group> empty = new osg::Group;
    const std::string empty_path = Write(*empty, "empty_L0.osgt");
    osg::ref_ptr<osg::Geode> polygon = new osg::Geode;
    polygon->addDrawable(TileModelTriangle(0, GL_POLYGON).get());
    const std::string polygon_path = Write(*polygon, "polygon_L0.osgt");
    for (const std::string &path : {(folder_ / "missing_L0.osgt").string(), empty_path, polygon_path}) {
        std::vector<uint8_t> glb = {7};
        tiles3d::TileModelInfo info;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(tiles3d::tile_to_gltf_model(path, glb, info, 1, false, false, false, true)) << path;
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(glb, std::vector<uint8_t>{7});
        EXPECT_TRUE(info.lower.empty() && info.upper.empty());
        if (path == polygon_path) EXPECT_NE(log.find("Unsupport Primitive Mode: 9"), std::string::npos) << log;
    }
}

// An installed geo reference (kind 3, UTM zone 32 with an offset) moves the
// vertices into its east-north-up frame at the offset's position: the offset
// point itself lands on the frame's origin, a point 100 m north close to the
// frame's north axis.
TEST_F(Tiles3dTileModel, GeoReferenceMovesVertices)
{
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    osg::ref_ptr<osg::Geometry> g = TileModelTriangle(0);
    auto *v = static_cast<osg::Vec3Array *>(g->getVertexArray());
    (*v)[0].set(0, 0, 0);
    (*v)[1].set(0, 100, 0);
    (*v)[2].set(100, 0, 0);
    geode->addDrawable(g.get());
    const std::string path = Write(*geode, "geo_L0.osgt");
    // The frame at the offset point's own longitude, latitude and height
    // (500000 E, 5000000 N in zone 32, on the central meridian).
    auto reference = tiles3d::make_crs_reference("EPSG:32632", {500000, 5000000, 300}, 9.0, 45.153477183356, 300);
    ASSERT_TRUE(reference && reference->valid);
    tiles3d::set_geo_reference(reference);
    std::vector<uint8_t> glb;
    tiles3d::TileModelInfo info;
    const bool ok = tiles3d::tile_to_gltf_model(path, glb, info, 1, false, false, false, true);
    tiles3d::clear_geo_reference();
    ASSERT_TRUE(ok);
    tinygltf::Model m = TileModelParse(glb);
    const tinygltf::Accessor &a = m.accessors.at(m.meshes.at(0).primitives.at(0).attributes.at("POSITION"));
    const tinygltf::BufferView &view = m.bufferViews.at(a.bufferView);
    std::vector<float> p(9);
    std::memcpy(p.data(), m.buffers[0].data.data() + view.byteOffset, 36);
    // On the central meridian the grid is true north: 100 m north stays north.
    EXPECT_NEAR(p[3], 0.0, 0.05);
    EXPECT_NEAR(p[4], 100.0 / 0.9996, 0.01);  // grid distances are 0.9996 of true ones there
    EXPECT_NEAR(p[6], 100.0 / 0.9996, 0.01);
    EXPECT_NEAR(p[7], 0.0, 0.05);
    // The offset point is the frame's origin (gdaltransform: 9 E, 45.153477183356 N).
    EXPECT_NEAR(p[0], 0.0, 0.05);
    EXPECT_NEAR(p[2], 0.0, 0.05);
}

// The b3dm of a tile file: the GLB at byte 88 and the bounds from the model;
// a tile without a model gives an empty block and leaves the bounds alone.
TEST_F(Tiles3dTileModel, B3dmOfATileFile)
{
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(TileModelTriangle(3, GL_TRIANGLES, TileModelTexture().get()).get());
    const std::string path = Write(*geode, "b3dm_L0.osgt");
    std::vector<uint8_t> out;
    tiles3d::TileModelInfo bounds;
    tiles3d::write_b3dm(path, out, bounds, 1, false, false, false, true);
    ASSERT_GT(out.size(), 88u);
    EXPECT_EQ(out.size() % 8, 0u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "b3dm");
    EXPECT_EQ(std::string(out.begin() + 88, out.begin() + 92), "glTF");
    uint32_t glb_length = 0;
    std::memcpy(&glb_length, &out[96], 4);
    EXPECT_LE(88u + glb_length, out.size());
    EXPECT_GT(88u + glb_length + 8, out.size());
    tinygltf::Model m = TileModelParse(std::vector<uint8_t>(out.begin() + 88, out.begin() + 88 + glb_length));
    EXPECT_EQ(m.images.size(), 1u);
    EXPECT_EQ(bounds.lower, (std::vector<double>{3, 0, 0}));
    EXPECT_EQ(bounds.upper, (std::vector<double>{4, 1, 2}));

    tiles3d::write_b3dm((folder_ / "missing_L0.osgt").string(), out, bounds, 1, false, false, false, true);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(bounds.lower, (std::vector<double>{3, 0, 0}));
}
