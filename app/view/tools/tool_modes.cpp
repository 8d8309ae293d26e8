/*
 * Rules that turn a mode number, the current selection and a key into a cursor, a menu or a
 * command. They keep no state, so a result rests on the arguments, plus the active translation for
 * menu labels. The group tests at the top feed the rest: ComposeContextMenu branches on
 * IsDrawingMode, KeyCommandFor on IsPickingMode and MinimumVertices on StoresObject. Changing a
 * group's range therefore also changes menus, keys or vertex limits.
 */
#include "view/tools/tool_modes.h"

#include <wx/defs.h>
#include <wx/intl.h>

#include "view/selection/scene_selection.h"

ToolCursor CursorOfMode(int mode)
{
    switch (mode) {
    case kToolRectangle:
        return ToolCursor::kRectangle;
    case kToolPolygon:
    case kToolElevation:
        return ToolCursor::kPolygon;
    case kToolPoint:
    case kToolMagicStick:
    case kToolDistance:
    case kToolProfileLine:
        return ToolCursor::kCross;
    case kToolLine:
    case kToolPolyline:
    case kToolCurve:
        return ToolCursor::kLine;
    case kToolSurface:
    case kToolPile:
    case kToolLoft1:
    case kToolLoft2:
        return ToolCursor::kLoft;
    default:
        return ToolCursor::kArrow;
    }
}

// The range relies on the enum's numeric order, so a mode numbered between the ends joins the
// group by itself. Mode 10 lies inside and is taken out, which leaves it with the selection's
// menu.
bool IsDrawingMode(int mode) { return mode >= kToolLine && mode <= kToolLoft2 && mode != kToolPileBase; }
bool IsRegionMode(int mode) { return mode == kToolRectangle || mode == kToolPolygon || mode == kToolElevation; }
bool IsPickingMode(int mode) { return mode == kToolDistance || mode == kToolProfileLine; }
bool StoresObject(int mode) { return mode >= kToolLine && mode <= kToolPile; }

bool SpectralAllows(int mode)
{
    // Not the same as the region group plus a few others: elevation (13) is a region mode and is
    // still refused.
    return mode == kToolNone || mode == kToolSelect || mode == kToolRectangle || mode == kToolPolygon ||
           mode == kToolMagicStick;
}

int MinimumVertices(int mode)
{
    // Tested before StoresObject, which is also true for these two and would give them 2.
    if (mode == kToolSurface || mode == kToolPile) return 3;
    return StoresObject(mode) ? 2 : 0;
}

std::vector<MenuEntry> ComposeContextMenu(int mode, int vertexCount, const SceneSelection &selection, bool jobRunning,
                                          bool deleteAvailable)
{
    std::vector<MenuEntry> menu;
    // These modes return before the selection is looked at, and "Back" stays enabled even with a
    // vertexCount of 0.
    if (mode == kToolPolygon || mode == kToolElevation) {
        menu = {{MenuCommand::kFinish, _("Finish")}, {MenuCommand::kBack, _("Back")}, {MenuCommand::kCancel, _("Cancel")}};
        return menu;
    }
    if (IsDrawingMode(mode)) {
        menu.push_back({MenuCommand::kFinish, _("Finish")});
        if (mode == kToolPolyline || mode == kToolCurve) menu.push_back({MenuCommand::kClosing, _("Closing")});
        menu.push_back({MenuCommand::kBack, _("Back"), vertexCount > 0});
        menu.push_back({MenuCommand::kCancel, _("Cancel")});
        return menu;
    }
    const int kind = selection.kind;
    // An object id below 1 means no single object, so a kind that needs one gets an empty menu.
    const bool single = selection.objectId >= 1;
    const auto edit = [&] { menu.push_back({MenuCommand::kEdit, _("Edit"), !jobRunning}); };
    const auto del = [&] {
        if (deleteAvailable) menu.push_back({MenuCommand::kDelete, _("Del"), !jobRunning});
    };
    switch (kind) {
    case kSelectTiePoint:
    case kSelectLine:
    case kSelectCurve:
    case kSelectPolyline:
    case kSelectSurface:
    case kSelectPointObject:
        // The comma keeps both calls under the one condition.
        if (single) edit(), del();
        break;
    case kSelectPile:
        if (single) {
            edit();
            // Takes the default enabled state, so this entry stays usable while a job runs.
            menu.push_back({MenuCommand::kEditPile, _("Edit Pile")});
            del();
        }
        break;
    case kSelectTiePoints:
    case kSelectDensePoints:
        // Point and triangle sets are judged by their contents; objectId plays no part here.
        if (!selection.points.empty()) del();
        break;
    case kSelectTinTriangles:
    case kSelectTexTriangles:
        if (!selection.tileOutlines.empty()) del();
        break;
    default:
        break;
    }
    return menu;
}

KeyCommand KeyCommandFor(int mode, int selectionKind, int key, bool ctrlAltMeta)
{
    // Comes first so that a key with a modifier, such as Ctrl and '+', never reaches the plain
    // key's command.
    if (ctrlAltMeta) return KeyCommand::kPassOn;
    // Only these keys are special to the mode; the others go on to the shared keys below.
    if (mode == kToolProfileLine) {
        if (key == WXK_RETURN || key == WXK_NUMPAD_ENTER) return KeyCommand::kFinishLinePick;
        if (key == WXK_BACK) return KeyCommand::kDropLinePick;
    }
    if (mode == kToolSelect && selectionKind == kSelectProfile && key == WXK_DELETE) return KeyCommand::kDeleteProfile;
    switch (key) {
    case '+':
    case WXK_ADD:
    case WXK_NUMPAD_ADD:
        return KeyCommand::kEnlargePoints;
    case '-':
    case WXK_SUBTRACT:
    case WXK_NUMPAD_SUBTRACT:
        return KeyCommand::kShrinkPoints;
    case WXK_UP:
    case WXK_NUMPAD_UP:
        return KeyCommand::kEnlargeMarkers;
    case WXK_DOWN:
    case WXK_NUMPAD_DOWN:
        return KeyCommand::kShrinkMarkers;
    case 'm':
    case 'M':
        return IsPickingMode(mode) ? KeyCommand::kNothing : KeyCommand::kDistanceMeasure;
    default:
        break;
    }
    // Everything below changes the mode or the selection, so picking modes must leave here. In
    // mode 15 'r' does nothing, while '+' was already answered above.
    if (IsPickingMode(mode)) return key == WXK_ESCAPE ? KeyCommand::kSelectMode : KeyCommand::kNothing;
    switch (key) {
    case WXK_ESCAPE:
        return KeyCommand::kResetAndSelect;
    case 'p':
    case 'P':
        return KeyCommand::kPolygonMode;
    case 'r':
    case 'R':
        return KeyCommand::kRectangleMode;
    case 's':
    case 'S':
        return KeyCommand::kSelectMode;
    case 'v':
    case 'V':
        // Only sets of points or triangles can be inverted; with a single object such as a line
        // the key is consumed without effect.
        return selectionKind == kSelectTiePoints || selectionKind == kSelectDensePoints ||
                       selectionKind == kSelectTinTriangles || selectionKind == kSelectTexTriangles
                   ? KeyCommand::kInvertSelection
                   : KeyCommand::kNothing;
    case WXK_DELETE:
        return KeyCommand::kDeleteSelection;
    default:
        return KeyCommand::kNothing;
    }
}
