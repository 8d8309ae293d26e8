// The main window's view commands: point size, camera-marker size, the
// camera reset, the display variants of the surface models and their popup,
// distance measuring from the palette, "Multiview" and the centre notebook's
// page change.
#include <algorithm>

#include <wx/aui/auibook.h>
#include <wx/menu.h>
#include <wx/progdlg.h>
#include <wx/ribbon/buttonbar.h>

#include <osgViewer/Viewer>

#include "frame/ribbon/ribbon_table.h"
#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "measure/image_view.h"
#include "shell/vex_app.h"
#include "view/canvas/model_view.h"
#include "view/manipulators/ortho_manipulator.h"
#include "view/palette/model_tool_panel.h"
#include "view/scene/frame_scene.h"
#include "view/selection/scene_selection.h"
#include "view/tools/tool_modes.h"

namespace {

// Taken at run time, so the ids differ from others handed out by wxNewId; the popup's items and
// the bindings must use these same variables.
const int ID_DISPLAY_FRAME = wxNewId();
const int ID_DISPLAY_FILL = wxNewId();
const int ID_DISPLAY_TEXTURE = wxNewId();

// A missing view counts as not picking. Callers that go on to use the view therefore test it
// themselves, while a true result proves that it exists.
bool Picking(const ModelView *view) { return view && IsPickingMode(view->toolMode); }

}  // namespace

// Needs the centre notebook and the ribbon's button ids to exist already. The popup is opened on
// the model view, and its menu events rise through the parent windows to these handlers.
void VexFrame::BindViewCommands()
{
    Bind(wxEVT_MENU, &VexFrame::OnDisplayFrame, this, ID_DISPLAY_FRAME);
    Bind(wxEVT_MENU, &VexFrame::OnDisplayFill, this, ID_DISPLAY_FILL);
    Bind(wxEVT_MENU, &VexFrame::OnDisplayTexture, this, ID_DISPLAY_TEXTURE);
    Bind(wxEVT_RIBBONBUTTONBAR_CLICKED, &VexFrame::OnMultiview, this, FrameIds().ribbonButton[kCmdMultiview]);
    centreNotebook->Bind(wxEVT_AUINOTEBOOK_PAGE_CHANGED, &VexFrame::OnCentrePageChanged, this);
}

void VexFrame::OnToolMeasureDistance()
{
    if (modelView) modelView->BeginDistanceMeasure();
}

// Does nothing while a picking tool is active, so the camera stays put under a running
// measurement.
void VexFrame::OnToolReset()
{
    if (!modelView || Picking(modelView) || !scene || !scene->viewer) return;
    osgViewer::Viewer *viewer = scene->viewer.get();
    // In these modes a new manipulator replaces the current one, so nothing of its panning or
    // zooming is carried over to the home position.
    if (viewFlags[6] || viewFlags[7] || viewFlags[8] || spectralMode) {
        osg::ref_ptr<OrthoManipulator> manipulator = new OrthoManipulator(viewer->getCamera());
        viewer->setCameraManipulator(manipulator, true);
    }
    viewer->home();
    if (modelView->IsRealised()) RequestRender();
}

void VexFrame::EnlargePoints()
{
    // Steps by one up to 16: from 16 the sum 17 is cut back to 16. The size is kept even without a
    // scene.
    pointSize = std::min(16.0f, pointSize + 1.0f);
    if (scene && scene->sceneLayers) {
        scene->sceneLayers->SetPointSize(2, pointSize);
        scene->sceneLayers->SetPointSize(3, pointSize);
    }
    if (modelView && modelView->IsRealised()) RequestRender();
}

void VexFrame::ShrinkPoints()
{
    // The lower end is 1, so repeated clicks can't reach a size of zero.
    pointSize = std::max(1.0f, pointSize - 1.0f);
    if (scene && scene->sceneLayers) {
        scene->sceneLayers->SetPointSize(2, pointSize);
        scene->sceneLayers->SetPointSize(3, pointSize);
    }
    if (modelView && modelView->IsRealised()) RequestRender();
}

void VexFrame::EnlargeCameraMarkers()
{
    // Layers 0 and 1 are emptied before the reload so that their contents are built afresh. With a
    // photo selected, the measurement geometry is built again after that.
    cameraMarkerScale *= 2.0;
    ClearSceneLayer(0);
    ClearSceneLayer(1);
    ReloadScene(false);
    if (sceneSelection.kind == kSelectPhoto) BuildMeasurementGeometry();
}

void VexFrame::ShrinkCameraMarkers()
{
    // Halving undoes one doubling exactly, as powers of two lose nothing in floating point: 1 to 2
    // and back to 1.
    cameraMarkerScale *= 0.5;
    ClearSceneLayer(0);
    ClearSceneLayer(1);
    ReloadScene(false);
    if (sceneSelection.kind == kSelectPhoto) BuildMeasurementGeometry();
}

void VexFrame::OnToolDisplayMode()
{
    if (!modelView || Picking(modelView)) return;
    wxMenu menu;
    const auto item = [&menu](int id, const wxString &label) {
        // The toolkit draws GTK menus itself: their items take the desktop
        // theme's colours.
        return menu.AppendRadioItem(id, label);
    };
    // Radio items appended in a row form one group, so checking one clears the others.
    wxMenuItem *frame = item(ID_DISPLAY_FRAME, _("Frame"));
    wxMenuItem *fill = item(ID_DISPLAY_FILL, _("Fill"));
    wxMenuItem *third = nullptr;
    // The third entry needs one of the two flags; when both are set, Texture wins, the same choice
    // that OnDisplayTexture makes.
    if (viewFlags[4] || viewFlags[5]) third = item(ID_DISPLAY_TEXTURE, viewFlags[5] ? _("Texture") : _("Vertex Color"));
    if (meshDisplayMode == 0)
        frame->Check();
    else if (meshDisplayMode == 1)
        fill->Check();
    else if (third)
        third->Check();
    // Below the palette's display button.
    const wxPoint at = toolPanel ? toolPanel->GetPosition() + toolPanel->GetMenuAnchor() : wxPoint(0, 0);
    // PopupMenu returns after the menu has closed, which lets the menu live on the stack.
    modelView->PopupMenu(&menu, at);
}

void VexFrame::OnDisplayFrame(wxCommandEvent &)
{
    meshDisplayMode = 0;
    ApplyMeshDisplayMode();
}

void VexFrame::OnDisplayFill(wxCommandEvent &)
{
    meshDisplayMode = 1;
    ApplyMeshDisplayMode();
}

void VexFrame::OnDisplayTexture(wxCommandEvent &)
{
    // Mode 2 is the texture and mode 3 the vertex colours; ApplyMeshDisplayMode treats them
    // differently.
    meshDisplayMode = viewFlags[5] ? 2 : 3;
    ApplyMeshDisplayMode();
}

void VexFrame::ApplyMeshDisplayMode()
{
    if (scene && scene->sceneLayers && g_context) {
        // At least one, because the progress dialogs need a range above zero even for a project
        // with no tiles.
        const int tiles = std::max(g_context->ntile, 1);
        if (viewFlags[4]) {
            wxProgressDialog progress(_("Progress"), meshDisplayMode == 3 ? _("Loading colored TIN...") : _("Loading TIN..."),
                                      tiles, this, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
            scene->sceneLayers->ImportTin(g_context, 8, progress, meshDisplayMode);
            scene->layerSwitch->setChildValue(scene->layerGroups[8].get(), true);
        }
        // Mode 3 is left to the TIN in layer 8, so layer 9 isn't imported again for it. The first
        // progress dialog is gone by now, as its block has ended.
        if (viewFlags[5] && meshDisplayMode != 3) {
            wxProgressDialog progress(_("Progress"), _("Loading TEX..."), tiles, this, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
            scene->sceneLayers->ImportTex(g_context, 9, progress, meshDisplayMode);
            scene->layerSwitch->setChildValue(scene->layerGroups[9].get(), true);
        }
    }
    if (modelView && modelView->IsRealised()) RequestRender();
}

void VexFrame::OnCentrePageChanged(wxAuiNotebookEvent &event)
{
    // Drawing is requested when the model page comes to the front; Skip then lets other handlers
    // see the page change.
    if (centreNotebook && centreNotebook->GetCurrentPage() == modelPage) RequestRender();
    event.Skip();
}

// Works as a switch: the measuring object's pointer is also the mode's sign, so a second click
// finds it set and ends the mode.
void VexFrame::OnMultiview(wxCommandEvent &)
{
    if (spectralMode) return;
    if (multiViewMeasure) {
        EndMultiViewMeasure();
        return;
    }
    if (!g_context) return;
    // The other tools are put back first; a true Picking already means that the view is not null.
    if (Picking(modelView)) modelView->SetSelectMode();
    if (imageView) imageView->SetToolMode(0);
    multiViewMeasure = new meas2d_t;
    meas2d_begin(multiViewMeasure, g_context);
    // Show changes just the pane's record; the layout follows with Update.
    auiManager.GetPane(neiborImagePanel).Show();
    auiManager.Update();
}
