// The two camera manipulators on a bare camera: homing, zoom steps, the
// pan that keeps the map under the pointer, and the perspective home.
#include <cmath>

#include <gtest/gtest.h>
#include <osg/Geode>
#include <osgViewer/Viewer>

#include "view/manipulators/ortho_manipulator.h"
#include "view/manipulators/persp_manipulator.h"

namespace {

// A node whose bound is exactly the sphere given.
osg::ref_ptr<osg::Node> Ball(const osg::Vec3 &centre, float radius)
{
    osg::ref_ptr<osg::Geode> g = new osg::Geode;
    g->setInitialBound(osg::BoundingSphere(centre, radius));
    return g;
}

osg::ref_ptr<osgGA::GUIEventAdapter> Mouse(osgGA::GUIEventAdapter::EventType type, float x, float y, int w, int h)
{
    osg::ref_ptr<osgGA::GUIEventAdapter> e = new osgGA::GUIEventAdapter;
    e->setEventType(type);
    e->setInputRange(0, 0, static_cast<float>(w), static_cast<float>(h));
    e->setMouseYOrientation(osgGA::GUIEventAdapter::Y_INCREASING_DOWNWARDS);
    e->setX(x);
    e->setY(y);
    return e;
}

struct NoActions : osgGA::GUIActionAdapter {
    void requestRedraw() override {}
    void requestContinuousUpdate(bool) override {}
    void requestWarpPointer(float, float) override {}
};

struct OrthoRig {
    osg::ref_ptr<osg::Camera> camera = new osg::Camera;
    osg::ref_ptr<OrthoManipulator> m;
    osg::ref_ptr<osg::Node> scene = Ball(osg::Vec3(100, 200, 5), 10);
    OrthoRig()
    {
        camera->setViewport(0, 0, 400, 300);
        m = new OrthoManipulator(camera.get());
        m->setNode(scene.get());
    }
    NoActions actions;
    bool Send(osgGA::GUIEventAdapter &e) { return m->handle(e, actions); }
};

}  // namespace

TEST(OrthoManipulator, HomeFitsTheBoundOnTheShorterSideAndFrameSetsTheProjection)
{
    OrthoRig rig;
    EXPECT_NEAR(rig.m->Scale(), 10.0 / 300.0, 1e-7);
    EXPECT_EQ(rig.m->Eye(), osg::Vec3d(100, 200, 5 + 640));
    osg::ref_ptr<osgGA::GUIEventAdapter> frame = new osgGA::GUIEventAdapter;
    frame->setEventType(osgGA::GUIEventAdapter::FRAME);
    EXPECT_FALSE(rig.Send(*frame));  // later handlers still see the frame
    double l, r, b, t, n, f;
    ASSERT_TRUE(rig.camera->getProjectionMatrixAsOrtho(l, r, b, t, n, f));
    EXPECT_NEAR(r, 400 * rig.m->Scale(), 1e-9);
    EXPECT_NEAR(l, -400 * rig.m->Scale(), 1e-9);
    EXPECT_NEAR(t, 300 * rig.m->Scale(), 1e-9);
    EXPECT_NEAR(b, -300 * rig.m->Scale(), 1e-9);
    // The view is the eye's translation only: straight down -Z.
    EXPECT_EQ(rig.m->getInverseMatrix(), osg::Matrixd::translate(-rig.m->Eye()));
    // Computing the home (as the 2D switch does) fits the node again, never
    // a side view.
    rig.m->setByMatrix(osg::Matrixd::translate(1, 2, 3));
    rig.m->computeHomePosition(rig.camera.get(), false);
    EXPECT_EQ(rig.m->Eye(), osg::Vec3d(100, 200, 5 + 640));
}

TEST(OrthoManipulator, WheelStepsScaleAboutTheCentre)
{
    struct Case {
        osgGA::GUIEventAdapter::ScrollingMotion motion;
        double factor;
    };
    for (const Case &c : {Case{osgGA::GUIEventAdapter::SCROLL_UP, 1.728}, Case{osgGA::GUIEventAdapter::SCROLL_DOWN, 0.512}}) {
        OrthoRig rig;
        const double before = rig.m->Scale();
        for (int i = 0; i < 3; ++i) {
            osg::ref_ptr<osgGA::GUIEventAdapter> e = new osgGA::GUIEventAdapter;
            e->setEventType(osgGA::GUIEventAdapter::SCROLL);
            e->setScrollingMotion(c.motion);
            EXPECT_TRUE(rig.Send(*e));
        }
        EXPECT_NEAR(rig.m->Scale() / before, c.factor, 1e-12);
        EXPECT_NEAR(rig.m->Eye().z() - 5, 640 * c.factor, 1e-9);
        EXPECT_EQ(rig.m->Eye().x(), 100);
    }
}

TEST(OrthoManipulator, DragMovesTheMapWithThePointer)
{
    // One pixel of the viewport is 2 x scale of the world (the half-width is
    // width x scale): the eye moves against the pointer by that much per
    // pixel, and a pointer going down the window moves the eye up the map.
    OrthoRig rig;
    const double pixel = 2 * rig.m->Scale();
    const osg::Vec3d eye = rig.m->Eye();
    rig.Send(*Mouse(osgGA::GUIEventAdapter::PUSH, 200, 150, 400, 300));
    rig.Send(*Mouse(osgGA::GUIEventAdapter::DRAG, 210, 150, 400, 300));
    EXPECT_NEAR(rig.m->Eye().x() - eye.x(), -10 * pixel, 1e-9);
    rig.Send(*Mouse(osgGA::GUIEventAdapter::DRAG, 210, 170, 400, 300));
    EXPECT_NEAR(rig.m->Eye().y() - eye.y(), 20 * pixel, 1e-9);
    EXPECT_EQ(rig.m->Eye().z(), eye.z());

    // A drag with no press before moves nothing on its first step.
    OrthoRig fresh;
    const osg::Vec3d start = fresh.m->Eye();
    fresh.Send(*Mouse(osgGA::GUIEventAdapter::DRAG, 50, 50, 400, 300));
    EXPECT_EQ(fresh.m->Eye(), start);
}

TEST(OrthoManipulator, SetByInverseMatrixKeepsTheScaleUnderAPerspective)
{
    OrthoRig rig;
    const double scale = rig.m->Scale();
    rig.camera->setProjectionMatrixAsPerspective(30, 4.0 / 3, 1, 1000);
    rig.m->setByInverseMatrix(osg::Matrixd::translate(-1, -2, -3));
    EXPECT_EQ(rig.m->Eye(), osg::Vec3d(1, 2, 3));
    EXPECT_EQ(rig.m->Scale(), scale);
    rig.camera->setProjectionMatrixAsOrtho(-80, 80, -60, 60, -1, 1);
    rig.m->setByMatrix(osg::Matrixd::translate(4, 5, 6));
    EXPECT_EQ(rig.m->Eye(), osg::Vec3d(4, 5, 6));
    EXPECT_DOUBLE_EQ(rig.m->Scale(), 160.0 / 800.0);
}

TEST(PerspManipulator, HomeLooksDownFromThreeRadii)
{
    struct Case {
        float radius;
        double height;
    };
    for (const Case &c : {Case{10, 30}, Case{0, 3}}) {
        osg::ref_ptr<PerspManipulator> m = new PerspManipulator();
        osg::ref_ptr<osg::Node> scene = Ball(osg::Vec3(7, 8, 9), c.radius);
        m->setNode(scene.get());
        m->computeHomePosition(nullptr, false);
        osg::Vec3d eye, centre, up;
        m->getHomePosition(eye, centre, up);
        EXPECT_EQ(centre, osg::Vec3d(7, 8, 9));
        EXPECT_EQ(eye, osg::Vec3d(7, 8, 9 + c.height)) << c.radius;
        EXPECT_EQ(up, osg::Vec3d(0, 1, 0));
        EXPECT_FALSE(m->getAutoComputeHomePosition());
    }
    osg::ref_ptr<PerspManipulator> m = new PerspManipulator();
    EXPECT_STREQ(m->className(), "PerspManipulator");
    osg::ref_ptr<osg::Object> copy = m->clone(osg::CopyOp::SHALLOW_COPY);
    EXPECT_TRUE(m->isSameKindAs(copy.get()));
}
