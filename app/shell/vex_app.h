// The application object of the program: start-up in a fixed order (engine
// context, store, language and catalogue, splash, main window, the project
// named on the command line), exit, and the per-user settings that live
// outside projects.
#pragma once

#include <wx/app.h>
#include <wx/intl.h>

typedef struct vexa_t vexa_t;
class VexFrame;

// The one engine context of the program, from OnInit to OnExit.
extern vexa_t *g_context;
// The main window, once ShowMainWindow has created it.
extern VexFrame *g_mainFrame;

class VexApp : public wxApp {
public:
    VexApp();
    ~VexApp() override;

    bool OnInit() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser &parser) override;
    bool OnCmdLineParsed(wxCmdLineParser &parser) override;

    // Second half of the start-up: splash, callbacks, main window, deferred
    // open of the command-line project.
    void ShowMainWindow();

    int GetLanguage() const { return language_; }
    // Records the language for the next start; false when it is the one in use.
    bool SetLanguage(int code);
    wxString GetHostName();
    void SetHostName(const wxString &host);
    void AddRecentProject(const wxString &path, const wxString &thumb, int nph);
    void LoadRecentProjects();
    void RemoveRecentProject(const wxString &path);

private:
    int language_;
    wxLocale locale_;
    wxString projectPath_;
};

wxDECLARE_APP(VexApp);

// The program: refuses to start without a display (status 2), then turns the
// toolkit's assertions off, logs at informational level and runs VexApp.
int RunVarelto(int argc, char **argv);
