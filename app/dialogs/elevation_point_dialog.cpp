/*
 * Lets the user edit an elevation point request and pick the polylines that bound it. The
 * constructor deep-copies the caller's record into working_, the scope buttons change that copy at
 * once, and the text fields reach it only through ReadFields. OK and Select then run ReadFields,
 * CommitRecord and EndModal in this order, and the commit moves the scope contours to the caller.
 * The destructor frees whatever scope the working copy still owns. CheckPolygonDialog only reports
 * list positions, which OnPolygon turns into a new scope.
 */
#include "dialogs/elevation_point_dialog.h"

#include <cstring>
#include <string>

#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/dialog_fields.h"
#include "dialogs/elevation_request.h"
#include "dialogs/save_path.h"
#include "shell/dark_caption.h"
#include "shell/theme/number_field.h"
#include "shell/vex_app.h"

wxBEGIN_EVENT_TABLE(ElevationPointDialog, wxDialog)
wxEND_EVENT_TABLE()
wxBEGIN_EVENT_TABLE(CheckPolygonDialog, wxDialog)
wxEND_EVENT_TABLE()

namespace {

// The event tables above are empty, since the handlers are bound to the buttons in the
// constructors. These ids therefore only have to be distinct from each other.
const int kScopeListId = wxWindow::NewControlId();
const int kSelectId = wxWindow::NewControlId();
const int kPolygonId = wxWindow::NewControlId();
const int kClearId = wxWindow::NewControlId();
const int kBrowseId = wxWindow::NewControlId();
const int kCheckListId = wxWindow::NewControlId();
const int kCheckAllId = wxWindow::NewControlId();
const int kUncheckId = wxWindow::NewControlId();

}  // namespace

// The request must not be null and must stay alive until the dialog closes: it is read here and
// written again by CommitRecord through caller_.
ElevationPointDialog::ElevationPointDialog(wxWindow *parent, elevation_point_t *request, wxWindowID id)
    : wxDialog(parent, id, _("Elevation Point"), wxDefaultPosition, wxDefaultSize, 0), caller_(request)
{
    // A deep copy of the scope, so that Polygon and Clear can free contours without touching the
    // caller's.
    working_ = CopyElevationRequest(*request);

    auto *top = new wxBoxSizer(wxVERTICAL);
    // Style 0 gives the window no system title bar, so the dialog draws its own.
    caption = new DarkCaption(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "ID_PANEL1");
    caption->SetMinSize(wxSize(-1, 32));
    top->Add(caption, 0, wxEXPAND);
    top->Add(new wxStaticText(this, wxID_ANY, _("Scope boundaries")), 0, wxALL, 5);
    auto *scope = new wxBoxSizer(wxHORIZONTAL);
    scopeList = new wxListCtrl(this, kScopeListId, wxDefaultPosition, wxDefaultSize, wxLC_REPORT,
                               wxDefaultValidator, "ID_LISTVIEW1");
    scopeList->SetMinSize(wxSize(500, 150));
    scopeList->AppendColumn(_("Index"), wxLIST_FORMAT_LEFT, 50);
    scopeList->AppendColumn(_("X"), wxLIST_FORMAT_LEFT, 200);
    scopeList->AppendColumn(_("Y"), wxLIST_FORMAT_LEFT, 200);
    scope->Add(scopeList, 1, wxALL | wxEXPAND, 5);
    auto *scopeButtons = new wxBoxSizer(wxVERTICAL);
    selectButton = new wxButton(this, kSelectId, _("Select"));
    polygonButton = new wxButton(this, kPolygonId, _("Polygon"));
    clearButton = new wxButton(this, kClearId, _("Clear"));
    for (wxButton *b : {selectButton, polygonButton, clearButton}) scopeButtons->Add(b, 0, wxALL, 5);
    scope->Add(scopeButtons, 0, wxALL, 5);
    top->Add(scope, 1, wxALL | wxEXPAND, 5);

    auto *grid = new wxFlexGridSizer(0, 3, 0, 0);
    grid->AddGrowableCol(1);
    const auto label = [&](const wxString &text) {
        grid->Add(new wxStaticText(this, wxID_ANY, text), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    };
    // The item order is the stored value: 0 for DSM, 1 for DEM.
    const wxString sources[] = {_("DSM"), _("DEM")};
    sourceChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, sources);
    label(_("Data source"));
    grid->Add(sourceChoice, 1, wxALL | wxEXPAND, 5);
    // Fills the third column, which only the path row uses for its browse button. Without it the
    // next label would move up into this row.
    grid->AddSpacer(0);
    featureField = new wxTextCtrl(this, wxID_ANY, "2.0");
    label(_("Feature distance(m)"));
    grid->Add(featureField, 1, wxALL | wxEXPAND, 5);
    grid->AddSpacer(0);
    commonField = new wxTextCtrl(this, wxID_ANY, "10.0");
    label(_("Common distance(m)"));
    grid->Add(commonField, 1, wxALL | wxEXPAND, 5);
    grid->AddSpacer(0);
    pathField = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    pathField->SetMinSize(wxSize(300, -1));
    browseButton = new wxButton(this, kBrowseId, "...");
    label(_("Output file path"));
    grid->Add(pathField, 1, wxALL | wxEXPAND, 5);
    grid->Add(browseButton, 0, wxALL, 5);
    top->Add(grid, 0, wxALL | wxEXPAND, 5);
    top->Add(new wxStaticLine(this, wxID_ANY), 0, wxALL | wxEXPAND, 5);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    okButton = new wxButton(this, wxID_OK, _("OK"));
    cancelButton = new wxButton(this, wxID_CANCEL, _("Cancel"));
    buttons->Add(okButton, 0, wxALL, 5);
    buttons->Add(cancelButton, 0, wxALL, 5);
    top->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 5);
    SetSizer(top);

    // From here the controls take the values of the working copy, replacing the initial texts
    // "2.0" and "10.0". The distances are shown with two decimals, so a stored 2.345678 is read
    // back as 2.35.
    RefreshScopeList();
    pathField->ChangeValue(wxString::FromUTF8(working_.path));
    commonField->ChangeValue(FormatNumber("%.2f", working_.common_dist));
    featureField->ChangeValue(FormatNumber("%.2f", working_.feature_dist));
    sourceChoice->SetSelection(working_.data_source ? 1 : 0);
    SetAffirmativeId(wxID_OK);
    VexaDialogs::AttachNumberValidator(commonField, Positive);
    VexaDialogs::AttachNumberValidator(featureField, Positive);

    top->Fit(this);
    // Taken after Fit, so the fitted size becomes the smallest one.
    SetMinSize(GetSize());
    Centre();
    selectButton->Bind(wxEVT_BUTTON, &ElevationPointDialog::OnSelect, this);
    polygonButton->Bind(wxEVT_BUTTON, &ElevationPointDialog::OnPolygon, this);
    clearButton->Bind(wxEVT_BUTTON, &ElevationPointDialog::OnClear, this);
    browseButton->Bind(wxEVT_BUTTON, &ElevationPointDialog::OnBrowse, this);
    // The handler does not skip the event, so wxDialog's own OK handling does not run and OnOK has
    // to end the modal loop itself. Cancel has no handler here and is left to wxDialog.
    okButton->Bind(wxEVT_BUTTON, &ElevationPointDialog::OnOK, this);
}

// After a commit the working scope is empty, so the contours now owned by the caller are not freed
// here.
ElevationPointDialog::~ElevationPointDialog() { gpc_free_polygon(&working_.scope); }

// Rebuilds the list from the working scope, one row per contour. It must be called after each
// change of the scope, as nothing else keeps the two in step.
void ElevationPointDialog::RefreshScopeList()
{
    scopeList->DeleteAllItems();
    long row = 0;
    for (const ScopeRow &r : ScopeRows(working_.scope)) {
        // InsertItem creates the row and fills column 0; SetItem can fill the other columns only
        // once the row exists.
        scopeList->InsertItem(row, wxString::FromUTF8(r.index));
        scopeList->SetItem(row, 1, wxString::FromUTF8(r.x));
        scopeList->SetItem(row, 2, wxString::FromUTF8(r.y));
        ++row;
    }
}

// Both path checks come before the first write, so a false return leaves the working copy
// unchanged and the dialog open. The distances are not checked here; the callers rely on the
// number validation having run.
bool ElevationPointDialog::ReadFields(bool pathRequired)
{
    // UTF-8, because the record stores bytes: the limit counts bytes, and a path with accented
    // letters reaches it with fewer characters.
    const std::string path = pathField->GetValue().utf8_string();
    if (pathRequired && path.empty()) {
        wxMessageBox(_("Choose an output file."), _("Check input"), wxOK | wxICON_INFORMATION, this);
        pathField->SetFocus();
        return false;
    }
    if (!ElevationPathFits(path)) {
        wxMessageBox(_("The output file path is longer than 1023 bytes."), _("Check input"),
                     wxOK | wxICON_INFORMATION, this);
        pathField->SetFocus();
        return false;
    }
    // No selection (-1) counts as DSM.
    working_.data_source = sourceChoice->GetSelection() == 1 ? 1 : 0;
    working_.common_dist = LeadingNumber(commonField->GetValue());
    working_.feature_dist = LeadingNumber(featureField->GetValue());
    // An empty field, possible only when no path is required, keeps the path the record already
    // had.
    if (!path.empty()) {
        // Clearing the whole array supplies the terminating zero, which the memcpy does not copy,
        // and removes the tail of a longer earlier path.
        std::memset(working_.path, 0, sizeof working_.path);
        std::memcpy(working_.path, path.data(), path.size());
    }
    return true;
}

// Moves the scope out of working_, so it belongs directly before EndModal: afterwards the working
// copy has no contours left to show or edit.
void ElevationPointDialog::CommitRecord() { HandBackElevationRequest(&working_, caller_); }

// This button is not the OK button, so it checks the number fields itself. The path may still be
// empty, because the user can draw the boundary before choosing a file. The commit keeps the other
// entries for the caller.
void ElevationPointDialog::OnSelect(wxCommandEvent &)
{
    if (!VexaDialogs::ValidateNumberFields(this, true)) return;
    if (!ReadFields(false)) return;
    CommitRecord();
    EndModal(kElevationDrawBoundary);
}

// The checked polylines replace the current scope rather than adding to it, so OK with nothing
// checked empties it. Cancel keeps the scope as it was.
void ElevationPointDialog::OnPolygon(wxCommandEvent &)
{
    CheckPolygonDialog choose(this);
    if (choose.ShowModal() != wxID_OK) return;
    std::vector<int> checked;
    // The list can still be read after ShowModal, because the dialog lives on the stack until this
    // method returns.
    choose.GetCheckedItems(checked);
    if (g_context) SetScopeFromPolylines(g_context, checked, &working_.scope);
    else gpc_free_polygon(&working_.scope);
    RefreshScopeList();
}

// Empties only the working scope. The caller's contours stay until OK or Select commits.
void ElevationPointDialog::OnClear(wxCommandEvent &)
{
    gpc_free_polygon(&working_.scope);
    scopeList->DeleteAllItems();
}

void ElevationPointDialog::OnBrowse(wxCommandEvent &)
{
    wxFileDialog chooser(this, _("Choose output file"), wxEmptyString, wxEmptyString, _("(Point File)*.txt|*.txt"),
                         wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (chooser.ShowModal() == wxID_OK) pathField->SetValue(wxString::FromUTF8(ChosenSavePath(chooser)));
}

// Unlike Select, OK insists on an output path. If ReadFields refuses, the dialog stays open and
// nothing is committed.
void ElevationPointDialog::OnOK(wxCommandEvent &)
{
    // The dialog filter has checked both distances before this runs.
    if (!ReadFields(true)) return;
    CommitRecord();
    EndModal(wxID_OK);
}

CheckPolygonDialog::CheckPolygonDialog(wxWindow *parent, wxWindowID id)
    : wxDialog(parent, id, _("Elevation Point"), wxDefaultPosition, wxDefaultSize, 0)
{
    auto *top = new wxBoxSizer(wxVERTICAL);
    caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(-1, 32));
    top->Add(caption, 0, wxEXPAND);
    top->Add(new wxStaticText(this, wxID_ANY, _("Please select polygons to build export district.")), 0, wxALL, 5);
    // One item per polyline, in array order and with none left out, so that a list position is
    // also the index into pline. Sorting or filtering the items would make GetCheckedItems return
    // the wrong polylines. Without a context the list is empty.
    wxArrayString items;
    if (g_context)
        for (int i = 0; i < g_context->npline; ++i) {
            const geo_t &polyline = g_context->pline[i];
            items.Add(wxString::FromUTF8(
                PolylineItemText(polyline.name, OutlineOfPolyline(g_context, polyline)).c_str()));
        }
    polygonList = new wxCheckListBox(this, kCheckListId, wxDefaultPosition, wxDefaultSize, items,
                                     wxLB_HSCROLL | wxLB_ALWAYS_SB);
    polygonList->SetMinSize(wxSize(600, 300));
    top->Add(polygonList, 1, wxALL | wxEXPAND, 5);
    top->Add(new wxStaticLine(this, wxID_ANY), 0, wxALL | wxEXPAND, 5);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    checkAllButton = new wxButton(this, kCheckAllId, _("CheckAll"));
    clearButton = new wxButton(this, kUncheckId, _("Clear"));
    okButton = new wxButton(this, wxID_OK, _("Ok"));
    cancelButton = new wxButton(this, wxID_CANCEL, _("Cancel"));
    for (wxButton *b : {checkAllButton, clearButton, okButton, cancelButton}) buttons->Add(b, 0, wxALL, 5);
    top->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 5);
    SetSizer(top);
    top->Fit(this);
    Centre();
    checkAllButton->Bind(wxEVT_BUTTON, &CheckPolygonDialog::OnCheckAll, this);
    clearButton->Bind(wxEVT_BUTTON, &CheckPolygonDialog::OnClear, this);
    okButton->Bind(wxEVT_BUTTON, &CheckPolygonDialog::OnOk, this);
    cancelButton->Bind(wxEVT_BUTTON, &CheckPolygonDialog::OnCancel, this);
}

CheckPolygonDialog::~CheckPolygonDialog() = default;

// Works from the check marks, not from the highlighted row.
void CheckPolygonDialog::GetCheckedItems(std::vector<int> &items) const
{
    items.clear();
    for (unsigned i = 0; i < polygonList->GetCount(); ++i)
        if (polygonList->IsChecked(i)) items.push_back(static_cast<int>(i));
}

void CheckPolygonDialog::OnCheckAll(wxCommandEvent &)
{
    for (unsigned i = 0; i < polygonList->GetCount(); ++i) polygonList->Check(i, true);
}

void CheckPolygonDialog::OnClear(wxCommandEvent &)
{
    for (unsigned i = 0; i < polygonList->GetCount(); ++i) polygonList->Check(i, false);
}

// Ends the dialog without storing a result; the caller fetches the checked items afterwards.
void CheckPolygonDialog::OnOk(wxCommandEvent &) { EndModal(wxID_OK); }
void CheckPolygonDialog::OnCancel(wxCommandEvent &) { EndModal(wxID_CANCEL); }
