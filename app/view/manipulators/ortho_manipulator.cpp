/*
 * Keeps a top-down view as an eye point, a home centre and a scale, and changes them by fitting
 * the node, by taking over a matrix or by mouse events. getMatrix turns the eye into a plain
 * translation, while the scale reaches the camera's projection only in the FRAME branch of handle,
 * so a zoom or fit shows its new width from the next frame event on. Home does the fitting for
 * setNode and the home calls, and needs a node and a viewport with a size.
 */
#include "view/manipulators/ortho_manipulator.h"

#include <algorithm>

#include <osg/Viewport>

OrthoManipulator::OrthoManipulator(osg::Camera *camera) : camera_(camera) { setName("ortho"); }

OrthoManipulator::~OrthoManipulator()
{
    previous_ = nullptr;
    current_ = nullptr;
}

void OrthoManipulator::setByMatrix(const osg::Matrixd &m) { setByInverseMatrix(osg::Matrixd::inverse(m)); }

void OrthoManipulator::setByInverseMatrix(const osg::Matrixd &v)
{
    // Only the translation survives; a rotation in the matrix is dropped.
    _homeEye = osg::Matrixd::inverse(v).getTrans();
    if (!camera_ || !camera_->getViewport() || camera_->getViewport()->width() <= 0) return;
    double left, right, bottom, top, zNear, zFar;
    // Undoes the projection the FRAME event sets: a width of 160 on a 400 pixel viewport gives 160
    // / 800 = 0.2. A perspective projection fails the call and the scale stays.
    if (camera_->getProjectionMatrixAsOrtho(left, right, bottom, top, zNear, zFar))
        scale_ = (right - left) / (2 * camera_->getViewport()->width());
}

osg::Matrixd OrthoManipulator::getMatrix() const { return osg::Matrixd::translate(_homeEye); }

osg::Matrixd OrthoManipulator::getInverseMatrix() const { return osg::Matrixd::inverse(getMatrix()); }

void OrthoManipulator::setNode(osg::Node *node)
{
    // The pointer holds no reference, so the node must outlive its use here.
    node_ = node;
    if (node_) Home();
}

void OrthoManipulator::home(double) { Home(); }

void OrthoManipulator::computeHomePosition(const osg::Camera *, bool) { Home(); }

void OrthoManipulator::Home()
{
    if (!node_ || !camera_ || !camera_->getViewport()) return;
    const int w = static_cast<int>(camera_->getViewport()->width());
    const int h = static_cast<int>(camera_->getViewport()->height());
    if (w <= 0 || h <= 0) return;
    const osg::BoundingSphere bound = node_->getBound();
    const float r = bound.radius();
    // The shorter side just holds the radius: 10 on 400 x 300 gives 10 / 300, so the half-height
    // is 10 and the half-width 13.3.
    scale_ = r / static_cast<float>(std::min(w, h));
    _homeCenter = bound.center();
    _homeEye = osg::Vec3d(_homeCenter.x(), _homeCenter.y(), _homeCenter.z() + 64.0 * r);
}

bool OrthoManipulator::handle(const osgGA::GUIEventAdapter &ea, osgGA::GUIActionAdapter &)
{
    if (ea.getHandled()) return false;
    switch (ea.getEventType()) {
    case osgGA::GUIEventAdapter::FRAME: {
        if (!camera_ || !camera_->getViewport()) return false;
        const int w = static_cast<int>(camera_->getViewport()->width());
        const int h = static_cast<int>(camera_->getViewport()->height());
        camera_->setProjectionMatrixAsOrtho(-w * scale_, w * scale_, -h * scale_, h * scale_, -1e6, 1e6);
        return false;
    }
    case osgGA::GUIEventAdapter::SCROLL: {
        const double f = ea.getScrollingMotion() == osgGA::GUIEventAdapter::SCROLL_UP ? 1.2 : 0.8;
        scale_ *= f;
        // The height above the centre follows the scale: 640 over a centre at 5 becomes 768 on
        // SCROLL_UP, so z is 773.
        _homeEye.z() = (_homeEye.z() - _homeCenter.z()) * f + _homeCenter.z();
        return true;
    }
    case osgGA::GUIEventAdapter::PUSH:
        previous_ = nullptr;
        current_ = &ea;
        return true;
    case osgGA::GUIEventAdapter::DRAG: {
        // The reference taken on each event keeps it alive until the next drag has measured its
        // step from it.
        previous_ = current_;
        current_ = &ea;
        if (!previous_ || !current_) return false;
        // The pointer's travel over the event's input range, y upwards
        // whatever the event's orientation: the map moves with the pointer,
        // one viewport pixel (2 x scale of the world) per pixel.
        if (!camera_ || !camera_->getViewport()) return true;
        const double w = camera_->getViewport()->width(), h = camera_->getViewport()->height();
        const double rangeX = double(current_->getXmax()) - current_->getXmin();
        const double rangeY = double(current_->getYmax()) - current_->getYmin();
        if (rangeX <= 0 || rangeY <= 0) return true;
        double dy = double(previous_->getY()) - current_->getY();
        if (current_->getMouseYOrientation() == osgGA::GUIEventAdapter::Y_INCREASING_DOWNWARDS) dy = -dy;
        _homeEye.x() += 2 * scale_ * w * (double(previous_->getX()) - current_->getX()) / rangeX;
        _homeEye.y() += 2 * scale_ * h * dy / rangeY;
        return true;
    }
    default:
        return false;
    }
}
