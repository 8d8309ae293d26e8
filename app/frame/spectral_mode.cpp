// Multispectral mode of the main window: entering and leaving it with a fresh
// band-map workspace, the multispectral pane, and the layer shown.
#include <algorithm>
#include <iterator>

#include <wx/aui/auibook.h>

#include "dialogs/band_maps/ndvi_panel.h"
#include "frame/frame_services.h"
#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "measure/image_view.h"
#include "measure/measure_panel.h"
#include "shell/vex_app.h"
#include "view/canvas/model_view.h"
#include "view/palette/model_tool_panel.h"
#include "view/spectral/spectral_view.h"

namespace {

// The scene layer that shows band maps.
constexpr int kSpectralLayer = 20;

// vexa_thread_finish gives nonzero while a job is still running; OnClose reads it the same way
// before it warns that a thread is running. With no context there is no job.
bool JobRuns() { return g_context && vexa_thread_finish(g_context); }

}  // namespace

// When the mode is already on, this just brings the multispectral pane back. A running job or a
// refusal at the save question ends the call before the view or the workspace is touched.
void VexFrame::EnterSpectralMode()
{
    if (spectralMode) {
        auiManager.GetPane(ndviPanel).Show(true);
        auiManager.Update();
        return;
    }
    if (JobRuns() || !measure->QuerySaveChanges()) return;
    modelView->SetSelectMode();
    imageView->SetToolMode(0);
    measure->Clear();
    EndMultiViewMeasure();

    // Taken before the page, the view flags and the mode flag change below, because
    // ExitSpectralMode restores the view from it.
    spectralSavedView = SaveSpectralView(scene, viewFlags, spectralMode, centreNotebook->GetSelection());

    // Destroy and init go together so that ndvi is left initialised for the next destroy. The
    // panel is refreshed last, when the workspace is empty and -1 says that no layer is current.
    ndvi_destroy(&ndvi);
    ndvi_init(&ndvi);
    ndviCurrentLayer = -1;
    bandMaps->RefreshAll();

    auiManager.GetPane(ndviPanel).Show(true);
    centreNotebook->SetSelection(0);
    auiManager.Update();
    std::fill(std::begin(viewFlags), std::end(viewFlags), false);
    spectralMode = true;
    spectralHiddenPanes = 0;
    int bit = 0;
    for (wxWindow *pane : {measurePanel, measurePilePanel, neiborImagePanel}) {
        wxAuiPaneInfo &info = auiManager.GetPane(pane);
        // One bit per pane in list order: 1, 2 and 4. With the first and third panes shown the
        // mask becomes 1 | 4 = 5, and ExitSpectralMode reopens those two.
        if (info.IsOk() && info.IsShown()) spectralHiddenPanes |= 1u << bit;
        info.Hide();
        ++bit;
    }
    auiManager.Update();
    ReloadScene(true);
    if (toolPanel) toolPanel->RebuildButtons(true);
    PopulateProjectTree();
}

void VexFrame::ExitSpectralMode()
{
    if (!spectralMode || JobRuns()) return;
    modelView->SetSelectMode();
    auiManager.GetPane(ndviPanel).Hide();
    if (spectralSavedView)
        std::copy(SavedViewFlags(*spectralSavedView), SavedViewFlags(*spectralSavedView) + 16, viewFlags);
    else
        std::fill(std::begin(viewFlags), std::end(viewFlags), false);
    spectralMode = false;
    ClearSceneLayer(kSpectralLayer);

    ndvi_destroy(&ndvi);
    ndvi_init(&ndvi);
    ndviCurrentLayer = -1;
    bandMaps->RefreshAll();

    ReloadScene(true);
    if (toolPanel) toolPanel->RebuildButtons(false);
    if (spectralSavedView) {
        const int page = SavedNotebookPage(*spectralSavedView);
        // The notebook reports -1 when no page is selected; cast to size_t that would be a huge
        // index, so the page is then left alone.
        if (page >= 0) centreNotebook->SetSelection(static_cast<size_t>(page));
        // The layout is updated first so that the canvas size read next fits the restored page.
        // The lower bound of 1 keeps zero sizes out of the restore.
        auiManager.Update();
        const wxSize size = modelView->GetClientSize();
        RestoreSpectralView(scene, *spectralSavedView, std::max(size.x, 1), std::max(size.y, 1));
        spectralSavedView.reset();
    }
    // The panes hidden on the way in come back.
    int bit = 0;
    for (wxWindow *pane : {measurePanel, measurePilePanel, neiborImagePanel}) {
        // The list must keep the order used in EnterSpectralMode, since the bit alone identifies
        // the pane. The bit is tested first and then advanced.
        if (spectralHiddenPanes & (1u << bit++)) auiManager.GetPane(pane).Show(true);
    }
    spectralHiddenPanes = 0;
    auiManager.Update();
    PopulateProjectTree();
    RequestRender();
}

void VexFrame::ShowSpectralLayer(int index)
{
    if (index < 0 || index >= ndvi.nlayer || !ndvi.layers[index]) return;
    ndviCurrentLayer = index;
    DrawSpectralLayer(scene, *ndvi.layers[index]);
    RequestRender();
}

void VexFrame::ShowSpectralMap()
{
    DrawSpectralMap(scene, ndvi);
    RequestRender();
}

void VexFrame::ShowSpectralMask()
{
    DrawSpectralMask(scene, ndvi);
    RequestRender();
}

void VexFrame::MagicStickAt(double x, double y, bool newSelection)
{
    // Rejects -1, the value set on entering and leaving the mode, so the stick works once
    // ShowSpectralLayer has chosen a layer.
    if (ndviCurrentLayer < 0 || ndviCurrentLayer >= ndvi.nlayer) return;
    const double xy[2] = {x, y};
    ndvi_mask_magicstick(&ndvi, ndvi.layers[ndviCurrentLayer], xy, spectralTools.magicThreshold, newSelection ? 1 : 0);
    ShowSpectralMask();
}

// ---- Services --------------------------------------------------------------

ndvi_t *MainBandWorkspace() { return g_mainFrame ? &g_mainFrame->ndvi : nullptr; }

int MainSpectralLayer() { return g_mainFrame ? g_mainFrame->ndviCurrentLayer : -1; }

SpectralToolSettings *MainSpectralTools() { return g_mainFrame ? &g_mainFrame->spectralTools : nullptr; }

void EnterMainSpectralMode()
{
    if (g_mainFrame) g_mainFrame->EnterSpectralMode();
}

void ExitMainSpectralMode()
{
    if (g_mainFrame) g_mainFrame->ExitSpectralMode();
}

void ShowMainSpectralLayer(int index)
{
    if (g_mainFrame) g_mainFrame->ShowSpectralLayer(index);
}

void ShowMainSpectralMap()
{
    if (g_mainFrame) g_mainFrame->ShowSpectralMap();
}

void ShowMainSpectralMask()
{
    if (g_mainFrame) g_mainFrame->ShowSpectralMask();
}

void MainMagicStickAt(double x, double y, bool newSelection)
{
    if (g_mainFrame) g_mainFrame->MagicStickAt(x, y, newSelection);
}
