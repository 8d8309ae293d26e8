/*
 * Builds the welcome page as one HTML string from the recent-project table and acts on clicks on
 * its links. BuildWelcomePage loads the table, refreshes the times in a local copy, and hands the
 * composed string to the HTML window. A link's href is either a fixed word or a project path, and
 * OnWelcomeLink branches on exactly that, so both sides must change together. Removing a vanished
 * project runs the same build again. The drop target installer is independent of the page and
 * walks a window tree.
 */
#include "frame/welcome/welcome_page.h"

#include <wx/aui/auibook.h>
#include <wx/filename.h>
#include <wx/html/htmlwin.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "frame/vex_frame.h"
#include "shell/resources.h"
#include "shell/settings_store.h"
#include "shell/vex_app.h"

namespace {

// The background and text values serve twice, as #RRGGBB in the HTML and as wxColour for the
// window itself; {18, 22, 28} becomes #12161C.
constexpr unsigned char kPageBackground[3] = {18, 22, 28};
constexpr unsigned char kPageText[3] = {224, 230, 239};
constexpr unsigned char kPageLink[3] = {91, 157, 249};

wxString HtmlColour(const unsigned char (&rgb)[3])
{
    return wxString::Format("#%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
}

// One action cell: picture and title linking to href, with the description.
wxString ActionCell(const char *href, const char *picture, const wxString &title, const wxString &description)
{
    wxString html;
    html << "<table border=0 text-align=center><tr>";
    // href and picture are inserted as they stand, so callers pass plain literals; the translated
    // title and description go through EscapeHtml.
    html << "<td><a href=\"" << href << "\"><img src=\"" << picture << "\" height=\"128px\" width=\"128px\"/></a></td>";
    html << "<td>";
    html << "<p><span style=\"font-size: 28px;color:#c0c0c0\"><strong>";
    html << "<a href=\"" << href << "\" style=\"color:#c0c0c0\">" << EscapeHtml(title) << "</a>";
    html << "</strong></span></p>";
    html << "<p><span style=\"font-size: 16px;color:#c0c0c0\">" << EscapeHtml(description) << "</span></p>";
    html << "</td>";
    html << "</tr></table>";
    return html;
}

}  // namespace

wxString EscapeHtml(const wxString &text)
{
    wxString out;
    out.reserve(text.length());
    // One pass over the input, so the ampersand of an inserted entity is not escaped again: "<"
    // gives "&lt;", not "&amp;lt;".
    for (const wxUniChar c : text) {
        switch (c.GetValue()) {
        case '&': out << "&amp;"; break;
        case '<': out << "&lt;"; break;
        case '>': out << "&gt;"; break;
        case '"': out << "&quot;"; break;
        case '\'': out << "&#39;"; break;
        default: out << c; break;
        }
    }
    return out;
}

wxString ShortProjectName(const wxString &name)
{
    if (name.length() <= 16) return name;
    // A cut name is always 3 + 3 + 10 = 16 characters, so it never exceeds the limit; a name of 17
    // loses four characters and gains the dots.
    return name.Left(3) + "..." + name.Right(10);
}

wxString ShortFolderName(const wxString &folder)
{
    constexpr size_t kShown = 32;
    if (folder.length() <= kShown) return folder;
    return "..." + folder.Right(kShown - 3);
}

// The result depends only on the arguments and the active translation, which lets a test compare
// the whole string.
wxString ComposeWelcomePage(const RecentProject *recent, int count)
{
    wxString html;
    html << "<html><head><meta charset=\"UTF-8\"></head>";
    html << "<body bgcolor=\"" << HtmlColour(kPageBackground) << "\" text=\"" << HtmlColour(kPageText)
         << "\" link=\"" << HtmlColour(kPageLink) << "\" width=\"100%\" align=\"center\">";
    html << "<table align=\"center\" border=\"0\"  cellspacing=\"6\" width=\"100%\">" << "<tbody>";
    html << "<tr><td colspan=\"4\">"
         << "<p style=\"text-align: center\"><img border=\"0\" height=\"190\" src=\"welcome/welcome_title.png\" "
            "width=\"440\" /></p>"
         << "</td></tr>";
    html << "<tr><td colspan=\"2\" style=\"text-align:center\">"
         << ActionCell("createproject", "welcome/createprj.png", _("Create Project..."),
                       _("Create a new project following wizard..."))
         << "</td>";
    html << "<td colspan=\"2\" style=\"text-align:center\">"
         << ActionCell("openproject", "welcome/openprj.png", _("Open Project..."), _("Open an existed project..."))
         << "</td>";
    html << "</tr>";
    html << "<tr>" << "<td colspan=\"4\"><hr/></td>" << "</tr>" << "<tr>";
    // Every used entry, in table order: a free entry between used ones drops nothing.
    for (int i = 0; i < count; ++i) {
        const RecentProject &entry = recent[i];
        if (entry.name.empty()) continue;
        // The project's name above its folder: two projects of one name
        // in different folders are told apart.
        const wxFileName file(entry.name);
        // The quarter width matches the four columns set up by the colspans above; all projects
        // share one row.
        html << "<td style=\"text-align: center\" width=\"25%\">" << "<p>"
             << "<strong><span style=\"font-size: 28px;color:#c0c0c0\">";
        // The href keeps the full path, while the text is the base name without folder and
        // extension: "/data/survey/block-17.vxp" shows as "block-17".
        html << "<a href=\"" << EscapeHtml(entry.name) << "\" style=\"color:#c0c0c0\">"
             << EscapeHtml(ShortProjectName(file.GetName())) << "</a>";
        html << "</span></strong></p>";
        html << "<p><span style=\"font-size: 14px;color:#a0a0a0\">" << EscapeHtml(ShortFolderName(file.GetPath()))
             << "</span></p>";
        html << "<p><span style=\"font-size: 16px;color:#c0c0c0\">"
             << EscapeHtml(wxString::Format(_("Photo num:%d"), entry.nph)) << "</span></p>";
        html << "<p ><span style=\"font-size: 16px;color:#c0c0c0\">" << EscapeHtml(_("Latest modified:") + entry.time)
             << "</span></p>";
        html << "</td>";
    }
    html << "</tr>" << "</tbody>" << "</table>" << "</body></html>";
    return html;
}

void WelcomeHtmlWindow::SetPictureFolder(const wxString &folder)
{
    // The second argument tells the file system that the location is a folder, not a file whose
    // folder should be used.
    m_FS->ChangePathTo(folder.EndsWith("/") ? folder : folder + "/", true);
}

void VexFrame::BuildWelcomePage()
{
    wxGetApp().LoadRecentProjects();
    welcomePage->SetBackgroundColour(wxColour(kPageBackground[0], kPageBackground[1], kPageBackground[2]));
    welcomePage->SetForegroundColour(wxColour(kPageText[0], kPageText[1], kPageText[2]));
    // This has to come before SetPage, because picture paths are resolved while the page is
    // parsed. With another window type the cast gives null and the step is skipped.
    if (auto *window = dynamic_cast<WelcomeHtmlWindow *>(welcomePage))
        window->SetPictureFolder(varelto::app::ResourceFolder());
    // "Latest modified" is the project file's last save.
    RecentProject shown[kRecentProjects];
    for (int i = 0; i < kRecentProjects; ++i) {
        shown[i] = g_recentProjects[i];
        // An entry without photos keeps its stored time; if it has a name it still gets a cell.
        // The times written below go into the copy, so g_recentProjects is unchanged by them.
        if (shown[i].nph <= 0 || shown[i].name.empty()) continue;
        const wxFileName file(shown[i].name);
        shown[i].time = file.FileExists() ? file.GetModificationTime().Format("%Y-%m-%d %H:%M:%S")
                                          : _("file not found");
    }
    welcomePage->SetPage(ComposeWelcomePage(shown, kRecentProjects));
    centreNotebook->SetSelection(2);
}

void VexFrame::OnWelcomeLink(const wxString &href)
{
    wxCommandEvent none;
    if (href == "createproject") {
        OnNew(none);
    } else if (href == "openproject") {
        OnOpen(none);
    } else if (!href.empty()) {
        // The file is checked at the click, since it may have gone after the page was built.
        if (wxFileName::FileExists(href)) {
            OpenProject(href);
            return;
        }
        const int answer = wxMessageBox(_("The project file no longer exists:\n") + href + "\n\n" +
                                            _("Remove it from the recent projects?"),
                                        _("Open project"), wxYES_NO | wxICON_WARNING | wxCENTRE, this);
        // The rebuild follows the removal so that the new page no longer offers the link; any
        // other answer leaves table and page alone.
        if (answer == wxYES) {
            wxGetApp().RemoveRecentProject(href);
            BuildWelcomePage();
        }
    }
}

void VexFrame::InstallDropTargets(wxWindow *window, VexFrame *frame)
{
    if (!window) return;
    // A window owns its drop target, so each one gets its own object. A window that already has a
    // target keeps it, which makes repeated calls harmless, and its children are visited all the
    // same.
    if (!window->GetDropTarget()) window->SetDropTarget(new ProjectFileDropTarget(frame));
    for (wxWindow *child : window->GetChildren()) InstallDropTargets(child, frame);
}
