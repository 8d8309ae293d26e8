/*
 * Edits one camera through the global g_camera_para, which the caller fills before calling
 * ShowCamera and reads back after OK. Typing in a parameter field writes to that global at once,
 * through OnParameterText, so the fields are a view of it and not a second store. Unit changes and
 * imports end in ShowCamera, which redraws everything from the global. Cancel does not restore it;
 * the caller simply does not take the values over.
 */
#include "wizard/camera_para_dialog.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/projection_text.h"
#include "wizard/camera_assignment.h"

// The working copy shared by the dialog and its caller, so two such dialogs cannot be open on
// different cameras at once.
cam_t g_camera_para;

// Only builds the controls; the parameter fields stay empty until ShowCamera is called.
CameraParaDialog::CameraParaDialog(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                                   const wxSize &size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    auto *top = new wxBoxSizer(wxVERTICAL);
    auto *nameRow = new wxBoxSizer(wxHORIZONTAL);
    nameRow->Add(new wxStaticText(this, wxID_ANY, _("Name")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    nameField = new wxTextCtrl(this, wxID_ANY);
    nameRow->Add(nameField, 1, wxALL, 5);
    top->Add(nameRow, 0, wxEXPAND);

    // Four columns hold two pairs of label and control per row, so pixel size and unit share the
    // first row.
    auto *grid = new wxFlexGridSizer(4, 5, 5);
    auto addField = [&](int field, const wxString &label) {
        grid->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
        fields[field] = new wxTextCtrl(this, wxID_ANY);
        grid->Add(fields[field], 0, wxEXPAND);
        // All parameter fields share one handler, which finds the field by comparing the event's
        // sender.
        fields[field]->Bind(wxEVT_TEXT, &CameraParaDialog::OnParameterText, this);
    };
    addField(kFieldPixel, _("Pixel"));
    grid->Add(new wxStaticText(this, wxID_ANY, _("Unit")), 0, wxALIGN_CENTER_VERTICAL);
    // The index in this list is the unit number handed to CameraFieldText and StoreCameraField, so
    // the order must match what they expect.
    const wxString units[] = {_("mm"), _("pixel"), _("normal")};
    unitChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, units);
    grid->Add(unitChoice, 0, wxEXPAND);
    unitChoice->Bind(wxEVT_CHOICE, &CameraParaDialog::OnUnitChoice, this);
    // Indexed by field number. The first slot is empty because the pixel field was added above and
    // the loop starts at kFieldFx.
    const char *labels[] = {nullptr, "Fx", "Fy", "Cx", "Cy", "K1", "K2", "K3", "K4", "P1", "P2"};
    for (int f = kFieldFx; f < kCameraFieldCount; ++f) addField(f, wxGetTranslation(labels[f]));
    grid->Add(new wxStaticText(this, wxID_ANY, _("Model")), 0, wxALIGN_CENTER_VERTICAL);
    // The index is stored as the camera's type: 0 is the pin hole model, 1 fisheye, as
    // CameraLookup sets it.
    const wxString models[] = {_("Pin Hole"), _("Fisheye")};
    modelChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, models);
    grid->Add(modelChoice, 0, wxEXPAND);
    modelChoice->Bind(wxEVT_CHOICE, &CameraParaDialog::OnModelChoice, this);
    top->Add(grid, 0, wxEXPAND | wxALL, 5);
    top->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);

    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    importButton = new wxButton(this, wxID_ANY, _("Import"));
    importButton->Bind(wxEVT_BUTTON, &CameraParaDialog::OnImport, this);
    buttons->Add(importButton, 0, wxALL, 5);
    buttons->AddStretchSpacer();
    // The standard ids let wxDialog close itself without handlers here; OK also runs the
    // validators a caller attached.
    buttons->Add(new wxButton(this, wxID_OK, _("OK")), 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, _("Cancel")), 0, wxALL, 5);
    top->Add(buttons, 0, wxEXPAND);
    SetSizerAndFit(top);
    Centre();
}

CameraParaDialog::~CameraParaDialog() = default;

void CameraParaDialog::ShowCamera()
{
    const int unit = unitChoice->GetSelection();
    // ChangeValue sends no text event. With SetValue each stored parameter would be replaced by
    // its displayed, possibly rounded text.
    for (int f = kFieldFx; f < kCameraFieldCount; ++f)
        fields[f]->ChangeValue(CameraFieldText(g_camera_para.nominal, f, unit));
    // A real change: the stored pixel size becomes that of its text.
    fields[kFieldPixel]->SetValue(CameraFieldText(g_camera_para.nominal, kFieldPixel, unit));
    nameField->ChangeValue(wxString::FromUTF8(g_camera_para.name));
    modelChoice->SetSelection(g_camera_para.nominal.type);
}

void CameraParaDialog::OnParameterText(wxCommandEvent &event)
{
    // Only the field that sent the event is stored, so the others keep their full precision.
    for (int f = 0; f < kCameraFieldCount; ++f) {
        if (event.GetEventObject() != fields[f]) continue;
        const double v = LeadingNumber(fields[f]->GetValue().utf8_str());
        StoreCameraField(g_camera_para.nominal, f, unitChoice->GetSelection(), v);
        return;
    }
}

// The parameters are shown again in the new unit from the stored values, not converted from the
// text on screen.
void CameraParaDialog::OnUnitChoice(wxCommandEvent &) { ShowCamera(); }

void CameraParaDialog::OnModelChoice(wxCommandEvent &)
{
    // Without the lower bound, a selection of -1 would become 255 in the 8-bit type.
    g_camera_para.nominal.type = static_cast<uint8_t>(std::max(0, modelChoice->GetSelection()));
}

void CameraParaDialog::OnImport(wxCommandEvent &)
{
    wxFileDialog dialog(this, _("Choose camera"), wxEmptyString, wxEmptyString, CameraFileWildcard(), wxFD_OPEN);
    if (dialog.ShowModal() != wxID_OK) return;
    // Reads into a copy, so a file that fails leaves both the working camera and the display
    // unchanged.
    cam_param_t nominal = g_camera_para.nominal;
    if (!ReadCameraFile(dialog.GetPath(), dialog.GetFilterIndex(), nominal)) return;
    g_camera_para.nominal = nominal;
    ShowCamera();
}
