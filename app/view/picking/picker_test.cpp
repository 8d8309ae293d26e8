// The ray picker on small synthetic scenes seen by a camera 10 m above the
// origin looking down: point layers by screen distance, surfaces front to
// back, transparent texels, the level of detail the view draws, and what is
// never picked.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <osg/Camera>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Image>
#include <osg/LOD>
#include <osg/Switch>
#include <osg/Texture2D>

#include "view/picking/picker.h"

namespace {

osg::ref_ptr<osg::Camera> DownwardCamera()
{
    osg::ref_ptr<osg::Camera> camera = new osg::Camera;
    camera->setViewport(0, 0, 200, 100);
    camera->setProjectionMatrixAsPerspective(30, 2, 0.1, 1000);
    camera->setViewMatrixAsLookAt(osg::Vec3d(0, 0, 10), osg::Vec3d(0, 0, 0), osg::Vec3d(0, 1, 0));
    return camera;
}

osg::Vec3d ToWindow(const osg::Camera &camera, const osg::Vec3d &p)
{
    return p * camera.getViewMatrix() * camera.getProjectionMatrix() * camera.getViewport()->computeWindowMatrix();
}

// A geode named `name` with one geometry over the vertices, drawn as `mode`.
osg::ref_ptr<osg::Geode> Shape(const std::string &name, const std::vector<osg::Vec3d> &vertices, GLenum mode)
{
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    g->setVertexArray(new osg::Vec3dArray(vertices.begin(), vertices.end()));
    g->addPrimitiveSet(new osg::DrawArrays(mode, 0, static_cast<GLsizei>(vertices.size())));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->setName(name);
    geode->addDrawable(g);
    return geode;
}

// A square of side 2h at height z, as two triangles.
osg::ref_ptr<osg::Geode> Square(const std::string &name, double z, double h = 50)
{
    return Shape(name, {{-h, -h, z}, {h, -h, z}, {h, h, z}, {-h, -h, z}, {h, h, z}, {-h, h, z}}, GL_TRIANGLES);
}

// Layers by geode name: "points*" 3 (a point layer), "hidden*" excluded,
// anything else 9.
int LayerOf(const osg::NodePath &path)
{
    const std::string &name = path.back()->getName();
    if (name.rfind("points", 0) == 0) return 3;
    if (name.rfind("hidden", 0) == 0) return -1;
    return 9;
}

std::vector<PickHit> Pick(osg::Camera &camera, const osg::Vec3d &at, double tolerance = 5)
{
    return PickHits(&camera, at.x(), at.y(), tolerance, LayerOf, [](int layer) { return layer == 3; });
}

// A 1 x 1 texture of the given alpha over every texture coordinate.
void Texture(osg::Geode &geode, float alpha)
{
    osg::Geometry *g = geode.getDrawable(0)->asGeometry();
    osg::ref_ptr<osg::Vec2Array> coords = new osg::Vec2Array(g->getVertexArray()->getNumElements());
    for (osg::Vec2 &c : *coords) c.set(0.5f, 0.5f);
    g->setTexCoordArray(0, coords);
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(1, 1, 1, GL_RGBA, GL_FLOAT);
    reinterpret_cast<float *>(image->data())[0] = 1;
    reinterpret_cast<float *>(image->data())[1] = 1;
    reinterpret_cast<float *>(image->data())[2] = 1;
    reinterpret_cast<float *>(image->data())[3] = alpha;
    g->getOrCreateStateSet()->setTextureAttribute(0, new osg::Texture2D(image));
}

}  // namespace

TEST(Picker, PointsByScreenDistanceSurfacesFrontToBack)
{
    osg::ref_ptr<osg::Camera> camera = DownwardCamera();
    camera->addChild(Shape("points", {{1, 1, 0}}, GL_POINTS));
    const osg::Vec3d point = ToWindow(*camera, {1, 1, 0});
    // A point 3 px from the mouse with a tolerance of 5 is a hit; 6 px is not.
    std::vector<PickHit> hits = Pick(*camera, point + osg::Vec3d(3, 0, 0));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].layer, 3);
    EXPECT_TRUE(hits[0].heightKnown);
    EXPECT_NEAR(hits[0].pixelDistance, 3, 1e-9);
    EXPECT_EQ(hits[0].world, osg::Vec3d(1, 1, 0));
    EXPECT_TRUE(Pick(*camera, point + osg::Vec3d(0, 6, 0)).empty());

    // Two surfaces behind each other (the farther added first, one of them
    // as quads): both hit, the nearer first; a point layer ignores the
    // surfaces' triangles and a surface layer the points.
    camera->addChild(Shape("far", {{-50, -50, -5}, {50, -50, -5}, {50, 50, -5}, {-50, 50, -5}}, GL_QUADS));
    camera->addChild(Square("near", 0));
    camera->addChild(Shape("points-on-triangles", {{-50, -50, 2}, {50, -50, 2}, {0, 50, 2}}, GL_TRIANGLES));
    const osg::Vec3d centre = ToWindow(*camera, {0.5, -0.25, 0});
    hits = Pick(*camera, centre);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_LT(hits[0].depth, hits[1].depth);
    EXPECT_NEAR(hits[0].world.x(), 0.5, 1e-6);
    EXPECT_NEAR(hits[0].world.y(), -0.25, 1e-6);
    EXPECT_NEAR(hits[0].world.z(), 0, 1e-9);
    EXPECT_NEAR(hits[1].world.z(), -5, 1e-9);
    EXPECT_EQ(hits[1].layer, 9);

    // No camera, or one without viewport: nothing.
    EXPECT_TRUE(PickHits(nullptr, 0, 0, 5, LayerOf, nullptr).empty());
    osg::ref_ptr<osg::Camera> bare = new osg::Camera;
    bare->addChild(Square("near", 0));
    EXPECT_TRUE(PickHits(bare.get(), 0, 0, 5, LayerOf, nullptr).empty());
}

TEST(Picker, TransparentTexelsLevelsOfDetailAndWhatIsNeverPicked)
{
    struct Case {
        const char *name;
        std::function<osg::ref_ptr<osg::Node>()> scene;
        int hits;
        double z;  // of the first hit, NaN: not checked
    };
    const auto textured = [](float alpha) {
        osg::ref_ptr<osg::Geode> g = Square("textured", 0);
        Texture(*g, alpha);
        return osg::ref_ptr<osg::Node>(g);
    };
    // The texture on a node above the geometry counts as well.
    const auto inherited = [] {
        osg::ref_ptr<osg::Geode> g = Square("textured", 0);
        Texture(*g, 0.05f);
        osg::ref_ptr<osg::Group> group = new osg::Group;
        group->setStateSet(g->getDrawable(0)->getStateSet());
        g->getDrawable(0)->setStateSet(nullptr);
        group->addChild(g);
        return osg::ref_ptr<osg::Node>(group);
    };
    // Children at z = 0 and z = -1 with the given ranges.
    const auto lod = [](osg::LOD::RangeMode mode, float min0, float max0, float min1, float max1) {
        osg::ref_ptr<osg::LOD> node = new osg::LOD;
        node->setRangeMode(mode);
        node->addChild(Square("level 0", 0), min0, max0);
        node->addChild(Square("level 1", -1), min1, max1);
        return osg::ref_ptr<osg::Node>(node);
    };
    const auto switched = [] {
        osg::ref_ptr<osg::Switch> sw = new osg::Switch;
        sw->addChild(Square("off", 0), false);
        sw->addChild(Square("on", -2), true);
        return osg::ref_ptr<osg::Node>(sw);
    };
    const auto overlay = [] {
        osg::ref_ptr<osg::Camera> hud = new osg::Camera;
        hud->addChild(Square("hud", 0));
        return osg::ref_ptr<osg::Node>(hud);
    };
    // A surface reaching behind the eye: its box does not project, so the
    // screen pre-test is left out and the triangle tested.
    const auto behind = [] {
        return osg::ref_ptr<osg::Node>(
            Shape("tilted", {{-50, -50, -3}, {50, -50, -3}, {0, 50, 15}}, GL_TRIANGLE_STRIP));
    };
    const Case cases[] = {
        {"alpha 0.05 dropped", [&] { return textured(0.05f); }, 0, 0},
        {"alpha 0.1 kept", [&] { return textured(0.1f); }, 1, 0},
        {"alpha from the path", inherited, 0, 0},
        {"distance within the first band", [&] { return lod(osg::LOD::DISTANCE_FROM_EYE_POINT, 0, 100, 100, 1e9); },
         1, 0},
        {"distance within the second band", [&] { return lod(osg::LOD::DISTANCE_FROM_EYE_POINT, 0, 5, 5, 1e9); }, 1,
         -1},
        {"both bands", [&] { return lod(osg::LOD::DISTANCE_FROM_EYE_POINT, 0, 100, 0, 100); }, 2, 0},
        {"pixel size outside every band: the last child",
         [&] { return lod(osg::LOD::PIXEL_SIZE_ON_SCREEN, 1e6, 2e6, 2e6, 3e6); }, 1, -1},
        {"switched off", switched, 1, -2},
        {"a camera inside the scene", overlay, 0, 0},
        {"excluded by its layer", [] { return osg::ref_ptr<osg::Node>(Square("hidden", 0)); }, 0, 0},
        {"partly behind the eye", behind, 1, std::nan("")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        osg::ref_ptr<osg::Camera> camera = DownwardCamera();
        camera->addChild(c.scene());
        // Off the squares' diagonals, where two triangles would both hit.
        const std::vector<PickHit> hits = Pick(*camera, ToWindow(*camera, {0.3, -0.2, 0}));
        ASSERT_EQ(static_cast<int>(hits.size()), c.hits);
        if (c.hits > 0 && !std::isnan(c.z)) {
            EXPECT_NEAR(hits[0].world.z(), c.z, 1e-9);
        }
    }
}
