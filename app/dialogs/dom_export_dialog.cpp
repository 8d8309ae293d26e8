/*
 * Asks for an export path and a background colour. The constructor builds the controls and
 * connects the "..." button to OnBrowse, which puts the chosen path into the text field. There is
 * no OK handler here, so wxDialog's default closes the dialog and the answers stay in the controls
 * for the caller to read.
 */
#include "dialogs/dom_export_dialog.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/save_path.h"
#include "shell/dark_caption.h"

wxBEGIN_EVENT_TABLE(DomExportDialog, wxDialog)
wxEND_EVENT_TABLE()

DomExportDialog::DomExportDialog(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size)
    : wxDialog(parent, id, _("DOM Export"), pos, size, 0)
{
    SetBackgroundColour(wxColour(64, 64, 64));
    auto *top = new wxFlexGridSizer(0, 1, 0, 0);
    top->AddGrowableCol(0);
    caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(-1, 32));
    top->Add(caption, 1, wxEXPAND);

    auto *grid = new wxFlexGridSizer(0, 3, 20, 0);
    grid->AddGrowableCol(1);
    // The label becomes a child of the dialog, which destroys it; the grid only positions it.
    const auto label = [this](const wxString &text) {
        auto *l = new wxStaticText(this, wxID_ANY, text);
        l->SetForegroundColour(wxColour(192, 192, 192));
        return l;
    };
    grid->Add(label(_("Export file path")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    pathField = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    pathField->SetMinSize(wxSize(300, -1));
    grid->Add(pathField, 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, 5);
    browseButton = new wxButton(this, wxID_ANY, "...");
    grid->Add(browseButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    grid->Add(label(_("Background color")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    const wxString backgrounds[] = {_("Transparency"), _("White"), _("Black")};
    backgroundChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, backgrounds);
    // The first entry, transparency, is preselected, so the choice has a valid index even if the
    // user leaves it alone.
    backgroundChoice->SetSelection(0);
    grid->Add(backgroundChoice, 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, 5);
    // This fills the third cell of the second row, where the row above has its browse button.
    grid->AddSpacer(0);
    top->Add(grid, 1, wxALL | wxEXPAND, 20);

    auto *line = new wxStaticLine(this, wxID_ANY);
    line->SetMinSize(wxSize(400, -1));
    top->Add(line, 0, wxALL | wxEXPAND, 5);
    auto *buttons = new wxStdDialogButtonSizer();
    buttons->AddButton(new wxButton(this, wxID_OK));
    buttons->AddButton(new wxButton(this, wxID_CANCEL));
    // Realize arranges the buttons in the platform's usual order, so it must follow both AddButton
    // calls.
    buttons->Realize();
    top->Add(buttons, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
    SetSizer(top);
    // The fitted size also becomes the minimum, so the window cannot shrink below its contents.
    top->SetSizeHints(this);
    Centre();
    browseButton->Bind(wxEVT_BUTTON, &DomExportDialog::OnBrowse, this);
}

DomExportDialog::~DomExportDialog() = default;

void DomExportDialog::OnBrowse(wxCommandEvent &)
{
    // The filter offers TIFF and JPEG names, and the chooser asks before an existing file is
    // picked for overwriting.
    wxFileDialog chooser(this, _("Choose export file"), wxEmptyString, wxEmptyString,
                         _("(DOM File)*.tif|*.tif|(DOM File)*.jpg|*.jpg"), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    // Cancelling the chooser keeps whatever path the field already held.
    if (chooser.ShowModal() != wxID_OK) return;
    pathField->SetValue(wxString::FromUTF8(ChosenSavePath(chooser)));
}
