// The program's one current selection, written by the 3D view, the object
// lists, the photo list, the image view and the profile panel, and read by the
// property grid, the selection highlight, the context menu and the delete
// command. GUI thread only.
#pragma once

#include <vector>

enum SelectionKind : int {
    kSelectNone = 0,
    kSelectPhoto = 1,
    kSelectTiePoint = 2,        // objectId: the tie point
    kSelectPickedPosition = 3,  // pickedPosition
    kSelectTiePoints = 4,       // points: tie points inside an outline or chosen in the image view
    kSelectDensePoints = 5,     // points: dense points inside an outline
    kSelectLine = 6,
    kSelectCurve = 7,
    kSelectPolyline = 8,
    kSelectSurface = 9,
    kSelectPile = 10,
    kSelectPointObject = 11,
    kSelectTinTriangles = 12,   // tileOutlines
    kSelectTexTriangles = 13,   // tileOutlines
    kSelectProfile = 100,
};

// A selected point in world coordinates. id: the tie point's id (kind 4), the
// 1-based dense tile it came from (kind 5), unused inside a TileOutline.
struct SelectedPoint {
    int id = 0;
    double x = 0.0, y = 0.0, z = 0.0;
};

// The outline of the selected part of one triangle of a TIN or textured tile.
struct TileOutline {
    int tile = 0;  // 1-based: position of the tile's node in its layer group plus 1
    std::vector<SelectedPoint> outline;
};

struct SceneSelection {
    int kind = kSelectNone;  // a SelectionKind
    int objectId = 0;        // engine id of the single selected object, <= 0 none
    int subIndex = 0;        // measured-point id of the marked vertex, <= 0 none
    double pickedPosition[3] = {0.0, 0.0, 0.0};
    std::vector<SelectedPoint> points;
    std::vector<TileOutline> tileOutlines;

    // Nothing selected: kind 0, ids 0, both lists emptied.
    void Clear();
};

extern SceneSelection sceneSelection;

// The selection kind under the name the engine-facing views use; it is the
// record's own field, not a copy.
extern int &g_selectionKind;
