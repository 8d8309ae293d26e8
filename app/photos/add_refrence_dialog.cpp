/*
 * Builds the control point dialog and converts its three control coordinates between project and
 * geographic form. The text fields are the only store: the caller fills them, a change of CoordSys
 * rewrites them in place, and ReadControlCoordinates parses them again after OK. The selection of
 * coordSysChoice therefore decides what the three numbers mean, and it must be set in step with
 * them.
 */
#include "photos/add_refrence_dialog.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/dialog_fields.h"
#include "photos/control_point_rows.h"
#include "photos/geographic_conversion.h"
#include "shell/dark_caption.h"
#include "shell/theme/number_field.h"
#include "shell/vex_app.h"

wxBEGIN_EVENT_TABLE(AddRefrenceDlg, wxDialog)
wxEND_EVENT_TABLE()

namespace {

const wxColour kLabel(192, 192, 192);
const wxColour kBackground(64, 64, 64);

// The label belongs to its parent window, so callers need not delete it. A minWidth of zero or
// less leaves the natural width.
wxStaticText *Label(wxWindow *parent, const wxString &text, int minWidth = -1)
{
    auto *label = new wxStaticText(parent, wxID_ANY, text);
    label->SetForegroundColour(kLabel);
    if (minWidth > 0) label->SetMinSize(wxSize(minWidth, -1));
    return label;
}

}  // namespace

AddRefrenceDlg::AddRefrenceDlg(wxWindow *parent, wxWindowID, const wxPoint &)
    : wxDialog(parent, wxID_ANY, _("Control Points"), wxDefaultPosition, wxDefaultSize, 0)
{
    SetBackgroundColour(kBackground);
    // The dialog is created with style 0, without a native title bar; this caption takes its place
    // at the top.
    auto *caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(300, 32));

    auto *objectBox = new wxStaticBoxSizer(wxVERTICAL, this, _("Object Point Information"));
    auto *objectGrid = new wxFlexGridSizer(2, 5, 20);
    // The controls are made children of the static box, not of the dialog, as wxWidgets advises
    // for a static box sizer.
    wxWindow *ob = objectBox->GetStaticBox();
    // Two empty labels fill the first row of the two-column grid. Both grids then have six rows,
    // with X, Y and Z in the last three.
    objectGrid->Add(Label(ob, wxEmptyString));
    objectGrid->Add(Label(ob, wxEmptyString));
    idField = new wxTextCtrl(ob, wxID_ANY);
    idField->Enable(false);
    codeField = new wxTextCtrl(ob, wxID_ANY);
    pointX = new wxTextCtrl(ob, wxID_ANY);
    pointY = new wxTextCtrl(ob, wxID_ANY);
    pointZ = new wxTextCtrl(ob, wxID_ANY);
    // wxTRANSLATE only marks a text for the catalogue; the lookup happens in the loop below
    // through wxGetTranslation.
    const std::pair<const char *, wxTextCtrl *> objectRows[] = {{wxTRANSLATE("ID"), idField},
                                                                {wxTRANSLATE("Code"), codeField},
                                                                {"X", pointX},
                                                                {"Y", pointY},
                                                                {"Z", pointZ}};
    for (const auto &[text, field] : objectRows) {
        // One label of 50 pixels is enough, since a grid column takes the width of its widest
        // cell.
        objectGrid->Add(Label(ob, wxGetTranslation(text), field == idField ? 50 : -1), 0, wxALIGN_CENTER_VERTICAL);
        objectGrid->Add(field, 1, wxEXPAND);
    }
    for (wxTextCtrl *field : {pointX, pointY, pointZ}) {
        field->Enable(false);
        VexaDialogs::AttachNumberValidator(field, Finite);
    }
    objectBox->Add(objectGrid, 1, wxEXPAND | wxALL, 5);

    auto *ctrlBox = new wxStaticBoxSizer(wxVERTICAL, this, _("Control Point Information"));
    auto *ctrlGrid = new wxFlexGridSizer(2, 5, 20);
    wxWindow *cb = ctrlBox->GetStaticBox();
    nameField = new wxTextCtrl(cb, wxID_ANY);
    typeChoice = new wxChoice(cb, wxID_ANY);
    for (const char *text : ControlTypeChoiceTexts()) typeChoice->Append(wxGetTranslation(text));
    // Preselects the third type, so ControlTypeChoiceTexts must supply at least three; a caller
    // can select another before showing the dialog.
    typeChoice->SetSelection(2);
    coordSysChoice = new wxChoice(cb, wxID_ANY);
    coordSysChoice->Append("XYZ");
    coordSysChoice->Append("LBH");
    coordSysChoice->SetSelection(0);
    ctrlX = new wxTextCtrl(cb, wxID_ANY);
    ctrlY = new wxTextCtrl(cb, wxID_ANY);
    ctrlZ = new wxTextCtrl(cb, wxID_ANY);
    ctrlGrid->Add(Label(cb, _("Name"), 50), 0, wxALIGN_CENTER_VERTICAL);
    ctrlGrid->Add(nameField, 1, wxEXPAND);
    ctrlGrid->Add(Label(cb, _("Type")), 0, wxALIGN_CENTER_VERTICAL);
    ctrlGrid->Add(typeChoice, 1, wxEXPAND);
    ctrlGrid->Add(Label(cb, _("CoordSys")), 0, wxALIGN_CENTER_VERTICAL);
    ctrlGrid->Add(coordSysChoice, 1, wxEXPAND);
    const char *axes[] = {"X", "Y", "Z"};
    wxTextCtrl *fields[] = {ctrlX, ctrlY, ctrlZ};
    // Wide enough for the latitude, longitude and height labels as well.
    int labelWidth = 50;
    // Measured in the current language with 4 pixels to spare: a 70-pixel text gives 74, while a
    // 40-pixel one leaves the 50. The dialog is fitted only once, so later label changes must find
    // room already.
    for (const char *text : {wxTRANSLATE("Latitude"), wxTRANSLATE("Longitude"), wxTRANSLATE("Height")})
        labelWidth = std::max(labelWidth, GetTextExtent(wxGetTranslation(text)).x + 4);
    for (int i = 0; i < 3; ++i) {
        ctrlLabels[i] = Label(cb, axes[i], labelWidth);
        ctrlGrid->Add(ctrlLabels[i], 0, wxALIGN_CENTER_VERTICAL);
        ctrlGrid->Add(fields[i], 1, wxEXPAND);
        VexaDialogs::AttachNumberValidator(fields[i], Finite);
    }
    ctrlBox->Add(ctrlGrid, 1, wxEXPAND | wxALL, 5);

    auto *boxes = new wxBoxSizer(wxHORIZONTAL);
    boxes->Add(objectBox, 1, wxEXPAND | wxALL, 5);
    boxes->Add(ctrlBox, 1, wxEXPAND | wxALL, 5);
    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(caption, 0, wxEXPAND);
    top->Add(boxes, 1, wxEXPAND);
    top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    top->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 5);
    SetSizerAndFit(top);
    CentreOnParent();

    // SetSelection raises no choice event, so a caller that presets LBH together with its values
    // triggers no conversion; only a choice made by the user does.
    coordSysChoice->Bind(wxEVT_CHOICE, &AddRefrenceDlg::OnCoordSysChoice, this);
    Bind(wxEVT_BUTTON, &AddRefrenceDlg::OnOK, this, wxID_OK);
}

AddRefrenceDlg::~AddRefrenceDlg() = default;

// Runs after the selection has changed, so the fields still hold numbers of the system just left.
// They are read first, then relabelled and overwritten with the result.
void AddRefrenceDlg::OnCoordSysChoice(wxCommandEvent &)
{
    const double in[3] = {LeadingNumber(ctrlX->GetValue()), LeadingNumber(ctrlY->GetValue()),
                          LeadingNumber(ctrlZ->GetValue())};
    double out[3];
    wxTextCtrl *fields[] = {ctrlX, ctrlY, ctrlZ};
    if (coordSysChoice->GetSelection() == 1) {
        const char *labels[] = {wxTRANSLATE("Latitude"), wxTRANSLATE("Longitude"), wxTRANSLATE("Height")};
        for (int i = 0; i < 3; ++i) ctrlLabels[i]->SetLabel(wxGetTranslation(labels[i]));
        if (GeographicFromProject(g_context, in, out)) {
            // ChangeValue sets the text without a text event. Nine decimals of a degree of
            // latitude are steps of about 0.1 mm on the ground. As the text is all that is kept,
            // each switch rounds to the digits shown.
            fields[0]->ChangeValue(wxString::Format("%.9f", out[0]));
            fields[1]->ChangeValue(wxString::Format("%.9f", out[1]));
            fields[2]->ChangeValue(wxString::Format("%.4f", out[2]));
        }
    } else {
        const char *labels[] = {"X", "Y", "Z"};
        for (int i = 0; i < 3; ++i) ctrlLabels[i]->SetLabel(labels[i]);
        if (ProjectFromGeographic(g_context, in, out))
            for (int i = 0; i < 3; ++i) fields[i]->ChangeValue(wxString::Format("%.4f", out[i]));
    }
    // The new labels differ in length from the old ones, so the rows are arranged again.
    Layout();
}

void AddRefrenceDlg::OnOK(wxCommandEvent &event)
{
    // A definition holds at most 63 bytes of name; a longer one is refused
    // rather than cut.
    if (!ControlNameFits(nameField->GetValue())) {
        // Returning without Skip keeps the dialog open, with the typed text intact and the cursor
        // in the name field.
        wxMessageBox(_("The name is too long: at most 63 bytes."), _("Check input"), wxOK | wxICON_INFORMATION, this);
        nameField->SetFocus();
        return;
    }
    // Passes the click on to wxDialog's own handler, which validates the fields and ends the
    // dialog with OK.
    event.Skip();
}

bool ReadControlCoordinates(const AddRefrenceDlg &dialog, double xyz[3])
{
    const double values[3] = {LeadingNumber(dialog.ctrlX->GetValue()), LeadingNumber(dialog.ctrlY->GetValue()),
                              LeadingNumber(dialog.ctrlZ->GetValue())};
    // Geographic input can fail to convert, so the result must be checked before xyz is used; with
    // XYZ selected the numbers are copied as they are.
    if (dialog.coordSysChoice->GetSelection() == 1) return ProjectFromGeographic(g_context, values, xyz);
    for (int i = 0; i < 3; ++i) xyz[i] = values[i];
    return true;
}
