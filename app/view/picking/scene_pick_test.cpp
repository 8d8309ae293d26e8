// The pick rules on their own: the strict 16-pixel square and circle, the
// segment rule measured from the nearer end, the two-sided ray-triangle test;
// the measured objects under the cursor in their order; heights read back
// from the 2D views' colour ramp; the textured model under the cursor.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Image>
#include <osg/MatrixTransform>
#include <osg/PagedLOD>
#include <osg/Texture2D>
#include <scene/elevation_ramp.h>

#include "frame/view_flags.h"
#include "view/picking/scene_pick.h"
#include "view/scene/frame_scene.h"

TEST(ScenePick, ToleranceSegmentAndTriangleRules)
{
    struct Near {
        double dx, dy;
        bool hit;
    };
    for (const Near &c : {Near{15.9, 0, true}, Near{16, 0, false}, Near{0, -15.99, true}, Near{11.3, 11.3, true},
                          Near{11.4, 11.4, false}, Near{-16, 0, false}})
        EXPECT_EQ(WithinPickTolerance(c.dx, c.dy), c.hit) << c.dx << "," << c.dy;

    struct Seg {
        osg::Vec2d p;
        bool hit;
    };
    const osg::Vec2d a(0, 0), b(100, 0);
    for (const Seg &c : {Seg{{50, 16}, true}, Seg{{50, 16.01}, false}, Seg{{0, 0}, true}, Seg{{-1, 0}, false},
                         Seg{{101, 3}, false}, Seg{{99, -15}, true}})
        EXPECT_EQ(SegmentHit(c.p, a, b), c.hit) << c.p.x() << "," << c.p.y();

    // A ray down -Z through the unit triangle, from either face.
    const osg::Vec3d A(0, 0, 0), B(1, 0, 0), C(0, 1, 0);
    double t = 0;
    ASSERT_TRUE(RayTriangle(osg::Vec3d(0.2, 0.2, 5), osg::Vec3d(0, 0, -1), A, B, C, &t));
    EXPECT_DOUBLE_EQ(t, 5);
    ASSERT_TRUE(RayTriangle(osg::Vec3d(0.2, 0.2, 5), osg::Vec3d(0, 0, -1), A, C, B, &t));
    EXPECT_DOUBLE_EQ(t, 5);
    // The whole line counts: a triangle behind the origin has a negative t.
    ASSERT_TRUE(RayTriangle(osg::Vec3d(0.2, 0.2, 5), osg::Vec3d(0, 0, 2), A, B, C, &t));
    EXPECT_DOUBLE_EQ(t, -2.5);
    EXPECT_FALSE(RayTriangle(osg::Vec3d(0.8, 0.8, 5), osg::Vec3d(0, 0, -1), A, B, C, &t));
    EXPECT_FALSE(RayTriangle(osg::Vec3d(0.2, 0.2, 5), osg::Vec3d(1, 0, 0), A, B, C, &t));  // parallel
}

namespace {

// An engine context of its own, the view flags restored at the end.
struct PickContext {
    vexa_t *ctx = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
    bool flags[kViewFlags];
    PickContext()
    {
        vexa_init(ctx);
        std::copy(viewFlags, viewFlags + kViewFlags, flags);
    }
    ~PickContext()
    {
        std::copy(flags, flags + kViewFlags, viewFlags);
        vexa_final(ctx);
        std::free(ctx);
    }
    int Ground(double x, double y, double z)
    {
        wpt_t p{};
        p.x = x, p.y = y, p.z = z;
        return vexa_insert_gpt(ctx, &p);
    }
};

}  // namespace

// Window coordinates are the world's x and y here (identity window matrix).
TEST(ScenePick, MeasuredObjectsInOrderByTheSegmentRule)
{
    PickContext c;
    vexa_t *ctx = c.ctx;
    const int a = c.Ground(100, 100, 5), b = c.Ground(200, 100, 6), e = c.Ground(300, 100, 7);
    const int p = c.Ground(100, 300, 1), q = c.Ground(200, 300, 2), r = c.Ground(150, 400, 3);
    const int point = vexa_insert_point(ctx, a);
    const int line[] = {b, e}, outline[] = {p, q, r};
    const int lineId = vexa_insert_line(ctx, 2, line);
    const int plineId = vexa_insert_pline(ctx, 3, outline);
    const int surfaceId = vexa_insert_surface(ctx, 3, outline);
    ASSERT_GT(point * lineId * plineId * surfaceId, 0);
    wpt_t tie{};
    tie.x = 100, tie.y = 100, tie.z = 9, tie.coord = 1;
    const int tieId = vexa_insert_wpt(ctx, &tie);
    ASSERT_GT(tieId, 0);

    std::fill(viewFlags, viewFlags + kViewFlags, false);
    for (int flag : {2, 10, 11, 13, 15}) viewFlags[flag] = true;
    struct Case {
        const char *name;
        double x, y;
        std::vector<int> off;  // flags cleared for this case
        int id, kind;
        double z;  // of the position written, NaN: left alone
    };
    const double none = std::nan("");
    const Case cases[] = {
        {"the point object before the tie point on it", 110, 100, {}, point, 11, 5},
        {"the tie point without point objects", 110, 100, {15}, tieId, 2, 9},
        {"16 px from a tie point misses", 116, 100, {15}, 0, 0, none},
        {"16 px from a line hits", 250, 116, {}, lineId, 6, none},
        {"just past 16 px misses", 250, 116.01, {}, 0, 0, none},
        {"beyond the end, within 16 px of it, misses", 310, 105, {}, 0, 0, none},
        {"a polyline's first segment", 150, 310, {}, plineId, 8, none},
        {"a surface's closing segment", 125 + 8.94, 350 - 4.47, {}, surfaceId, 9, none},
        {"lines not shown", 250, 110, {10}, 0, 0, none},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (int flag : k.off) viewFlags[flag] = false;
        int kind = 0;
        double position[3] = {-1, -1, -1};
        EXPECT_EQ(PickObjectAt(ctx, osg::Matrixd(), k.x, k.y, &kind, position), k.id);
        EXPECT_EQ(kind, k.kind);
        EXPECT_EQ(position[2], std::isnan(k.z) ? -1 : k.z);
        for (int flag : k.off) viewFlags[flag] = true;
    }
}

// The ramp read back: the stops and segment points of the 2D views' ramp,
// every height through the plug-in's colouring within 1/500 of the range,
// and the displayed tile's texel under a map point.
TEST(ScenePick, HeightsReadBackFromTheColourRamp)
{
    struct Colour {
        float r, g, b;
        double height;  // over [10, 90]; NaN: off the ramp
    };
    const double lo = 10, hi = 90, range = hi - lo;
    for (const Colour &c : {Colour{0, 0.75f, 1, lo + 3.0 / 16 * range}, Colour{0, 1, 0, lo + range / 2},
                            Colour{1, 0, 0, hi}, Colour{0, 0, 1, lo}, Colour{0.5f, 0.5f, 0.5f, std::nan("")}}) {
        double h = -1;
        const bool on = qvb_scene::ramp_height(c.r, c.g, c.b, lo, hi, &h);
        EXPECT_EQ(on, !std::isnan(c.height)) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(h, std::isnan(c.height) ? 0 : c.height, 1e-6) << c.r << "," << c.g << "," << c.b;
    }
    double worst = 0;
    for (int i = 0; i <= 1000; ++i) {
        const double h = lo + range * i / 1000;
        uint8_t rgb[3];
        qvb_scene::ramp_colour(h, lo, hi, rgb);
        double back = 0;
        ASSERT_TRUE(qvb_scene::ramp_height(rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f, lo, hi, &back)) << h;
        worst = std::max(worst, std::fabs(back - h));
    }
    EXPECT_LE(worst, range / 500);

    // Two tiles side by side, 409.6 m each; tile 0 shows no texture yet,
    // tile 1 an 8 x 8 picture, north row first.
    constexpr int kSide = 8;
    dsm_tile_t tiles[2] = {};
    for (int k = 0; k < 2; ++k) {
        tiles[k].x0 = 1000 + k * DEM_TILE_SIZE * 0.1;
        tiles[k].y0 = 2000;
        tiles[k].cell = 0.1;
    }
    dsm_t record{};
    record.nx = 2, record.ny = 1, record.minh = static_cast<float>(lo), record.maxh = static_cast<float>(hi);
    record.tiles = tiles;
    const auto texelHeight = [&](int col, int row) { return lo + range * (col + kSide * row) / 63.0; };
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(kSide, kSide, 1, GL_RGB, GL_UNSIGNED_BYTE);
    for (int row = 0; row < kSide; ++row)
        for (int col = 0; col < kSide; ++col) qvb_scene::ramp_colour(texelHeight(col, row), lo, hi, image->data(col, row));
    osg::ref_ptr<osg::Group> layer = new osg::Group;
    for (int k = 0; k < 2; ++k) {
        osg::ref_ptr<osg::Geometry> quad = new osg::Geometry;
        if (k == 1) quad->getOrCreateStateSet()->setTextureAttribute(0, new osg::Texture2D(image));
        osg::ref_ptr<osg::Geode> geode = new osg::Geode;
        geode->addDrawable(quad);
        osg::ref_ptr<osg::PagedLOD> tile = new osg::PagedLOD;
        tile->addChild(geode, 0, 1e30f);
        layer->addChild(tile);
    }
    const double texel = DEM_TILE_SIZE * 0.1 / kSide;
    for (int row = 0; row < kSide; ++row)
        for (int col = 0; col < kSide; ++col) {
            double h = -1;
            HeightFromColorRamp(record, layer.get(), tiles[1].x0 + (col + 0.5) * texel,
                                tiles[1].y0 + (kSide - row - 0.5) * texel, &h);
            EXPECT_NEAR(h, texelHeight(col, row), range / 500) << col << "," << row;
        }
    // Outside every tile, or in a tile showing no picture: nothing written.
    for (const osg::Vec2d at : {osg::Vec2d(999, 2100), osg::Vec2d(1200, 2100), osg::Vec2d(1500, 1999.9)}) {
        double h = -1;
        HeightFromColorRamp(record, layer.get(), at.x(), at.y(), &h);
        EXPECT_EQ(h, -1) << at.x() << "," << at.y();
    }
}

// The textured model under the cursor: the finest loaded level of a tile,
// through the layer's transform; a surface behind the eye is no hit.
TEST(ScenePick, TexturedModelNearestInFrontOfTheEye)
{
    PickContext c;
    FrameScene scene;
    scene.viewer = new osgViewer::Viewer;
    osg::Camera *camera = scene.viewer->getCamera();
    camera->setViewport(0, 0, 200, 100);
    camera->setProjectionMatrixAsPerspective(30, 2, 0.1, 1000);
    camera->setViewMatrixAsLookAt(osg::Vec3d(1000, 2000, 10), osg::Vec3d(1000, 2000, 0), osg::Vec3d(0, 1, 0));
    for (auto &group : scene.layerGroups) group = new osg::MatrixTransform;
    scene.layerGroups[kLayerTex]->setMatrix(osg::Matrixd::translate(1000, 2000, 0));
    const auto triangle = [](double z) {
        osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
        osg::ref_ptr<osg::Vec3dArray> v = new osg::Vec3dArray;
        for (const osg::Vec3d &p : {osg::Vec3d(-5, -5, z), osg::Vec3d(5, -5, z), osg::Vec3d(0, 5, z)}) v->push_back(p);
        g->setVertexArray(v);
        osg::ref_ptr<osg::DrawElementsUInt> corners = new osg::DrawElementsUInt(GL_TRIANGLES);
        for (unsigned i : {2u, 1u, 0u}) corners->push_back(i);
        g->addPrimitiveSet(corners);
        osg::ref_ptr<osg::Geode> geode = new osg::Geode;
        geode->addDrawable(g);
        return geode;
    };
    osg::ref_ptr<osg::PagedLOD> tile = new osg::PagedLOD;
    tile->addChild(triangle(0), 100, 1e30f);  // coarse
    tile->addChild(triangle(1), 0, 100);      // fine, loaded
    osg::ref_ptr<osg::PagedLOD> above = new osg::PagedLOD;
    above->addChild(triangle(20), 0, 1e30f);  // over the eye
    scene.layerGroups[kLayerTex]->addChild(above);
    scene.layerGroups[kLayerTex]->addChild(tile);

    std::fill(viewFlags, viewFlags + kViewFlags, false);
    viewFlags[5] = true;
    ScenePoint hit;
    ASSERT_EQ(PickScenePoint(scene, c.ctx, 100, 50, &hit), 1);
    EXPECT_EQ(hit.source, 0);
    EXPECT_NEAR(hit.x, 1000, 1e-9);
    EXPECT_NEAR(hit.y, 2000, 1e-9);
    EXPECT_NEAR(hit.z, 1, 1e-9);
    viewFlags[5] = false;
    EXPECT_EQ(PickScenePoint(scene, c.ctx, 100, 50, &hit), 0);
}
