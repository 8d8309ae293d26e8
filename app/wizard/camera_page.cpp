// The wizard's camera page: the camera modes, cameras from the metadata,
// from a camera file, and edited in the camera parameter dialog.
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/textctrl.h>
#include <wx/treelist.h>

#include "shell/theme/number_field.h"
#include "shell/vex_app.h"
#include "wizard/camera_assignment.h"
#include "wizard/camera_para_dialog.h"
#include "wizard/create_project_dialog.h"

// The leading colons in the body reach the free function; without them the member would be looked
// up instead. Lookup is called there only when there are fewer records than photos.
void CreateProjectDialogImp::AssignCameras(int mode)
{
    ::AssignCameras(g_context, cameraRecords_, metadata_, mode, [this](const exif_t &e) { return Lookup(e); });
}

void CreateProjectDialogImp::OnCameraModeChoice(wxCommandEvent &)
{
    // The position in the list is used as the CameraMode value, so the entries must keep the
    // enum's order.
    cameraMode_ = cameraModeChoice->GetSelection();
    AssignCameras(cameraMode_);
    RefreshCameraList();
}

void CreateProjectDialogImp::OnCameraFromExif(wxCommandEvent &)
{
    // Makes each record anew, even existing ones; the assignment then finds enough of them and
    // does not look them up again.
    cameraRecords_.resize(g_context->npht);
    for (int i = 0; i < g_context->npht; ++i)
        cameraRecords_[i] = Lookup(i < static_cast<int>(metadata_.size()) ? metadata_[i] : exif_t{});
    // A negative mode means none was chosen yet; the fallback is not stored.
    AssignCameras(cameraMode_ < 0 ? kOneCameraForAll : cameraMode_);
    RefreshCameraList();
}

int CreateProjectDialogImp::SelectedCameraIndex() const
{
    const wxTreeListItem item = cameraList->GetSelection();
    if (!item.IsOk()) return -1;
    long n = 0;
    // The first column shows the camera's number from 1, so "3" gives index 2. Text that is no
    // number or is out of range counts as no selection.
    if (!cameraList->GetItemText(item, 0).ToLong(&n) || n < 1 || n > g_context->ncam) return -1;
    return static_cast<int>(n - 1);
}

void CreateProjectDialogImp::OnCameraFromFile(wxCommandEvent &)
{
    const int index = SelectedCameraIndex();
    if (index < 0) return;
    wxFileDialog dialog(this, _("Choose camera"), wxEmptyString, wxEmptyString, CameraFileWildcard(), wxFD_OPEN);
    if (dialog.ShowModal() != wxID_OK) return;
    cam_t &cam = g_context->cam[index];
    // Works on a copy that also supplies what an SBA file leaves unset.
    cam_param_t nominal = cam.nominal;
    if (!ReadCameraFile(dialog.GetPath(), dialog.GetFilterIndex(), nominal)) return;
    cam.nominal = nominal;
    cam.calib = nominal;
    RefreshCameraList();  // the list shows what the camera now holds
}

void CreateProjectDialogImp::EditCamera(int index, bool checks)
{
    if (index < 0 || index >= g_context->ncam) return;
    CameraParaDialog dialog(this, wxID_ANY, _("Camera parameter"));
    if (checks) {
        for (int f = kFieldFx; f < kCameraFieldCount; ++f) VexaDialogs::AttachNumberValidator(dialog.fields[f], Finite);
        VexaDialogs::AttachNumberValidator(dialog.fields[kFieldPixel], Positive);
    }
    // The dialog edits this global copy, so it must be filled before ShowCamera reads it.
    // Cancelling leaves the context's camera as it was.
    g_camera_para = g_context->cam[index];
    dialog.ShowCamera();
    if (dialog.ShowModal() != wxID_OK) return;
    // Checked again because events run while the dialog is open and the camera list may have
    // shrunk.
    if (index >= g_context->ncam) return;
    g_context->cam[index].nominal = g_camera_para.nominal;
    RefreshCameraList();
}

void CreateProjectDialogImp::OnCameraEdit(wxCommandEvent &) { EditCamera(SelectedCameraIndex(), true); }

void CreateProjectDialogImp::OnCameraActivated(wxTreeListEvent &event)
{
    // The row's number is only parsed here; EditCamera rejects an index out of range.
    long n = 0;
    if (!cameraList->GetItemText(event.GetItem(), 0).ToLong(&n)) return;
    EditCamera(static_cast<int>(n - 1), false);
}
