// The overlays' scene graphs: the screen-space outlines and rubber band, the
// drawing strip, the stored objects' layers and the selection highlight.
#include <gtest/gtest.h>

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/LineWidth>
#include <osg/Point>
#include <osg/PolygonMode>
#include <osg/ShapeDrawable>

#include <vexa.h>

#include "view/overlays/drawing_overlay.h"
#include "view/overlays/object_layers.h"
#include "view/overlays/screen_overlay.h"
#include "view/overlays/selection_highlight.h"
#include "view/selection/scene_selection.h"
#include "view/tools/tool_modes.h"

namespace {

// Accepts a geode, or a group whose single child is a geode, and gives null unless there is
// exactly one drawable. Callers that assert on the result therefore also check that nothing extra
// was built.
const osg::Geometry *OnlyGeometry(const osg::Node *node)
{
    const osg::Geode *geode = node->asGeode();
    if (!geode && node->asGroup() && node->asGroup()->getNumChildren() == 1)
        geode = node->asGroup()->getChild(0)->asGeode();
    if (!geode || geode->getNumDrawables() != 1) return nullptr;
    return geode->getDrawable(0)->asGeometry();
}

// Looking at primitive set 0 is enough, because the builders tested here add one set per geometry.
GLenum Mode(const osg::Geometry &g) { return g.getPrimitiveSet(0)->getMode(); }
unsigned Count(const osg::Geometry &g) { return g.getPrimitiveSet(0)->getNumIndices(); }
// The builders bind one colour overall, so element 0 is the colour of the whole geometry.
osg::Vec4 Colour(const osg::Geometry &g) { return (*static_cast<const osg::Vec4Array *>(g.getColorArray()))[0]; }
// Reads both vertex formats: BuildDrawingStrip stores floats, while OverlayGeometry and
// BuildScreenOverlay store doubles. The cast to Vec3dArray fails for the former, and the values
// are then widened.
osg::Vec3d Vertex(const osg::Geometry &g, unsigned i)
{
    if (auto *d = dynamic_cast<const osg::Vec3dArray *>(g.getVertexArray())) return (*d)[i];
    return osg::Vec3d((*static_cast<const osg::Vec3Array *>(g.getVertexArray()))[i]);
}

TEST(ScreenOverlay, RectangleIsAYellowLoopOverTheViewport)
{
    // The fractional size shows the truncation: 640.7 by 480.2 must give a projection of 640 by
    // 480.
    const osg::ref_ptr<osg::Viewport> viewport = new osg::Viewport(0.0, 0.0, 640.7, 480.2);
    osg::ref_ptr<osg::Camera> camera = BuildScreenOverlay(RectangleCorners(10, 20, 110, 70), GL_LINE_LOOP, *viewport);
    EXPECT_EQ(camera->getRenderOrder(), osg::Camera::POST_RENDER);
    EXPECT_EQ(camera->getReferenceFrame(), osg::Transform::ABSOLUTE_RF);
    EXPECT_EQ(camera->getClearMask(), static_cast<GLbitfield>(GL_DEPTH_BUFFER_BIT));
    EXPECT_FALSE(camera->getAllowEventFocus());
    EXPECT_TRUE(camera->getProjectionMatrix() == osg::Matrixd::ortho2D(0, 640, 0, 480));
    const osg::Geometry *g = OnlyGeometry(camera->getChild(0));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Mode(*g), static_cast<GLenum>(GL_LINE_LOOP));
    ASSERT_EQ(Count(*g), 4u);
    EXPECT_EQ(Colour(*g), osg::Vec4(1, 1, 0, 1));
    // The loop runs (10, 20), (10, 70), (110, 70), (110, 20), so indices 1 and 3 are the corners
    // that mix the two given points. They would be swapped if the loop ran the other way round.
    EXPECT_EQ(Vertex(*g, 1), osg::Vec3d(10, 70, 0));
    EXPECT_EQ(Vertex(*g, 3), osg::Vec3d(110, 20, 0));
    auto *width = dynamic_cast<const osg::LineWidth *>(
        g->getStateSet()->getAttribute(osg::StateAttribute::LINEWIDTH));
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->getWidth(), 2.0f);
    // The press itself: four equal corners, still a loop of four.
    EXPECT_EQ(RectangleCorners(5, 6, 5, 6), std::vector<osg::Vec3d>(4, osg::Vec3d(5, 6, 0)));
}

TEST(ScreenOverlay, RubberBands)
{
    // Window = identity: world x, y are the window position.
    const osg::Matrixd window;
    // The last three values are x, y and z; with the identity matrix, x and y come through as 30
    // and 40 and z is replaced by 0.
    std::vector<ScenePoint> one{{1, 2, 30, 40, 5}};
    EXPECT_EQ(RubberBandVertices(one, kToolLine, window, 100, 200),
              (std::vector<osg::Vec3d>{{30, 40, 0}, {100, 200, 0}}));
    // A surface with one vertex has no closing leg yet, so the band is the same two points as for
    // a line.
    EXPECT_EQ(RubberBandVertices(one, kToolSurface, window, 100, 200).size(), 2u);
    std::vector<ScenePoint> two{{1, 2, 30, 40, 5}, {2, 2, 60, 10, 5}};
    // The band starts at the last placed vertex, passes the mouse and ends at the first one. It
    // previews the two edges that a click would add to the ring.
    EXPECT_EQ(RubberBandVertices(two, kToolSurface, window, 100, 200),
              (std::vector<osg::Vec3d>{{60, 10, 0}, {100, 200, 0}, {30, 40, 0}}));
    EXPECT_EQ(RubberBandVertices(two, kToolPile, window, 1, 2).size(), 3u);
    // A polyline stays open, so its band keeps two points however many vertices are placed.
    EXPECT_EQ(RubberBandVertices(two, kToolPolyline, window, 1, 2).size(), 2u);
    EXPECT_TRUE(RubberBandVertices({}, kToolLine, window, 1, 2).empty());
    // The polygon outline: clicked points, then the mouse.
    const osg::Vec3d mouse(9, 8, 0);
    // A null mouse pointer would leave only the clicked points; here the mouse is appended and the
    // depth of 5 is flattened to 0.
    EXPECT_EQ(OutlineVertices(one, &mouse), (std::vector<osg::Vec3d>{{30, 40, 0}, {9, 8, 0}}));
}

TEST(DrawingOverlay, StripFromTwoVertices)
{
    const osg::Vec3d origin(100, 200, 0);
    // One vertex gives a geode without drawables, not a null pointer, so the caller can add the
    // result to the scene either way.
    EXPECT_EQ(BuildDrawingStrip({{1, 2, 101, 201, 3}}, origin)->getNumDrawables(), 0u);
    osg::ref_ptr<osg::Geode> strip = BuildDrawingStrip({{1, 2, 101, 201, 3}, {2, 2, 104, 205, 3}}, origin);
    const osg::Geometry *g = OnlyGeometry(strip);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Mode(*g), static_cast<GLenum>(GL_LINE_STRIP));
    EXPECT_EQ(Colour(*g), osg::Vec4(1, 1, 0, 1));
    // (104, 205, 3) less the origin (100, 200, 0).
    EXPECT_EQ(Vertex(*g, 1), osg::Vec3d(4, 5, 3));
}

// Owns an engine context for one test. Declaring it first in the test keeps the context alive
// while objects, ids and pointers taken from it are in use.
struct OverlayContext {
    // The zeroed allocation comes from the engine's heap functions, which is why the destructor
    // pairs it with safe_free rather than delete.
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    OverlayContext() { vexa_init(ctx); }
    ~OverlayContext()
    {
        // The context has to be finalised before its own memory goes, since vexa_final works on
        // the struct.
        vexa_final(ctx);
        safe_free(ctx);
    }
    // Inserts ground points and returns their ids in the same order, so ids[i] belongs to at[i].
    // Tests go through these ids instead of assuming which numbers the engine hands out.
    std::vector<int> Points(const std::vector<osg::Vec3d> &at)
    {
        std::vector<int> ids;
        for (const osg::Vec3d &p : at) {
            wpt_t w{};
            w.x = p.x(), w.y = p.y(), w.z = p.z();
            ids.push_back(vexa_insert_gpt(ctx, &w));
        }
        return ids;
    }
};

// Arrays the records own (the engine's heap).
int *Ints(std::initializer_list<int> values)
{
    int *out = static_cast<int *>(safe_malloc(values.size() * sizeof(int)));
    std::copy(values.begin(), values.end(), out);
    return out;
}
// Counterpart of Ints for a pile's exs, where three consecutive values make one vertex.
double *Doubles(std::initializer_list<double> values)
{
    double *out = static_cast<double *>(safe_malloc(values.size() * sizeof(double)));
    std::copy(values.begin(), values.end(), out);
    return out;
}

// Corners in ring order, so consecutive entries are edges of the square and the closing edge runs
// from the last to the first. The heights differ between the two halves, which keeps z from being
// constant.
const std::vector<osg::Vec3d> kSquare{{0, 0, 1}, {10, 0, 1}, {10, 10, 2}, {0, 10, 2}};

TEST(ObjectLayers, SegmentsPerKindAndMissingPoints)
{
    OverlayContext m;
    const std::vector<int> ids = m.Points(kSquare);
    vexa_insert_line(m.ctx, 4, ids.data());
    vexa_insert_surface(m.ctx, 4, ids.data());
    // 999 is not among the inserted points. Sitting in the middle, it belongs to both segments of
    // the open polyline.
    const int broken[3] = {ids[0], 999, ids[2]};
    vexa_insert_pline(m.ctx, 3, broken);
    vexa_insert_point(m.ctx, ids[1]);
    vexa_insert_point(m.ctx, 777);  // no ground point: left out
    osg::ref_ptr<osg::MatrixTransform> group = new osg::MatrixTransform;
    const osg::Vec3d origin(1, 1, 0);
    // A leftover child, so that the count of one after the rebuild proves that the group was
    // emptied first.
    group->addChild(new osg::Geode);
    RebuildObjectLayer(m.ctx, 11, group, origin);
    ASSERT_EQ(group->getNumChildren(), 1u);
    const osg::Geometry *line = OnlyGeometry(group->getChild(0));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(Mode(*line), static_cast<GLenum>(GL_LINES));
    EXPECT_EQ(Count(*line), 6u);  // a line of four points: three segments
    EXPECT_EQ(Colour(*line), osg::Vec4(0, 0, 1, 1));
    // The first corner (0, 0, 1) less the origin (1, 1, 0).
    EXPECT_EQ(Vertex(*line, 0), osg::Vec3d(-1, -1, 1));
    EXPECT_TRUE(group->getMatrix() == osg::Matrixd::translate(origin));
    RebuildObjectLayer(m.ctx, 14, group, origin);
    const osg::Geometry *surface = OnlyGeometry(group->getChild(0));
    EXPECT_EQ(Count(*surface), 8u);  // closed: four segments
    // Vertex 7 ends the closing segment and must equal the first corner again.
    EXPECT_EQ(Vertex(*surface, 7), osg::Vec3d(-1, -1, 1));
    RebuildObjectLayer(m.ctx, 12, group, origin);
    EXPECT_EQ(Count(*OnlyGeometry(group->getChild(0))), 0u);  // both segments touch the missing point
    RebuildObjectLayer(m.ctx, 10, group, origin);
    const osg::Geometry *points = OnlyGeometry(group->getChild(0));
    EXPECT_EQ(Mode(*points), static_cast<GLenum>(GL_POINTS));
    // Two point objects were inserted, but the one that refers to 777 has no position to draw.
    EXPECT_EQ(Count(*points), 1u);
    // The group still holds the point geode from the call before, so this also checks that an
    // empty array clears the layer.
    RebuildObjectLayer(m.ctx, 15, group, origin);  // no piles
    EXPECT_EQ(group->getNumChildren(), 0u);
}

TEST(SelectionHighlight, ObjectsAndPages)
{
    OverlayContext m;
    const std::vector<int> ids = m.Points(kSquare);
    const int line = vexa_insert_line(m.ctx, 2, ids.data());
    const int surface = vexa_insert_surface(m.ctx, 4, ids.data());
    geo_t *s = vexa_get_surface(m.ctx, surface);
    // The indices are positions within the surface's own points, not ground point ids. These two
    // triangles split the square along the diagonal from corner 0 to corner 2.
    s->ntri = 2, s->tris = Ints({0, 1, 2, 0, 2, 3});
    const int pile = vexa_insert_pile(m.ctx, 4, ids.data());
    geo_t *p = vexa_get_pile(m.ctx, pile);
    // Four mesh vertices with a single triangle over the first three; the fourth vertex is left
    // unused, so the wire must have three vertices and not four.
    p->nex = 4, p->exs = Doubles({0, 0, 1, 10, 0, 1, 10, 10, 3, 0, 10, 3}), p->ntri = 1, p->tris = Ints({0, 1, 2});
    const int point = vexa_insert_point(m.ctx, ids[2]);
    HighlightInputs in;
    // Spheres take a twelfth of this as their radius, here 1.
    in.markerSize = 12.0f;
    int page = 0;

    SceneSelection sel;
    sel.kind = kSelectLine, sel.objectId = line;
    osg::ref_ptr<osg::Geode> g = BuildSelectionHighlight(m.ctx, sel, in, &page);
    EXPECT_EQ(page, 3);
    ASSERT_EQ(g->getNumDrawables(), 1u);
    const osg::Geometry *outline = g->getDrawable(0)->asGeometry();
    EXPECT_EQ(Colour(*outline), osg::Vec4(1, 0, 0, 1));
    EXPECT_EQ(Count(*outline), 2u);
    EXPECT_EQ(static_cast<const osg::LineWidth *>(outline->getStateSet()->getAttribute(osg::StateAttribute::LINEWIDTH))
                  ->getWidth(),
              4.0f);

    // After a scene change: no object, the page still turns, the marked vertex stays.
    sel.objectId = -1, sel.subIndex = ids[1];
    // The kind is still a line, which alone decides the page. The id of -1 fails the check for 1
    // or more, so only the red point at ids[1] is drawn.
    g = BuildSelectionHighlight(m.ctx, sel, in, &page);
    EXPECT_EQ(page, 3);
    ASSERT_EQ(g->getNumDrawables(), 1u);
    EXPECT_EQ(Mode(*g->getDrawable(0)->asGeometry()), static_cast<GLenum>(GL_POINTS));

    sel = SceneSelection{};
    sel.kind = kSelectSurface, sel.objectId = surface;
    g = BuildSelectionHighlight(m.ctx, sel, in, &page);
    EXPECT_EQ(page, 5);
    ASSERT_EQ(g->getNumDrawables(), 2u);
    // Drawable 0 is the outline: four closed segments of two vertices each.
    EXPECT_EQ(Count(*g->getDrawable(0)->asGeometry()), 8u);
    const osg::Geometry *fill = g->getDrawable(1)->asGeometry();
    EXPECT_EQ(Mode(*fill), static_cast<GLenum>(GL_TRIANGLES));
    // Two triangles with three corners each; a corner that could not be resolved would have
    // removed its whole triangle.
    EXPECT_EQ(Count(*fill), 6u);
    EXPECT_EQ(Colour(*fill), osg::Vec4(0.6f, 0, 0, 1));

    sel.kind = kSelectPile, sel.objectId = pile;
    g = BuildSelectionHighlight(m.ctx, sel, in, &page);
    EXPECT_EQ(page, 6);
    // Outline, mesh wire and base plane, in this order. The plane is added even when it has no
    // vertices, so the count does not depend on the base plane calculation.
    ASSERT_EQ(g->getNumDrawables(), 3u);
    const osg::Geometry *wire = g->getDrawable(1)->asGeometry();
    EXPECT_EQ(Count(*wire), 3u);
    EXPECT_EQ(static_cast<const osg::PolygonMode *>(wire->getStateSet()->getAttribute(osg::StateAttribute::POLYGONMODE))
                  ->getMode(osg::PolygonMode::FRONT_AND_BACK),
              osg::PolygonMode::LINE);
    const osg::Geometry *base = g->getDrawable(2)->asGeometry();
    EXPECT_EQ(Colour(*base), osg::Vec4(0, 0.6f, 0, 1));
    // (The plane's triangles of a real pile are checked on the chain's project.)
    EXPECT_EQ(Count(*base) % 3, 0u);

    sel = SceneSelection{};
    sel.kind = kSelectPointObject, sel.objectId = point;
    g = BuildSelectionHighlight(m.ctx, sel, in, &page);
    EXPECT_EQ(page, 2);
    ASSERT_EQ(g->getNumDrawables(), 1u);
    // The object is marked with a sphere, which is a ShapeDrawable and not a geometry with point
    // vertices.
    EXPECT_NE(dynamic_cast<const osg::ShapeDrawable *>(g->getDrawable(0)), nullptr);

    sel = SceneSelection{};
    sel.kind = kSelectCurve, sel.objectId = 1;
    // Page still holds 2 from the call before, so reading -1 afterwards proves that it is reset
    // for a kind without a highlight.
    EXPECT_EQ(BuildSelectionHighlight(m.ctx, sel, in, &page)->getNumDrawables(), 0u);
    EXPECT_EQ(page, -1);
    sel.kind = kSelectTiePoints;
    // The coordinates come from the selection itself, so no matching tie points have to exist in
    // the engine.
    sel.points.resize(3);
    g = BuildSelectionHighlight(m.ctx, sel, in, &page);
    ASSERT_EQ(g->getNumDrawables(), 1u);
    EXPECT_EQ(Count(*g->getDrawable(0)->asGeometry()), 3u);
}

}  // namespace
