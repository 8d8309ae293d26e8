// The orthographic camera of the 2D products: it looks straight down -Z,
// zooms by the orthographic scale and pans by dragging, so that the map point
// under the pointer stays under it.
#pragma once

#include <osg/Camera>
#include <osg/Node>
#include <osgGA/CameraManipulator>
#include <osgGA/GUIEventAdapter>

class OrthoManipulator : public osgGA::CameraManipulator {
public:
    explicit OrthoManipulator(osg::Camera *camera);

    bool handle(const osgGA::GUIEventAdapter &ea, osgGA::GUIActionAdapter &aa) override;
    void setByMatrix(const osg::Matrixd &m) override;
    void setByInverseMatrix(const osg::Matrixd &v) override;
    osg::Matrixd getMatrix() const override;
    osg::Matrixd getInverseMatrix() const override;
    void setNode(osg::Node *node) override;
    const osg::Node *getNode() const override { return node_; }
    osg::Node *getNode() override { return node_; }
    void home(double) override;
    // The home of a 2D view is the fitted map: computing it and going home
    // both fit the node (the base's home would look along +Y from the side).
    void home(const osgGA::GUIEventAdapter &, osgGA::GUIActionAdapter &) override { Home(); }
    void computeHomePosition(const osg::Camera *camera = nullptr, bool useBoundingBox = false) override;

    // Half the world size of one viewport pixel: the visible half-width is
    // the viewport width times the scale.
    double Scale() const { return scale_; }
    osg::Vec3d Eye() const { return _homeEye; }

protected:
    ~OrthoManipulator() override;

private:
    void Home();

    osg::ref_ptr<const osgGA::GUIEventAdapter> previous_;
    osg::ref_ptr<const osgGA::GUIEventAdapter> current_;
    osg::Camera *camera_;
    osg::Node *node_ = nullptr;
    double scale_ = 1.0;
};
