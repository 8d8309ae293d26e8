// What the 3D view keeps of its heads-up overlay in modes 15 and 16: the
// overlay camera, the geode of the last rebuild, the rubber band, what the
// last rebuild drew and the camera manipulator detached while picking.
#pragma once

#include <osg/Camera>
#include <osg/Geode>
#include <osg/Matrixd>
#include <osgGA/CameraManipulator>
#include <wx/gdicmn.h>
#include <wx/string.h>

#include "view/canvas/model_view.h"

struct ModelView::HudState {
    osg::ref_ptr<osg::Camera> camera;
    osg::ref_ptr<osg::Geode> geode;
    osg::ref_ptr<osg::Geode> rubberBand;
    osg::ref_ptr<osgGA::CameraManipulator> detached;
    bool dirty = true;
    wxString drawnPrompt;
    osg::Matrixd drawnMatrix;
    wxSize drawnSize;
    // How many rebuilds ran; the prompt box of the last one (viewport
    // pixels, lower-left corner and size).
    long rebuilds = 0;
    double boxX = 0, boxY = 0, boxWidth = 0, boxHeight = 0;
};
