// What the main window holds of the 3D view's scene graph: the viewer, the
// scene root, the layer manager with its switch and layer groups, and the
// origin the layers built from project records are relative to.
#pragma once

#include <memory>

#include <osg/Group>
#include <osg/Switch>
#include <osgViewer/Viewer>

#include "view/canvas/graphics_window_wx.h"
#include "view/scene/scene_layer_manager.h"

struct FrameScene {
    osg::ref_ptr<osgViewer::Viewer> viewer;
    osg::ref_ptr<GraphicsWindowWX> window;
    osg::ref_ptr<osg::Group> sceneRoot;
    std::unique_ptr<SceneLayerManager> sceneLayers;
    osg::ref_ptr<osg::Switch> layerSwitch;
    osg::ref_ptr<osg::MatrixTransform> layerGroups[kSceneLayerCount];

    // Single-precision vertices step 0.5 m at the project's northings: the
    // layers built from the project's records hold their vertices relative to
    // this origin in double and carry it as their transform.
    osg::Vec3d origin;

    // The main window's DSM and DTM records, read by the 2D views' height
    // readout.
    const dsm_t *dsm = nullptr;
    const dsm_t *dtm = nullptr;
};

// The scene origin of a project: the tiling origin of the dense products when
// there are tiles, else the first oriented photo's position in whole metres
// (else the first photo's recorded position, else zero).
osg::Vec3d SceneOrigin(const vexa_t *ctx);

// The camera-marker size of a project: the marker scale times the mean
// nearest-neighbour distance between photos over eight; 0 without a pair.
float CameraMarkerSize(const vexa_t *ctx, double markerScale);
