// The vertices a drawing tool has placed so far (scene layer 17).
#pragma once

#include <vector>

#include <osg/Geode>
#include <osg/Vec3d>

#include "view/picking/scene_point.h"

// One geode: with two or more vertices one yellow line strip of width 2
// through them in placing order (relative to `origin`, the layer's
// transform); with fewer an empty geode.
osg::ref_ptr<osg::Geode> BuildDrawingStrip(const std::vector<ScenePoint> &vertices, const osg::Vec3d &origin);
