#include <gtest/gtest.h>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/PagedLOD>
#include <osg/ProxyNode>
#include <osg/Texture2D>
#include <osgDB/Options>
#include <osgDB/WriteFile>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tiles3d/tile_tree/tile_tree.h"

namespace tiles3d = varelto::tiles3d;
namespace fs = std::filesystem;

namespace {

// A textured quad of two triangles at (x0 .. x0 + w, 0 .. 1, 0 .. h).
osg::ref_ptr<osg::Geode> TileTreeGeode(float x0, float w, float h)
{
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec2Array> t = new osg::Vec2Array;
    for (const osg::Vec3 &p : {osg::Vec3(x0, 0, 0), osg::Vec3(x0 + w, 0, 0), osg::Vec3(x0, 1, h),
                               osg::Vec3(x0 + w, 0, 0), osg::Vec3(x0 + w, 1, h), osg::Vec3(x0, 1, h)}) {
        v->push_back(p);
        t->push_back(osg::Vec2((p.x() - x0) / w, p.y()));
    }
    g->setVertexArray(v.get());
    g->setTexCoordArray(0, t.get());
    g->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 6));
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(8, 8, 1, GL_RGB, GL_UNSIGNED_BYTE);
    for (int i = 0; i < 8 * 8 * 3; ++i) image->data()[i] = static_cast<unsigned char>(i * 7);
    g->getOrCreateStateSet()->setTextureAttributeAndModes(0, new osg::Texture2D(image.get()));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(g.get());
    return geode;
}

// A paged node over the geode, naming child (when not empty) as its finer level.
osg::ref_ptr<osg::PagedLOD> TileTreeLevel(osg::Geode *geode, const std::string &child)
{
    osg::ref_ptr<osg::PagedLOD> lod = new osg::PagedLOD;
    lod->addChild(geode, 100.0f, 1e30f);
    if (!child.empty()) {
        lod->setFileName(1, child);
        lod->setRange(1, 0.0f, 100.0f);
    }
    return lod;
}

class Tiles3dTileTree : public testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("varelto_tile_tree_" + std::to_string(getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "out");
    }
    void TearDown() override { fs::remove_all(folder_); }

    void Write(osg::Node &node, const std::string &name)
    {
        fs::create_directories((folder_ / name).parent_path());
        osg::ref_ptr<osgDB::Options> options = new osgDB::Options("WriteImageHint=IncludeData");
        ASSERT_TRUE(osgDB::writeNodeFile(node, (folder_ / name).string(), options.get()));
    }

    // The model tiles' layout: model.osgb, a proxy of the tile's top file in
    // its own folder, whose paged node names its _L1 file, naming _L0 (one
    // unit wider each level).
    void WriteModel()
    {
        Write(*TileTreeLevel(TileTreeGeode(0, 2, 1).get(), "T_L1.osgb"), "T/T.osgb");
        Write(*TileTreeLevel(TileTreeGeode(0, 3, 1).get(), "T_L0.osgb"), "T/T_L1.osgb");
        Write(*TileTreeLevel(TileTreeGeode(0, 4, 1).get(), ""), "T/T_L0.osgb");
        osg::ref_ptr<osg::ProxyNode> proxy = new osg::ProxyNode;
        proxy->setFileName(0, "T/T.osgb");
        Write(*proxy, "model.osgb");
    }

    nlohmann::json Convert(int max_level, double *bounds = nullptr)
    {
        int length = 0;
        double room[6];
        char *text = tiles3d::osgb_tile_to_b3dm((folder_ / "model.osgb").string().c_str(),
                                                (folder_ / "out").string().c_str(), bounds ? bounds : room, &length,
                                                9.0, 45.0, max_level, false, false, false, true);
        EXPECT_NE(text, nullptr);
        if (!text) return {};
        nlohmann::json j = nlohmann::json::parse(std::string(text, static_cast<size_t>(length)));
        std::free(text);
        return j;
    }

    fs::path folder_;
};

tiles3d::TileNode TileTreeLeaf(std::vector<double> lower, std::vector<double> upper, bool written = true)
{
    tiles3d::TileNode node;
    node.path = "/x/Tile_+000_+000_+000_L0.osgb";
    node.content_kind = 1;
    node.lower = std::move(lower);
    node.upper = std::move(upper);
    node.written = written;
    return node;
}

}  // namespace

TEST(Tiles3dTileTreeNames, LevelsAndOutputNames)
{
    const struct {
        const char *path;
        int level;
    } cases[] = {
        {"/a/Tile_+000_+001_+000_L3.osgb", 3},  {"/a/Tile_+000_+001_+000.osgb", -1}, {"model.osgb", -1},
        {"/a_L9/x.osgb", -1},                    {"C:\\t\\T_L12_x.osgb", 12},          {"T_L.osgb", -1},
        {"T_Lx_2.osgb", -1},                     {"T_L", -1},                          {"L", -1},
        {"T_L07", 7},
    };
    for (const auto &c : cases) EXPECT_EQ(tiles3d::tile_level_of(c.path), c.level) << c.path;

    tiles3d::TileNode node;
    node.path = "/a/T_L1.osgb";
    node.content_kind = 1;
    EXPECT_EQ(tiles3d::tile_output_name(node), "T_L1.b3dm");
    node.content_kind = 2;
    EXPECT_EQ(tiles3d::tile_output_name(node), "T_L1o.b3dm");
    node.path = "/a/T.osgt";
    EXPECT_EQ(tiles3d::tile_output_name(node), "T.osgt");
}

// Errors: leaves half their largest extent, parents twice their largest
// child's; boxes of centre and half axes (0.005 at least); a node without
// bounds left out; content only for a written file.
TEST(Tiles3dTileTreeNames, ErrorsBoxesAndText)
{
    tiles3d::TileNode root;
    root.path = "/x/model.osgb";
    root.content_kind = 1;
    root.children.push_back(TileTreeLeaf({0, 0, 0}, {10, 4, 2}));
    root.children.push_back(TileTreeLeaf({20, 0, 5}, {26, 3, 5}, false));
    root.children.push_back(TileTreeLeaf({}, {}));
    tiles3d::merge_tree_bounds(root);
    EXPECT_EQ(root.lower, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(root.upper, (std::vector<double>{26, 4, 5}));
    tiles3d::assign_tile_errors(root);
    EXPECT_DOUBLE_EQ(root.children[0].error, 5.0);
    EXPECT_DOUBLE_EQ(root.children[1].error, 3.0);
    EXPECT_DOUBLE_EQ(root.children[2].error, 0.0);
    EXPECT_DOUBLE_EQ(root.error, 10.0);
    EXPECT_EQ(tiles3d::bounding_volume_json(root.children[0]),
              "\"boundingVolume\":{\"box\":[5.000000,2.000000,1.000000,5.000000,0.000000,0.000000,0.000000,"
              "2.000000,0.000000,0.000000,0.000000,1.000000]}");
    const nlohmann::json j = nlohmann::json::parse(tiles3d::tileset_node_json(root, 0, 0));
    EXPECT_EQ(j["geometricError"], 10.0);
    EXPECT_EQ(j["refine"], "REPLACE");
    EXPECT_FALSE(j.contains("content"));  // the root's own file was not written
    ASSERT_EQ(j["children"].size(), 2u);
    EXPECT_EQ(j["children"][0]["content"]["uri"], "./Tile_+000_+000_+000_L0.b3dm");
    EXPECT_EQ(j["children"][0]["geometricError"], 5.0);
    EXPECT_FALSE(j["children"][1].contains("content"));
    EXPECT_EQ(j["children"][1]["boundingVolume"]["box"][11], 0.005);  // flat: z half axis 0.005
    EXPECT_EQ(tiles3d::tileset_node_json(root.children[2], 0, 0), "");
}

// The model tiles' layout: every level reached through its own folder, one
// b3dm per file, boxes holding their descendants, errors falling; max level 0
// keeps the top file and its _L0 child out.
TEST_F(Tiles3dTileTree, ModelLayout)
{
    WriteModel();
    double bounds[6];
    const nlohmann::json root = Convert(100, bounds);
    ASSERT_TRUE(root.is_object());
    EXPECT_EQ(root["content"]["uri"], "./model.b3dm");
    ASSERT_EQ(root["children"].size(), 1u);
    const nlohmann::json &l1 = root["children"][0];
    EXPECT_EQ(l1["content"]["uri"], "./T_L1.b3dm");
    ASSERT_EQ(l1["children"].size(), 1u);
    const nlohmann::json &l0 = l1["children"][0];
    EXPECT_EQ(l0["content"]["uri"], "./T_L0.b3dm");
    EXPECT_FALSE(l0.contains("children"));
    for (const char *name : {"model.b3dm", "T_L1.b3dm", "T_L0.b3dm"})
        EXPECT_TRUE(fs::is_regular_file(folder_ / "out" / name)) << name;
    // Leaf 4 x 1 x 1: 2.00; parents 4.00 and 8.00.
    EXPECT_EQ(l0["geometricError"], 2.0);
    EXPECT_EQ(l1["geometricError"], 4.0);
    EXPECT_EQ(root["geometricError"], 8.0);
    // The root box holds the widest level: x from 0 to 4.
    EXPECT_EQ(root["boundingVolume"]["box"][0], 2.0);
    EXPECT_EQ(root["boundingVolume"]["box"][3], 2.0);
    EXPECT_DOUBLE_EQ(bounds[0], 4.4);
    EXPECT_DOUBLE_EQ(bounds[3], -0.4);

    fs::remove_all(folder_ / "out");
    const nlohmann::json top = Convert(0);
    EXPECT_EQ(top["content"]["uri"], "./model.b3dm");
    EXPECT_FALSE(top.contains("children"));
    EXPECT_EQ(top["geometricError"], 1.0);  // a leaf now: half of 2
    EXPECT_TRUE(fs::is_regular_file(folder_ / "out" / "model.b3dm"));
    EXPECT_FALSE(fs::exists(folder_ / "out" / "T_L1.b3dm"));
}

// Geometry inside and outside paged nodes: a container of name.b3dm and
// nameo.b3dm; a missing child is dropped; an unreadable root gives null.
TEST_F(Tiles3dTileTree, ContainerMissingChildAndUnreadableRoot)
{
    osg::ref_ptr<osg::Group> group = new osg::Group;
    group->addChild(TileTreeLevel(TileTreeGeode(0, 1, 1).get(), "gone_L0.osgb").get());
    group->addChild(TileTreeGeode(5, 1, 1).get());
    Write(*group, "model.osgb");
    const nlohmann::json root = Convert(100);
    EXPECT_FALSE(root.contains("content"));
    ASSERT_EQ(root["children"].size(), 2u);
    EXPECT_EQ(root["children"][0]["content"]["uri"], "./model.b3dm");
    EXPECT_EQ(root["children"][1]["content"]["uri"], "./modelo.b3dm");
    EXPECT_FALSE(root["children"][0].contains("children"));
    EXPECT_TRUE(fs::is_regular_file(folder_ / "out" / "modelo.b3dm"));

    int length = -7;
    EXPECT_EQ(tiles3d::osgb_tile_to_b3dm((folder_ / "none.osgb").string().c_str(), (folder_ / "out").string().c_str(),
                                         nullptr, &length, 0, 0, 100, false, false, false, true),
              nullptr);
}
