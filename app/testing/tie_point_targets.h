// The project's tie points where the 3D view shows them: their window
// projection through the view's camera, and the screen point a click on one
// goes to.
#pragma once

#include <cmath>
#include <vector>

#include <osg/Camera>
#include <osg/Matrixd>
#include <osg/Vec2d>
#include <osg/Vec3d>
#include <osg/Viewport>

#include <vexa.h>

#include "testing/main_frame.h"
#include "view/canvas/model_view.h"
#include "view/scene/frame_scene.h"

namespace varelto::gui_test {

// A tie point and where the canvas shows it (x right, y down).
struct TiePointTarget {
    int id = 0;
    osg::Vec3d world;
    osg::Vec2d canvas;
};

// World to window coordinates (origin lower left) of the 3D view's camera.
inline osg::Matrixd ModelWindowMatrix()
{
    const osg::Camera *camera = Frame().scene->viewer->getCamera();
    return camera->getViewMatrix() * camera->getProjectionMatrix() * camera->getViewport()->computeWindowMatrix();
}

// Where the canvas shows a world point (x right, y down).
inline osg::Vec2d ModelCanvasOf(const osg::Vec3d &world)
{
    const osg::Vec3d w = world * ModelWindowMatrix();
    return {w.x(), Frame().scene->viewer->getCamera()->getViewport()->height() - w.y()};
}

// The screen point of a canvas point, rounded to the pixel.
inline wxPoint ModelScreenOf(const osg::Vec2d &canvas)
{
    return Frame().modelView->ClientToScreen(
        wxPoint(static_cast<int>(std::lround(canvas.x())), static_cast<int>(std::lround(canvas.y()))));
}

// Every tie point with coordinates, in the project's order, with its
// canvas position.
inline std::vector<TiePointTarget> ShownTiePoints()
{
    std::vector<TiePointTarget> shown;
    for (int i = 0; i < g_context->nwpt; ++i) {
        const wpt_t &p = g_context->wpt[i];
        if (!p.coord) continue;
        const osg::Vec3d world(p.x, p.y, p.z);
        shown.push_back({p.id, world, ModelCanvasOf(world)});
    }
    return shown;
}

}  // namespace varelto::gui_test
