// The main window's project commands: open, create, save, language, and the
// About and Help dialogs.
#include <cmath>
#include <memory>
#include <string>

#include <wx/config.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/imaglist.h>
#include <wx/log.h>
#include <wx/aui/auibook.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>

#include <vexa.h>

#include "commands/project_files.h"
#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "measure/image_view.h"
#include "photos/navi_panel.h"
#include "photos/thumbnails.h"
#include "shell/about_dialog.h"
#include "shell/help_dialog.h"
#include "shell/languages_dialog.h"
#include "shell/resources.h"
#include "shell/settings_store.h"
#include "shell/vex_app.h"
#include "wizard/create_project_dialog.h"

namespace {

// Spectral mode blocks these commands just as a running job does.
bool Busy() { return !g_context || vexa_thread_finish(g_context) || spectralMode; }


// A wxImageList holds pictures of one size only, so thumbnails of other sizes are rescaled to this
// one.
constexpr int kThumbWidth = 160;
constexpr int kThumbHeight = 120;

}  // namespace

void VexFrame::ShowProjectTitle()
{
    // An empty path in the context means that no project is open, and the title is then the bare
    // program name. A project opened read-only reads like "Varelto Lite[/data/a.qva] (read-only)".
    const wxString path = g_context && g_context->path[0] ? wxString::FromUTF8(g_context->path) : wxString();
    wxString title = path.empty() ? _("Varelto Lite") : _("Varelto Lite") + "[" + path + "]";
    if (!path.empty() && readOnly_) title << " " << _("(read-only)");
    SetTitle(title);
}

void VexFrame::OnOpen(wxCommandEvent &)
{
    if (Busy()) return;
    wxFileDialog dialog(this, _("Choose project file"), wxEmptyString, wxEmptyString, _("(Project File)*.qva|*.qva"),
                        wxFD_OPEN);
    if (dialog.ShowModal() == wxID_OK) OpenProject(dialog.GetPath());
}

void VexFrame::LoadThumbnails()
{
    const int n = g_context->npht;
    navigator->SetThumbnails(nullptr);  // it still draws the list going now
    delete thumbnailList;
    thumbnailList = new wxImageList(kThumbWidth, kThumbHeight, true, n);
    const wxBitmap fallback = ThumbnailPlaceholder();
    // Every photo gets the placeholder first, so that picture i belongs to photo i. The Replace
    // below relies on this, and a photo without a usable thumbnail simply keeps its placeholder.
    for (int i = 0; i < n; ++i) thumbnailList->Add(fallback);

    wxProgressDialog progress(_("Progress"), _("Loading thumnail picture..."), n, this,
                              wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    for (int i = 0; i < n; ++i) {
        const wxString path = ThumbnailPath(g_context, i);
        if (!path.empty() && wxFileName::FileExists(path)) {
            wxLogNull quiet;  // an unreadable thumbnail keeps the default picture
            wxImage image;
            if (image.LoadFile(path, wxBITMAP_TYPE_JPEG)) {
                if (image.GetWidth() != kThumbWidth || image.GetHeight() != kThumbHeight)
                    image.Rescale(kThumbWidth, kThumbHeight, wxIMAGE_QUALITY_NORMAL);
                if (image.IsOk()) thumbnailList->Replace(i, wxBitmap(image));
            }
        }
        // Called for missing and unreadable files too, so that the count reaches n and the dialog
        // hides itself.
        progress.Update(i + 1);
    }
}

namespace {

// Reads the project into a context of its own: whether the engine can open it.
// An interrupted last save is reconciled by this first read; what it rolled
// back goes to `reconciled`, for the open to tell.
bool ProjectReadable(const wxString &path, wxString &reconciled)
{
    // Zeroed before vexa_init, and apart from g_context, so a failed read can't disturb the open
    // project.
    vexa_t *probe = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    if (!probe) return false;
    vexa_init(probe);
    const bool ok = vexa_import(probe, path.utf8_str(), 0) >= 1;
    char line[2048] = {};
    // Asked before vexa_final, while the context still knows what its import did. The text is
    // emptied in every other case, so the caller never sees an old one.
    reconciled = ok && vexa_open_reconciled(probe, line, sizeof line) == 1 ? wxString::FromUTF8(line) : wxString();
    // vexa_final releases what the context holds, and the structure itself is freed separately
    // after it.
    vexa_final(probe);
    safe_free(probe);
    return ok;
}

}  // namespace

bool VexFrame::OpenProject(const wxString &path)
{
    // Checked again here because OnOpen isn't the only caller: OnNew comes here to bring the
    // previous project back.
    if (Busy()) return false;
    if (path.empty() || !wxFileName::FileExists(path)) {
        wxMessageBox(_("The project file does not exist:\n") + path, _("Open project"), wxOK | wxICON_ERROR, this);
        return false;
    }
    // A file the engine cannot read leaves the open project as it is.
    wxString reconciled;
    if (!ProjectReadable(path, reconciled)) {
        wxMessageBox(_("Open project failed.") + "\n" + path, wxMessageBoxCaptionStr, wxOK | wxCENTRE, nullptr);
        return false;
    }
    // Asked only once the new file is known to be readable, and before anything is torn down: a
    // cancel or a failed save leaves the open project untouched.
    if (!AskToSaveChanges()) return false;

    // One program at a time writes a project; another may read it.
    const bool reopening = g_context->path[0] && wxString::FromUTF8(g_context->path) == path && !readOnly_;
    auto lock = std::make_unique<ProjectLock>();
    bool readOnly = false;
    // Only a lock held elsewhere raises the question. With any other result the project is opened
    // for writing, and the lock is kept further down if it was really obtained.
    if (!reopening && lock->Acquire(std::string(path.utf8_str())) == ProjectLock::Result::held) {
        const wxString holder = wxString::FromUTF8(lock->Holder());
        wxMessageDialog ask(this,
                            _("The project is open in another program") +
                                (holder.empty() ? wxString() : " (" + holder + ")") + ":\n" + path + "\n\n" +
                                _("Open it read-only? It can then be looked at, but neither saved nor processed."),
                            _("Open project"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING | wxCENTRE);
        if (ask.ShowModal() != wxID_YES) return false;
        readOnly = true;
    }

    // From here on the old project is being given up. Everything that draws or reads its data has
    // to stop before the context is reset and the products are freed.
    ResetView();
    imageView->LoadPhoto(-1);
    navigator->SetThumbnails(nullptr);  // it still draws the list going now
    delete thumbnailList;
    thumbnailList = nullptr;
    // The pager may still be reading the old project's tiles.
    EndProductDisplays();
    ResetEngineContext(g_context);
    FreeProducts();
    // The trial read succeeded, but this one can still fail. The old project is gone by then, so
    // the failure branch leaves an empty window without a project or lock.
    const int version = vexa_import(g_context, path.utf8_str(), 0);
    if (version < 1) {
        ResetEngineContext(g_context);
        projectLock_.reset();
        readOnly_ = false;
        RefreshProjectViews(true);
        ShowProjectTitle();
        wxMessageBox(_("Open project failed."), wxMessageBoxCaptionStr, wxOK | wxCENTRE, nullptr);
        return false;
    }
    // Assigning the new lock destroys the old one, which gives up the previous project. A
    // read-only open holds no lock and stores null, while reopening the same project leaves its
    // lock in place.
    if (!reopening) projectLock_ = lock->Held() ? std::move(lock) : nullptr;
    openReconciled_ = reconciled;
    readOnly_ = readOnly;
    projectChanged_ = false;
    // Uses the version the import returned, and runs before the products are read.
    UpgradeProjectTables(g_context, version);
    ReadProducts();
    if (g_context->npht > 0) LoadThumbnails();
    if (g_context->nctrl > 0 || g_context->nscale > 0) viewFlags[0] = false;
    RefreshProjectViews(false);
    ShowProjectTitle();
    wxGetApp().AddRecentProject(path, wxEmptyString, g_context->npht);
    BuildWelcomePage();
    centreNotebook->SetSelection(0);
    // Started last: once the job runs, Busy() is true and the context is shared with the job's
    // thread, so the views and thumbnails must be filled by now.
    StartJob(VEXA_JOB_RELOAD);
    return true;
}

bool VexFrame::AskToSaveChanges()
{
    // True means that the caller may go on. Without a project, without changes or with a read-only
    // project there is nothing to ask.
    if (!projectChanged_ || readOnly_ || !g_context || !g_context->path[0]) return true;
    wxMessageDialog ask(this,
                        _("The open project has changes that are not saved:\n") +
                            wxString::FromUTF8(g_context->path) + "\n\n" + _("Save them before closing it?"),
                        _("Save project"), wxYES_NO | wxCANCEL | wxYES_DEFAULT | wxICON_QUESTION | wxCENTRE);
    switch (ask.ShowModal()) {
    // Passes on the result of the save, so that a failed one stops the caller and the changes
    // aren't lost. Cancelling or closing the question counts as no.
    case wxID_YES: return SaveProject(true);
    case wxID_NO: return true;
    default: return false;
    }
}

bool VexFrame::CreateProject(const NewProjectAnswers &answers, wxImageList *thumbnails)
{
    vexa_t *ctx = g_context;
    // The frame takes over the list that is passed in, even if the creation is then refused. The
    // old list is deleted only when it is a different one, since otherwise the new list would be
    // destroyed as well.
    if (thumbnailList != thumbnails) {
        navigator->SetThumbnails(nullptr);  // it still draws the list going now
        delete thumbnailList;
    }
    thumbnailList = thumbnails;
    if (!ctx || vexa_thread_finish(ctx)) return false;
    imageView->LoadPhoto(-1);
    ApplyProjectAnswers(ctx, answers);
    if (answers.clusterMode) wxGetApp().SetHostName(answers.serverAddress + ":" + answers.serverPort);
    PrepareNewProjectCameras(ctx);

    const wxString path = NewProjectPath(answers);
    // One step for each hundred photos begun, plus five fixed ones: 250 photos give (250 + 99) /
    // 100 + 5 = 8 steps.
    const int steps = (ctx->npht + 99) / 100 + 5;
    auto progress = std::make_unique<wxProgressDialog>(_("Progress"), _("Generating project file..."), steps, this,
                                                       wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    int step = 0;
    // The step is capped at the dialog's maximum, so extra calls do no harm. It uses the progress
    // dialog through its pointer, so it must not be called after progress.reset().
    auto advance = [&] { progress->Update(std::min(++step, steps)); };
    auto lock = std::make_unique<ProjectLock>();
    // Taken before the files are written, but handed to the frame only once they exist; a failed
    // creation releases it on return.
    lock->Acquire(std::string(path.utf8_str()));
    const wxString failure = WriteNewProjectFiles(ctx, path, advance);
    if (!failure.empty()) {
        // The modal progress dialog has to go before the message box is shown.
        progress.reset();
        ctx->path[0] = '\0';  // nothing was made: the context names no project
        ShowProjectTitle();
        wxMessageBox(failure, _("New"), wxOK | wxICON_ERROR, this);
        return false;
    }
    if (thumbnailList) WriteThumbnails(ctx, *thumbnailList, advance);
    projectChanged_ = false;
    readOnly_ = false;
    projectLock_ = lock->Held() ? std::move(lock) : nullptr;
    wxGetApp().AddRecentProject(path, ThumbnailPath(ctx, 0), ctx->npht);
    BuildWelcomePage();
    centreNotebook->SetSelection(0);
    advance();
    progress.reset();
    RefreshProjectViews(true);
    ShowProjectTitle();

    if (ctx->type == 2 && answers.autoStart) {
        PlanAutomaticProcessing(answers, batchParams, productJob);
        ResetOrientationScene();
        // The job gets a pointer to batchParams, which is a member and so outlives this function.
        StartJob(VEXA_JOB_BATCH, &batchParams);
    }
    return true;
}

void VexFrame::OnNew(wxCommandEvent &)
{
    if (Busy()) return;
    if (!AskToSaveChanges()) return;
    // The open project comes back when the wizard is cancelled.
    const wxString previous = g_context->path[0] ? wxString::FromUTF8(g_context->path) : wxString();
    // Given up before the wizard runs, so that OpenProject can take the lock again if the previous
    // project comes back.
    projectLock_.reset();
    readOnly_ = false;
    ResetView();
    imageView->LoadPhoto(-1);
    EndProductDisplays();
    ResetEngineContext(g_context);
    g_context->edition = 0;
    FreeProducts();
    wxBitmap picture;
    {
        wxLogNull quiet;  // the wizard goes without its picture
        const wxString file = varelto::app::ResourceFile("icons/wizard.png");
        if (wxFileName::FileExists(file)) picture.LoadFile(file, wxBITMAP_TYPE_PNG);
    }
    CreateProjectDialogImp wizard(this, wxID_ANY, _("Create project"), picture, wxDefaultPosition,
                                  wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    if (!wizard.RunWizard(wizard.pages.front())) {
        ResetEngineContext(g_context);  // whatever the wizard inserted goes
        // With the path cleared, OpenProject doesn't take the previous project for one that is
        // still open, and so it asks for its lock anew.
        g_context->path[0] = '\0';
        navigator->SetThumbnails(nullptr);  // it still draws the list going now
        delete thumbnailList;
        thumbnailList = nullptr;
        projectChanged_ = false;
        RefreshProjectViews(true);
        ShowProjectTitle();
        if (!previous.empty() && wxFileName::FileExists(previous)) OpenProject(previous);
        return;
    }
    // The wizard gives up its thumbnail list here, and CreateProject becomes its owner.
    CreateProject(wizard.Answers(), wizard.TakeThumbnails());
}

void VexFrame::OnSave(wxCommandEvent &) { SaveProject(false); }

bool VexFrame::SaveProject(bool quiet)
{
    if (!g_context || !g_context->path[0]) return false;
    // Refused with a message even for a quiet save: quiet leaves out only the notice of success.
    if (readOnly_) {
        wxMessageBox(_("The project is open read-only: another program has it open. It is not saved."),
                     _("Save project"), wxOK | wxICON_WARNING, this);
        return false;
    }
    if (vexa_thread_finish(g_context)) {
        // The job writes the project itself; a save now would race with it.
        wxMessageBox(_("Thread is running..."), _("Warning"), wxOK | wxCENTRE, nullptr);
        return false;
    }
    const wxString path = wxString::FromUTF8(g_context->path);
    // A data file that could not be read is replaced only when the user
    // says so; the damaged file is then kept beside it.
    const wxString unread = UnreadDataFilesText(g_context);
    if (!unread.empty()) {
        const int answer =
            wxMessageBox(_("These data files of the project could not be read when it was opened:") + "\n" + unread +
                             "\n\n" +
                             _("Replace them with what the project holds now? Each damaged file is kept beside it "
                               "with the suffix \".damaged\". No keeps them as they are."),
                         _("Save project"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING, this);
        // No goes on with the save and leaves the damaged files as they are. Only a Yes whose
        // files can't be set aside ends the save here, before anything is written.
        if (answer == wxYES && vexa_allow_replace_unread(g_context, nullptr) != 1) {
            wxMessageBox(_("Save failed: a damaged data file could not be set aside:\n") + UnreadDataFilesText(g_context),
                         _("Save project"), wxOK | wxICON_ERROR, this);
            return false;
        }
    }
    // One save: the project is marked before its tables are written and the
    // save recorded after, so that an interrupted one is found on the next
    // open.
    bool saved = vexa_begin_save(g_context) == 1;
    if (saved) {
        saved = vexa_export(g_context, g_context->path) == 1;
        // vexa_end_save is called even after a failed export and is told of the failure. It stands
        // before the && saved so that it isn't skipped, and the save counts only if both
        // succeeded.
        saved = vexa_end_save(g_context, saved) == 1 && saved;
    }
    if (saved) {
        // Cleared only on success, so that after a failed save the user is still asked before the
        // project is closed.
        projectChanged_ = false;
        if (!quiet) wxMessageBox(_("Save complete!"), wxMessageBoxCaptionStr, wxOK | wxCENTRE, nullptr);
    } else {
        wxMessageBox(_("Save failed: the project database could not be written:\n") + path, _("Save project"),
                     wxOK | wxICON_ERROR, nullptr);
    }
    return saved;
}

void VexFrame::ShowOpenFindings()
{
    const wxString text = g_context ? OpenFindingsText(g_context, openReconciled_) : wxString();
    // Emptied once it is part of the text, so that a reconciled save is told only once.
    openReconciled_.clear();
    if (!text.empty()) wxMessageBox(text, _("Open project"), wxOK | wxICON_WARNING, this);
}

void VexFrame::OnLanguage(wxCommandEvent &)
{
    LanguagesDialog dialog(this, wxID_ANY);
    dialog.SetLanguage(wxGetApp().GetLanguage());
    if (dialog.ShowModal() != wxID_OK) return;
    if (wxGetApp().SetLanguage(dialog.GetLanguage())) {
        // Written out at once, so that the choice is stored before the program is shut down and
        // started again.
        varelto::app::UserStore()->Flush();
        wxMessageBox(_("Programm must be shut down after changing language!"), _("Varelto"), wxOK | wxCENTRE, nullptr);
    }
}

void VexFrame::OnAbout(wxCommandEvent &)
{
    AboutDialog dialog(this);
    dialog.ShowModal();
}

void VexFrame::OnHelp(wxCommandEvent &)
{
    HelpDialog dialog(this);
    dialog.ShowModal();
}
