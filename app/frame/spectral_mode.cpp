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

namespace {

// The scene layer that shows band maps.
constexpr int kSpectralLayer = 20;

bool JobRuns() { return g_context && vexa_thread_finish(g_context); }

}  // namespace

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

    std::copy(std::begin(viewFlags), std::end(viewFlags), spectralSavedFlags);
    spectralSavedPage = centreNotebook->GetSelection();
    spectralSaved = true;

    ndvi_destroy(&ndvi);
    ndvi_init(&ndvi);
    ndviCurrentLayer = -1;
    bandMaps->RefreshAll();

    auiManager.GetPane(ndviPanel).Show(true);
    centreNotebook->SetSelection(0);
    auiManager.Update();
    std::fill(std::begin(viewFlags), std::end(viewFlags), false);
    spectralMode = true;
    for (wxWindow *pane : {measurePanel, measurePilePanel, neiborImagePanel}) auiManager.GetPane(pane).Hide();
    auiManager.Update();
    ReloadScene(true);
    PopulateProjectTree();
}

void VexFrame::ExitSpectralMode()
{
    if (!spectralMode || JobRuns()) return;
    modelView->SetSelectMode();
    auiManager.GetPane(ndviPanel).Hide();
    if (spectralSaved)
        std::copy(std::begin(spectralSavedFlags), std::end(spectralSavedFlags), viewFlags);
    else
        std::fill(std::begin(viewFlags), std::end(viewFlags), false);
    spectralMode = false;
    ClearSceneLayer(kSpectralLayer);

    ndvi_destroy(&ndvi);
    ndvi_init(&ndvi);
    ndviCurrentLayer = -1;
    bandMaps->RefreshAll();

    ReloadScene(true);
    if (spectralSaved) {
        if (spectralSavedPage >= 0) centreNotebook->SetSelection(spectralSavedPage);
        spectralSaved = false;
        spectralSavedPage = -1;
    }
    auiManager.Update();
    PopulateProjectTree();
    RequestRender();
}

void VexFrame::ShowSpectralLayer(int index)
{
    if (index < 0 || index >= ndvi.nlayer) return;
    ndviCurrentLayer = index;
    RequestRender();
}

void VexFrame::ShowSpectralMap() { RequestRender(); }

// ---- Services --------------------------------------------------------------

ndvi_t *MainBandWorkspace() { return g_mainFrame ? &g_mainFrame->ndvi : nullptr; }

int MainSpectralLayer() { return g_mainFrame ? g_mainFrame->ndviCurrentLayer : -1; }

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
