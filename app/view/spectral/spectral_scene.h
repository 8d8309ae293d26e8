// The scene side of the spectral view: the camera saved on the way in and
// put back on the way out, and layer 20's one textured quad lying in the
// plane z = 0 over a band layer's map extent.
#pragma once

#include <cstdint>

#include <osg/Geode>
#include <osg/Matrixd>
#include <osgGA/CameraManipulator>

#include <dem.h>

struct FrameScene;

// What entering the spectral view replaced.
struct SavedViewState {
    bool viewFlags[16] = {};
    bool spectral = false;
    osg::ref_ptr<osgGA::CameraManipulator> manipulator;
    osg::Matrixd manipulatorMatrix;
    osg::Matrixd viewMatrix;
    osg::Matrixd projectionMatrix;
    int notebookPage = -1;
    // The viewport's size, 1 when not above 1.
    double viewportWidth = 1.0;
    double viewportHeight = 1.0;
};

// The camera of the scene's viewer into `state` (flags and page are the
// caller's).
void SaveSceneCamera(const FrameScene &scene, SavedViewState *state);
// The saved projection for a view now w x h pixels: an orthographic one
// scaled in x and y by the old over the new viewport size, a perspective
// one in x by the old over the new aspect ratio.
osg::Matrixd RescaledProjection(const SavedViewState &state, int w, int h);
// The saved camera back on a view now w x h pixels (w, h at least 1): the
// viewport, the rescaled projection, the manipulator without re-homing and
// its matrix, the view matrix.
void RestoreSceneCamera(FrameScene &scene, const SavedViewState &state, int w, int h);

// The quad over the layer's extent, relative to the layer's origin (x0, y0),
// textured with the cols x rows RGB image, northern row first; the quad
// takes the malloc'd buffer over.
osg::ref_ptr<osg::Geode> BuildSpectralQuad(const ndvi_layer_t &layer, uint8_t *rgb);

// Layer 20 emptied; with a layer and its image, the quad added under the
// translation to the layer's origin. `show`
// also switches layer 20 on and fits a new orthographic camera to it.
void ShowSpectralQuad(FrameScene &scene, const ndvi_layer_t *layer, uint8_t *rgb, bool show);
