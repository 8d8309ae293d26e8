// The photo properties dialog.
#include "photos/photo_property_dialog.h"

#include <cstring>

#include <wx/button.h>
#include <wx/gbsizer.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <vexa.h>

#include "photos/photo_rows.h"
#include "shell/dark_caption.h"
#include "shell/vex_app.h"

namespace {

const wxColour kLabelText(192, 192, 192);

wxStaticText *Label(wxWindow *parent, const wxString &text)
{
    auto *label = new wxStaticText(parent, wxID_ANY, text);
    label->SetForegroundColour(kLabelText);
    return label;
}

// Read-only rather than disabled, so the text can still be selected and copied.
wxTextCtrl *Field(wxWindow *parent)
{
    return new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
}

// Two rows of three label and field pairs: X, Y, Z, then Phi, Omega, Kappa.
wxStaticBoxSizer *OrientationBox(wxWindow *parent, const wxString &title, wxTextCtrl *fields[6])
{
    // The controls are created as children of the static box itself, which is why its window, not
    // `parent`, is passed on below.
    auto *box = new wxStaticBoxSizer(wxVERTICAL, parent, title);
    auto *grid = new wxFlexGridSizer(2, 6, 4, 4);
    const wxString labels[6] = {_("X"), _("Y"), _("Z"), _("Phi"), _("Omega"), _("Kappa")};
    for (int i = 0; i < 6; ++i) {
        grid->Add(Label(box->GetStaticBox(), labels[i]), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
        // The caller's array receives the pointers in label order, and Fill relies on that order
        // when it writes the values.
        fields[i] = Field(box->GetStaticBox());
        grid->Add(fields[i], 1, wxEXPAND);
    }
    // Fields sit in the odd columns 1, 3 and 5, so only they share spare width while the labels
    // keep theirs.
    for (int c = 1; c < 6; c += 2) grid->AddGrowableCol(static_cast<size_t>(c), 1);
    box->Add(grid, 1, wxEXPAND | wxALL, 5);
    return box;
}

wxString Int(int value) { return wxString::Format("%d", value); }
// "%f" gives six decimals, so 1.5 appears as 1.500000.
wxString Real(double value) { return wxString::Format("%f", value); }

}  // namespace

// Builds the controls top to bottom, sizes the window, then loads the photo's values once. The
// unnamed id, position and size arguments are ignored. Style 0 asks for no system caption, so a
// DarkCaption takes the top row.
PhotoPropertyDlg::PhotoPropertyDlg(wxWindow *parent, int photoIndex, wxWindowID, const wxPoint &, const wxSize &)
    : wxDialog(parent, wxID_ANY, _("Properties"), wxDefaultPosition, wxDefaultSize, 0)
{
    SetBackgroundColour(wxColour(64, 64, 64));
    auto *caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(-1, 32));
    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(caption, 0, wxEXPAND);

    auto *picture = new wxStaticBoxSizer(wxVERTICAL, this, _("Picture"));
    wxWindow *pictureBox = picture->GetStaticBox();
    auto *pictureGrid = new wxGridBagSizer(4, 4);
    widthField = Field(pictureBox);
    heightField = Field(pictureBox);
    cameraField = Field(pictureBox);
    pathField = Field(pictureBox);
    // This minimum width is spread over the three columns the path spans, so it also sets how wide
    // the dialog opens.
    pathField->SetMinSize(wxSize(FromDIP(420), -1));
    idField = Field(pictureBox);
    const int centred = wxALIGN_CENTER_VERTICAL | wxLEFT;
    pictureGrid->Add(Label(pictureBox, _("Width")), wxGBPosition(0, 0), wxDefaultSpan, centred, 5);
    pictureGrid->Add(widthField, wxGBPosition(0, 1), wxDefaultSpan, wxEXPAND);
    pictureGrid->Add(Label(pictureBox, _("Height")), wxGBPosition(0, 2), wxDefaultSpan, centred, 5);
    pictureGrid->Add(heightField, wxGBPosition(0, 3), wxDefaultSpan, wxEXPAND);
    pictureGrid->Add(Label(pictureBox, _("Camera")), wxGBPosition(1, 0), wxDefaultSpan, centred, 5);
    pictureGrid->Add(cameraField, wxGBPosition(1, 1), wxGBSpan(1, 3), wxEXPAND);
    pictureGrid->Add(Label(pictureBox, _("Path")), wxGBPosition(2, 0), wxDefaultSpan, centred, 5);
    pictureGrid->Add(pathField, wxGBPosition(2, 1), wxGBSpan(1, 3), wxEXPAND);
    pictureGrid->Add(Label(pictureBox, _("ID")), wxGBPosition(3, 0), wxDefaultSpan, centred, 5);
    pictureGrid->Add(idField, wxGBPosition(3, 1), wxDefaultSpan, wxEXPAND);
    // Columns 1 and 3 hold the fields and grow equally; the camera and path rows span columns 1 to
    // 3 and widen with them.
    pictureGrid->AddGrowableCol(1, 1);
    pictureGrid->AddGrowableCol(3, 1);
    picture->Add(pictureGrid, 1, wxEXPAND | wxALL, 5);
    top->Add(picture, 0, wxEXPAND | wxALL, 5);

    auto *features = new wxStaticBoxSizer(wxHORIZONTAL, this, _("Feature Point"));
    wxWindow *featureBox = features->GetStaticBox();
    imagePointField = Field(featureBox);
    objectPointField = Field(featureBox);
    features->Add(Label(featureBox, _("Image Point")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    features->Add(imagePointField, 1, wxEXPAND | wxALL, 5);
    features->Add(Label(featureBox, _("Object Point")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    features->Add(objectPointField, 1, wxEXPAND | wxALL, 5);
    top->Add(features, 0, wxEXPAND | wxALL, 5);

    top->Add(OrientationBox(this, _("Pos data"), posFields), 0, wxEXPAND | wxALL, 5);
    top->Add(OrientationBox(this, _("Exterial data"), exteriorFields), 0, wxEXPAND | wxALL, 5);

    top->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    // The stock wxID_OK id lets wxDialog close itself on a click, so no handler is bound here.
    top->Add(new wxButton(this, wxID_OK, _("OK")), 0, wxALIGN_RIGHT | wxALL, 5);
    SetSizer(top);
    top->Fit(this);
    // Makes the fitted size the minimum, and comes before Centre so that centring works with the
    // final size.
    top->SetSizeHints(this);
    Centre(wxBOTH);
    // Must follow the layout code above, since Fill writes through the field pointers created
    // there.
    Fill(photoIndex);
}

// Nothing is deleted by hand: child windows are destroyed with the dialog, and SetSizer gave it
// the sizer tree.
PhotoPropertyDlg::~PhotoPropertyDlg() = default;

// Copies the values into the fields as text, so later changes to the photo do not show. Without a
// context, or with an index outside 0 to npht - 1, it returns early and every field stays blank.
void PhotoPropertyDlg::Fill(int photoIndex)
{
    vexa_t *ctx = g_context;
    if (!ctx || photoIndex < 0 || photoIndex >= ctx->npht) return;
    const pht_t &photo = ctx->pht[photoIndex];
    idField->SetValue(Int(photo.id));
    // strnlen stops at the end of the array if no terminator is found. FromUTF8 yields an empty
    // string for invalid UTF-8, which would leave the field blank.
    pathField->SetValue(wxString::FromUTF8(photo.path, strnlen(photo.path, sizeof photo.path)));
    widthField->SetValue(Int(photo.width));
    heightField->SetValue(Int(photo.height));
    cameraField->SetValue(Int(photo.icam));
    imagePointField->SetValue(Int(photo.nf));
    objectPointField->SetValue(Int(photo.nvis));
    // The values follow the label order of OrientationBox: three coordinates as stored, then three
    // angles scaled by kDegreesPerRadian for display.
    const auto put = [](wxTextCtrl *fields[6], const exori_t &o) {
        const double values[6] = {o.xs, o.ys, o.zs, o.phi * kDegreesPerRadian, o.omega * kDegreesPerRadian,
                                  o.kapa * kDegreesPerRadian};
        for (int i = 0; i < 6; ++i) fields[i]->SetValue(Real(values[i]));
    };
    // With usepos off the pos fields stay blank instead of showing zeros, while the exterior
    // fields are filled either way.
    if (ctx->poscfg.usepos) put(posFields, photo.pos);
    put(exteriorFields, photo.ori);
}
