/*
 * Puts the trackball's home straight above the centre of the node's bound, or leaves it to the
 * base class when there is no node.
 */
#include "view/manipulators/persp_manipulator.h"

void PerspManipulator::computeHomePosition(const osg::Camera *camera, bool useBoundingBox)
{
    const osg::Node *node = getNode();
    if (!node) {
        osgGA::CameraManipulator::computeHomePosition(camera, useBoundingBox);
        return;
    }
    const osg::BoundingSphere bound = node->getBound();
    const osg::Vec3d c = bound.center();
    const double r = bound.radius();
    // A zero or negative radius counts as 1, which keeps the eye 3 above the centre instead of on
    // it.
    const double d = 3.0 * (r > 0 ? r : 1.0);
    setHomePosition(osg::Vec3d(c.x(), c.y(), c.z() + d), c, osg::Vec3d(0, 1, 0), false);
}
