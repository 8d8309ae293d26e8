/*
 * Builds the DSM settings dialog and holds the arithmetic behind its texts. Prefill writes the
 * computed texts into the controls, the event handlers rewrite them when the user changes the
 * source or the projection, Fields copies them out as raw text, and ApplyDsmFields turns that text
 * into numbers in the job request. The conversion rules are free functions without any window, so
 * they can run and be tested without a dialog. From model takes the matrix of the main 3D view
 * through LookAtOfView and FromModelTexts into the nine vector fields.
 */
#include "dialogs/dsm_config_dialog.h"

#include <cmath>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "dialogs/dialog_fields.h"
#include "frame/frame_services.h"
#include "shell/theme/number_field.h"
#include "shell/vex_app.h"

wxBEGIN_EVENT_TABLE(DSMConfigDialog, wxDialog)
wxEND_EVENT_TABLE()

namespace {

// The Ortho plane as texts: it looks along z with y up and is centred on the origin. The
// constructor starts with these, and OnProjectionSelect puts them back when Ortho is chosen again.
const char *const kNormal[3] = {"0.000", "0.000", "1.000"};
const char *const kUp[3] = {"0.000", "1.000", "0.000"};
const char *const kCentre[3] = {"0.000", "0.000", "0.000"};

// Each level doubles the cell: level 0 gives 1, level 3 gives 8.
double LevelScale(int level) { return std::pow(2.0, static_cast<double>(level)); }

}  // namespace

// With g = 0.05, level 2 and factor 1024 the cell is 4 x 0.05 = "0.200000", the search radius
// "51.200" and the hole radius 16 x 0.2 = "3.200". The level does not enter the search radius
// here, unlike the dense case of DsmSearchRadiusForSource.
DsmPrefillTexts DsmPrefill(double g, int level, double searchFactor)
{
    const double cell = LevelScale(level) * g;
    return {FormatNumber("%.6f", cell), FormatNumber("%.3f", searchFactor * g), FormatNumber("%.3f", 16.0 * cell)};
}

// With g = 0.05 and level 3, source 0 gives 51.2 whatever the level, and any other source gives 8
// x 16 x 0.05 = 6.4.
wxString DsmSearchRadiusForSource(int source, double g, int level)
{
    if (source == 0) return FormatNumber("%.6f", 1024.0 * g);
    return FormatNumber("%.6f", LevelScale(level) * 16.0 * g);
}

bool DsmMethodEnabled(int source) { return source != 0; }

// The request counts methods from 1 while the list counts from 0. No selection (-1) and items past
// the end fall back to 1, the inverse distance.
int DsmMethodOfItem(int item) { return item >= 0 && item <= 3 ? item + 1 : 1; }

void ApplyDsmFields(const DsmFields &f, prd_job_t &r)
{
    r.dsm_cell = LeadingNumber(f.ground);
    r.search_radius = LeadingNumber(f.search);
    r.fill_radius = LeadingNumber(f.hole);
    // The nine projection values are separate members, so this table gives them an index: 0 to 2
    // normal, 3 to 5 up, 6 to 8 centre. For example centre[1] goes to projection[7], which is
    // proj8. A changed order here would silently swap the vectors.
    double *projection[9] = {&r.proj1, &r.proj2, &r.proj3, &r.proj4, &r.proj5, &r.proj6, &r.proj7, &r.proj8, &r.proj9};
    for (int i = 0; i < 3; ++i) {
        *projection[i] = LeadingNumber(f.normal[i]);
        *projection[3 + i] = LeadingNumber(f.up[i]);
        *projection[6 + i] = LeadingNumber(f.centre[i]);
    }
    r.dsm_source = f.source;
    r.grid_method = DsmMethodOfItem(f.methodItem);
}

// The upper 3 x 3 must be invertible, because its inverse is divided by the determinant. It need
// not be a pure rotation: a scale in the view is handled by the full inverse.
LookAt LookAtOfView(const double m[16], double distance)
{
    // Row vectors: p' = p A + t, A the upper 3 x 3, t the last row. The eye
    // is the origin of the inverse, -t A^-1.
    const auto a = [m](int r, int c) { return m[r * 4 + c]; };
    // Cofactors of the first row. They give the determinant and are also the first column of the
    // inverse.
    const double c00 = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1), c01 = a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2),
                 c02 = a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0);
    const double det = a(0, 0) * c00 + a(0, 1) * c01 + a(0, 2) * c02;
    // The transposed cofactor matrix, which becomes the inverse once each entry is divided by det.
    double inv[3][3] = {
        {c00, a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2), a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1)},
        {c01, a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0), a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2)},
        {c02, a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1), a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)},
    };
    for (auto &row : inv)
        for (double &v : row) v /= det;
    LookAt look{};
    for (int c = 0; c < 3; ++c) look.eye[c] = -(a(3, 0) * inv[0][c] + a(3, 1) * inv[1][c] + a(3, 2) * inv[2][c]);
    // Directions go back through the transpose: column vectors times A.
    double forward[3];
    for (int r = 0; r < 3; ++r) {
        // The camera's up is its +y axis, column 1 of A, and it looks along -z, the negated column
        // 2. Up is not normalized, so a view scaled by 2 returns an up vector of length 2.
        look.up[r] = a(r, 1);
        forward[r] = -a(r, 2);
    }
    const double length = std::sqrt(forward[0] * forward[0] + forward[1] * forward[1] + forward[2] * forward[2]);
    // Forward is brought to unit length first, so that distance is measured in scene units even in
    // a scaled view. A zero forward leaves the centre on the eye.
    for (int r = 0; r < 3; ++r) look.centre[r] = look.eye[r] + (length > 0 ? forward[r] / length : 0.0) * distance;
    return look;
}

void FromModelTexts(const LookAt &look, wxString normal[3], wxString up[3], wxString centre[3])
{
    for (int i = 0; i < 3; ++i) {
        // The normal points from the centre back to the eye, against the viewing direction. Its
        // length is the distance given to LookAtOfView, 1 by default.
        normal[i] = FormatNumber("%.6f", look.eye[i] - look.centre[i]);
        up[i] = FormatNumber("%.6f", look.up[i]);
        centre[i] = FormatNumber("%.4f", look.centre[i]);
    }
}

// Style 0 leaves out the system caption and border. The controls are created first, then laid out,
// and the handlers are bound last. The ground field stays empty until Prefill is called.
DSMConfigDialog::DSMConfigDialog(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size)
    : wxDialog(parent, id, _("DSM Config"), pos, size, 0)
{
    auto *rows = new wxFlexGridSizer(0, 2, 0, 0);
    rows->AddGrowableCol(1);
    const auto row = [&](const wxString &label, wxWindow *control) {
        rows->Add(RowLabel(this, label), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
        rows->Add(control, 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, 5);
    };
    const wxString sources[] = {_("Sparse point"), _("Dense point")};
    sourceChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, sources);
    // Dense point is the initial source, which agrees with Method being enabled from the start.
    sourceChoice->SetSelection(1);
    const wxString methods[] = {_("Inverse distance"), _("Minimum height"), _("Maximum height"), _("Average height")};
    methodChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 4, methods);
    methodChoice->SetSelection(0);
    groundField = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    searchField = new wxTextCtrl(this, wxID_ANY, "1.0");
    holeField = new wxTextCtrl(this, wxID_ANY, "1.0");
    row(_("Data source"), sourceChoice);
    row(_("Method"), methodChoice);
    row(_("Ground resolution(m)"), groundField);
    row(_("Search radius(m)"), searchField);
    row(_("Hole fill radius(m)"), holeField);

    auto *plane = new wxFlexGridSizer(0, 4, 0, 0);
    const wxString directions[] = {_("Ortho"), _("User defined")};
    projectionChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, directions);
    projectionChoice->SetSelection(0);
    fromModelButton = new wxButton(this, wxID_ANY, _("From model"));
    fromModelButton->Disable();
    plane->Add(RowLabel(this, _("Projection direction")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    plane->Add(projectionChoice, 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, 5);
    // Fills the third of the four columns, so that the button lands in the last one and the next
    // label starts a new row.
    plane->AddSpacer(0);
    plane->Add(fromModelButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    // Adds one row of a label and three fields and stores the fields in the given member array.
    // They start disabled because Ortho is the initial projection.
    const auto vector = [&](const wxString &label, wxTextCtrl **fields, const char *const *texts) {
        plane->Add(RowLabel(this, label), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
        for (int i = 0; i < 3; ++i) {
            fields[i] = new wxTextCtrl(this, wxID_ANY, texts[i]);
            fields[i]->Disable();
            plane->Add(fields[i], 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, 5);
        }
    };
    vector(_("Normal vector"), normalFields, kNormal);
    vector(_("Up vector"), upFields, kUp);
    vector(_("Center"), centreFields, kCentre);

    LayOutProductDialog(this, rows, plane, _("Generate"));

    sourceChoice->Bind(wxEVT_CHOICE, &DSMConfigDialog::OnDataSourceSelect, this);
    projectionChoice->Bind(wxEVT_CHOICE, &DSMConfigDialog::OnProjectionSelect, this);
    fromModelButton->Bind(wxEVT_BUTTON, &DSMConfigDialog::OnFromModel, this);

    VexaDialogs::AttachNumberValidator(groundField, Positive);
    VexaDialogs::AttachNumberValidator(searchField, Positive);
    VexaDialogs::AttachNumberValidator(holeField, NonNegative);
    for (int i = 0; i < 3; ++i)
        for (wxTextCtrl *field : {normalFields[i], upFields[i], centreFields[i]})
            VexaDialogs::AttachNumberValidator(field, Finite);
}

DSMConfigDialog::~DSMConfigDialog() = default;

// ChangeValue sets the text without sending a text event, unlike SetValue.
void DSMConfigDialog::Prefill(const DsmPrefillTexts &texts)
{
    groundField->ChangeValue(texts.ground);
    searchField->ChangeValue(texts.search);
    holeField->ChangeValue(texts.hole);
}

DsmFields DSMConfigDialog::Fields() const
{
    DsmFields f;
    f.ground = groundField->GetValue();
    f.search = searchField->GetValue();
    f.hole = holeField->GetValue();
    for (int i = 0; i < 3; ++i) {
        f.normal[i] = normalFields[i]->GetValue();
        f.up[i] = upFields[i]->GetValue();
        f.centre[i] = centreFields[i]->GetValue();
    }
    // Either selection may be -1 when nothing is chosen; DsmMethodOfItem covers that for the
    // method.
    f.source = sourceChoice->GetSelection();
    f.methodItem = methodChoice->GetSelection();
    return f;
}

// Replaces whatever was typed as search radius. Going to sparse and back to dense gives the dense
// radius of DsmSearchRadiusForSource, not the pre-filled text. Without a context both inputs are 0
// and the text becomes "0.000000".
void DSMConfigDialog::OnDataSourceSelect(wxCommandEvent &event)
{
    const double g = g_context ? vexa_get_ground_resolution(g_context) : 0.0;
    const int level = g_context ? g_context->featcfg.level : 0;
    const int source = event.GetSelection();
    searchField->ChangeValue(DsmSearchRadiusForSource(source, g, level));
    methodChoice->Enable(DsmMethodEnabled(source));
}

// Choosing Ortho discards typed vectors and locks the fields. Choosing User defined keeps the
// current texts as the starting point for editing.
void DSMConfigDialog::OnProjectionSelect(wxCommandEvent &)
{
    const bool user = projectionChoice->GetSelection() != 0;
    for (int i = 0; i < 3; ++i) {
        if (!user) {
            normalFields[i]->ChangeValue(kNormal[i]);
            upFields[i]->ChangeValue(kUp[i]);
            centreFields[i]->ChangeValue(kCentre[i]);
        }
        for (wxTextCtrl *field : {normalFields[i], upFields[i], centreFields[i]}) field->Enable(user);
    }
    fromModelButton->Enable(user);
}

void DSMConfigDialog::OnFromModel(wxCommandEvent &)
{
    double view[16];
    if (!MainViewMatrix(view)) return;  // no 3D view: the fields stay as they are
    wxString normal[3], up[3], centre[3];
    // Uses the default distance of 1, so the normal written to the fields has unit length before
    // rounding.
    FromModelTexts(LookAtOfView(view), normal, up, centre);
    for (int i = 0; i < 3; ++i) {
        normalFields[i]->ChangeValue(normal[i]);
        upFields[i]->ChangeValue(up[i]);
        centreFields[i]->ChangeValue(centre[i]);
    }
}
