// The record with which an editor of measured objects or tie points tells the
// main window what it changed, after changing the engine's records
// (VexFrame::UpdateSceneObjects applies it). Built on the caller's stack;
// GUI thread only.
#pragma once

#include <vector>

enum SceneChangeCode : int {
    kChangeTiePoints = 1,           // one tie point edited
    kChangeTiePointDeleted = 3,     // the selected tie point deleted
    kChangeTiePointsDeleted = 4,    // the outline-selected tie points deleted
    // add, update, remove per kind of measured object
    kChangeLineAdded = 9, kChangeLineUpdated = 10, kChangeLineRemoved = 11,
    kChangePointAdded = 12, kChangePointUpdated = 13, kChangePointRemoved = 14,
    kChangePolylineAdded = 15, kChangePolylineUpdated = 16, kChangePolylineRemoved = 17,
    kChangeCurveAdded = 18, kChangeCurveUpdated = 19, kChangeCurveRemoved = 20,
    kChangeSurfaceAdded = 21, kChangeSurfaceUpdated = 22, kChangeSurfaceRemoved = 23,
    kChangePileAdded = 24, kChangePileUpdated = 25, kChangePileRemoved = 26,
};

struct SceneChange {
    int code = 0;                 // a SceneChangeCode
    int objectId = -1;            // the added or updated object (engine id), read by add and update codes
    std::vector<int> removedIds;  // every removed object, in removal order, read by remove codes
};

// What applying a change does, by its code: the scene layer rebuilt from the
// engine's arrays (-1 none; 2 is the tie points), the list of the kind (0
// point objects, 1 lines, 2 polylines, 3 surfaces, 4 piles; -1 none) with
// its operation (1 append, 2 rewrite, 3 delete each removed id), and whether
// the camera home is recomputed.
struct SceneChangePlan {
    int layer = -1;
    int list = -1;
    int listOperation = 0;
    bool recomputeHome = false;
};
SceneChangePlan PlanSceneChange(int code);
