/*
 * Edits a private copy of one profile through text fields, a source choice and, when the product
 * already has vertices, an editable coordinate grid. The constructor fills the controls from the
 * copy, CheckInput writes them back into it, and OnOK lets the dialog close only when CheckInput
 * returned no message. CheckInput writes as it goes, so after a failure the copy can hold part of
 * the new input; read it once the dialog has ended with wxID_OK. A null vertexGrid marks the case
 * where the transect is still to be drawn, and the code that uses the grid tests for it.
 */
#include "measure/profiles/create_profile_dialog.h"

#include <cmath>
#include <stdexcept>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <dem.h>

#include "shell/grid/dark_grid.h"
#include "shell/theme/number_field.h"
#include "shell/theme/vexa_dialogs.h"

namespace {

// Reserved ids keep the two handlers, which are bound on the dialog by id, from answering any
// other button.
const wxWindowID kAddVertexId = wxWindow::NewControlId();
const wxWindowID kRemoveVertexId = wxWindow::NewControlId();

// Six significant digits without trailing zeros: 0.25 shows as "0.25", 1234.5678 as "1234.57".
wxString Formatted(double v) { return wxString::Format("%.6g", v); }

}  // namespace

CreateProfileDialog::CreateProfileDialog(wxWindow *parent, const vexa_profile::Product &product, bool cloudAvailable,
                                         bool dsmAvailable)
    : wxDialog(parent, wxID_ANY, product.id != 0 ? _("Edit profile") : _("Create profile"), wxDefaultPosition,
               wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      cloudAvailable_(cloudAvailable), dsmAvailable_(dsmAvailable)
{
    product_ = product;
    // The old samples belong to the old settings, so the edited copy carries none and the caller
    // has to compute them again.
    product_.samples.clear();
    const bool hasVertices = !product_.vertices.empty();

    auto *top = new wxBoxSizer(wxVERTICAL);
    auto *fields = new wxFlexGridSizer(2, FromDIP(12), FromDIP(18));
    fields->AddGrowableCol(1);
    nameField = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(product_.name));
    AddRow(this, fields, _("Name"), nameField);
    sourceChoice = new wxChoice(this, wxID_ANY);
    sourceChoice->Append(_("Dense point cloud"));
    sourceChoice->Append(_("DSM"));
    sourceChoice->Append(_("Dense point cloud + DSM"));
    // The entries stand in the order of the source mask, 1 cloud, 2 DSM, 3 both, so index is mask
    // minus one. A mask outside 1 to 3 leaves the choice without a selection.
    if (product_.sources >= 1 && product_.sources <= 3) sourceChoice->SetSelection(product_.sources - 1);
    AddRow(this, fields, _("Source"), sourceChoice);
    intervalField = new wxTextCtrl(this, wxID_ANY, Formatted(product_.interval));
    AddRow(this, fields, _("Sampling interval"), intervalField);
    widthField = new wxTextCtrl(this, wxID_ANY, Formatted(product_.width));
    AddRow(this, fields, _("Corridor width"), widthField);
    offsetField = new wxTextCtrl(this, wxID_ANY, Formatted(product_.offset));
    AddRow(this, fields, _("Lateral offset"), offsetField);
    top->Add(fields, 0, wxALL | wxEXPAND, FromDIP(18));
    top->Add(new wxStaticText(this, wxID_ANY,
                              _("Width is the full cloud corridor. Positive offset is left of A to B.\nCloud curve: "
                                "median elevation per station, at least 3 points.\nDistances use project "
                                "coordinates; missing data remains a gap.")),
             0, wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(18));

    if (hasVertices) {
        vertexGrid = new DarkGrid(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS);
        vertexGrid->AddColumn(0, "X", 1, 150);
        vertexGrid->AddColumn(1, "Y", 1, 150);
        vertexGrid->AddColumn(2, "Z", 1, 150);
        for (size_t i = 0; i < product_.vertices.size(); ++i) {
            const vexa_profile::Vertex &v = product_.vertices[i];
            const int row = static_cast<int>(i);
            // Coordinates need more digits than the other fields: 500000.123456 survives "%.12g",
            // while "%.6g" would cut it to 500000.
            vertexGrid->InsertRow(row, wxString::Format("%.12g", v.x));
            vertexGrid->SetCellText(row, 1, wxString::Format("%.12g", v.y));
            vertexGrid->SetCellText(row, 2, wxString::Format("%.12g", v.z));
        }
        vertexGrid->EnableEditing(true);
        vertexGrid->SetMinSize(FromDIP(wxSize(490, 180)));
        top->Add(vertexGrid, 1, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, FromDIP(18));
        auto *buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->Add(new wxButton(this, kAddVertexId, _("Add vertex")), 0, wxRIGHT, FromDIP(8));
        buttons->Add(new wxButton(this, kRemoveVertexId, _("Remove vertex")), 0);
        top->Add(buttons, 0, wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(18));
        // Button clicks are command events and travel up to the parent, so binding on the dialog
        // is enough.
        Bind(wxEVT_BUTTON, &CreateProfileDialog::OnAddVertex, this, kAddVertexId);
        Bind(wxEVT_BUTTON, &CreateProfileDialog::OnRemoveVertex, this, kRemoveVertexId);
    } else {
        top->Add(new wxStaticText(this, wxID_ANY,
                                  _("Next: click vertices in the 3D viewer. Right-click or Enter finishes.\nBackspace "
                                    "removes the last vertex. Esc cancels.")),
                 0, wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(18));
    }
    if (wxSizer *buttons = CreateSeparatedButtonSizer(wxOK | wxCANCEL)) top->Add(buttons, 0, wxALL | wxEXPAND, FromDIP(18));
    // The button exists only after the sizer above was created. Its label names what follows OK:
    // generating from the listed vertices or drawing them first.
    if (auto *ok = wxDynamicCast(FindWindow(wxID_OK), wxButton))
        ok->SetLabel(hasVertices ? _("Generate") : _("Draw transect"));
    // A handler bound this way runs before the dialog's built-in one, which is what lets OnOK hold
    // the dialog open.
    Bind(wxEVT_BUTTON, &CreateProfileDialog::OnOK, this, wxID_OK);

    SetSizerAndFit(top);
    // The fitted size becomes the lower limit before the theme and the widening step, and centring
    // comes last because the width may still grow.
    SetMinSize(GetSize());
    VexaDialogs::Apply(this);
    WidenButtonsToLabels(this);
    CentreOnParent();
}

// Looks at direct children only and raises a button's minimum width to its best width, say from 80
// to 130, leaving the minimum height alone.
void WidenButtonsToLabels(wxWindow *window)
{
    bool changed = false;
    for (wxWindow *child : window->GetChildren()) {
        auto *button = dynamic_cast<wxButton *>(child);
        if (!button) continue;
        const wxSize min = button->GetMinSize(), best = button->GetBestSize();
        // A negative minimum means none was set, so the sizer already uses the best size there.
        if (min.x >= 0 && min.x < best.x) {
            button->SetMinSize(wxSize(best.x, min.y));
            changed = true;
        }
    }
    if (!changed) return;
    window->Layout();
    if (wxSizer *sizer = window->GetSizer()) {
        // The sizer's minimum now includes the raised widths. The window only ever grows, and only
        // in width.
        const wxSize need = sizer->GetMinSize();
        if (need.x > window->GetClientSize().x) window->SetClientSize(wxSize(need.x, window->GetClientSize().y));
    }
}

void CreateProfileDialog::AddRow(wxWindow *parent, wxFlexGridSizer *grid, const wxString &label, wxWindow *control)
{
    // Label and control must be added as a pair, since the sizer fills its two columns in order.
    grid->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(control, 1, wxEXPAND);
}

// The checks run from cheap to costly: fields, source availability, grid text, then the geometry
// itself. Each stage relies on the ones before it having passed.
wxString CreateProfileDialog::CheckInput(bool *plainBox)
{
    *plainBox = false;
    // Only trailing blanks are cut, so a name made of blanks becomes empty and is refused below.
    wxString name = nameField->GetValue();
    name.Trim(true);
    product_.name = name.ToStdString(wxConvUTF8);
    product_.sources = sourceChoice->GetSelection() + 1;

    // The parsed number lands in the product before it is tested, so a refused value may stay
    // there until the next attempt.
    const auto positive = [](const wxString &text, double *out) {
        return VexaDialogs::ParseNumber(text, 0, out) && std::isfinite(*out) && *out > 0;
    };
    // The chain stops at the first failure, leaving later fields of the product as they were. The
    // offset may be zero or negative, as its sign picks the side.
    const bool valid = !product_.name.empty() && positive(intervalField->GetValue(), &product_.interval) &&
                       positive(widthField->GetValue(), &product_.width) &&
                       VexaDialogs::ParseNumber(offsetField->GetValue(), 0, &product_.offset) &&
                       std::isfinite(product_.offset);
    if (!valid) return _("Enter a name, a positive interval and width, and a finite offset.");
    // Bit 1 needs the cloud and bit 2 the DSM, so mask 3 is refused if either is unavailable.
    if (((product_.sources & 1) && !cloudAvailable_) || ((product_.sources & 2) && !dsmAvailable_))
        return _("The selected source is unavailable. Load or generate it first.");
    if (!vertexGrid) return wxString();

    *plainBox = true;
    // Text in an open cell editor is not in the cell yet; without this step the last edit would be
    // missed.
    if (vertexGrid->IsCellEditControlEnabled()) vertexGrid->SaveEditControlValue();
    const int rows = vertexGrid->GetNumberRows();
    // The row count sets the vertex count, which carries added and removed rows into the product.
    product_.vertices.resize(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        vexa_profile::Vertex &v = product_.vertices[static_cast<size_t>(r)];
        double *coords[3] = {&v.x, &v.y, &v.z};
        // ToCDouble expects a decimal point whatever the locale and fails on empty cells or
        // trailing text.
        for (int c = 0; c < 3; ++c)
            if (!vertexGrid->GetCellText(r, c).ToCDouble(coords[c])) return _("Invalid transect coordinates.");
    }
    // Called only for the exception it throws on a transect it refuses; the stations themselves
    // are dropped.
    try {
        (void)vexa_profile::Stations(product_);
    } catch (const std::exception &e) {
        // The exception text serves as the catalogue key and is shown unchanged when it has no
        // translation.
        return wxGetTranslation(wxString::FromUTF8(e.what()));
    }
    return wxString();
}

// On a failure the event is not skipped, so the built-in handling never runs and the dialog stays
// open with the input intact.
void CreateProfileDialog::OnOK(wxCommandEvent &event)
{
    bool plain = false;
    const wxString message = CheckInput(&plain);
    if (message.empty()) {
        event.Skip();  // the dialog's own OK handling ends it with wxID_OK
        return;
    }
    if (plain)
        wxMessageBox(message, wxMessageBoxCaptionStr, wxOK | wxCENTRE);
    else
        wxMessageBox(message, _("Create profile"), wxOK | wxICON_INFORMATION, this);
}

// Appends a vertex at 0, 0, 0 and moves the cursor to it, ready for typing. At 256 rows the click
// does nothing.
void CreateProfileDialog::OnAddVertex(wxCommandEvent &)
{
    if (!vertexGrid || vertexGrid->GetNumberRows() >= 256) return;
    const int row = vertexGrid->GetNumberRows();
    vertexGrid->InsertRow(row, "0");
    vertexGrid->SetCellText(row, 1, "0");
    vertexGrid->SetCellText(row, 2, "0");
    vertexGrid->SetGridCursor(row, 0);
    vertexGrid->MakeCellVisible(row, 0);
}

void CreateProfileDialog::OnRemoveVertex(wxCommandEvent &)
{
    // Two vertices are the least that make a transect, so the last two rows cannot be removed.
    if (!vertexGrid || vertexGrid->GetNumberRows() <= 2) return;
    const int row = vertexGrid->GetGridCursorRow();
    // The cursor row is -1 when the grid has no current cell.
    if (row < 0 || row >= vertexGrid->GetNumberRows()) return;
    vertexGrid->DeleteRow(row);
}
