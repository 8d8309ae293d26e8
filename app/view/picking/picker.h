// The 3D view's own ray picker: a visitor that tests only what the view
// draws at its current level of detail, point layers by their distance on
// screen, surfaces by exact ray-triangle hits (fully transparent texels
// passed over), every hit sorted front to back.
#pragma once

#include <functional>
#include <vector>

#include <osg/Node>
#include <osg/Vec3d>

namespace osg {
class Camera;
}

// One hit: the position in scene coordinates (`world`, and `local` the same
// until the caller converts it), the caller's layer of the geometry hit, the
// window depth (0 near plane .. 1 far plane) and the distance in window
// pixels between the hit's projection and the pick position.
struct PickHit {
    osg::Vec3d world;
    osg::Vec3d local;
    bool heightKnown = false;
    int layer = -1;
    double depth = 0;
    double pixelDistance = 0;
};

// The caller's scene layer of a geometry by its node path; negative leaves
// the geometry out.
using PickLayerOf = std::function<int(const osg::NodePath &)>;
// Whether a layer is a point layer, picked by screen distance.
using PickUsesTolerance = std::function<bool(int layer)>;

// Every hit at window position (x, y) (origin bottom-left, as the viewport's
// window matrix gives it) of the camera's children, sorted by depth, then by
// pixel distance (stable). Empty without camera or viewport. Switched-off
// children, cameras inside the scene and the lines and points of surface
// layers are never picked.
std::vector<PickHit> PickHits(osg::Camera *camera, double x, double y, double tolerance,
                              const PickLayerOf &layerOf, const PickUsesTolerance &usesTolerance);
