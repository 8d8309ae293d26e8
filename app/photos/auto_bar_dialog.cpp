/*
 * Manages the scale bars held in g_context through a list and a row of buttons. Add and Delete
 * change the context at once and set modified_, while the export of the bars waits until the
 * dialog closes. Edit, Calculate and the Close button all go through Close() and so reach
 * OnCloseWindow, which does that export. List row i stands for g_context->scale[i], and Delete and
 * Edit use the row as that index, so list and array must stay in step.
 */
#include "photos/auto_bar_dialog.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/textdlg.h>

#include <vexa.h>

#include "frame/frame_services.h"
#include "shell/dark_caption.h"
#include "shell/theme/number_field.h"
#include "shell/vex_app.h"

wxBEGIN_EVENT_TABLE(AutoBarDlg, wxDialog)
wxEND_EVENT_TABLE()

namespace {

// A zero-filled scale-bar end, added to the context and the track file.
int AddBarEnd()
{
    wpt_t point{};
    point.type = 4;
    const int id = vexa_insert_wpt(g_context, &point);
    // Only a positive id is saved; OnAdd takes zero or less as failure.
    if (id > 0) vexa_save_insert_wpt(g_context, id);
    return id;
}

}  // namespace

AutoBarDlg::AutoBarDlg(wxWindow *parent, wxWindowID id, const wxPoint &, const wxSize &)
    : wxDialog(parent, id, _("Autobar Management"), wxDefaultPosition, wxDefaultSize, 0)
{
    auto *caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(600, 32));
    list = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
    list->SetMinSize(wxSize(600, 300));
    // The headings are only marked here and translated when the columns are inserted, so they
    // follow the language in use when the dialog opens.
    const std::pair<const char *, int> columns[] = {
        {wxTRANSLATE("Index"), 50}, {wxTRANSLATE("Left"), 150}, {wxTRANSLATE("Right"), 150}, {wxTRANSLATE("Length"), 200}};
    int column = 0;
    for (const auto &[heading, width] : columns)
        list->InsertColumn(column++, wxGetTranslation(heading), wxLIST_FORMAT_CENTRE, width);

    addButton = new wxButton(this, wxID_ANY, _("Add"));
    deleteButton = new wxButton(this, wxID_ANY, _("Del"));
    editButton = new wxButton(this, wxID_ANY, _("Edit"));
    calculateButton = new wxButton(this, wxID_ANY, _("Calculate"));
    closeButton = new wxButton(this, wxID_ANY, _("Close"));
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    for (wxButton *b : {addButton, deleteButton, editButton, calculateButton}) row->Add(b, 0, wxALL, 5);
    row->AddStretchSpacer();
    row->Add(closeButton, 0, wxALL, 5);
    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(caption, 0, wxEXPAND);
    top->Add(list, 1, wxEXPAND | wxALL, 5);
    top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    top->Add(row, 0, wxEXPAND);
    SetSizerAndFit(top);
    Centre();

    addButton->Bind(wxEVT_BUTTON, &AutoBarDlg::OnAdd, this);
    deleteButton->Bind(wxEVT_BUTTON, &AutoBarDlg::OnDelete, this);
    editButton->Bind(wxEVT_BUTTON, &AutoBarDlg::OnEdit, this);
    calculateButton->Bind(wxEVT_BUTTON, &AutoBarDlg::OnCalculate, this);
    closeButton->Bind(wxEVT_BUTTON, &AutoBarDlg::OnCloseButton, this);
    Bind(wxEVT_CLOSE_WINDOW, &AutoBarDlg::OnCloseWindow, this);

    // Rows are inserted in array order, which sets up the match between row and index; the first
    // column shows the index plus one.
    if (g_context)
        for (int i = 0; i < g_context->nscale; ++i) {
            const scale_t &bar = g_context->scale[i];
            list->InsertItem(i, wxString::Format("%d", i + 1));
            list->SetItem(i, 1, wxString::Format("%d", bar.left));
            list->SetItem(i, 2, wxString::Format("%d", bar.right));
            list->SetItem(i, 3, wxString::Format("%f", bar.length));
        }
    // Without a context, or when vexa_thread_finish returns non-zero, the list can only be looked
    // at. The Close button stays enabled.
    if (!g_context || vexa_thread_finish(g_context))
        for (wxButton *b : {addButton, deleteButton, editButton, calculateButton}) b->Enable(false);
}

AutoBarDlg::~AutoBarDlg() = default;

void AutoBarDlg::SaveChangedBars()
{
    // With no change there is nothing to export, and clearing the flag afterwards keeps a second
    // close from exporting again.
    if (!modified_ || !g_context) return;
    vexa_export_scale(g_context);
    RefreshMainControlPoints();
    modified_ = false;
}

void AutoBarDlg::OnAdd(wxCommandEvent &)
{
    // Cancelling the prompt also returns an empty text, so both cases end without a change or a
    // message.
    const wxString answer = wxGetTextFromUser(_("Please input the length of scale bar!"), _("Scale bar"), "1.0", this);
    if (answer.empty() || !g_context) return;
    double length = 0;
    if (!VexaDialogs::ParseNumber(answer, Positive, &length)) {
        wxMessageBox(_("Enter a length greater than zero."), _("Check input"), wxOK | wxICON_INFORMATION, this);
        return;
    }
    // A bar refers to its ends by id, so both points must exist before the bar itself can be
    // inserted.
    const int left = AddBarEnd();
    const int right = AddBarEnd();
    if (left <= 0 || right <= 0) return;
    if (vexa_insert_scale(g_context, left, right, length) == 0) return;
    // The count before insertion is the index of the new last row: with three bars listed, row is
    // 3 and the number shown is 4.
    const long row = list->GetItemCount();
    list->InsertItem(row, wxString::Format("%ld", row + 1));
    list->SetItem(row, 1, wxString::Format("%d", left));
    list->SetItem(row, 2, wxString::Format("%d", right));
    list->SetItem(row, 3, wxString::Format("%.3f", length));
    modified_ = true;
}

void AutoBarDlg::OnDelete(wxCommandEvent &)
{
    const long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    // GetNextItem gives -1 when nothing is selected. The upper bound protects the array access
    // below should the list hold more rows than there are bars.
    if (row < 0 || !g_context || row >= g_context->nscale) return;
    wxMessageDialog ask(this, _("Are you sure to delete the scale bar?"), _("Scale bar"),
                        wxYES_NO | wxNO_DEFAULT | wxICON_WARNING | wxCENTRE);
    if (ask.ShowModal() != wxID_YES) return;
    // Both ids are copied first, because once the bar is removed scale[row] may be another bar or
    // lie past the end.
    const int left = g_context->scale[row].left, right = g_context->scale[row].right;
    // If the bar cannot be removed, its two points and the list row are left in place.
    if (!vexa_remove_scale(g_context, static_cast<int>(row))) return;
    vexa_remove_wpt(g_context, left);
    vexa_remove_wpt(g_context, right);
    vexa_save_remove_wpt(g_context, left);
    vexa_save_remove_wpt(g_context, right);
    modified_ = true;
    // The row goes last, only after the bar has gone, so later rows move up together with their
    // indices.
    list->DeleteItem(row);
}

void AutoBarDlg::OnEdit(wxCommandEvent &)
{
    const long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (row < 0) return;
    // The row number is handed over as the bar's index; closing afterwards also exports bars added
    // or deleted before.
    ShowMainMeasurePanelFor(8, static_cast<int>(row), -1);
    Close();
}

void AutoBarDlg::OnCalculate(wxCommandEvent &)
{
    // A result of 0 means no rescaling took place, so nothing is exported and the dialog stays
    // open.
    if (!g_context || vexa_rescale(g_context) == 0) return;
    vexa_export_wpt(g_context);
    vexa_export_photo(g_context);
    // Close() handles the close event before it returns, so pending bar changes are exported
    // before the main views are refreshed.
    Close();
    RefreshMainProjectViews(true);
}

void AutoBarDlg::OnCloseButton(wxCommandEvent &) { Close(); }

void AutoBarDlg::OnCloseWindow(wxCloseEvent &event)
{
    // Every way out (Close, the caption's close box, Edit, Calculate) keeps
    // the bars that were added or deleted.
    SaveChangedBars();
    // Lets the default handler carry out the closing; without it the dialog would stay open.
    event.Skip();
}
