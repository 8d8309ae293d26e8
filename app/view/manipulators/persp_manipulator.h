// The perspective camera of 3D content: the trackball with its home straight
// above the scene, three radii up, +Y up.
#pragma once

#include <osgGA/TrackballManipulator>

class PerspManipulator : public osgGA::TrackballManipulator {
public:
    // The program passes 5: update the model size, use the mouse wheel.
    explicit PerspManipulator(int flags = UPDATE_MODEL_SIZE | PROCESS_MOUSE_WHEEL) : osgGA::TrackballManipulator(flags) {}
    PerspManipulator(const PerspManipulator &other, const osg::CopyOp &op = osg::CopyOp::SHALLOW_COPY)
        : osg::Object(other, op), osg::Callback(other, op), osgGA::TrackballManipulator(other, op)
    {
    }

    const char *className() const override { return "PerspManipulator"; }
    const char *libraryName() const override { return "Varelto"; }
    bool isSameKindAs(const osg::Object *obj) const override { return dynamic_cast<const PerspManipulator *>(obj); }
    osg::Object *cloneType() const override { return new PerspManipulator(); }
    osg::Object *clone(const osg::CopyOp &op) const override { return new PerspManipulator(*this, op); }

    void computeHomePosition(const osg::Camera *camera = nullptr, bool useBoundingBox = false) override;

protected:
    ~PerspManipulator() override = default;
};
