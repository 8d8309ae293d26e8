// The project tree over engine contexts built here: status dots, counts,
// check handling (display modes, spectral mode, a running job), category rows,
// the first column's width and the hover help.
#include <cstdlib>
#include <functional>
#include <map>

#include <cstdio>

#include <gtest/gtest.h>
#include <wx/aui/auibook.h>
#include <wx/dataview.h>
#include <wx/dcmemory.h>

#include "frame/project_tree/tree_icons.h"
#include "frame/project_tree/tree_renderers.h"
#include "frame/project_tree/tree_rows.h"
#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"
#include "testing/tree_check_box.h"

namespace {

using namespace varelto::gui_test;

// Column 1 holds "1" for available, "0" for not generated and an empty text for rows without a
// status.
wxString Status(const char *row) { return Frame().projectTree->GetItemText(FindRow(row), 1); }

// Whether the ring's grey (119,130,145), perhaps blended with the black
// background by the antialiased pen, shows somewhere: blue over green over
// red, in the grey's proportions.
bool HasGreyBlue(const wxBitmap &bitmap)
{
    const wxImage image = bitmap.ConvertToImage();
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x) {
            const int r = image.GetRed(x, y), g = image.GetGreen(x, y), b = image.GetBlue(x, y);
            // Red to blue must be near 119 to 145. The full grey gives a difference of 0; blended
            // by half to (60,65,73) it gives 8700 - 8687 = 13, far below the limit of 870. The
            // floor of 40 for red leaves out pixels too dark to judge by proportion.
            if (r >= 40 && b > g && g > r && std::abs(r * 145 - b * 119) < 6 * 145) return true;
        }
    return false;
}

wxColour Pixel(const wxBitmap &bitmap, int x, int y)
{
    const wxImage image = bitmap.ConvertToImage();
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

// Takes one context through three states: empty, filled with data that does not count yet, and
// partly finished. The tree is refreshed by hand after each change, because it does not watch the
// context.
TEST(ProjectTree, StatusDotsAndCountsFollowTheContext)
{
    ExpectScenarioStep([] {
        VexFrame &f = Frame();
        // An empty project: no POS, no tie point, nothing generated.
        f.PopulateProjectTree();
        for (const char *row : {"Raw pos position", "Calibrated position", "Sparse point", "Dense point",
                                "TIN model", "TEX mode", "Digital surface model(DSM)", "Digital terrain model(DTM)",
                                "Digital ortho mosaic(DOM)", "Contour"})
            EXPECT_EQ(Status(row), "0") << row;
        for (const char *row : {"Point", "Line", "Polygonal line", "Surface", "Pile", "Profiles"}) {
            // The open bracket is part of the search text so that "Point (" finds the counted row
            // and not "Point cloud".
            const wxString base = wxString(row) + " (";
            EXPECT_EQ(f.projectTree->GetItemText(FindRow(base), 0), base + "0)") << row;
            EXPECT_EQ(f.projectTree->GetItemText(FindRow(base), 1), "") << row;
        }
        // Category rows carry no status, so their second column stays empty and no dot is drawn.
        for (const char *row : {"Camera", "Point cloud", "Model", "Product", "Measurement"})
            EXPECT_EQ(Status(row), "") << row;
        // A new view: positions and sparse points checked, the rest not.
        EXPECT_EQ(f.projectTree->GetCheckedState(FindRow("Raw pos position")), wxCHK_CHECKED);
        EXPECT_EQ(f.projectTree->GetCheckedState(FindRow("Sparse point")), wxCHK_CHECKED);
        EXPECT_EQ(f.projectTree->GetCheckedState(FindRow("Dense point")), wxCHK_UNCHECKED);

        // A photo not placed and a tie point without a position: nothing an
        // orientation made yet.
        pht_t photo{};
        std::snprintf(photo.path, sizeof photo.path, "/photos/a.jpg");
        // The insert must succeed, as the fields of pht[0] are written further down. The same
        // holds for the tie point and wpt[0].
        ASSERT_GT(vexa_insert_pht(g_context, &photo), 0);
        wpt_t point{};
        point.type = 5;
        ASSERT_GT(vexa_insert_wpt(g_context, &point), 0);
        f.PopulateProjectTree();
        // Both rows stay at "0" although the context now holds a photo and a point: their mere
        // presence is not enough.
        EXPECT_EQ(Status("Calibrated position"), "0");
        EXPECT_EQ(Status("Sparse point"), "0");

        // The photo placed, the point with a position, POS in use, some products finished.
        g_context->pht[0].scale = 1;
        // Each of these fields turns one row to "1": scale the calibrated positions, coord the
        // sparse points, usepos the raw positions, and each isfinish its own product.
        g_context->wpt[0].coord = 1;
        g_context->poscfg.usepos = 1;
        g_context->dpt_flow.isfinish = 1;
        g_context->tex_flow.isfinish = 1;
        g_context->dom_flow.isfinish = 1;
        ASSERT_GT(vexa_insert_line(g_context, 0, nullptr), 0);
        f.PopulateProjectTree();
        // TEX is finished here and TIN is not, which shows that the statuses are independent of
        // each other. The unfinished products must stay at "0" beside the finished ones.
        const std::map<const char *, const char *> expected = {
            {"Raw pos position", "1"}, {"Calibrated position", "1"}, {"Sparse point", "1"},
            {"Dense point", "1"},      {"TIN model", "0"},          {"TEX mode", "1"},
            {"Digital surface model(DSM)", "0"}, {"Digital terrain model(DTM)", "0"},
            {"Digital ortho mosaic(DOM)", "1"},  {"Contour", "0"}};
        for (const auto &[row, status] : expected) EXPECT_EQ(Status(row), status) << row;
        EXPECT_EQ(f.projectTree->GetItemText(FindRow("Line ("), 0), "Line (1)");
        // The context is shared through g_context, so the photo, point, line and finished products
        // added here must not carry over into later tests.
        VexFrame::ResetEngineContext(g_context);
    });
}

TEST(ProjectTree, StatusRendererDrawsFilledDotOrRing)
{
    ExpectScenarioStep([] {
        wxWindow *view = Frame().projectTree->GetDataView();
        ProductStatusRenderer renderer(view);
        // Draws one status on a black 30 x 20 bitmap. Black is the background that HasGreyBlue and
        // the pixel checks below count on.
        const auto render = [&](const char *status) {
            wxBitmap bitmap(30, 20, 24);
            wxMemoryDC dc(bitmap);
            dc.SetBackground(*wxBLACK_BRUSH);
            dc.Clear();
            renderer.SetValue(wxVariant(status));
            EXPECT_TRUE(renderer.Render(wxRect(0, 0, 30, 20), &dc, 0));
            // The bitmap is released from the device context before it is returned and read.
            dc.SelectObject(wxNullBitmap);
            return bitmap;
        };
        const int d = view->FromDIP(7);
        // The same integer centring as in Render. With d = 7 the dot starts at (11, 6), and the
        // pixel tested as its centre is (14, 9).
        const int left = (30 - d) / 2, top = (20 - d) / 2;
        const wxBitmap available = render("1");
        EXPECT_EQ(Pixel(available, left + d / 2, top + d / 2), wxColour(100, 168, 132));
        // "x" stands for any text that is neither "1" nor empty: it is drawn as a ring just like
        // "0".
        for (const char *other : {"0", "x"}) {
            const wxBitmap missing = render(other);
            EXPECT_EQ(Pixel(missing, left + d / 2, top + d / 2), *wxBLACK) << other;  // hollow
            EXPECT_TRUE(HasGreyBlue(missing)) << other;
        }
        const wxBitmap empty = render("");
        // Row 10 crosses the area where a dot or ring would lie, so a black row is enough to show
        // that nothing was drawn.
        for (int x = 0; x < 30; ++x) EXPECT_EQ(Pixel(empty, x, 10), *wxBLACK);
        wxVariant back;
        // The renderer still holds the value of the last render call, which was the empty one.
        renderer.GetValue(back);
        EXPECT_EQ(back.GetString(), "");
        EXPECT_EQ(renderer.GetSize(), view->FromDIP(wxSize(24, 16)));
    });
}

TEST(ProjectTree, IconsAreTheLineArtAtTheAskedSide)
{
    for (int i = 0; i < kProjectTreeIcons; ++i) {
        const std::string svg = ProjectTreeIconSvg(i);
        // A search backwards from position 0 can match only at the start, so this tests the
        // prefix.
        EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\"", 0), 0u) << i;
        EXPECT_NE(svg.find("stroke=\"#b4c2d3\""), std::string::npos) << i;
        // The closing tags are ten characters long: four for the group and six for the document.
        EXPECT_EQ(svg.substr(svg.size() - 10), "</g></svg>") << i;
    }
    // Valid indices end at 4, so 5 is the first one past the end.
    EXPECT_TRUE(ProjectTreeIconSvg(5).empty());
    ExpectScenarioStep([] {
        for (int i = 0; i < kProjectTreeIcons; ++i) {
            // A side of 20 differs from the drawing's own 24, so the size check below also shows
            // that the art is scaled.
            const wxBitmap icon = MakeProjectTreeIcon(i, 20);
            ASSERT_TRUE(icon.IsOk()) << i;
            EXPECT_EQ(icon.GetSize(), wxSize(20, 20));
            // Something is drawn in the stroke colour's neighbourhood.
            const wxImage image = icon.ConvertToImage();
            // A bitmap without an alpha channel counts as 0 and fails below. Of the 400 pixels
            // more than ten must be mostly opaque, which rules out an empty rendering.
            int opaque = 0;
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < 20; ++x) opaque += image.HasAlpha() && image.GetAlpha(x, y) > 128;
            EXPECT_GT(opaque, 10) << i;
        }
        EXPECT_FALSE(MakeProjectTreeIcon(7, 16).IsOk());
    });
}

// Each step clicks one box, waits until the event counter shows that the check arrived, and tests
// the result in the next step before clicking again. The steps build on each other, so their order
// matters.
TEST(ProjectTree, ChecksSetFlagsAndDisplayModes)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        // Static, so that the lambdas can share it without capturing a local of this function.
        static int events = 0;
        steps.Do("show the tree", [] {
            VexFrame &f = Frame();
            f.projectNotebook->SetSelection(0);
            // This handler is bound after the frame's own and therefore runs first. Without Skip
            // the frame would not see the check and no flag would change.
            f.projectTree->Bind(wxEVT_TREELIST_ITEM_CHECKED, [](wxTreeListEvent &e) {
                ++events;
                e.Skip();
            });
        });
        // Clicks where a check box is: on a switch row it toggles, on a
        // category row nothing happens.
        steps.Pause(300).Do("click a category row", [] {
            events = 0;
            Click(CheckBoxOf(FindRow("Model")));
        });
        // The pause gives a wrongly sent event time to arrive before its absence is tested.
        steps.Pause(300).Do("no check event", [] {
            EXPECT_EQ(events, 0);
            // A start value of 1 differs from both modes a check can set, so the change to 2 is
            // visible.
            Frame().meshDisplayMode = 1;
            Click(CheckBoxOf(FindRow("TEX mode")));
        });
        steps.WaitFor("TEX checked", [] { return events == 1; });
        steps.Pause(300).Do("textured display", [] {
            EXPECT_TRUE(viewFlags[5]);
            EXPECT_EQ(Frame().meshDisplayMode, 2);
            Click(CheckBoxOf(FindRow("TIN model")));
        });
        steps.WaitFor("TIN checked", [] { return events == 2; });
        // TIN was switched on while TEX is on, so the mode stays at 2 and does not become 3.
        steps.Pause(300).Do("TIN with TEX on keeps the level", [] {
            EXPECT_TRUE(viewFlags[4]);
            EXPECT_EQ(Frame().meshDisplayMode, 2);
            Click(CheckBoxOf(FindRow("TEX mode")));
        });
        steps.WaitFor("TEX unchecked", [] { return events == 3; });
        steps.Pause(300).Do("unchecking keeps the level", [] {
            EXPECT_FALSE(viewFlags[5]);
            EXPECT_EQ(Frame().meshDisplayMode, 2);
            Click(CheckBoxOf(FindRow("TIN model")));
        });
        steps.WaitFor("TIN unchecked", [] { return events == 4; });
        // The same click as before, now with TEX off, which is the case that selects mode 3.
        steps.Pause(300).Do("TIN with TEX off", [] { Click(CheckBoxOf(FindRow("TIN model"))); });
        steps.WaitFor("TIN checked again", [] { return events == 5; });
        steps.Pause(300).Do("vertex colours", [] {
            EXPECT_EQ(Frame().meshDisplayMode, 3);
            spectralMode = true;
            Click(CheckBoxOf(FindRow("Dense point")));
        });
        steps.WaitFor("spectral check", [] { return events == 6; });
        // The check event did arrive, but the flag was not changed and the box was set back from
        // it.
        steps.Pause(100).Do("springs back", [] {
            EXPECT_FALSE(viewFlags[3]);
            EXPECT_EQ(Frame().projectTree->GetCheckedState(FindRow("Dense point")), wxCHK_UNCHECKED);
            spectralMode = false;
            // Any non-null pointer will do as a running job, since the check handler only compares
            // it with null. It is cleared in the next step before anything else runs there.
            g_context->thread = reinterpret_cast<thread_t *>(1);
            Frame().meshDisplayMode = 1;
            Click(CheckBoxOf(FindRow("TEX mode")));
        });
        steps.WaitFor("check during a job", [] { return events == 7; });
        // In contrast to spectral mode the check is kept: flag and box are on, while the mode is
        // still 1 because the handler returned before choosing one.
        steps.Do("only the flag changes", [] {
            g_context->thread = nullptr;
            EXPECT_TRUE(viewFlags[5]);
            EXPECT_EQ(Frame().meshDisplayMode, 1);
            EXPECT_EQ(Frame().projectTree->GetCheckedState(FindRow("TEX mode")), wxCHK_CHECKED);
        });
    });
}

TEST(ProjectTree, FirstColumnWidthAndHoverHelp)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        // The first column follows the tree's width, never under 120 DIP.
        const auto resize = [](int width) {
            wxDataViewCtrl *view = Frame().projectTree->GetDataView();
            view->SetSize(width, 300);
            wxSizeEvent size(view->GetSize(), view->GetId());
            size.SetEventObject(view);
            view->ProcessWindowEvent(size);
        };
        // The 32 DIP are the column gap of 4 and the status column of 28 that OnTreeSize
        // subtracts.
        const auto expected = [] {
            wxDataViewCtrl *view = Frame().projectTree->GetDataView();
            return std::max(view->GetClientSize().x - view->FromDIP(32), view->FromDIP(120));
        };
        const auto width = [] { return Frame().projectTree->GetDataView()->GetColumn(0)->GetWidth(); };
        steps.Do("narrow", [resize] { resize(60); });
        steps.WaitFor("120 DIP", [width, expected] { return width() == expected(); });
        steps.Do("wide", [resize, expected] {
            // Confirms that the narrow case really reached the minimum, as comparing with
            // expected() alone would not show which branch applied.
            EXPECT_EQ(expected(), Frame().FromDIP(120));
            resize(500);
        });
        steps.WaitFor("follows the width", [width, expected] { return width() == expected(); });
        steps.Do("back in the pane", [expected] {
            EXPECT_GT(expected(), Frame().FromDIP(400));
            Frame().projectNotebook->SetSelection(0);
            // The earlier steps sized the view directly; the layout manager now gives it the
            // pane's size again, which the cell positions used below depend on.
            Frame().auiManager.Update();
            Frame().PopulateProjectTree();
        });
        // Sends a motion event at the middle of the cell and returns the tooltip it leaves. The
        // second argument picks the column: 0 for the label, 1 for the status.
        const auto hoverTip = [](const char *row, int column) {
            wxDataViewCtrl *view = Frame().projectTree->GetDataView();
            const wxDataViewItem item(FindRow(row).GetID());
            const wxRect cell = view->GetItemRect(item, view->GetColumn(column));
            wxMouseEvent motion(wxEVT_MOTION);
            motion.SetPosition(wxPoint(cell.x + cell.width / 2, cell.y + cell.height / 2));
            motion.SetEventObject(view->GetMainWindow());
            view->GetMainWindow()->ProcessWindowEvent(motion);
            return view->GetMainWindow()->GetToolTipText();
        };
        steps.Pause(300).Do("hover help", [hoverTip] {
            EXPECT_EQ(hoverTip("Dense point", 1), "Not generated");
            g_context->dpt_flow.isfinish = 1;
            // The hover help reads the tree's model and not the context, so the finished product
            // shows only after this refresh.
            Frame().PopulateProjectTree();
            EXPECT_EQ(hoverTip("Dense point", 1), "Available - use the checkbox to show or hide");
            // Moving from the status to the label must also remove the tip set just before.
            EXPECT_EQ(hoverTip("Dense point", 0), "");
            EXPECT_EQ(hoverTip("Line (", 1), "");
            g_context->dpt_flow.isfinish = 0;
        });
    });
}

}  // namespace
