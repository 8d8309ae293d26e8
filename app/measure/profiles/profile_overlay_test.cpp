// The overlay's nodes built without a GL context: band corners, the plane of
// a shown DSM, the state that draws them on top; the pick against a camera
// built here.

#include <gtest/gtest.h>

#include <cmath>

#include <osg/Camera>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Viewport>

#include <dem.h>

#include "measure/profiles/profile_overlay.h"

namespace {

const osg::Vec3dArray &Points(osg::Group &group, unsigned child)
{
    auto *geode = group.getChild(child)->asGeode();
    return *static_cast<const osg::Vec3dArray *>(geode->getDrawable(0)->asGeometry()->getVertexArray());
}

TEST(ProfileOverlay, BandCornersLinesAndTheirState)
{
    const std::vector<vexa_profile::Vertex> line = {{0, 0, 5}, {10, 0, 5}, {10, 0, 6}, {10, 4, 7}};
    const struct {
        double width, offset;
        double right, left;  // lateral edges, left of travel positive
    } cases[] = {{2, 0, -1, 1}, {2, 1, 0, 2}, {3, -2, -3.5, -0.5}};
    for (const auto &c : cases) {
        osg::ref_ptr<osg::Group> group = new osg::Group;
        AddProfileGeode(group.get(), line, profile_colours::kBand, true, c.width, c.offset, OverlayPlane());
        const osg::Vec3dArray &q = Points(*group, 0);
        // The zero-length middle segment gets no quad.
        ASSERT_EQ(q.size(), 8u);
        // Along +x the left is +y; along +y it is -x.
        EXPECT_EQ(q[0], osg::Vec3d(0, c.right, 5));
        EXPECT_EQ(q[1], osg::Vec3d(10, c.right, 5));
        EXPECT_EQ(q[2], osg::Vec3d(10, c.left, 5));
        EXPECT_EQ(q[3], osg::Vec3d(0, c.left, 5));
        EXPECT_NEAR(q[4].x(), 10 - c.right, 1e-12);
        EXPECT_NEAR(q[6].x(), 10 - c.left, 1e-12);
        EXPECT_EQ(q[6].y(), 4);
        const osg::StateSet *state = group->getChild(0)->getStateSet();
        EXPECT_EQ(state->getRenderingHint(), osg::StateSet::TRANSPARENT_BIN);
        EXPECT_EQ(state->getBinNumber(), 10);
        EXPECT_EQ(state->getMode(GL_DEPTH_TEST) & osg::StateAttribute::ON, 0u);
    }
    osg::ref_ptr<osg::Group> group = new osg::Group;
    AddProfileGeode(group.get(), line, profile_colours::kSelected, false, 0, 0, OverlayPlane());
    AddProfileGeode(group.get(), {}, profile_colours::kSelected, false, 0, 0, OverlayPlane());
    ASSERT_EQ(group->getNumChildren(), 1u);
    const osg::Geometry *geometry = group->getChild(0)->asGeode()->getDrawable(0)->asGeometry();
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 2u);
    EXPECT_EQ(geometry->getPrimitiveSet(0)->getMode(), GLenum(GL_LINE_STRIP));
    EXPECT_EQ(geometry->getPrimitiveSet(1)->getMode(), GLenum(GL_POINTS));
    const auto *colours = static_cast<const osg::Vec4Array *>(geometry->getColorArray());
    EXPECT_EQ((*colours)[0], osg::Vec4(1.0f, 0.75f, 0.25f, 1.0f));
    EXPECT_EQ(group->getChild(0)->getStateSet()->getBinNumber(), 8);
}

TEST(ProfileOverlay, ShownDsmPutsEveryPointInItsPlaneAtHeightZero)
{
    // A tilted DSM plane: normal, up, centre.
    const double n[3] = {0.2, -0.1, 0.97}, up[3] = {0, 0.99, 0.1}, centre[3] = {500, 600, 40};
    const double proj[9] = {n[0], n[1], n[2], up[0], up[1], up[2], centre[0], centre[1], centre[2]};
    OverlayPlane plane;
    plane.active = true;
    proj_param_to_matrix(proj, plane.matrix);
    osg::ref_ptr<osg::Group> group = new osg::Group;
    const std::vector<vexa_profile::Vertex> line = {{510, 600, 45}, {530, 620, 47}};
    AddProfileGeode(group.get(), line, profile_colours::kLine, false, 0, 0, plane);
    AddProfileGeode(group.get(), line, profile_colours::kBand, true, 2, 1, plane);
    for (unsigned c = 0; c < 2; ++c)
        for (const osg::Vec3d &p : Points(*group, c)) EXPECT_EQ(p.z(), 0.0);
    // The plane's own coordinates: M (X - c).
    const osg::Vec3d p = ToOverlayCoordinates(osg::Vec3d(510, 600, 45), plane);
    const double *r = plane.matrix;
    EXPECT_DOUBLE_EQ(p.x(), r[0] * 10 + r[1] * 0 + r[2] * 5);
    EXPECT_DOUBLE_EQ(p.y(), r[3] * 10 + r[4] * 0 + r[5] * 5);
    EXPECT_EQ(ToOverlayCoordinates(osg::Vec3d(1, 2, 3), OverlayPlane()), osg::Vec3d(1, 2, 3));
}

vexa_profile::Product Line(double x0, double y0, double z0, double x1, double y1, double z1, bool visible = true)
{
    vexa_profile::Product p;
    p.vertices = {{x0, y0, z0}, {x1, y1, z1}};
    p.visible = visible;
    return p;
}

TEST(ProfilePick, ToleranceNearestFirstOfEqualsAndEndsBehindTheCamera)
{
    // Straight down from 100 above the origin onto an 800 x 600 window: the
    // x axis lies on the window row 300 exactly.
    osg::ref_ptr<osg::Camera> camera = new osg::Camera;
    camera->setViewport(0, 0, 800, 600);
    camera->setProjectionMatrixAsPerspective(60, 800.0 / 600.0, 1, 1000);
    camera->setViewMatrixAsLookAt(osg::Vec3d(0, 0, 100), osg::Vec3d(0, 0, 0), osg::Vec3d(0, 1, 0));
    const osg::Matrixd m =
        camera->getViewMatrix() * camera->getProjectionMatrix() * camera->getViewport()->computeWindowMatrix();
    const osg::Vec3d centre = osg::Vec3d(0, 0, 0) * m;
    ASSERT_EQ(centre.y(), 300.0);
    const OverlayPlane none;
    const std::vector<vexa_profile::Product> one = {Line(-10, 0, 0, 10, 0, 0)};
    const double tolerance = 7.0;
    EXPECT_EQ(PickProfileIndex(one, m, 400, 306.9, tolerance, none), 0);
    EXPECT_EQ(PickProfileIndex(one, m, 400, 307, tolerance, none), -1);
    EXPECT_EQ(PickProfileIndex(one, m, 400, 293.1, tolerance, none), 0);

    // The nearer of two wins; at equal distance the earlier one.
    const osg::Vec3d up = osg::Vec3d(0, 0.1, 0) * m;
    const double step = up.y() - 300.0;
    const std::vector<vexa_profile::Product> two = {Line(-10, 0, 0, 10, 0, 0), Line(-10, 0.1, 0, 10, 0.1, 0)};
    EXPECT_EQ(PickProfileIndex(two, m, 400, 300 + step * 0.9, tolerance, none), 1);
    const std::vector<vexa_profile::Product> same = {Line(-10, 0, 0, 10, 0, 0), Line(-9, 0, 0, 9, 0, 0)};
    EXPECT_EQ(PickProfileIndex(same, m, 400, 302, tolerance, none), 0);
    // Hidden profiles and single vertices are never picked.
    std::vector<vexa_profile::Product> hidden = {Line(-10, 0, 0, 10, 0, 0, false)};
    EXPECT_EQ(PickProfileIndex(hidden, m, 400, 300, tolerance, none), -1);
    hidden[0].visible = true;
    hidden[0].vertices.resize(1);
    EXPECT_EQ(PickProfileIndex(hidden, m, 400, 300, tolerance, none), -1);
    // One end above the eye (behind the camera): that segment never counts,
    // even where its window image passes through the click.
    const std::vector<vexa_profile::Product> behind = {Line(0, 0, 0, 0, 0, 200)};
    const osg::Vec3d front = osg::Vec3d(0, 0, 0) * m;
    EXPECT_EQ(PickProfileIndex(behind, m, front.x(), front.y(), tolerance, none), -1);
}

}  // namespace
