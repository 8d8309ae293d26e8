/*
 * Builds a form with two path fields and reports the user's choice through the modal result. The
 * browse buttons copy a chosen path into their field, and a path can also be typed; neither is
 * checked here. The caller must therefore judge the paths itself, and read them while the dialog
 * object still exists.
 */
#include "photos/file_exchange_dialog.h"

#include <wx/button.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>


wxBEGIN_EVENT_TABLE(FileExchangeDialog, wxDialog)
wxEND_EVENT_TABLE()

FileExchangeDialog::FileExchangeDialog(wxWindow *parent, wxWindowID id, const wxPoint &pos)
    : wxDialog(parent, id, _("File Exchange"), pos, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    featuresField = new wxTextCtrl(this, wxID_ANY);
    featuresField->SetMinSize(wxSize(300, -1));
    graphField = new wxTextCtrl(this, wxID_ANY);
    graphField->SetMinSize(wxSize(300, -1));
    featuresButton = new wxButton(this, wxID_ANY, "...", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    graphButton = new wxButton(this, wxID_ANY, "...", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    // Three columns hold label, field and browse button; only the field column takes up extra
    // width.
    auto *grid = new wxFlexGridSizer(3, 5, 5);
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(this, wxID_ANY, _("Features Directory")), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(featuresField, 1, wxEXPAND);
    grid->Add(featuresButton);
    grid->Add(new wxStaticText(this, wxID_ANY, _("Matching Graph File")), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(graphField, 1, wxEXPAND);
    grid->Add(graphButton);
    // The ids of these two buttons equal the modal results their handlers return.
    importButton = new wxButton(this, wxID_YES, _("Import"));
    exportButton = new wxButton(this, wxID_NO, _("Export"));
    cancelButton = new wxButton(this, wxID_CANCEL, _("Cancel"));
    // As the default button, Cancel makes a stray Enter start neither an import nor an export.
    cancelButton->SetDefault();
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    for (wxButton *b : {importButton, exportButton, cancelButton}) buttons->Add(b, 0, wxALL, 5);
    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(grid, 0, wxEXPAND | wxALL, 10);
    top->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    SetSizerAndFit(top);
    CentreOnParent(wxBOTH);

    featuresButton->Bind(wxEVT_BUTTON, &FileExchangeDialog::OnBrowseFeatures, this);
    graphButton->Bind(wxEVT_BUTTON, &FileExchangeDialog::OnBrowseGraph, this);
    importButton->Bind(wxEVT_BUTTON, &FileExchangeDialog::OnImport, this);
    exportButton->Bind(wxEVT_BUTTON, &FileExchangeDialog::OnExport, this);
    // Enter in a field presses the default button, Cancel.
    for (wxTextCtrl *field : {featuresField, graphField})
        field->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &event) {
            // The hook sees a key before the text control does. Enter, from the main keys or the
            // number pad, is consumed here; other keys must be skipped, or typing would never
            // reach the field.
            if (event.GetKeyCode() == WXK_RETURN || event.GetKeyCode() == WXK_NUMPAD_ENTER)
                EndModal(wxID_CANCEL);
            else
                event.Skip();
        });
}

FileExchangeDialog::~FileExchangeDialog() = default;

void FileExchangeDialog::OnBrowseFeatures(wxCommandEvent &)
{
    wxDirDialog chooser(this, _("Choose feature directory"), wxEmptyString, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    // Cancelling the chooser keeps the text already in the field.
    if (chooser.ShowModal() == wxID_OK) featuresField->SetValue(chooser.GetPath());
}

void FileExchangeDialog::OnBrowseGraph(wxCommandEvent &)
{
    // A save chooser: an export names a file that does not exist yet, which
    // the toolkit's open chooser refuses.
    wxFileDialog chooser(this, _("Choose matching graph file"), wxEmptyString, wxEmptyString,
                         _("TXT File(*.txt)|*.txt;*.TXT"), wxFD_SAVE);
    if (chooser.ShowModal() == wxID_OK) graphField->SetValue(chooser.GetPath());
}

// wxDialog closes by itself for the OK and Cancel ids but not for Yes and No, so Import and Export
// need handlers that end the modal loop. The Cancel button needs none.
void FileExchangeDialog::OnImport(wxCommandEvent &) { EndModal(wxID_YES); }

void FileExchangeDialog::OnExport(wxCommandEvent &) { EndModal(wxID_NO); }
