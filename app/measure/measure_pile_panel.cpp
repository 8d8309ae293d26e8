/*
 * Edits the base surface of one pile and has the engine recompute the pile from it. SetPile copies
 * the record into the fields, and the book's page number doubles as the pile's type in both
 * directions. Typing, choosing an altitude mode or picking a base point in the scene marks the
 * panel as pending. Apply checks the shown page, writes type and parameters to the record, runs
 * vexa_cal_pile and then updates the main window. QuerySaveChanges guards both a change of pile
 * and closing.
 */
#include "measure/measure_pile_panel.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/choicebk.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "frame/frame_services.h"
#include "measure/measure_kind.h"
#include "shell/theme/number_field.h"
#include "shell/vex_app.h"
#include "view/selection/scene_change.h"
#include "view/selection/scene_selection.h"

namespace {

const wxColour kText(224, 230, 239);
const wxColour kBackground(30, 35, 43);

// Fields are filled through this and read back by Apply, so a value that passes through a field
// has three decimals: 12.34567 is shown as 12.346.
wxString Number(double value) { return wxString::Format("%.3f", value); }

}  // namespace

// When it returns false, both outputs are left untouched. The context is needed just for the
// outline points, so a pile with extra vertices can be measured without one.
bool PileAltitudeRange(vexa_t *ctx, const geo_t &pile, double *lowest, double *highest)
{
    bool any = false;
    // The first value seeds both ends, so whatever the caller's variables held does not matter.
    // Heights 12.5, 9.25, 15 give the ranges 12.5 to 12.5, 9.25 to 12.5 and 9.25 to 15.
    auto take = [&](double z) {
        if (!any) *lowest = *highest = z;
        *lowest = std::min(*lowest, z);
        *highest = std::max(*highest, z);
        any = true;
    };
    // The vertices lie flat as x, y, z, so z of vertex 1 is element 5. A single vertex is enough
    // to leave the outline out of the result.
    for (int i = 0; pile.exs && i < pile.nex; ++i) take(pile.exs[3 * i + 2]);
    if (any) return true;
    // The outline holds point ids, not coordinates; an id the engine does not find is skipped.
    for (int i = 0; ctx && pile.pts && i < pile.npt; ++i)
        if (const wpt_t *p = vexa_get_gpt(ctx, pile.pts[i])) take(p->z);
    return any;
}

MeasurePilePanel::MeasurePilePanel(wxWindow *parent, const wxString &name)
    : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxSize(493, 495), wxTAB_TRAVERSAL, name)
{
    SetForegroundColour(kText);
    SetBackgroundColour(kBackground);
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    auto text = [](wxWindow *parent, wxSizer *to, const wxString &label, const char *windowName) {
        auto *t = new wxStaticText(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0, windowName);
        t->SetForegroundColour(kText);
        to->Add(t, 1, wxALL | wxALIGN_CENTER, 5);
        return t;
    };

    auto *info = new wxStaticBoxSizer(wxHORIZONTAL, this, _("Information"));
    auto *infoGrid = new wxFlexGridSizer(0, 4, 0, 20);
    text(info->GetStaticBox(), infoGrid, _("Type"), "ID_STATICTEXT1");
    text(info->GetStaticBox(), infoGrid, _("Pile"), "ID_STATICTEXT2");
    text(info->GetStaticBox(), infoGrid, _("Point Num"), "ID_STATICTEXT3");
    countText_ = text(info->GetStaticBox(), infoGrid, "0", "ID_STATICTEXT4");
    info->Add(infoGrid, 1, wxEXPAND);
    sizer->Add(info, 1, wxALL | wxEXPAND, 5);

    auto *property = new wxStaticBoxSizer(wxHORIZONTAL, this, _("Property"));
    methodBook_ = new wxChoicebook(property->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize, 0,
                                   "ID_CHOICEBOOK1");
    auto page = [&](const char *windowName) {
        auto *p = new wxPanel(methodBook_, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, windowName);
        p->SetBackgroundColour(kBackground);
        return p;
    };
    // The validator attached here marks the field as one that Apply checks through
    // ValidateNumberFields, page by page.
    auto field = [](wxWindow *parent, wxSizer *to, const char *windowName) {
        auto *f = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                 wxDefaultValidator, windowName);
        VexaDialogs::AttachNumberValidator(f, 0);
        to->Add(f, 1, wxALL | wxALIGN_CENTER, 5);
        return f;
    };
    wxPanel *altitudePage = page("ID_PANEL1");
    auto *altitudeGrid = new wxFlexGridSizer(0, 3, 0, 0);
    text(altitudePage, altitudeGrid, _("Destine altitude"), "ID_STATICTEXT5");
    altitudeField_ = field(altitudePage, altitudeGrid, "ID_TEXTCTRL8");
    // The order matters: OnAltitudeMode tells the modes apart by position, 0 for the lowest, 1 for
    // the highest and 2 for a typed altitude.
    const wxString modes[] = {_("Mininum"), _("Maximum"), _("Specified")};
    altitudeModeChoice_ = new wxChoice(altitudePage, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, modes, 0,
                                       wxDefaultValidator, "ID_CHOICE1");
    altitudeGrid->Add(altitudeModeChoice_, 1, wxALL | wxALIGN_CENTER, 5);
    altitudePage->SetSizer(altitudeGrid);
    altitudeGrid->SetSizeHints(altitudePage);
    // Pages must be added in the order of the pile types 0 to 3, because SetPile selects the page
    // by type and Apply stores the page number as the type. Inserting a page in between would
    // change the meaning of stored piles.
    methodBook_->AddPage(altitudePage, _("To destine altitude"), false);
    methodBook_->AddPage(page("ID_PANEL2"), _("To fit plane"), false);
    methodBook_->AddPage(page("ID_PANEL3"), _("To multi plane"), false);
    wxPanel *planePage = page("ID_PANEL4");
    auto *planeGrid = new wxFlexGridSizer(0, 4, 0, 0);
    text(planePage, planeGrid, _("Base 1"), "ID_STATICTEXT6");
    // Indexes 0 to 2 hold the first base point and 3 to 5 the second, with the slope at 6.
    // SetPile, SetPickedBasePoint and Apply depend on this layout.
    for (int i = 0; i < 3; ++i) baseFields_[i] = field(planePage, planeGrid, wxString::Format("ID_TEXTCTRL%d", i + 1));
    text(planePage, planeGrid, _("Base 2"), "ID_STATICTEXT7");
    for (int i = 3; i < 6; ++i) baseFields_[i] = field(planePage, planeGrid, wxString::Format("ID_TEXTCTRL%d", i + 1));
    text(planePage, planeGrid, _("Slope"), "ID_STATICTEXT8");
    baseFields_[6] = field(planePage, planeGrid, "ID_TEXTCTRL7");
    // The two spacers fill the rest of the four-column row after the slope, so that the "Pick"
    // label starts a new row.
    planeGrid->AddSpacer(0);
    planeGrid->AddSpacer(0);
    text(planePage, planeGrid, _("Pick"), "ID_STATICTEXT9");
    auto *base1 = new wxButton(planePage, wxID_ANY, _("Base1"), wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, "ID_BUTTON3");
    auto *base2 = new wxButton(planePage, wxID_ANY, _("Base2"), wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, "ID_BUTTON4");
    planeGrid->Add(base1, 1, wxALL | wxALIGN_CENTER, 5);
    planeGrid->Add(base2, 1, wxALL | wxALIGN_CENTER, 5);
    planePage->SetSizer(planeGrid);
    planeGrid->SetSizeHints(planePage);
    methodBook_->AddPage(planePage, _("To specified plane"), false);
    property->Add(methodBook_, 1, wxALL | wxEXPAND, 5);
    sizer->Add(property, 4, wxALL | wxEXPAND, 5);

    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    auto *apply = new wxButton(this, wxID_ANY, _("Apply"), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                               "ID_BUTTON1");
    auto *close = new wxButton(this, wxID_ANY, _("Close"), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                               "ID_BUTTON2");
    buttons->Add(apply, 1, wxALL | wxALIGN_CENTER, 5);
    buttons->Add(close, 1, wxALL | wxALIGN_CENTER, 5);
    sizer->Add(buttons, 1, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
    SetSizer(sizer);
    SetScrollRate(0, FromDIP(12));

    altitudeModeChoice_->Bind(wxEVT_CHOICE, &MeasurePilePanel::OnAltitudeMode, this);
    base1->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { OnPickBase(0); });
    base2->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { OnPickBase(1); });
    apply->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Apply(); });
    close->Bind(wxEVT_BUTTON, &MeasurePilePanel::OnClose, this);
    // Bound last, so it runs first: every typed field and chosen mode is a
    // pending change.
    Bind(wxEVT_TEXT, &MeasurePilePanel::OnFieldChanged, this);
    // The altitude choice's event climbs to the panel because OnAltitudeMode skips it; without
    // that Skip, a new mode would not count as a change.
    Bind(wxEVT_CHOICE, &MeasurePilePanel::OnFieldChanged, this);
}

void MeasurePilePanel::OnFieldChanged(wxCommandEvent &event)
{
    pendingChanges_ = true;
    event.Skip();
}

// The question concerns the pile shown so far, so it comes before pileId_ changes; on Cancel that
// pile stays in the panel. An unknown id also leaves the panel as it was.
void MeasurePilePanel::SetPile(int pileId)
{
    if (!QuerySaveChanges() || !g_context) return;
    const geo_t *pile = vexa_get_pile(g_context, pileId);
    if (!pile) return;
    pileId_ = pileId;
    countText_->SetLabel(wxString::Format("%d", pile->npt));
    // A type with no matching page leaves the current page selected instead of passing a bad index
    // to the book.
    if (pile->type >= 0 && pile->type < static_cast<int>(methodBook_->GetPageCount()))
        methodBook_->SetSelection(static_cast<size_t>(pile->type));
    if (pile->type == 0) altitudeField_->SetValue(Number(pile->pparam1));
    if (pile->type == 3) {
        const double params[] = {pile->pparam1, pile->pparam2, pile->pparam3, pile->pparam4,
                                 pile->pparam5, pile->pparam6, pile->pparam7};
        for (int i = 0; i < 7; ++i) baseFields_[i]->SetValue(Number(params[i]));
    }
    PileAltitudeRange(g_context, *pile, &minAltitude_, &maxAltitude_);
    // Must stay the last step: SetValue above sends text events, and OnFieldChanged turns them
    // into a pending change nobody made.
    pendingChanges_ = false;
}

// The lowest and highest altitudes come from the range taken in SetPile, and their field is locked
// because its value is derived. The third mode unlocks it and puts back the record's pparam1.
// ChangeValue sends no text event; the choice event itself marks the change.
void MeasurePilePanel::OnAltitudeMode(wxCommandEvent &event)
{
    event.Skip();
    const int mode = altitudeModeChoice_->GetSelection();
    if (mode == 0 || mode == 1) {
        altitudeField_->ChangeValue(Number(mode == 0 ? minAltitude_ : maxAltitude_));
        altitudeField_->Disable();
    } else if (mode == 2) {
        altitudeField_->Enable();
        const geo_t *pile = g_context && pileId_ >= 0 ? vexa_get_pile(g_context, pileId_) : nullptr;
        if (pile) altitudeField_->ChangeValue(Number(pile->pparam1));
    }
}

// Remembers which base is wanted before picking starts; the point arrives later through
// SetPickedBasePoint.
void MeasurePilePanel::OnPickBase(int base)
{
    pickingBase_ = base;
    BeginMainPilePicking();
}

// Accepts one point per request: a point that arrives while no base is awaited is ignored, and
// pickingBase_ goes back to -1 afterwards. SetValue is used so that the text event marks the
// change as pending. Base index 1 fills fields 3 to 5.
void MeasurePilePanel::SetPickedBasePoint(double x, double y, double z)
{
    if (pickingBase_ < 0) return;
    const int first = pickingBase_ == 0 ? 0 : 3;
    const double values[] = {x, y, z};
    for (int i = 0; i < 3; ++i) baseFields_[first + i]->SetValue(Number(values[i]));
    pickingBase_ = -1;
    EndMainPilePicking();
}

// Everything that can refuse the input runs before the record is touched: the pile lookup, the job
// test and the field check.
bool MeasurePilePanel::Apply()
{
    if (!g_context || pileId_ < 0 || !vexa_get_pile(g_context, pileId_)) return false;
    if (g_context->thread) {
        wxMessageBox(_("A job is running; wait until it ends."), _("Warning"), wxOK | wxICON_WARNING, MainWindow());
        return false;
    }
    const int type = methodBook_->GetSelection();
    // Only the shown method's fields are read; a bad one is marked and
    // explained ("Check input"), and nothing is stored.
    if (type >= 0 && !VexaDialogs::ValidateNumberFields(methodBook_->GetPage(static_cast<size_t>(type)), true))
        return false;
    double values[7] = {};
    if (type == 0) VexaDialogs::ParseNumber(altitudeField_->GetValue(), 0, &values[0]);
    if (type == 3)
        for (int i = 0; i < 7; ++i) VexaDialogs::ParseNumber(baseFields_[i]->GetValue(), 0, &values[i]);
    // Looked up after validation, which may have shown a message, rather than kept from the first
    // test.
    geo_t *pile = vexa_get_pile(g_context, pileId_);
    pile->type = type;
    // Just the chosen method's parameters are overwritten; for types 1 and 2 the record's earlier
    // parameters stay.
    if (type == 0) pile->pparam1 = values[0];
    if (type == 3) {
        double *params[] = {&pile->pparam1, &pile->pparam2, &pile->pparam3, &pile->pparam4,
                            &pile->pparam5, &pile->pparam6, &pile->pparam7};
        for (int i = 0; i < 7; ++i) *params[i] = values[i];
    }
    // A base the engine cannot compute or store stays pending: the user
    // is told, and the pane is not closed as if it had been saved.
    if (vexa_cal_pile(g_context, pileId_) != 1) {
        wxMessageBox(_("The measurement could not be saved."), _("Warning"), wxOK | wxICON_WARNING, MainWindow());
        return false;
    }
    // The selection is set before the update, so that the main window already finds this pile
    // selected. The lookup below is used without a null test, so kMeasurePile has to stay a known
    // kind.
    sceneSelection.kind = kSelectPile;
    sceneSelection.objectId = pileId_;
    SceneChange change;
    change.code = FindMeasureKind(kMeasurePile)->updateCode;
    change.objectId = pileId_;
    UpdateMainSceneObjects(change);
    // Cleared after success and not before; QuerySaveChanges reads this flag to learn whether
    // Apply worked.
    pendingChanges_ = false;
    return true;
}

// Without a pile there is nothing to save, so typed fields do not raise the question. After Yes
// the flag decides, and a refused Apply keeps the caller from going on.
bool MeasurePilePanel::QuerySaveChanges()
{
    if (!pendingChanges_ || pileId_ < 0) return true;
    const int answer = wxMessageBox(_("Save measurement changes before closing?"), _("Pile"), wxYES_NO | wxCANCEL, this);
    if (answer == wxCANCEL) return false;
    if (answer == wxNO) {
        pendingChanges_ = false;
        return true;
    }
    Apply();
    return !pendingChanges_;
}

void MeasurePilePanel::OnClose(wxCommandEvent &)
{
    if (QuerySaveChanges()) HideMainPileMeasurePanel();
}
