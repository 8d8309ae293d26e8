/*
 * Collects a band, a project path and a channel, and keeps the dialog open until the band and path
 * are usable. OnOk does the checking, so NdviPanel::OnAddSource can use the controls' values as
 * they are.
 */
#include "dialogs/band_maps/ndvi_source_dialog.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/band_maps/band_map_rules.h"
#include "dialogs/dialog_fields.h"

wxBEGIN_EVENT_TABLE(NdviSourceDialog, wxDialog)
wxEND_EVENT_TABLE()

NdviSourceDialog::NdviSourceDialog(wxWindow *parent, wxWindowID id, const wxPoint &, const wxSize &)
    : wxDialog(parent, id, _("Multi spectral source data"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    // Three columns: label, field and an optional button. Only the middle one grows with the
    // dialog.
    auto *rows = new wxFlexGridSizer(0, 3, 0, 0);
    rows->AddGrowableCol(1);
    // The position in this list is the band number handed to the workspace, so "nir" is band 4.
    // The order must not change, and the list needs kBandCount entries because the choice reads
    // that many.
    const wxString bands[] = {_("red"), _("gre"), _("blu"), _("reg"), _("nir"), _("thm")};
    bandChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxSize(100, -1), kBandCount, bands, 0,
                              wxDefaultValidator, "ID_CHOICE1");
    pathField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(300, -1), 0,
                               wxDefaultValidator, "ID_TEXTCTRL2");
    auto *browse = new wxButton(this, wxID_ANY, "...", wxDefaultPosition, wxSize(50, -1), 0, wxDefaultValidator,
                                "ID_BUTTON1");
    const wxString channels[] = {"0", "1", "2"};
    channelChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxSize(100, -1), 3, channels, 0,
                                 wxDefaultValidator, "ID_CHOICE2");
    channelChoice->SetSelection(0);
    const auto cell = [&](wxWindow *w, int flags = 0) { rows->Add(w, 0, wxALL | wxALIGN_CENTER_VERTICAL | flags, 5); };
    cell(RowLabel(this, _("Band name")));
    cell(bandChoice);
    // Fills the third column in a row without a button; otherwise the next label would move up
    // into this row.
    rows->AddSpacer(0);
    cell(RowLabel(this, _("Project path")));
    cell(pathField, wxEXPAND);
    cell(browse);
    cell(RowLabel(this, _("Data channel")));
    cell(channelChoice);
    rows->AddSpacer(0);
    LayOutProductDialog(this, rows, nullptr, wxEmptyString);
    // The OK button is looked up by id, so this must come after the layout call that provides it.
    FindWindow(wxID_OK)->Bind(wxEVT_BUTTON, &NdviSourceDialog::OnOk, this);
    browse->Bind(wxEVT_BUTTON, &NdviSourceDialog::OnBrowse, this);
}

NdviSourceDialog::~NdviSourceDialog() = default;

void NdviSourceDialog::OnBrowse(wxCommandEvent &)
{
    wxFileDialog open(nullptr, _("Choose project file"), wxEmptyString, wxEmptyString,
                      _("(Varelto project file)*.qva|*.qva"), wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    // Cancelling leaves a path typed or chosen earlier untouched.
    if (open.ShowModal() == wxID_OK) pathField->SetValue(open.GetPath());
}

void NdviSourceDialog::OnOk(wxCommandEvent &event)
{
    // A source stands for one of the six bands: without a choice there is
    // nothing to add.
    if (bandChoice->GetSelection() < 0 || bandChoice->GetSelection() >= kBandCount) {
        wxMessageBox(_("Please choose a band!"), _("Error"), wxOK | wxICON_ERROR | wxCENTRE, this);
        return;
    }
    // The limit counts UTF-8 bytes, not characters, so a path with accented or Chinese letters
    // reaches it sooner. One of the kPathBytes is not available to the text, hence the minus one
    // in the message.
    if (!FitsField(pathField->GetValue().utf8_string(), kPathBytes)) {
        wxMessageBox(wxString::Format(_("Project path is longer than %d bytes!"), int(kPathBytes - 1)), _("Error"),
                     wxOK | wxICON_ERROR | wxCENTRE, this);
        return;
    }
    // Skipping passes the event on to wxDialog, which closes with wxID_OK. The refusals above
    // return without it, and so the dialog stays open.
    event.Skip();
}
