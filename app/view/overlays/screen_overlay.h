// Overlays drawn in window coordinates on top of the scene: the region
// outlines of layer 19 and the drawing tools' rubber band of layer 18.
#pragma once

#include <vector>

#include <osg/Camera>
#include <osg/Matrixd>
#include <osg/Vec3d>
#include <osg/Viewport>

#include "view/picking/scene_point.h"

// A screen-space camera over the viewport (each value truncated to an
// integer: ortho2D from x to x + width, y to y + height; absolute reference
// frame, identity view, depth clear only, no event focus, POST_RENDER) holding
// one geode with one yellow geometry of width 2 over the vertices (window
// pixels, origin lower left, z 0) drawn as `mode` (GL_LINE_LOOP for outlines,
// GL_LINE_STRIP for the rubber band).
osg::ref_ptr<osg::Camera> BuildScreenOverlay(const std::vector<osg::Vec3d> &vertices, GLenum mode,
                                             const osg::Viewport &viewport);

// The rectangle from (x0, y0) to (x1, y1): (x0, y0), (x0, y1), (x1, y1), (x1, y0).
std::vector<osg::Vec3d> RectangleCorners(int x0, int y0, int x1, int y1);

// Window points of the region tools' vertices, then the mouse when given.
std::vector<osg::Vec3d> OutlineVertices(const std::vector<ScenePoint> &vertices, const osg::Vec3d *mouse);

// The rubber band of the drawing tools: the last placed vertex through
// `window` (view x projection x window matrix, row vectors), the mouse
// (x, y; origin lower left) and, for a surface or pile with more than one
// vertex, the first placed vertex. Empty without vertices.
std::vector<osg::Vec3d> RubberBandVertices(const std::vector<ScenePoint> &vertices, int mode,
                                           const osg::Matrixd &window, int x, int y);
