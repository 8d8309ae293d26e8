// The 3D view's tool modes: what each is, its cursor, the groups the
// handlers test, the context menu each mode and selection get, and what a
// key does. Plain rules without a window.
#pragma once

#include <vector>

#include <wx/string.h>

struct SceneSelection;

enum ToolMode : int {
    kToolNone = 0,
    kToolSelect = 1,
    kToolRectangle = 2,
    kToolPolygon = 3,
    kToolPoint = 4,
    kToolLine = 5,
    kToolPolyline = 6,
    kToolCurve = 7,
    kToolSurface = 8,
    kToolPile = 9,
    kToolPileBase = 10,
    kToolLoft1 = 11,
    kToolLoft2 = 12,
    kToolElevation = 13,
    kToolMagicStick = 14,
    kToolDistance = 15,
    kToolProfileLine = 16,
};

enum class ToolCursor { kArrow, kCross, kRectangle, kPolygon, kLine, kLoft };

// The cursor of a mode; any number outside the table gets the arrow.
ToolCursor CursorOfMode(int mode);

// Drawing modes 5 to 12 except 10; region modes 2, 3 and 13; picking 15, 16.
bool IsDrawingMode(int mode);
bool IsRegionMode(int mode);
bool IsPickingMode(int mode);
// Modes 5 to 9: the tools that store a measured object at "Finish".
bool StoresObject(int mode);
// Whether the spectral view lets a mode in (0, 1, 2, 3 and 14).
bool SpectralAllows(int mode);
// The fewest vertices a drawn object of the mode is stored with (line and
// polyline 2, surface and pile 3, curve 2; 0 for modes that store nothing).
int MinimumVertices(int mode);

// An entry of the view's context menu.
enum class MenuCommand { kFinish, kClosing, kBack, kCancel, kEdit, kEditPile, kDelete };
struct MenuEntry {
    MenuCommand command;
    wxString label;  // translated
    bool enabled = true;
};

// What a right click without dragging opens: the menu by mode and by
// the selection, "Edit" and "Del" disabled while a job runs. Empty: no menu.
// `deleteAvailable`: whether the view's delete command exists in this
// version (without it "Del" is left out).
std::vector<MenuEntry> ComposeContextMenu(int mode, int vertexCount, const SceneSelection &selection, bool jobRunning,
                                          bool deleteAvailable);

// What a key does in the view.
enum class KeyCommand {
    kPassOn,           // Ctrl, Alt or Meta held: the event goes on
    kNothing,          // consumed, nothing happens
    kFinishLinePick,   // mode 16
    kDropLinePick,     // mode 16, Backspace
    kDeleteProfile,    // mode 1 with a profile selected
    kEnlargePoints,
    kShrinkPoints,
    kEnlargeMarkers,
    kShrinkMarkers,
    kDistanceMeasure,  // 'm'
    kSelectMode,       // Esc in modes 15/16, 's'
    kResetAndSelect,   // Esc elsewhere: camera reset, then select mode
    kPolygonMode,      // 'p'
    kRectangleMode,    // 'r'
    kInvertSelection,  // 'v' with points or triangles selected
    kDeleteSelection,  // Delete
};
KeyCommand KeyCommandFor(int mode, int selectionKind, int keyCode, bool ctrlAltMeta);
