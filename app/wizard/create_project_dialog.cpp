// The wizard's spine: construction, start-up, page changes with their
// checks, the project folder, the preview, the camera list, the processing
// page and the answers read after Finish.
#include "wizard/create_project_dialog.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/display.h>
#include <wx/filename.h>
#include <wx/imaglist.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/radiobox.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>
#include <wx/treelist.h>

#include "dialogs/cuda_devices.h"
#include "shell/theme/number_field.h"
#include "shell/theme/vexa_dialogs.h"
#include "shell/vex_app.h"
#include "wizard/camera_assignment.h"

// Carries the wizard from its input checks to the answers read at the end. A move forward first
// reaches OnWizardPageChanging, which can veto it; after the change OnWizardPageChanged fills the
// new page, mostly from g_context, where the earlier pages left their results. The check here
// returns the first problem it meets, and its order matters: an empty path means a bad name, and
// the later tests need a usable path and folder.
std::optional<wxString> ProjectPageProblem(const NewProjectAnswers &answers)
{
    const wxString path = NewProjectPath(answers);
    if (path.empty()) return _("The project name must not be empty or hold a path separator.");
    const wxString folder = answers.folder;
    if (folder.empty() || !wxFileName::DirExists(folder))
        return _("The project folder does not exist:\n") + folder;
    if (access(folder.utf8_str(), W_OK | X_OK) != 0) return _("The project folder is not writable:\n") + folder;
    if (wxFileName::Exists(path)) return _("A project file of this name exists already:\n") + path;
    if (path.utf8_str().length() >= sizeof(vexa_t::path)) return _("The project path is too long:\n") + path;
    return std::nullopt;
}

// Runs the first page's tests again, so a folder removed or a project file created since that page
// was left is still noticed. Server fields are checked in cluster mode alone.
std::optional<wxString> FinishProblem(const NewProjectAnswers &answers)
{
    if (auto problem = ProjectPageProblem(answers)) return problem;
    if (answers.clusterMode) {
        // Trimming works on a copy; the answers keep the text as typed.
        wxString host = answers.serverAddress;
        host.Trim(true).Trim(false);
        if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]")
            return _("Enter the address of the processing server; the any-address names no server.");
        long port = 0;
        // ToLong fails unless the whole text is a number, so "80a" is refused there and "70000" by
        // the range.
        if (!answers.serverPort.ToLong(&port) || port < 1 || port > 65535)
            return _("Enter a server port from 1 to 65535.");
    }
    return std::nullopt;
}

namespace {

// The width a list column needs to show its header whole (the header draws
// its label bold, between margins) and the widest cell given; never less
// than `width`.
int FittedColumnWidth(wxTreeListCtrl *list, const wxString &label, int width, const wxString &widestCell = {})
{
    wxFont bold = list->GetFont().Bold();
    int labelWidth = 0, cellWidth = 0;
    list->GetTextExtent(label, &labelWidth, nullptr, nullptr, nullptr, &bold);
    if (!widestCell.empty()) list->GetTextExtent(widestCell, &cellWidth, nullptr);
    const int margin = list->FromDIP(24);
    // A width of 40, a bold label of 36 and a cell of 45 with a margin of 24 give max(40, 60, 69)
    // = 69.
    return std::max({width, labelWidth + margin, cellWidth + margin});
}

}  // namespace

CreateProjectDialogImp::CreateProjectDialogImp(wxWindow *parent, wxWindowID id, const wxString &title,
                                               const wxBitmap &bitmap, const wxPoint &pos, long style)
    : CreateProjectDialog(parent, id, title, bitmap, pos, style)
{
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &CreateProjectDialogImp::OnWizardPageChanging, this);
    // The base constructor has already created these controls, so their pointers are valid here.
    datumControls_.Attach(datumChoice, systemChoice, sevenCheck, sevenFields, geoidChoice, heightField);
    projString_[0] = '\0';
    VexaDialogs::Apply(this);
}

CreateProjectDialogImp::~CreateProjectDialogImp()
{
    // The metadata records own their thumb buffers, which are C allocations and need free, not
    // delete.
    for (exif_t &e : metadata_) std::free(e.thumb);
    // Null when no list was made or TakeThumbnails gave it away; deleting null does nothing.
    delete thumbnails_;
    datumControls_.FreeCatalogue();
}

wxImageList *CreateProjectDialogImp::TakeThumbnails()
{
    wxImageList *list = thumbnails_;
    // Without this the destructor would delete a list the caller now owns. A second call returns
    // null.
    thumbnails_ = nullptr;
    return list;
}

void CreateProjectDialogImp::OnInitDialog(wxInitDialogEvent &event)
{
    event.Skip();
    progress_ = nullptr;
    importFirst_ = importEnd_ = 0;

    // Index columns room for a five-digit photo number.
    const wxString widestIndex = "00000";
    photoList->AppendColumn(_("Index"), FittedColumnWidth(photoList, _("Index"), 40, widestIndex), wxALIGN_LEFT,
                            wxCOL_RESIZABLE);
    photoList->AppendColumn(_("Path"), wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, wxCOL_RESIZABLE);
    // RefreshCameraList writes its cells by column number, so the order here must match it.
    const std::pair<wxString, int> cameraColumns[] = {
        {_("Index"), 50}, {_("Name"), 150}, {_("Pixel"), 100}, {"Fx", 100}, {"Fy", 100}};
    for (const auto &[label, width] : cameraColumns) {
        // The index column is recognised by its translated label, so the table above and this test
        // must use the same string.
        const wxString widest = label == _("Index") ? widestIndex : wxString();
        cameraList->AppendColumn(label, FittedColumnWidth(cameraList, label, width, widest), wxALIGN_LEFT,
                                 wxCOL_RESIZABLE);
    }
    // RefreshPosList fills columns 1 to 7 by number, from the photo name to the yaw, and depends
    // on this order.
    const std::pair<wxString, int> posColumns[] = {{_("Index"), 50}, {_("Photo"), 200}, {"X", 100}, {"Y", 100},
                                                   {"Z", 100},       {_("Pitch"), 100}, {_("Roll"), 100},
                                                   {_("Yaw"), 100}};
    for (const auto &[label, width] : posColumns) {
        const wxString widest = label == _("Index") ? widestIndex : wxString();
        posList->AppendColumn(label, FittedColumnWidth(posList, label, width, widest), wxALIGN_LEFT, wxCOL_RESIZABLE);
    }

    GpuDeviceInfo *devices = nullptr;
    const int count = QueryCudaDevices(&devices);
    const int best = SelectCudaDevice(devices, count, -1);
    gpuChoice->Clear();
    // The automatic entry takes position 0, so device i stands at selection i + 1. The label names
    // the device picked, if there is one.
    gpuChoice->Append(best < 0 ? _("Auto") : _("Auto") + "[" + wxString::FromUTF8(devices[best].name) + "]");
    for (int i = 0; i < count; ++i) gpuChoice->Append(wxString::FromUTF8(devices[i].name));
    gpuChoice->SetSelection(0);
    // The names were copied into the choice's strings, so the device array can go.
    std::free(devices);

    int display = wxDisplay::GetFromWindow(this);
    if (display == wxNOT_FOUND) display = 0;
    const wxRect area = wxDisplay(display).GetClientArea();
    // Takes 60% of the display's width, at least 800 but never more than the display has: 1920
    // gives 1152, 1200 gives 720 and so 800, and 720 gives 720. The height follows the same
    // pattern with 70% and 700.
    const int width = std::min(std::max(static_cast<int>(0.6 * area.width), 800), area.width);
    const int height = std::min(std::max(static_cast<int>(0.7 * area.height), 700), area.height);
    SetSize(width, height);
    VexaDialogs::FitToDisplay(this);

    Bind(wxEVT_THREAD, &CreateProjectDialogImp::OnThreadEvent, this);
}

void CreateProjectDialogImp::OnWizardPageChanged(wxWizardEvent &event)
{
    event.Skip();
    const auto found = std::find(pages.begin(), pages.end(), event.GetPage());
    if (found == pages.end()) return;
    // The position in pages equals the page constant because the base constructor pushes the pages
    // in index order.
    switch (found - pages.begin()) {
    case kCameraPage: RefreshCameraList(); break;
    case kPosPage: RefreshPosList(); break;
    case kCoordinatePage: SelectByPhotoBound(); break;
    case kProcessingPage: {
        const bool reconstruction = projectTypeBox->GetSelection() != 0;
        // Each visit to this page starts again at the first process type. For a calibration
        // project the choice and the auto start are disabled below.
        if (reconstruction) processTypeChoice->SetSelection(0);
        autoStartCheck->SetValue(reconstruction);
        autoStartCheck->Enable(reconstruction);
        processTypeChoice->Enable(reconstruction);
        const wxString host = wxGetApp().GetHostName();
        const int colon = host.Find(':');
        // "node1:9000" is split at its colon into "node1" and "9000". ChangeValue sends no text
        // event, unlike SetValue.
        serverAddressField->ChangeValue(colon == wxNOT_FOUND ? host : host.Left(colon));
        serverPortField->ChangeValue(colon == wxNOT_FOUND ? host : host.Mid(colon + 1));
        break;
    }
    default: break;
    }
}

void CreateProjectDialogImp::OnWizardPageChanging(wxWizardEvent &event)
{
    // Handled, not skipped: the wizard heeds a veto only from a handler
    // that keeps the event.
    if (!event.GetDirection()) return;
    // Only forward moves get this far, so the user can go back with unfinished answers.
    if (event.GetPage() == pages[kProcessingPage]) {
        // Finish: the project must be creatable where the answers say.
        if (const auto problem = FinishProblem(Answers())) {
            wxMessageBox(*problem, _("Check input"), wxOK | wxICON_ERROR, this);
            event.Veto();
        }
        return;
    }
    if (event.GetPage() == pages[kProjectPage]) {
        // The name and folder are checked where they are typed.
        if (const auto problem = ProjectPageProblem(Answers())) {
            wxMessageBox(*problem, _("Check input"), wxOK | wxICON_ERROR, this);
            // An empty path means the name was at fault; for any other problem the focus goes to
            // the folder field.
            const bool nameWrong = NewProjectPath(Answers()).empty();
            (nameWrong ? projectNameField : projectFolderField)->SetFocus();
            event.Veto();
        }
        return;
    }
    if (event.GetPage() != pages[kPhotoPage]) return;
    if (g_context->npht < 1) {
        wxMessageBox(_("Please add at least one image before continuing."), _("No images"), wxOK | wxICON_ERROR, this);
        event.Veto();
        return;
    }
    // A negative mode means none has been set yet. Once set it is kept, so going back and forward
    // does not replace it with the automatic one.
    if (cameraMode_ < 0) cameraMode_ = AutomaticCameraMode(g_context);
    cameraModeChoice->SetSelection(cameraMode_);
    // SetSelection sends no choice event, so the assignment has to be called directly. It runs
    // before the page changes, and the camera page then lists the result.
    AssignCameras(cameraMode_);
}

void CreateProjectDialogImp::OnChooseProjectDir(wxCommandEvent &)
{
    wxDirDialog dialog(this, _("Choose project directory"), wxEmptyString, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    if (dialog.ShowModal() == wxID_OK) projectFolderField->SetValue(dialog.GetPath());
}

void CreateProjectDialogImp::OnPhotoSelected(wxTreeListEvent &)
{
    wxTreeListItems selected;
    // There is no thumbnail list before one is built or after TakeThumbnails.
    if (photoList->GetSelections(selected) == 0 || !thumbnails_) return;
    long k = 0;
    // The photo number is read back from the index column, which counts from 1, while image list
    // positions count from 0.
    if (!photoList->GetItemText(selected[0], 0).ToLong(&k)) return;
    if (k >= 1 && k <= thumbnails_->GetImageCount()) preview->SetBitmap(thumbnails_->GetBitmap(static_cast<int>(k - 1)));
}

void CreateProjectDialogImp::RefreshCameraList()
{
    // Rows are rebuilt in the order of g_context->cam, so the number shown is the camera's
    // position plus one.
    cameraList->DeleteAllItems();
    for (int i = 0; i < g_context->ncam; ++i) {
        const cam_t &c = g_context->cam[i];
        const wxTreeListItem item = cameraList->AppendItem(cameraList->GetRootItem(), wxString::Format("%d", i + 1));
        cameraList->SetItemText(item, 1, wxString::FromUTF8(c.name));
        cameraList->SetItemText(item, 2, wxString::Format("%.6f", c.nominal.px));
        cameraList->SetItemText(item, 3, wxString::Format("%.3f", c.nominal.fx));
        cameraList->SetItemText(item, 4, wxString::Format("%.3f", c.nominal.fy));
    }
}

NewProjectAnswers CreateProjectDialogImp::Answers() const
{
    NewProjectAnswers a;
    // The second radio entry, reconstruction, is project type 2, not 1.
    a.projectType = projectTypeBox->GetSelection() == 0 ? 0 : 2;
    a.name = projectNameField->GetValue();
    a.folder = projectFolderField->GetValue();
    a.heightCorrection = geoidChoice->GetSelection();
    a.correction = heightField->GetValue();
    // GetProjString is not const because it hands projString_ to the datum controls, hence the
    // cast in this const method.
    a.projString = const_cast<CreateProjectDialogImp *>(this)->GetProjString();
    // 0 is the automatic entry; a device's number is one higher than its position in the query's
    // result.
    a.defaultGpu = gpuChoice->GetSelection();
    a.clusterMode = processModeChoice->GetSelection() == 1;
    a.serverAddress = serverAddressField->GetValue();
    a.serverPort = serverPortField->GetValue();
    a.autoStart = autoStartCheck->IsChecked();
    a.processType = processTypeChoice->GetSelection();
    return a;
}
