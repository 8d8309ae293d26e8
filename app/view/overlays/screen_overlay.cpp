/*
 * Computes vertex lists in window pixels and builds the camera that draws them over the scene.
 * RectangleCorners, OutlineVertices and RubberBandVertices produce lists in the form
 * BuildScreenOverlay takes, and it wraps such a list in one geometry under an orthographic camera
 * whose units are pixels. No state is kept between calls, so a moved mouse or a resized viewport
 * needs a new overlay.
 */
#include "view/overlays/screen_overlay.h"

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/LineWidth>

#include "view/tools/tool_modes.h"

osg::ref_ptr<osg::Camera> BuildScreenOverlay(const std::vector<osg::Vec3d> &vertices, GLenum mode,
                                             const osg::Viewport &viewport)
{
    osg::ref_ptr<osg::Vec3dArray> v = new osg::Vec3dArray(vertices.begin(), vertices.end());
    osg::ref_ptr<osg::Vec4Array> c = new osg::Vec4Array;
    c->push_back(osg::Vec4(1.0f, 1.0f, 0.0f, 1.0f));
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    g->setVertexArray(v);
    g->setColorArray(c, osg::Array::BIND_OVERALL);
    g->addPrimitiveSet(new osg::DrawArrays(mode, 0, static_cast<GLsizei>(v->size())));
    g->getOrCreateStateSet()->setAttributeAndModes(new osg::LineWidth(2.0f), osg::StateAttribute::ON);
    g->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(g);

    const int x = static_cast<int>(viewport.x()), y = static_cast<int>(viewport.y());
    const int w = static_cast<int>(viewport.width()), h = static_cast<int>(viewport.height());
    osg::ref_ptr<osg::Camera> camera = new osg::Camera;
    camera->setProjectionMatrix(osg::Matrixd::ortho2D(x, x + w, y, y + h));
    // Absolute, so that the scene camera's view and projection do not multiply into the pixel
    // projection.
    camera->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
    camera->setViewMatrix(osg::Matrixd::identity());
    // Colour is left alone so the scene stays visible, while clearing depth keeps the scene from
    // hiding the lines.
    camera->setClearMask(GL_DEPTH_BUFFER_BIT);
    camera->setAllowEventFocus(false);
    camera->setRenderOrder(osg::Camera::POST_RENDER, 0);
    camera->addChild(geode);
    return camera;
}

std::vector<osg::Vec3d> RectangleCorners(int x0, int y0, int x1, int y1)
{
    return {{double(x0), double(y0), 0.0}, {double(x0), double(y1), 0.0}, {double(x1), double(y1), 0.0},
            {double(x1), double(y0), 0.0}};
}

std::vector<osg::Vec3d> OutlineVertices(const std::vector<ScenePoint> &vertices, const osg::Vec3d *mouse)
{
    std::vector<osg::Vec3d> out;
    out.reserve(vertices.size() + 1);
    // Region vertices already hold window pixels in x and y, unlike the ones RubberBandVertices
    // projects.
    for (const ScenePoint &p : vertices) out.emplace_back(p.x, p.y, 0.0);
    if (mouse) out.push_back(*mouse);
    return out;
}

std::vector<osg::Vec3d> RubberBandVertices(const std::vector<ScenePoint> &vertices, int mode,
                                           const osg::Matrixd &window, int x, int y)
{
    if (vertices.empty()) return {};
    const auto project = [&](const ScenePoint &p) {
        // OSG's product of a Vec3d and a matrix also divides by w, so a perspective projection
        // ends in true window positions.
        const osg::Vec3d w = osg::Vec3d(p.x, p.y, p.z) * window;
        return osg::Vec3d(w.x(), w.y(), 0.0);
    };
    std::vector<osg::Vec3d> out{project(vertices.back()), osg::Vec3d(x, y, 0.0)};
    // With a single vertex, front and back are the same point and the band would only double back
    // on itself.
    if ((mode == kToolSurface || mode == kToolPile) && vertices.size() > 1) out.push_back(project(vertices.front()));
    return out;
}
