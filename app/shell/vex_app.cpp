/*
 * Runs the program from the display check to the release of the engine context. RunVarelto enters
 * wxWidgets, which calls OnInit; that sets up theme, engine, settings and language in turn and
 * ends in ShowMainWindow. The engine reports back through callbacks whose handler is the main
 * frame, so the handlers are set once the frame exists. g_context and g_mainFrame are shared with
 * the rest of the program and are reset in OnExit. The remaining methods pass the per-user store
 * on to free functions.
 */
#include "shell/vex_app.h"

#include <cstdio>
#include <cstdlib>

#include <wx/cmdline.h>
#include <wx/config.h>
#include <wx/datetime.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/translation.h>

#include <dem.h>
#include <vexa.h>

#include "commands/job_notices.h"
#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "scene/plugin_folder.h"
#include "shell/language.h"
#include "shell/resources.h"
#include "shell/settings_store.h"
#include "shell/splash.h"
#include "shell/theme/vexa_dialogs.h"

vexa_t *g_context = nullptr;
VexFrame *g_mainFrame = nullptr;

wxIMPLEMENT_APP_NO_MAIN(VexApp);

using namespace varelto::app;

VexApp::VexApp() : language_(kLanguageEnglish) {}

VexApp::~VexApp() = default;

// The base class goes first so that the toolkit's standard options stay available beside the
// project argument.
void VexApp::OnInitCmdLine(wxCmdLineParser &parser)
{
    wxApp::OnInitCmdLine(parser);
    parser.AddParam(_("project file (.qva)"), wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL);
}

// Runs inside wxApp::OnInit, so projectPath_ is settled before ShowMainWindow reads it. An empty
// argument counts as none.
bool VexApp::OnCmdLineParsed(wxCmdLineParser &parser)
{
    if (!wxApp::OnCmdLineParsed(parser)) return false;
    // A relative path stays relative: it is opened against the working folder.
    if (parser.GetParamCount() > 0 && !parser.GetParam(0).empty())
        projectPath_ = wxFileName(parser.GetParam(0)).GetFullPath();
    return true;
}

bool VexApp::OnInit()
{
    if (!wxApp::OnInit()) return false;
    // Dark theme for every window, and the filter that themes each dialog.
    VexaDialogs::InitTheme();

    g_context = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    if (!g_context) return false;
    vexa_init(g_context);
    // The datum catalogue ships beside the program.
    const char *datum = std::getenv("VARELTO_DATUM_DIR");
    // A non-empty VARELTO_DATUM_DIR skips this call, so the bundled folder does not replace it.
    if (!datum || !*datum) vexa_set_data_folder(VEXA_DATA_DATUM, ResourceFile("datum").utf8_str());
    // The scene graph's reader of product tiles lies beside the program.
    qvb_scene::add_plugin_folder(
        wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath().utf8_str().data());

    ResetStartViewFlags();

    wxConfigBase *store = UserStore();
    // Makes reads with a default value write that default into the store, so it has to come before
    // the first read.
    store->SetRecordDefaults(true);
    language_ = ResolveStartLanguage(*store, SystemLanguage());

    bool localeOk;
    {
        // Our own warning below says it once.
        wxLogNull quiet;
        // The toolkit's own texts (its dialogs' buttons) come with its catalogue.
        localeOk = locale_.Init(ToolkitLanguage(language_), wxLOCALE_LOAD_DEFAULT);
    }

    // The prefix must be known before AddCatalog searches for the file.
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(ResourceFolder());
    if (!locale_.AddCatalog("internat")) {
        const wxLanguageInfo *info = wxLocale::GetLanguageInfo(ToolkitLanguage(language_));
        wxLogError(_("Couldn't find/load the 'internat' catalog for locale '%s'."),
                   info ? info->CanonicalName : _("unknown"));
    }
    // English needs no system locale: its texts are the program's own. For
    // another language the user is told once (per language), in it.
    if (!localeOk && language_ != kLanguageEnglish) {
        const wxString code = LanguageCodeText(language_);
        wxString told;
        // Remembers one language code. Switching from one unsupported language to another warns
        // again, and so does switching back.
        if (!store->Read("MissingLocaleTold", &told) || told != code) {
            wxLogWarning(_("This language is not supported by the system."));
            store->Write("MissingLocaleTold", code);
            store->Flush();
        }
    }

    wxInitAllImageHandlers();
    ShowMainWindow();
    return true;
}

void VexApp::ShowMainWindow()
{
    ShowSplash(BuildSplashPicture());

    vexa_set_prog_cb(ProgressBeginCallback, ProgressStepCallback, ProgressEndCallback);
    vexa_set_thread_cb(g_context, JobFinishedCallback);

    auto *frame = new VexFrame(nullptr);
    frame->Show();
    SetTopWindow(frame);
    g_mainFrame = frame;

    // The callbacks reach the window through its notice side.
    vexa_set_prog_handler(static_cast<JobNoticeSink *>(frame));
    vexa_set_thread_handler(g_context, static_cast<JobNoticeSink *>(frame));
    vexa_set_prd_thread_cb(g_context, ProductFinishedCallback);
    vexa_set_prd_thread_handler(g_context, static_cast<JobNoticeSink *>(frame));

    if (!projectPath_.empty()) {
        // The path is copied into the callback and the member cleared, so the project is opened
        // once. CallAfter delays the opening until the event loop runs, when message boxes can be
        // answered normally.
        const wxString path = projectPath_;
        projectPath_.clear();
        frame->CallAfter([frame, path] { frame->OpenProject(path); });
    }
}

// The progress handler is detached before vexa_final, so the engine no longer holds the frame as
// its progress handler while it shuts down. The context test covers an OnInit that failed to
// allocate.
int VexApp::OnExit()
{
    if (g_context) {
        vexa_set_prog_handler(nullptr);
        vexa_final(g_context);
        safe_free(g_context);
        g_context = nullptr;
    }
    g_mainFrame = nullptr;
    return wxApp::OnExit();
}

bool VexApp::SetLanguage(int code) { return StoreLanguage(*UserStore(), language_, code); }

wxString VexApp::GetHostName() { return ReadHostName(*UserStore()); }

void VexApp::SetHostName(const wxString &host) { WriteHostName(*UserStore(), host); }

// The full qualification is needed: inside the class the plain name finds this member and hides
// the free function.
void VexApp::AddRecentProject(const wxString &path, const wxString &thumb, int nph)
{
    varelto::app::AddRecentProject(*UserStore(), g_recentProjects, path, thumb, nph, wxDateTime::Now());
}

void VexApp::RemoveRecentProject(const wxString &path)
{
    varelto::app::RemoveRecentProject(*UserStore(), g_recentProjects, path);
}

void VexApp::LoadRecentProjects() { varelto::app::LoadRecentProjects(*UserStore(), g_recentProjects); }

int RunVarelto(int argc, char **argv)
{
    // One of the two is enough, and an empty variable counts as unset. The check precedes wxEntry
    // so that the program can give its own message and status.
    const char *x11 = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) {
        std::fputs("varelto: no display; start it from a desktop session or under xvfb-run\n", stderr);
        return 2;
    }
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
