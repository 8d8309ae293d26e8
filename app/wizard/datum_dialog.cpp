/*
 * Hosts the datum panel in a dialog and, on OK, copies its answer into the projection settings of
 * g_context. The constructor lays out the caption, panel and button, then has the panel make its
 * first selection through SelectByPhotoBound. OnOK stores the geoid model, the altitude offset and
 * the projection string, then lets the standard handling close the dialog.
 */
#include "wizard/datum_dialog.h"

#include <cstdio>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/textctrl.h>

#include <vexa.h>

#include "dialogs/prj_datum_panel.h"
#include "dialogs/projection_text.h"
#include "shell/dark_caption.h"
#include "shell/vex_app.h"

wxBEGIN_EVENT_TABLE(DatumDialog, wxDialog)
wxEND_EVENT_TABLE()

DatumDialog::DatumDialog(wxWindow *parent, wxWindowID id)
    : wxDialog(parent, id, _("Datum & Projection"), wxDefaultPosition, wxDefaultSize, 0)
{
    auto *caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(-1, 32));
    panel = new PrjDatumPanel(this, wxID_ANY, wxDefaultPosition, wxSize(800, 374));
    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(caption, 0, wxEXPAND);
    top->Add(panel, 1, wxALIGN_CENTER_HORIZONTAL | wxEXPAND);
    top->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxSize(800, -1)), 0, wxEXPAND);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer();
    row->Add(new wxButton(this, wxID_OK, _("OK")), 0, wxALL, 5);
    top->Add(row, 0, wxEXPAND);
    SetSizer(top);
    SetClientSize(wxSize(800, 500));
    top->SetSizeHints(this);
    CentreOnParent();
    Bind(wxEVT_BUTTON, &DatumDialog::OnOK, this, wxID_OK);
    panel->SelectByPhotoBound();
}

DatumDialog::~DatumDialog() = default;

void DatumDialog::OnOK(wxCommandEvent &event)
{
    // Without a context nothing is stored, but OK still closes the dialog.
    if (g_context) {
        // Without a geoid model the altitude correction is the constant
        // offset: -1 names no model the engine knows.
        const int model = panel->altitudeChoice->GetSelection();
        // A selection of 1 is stored as 1; no selection (-1) is stored as 3.
        g_context->projcfg.useegm = model < 0 ? 3 : model;
        g_context->projcfg.egmdelta = LeadingNumber(panel->altitudeField->GetValue().utf8_str());
        // The "%s" keeps a percent sign in the text from being read as a format, and the size
        // limit cuts an overlong string but still terminates it.
        std::snprintf(g_context->projcfg.args, sizeof g_context->projcfg.args, "%s", panel->GetProjString());
    }
    event.Skip();
}
