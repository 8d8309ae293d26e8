/*
 * Builds a dialog with a picture beside the version text and a Close button below, all in the
 * constructor. Child windows are created first and then placed in nested sizers, from the inside
 * out. The version text goes in last and is followed by a second layout, and the children belong
 * to their parent windows, which destroy them.
 */
#include "shell/about_dialog.h"

#include <wx/button.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <vexa.h>

#include "shell/control_ids.h"
#include "shell/dark_caption.h"
#include "shell/resources.h"

wxBEGIN_EVENT_TABLE(AboutDialog, wxDialog)
wxEND_EVENT_TABLE()

AboutDialog::AboutDialog(wxWindow *parent, wxWindowID id, const wxPoint &, const wxSize &)
    : wxDialog(parent, id, _("About"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    using namespace varelto::app;
    SetBackgroundColour(wxColour(64, 64, 64));
    auto *top = new wxFlexGridSizer(1);
    top->AddGrowableCol(0);

    // The window's own title bar carries the title and the close box.
    auto *caption = new DarkCaption(this, ShellIds().aboutCaption, wxDefaultPosition, wxSize(600, 32));
    caption->Hide();

    auto *content = new wxPanel(this, ShellIds().aboutContent, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    content->SetBackgroundColour(wxColour(80, 80, 80));
    auto *row = new wxBoxSizer(wxHORIZONTAL);

    wxBitmap picture;
    const wxString pictureFile = ResourceFile("icons/varelto.png");
    // Loading a missing file would log an error, so its presence is tested first. Without a
    // picture the control keeps its 200 x 200 place, empty.
    if (wxFileExists(pictureFile)) {
        wxImage image;
        if (image.LoadFile(pictureFile, wxBITMAP_TYPE_ANY)) picture = wxBitmap(image);
    }
    auto *bitmap = new wxStaticBitmap(content, ShellIds().aboutPicture, picture);
    bitmap->SetMinSize(wxSize(200, 200));
    row->Add(bitmap, 1, wxALL | wxSHAPED | wxALIGN_CENTER, 5);

    auto *column = new wxFlexGridSizer(1);
    version_ = new wxStaticText(content, ShellIds().aboutVersion, wxEmptyString);
    version_->SetForegroundColour(wxColour(192, 192, 192));
    version_->SetFont(wxFont(wxFontInfo(20).Family(wxFONTFAMILY_SWISS).Bold().FaceName("@Arial Unicode MS")));
    column->Add(version_, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    auto *line = new wxStaticLine(content, ShellIds().aboutLine, wxDefaultPosition, wxSize(200, -1), wxLI_HORIZONTAL);
    column->Add(line, 1, wxEXPAND | wxALL, 5);
    row->Add(column, 2, wxALL | wxALIGN_CENTER, 10);

    content->SetSizer(row);
    top->Add(content, 1, wxEXPAND | wxALL, 0);
    // Close, Esc and the close box all end the dialog.
    auto *close = new wxButton(this, wxID_CLOSE, _("Close"));
    close->SetDefault();
    top->Add(close, 0, wxALIGN_RIGHT | wxALL, FromDIP(8));
    // A wxDialog does not end itself for wxID_CLOSE by default, so the id is named as both the
    // escape and the affirmative button.
    SetEscapeId(wxID_CLOSE);
    SetAffirmativeId(wxID_CLOSE);
    SetSizer(top);
    top->SetSizeHints(this);
    Centre(wxBOTH);

    // The text was still empty when the sizes were computed above, hence the new layout and fit.
    version_->SetLabel(wxString::Format(_("Varelto V%s"), wxString::FromUTF8(VEXA_VERSION_STRING)));
    Layout();
    Fit();
}
