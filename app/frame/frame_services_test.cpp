// Services of the main window to its panels and views, on the panels built so
// far: refreshes, the engine reset, product layers, tool panes and the
// coordinate texts.
#include <gtest/gtest.h>
#include <wx/aui/auibook.h>
#include <wx/propgrid/propgrid.h>

#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "view/selection/scene_selection.h"

namespace {

using namespace varelto::gui_test;

bool DenseChecked()
{
    wxTreeListCtrl *tree = Frame().projectTree;
    for (wxTreeListItem item = tree->GetFirstItem(); item.IsOk(); item = tree->GetNextItem(item))
        if (tree->GetItemText(item, 0) == "Dense point") return tree->GetCheckedState(item) == wxCHK_CHECKED;
    ADD_FAILURE() << "no dense row";
    return false;
}

int32_t ThreadCallback(vexa_prog_t *, void *) { return 0; }
int32_t ProductCallback(vexa_prog_t *, void *) { return 0; }

TEST(FrameServices, RefreshesResetsAndPanes)
{
    ExpectScenarioStep([] {
        VexFrame &f = Frame();
        // Refreshing the project views brings tree and grid up to date.
        viewFlags[3] = true;
        sceneSelection.kind = kSelectLine;
        f.RefreshProjectViews(false);
        EXPECT_TRUE(DenseChecked());
        EXPECT_EQ(f.typeRow->GetValueAsString(), "Line");
        // With the view reset: the grid shows the selection it had, the tree the defaults.
        f.RefreshProjectViews(true);
        EXPECT_FALSE(DenseChecked());
        EXPECT_FALSE(viewFlags[3]);
        EXPECT_EQ(sceneSelection.kind, kSelectNone);
        sceneSelection.kind = kSelectPile;
        f.RefreshAfterEdit();
        EXPECT_EQ(f.typeRow->GetValueAsString(), "Pile");
        sceneSelection.Clear();

        // The engine reset keeps the four callback slots.
        g_context->thread_cb = ThreadCallback;
        g_context->thread_handler = &f;
        g_context->prd_thread_cb = ProductCallback;
        g_context->prd_thread_handler = g_context;
        wpt_t point{};
        ASSERT_GT(vexa_insert_wpt(g_context, &point), 0);
        VexFrame::ResetEngineContext(g_context);
        EXPECT_EQ(g_context->nwpt, 0);
        EXPECT_EQ(g_context->thread_cb, &ThreadCallback);
        EXPECT_EQ(g_context->thread_handler, &f);
        EXPECT_EQ(g_context->prd_thread_cb, &ProductCallback);
        EXPECT_EQ(g_context->prd_thread_handler, g_context);

        // Product kinds and their layers; other kinds change nothing.
        const int layers[] = {3, 8, 9, 4, 5, 6};
        for (int kind = 0; kind < 6; ++kind) EXPECT_EQ(VexFrame::ProductLayer(kind), layers[kind]);
        for (int kind : {-1, 6, 7}) EXPECT_EQ(VexFrame::ProductLayer(kind), -1);
        f.UnloadProductLayer(6);

        // Tool panes: shown outside spectral mode only; the multi-view pane
        // hides even without a measurement.
        f.ShowMeasurePanelFor(6, 0, 0);
        EXPECT_TRUE(f.auiManager.GetPane(f.measurePanel).IsShown());
        f.HideMeasurePanel();
        spectralMode = true;
        f.ShowMeasurePanelFor(6, 0, 0);
        f.ShowPileMeasurePanelFor(0);
        EXPECT_FALSE(f.auiManager.GetPane(f.measurePanel).IsShown());
        EXPECT_FALSE(f.auiManager.GetPane(f.measurePilePanel).IsShown());
        spectralMode = false;
        f.auiManager.GetPane(f.neiborImagePanel).Show();
        f.auiManager.Update();
        f.EndMultiViewMeasure();
        EXPECT_FALSE(f.auiManager.GetPane(f.neiborImagePanel).IsShown());

        // A profile drawing shows dense points (bit 0) and the DSM (bit 1) on the model page.
        f.BeginProfileDrawing(1);
        EXPECT_TRUE(viewFlags[3]);
        EXPECT_FALSE(viewFlags[6]);
        EXPECT_TRUE(DenseChecked());
        EXPECT_EQ(f.centreNotebook->GetSelection(), 0);
        f.BeginProfileDrawing(2);
        EXPECT_TRUE(viewFlags[6]);
        f.ResetView();
    });
}

TEST(FrameServices, CoordinateTexts)
{
    ExpectScenarioStep([] {
        VexFrame &f = Frame();
        const struct {
            bool scene;
            double x, y, z;
            const char *text;
        } cases[] = {
            {false, 1.005, -2, 0, "X: 1.00    Y: -2.00"},
            {false, 1234.567, 0.125, 0, "X: 1234.57    Y: 0.12"},
            {true, 1.0, 2.0, 3.0, "X: 1.000    Y: 2.000    Z: 3.000"},
            {true, 500123.4567, -0.0004, 12.3456, "X: 500123.457    Y: -0.000    Z: 12.346"},
        };
        for (const auto &c : cases) {
            if (c.scene)
                f.ShowSceneCoordinates(c.x, c.y, c.z);
            else
                f.ShowImageCoordinates(c.x, c.y);
            EXPECT_EQ(f.statusView->ShownCoordinateText(), c.text);
        }
        double x = 0, y = 0;
        wxString label;
        EXPECT_EQ(f.GetMeasureObject(1, &x, &y, &label), -1);
    });
}

}  // namespace
