// The wizard's camera parameter dialog: the interior orientation of one
// camera in a unit the user picks, edited in place in g_camera_para.
#pragma once

#include <wx/dialog.h>

#include <vexa.h>

#include "wizard/camera_units.h"

class wxButton;
class wxChoice;
class wxTextCtrl;

// The one camera record the dialog edits; the opener fills it before
// ShowCamera and reads it after OK.
extern cam_t g_camera_para;

class CameraParaDialog : public wxDialog {
public:
    CameraParaDialog(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos = wxDefaultPosition,
                     const wxSize &size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE);
    ~CameraParaDialog() override;

    // Fills every field from g_camera_para in the unit chosen.
    void ShowCamera();

    wxTextCtrl *nameField = nullptr;
    wxChoice *unitChoice = nullptr;
    wxChoice *modelChoice = nullptr;
    wxTextCtrl *fields[kCameraFieldCount] = {};  // by CameraField; kFieldPixel is "Pixel"
    wxButton *importButton = nullptr;

private:
    void OnParameterText(wxCommandEvent &event);
    void OnUnitChoice(wxCommandEvent &event);
    void OnModelChoice(wxCommandEvent &event);
    void OnImport(wxCommandEvent &event);
};
