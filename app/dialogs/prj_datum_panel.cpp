/*
 * Lays out the datum, projection, seven-parameter and altitude widgets and passes them to
 * controls_, which does the catalogue work behind them. The panel itself only switches fields on
 * and off and forwards datum events, the photo-bound preselection and the PROJ request, adding
 * g_context where it is needed. Attach must run once all widgets exist, and the destructor
 * releases the catalogue.
 */
#include "dialogs/prj_datum_panel.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>


#include "shell/vex_app.h"

wxBEGIN_EVENT_TABLE(PrjDatumPanel, wxPanel)
wxEND_EVENT_TABLE()

PrjDatumPanel::PrjDatumPanel(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size)
    : wxPanel(parent, id, pos, size)
{
    auto *top = new wxBoxSizer(wxVERTICAL);
    auto *grid = new wxFlexGridSizer(2, 8, 8);
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(this, wxID_ANY, _("Datum")), 0, wxALIGN_CENTER_VERTICAL);
    datumChoice = new wxChoice(this, wxID_ANY);
    grid->Add(datumChoice, 1, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, _("Proj System")), 0, wxALIGN_CENTER_VERTICAL);
    systemChoice = new wxChoice(this, wxID_ANY);
    systemChoice->SetMinSize(wxSize(400, -1));
    grid->Add(systemChoice, 1, wxEXPAND);
    top->Add(grid, 0, wxEXPAND | wxALL, 5);

    localCheck = new wxCheckBox(this, wxID_ANY, _("Local Transformation"));
    top->Add(localCheck, 0, wxALL, 5);
    auto *box = new wxStaticBoxSizer(wxVERTICAL, this, _("Seven Param"));
    auto *seven = new wxFlexGridSizer(4, 5, 5);
    const wxString rows[] = {_("Translation(m)"), _("Rotation(d)"), _("Scale(ppm)")};
    // Runs through sevenFields independently of the grid position: row 0 fills 0 to 2, row 1 fills
    // 3 to 5, and the scale row fills only 6.
    int field = 0;
    for (int r = 0; r < 3; ++r) {
        seven->Add(new wxStaticText(box->GetStaticBox(), wxID_ANY, rows[r]), 0, wxALIGN_CENTER_VERTICAL);
        for (int k = 0; k < 3; ++k) {
            // Scale has a single field. The two spacers fill the rest of the row so the
            // four-column grid stays complete.
            if (r == 2 && k > 0) {
                seven->AddSpacer(0);
                continue;
            }
            sevenFields[field] = new wxTextCtrl(box->GetStaticBox(), wxID_ANY);
            // Matches the unticked check box; OnLocalTransformClick enables all seven together.
            sevenFields[field]->Disable();
            seven->Add(sevenFields[field++], 1, wxEXPAND);
        }
    }
    box->Add(seven, 0, wxEXPAND | wxALL, 5);
    top->Add(box, 0, wxEXPAND | wxALL, 5);

    auto *altitude = new wxBoxSizer(wxHORIZONTAL);
    altitude->Add(new wxStaticText(this, wxID_ANY, _("Alititude correction(m)")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    const wxString models[] = {"egm84-15", "egm96-15", "egm2008-5", _("user defined")};
    // The count must equal the length of models. OnAltitudeSelect relies on the order as well,
    // since it recognises the last entry by its index.
    altitudeChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 4, models);
    altitude->Add(altitudeChoice, 0, wxRIGHT, 8);
    altitudeField = new wxTextCtrl(this, wxID_ANY, "0.0");
    altitudeField->Disable();
    altitude->Add(altitudeField, 1);
    top->Add(altitude, 0, wxEXPAND | wxALL, 5);
    SetSizer(top);

    datumChoice->Bind(wxEVT_CHOICE, &PrjDatumPanel::OnDatumSelect, this);
    localCheck->Bind(wxEVT_CHECKBOX, &PrjDatumPanel::OnLocalTransformClick, this);
    altitudeChoice->Bind(wxEVT_CHOICE, &PrjDatumPanel::OnAltitudeSelect, this);

    // Comes last because it receives the pointers by now set to real widgets.
    controls_.Attach(datumChoice, systemChoice, localCheck, sevenFields, altitudeChoice, altitudeField);
}

// The choices still exist here, as child windows are destroyed later by the base class destructor.
PrjDatumPanel::~PrjDatumPanel() { controls_.FreeCatalogue(); }

void PrjDatumPanel::SelectByPhotoBound() { controls_.SelectByPhotoBound(g_context); }

// The text is built in a member buffer, so the returned pointer stays usable after this call but
// not beyond the panel's life.
const char *PrjDatumPanel::GetProjString() { return controls_.ProjString(projString_); }

void PrjDatumPanel::OnDatumSelect(wxCommandEvent &) { controls_.FillForChosenDatum(g_context); }

void PrjDatumPanel::OnLocalTransformClick(wxCommandEvent &)
{
    // Only the enabled state changes, so typed values survive unticking and ticking again.
    for (wxTextCtrl *field : sevenFields) field->Enable(localCheck->IsChecked());
}

void PrjDatumPanel::OnAltitudeSelect(wxCommandEvent &)
{
    // Index 3 is "user defined", the one entry that takes a typed value.
    altitudeField->Enable(altitudeChoice->GetSelection() == 3);
}
