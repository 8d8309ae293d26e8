// The record with which a panel tells the main window that measured objects
// changed (VexFrame::UpdateSceneObjects applies it). GUI thread only.
#pragma once

#include <vector>

enum SceneChangeCode : int {
    kChangeTiePoints = 1,
    // add, update, remove per kind of measured object
    kChangeLineAdded = 9, kChangeLineUpdated = 10, kChangeLineRemoved = 11,
    kChangePointAdded = 12, kChangePointUpdated = 13, kChangePointRemoved = 14,
    kChangePolylineAdded = 15, kChangePolylineUpdated = 16, kChangePolylineRemoved = 17,
    kChangeCurveAdded = 18, kChangeCurveUpdated = 19, kChangeCurveRemoved = 20,
    kChangeSurfaceAdded = 21, kChangeSurfaceUpdated = 22, kChangeSurfaceRemoved = 23,
    kChangePileAdded = 24, kChangePileUpdated = 25, kChangePileRemoved = 26,
};

struct SceneChange {
    int code = 0;              // a SceneChangeCode
    int index = -1;            // the tie point (code 1) or the added or updated object
    std::vector<int> indices;  // the removed objects, for the remove codes
};
