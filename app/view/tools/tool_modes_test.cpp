// The tool modes' rules without a window: cursors, the spectral view's
// filter, keys and the context menu by mode and selection.
#include <gtest/gtest.h>
#include <wx/defs.h>

#include "view/selection/scene_selection.h"
#include "view/tools/tool_modes.h"

namespace {

// Checks each mode number from 0 to 16 against the cursor and the group tests, with 17 and -1
// standing for numbers outside the table. A new mode needs its own row here, because the range
// tests in the code would take it in silently.
TEST(ToolModes, CursorsGroupsAndSpectralFilter)
{
    // The four flags are the expected answers of IsDrawingMode, IsRegionMode, IsPickingMode and
    // SpectralAllows, in that order. Row 10 shows the gap in the drawing range: arrow cursor and
    // every flag false.
    const struct {
        int mode;
        ToolCursor cursor;
        bool drawing, region, picking, spectral;
    } cases[] = {
        {0, ToolCursor::kArrow, false, false, false, true},      {1, ToolCursor::kArrow, false, false, false, true},
        {2, ToolCursor::kRectangle, false, true, false, true},   {3, ToolCursor::kPolygon, false, true, false, true},
        {4, ToolCursor::kCross, false, false, false, false},     {5, ToolCursor::kLine, true, false, false, false},
        {6, ToolCursor::kLine, true, false, false, false},       {7, ToolCursor::kLine, true, false, false, false},
        {8, ToolCursor::kLoft, true, false, false, false},       {9, ToolCursor::kLoft, true, false, false, false},
        {10, ToolCursor::kArrow, false, false, false, false},    {11, ToolCursor::kLoft, true, false, false, false},
        {12, ToolCursor::kLoft, true, false, false, false},      {13, ToolCursor::kPolygon, false, true, false, false},
        {14, ToolCursor::kCross, false, false, false, true},     {15, ToolCursor::kCross, false, false, true, false},
        {16, ToolCursor::kCross, false, false, true, false},     {17, ToolCursor::kArrow, false, false, false, false},
        {-1, ToolCursor::kArrow, false, false, false, false},
    };
    for (const auto &c : cases) {
        // Adds the mode to a failure message, since the expectations below are shared by all rows.
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(CursorOfMode(c.mode), c.cursor);
        EXPECT_EQ(IsDrawingMode(c.mode), c.drawing);
        EXPECT_EQ(IsRegionMode(c.mode), c.region);
        EXPECT_EQ(IsPickingMode(c.mode), c.picking);
        EXPECT_EQ(SpectralAllows(c.mode), c.spectral);
    }
    // Fewest vertices a shape is stored with; loft and the rest store nothing.
    EXPECT_EQ(MinimumVertices(kToolLine), 2);
    EXPECT_EQ(MinimumVertices(kToolPolyline), 2);
    EXPECT_EQ(MinimumVertices(kToolSurface), 3);
    EXPECT_EQ(MinimumVertices(kToolPile), 3);
    // Loft is a drawing mode without being a storing one, so the minimum falls to 0 and not to 2.
    EXPECT_EQ(MinimumVertices(kToolLoft1), 0);
    EXPECT_FALSE(StoresObject(kToolLoft1));
    // Mode 4 sits just below the storing range, which guards its lower end.
    EXPECT_FALSE(StoresObject(kToolPoint));
}

// Checks the order of the tests in KeyCommandFor as much as the single keys. The same key appears
// under different modes or selections where an earlier branch must win: Escape gives
// kResetAndSelect in mode 5 but kSelectMode in mode 15, and Delete in mode 1 depends on whether a
// profile is selected.
TEST(ToolModes, Keys)
{
    // The kind matters only to Delete in select mode and to 'v'; the other rows pass 0. Letters
    // appear in both cases because the code lists each spelling by itself.
    const struct {
        int mode, kind, key;
        bool modified;
        KeyCommand command;
    } cases[] = {
        {1, 0, '+', true, KeyCommand::kPassOn},  // Ctrl+'+' goes on, points unchanged
        {1, 0, '+', false, KeyCommand::kEnlargePoints},
        {5, 0, WXK_NUMPAD_ADD, false, KeyCommand::kEnlargePoints},
        {1, 0, '-', false, KeyCommand::kShrinkPoints},
        {1, 0, WXK_UP, false, KeyCommand::kEnlargeMarkers},
        {1, 0, WXK_NUMPAD_DOWN, false, KeyCommand::kShrinkMarkers},
        {1, 0, 'r', false, KeyCommand::kRectangleMode},
        {5, 0, 'R', false, KeyCommand::kRectangleMode},
        {1, 0, 'p', false, KeyCommand::kPolygonMode},
        {1, 0, 's', false, KeyCommand::kSelectMode},
        {5, 0, WXK_ESCAPE, false, KeyCommand::kResetAndSelect},
        {15, 0, WXK_ESCAPE, false, KeyCommand::kSelectMode},
        {16, 0, 'm', false, KeyCommand::kNothing},
        {15, 0, 'r', false, KeyCommand::kNothing},
        {1, 0, 'M', false, KeyCommand::kDistanceMeasure},
        {16, 0, WXK_RETURN, false, KeyCommand::kFinishLinePick},
        {16, 0, WXK_NUMPAD_ENTER, false, KeyCommand::kFinishLinePick},
        {16, 0, WXK_BACK, false, KeyCommand::kDropLinePick},
        {1, kSelectProfile, WXK_DELETE, false, KeyCommand::kDeleteProfile},
        {1, kSelectLine, WXK_DELETE, false, KeyCommand::kDeleteSelection},
        {1, kSelectTiePoints, 'v', false, KeyCommand::kInvertSelection},
        {1, kSelectTexTriangles, 'V', false, KeyCommand::kInvertSelection},
        {1, kSelectLine, 'v', false, KeyCommand::kNothing},
        {1, 0, 'x', false, KeyCommand::kNothing},
    };
    for (const auto &c : cases) {
        // The key is printed as its number, so a failing '+' shows up as 43.
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " key " << c.key);
        EXPECT_EQ(KeyCommandFor(c.mode, c.kind, c.key, c.modified), c.command);
    }
}

// Reduces a menu to pairs of label and enabled state, which gtest can compare and print directly.
// The command of an entry is dropped, so a wrong command behind a right label would not show here.
// The labels match the English text as long as no translation is loaded.
std::vector<std::pair<std::string, bool>> Entries(const std::vector<MenuEntry> &menu)
{
    std::vector<std::pair<std::string, bool>> out;
    for (const MenuEntry &e : menu) out.emplace_back(e.label.ToStdString(), e.enabled);
    return out;
}

// Checks that the mode is decided first and the selection only afterwards, and that entries come
// in the expected order, since whole lists are compared.
TEST(ToolModes, ContextMenuByModeAndSelection)
{
    using Menu = std::vector<std::pair<std::string, bool>>;
    SceneSelection none;
    SceneSelection line;
    line.kind = kSelectLine, line.objectId = 3;
    // Same kind as the line above but without a valid id, which must give no menu at all.
    SceneSelection lineGone = line;
    lineGone.objectId = -1;
    SceneSelection pile;
    pile.kind = kSelectPile, pile.objectId = 1;
    SceneSelection points;
    points.kind = kSelectTiePoints;
    // The contents of the points do not matter to the menu, only that the list is not empty.
    points.points.resize(2);
    SceneSelection noPoints;
    // The kind alone must not offer "Del"; the list stays empty on purpose.
    noPoints.kind = kSelectTiePoints;
    SceneSelection triangles;
    triangles.kind = kSelectTinTriangles;
    triangles.tileOutlines.resize(1);
    // Rows point at the selections above, which live until the test ends. The row with mode 13
    // passes a line and a running job and still expects the plain region menu, as neither is
    // consulted there. The row with mode 10 expects the pile's own menu because that mode is not a
    // drawing mode. Modes 5 and 7 with 0 vertices expect "Back" disabled, whereas mode 3 expects
    // it enabled.
    const struct {
        int mode, vertices;
        const SceneSelection *selection;
        bool job, del;
        Menu menu;
    } cases[] = {
        {3, 0, &none, false, true, {{"Finish", true}, {"Back", true}, {"Cancel", true}}},
        {13, 0, &line, true, true, {{"Finish", true}, {"Back", true}, {"Cancel", true}}},
        {5, 0, &none, false, true, {{"Finish", true}, {"Back", false}, {"Cancel", true}}},
        {5, 1, &none, false, true, {{"Finish", true}, {"Back", true}, {"Cancel", true}}},
        {6, 2, &none, false, true, {{"Finish", true}, {"Closing", true}, {"Back", true}, {"Cancel", true}}},
        {7, 0, &none, false, true, {{"Finish", true}, {"Closing", true}, {"Back", false}, {"Cancel", true}}},
        {9, 3, &line, false, true, {{"Finish", true}, {"Back", true}, {"Cancel", true}}},
        {11, 0, &none, false, true, {{"Finish", true}, {"Back", false}, {"Cancel", true}}},
        {1, 0, &line, false, true, {{"Edit", true}, {"Del", true}}},
        {1, 0, &line, true, true, {{"Edit", false}, {"Del", false}}},
        {1, 0, &line, false, false, {{"Edit", true}}},
        {1, 0, &lineGone, false, true, {}},
        {1, 0, &pile, true, true, {{"Edit", false}, {"Edit Pile", true}, {"Del", false}}},
        {10, 0, &pile, false, true, {{"Edit", true}, {"Edit Pile", true}, {"Del", true}}},
        {1, 0, &points, false, true, {{"Del", true}}},
        {1, 0, &noPoints, false, true, {}},
        {4, 0, &triangles, true, true, {{"Del", false}}},
        {1, 0, &none, false, true, {}},
    };
    for (const auto &c : cases) {
        // Mode, kind and job do not identify a row fully: the two rows of mode 5 differ only in
        // their vertex count.
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " kind " << c.selection->kind << " job " << c.job);
        EXPECT_EQ(Entries(ComposeContextMenu(c.mode, c.vertices, *c.selection, c.job, c.del)), c.menu);
    }
}

}  // namespace
