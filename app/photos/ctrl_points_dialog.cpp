/*
 * Lists the control points of the global engine context and carries out edits on them. A row
 * number is used directly as an index into g_context->ctrl, so handlers that change the array
 * refill the list before the next selection is read. Adding and deleting change the context first,
 * then call the engine's export and save functions, then refresh this list and the main window's
 * control points. Input comes through AddRefrenceDlg, and nothing is stored until that dialog ends
 * with wxID_OK and its coordinates have been read.
 */
#include "photos/ctrl_points_dialog.h"

#include <cstdio>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/textctrl.h>

#include <vexa.h>

#include "dialogs/dialog_fields.h"
#include "frame/frame_services.h"
#include "photos/add_refrence_dialog.h"
#include "photos/control_point_rows.h"
#include "shell/dark_caption.h"
#include "shell/vex_app.h"

wxBEGIN_EVENT_TABLE(CtrlPointsDlg, wxDialog)
wxEND_EVENT_TABLE()

namespace {

// The CoordSys choice takes latitude, longitude and height only while the
// photos' positions are geographic.
bool GeographicPositions() { return g_context && g_context->poscfg.usepos && g_context->poscfg.possys == 0; }

void ChoosePointFirst(wxWindow *parent) { wxMessageBox(_("Please choose point first!"), wxMessageBoxCaptionStr, wxOK, parent); }

void CannotConvert(wxWindow *parent)
{
    wxMessageBox(_("The coordinates cannot be converted to the project's coordinate system."), _("Check input"),
                 wxOK | wxICON_INFORMATION, parent);
}

}  // namespace

// Style 0 asks for no system title bar, so the DarkCaption at the top of the sizer takes its
// place.
CtrlPointsDlg::CtrlPointsDlg(wxWindow *parent, wxWindowID id, const wxPoint &pos)
    : wxDialog(parent, id, _("Control Points"), pos, wxDefaultSize, 0)
{
    SetBackgroundColour(wxColour(64, 64, 64));
    auto *caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(600, 32));
    list = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    list->SetMinSize(wxSize(600, 300));
    list->SetBackgroundColour(wxColour(80, 80, 80));
    list->SetForegroundColour(wxColour(192, 192, 192));
    // The order must match the eleven cells of ControlPointCells, because the list is filled by
    // column number. A column added here needs a cell there, at the same position.
    const std::pair<const char *, int> columns[] = {
        {wxTRANSLATE("Name"), 80}, {wxTRANSLATE("Type"), 80}, {"dX", 80},  {"dY", 80},
        {"dZ", 80},                {"X", 140},                {"Y", 140},  {"Z", 140},
        {wxTRANSLATE("World X"), 140}, {wxTRANSLATE("World Y"), 140}, {wxTRANSLATE("World Z"), 140}};
    int column = 0;
    for (const auto &[heading, width] : columns)
        list->InsertColumn(column++, wxGetTranslation(heading), wxLIST_FORMAT_CENTRE, width);

    importButton = new wxButton(this, wxID_ANY, _("Import"));
    exportButton = new wxButton(this, wxID_ANY, _("Export"));
    addButton = new wxButton(this, wxID_ANY, _("Add"));
    deleteButton = new wxButton(this, wxID_ANY, _("Del"));
    editButton = new wxButton(this, wxID_ANY, _("Edit"));
    okButton = new wxButton(this, wxID_ANY, _("OK"));
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    for (wxButton *b : {importButton, exportButton, addButton, deleteButton, editButton}) row->Add(b, 0, wxALL, 5);
    row->AddStretchSpacer();
    row->Add(okButton, 0, wxALL, 5);
    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(caption, 0, wxEXPAND);
    top->Add(list, 1, wxEXPAND | wxALL, 5);
    top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    top->Add(row, 0, wxEXPAND);
    SetSizerAndFit(top);
    CentreOnParent();

    list->Bind(wxEVT_LIST_ITEM_ACTIVATED, &CtrlPointsDlg::OnItemActivated, this);
    importButton->Bind(wxEVT_BUTTON, &CtrlPointsDlg::OnImport, this);
    exportButton->Bind(wxEVT_BUTTON, &CtrlPointsDlg::OnExport, this);
    addButton->Bind(wxEVT_BUTTON, &CtrlPointsDlg::OnAdd, this);
    deleteButton->Bind(wxEVT_BUTTON, &CtrlPointsDlg::OnDelete, this);
    editButton->Bind(wxEVT_BUTTON, &CtrlPointsDlg::OnEdit, this);
    okButton->Bind(wxEVT_BUTTON, &CtrlPointsDlg::OnOK, this);

    RefreshList();
    // Decided once, when the dialog is built: nothing here enables these four buttons again.
    // Export and OK stay usable in either case.
    if (!g_context || vexa_thread_finish(g_context))
        for (wxButton *b : {importButton, addButton, deleteButton, editButton}) b->Enable(false);
}

CtrlPointsDlg::~CtrlPointsDlg() = default;

void CtrlPointsDlg::RefreshList()
{
    FillControlPointList(list, g_context);
}

std::vector<long> CtrlPointsDlg::SelectedRows() const
{
    std::vector<long> rows;
    // GetNextItem searches after the row it is given, so -1 starts at the top, and a result of -1
    // ends the loop.
    for (long r = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); r != -1;
         r = list->GetNextItem(r, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        rows.push_back(r);
    return rows;
}

void CtrlPointsDlg::OnAdd(wxCommandEvent &)
{
    if (!g_context) return;
    AddRefrenceDlg dialog(this);
    // Only a proposal, built from the number of definitions: with four in the context the field
    // shows CPT5.
    dialog.nameField->SetValue(wxString::Format("CPT%d", g_context->nctrl + 1));
    dialog.typeChoice->SetSelection(0);
    dialog.coordSysChoice->Enable(GeographicPositions());
    if (dialog.ShowModal() != wxID_OK) return;
    double xyz[3];
    // Read before anything is inserted, so a failed conversion leaves the context as it was.
    if (!ReadControlCoordinates(dialog, xyz)) {
        CannotConvert(this);
        return;
    }
    // The braces zero the remaining members. With coord at 0 the new row shows no differences and
    // no X, Y, Z until the point gets a computed position.
    wpt_t point{};
    point.type = 3;
    point.code = LeadingWhole(dialog.codeField->GetValue());
    // The world point comes first because the definition refers to it by this id. An id of zero or
    // less counts as a failure, and no definition is made.
    const int wid = vexa_insert_wpt(g_context, &point);
    if (wid <= 0) return;
    vexa_insert_ctrl(g_context, wid, dialog.nameField->GetValue().utf8_str(), dialog.typeChoice->GetSelection(), xyz[0],
                     xyz[1], xyz[2]);
    vexa_export_ctrl(g_context);
    vexa_save_insert_wpt(g_context, wid);
    RefreshList();
    RefreshMainControlPoints();
}

// Edits the first selected row, which with a multiple selection need not be the one activated.
// After wxID_OK only the name, the type and the three coordinates go back into the definition.
void CtrlPointsDlg::OnItemActivated(wxListEvent &)
{
    const std::vector<long> rows = SelectedRows();
    if (rows.empty() || !g_context || rows.front() >= g_context->nctrl) {
        ChoosePointFirst(this);
        return;
    }
    const int index = static_cast<int>(rows.front());
    AddRefrenceDlg dialog(this);
    {
        // The reference lives only in this block, so none is held across the modal dialog; the
        // definition is looked up again afterwards.
        const ctrl_t &c = g_context->ctrl[index];
        dialog.nameField->SetValue(wxString::FromUTF8(c.name));
        dialog.idField->SetValue(wxString::Format("%d", c.wid));
        dialog.ctrlX->SetValue(wxString::Format("%.4f", c.x));
        dialog.ctrlY->SetValue(wxString::Format("%.4f", c.y));
        dialog.ctrlZ->SetValue(wxString::Format("%.4f", c.z));
        // Any other code has no entry in the choice, which then keeps the selection it already
        // has.
        if (c.type >= 0 && c.type <= 3) dialog.typeChoice->SetSelection(c.type);
        dialog.coordSysChoice->Enable(GeographicPositions());
        // A definition may name a world point that does not exist; the point's fields are then
        // left alone.
        if (const wpt_t *w = vexa_get_wpt(g_context, c.wid)) {
            dialog.pointX->SetValue(wxString::Format("%.4f", w->x));
            dialog.pointY->SetValue(wxString::Format("%.4f", w->y));
            dialog.pointZ->SetValue(wxString::Format("%.4f", w->z));
            dialog.codeField->SetValue(wxString::Format("%d", w->code));
        }
    }
    if (dialog.ShowModal() != wxID_OK) return;
    double xyz[3];
    if (!ReadControlCoordinates(dialog, xyz)) {
        CannotConvert(this);
        return;
    }
    // The array may not have changed while the dialog was open (it is modal
    // and jobs do not touch definitions), but the index is checked again.
    if (index >= g_context->nctrl) return;
    ctrl_t &c = g_context->ctrl[index];
    // The cast passes a plain char pointer, since a buffer object cannot go through a variable
    // argument list; the temporary lives until the call returns. snprintf cuts the name to the
    // array and always terminates it.
    std::snprintf(c.name, sizeof c.name, "%s", static_cast<const char *>(dialog.nameField->GetValue().utf8_str()));
    c.type = dialog.typeChoice->GetSelection();
    c.x = xyz[0];
    c.y = xyz[1];
    c.z = xyz[2];
    vexa_export_ctrl(g_context);
    RefreshList();
}

void CtrlPointsDlg::OnDelete(wxCommandEvent &)
{
    const std::vector<long> rows = SelectedRows();
    if (rows.empty() || !g_context) {
        ChoosePointFirst(this);
        return;
    }
    // No is the default button, so pressing Enter at once deletes nothing.
    wxMessageDialog ask(this, _("Sure to delete?"), _("Control Points"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
    if (ask.ShowModal() != wxID_YES) return;
    // The ids are collected before the first removal, because row numbers hold only while the
    // array is unchanged. With rows 1 and 3 selected, closing the gap left by row 1 would make
    // index 3 mean the former row 4.
    std::vector<int> wids;
    for (long r : rows)
        if (r < g_context->nctrl) wids.push_back(g_context->ctrl[r].wid);
    for (int wid : wids) {
        vexa_remove_ctrl(g_context, wid);
        if (vexa_get_wpt(g_context, wid)) vexa_remove_wpt(g_context, wid);
        // The point leaves the track file with its observations.
        vexa_save_remove_wpt(g_context, wid);
    }
    vexa_export_ctrl(g_context);
    RefreshList();
    RefreshMainControlPoints();
}

void CtrlPointsDlg::OnEdit(wxCommandEvent &)
{
    const std::vector<long> rows = SelectedRows();
    // Stays -1 when no usable row is selected; the measurement panel is opened and this dialog
    // closed all the same.
    int wid = -1;
    if (!rows.empty() && g_context && rows.front() < g_context->nctrl) wid = g_context->ctrl[rows.front()].wid;
    ShowMainMeasurePanelFor(2, -1, wid);
    Close();
}

void CtrlPointsDlg::OnImport(wxCommandEvent &)
{
    // The text filter lists each extension in both cases because file name patterns are
    // case-sensitive on some platforms.
    wxFileDialog choose(this, _("Choose control point file"), wxEmptyString, wxEmptyString,
                        _("Text File(*.txt;*.csv;*.dat)|*.txt;*.TXT;*.csv;*.CSV;*.dat;*.DAT|Ctrl File(*.ctrl)|*.ctrl"),
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (choose.ShowModal() != wxID_OK || !g_context) return;
    // A result of 0 ends the import quietly, without refreshing either display.
    if (vexa_load_ctrl(g_context, choose.GetPath().utf8_str()) == 0) return;
    RefreshList();
    RefreshMainControlPoints();
}

void CtrlPointsDlg::OnExport(wxCommandEvent &)
{
    wxFileDialog choose(this, _("Choose control point file"), wxEmptyString, wxEmptyString,
                        _("(Ctrl File)*.ctrl|*.ctrl"), wxFD_SAVE);
    if (choose.ShowModal() != wxID_OK || !g_context) return;
    // The message below appears only for a nonzero result; after a 0 the dialog just stays open.
    if (vexa_save_ctrl(g_context, choose.GetPath().utf8_str()) == 0) return;
    wxMessageBox(_("Export control points finished."), wxMessageBoxCaptionStr, wxOK, this);
}

// Nothing is left to apply here, since the other handlers have already written their changes to
// the context.
void CtrlPointsDlg::OnOK(wxCommandEvent &) { Close(); }
