/*
 * Asks for a position file and how to read it, then passes the answer to the engine.
 * LoadPosFromDialog drives the sequence: it shows the dialog, OnOK refuses to close until
 * CheckPosInput finds no problem, Request() turns the controls into plain values, and
 * vexa_load_pos reads the file into the context. The choice boxes travel as their selection index,
 * so the order of their entries is part of the contract with the engine.
 */
#include "wizard/load_pos_dialog.h"

#include <climits>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/projection_text.h"
#include "shell/dark_caption.h"
#include "shell/theme/number_field.h"

wxBEGIN_EVENT_TABLE(LoadPosDialog, wxDialog)
wxEND_EVENT_TABLE()

std::optional<PosInputProblem> CheckPosInput(const wxString &path, bool directionEnabled, const wxString &direction,
                                             bool inclineEnabled, const wxString &incline)
{
    if (path.empty() || !wxFileName::FileExists(path))
        return PosInputProblem{_("Choose an existing position file."), kPosPathField};
    const wxString angle = _("Enter a valid angle in degrees.");
    // A disabled angle box is not checked. No output pointer is passed, as only the validity of
    // the text matters here; Request() reads the value later.
    if (directionEnabled && !VexaDialogs::ParseNumber(direction, Finite)) return PosInputProblem{angle, kPosDirectionField};
    if (inclineEnabled && !VexaDialogs::ParseNumber(incline, Finite)) return PosInputProblem{angle, kPosInclineField};
    return std::nullopt;
}

LoadPosDialog::LoadPosDialog(wxWindow *parent, wxWindowID, const wxPoint &, const wxSize &)
    : wxDialog(parent, wxID_ANY, _("Pos Data"), wxDefaultPosition, wxDefaultSize, 0)
{
    auto *caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(-1, 32));
    auto *grid = new wxFlexGridSizer(3, FromDIP(20), FromDIP(20));
    grid->AddGrowableCol(1);
    // Adds exactly three cells, with a spacer when there is no third control, because the grid has
    // three columns and a missing cell would shift the rows after it.
    auto row = [&](const wxString &label, wxWindow *control, wxWindow *third) {
        grid->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(control, 1, wxEXPAND);
        if (third)
            grid->Add(third);
        else
            grid->AddSpacer(0);
    };
    // The index goes to the engine as posType: 0 for "Common pos", 1 for "Precise pos". Reordering
    // the entries would change what is loaded.
    const wxString posTypes[] = {_("Common pos"), _("Precise pos")};
    posTypeChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxSize(150, -1), 2, posTypes);
    posTypeChoice->SetSelection(0);
    posTypeChoice->Bind(wxEVT_CHOICE, [](wxCommandEvent &) {});
    // Also sent by index, from 0 for "Lat&Lon" to 3 for "NEU".
    const wxString systems[] = {_("Lat&Lon"), _("Lon&Lat"), _("ENU"), _("NEU")};
    coordSysChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxSize(150, -1), 4, systems);
    coordSysChoice->SetSelection(0);
    const wxString directions[] = {"0", "90", "180", "270"};
    // A combo box accepts typed text besides the listed angles, which is why OK has to check that
    // it is a number.
    directionBox = new wxComboBox(this, wxID_ANY, "90", wxDefaultPosition, wxSize(150, -1), 4, directions);
    const wxString inclines[] = {"0", "45"};
    inclineBox = new wxComboBox(this, wxID_ANY, "0", wxDefaultPosition, wxSize(150, -1), 2, inclines);
    pathField = new wxTextCtrl(this, wxID_ANY);
    pathField->SetMinSize(wxSize(FromDIP(260), -1));
    auto *browse = new wxButton(this, wxID_ANY, "...", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    browse->Bind(wxEVT_BUTTON, &LoadPosDialog::OnBrowse, this);
    row(_("Pos type"), posTypeChoice, nullptr);
    row(_("CoordSys"), coordSysChoice, nullptr);
    row(_("Cam direction"), directionBox, nullptr);
    row(_("Cam incline"), inclineBox, nullptr);
    row(_("Pos data file"), pathField, browse);

    auto *buttons = new wxStdDialogButtonSizer;
    auto *ok = new wxButton(this, wxID_OK);
    buttons->AddButton(ok);
    buttons->AddButton(new wxButton(this, wxID_CANCEL));
    buttons->Realize();
    ok->Bind(wxEVT_BUTTON, &LoadPosDialog::OnOK, this);

    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(caption, 0, wxEXPAND);
    top->Add(grid, 1, wxEXPAND | wxALL, 10);
    top->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    top->Add(buttons, 0, wxEXPAND | wxALL, 5);
    SetSizerAndFit(top);
    CentreOnParent();
}

LoadPosDialog::~LoadPosDialog() = default;

PosLoadRequest LoadPosDialog::Request() const
{
    PosLoadRequest r;
    // The UTF-8 buffer is a temporary that lives until the end of this statement; assigning to the
    // string copies it in time.
    r.path = pathField->GetValue().utf8_str().data();
    r.coordSys = coordSysChoice->GetSelection();
    r.direction = LeadingNumber(directionBox->GetValue().utf8_str());
    r.incline = LeadingNumber(inclineBox->GetValue().utf8_str());
    r.posType = posTypeChoice->GetSelection();
    return r;
}

void LoadPosDialog::OnBrowse(wxCommandEvent &)
{
    // "*" lists every file; "*.*" would hide names without a dot.
    wxFileDialog dialog(this, _("Choose pos data file"), wxEmptyString, wxEmptyString, _("(Pos Data File)*.*|*"),
                        wxFD_OPEN);
    if (dialog.ShowModal() == wxID_OK) pathField->SetValue(dialog.GetPath());
}

void LoadPosDialog::OnOK(wxCommandEvent &event)
{
    const auto problem = CheckPosInput(pathField->GetValue(), directionBox->IsEnabled(), directionBox->GetValue(),
                                       inclineBox->IsEnabled(), inclineBox->GetValue());
    if (problem) {
        wxMessageBox(problem->message, _("Check input"), wxOK | wxICON_INFORMATION, this);
        // Indexed by PosField, so this order must match that enum.
        wxWindow *focus[] = {pathField, directionBox, inclineBox};
        focus[problem->focus]->SetFocus();
        // No Skip() here: the click ends and the dialog stays open with the focus on the field to
        // correct.
        return;
    }
    event.Skip();
}

bool LoadPosFromDialog(wxWindow *parent, vexa_t *ctx)
{
    LoadPosDialog dialog(parent, wxID_ANY);
    dialog.CentreOnParent(wxBOTH);
    // After ShowModal returns, the dialog is hidden but still exists until the function ends, so
    // Request() can read its controls. Cancel leaves the context untouched.
    if (dialog.ShowModal() != wxID_OK) return false;
    const PosLoadRequest r = dialog.Request();
    // PATH_MAX counts the terminating null, so the longest accepted path is PATH_MAX - 1 bytes.
    // The size is that of the UTF-8 text, where an accented letter takes more than one byte.
    if (r.path.size() >= PATH_MAX) {
        wxMessageBox(_("The path of the position file is too long:\n") + wxString::FromUTF8(r.path), _("Check input"),
                     wxOK | wxICON_ERROR, parent);
        return false;
    }
    // Type comes before coordinate system and direction before incline; each pair shares a type,
    // so a swap would compile unnoticed.
    return vexa_load_pos(ctx, r.path.c_str(), r.posType, r.coordSys, r.direction, r.incline) != 0;
}
