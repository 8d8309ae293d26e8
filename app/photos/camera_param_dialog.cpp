// The camera parameter dialog and the Camera command.
#include "photos/camera_param_dialog.h"

#include <charconv>
#include <cmath>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <vexa.h>

#include "frame/frame_services.h"
#include "shell/dark_caption.h"
#include "shell/theme/number_field.h"
#include "shell/vex_app.h"
#include "wizard/camera_assignment.h"

namespace {

// Lets the user inspect and edit camera parameters per photo group, and regroup photos that share
// a camera. Edits go straight into groups_, the state shared by the handlers, and reach the
// project when OnOk calls WriteCameraGroups. List row i stands for groups_[i], so after
// regrouping, RefreshGroupList rebuilds the list and selects a row; that selection raises the
// event through which OnGroupSelected refills the photo list and both parameter pages. The free
// helpers build the controls, parse numbers and settle the type and name of camera files.
const wxColour kText(192, 192, 192), kBack(48, 48, 48), kListBack(80, 80, 80);

// The context-menu commands, one identifier each for the program's run.
const int ID_CREATE_GROUP = wxWindow::NewControlId();
const int ID_MERGE_GROUP = wxWindow::NewControlId();
const int ID_SPLIT_GROUP = wxWindow::NewControlId();

// Without a context the library is not called and the answer is false. A nonzero result counts as
// a job in progress, which disables "Ok" and stops OnOk.
bool JobRunning() { return g_context && vexa_thread_finish(g_context); }

// The leading number of a text as the C library's atof reads it, in the C
// locale whatever the program's: 0 when the text starts with none.
double LeadingNumber(const wxString &text)
{
    // Works on UTF-8 bytes with from_chars, which ignores the locale, so a point is the decimal
    // separator everywhere. "12.5mm" gives 12.5, and "abc" gives 0.
    const std::string s = text.ToStdString(wxConvUTF8);
    size_t i = s.find_first_not_of(" \t\n\r\f\v");
    if (i == std::string::npos) return 0;
    // from_chars rejects a leading plus sign, so it is stepped over here; otherwise "+3" would
    // read as 0.
    if (s[i] == '+') ++i;
    double value = 0;
    const auto result = std::from_chars(s.data() + i, s.data() + s.size(), value);
    // Characters after the number are no error. A number too large for a double does set an error
    // and so gives 0, not infinity.
    return result.ec == std::errc() ? value : 0;
}

// Walks the selection from the top by handing each found row back to GetNextItem, so the rows come
// out in ascending order. No selection gives an empty vector.
std::vector<int> SelectedRows(const wxListCtrl *list)
{
    std::vector<int> rows;
    for (long r = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); r >= 0;
         r = list->GetNextItem(r, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        rows.push_back(static_cast<int>(r));
    return rows;
}

wxStaticText *Label(wxWindow *parent, const wxString &text)
{
    auto *label = new wxStaticText(parent, wxID_ANY, text);
    label->SetForegroundColour(kText);
    return label;
}

wxChoice *UnitChoice(wxWindow *parent)
{
    // The position of an entry is the unit code: the handlers pass GetSelection() unchanged to
    // CameraFieldText and StoreCameraField. The order here must therefore stay in step with the
    // kUnit constants.
    const wxString units[] = {_("mm"), _("px"), _("norm")};
    auto *choice = new wxChoice(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, units);
    choice->SetSelection(kUnitNormal);
    return choice;
}

// A notebook page: fx, fy, Unit; k1, k2; k3, k4; cx, cy; p1, p2.
wxPanel *ParamPage(wxWindow *parent, wxTextCtrl *fields[kCameraFieldCount], wxChoice **unit, bool editable)
{
    auto *page = new wxPanel(parent);
    // Six columns hold three pairs of label and control. Cells fill in the order of the Add calls,
    // so a row with just two pairs needs two spacers to keep the next label from sliding up into
    // it.
    auto *grid = new wxFlexGridSizer(6, 4, 4);
    const long style = editable ? 0 : wxTE_READONLY;
    auto field = [&](int which, const wxString &label, bool wide) {
        grid->Add(Label(page, label), 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
        fields[which] = new wxTextCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, style);
        if (wide) fields[which]->SetMinSize(wxSize(150, -1));
        grid->Add(fields[which], 1, wxEXPAND | wxALL, 4);
    };
    field(kFieldFx, _("fx"), true);
    field(kFieldFy, _("fy"), editable);
    grid->Add(Label(page, _("Unit")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
    *unit = UnitChoice(page);
    grid->Add(*unit, 0, wxALL, 4);
    field(kFieldK1, _("k1"), true);
    field(kFieldK2, _("k2"), false);
    grid->AddSpacer(0);
    grid->AddSpacer(0);
    field(kFieldK3, _("k3"), false);
    field(kFieldK4, _("k4"), false);
    grid->AddSpacer(0);
    grid->AddSpacer(0);
    field(kFieldCx, _("cx"), false);
    field(kFieldCy, _("cy"), false);
    grid->AddSpacer(0);
    grid->AddSpacer(0);
    field(kFieldP1, _("p1"), false);
    field(kFieldP2, _("p2"), false);
    grid->AddSpacer(0);
    grid->AddSpacer(0);
    // Columns 1 and 3 hold the text fields, so extra width goes to them and not to the labels.
    grid->AddGrowableCol(1, 1);
    grid->AddGrowableCol(3, 1);
    page->SetSizer(grid);
    return page;
}

wxListCtrl *List(wxWindow *parent)
{
    // wxLC_SINGLE_SEL is left out on purpose of use: merging and splitting take several group
    // rows, and creating a group takes several photo rows.
    auto *list = new wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    list->SetBackgroundColour(kListBack);
    list->SetTextColour(kText);
    return list;
}

}  // namespace

// Returns 1 for scbacmr and 0 for cam. A known extension, in upper or lower case, outranks the
// filter chosen in the file dialog: "a.CAM" with filter 1 is still kind 0. With another extension
// or none, filter 1 gives kind 1 and the rest give 0.
int CameraFileKind(const wxString &path, int filterIndex)
{
    const wxString ext = wxFileName(path).GetExt().Lower();
    if (ext == "cam") return 0;
    if (ext == "scbacmr") return 1;
    return filterIndex == 1 ? 1 : 0;
}

// Turns a camera name into a plain file name to propose. A null name becomes an empty one.
wxString CameraExportName(const char *cameraName)
{
    wxString name = wxString::FromUTF8(cameraName ? cameraName : "");
    name.Replace("/", "_");
    name.Replace("\\", "_");
    size_t dots = 0;
    while (dots < name.size() && name[dots] == '.') ++dots;
    // Leading dots become as many underscores, so the name cannot start with a dot. "../cam1" is
    // ".._cam1" after the separators are replaced, has two leading dots, and ends as "___cam1".
    if (dots) name = wxString('_', dots) + name.Mid(dots);
    return name;
}

// The identifier and position passed in are ignored. The dialog style is 0, so there is no native
// title bar, and DarkCaption takes its place at the top.
ParaOfCameraDlg::ParaOfCameraDlg(wxWindow *parent, wxWindowID, const wxPoint &)
    : wxDialog(parent, wxID_ANY, _("Camera Param"), wxDefaultPosition, wxDefaultSize, 0, "wxID_ANY")
{
    SetForegroundColour(kText);
    SetBackgroundColour(kBack);
    auto *top = new wxBoxSizer(wxVERTICAL);
    auto *caption = new DarkCaption(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    caption->SetMinSize(wxSize(600, 32));
    top->Add(caption, 0, wxEXPAND);

    auto *body = new wxBoxSizer(wxHORIZONTAL);
    groupList = List(this);
    groupList->InsertColumn(0, _("Group"), wxLIST_FORMAT_LEFT, 200);
    groupList->SetMinSize(wxSize(200, -1));
    body->Add(groupList, 1, wxEXPAND | wxALL, 5);

    auto *right = new wxBoxSizer(wxVERTICAL);
    auto *line = new wxBoxSizer(wxHORIZONTAL);
    line->Add(Label(this, _("Pixel Size(mm)")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // The pixel size sits above the notebook, outside both pages, yet belongs to initialFields.
    // Loops over that array test no entry for null, so each field index needs a control there.
    initialFields[kFieldPixel] = new wxTextCtrl(this, wxID_ANY);
    line->Add(initialFields[kFieldPixel], 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    line->AddStretchSpacer(1);
    line->Add(Label(this, _("Camera Model")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    const wxString models[] = {_("Pin Hole"), _("Fisheye")};
    modelChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, models);
    modelChoice->SetSelection(0);
    line->Add(modelChoice, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    right->Add(line, 0, wxEXPAND);

    notebook = new wxNotebook(this, wxID_ANY);
    notebook->AddPage(ParamPage(notebook, initialFields, &initialUnit, true), _("Initial"), true);
    notebook->AddPage(ParamPage(notebook, adjustedFields, &adjustedUnit, false), _("Adjusted"), false);
    right->Add(notebook, 1, wxEXPAND | wxALL, 5);

    photoList = List(this);
    photoList->InsertColumn(0, _("Name"), wxLIST_FORMAT_CENTRE, 200);
    photoList->InsertColumn(1, _("ID"), wxLIST_FORMAT_CENTRE, 100);
    photoList->InsertColumn(2, _("Width(px)"), wxLIST_FORMAT_CENTRE, 100);
    photoList->InsertColumn(3, _("Height(px)"), wxLIST_FORMAT_CENTRE, 100);
    photoList->SetMinSize(wxSize(400, -1));
    right->Add(photoList, 1, wxEXPAND | wxALL, 5);
    body->Add(right, 3, wxEXPAND);
    top->Add(body, 1, wxEXPAND);

    top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    importButton = new wxButton(this, wxID_ANY, _("Import"));
    exportButton = new wxButton(this, wxID_ANY, _("Export"));
    okButton = new wxButton(this, wxID_OK, _("Ok"));
    cancelButton = new wxButton(this, wxID_CANCEL, _("Cancel"));
    for (wxButton *b : {importButton, exportButton, okButton, cancelButton}) buttons->Add(b, 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);
    SetSizerAndFit(top);

    // The handlers are bound before the group list is filled below, because selecting its first
    // row must already reach OnGroupSelected for the dialog to open with values shown.
    groupList->Bind(wxEVT_LIST_ITEM_SELECTED, &ParaOfCameraDlg::OnGroupSelected, this);
    groupList->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, &ParaOfCameraDlg::OnGroupRightClick, this);
    photoList->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, &ParaOfCameraDlg::OnPhotoRightClick, this);
    // The popup menus open on the lists, but their command events travel up to the parent window,
    // so binding on the dialog catches them.
    Bind(wxEVT_MENU, &ParaOfCameraDlg::OnCreateGroup, this, ID_CREATE_GROUP);
    Bind(wxEVT_MENU, &ParaOfCameraDlg::OnMergeGroup, this, ID_MERGE_GROUP);
    Bind(wxEVT_MENU, &ParaOfCameraDlg::OnSplitGroup, this, ID_SPLIT_GROUP);
    for (int f = 0; f < kCameraFieldCount; ++f) initialFields[f]->Bind(wxEVT_TEXT, &ParaOfCameraDlg::OnParamText, this);
    modelChoice->Bind(wxEVT_CHOICE, &ParaOfCameraDlg::OnModelChoice, this);
    initialUnit->Bind(wxEVT_CHOICE, [this](wxCommandEvent &e) { ShowInitialParams(e.GetSelection()); });
    adjustedUnit->Bind(wxEVT_CHOICE, [this](wxCommandEvent &e) { ShowAdjustedParams(e.GetSelection()); });
    importButton->Bind(wxEVT_BUTTON, &ParaOfCameraDlg::OnImport, this);
    exportButton->Bind(wxEVT_BUTTON, &ParaOfCameraDlg::OnExport, this);
    okButton->Bind(wxEVT_BUTTON, &ParaOfCameraDlg::OnOk, this);
    // "Ok" rewrites the arrays a running job reads: not while one runs.
    okButton->Bind(wxEVT_UPDATE_UI, &ParaOfCameraDlg::OnOkUpdate, this);

    // groups_ must be filled before the refresh, which reads it to build the rows and select one.
    // Row -1 is out of range and falls back to the first group.
    groups_ = BuildCameraGroups(g_context);
    RefreshGroupList(-1);
    for (int f = 0; f < kCameraFieldCount; ++f) {
        VexaDialogs::AttachNumberValidator(initialFields[f], Finite);
        if (adjustedFields[f]) VexaDialogs::AttachNumberValidator(adjustedFields[f], Finite);
    }
}

ParaOfCameraDlg::~ParaOfCameraDlg() = default;

// With several rows selected this is the topmost one, and that group is the one shown and edited.
// The check against groups_ turns a row without a group into -1, so callers may index with any
// result that is not negative.
int ParaOfCameraDlg::SelectedGroup() const
{
    const long row = groupList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    return row >= 0 && static_cast<size_t>(row) < groups_.size() ? static_cast<int>(row) : -1;
}

void ParaOfCameraDlg::RefreshGroupList(int row)
{
    groupList->DeleteAllItems();
    for (size_t i = 0; i < groups_.size(); ++i)
        groupList->InsertItem(static_cast<long>(i), wxString::FromUTF8(groups_[i].camera.name));
    if (groups_.empty()) return;
    // A row outside the list falls back to 0. The empty case has returned above, so row 0 exists
    // here.
    if (row < 0 || static_cast<size_t>(row) >= groups_.size()) row = 0;
    // Selecting the row does more than highlight it: the event it raises makes OnGroupSelected
    // show that group's photos and parameters.
    groupList->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                            wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    groupList->EnsureVisible(row);
}

void ParaOfCameraDlg::OnGroupSelected(wxListEvent &)
{
    const int g = SelectedGroup();
    if (g < 0) return;
    photoList->DeleteAllItems();
    long r = 0;
    for (int id : groups_[static_cast<size_t>(g)].photoIds) {
        const pht_t *photo = g_context ? vexa_get_pht(g_context, id) : nullptr;
        if (!photo) continue;
        // The file name alone, whichever separator the stored path uses.
        wxString name = wxString::FromUTF8(photo->path);
        // AfterLast returns the whole text when the separator is absent, so the two calls can be
        // chained. "D:\a/b\c.jpg" becomes "b\c.jpg" and then "c.jpg".
        name = name.AfterLast('/').AfterLast('\\');
        photoList->InsertItem(r, name);
        photoList->SetItem(r, 1, wxString::Format("%d", photo->id));
        photoList->SetItem(r, 2, wxString::Format("%d", photo->width));
        photoList->SetItem(r, 3, wxString::Format("%d", photo->height));
        ++r;
    }
    ShowInitialParams(initialUnit->GetSelection());
    ShowAdjustedParams(adjustedUnit->GetSelection());
}

void ParaOfCameraDlg::OnGroupRightClick(wxListEvent &event)
{
    wxMenu menu;
    menu.Append(ID_MERGE_GROUP, _("Merge Group"));
    menu.Append(ID_SPLIT_GROUP, _("Split Group"));
    // PopupMenu returns once the menu has been dismissed, so a menu on the stack lives long
    // enough.
    groupList->PopupMenu(&menu);
    event.Skip();
}

void ParaOfCameraDlg::OnPhotoRightClick(wxListEvent &event)
{
    wxMenu menu;
    menu.Append(ID_CREATE_GROUP, _("Create Group"));
    photoList->PopupMenu(&menu);
    event.Skip();
}

void ParaOfCameraDlg::OnCreateGroup(wxCommandEvent &)
{
    // The callback finds a photo's current camera through its icam index, and gives null when
    // there is no context or no such photo. A negative result leaves the list as it is.
    const int row = CreateCameraGroup(groups_, SelectedGroup(), SelectedRows(photoList), [](int photoId) -> const cam_t * {
        const pht_t *photo = g_context ? vexa_get_pht(g_context, photoId) : nullptr;
        return photo ? vexa_get_cam(g_context, photo->icam) : nullptr;
    });
    if (row >= 0) RefreshGroupList(row);
}

void ParaOfCameraDlg::OnMergeGroup(wxCommandEvent &)
{
    // Passes every selected row, unlike the parameter handlers, which work on the topmost one. The
    // returned row becomes the new selection.
    const int row = MergeCameraGroups(groups_, SelectedRows(groupList));
    if (row >= 0) RefreshGroupList(row);
}

void ParaOfCameraDlg::OnSplitGroup(wxCommandEvent &)
{
    const int row = SplitCameraGroups(groups_, SelectedRows(groupList));
    if (row >= 0) RefreshGroupList(row);
}

void ParaOfCameraDlg::ShowInitialParams(int unit)
{
    const int g = SelectedGroup();
    if (g < 0) return;
    const cam_t &cam = groups_[static_cast<size_t>(g)].camera;
    // ChangeValue: showing raises no text event, so nothing is stored back.
    for (int f = 0; f < kCameraFieldCount; ++f) initialFields[f]->ChangeValue(CameraFieldText(cam.nominal, f, unit));
    // Type 1 is the fisheye entry; any other value shows as pin hole. SetSelection raises no
    // choice event, so OnModelChoice does not run.
    modelChoice->SetSelection(cam.nominal.type == 1 ? 1 : 0);
}

void ParaOfCameraDlg::ShowAdjustedParams(int unit)
{
    const int g = SelectedGroup();
    if (g < 0) return;
    const cam_t &cam = groups_[static_cast<size_t>(g)].camera;
    for (int f = 0; f < kCameraFieldCount; ++f)
        if (adjustedFields[f]) adjustedFields[f]->ChangeValue(CameraFieldText(cam.calib, f, unit));
}

// Runs on each change the user makes to an initial field and stores it at once, so moving to
// another group loses nothing typed. The number is read in the unit selected on the initial page.
void ParaOfCameraDlg::OnParamText(wxCommandEvent &event)
{
    const int g = SelectedGroup();
    if (g < 0) return;
    cam_t &cam = groups_[static_cast<size_t>(g)].camera;
    int field = -1;
    // One handler serves all the initial fields, so the control that sent the event tells which
    // parameter changed.
    for (int f = 0; f < kCameraFieldCount; ++f)
        if (event.GetEventObject() == initialFields[f]) field = f;
    if (field < 0) return;
    const int unit = initialUnit->GetSelection();
    const double value = LeadingNumber(initialFields[field]->GetValue());
    if (!StoreCameraField(cam.nominal, field, unit, value)) return;
    if (field != kFieldPixel) return;
    // The pixel size is the calibrated set's too; lengths shown in
    // millimetres follow it on both pages.
    cam.calib.px = cam.nominal.px;
    if (unit != kUnitMm) return;
    for (int f : {kFieldFx, kFieldFy, kFieldCx, kFieldCy}) {
        initialFields[f]->ChangeValue(CameraFieldText(cam.nominal, f, kUnitMm));
        adjustedFields[f]->ChangeValue(CameraFieldText(cam.calib, f, kUnitMm));
    }
}

void ParaOfCameraDlg::OnModelChoice(wxCommandEvent &event)
{
    const int g = SelectedGroup();
    if (g < 0) return;
    cam_t &cam = groups_[static_cast<size_t>(g)].camera;
    // Both parameter sets share one model choice, so their types are written together.
    cam.nominal.type = cam.calib.type = static_cast<uint8_t>(event.GetSelection() == 1 ? 1 : 0);
}

void ParaOfCameraDlg::OnImport(wxCommandEvent &)
{
    const int g = SelectedGroup();
    if (g < 0) return;
    wxFileDialog dialog(this, _("Choose camera file"), wxEmptyString, wxEmptyString, CameraFileWildcard(),
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    cam_t &cam = groups_[static_cast<size_t>(g)].camera;
    // Reading goes into a copy, so a failure partway leaves the group untouched. The copy starts
    // from the current initial values, which stand wherever the reader sets nothing.
    cam_param_t read = cam.nominal;
    // A file that cannot be read changes nothing; the user is told which.
    if (!ReadCameraFile(dialog.GetPath(), CameraFileKind(dialog.GetPath(), dialog.GetFilterIndex()), read)) {
        wxMessageBox(wxString::Format(_("Cannot read the camera file %s."), dialog.GetPath()), _("Warning"),
                     wxOK | wxICON_WARNING, this);
        return;
    }
    cam.nominal = read;
    // The imported values replace the adjusted set too, so the group's earlier adjusted values are
    // gone from groups_.
    cam.calib = read;
    ShowInitialParams(initialUnit->GetSelection());
    ShowAdjustedParams(adjustedUnit->GetSelection());
}

void ParaOfCameraDlg::OnExport(wxCommandEvent &)
{
    const int g = SelectedGroup();
    if (g < 0) {
        wxMessageBox(_("Please select a amera to export!"), _("Warning"), wxOK, this);
        return;
    }
    // The camera comes from groups_, so the exported file includes edits not yet confirmed with
    // "Ok".
    const cam_t &cam = groups_[static_cast<size_t>(g)].camera;
    wxFileDialog dialog(this, _("Choose camera file"), wxEmptyString, CameraExportName(cam.name),
                        CameraFileWildcard(), wxFD_SAVE);
    if (dialog.ShowModal() != wxID_OK) return;
    wxString path = dialog.GetPath();
    const int kind = CameraFileKind(path, dialog.GetFilterIndex());
    // A name typed without the kind's extension gets it.
    if (wxFileName(path).GetExt().Lower() != (kind == 1 ? "scbacmr" : "cam")) path += kind == 1 ? ".scbacmr" : ".cam";
    // The open notebook page decides which set is written: 1 for "Adjusted", 0 for "Initial".
    const int calibrated = notebook->GetSelection() == 1 ? 1 : 0;
    // Taken once the path is final, since the buffer may point into the string itself and a later
    // change to path could leave it stale.
    const wxScopedCharBuffer utf8 = path.utf8_str();
    const int written = kind == 1 ? vexa_export_sbacmr(utf8, &cam, calibrated) : vexa_export_cam(utf8, &cam, calibrated);
    if (written) wxMessageBox(_("Export complete!"), wxMessageBoxCaptionStr, wxOK | wxCENTRE, this);
    else wxMessageBox(wxString::Format(_("Cannot write %s."), path), _("Warning"), wxOK | wxICON_WARNING, this);
}

// wxWidgets sends this event again and again while idle, so the button comes back by itself when
// the job ends.
void ParaOfCameraDlg::OnOkUpdate(wxUpdateUIEvent &event) { event.Enable(!JobRunning()); }

void ParaOfCameraDlg::OnOk(wxCommandEvent &event)
{
    // The job is checked again here because the button's state is refreshed only from time to time
    // and may lag behind a job that has just started. Each refusal returns without Skip, so the
    // dialog stays open with its edits.
    if (!g_context || JobRunning() || RefuseReadOnlyProject()) return;
    // The groups go into the context first, so that the export that follows works from the new
    // cameras.
    WriteCameraGroups(g_context, groups_);
    vexa_export_photo(g_context);
    // Skip hands the event on to wxDialog's own handling of wxID_OK, which closes the dialog;
    // without it "Ok" would save and stay open.
    event.Skip();
}

// Does nothing without a context. Each run constructs a new dialog, which builds its groups
// afresh, so edits dropped with "Cancel" do not return.
void RunCameraCommand()
{
    if (!g_context) return;
    ParaOfCameraDlg dialog(MainWindow(), wxID_ANY, wxDefaultPosition);
    dialog.CentreOnParent(wxBOTH);
    dialog.ShowModal();
}
