/*
 * Asks for an image downsampling level and a minimum number of supporting images. Free functions
 * hold the clamping rules and list texts, so they can be tested without a window; the constructor
 * feeds them the stored settings to fill the two controls. The getters read those controls
 * directly, so they need the dialog to be still alive.
 */
#include "dialogs/dense_config_dialog.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include "shell/theme/vexa_dialogs.h"

int DenseLevelItem(int level) { return std::clamp(level, 0, 5); }

// The floor of 2 keeps the range valid for 0 or 1 photos, since std::clamp needs a lower bound no
// greater than the upper one.
int DenseMaxSupport(int photos) { return std::max(2, photos); }

int DenseSupportValue(int minimum, int photos) { return std::clamp(minimum, 2, DenseMaxSupport(photos)); }

wxArrayString DenseLevelItems()
{
    wxArrayString items;
    items.Add(_("0 - Original size"));
    // The divisor is a power of two: n = 3 gives 1 << 3, shown as "3 - 1/8 width and height". The
    // item's position equals the level, which is why GetDownsampling can return the selection
    // unchanged.
    for (int n = 1; n <= 5; ++n) items.Add(wxString::Format(_("%d - 1/%d width and height"), n, 1 << n));
    return items;
}

DenseConfigDialog::DenseConfigDialog(wxWindow *parent, int level, int minSupport, int photos)
    : wxDialog(parent, wxID_ANY, _("Generate dense point cloud"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER)
{
    auto *grid = new wxFlexGridSizer(2, FromDIP(12), FromDIP(18));
    grid->AddGrowableCol(1);
    levelChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, DenseLevelItems());
    levelChoice->SetSelection(DenseLevelItem(level));
    supportSpin = new wxSpinCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxSP_ARROW_KEYS, 2, DenseMaxSupport(photos), DenseSupportValue(minSupport, photos));
    grid->Add(new wxStaticText(this, wxID_ANY, _("Image downsampling")), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(levelChoice, 1, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, _("Minimum supporting images")), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(supportSpin, 1, wxEXPAND);

    auto *hint = new wxStaticText(
        this, wxID_ANY,
        _("Larger downsampling levels use less memory and produce fewer details.\nEach point must be supported by "
          "this many distinct images during fusion.\nHigher image counts reject more points and may leave gaps. "
          "The default is 3."));

    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(grid, 0, wxEXPAND | wxALL, FromDIP(18));
    top->Add(hint, 0, wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(18));
    if (wxSizer *buttons = CreateSeparatedButtonSizer(wxOK | wxCANCEL)) top->Add(buttons, 0, wxEXPAND | wxALL, 8);
    // The OK button exists only once the button sizer has been created, so it is looked up by id
    // here. Relabelling before SetSizerAndFit lets the fitted size allow for the new text.
    if (auto *ok = wxDynamicCast(FindWindow(wxID_OK), wxButton)) ok->SetLabel(_("Generate"));
    SetSizerAndFit(top);
    VexaDialogs::Apply(this);
    CentreOnParent();
}

DenseConfigDialog::~DenseConfigDialog() = default;

int DenseConfigDialog::GetDownsampling() const { return levelChoice->GetSelection(); }

int DenseConfigDialog::GetMinSupportingImages() const { return supportSpin->GetValue(); }
