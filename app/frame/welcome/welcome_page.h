// The welcome page: the title picture, "Create Project..." and
// "Open Project..." links and the recent projects with their photo count and
// last use. Links: "createproject", "openproject", or a project's path.
#pragma once

#include <wx/dnd.h>
#include <wx/html/htmlwin.h>
#include <wx/string.h>

struct RecentProject;
class VexFrame;

// The page's HTML for the recent-project table (kRecentProjects entries).
// Every inserted text and attribute is escaped; a link's href is the path.
wxString ComposeWelcomePage(const RecentProject *recent, int count);

// A recent project's name as the page shows it: whole up to 16 characters,
// else its first 3, "..." and its last 10.
wxString ShortProjectName(const wxString &name);

// A recent project's folder as the page shows it: whole up to 32
// characters, else "..." and its last 29.
wxString ShortFolderName(const wxString &folder);

// Text for an HTML text or attribute value.
wxString EscapeHtml(const wxString &text);

// The welcome page's window: the page's relative picture paths resolve
// against a folder of its own (the program's resource folder), not the
// working folder.
class WelcomeHtmlWindow : public wxHtmlWindow {
public:
    using wxHtmlWindow::wxHtmlWindow;
    void SetPictureFolder(const wxString &folder);
};

// Accepts project files dropped on any window of the main window: the
// project opens once the drop has returned.
class ProjectFileDropTarget : public wxFileDropTarget {
public:
    explicit ProjectFileDropTarget(VexFrame *frame) : frame_(frame) {}
    bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString &files) override;

private:
    VexFrame *frame_;
};
