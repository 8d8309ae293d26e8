// The list panels' grid: its selection walk, columns, palette and the flags
// that mark its own row changes.
#include <algorithm>

#include <gtest/gtest.h>
#include <wx/frame.h>

#include "frame/vex_frame.h"
#include "shell/grid/dark_grid.h"
#include "shell/palette.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"
#include "testing/screen_pixels.h"

namespace {

using namespace varelto::gui_test;
namespace pal = varelto::palette;

// A shown frame with a filled grid of three columns, set up as the panels do.
struct GridFrame {
    wxFrame *frame;
    // Owned by the frame as its child, so only the frame is destroyed.
    DarkGrid *grid;
    GridFrame()
    {
        // The parent is the running program's main window, so a GridFrame can only be built inside
        // a step.
        frame = new wxFrame(g_mainFrame, wxID_ANY, "grid", wxPoint(40, 40), wxSize(400, 400));
        grid = new DarkGrid(frame, wxID_ANY);
        grid->AddColumn(0, "Name", 0, 120);
        grid->AddColumn(1, "Length", 1, 100);
        // 7 is neither 0 nor 1, so this column is centred; width 0 hides it.
        grid->AddColumn(2, "Kind", 7, 0);
        // The colours passed here and on the next line are ignored in favour of the palette.
        grid->SetBackgroundColour(*wxLIGHT_GREY);
        grid->SetLightTextColours(*wxBLACK);
        for (int i = 0; i < 10; ++i) grid->InsertRow(i, wxString::Format("Line %d", i));
        frame->Show();
    }
    ~GridFrame() { frame->Destroy(); }
};

TEST(DarkGrid, WalksTheSelectionInItsOrder)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("walk", [] {
            GridFrame f;
            DarkGrid *g = f.grid;
            EXPECT_EQ(g->GetFirstSelectedRow(), -1);
            g->SelectRow(5);
            // The second argument adds to the selection; without it SelectRow replaces what was
            // selected.
            g->SelectRow(2, true);
            g->SelectRow(9, true);
            ASSERT_EQ(g->GetSelectedRows().size(), 3u);
            auto walk = [g] {
                std::vector<int> walked;
                // The limit of 5 stops the loop if the walk ever ran in a circle; no selection
                // here has more than three rows.
                for (int row = g->GetFirstSelectedRow(); row != -1 && walked.size() < 5;
                     row = g->GetNextSelectedRow(row))
                    walked.push_back(row);
                return walked;
            };
            // The toolkit's own list would read 2, 5, 9.
            EXPECT_EQ(walk(), (std::vector<int>{5, 2, 9}));
            // Rows follow inserts and deletes; a row selected again moves last.
            g->InsertRow(0, "top");
            // Rows 5, 2 and 9 all lie below the insert at 0, so each number grows by one and the
            // order stays.
            EXPECT_EQ(walk(), (std::vector<int>{6, 3, 10}));
            g->DeleteRow(0);
            g->DeselectRow(2);
            // The delete brings back {5, 2, 9}, and deselecting 2 leaves the other two in place.
            EXPECT_EQ(walk(), (std::vector<int>{5, 9}));
            g->SelectRow(2, true);
            EXPECT_EQ(walk(), (std::vector<int>{5, 9, 2}));
            g->SelectRow(7);
            // Selecting without adding drops the three earlier rows from the remembered order too.
            EXPECT_EQ(walk(), (std::vector<int>{7}));
            // Row 3 is not selected, so the walk has no place to continue from.
            EXPECT_EQ(g->GetNextSelectedRow(3), -1);

            // Declared after f, so it is destroyed first and detaches itself from the frame. It
            // has no rows, which takes the early return in ClearRows.
            DarkGrid empty(f.frame, wxID_ANY);
            empty.ClearRows();
            EXPECT_EQ(empty.GetNumberRows(), 0);
            g->ClearRows();
            EXPECT_EQ(g->GetNumberRows(), 0);
            // Clearing removes rows only; the columns set up earlier remain.
            EXPECT_EQ(g->GetNumberCols(), 3);
        });
    });
}

TEST(DarkGrid, ColumnsAndPalette)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        // The steps copy the shared pointer, so they all see the frame that the first step builds
        // and the last one frees.
        auto f = std::make_shared<std::unique_ptr<GridFrame>>();
        steps.Do("build", [f] { *f = std::make_unique<GridFrame>(); })
            .Pause(300)
            .Do("check", [f] {
                DarkGrid *g = (*f)->grid;
                const struct {
                    int col, horizontal;
                } aligns[] = {{0, wxALIGN_LEFT}, {1, wxALIGN_RIGHT}, {2, wxALIGN_CENTRE}};
                for (const auto &a : aligns) {
                    int h = 0, v = 0;
                    g->GetCellAlignment(0, a.col, &h, &v);
                    EXPECT_EQ(h, a.horizontal) << a.col;
                    EXPECT_EQ(v, wxALIGN_CENTRE) << a.col;
                }
                int h = 0, v = 0;
                // One label alignment serves the whole grid, so labels are left-aligned even over
                // the right-aligned column.
                g->GetColLabelAlignment(&h, &v);
                EXPECT_EQ(h, wxALIGN_LEFT);
                EXPECT_EQ(g->GetColSize(0), g->FromDIP(120));
                EXPECT_EQ(g->GetCellValue(3, 0), "Line 3");
                EXPECT_FALSE(g->IsEditable());

                // Asks for red and gets true, yet the colours read back are the palette's.
                EXPECT_TRUE(g->SetBackgroundColour(*wxRED));
                EXPECT_EQ(g->GetBackgroundColour(), pal::kBackground.colour());
                EXPECT_EQ(g->GetDefaultCellBackgroundColour(), pal::kBackground.colour());
                EXPECT_EQ(g->GetColGridLinePen(1).GetStyle(), wxPENSTYLE_TRANSPARENT);
                EXPECT_EQ(g->GetRowGridLinePen(1).GetColour(), pal::kBorder.colour());
                g->Refresh();
            })
            .Pause(300)
            .Do("pixels", [f] {
                DarkGrid *g = (*f)->grid;
                // On the screen: row lines in the border colour, none between
                // columns, dark cells and empty area.
                const ScreenShot shot = ScreenShot::Grab();
                shot.Save("dark_grid");
                const wxRect area = ScreenClientRect(g->GetGridWindow());
                // The height of the ten filled rows, 280 pixels at a row size of 28.
                const int rows = 10 * g->GetDefaultRowSize();
                // Written out as numbers, so it has to follow pal::kBorder if that changes.
                const Rgb border{49, 58, 70};
                // A one-pixel column through the first column's cells crosses every row line.
                EXPECT_GE(shot.Count(area.x + g->GetColSize(0) / 2, area.y, 1, rows, border), 9);
                // Around the edge between the first two columns only those crossings.
                EXPECT_LT(shot.Count(area.x + g->GetColSize(0) - 2, area.y, 4, rows, border), 4 * 12);
                // More than half of the grid window has to show this colour, cells and empty area
                // together.
                EXPECT_GT(shot.Count(area.x, area.y, area.width, area.height, Rgb{30, 35, 43}),
                          area.width * area.height / 2);
                f->reset();
            });
    });
}

TEST(DarkGrid, SelectionHandlerSeesItsOwnRowChanges)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("insert and delete", [] {
            GridFrame f;
            DarkGrid *g = f.grid;
            // Both handlers below write to this one list, so it covers cursor moves and selection
            // changes alike.
            std::vector<std::string> seen;
            auto record = [g, &seen](wxGridEvent &event) {
                seen.push_back(g->IsInsertingRows() ? "inserting" : g->IsDeletingRows() ? "deleting" : "user");
                event.Skip();
            };
            g->Bind(wxEVT_GRID_SELECT_CELL, record);
            g->Bind(wxEVT_GRID_RANGE_SELECTED, [g, &seen](wxGridRangeSelectEvent &event) {
                seen.push_back(g->IsInsertingRows() ? "inserting" : g->IsDeletingRows() ? "deleting" : "user");
                // Skipping lets the grid's own handler, bound earlier, update the selection order.
                event.Skip();
            });
            EXPECT_FALSE(g->IsInsertingRows());
            EXPECT_FALSE(g->IsDeletingRows());
            g->SetGridCursor(9, 0);
            g->SelectRow(9);
            // Forgets the events of the two calls above, which count as "user".
            seen.clear();
            g->DeleteRow(9);
            // Deleting the selected row at the cursor moves the selection.
            ASSERT_FALSE(seen.empty());
            // The loop would pass on an empty list, hence the check before it.
            for (const auto &s : seen) EXPECT_EQ(s, "deleting");
            const int cursor = g->GetGridCursorRow();
            ASSERT_GE(cursor, 0);
            seen.clear();
            g->InsertRow(cursor + 1, "after the cursor");
            // The new row lies below the cursor, so InsertRow neither moves the cursor nor sends
            // an event.
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(g->GetGridCursorRow(), cursor);
            // A row inserted above moves the cursor with its row.
            g->InsertRow(0, "new");
            // Exactly one event, whether InsertRow moved the cursor itself or only reported the
            // toolkit's move.
            EXPECT_EQ(seen, std::vector<std::string>{"inserting"});
            EXPECT_EQ(g->GetGridCursorRow(), cursor + 1);
            EXPECT_FALSE(g->IsDeletingRows());
            EXPECT_FALSE(g->IsInsertingRows());
            EXPECT_EQ(g->GetCellValue(0, 0), "new");
        });
    });
}

}  // namespace
