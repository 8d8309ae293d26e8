// The highlight of the current selection (scene layer 16): strong colours
// over whatever the selection holds.
#pragma once

#include <osg/Geode>
#include <osg/Vec3d>

#include <vexa.h>

struct SceneSelection;

struct HighlightInputs {
    bool posShown = false;       // view flag 0: recorded positions
    bool orientedShown = false;  // view flag 1: oriented cameras
    float markerSize = 0.0f;     // the camera-marker size of the scene
    osg::Vec3d origin;           // the layer's transform
};

// The geode of the highlight (empty when nothing is highlighted). *page
// receives the object-list page that the selection turns to (0 photo,
// 2 point object, 3 line, 4 polyline, 5 surface, 6 pile), -1 for none.
osg::ref_ptr<osg::Geode> BuildSelectionHighlight(vexa_t *ctx, const SceneSelection &selection,
                                                 const HighlightInputs &in, int *page);
