// The main window's project commands: open, create, save, language, and the
// About and Help dialogs.
#include <cmath>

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
#include "shell/about_dialog.h"
#include "shell/help_dialog.h"
#include "shell/languages_dialog.h"
#include "shell/resources.h"
#include "shell/settings_store.h"
#include "shell/vex_app.h"
#include "wizard/create_project_dialog.h"

namespace {

bool Busy() { return !g_context || vexa_thread_finish(g_context) || spectralMode; }

wxScopedCharBuffer HostText() { return wxGetApp().GetHostName().utf8_str(); }

constexpr int kThumbWidth = 160;
constexpr int kThumbHeight = 120;

}  // namespace

void VexFrame::ShowProjectTitle()
{
    const wxString path = g_context && g_context->path[0] ? wxString::FromUTF8(g_context->path) : wxString();
    SetTitle(path.empty() ? _("Varelto Lite") : _("Varelto Lite") + "[" + path + "]");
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
    delete thumbnailList;
    thumbnailList = new wxImageList(kThumbWidth, kThumbHeight, true, n);
    wxBitmap fallback;
    {
        wxLogNull quiet;  // without the picture the default is a plain one
        const wxString picture = varelto::app::ResourceFile("icons/thumb.png");
        if (wxFileName::FileExists(picture)) fallback.LoadFile(picture, wxBITMAP_TYPE_PNG);
    }
    if (!fallback.IsOk() || fallback.GetWidth() != kThumbWidth || fallback.GetHeight() != kThumbHeight) {
        wxImage blank(kThumbWidth, kThumbHeight);
        if (fallback.IsOk())
            blank = fallback.ConvertToImage().Scale(kThumbWidth, kThumbHeight, wxIMAGE_QUALITY_NORMAL);
        fallback = wxBitmap(blank);
    }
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
        progress.Update(i + 1);
    }
}

bool VexFrame::OpenProject(const wxString &path)
{
    if (Busy()) return false;
    if (path.empty() || !wxFileName::FileExists(path)) {
        wxMessageBox(_("The project file does not exist:\n") + path, _("Open project"), wxOK | wxICON_ERROR, this);
        return false;
    }
    ResetView();
    delete thumbnailList;
    thumbnailList = nullptr;
    ResetEngineContext(g_context);
    FreeProducts();
    const int version = vexa_import(g_context, path.utf8_str(), 0);
    if (version < 1) {
        ResetEngineContext(g_context);
        ShowProjectTitle();
        wxMessageBox(_("Open project failed."), wxMessageBoxCaptionStr, wxOK | wxCENTRE, nullptr);
        return false;
    }
    UpgradeProjectTables(g_context, version);
    ReadProducts();
    if (g_context->npht > 0) LoadThumbnails();
    if (g_context->nctrl > 0 || g_context->nscale > 0) viewFlags[0] = false;
    RefreshProjectViews(false);
    ShowProjectTitle();
    wxGetApp().AddRecentProject(path, wxEmptyString, g_context->npht);
    BuildWelcomePage();
    centreNotebook->SetSelection(0);
    vexa_start_thread(g_context, VEXA_JOB_RELOAD, nullptr, HostText());
    return true;
}

bool VexFrame::CreateProject(const NewProjectAnswers &answers, wxImageList *thumbnails)
{
    vexa_t *ctx = g_context;
    if (thumbnailList != thumbnails) delete thumbnailList;
    thumbnailList = thumbnails;
    if (!ctx || vexa_thread_finish(ctx)) return false;
    ApplyProjectAnswers(ctx, answers);
    if (answers.clusterMode) wxGetApp().SetHostName(answers.serverAddress + ":" + answers.serverPort);
    PrepareNewProjectCameras(ctx);

    const wxString path = NewProjectPath(answers);
    const int steps = (ctx->npht + 99) / 100 + 5;
    auto progress = std::make_unique<wxProgressDialog>(_("Progress"), _("Generating project file..."), steps, this,
                                                       wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    int step = 0;
    auto advance = [&] { progress->Update(std::min(++step, steps)); };
    const wxString failure = WriteNewProjectFiles(ctx, path, advance);
    if (!failure.empty()) {
        progress.reset();
        ctx->path[0] = '\0';  // nothing was made: the context names no project
        ShowProjectTitle();
        wxMessageBox(failure, _("New"), wxOK | wxICON_ERROR, this);
        return false;
    }
    if (thumbnailList) WriteThumbnails(ctx, *thumbnailList, advance);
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
        vexa_start_thread(ctx, VEXA_JOB_BATCH, &batchParams, HostText());
    }
    return true;
}

void VexFrame::OnNew(wxCommandEvent &)
{
    if (Busy()) return;
    ResetView();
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
        g_context->path[0] = '\0';
        delete thumbnailList;
        thumbnailList = nullptr;
        RefreshProjectViews(true);
        ShowProjectTitle();
        return;
    }
    CreateProject(wizard.Answers(), wizard.TakeThumbnails());
}

void VexFrame::OnSave(wxCommandEvent &)
{
    if (!g_context || !g_context->path[0]) return;
    if (vexa_thread_finish(g_context)) {
        // The job writes the project itself; a save now would race with it.
        wxMessageBox(_("Thread is running..."), _("Warning"), wxOK | wxCENTRE, nullptr);
        return;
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
        if (answer == wxYES && vexa_allow_replace_unread(g_context, nullptr) != 1) {
            wxMessageBox(_("Save failed: a damaged data file could not be set aside:\n") + UnreadDataFilesText(g_context),
                         _("Save project"), wxOK | wxICON_ERROR, this);
            return;
        }
    }
    // One save: the project is marked before its tables are written and the
    // save recorded after, so that an interrupted one is found on the next
    // open.
    bool saved = vexa_begin_save(g_context) == 1;
    if (saved) {
        saved = vexa_export(g_context, g_context->path) == 1;
        saved = vexa_end_save(g_context, saved) == 1 && saved;
    }
    if (saved)
        wxMessageBox(_("Save complete!"), wxMessageBoxCaptionStr, wxOK | wxCENTRE, nullptr);
    else
        wxMessageBox(_("Save failed: the project database could not be written:\n") + path, _("Save project"),
                     wxOK | wxICON_ERROR, nullptr);
}

void VexFrame::ShowOpenFindings()
{
    const wxString text = g_context ? OpenFindingsText(g_context) : wxString();
    if (!text.empty()) wxMessageBox(text, _("Open project"), wxOK | wxICON_WARNING, this);
}

void VexFrame::OnLanguage(wxCommandEvent &)
{
    LanguagesDialog dialog(this, wxID_ANY);
    dialog.SetLanguage(wxGetApp().GetLanguage());
    if (dialog.ShowModal() != wxID_OK) return;
    if (wxGetApp().SetLanguage(dialog.GetLanguage())) {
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
