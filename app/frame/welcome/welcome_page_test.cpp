// The welcome page's HTML, the shown names of recent projects, escaping, and
// a click on a recent project's link.
#include "frame/welcome/welcome_page.h"

#include <gtest/gtest.h>
#include <wx/aui/auibook.h>
#include <wx/html/htmlcell.h>
#include <wx/html/htmlwin.h>

#include "frame/vex_frame.h"
#include "shell/settings_store.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"

namespace {

using namespace varelto::gui_test;

// The page up to the opening of the project row, compared character by character, so even the
// double space after border="0" counts. The titles are the untranslated English texts, and the
// colours are the hex form of the page's byte constants.
const char *const kHead =
    "<html><head><meta charset=\"UTF-8\"></head>"
    "<body bgcolor=\"#12161C\" text=\"#E0E6EF\" link=\"#5B9DF9\" width=\"100%\" align=\"center\">"
    "<table align=\"center\" border=\"0\"  cellspacing=\"6\" width=\"100%\"><tbody>"
    "<tr><td colspan=\"4\"><p style=\"text-align: center\"><img border=\"0\" height=\"190\" "
    "src=\"welcome/welcome_title.png\" width=\"440\" /></p></td></tr>"
    "<tr><td colspan=\"2\" style=\"text-align:center\"><table border=0 text-align=center><tr>"
    "<td><a href=\"createproject\"><img src=\"welcome/createprj.png\" height=\"128px\" width=\"128px\"/></a></td>"
    "<td><p><span style=\"font-size: 28px;color:#c0c0c0\"><strong><a href=\"createproject\" "
    "style=\"color:#c0c0c0\">Create Project...</a></strong></span></p>"
    "<p><span style=\"font-size: 16px;color:#c0c0c0\">Create a new project following wizard...</span></p></td>"
    "</tr></table></td>"
    "<td colspan=\"2\" style=\"text-align:center\"><table border=0 text-align=center><tr>"
    "<td><a href=\"openproject\"><img src=\"welcome/openprj.png\" height=\"128px\" width=\"128px\"/></a></td>"
    "<td><p><span style=\"font-size: 28px;color:#c0c0c0\"><strong><a href=\"openproject\" "
    "style=\"color:#c0c0c0\">Open Project...</a></strong></span></p>"
    "<p><span style=\"font-size: 16px;color:#c0c0c0\">Open an existed project...</span></p></td>"
    "</tr></table></td></tr>"
    "<tr><td colspan=\"4\"><hr/></td></tr><tr>";
// Closes the row that kHead leaves open, so the two joined are the page without projects.
const char *const kTail = "</tr></tbody></table></body></html>";

// Arguments go in verbatim: callers pass text already shortened and escaped by hand, which keeps
// the expectation independent of the functions under test.
std::string Cell(const char *href, const char *shown, const char *folder, int nph, const char *time)
{
    return std::string("<td style=\"text-align: center\" width=\"25%\"><p><strong><span style=\"font-size: "
                       "28px;color:#c0c0c0\"><a href=\"") +
           href + "\" style=\"color:#c0c0c0\">" + shown +
           "</a></span></strong></p><p><span style=\"font-size: 14px;color:#a0a0a0\">" + folder +
           "</span></p><p><span style=\"font-size: 16px;color:#c0c0c0\">Photo num:" + std::to_string(nph) +
           "</span></p><p ><span style=\"font-size: 16px;color:#c0c0c0\">Latest modified:" + time + "</span></p></td>";
}

TEST(WelcomePage, HtmlForNoAndFourRecentProjects)
{
    // Default entries have empty names, so no cell is composed for them.
    RecentProject none[kRecentProjects];
    EXPECT_EQ(ComposeWelcomePage(none, kRecentProjects).ToStdString(), std::string(kHead) + kTail);

    RecentProject four[kRecentProjects];
    // In turn: a short path, a longer one shown whole, one with characters to escape, and one
    // whose name and folder are both cut. The loop below reads one name per table entry, so
    // kRecentProjects must not exceed this list.
    const char *names[] = {"/p/a.vxp", "/data/survey/block-17.vxp", "/x/\"q\"<&>-long.vxp",
                           "/srv/very/long/folder/name/for/projects/0123456789abcdefgh.vx"};
    for (int i = 0; i < kRecentProjects; ++i) {
        four[i].name = wxString::FromUTF8(names[i]);
        // The first entry gets 0 photos, which shows that a named entry is listed whatever its
        // count.
        four[i].nph = 10 * i;
        four[i].time = "2026-12-1" + std::to_string(i) + " 08:00:00";
    }
    // The name above its folder, both shortened when long.
    const std::string expected =
        std::string(kHead) + Cell("/p/a.vxp", "a", "/p", 0, "2026-12-10 08:00:00") +
        Cell("/data/survey/block-17.vxp", "block-17", "/data/survey", 10, "2026-12-11 08:00:00") +
        Cell("/x/&quot;q&quot;&lt;&amp;&gt;-long.vxp", "&quot;q&quot;&lt;&amp;&gt;-long", "/x", 20, "2026-12-12 08:00:00") +
        Cell("/srv/very/long/folder/name/for/projects/0123456789abcdefgh.vx", "012...89abcdefgh",
             "...long/folder/name/for/projects", 30, "2026-12-13 08:00:00") +
        kTail;
    // The last base name has 18 characters and becomes 3 + "..." + 10. Its folder has 39, so the
    // first ten, "/srv/very/", give way to the dots. The third name is 11 characters long before
    // escaping and stays whole, because shortening comes first.
    EXPECT_EQ(ComposeWelcomePage(four, kRecentProjects).ToStdString(), expected);

    // A free entry between used ones drops nothing.
    four[1].name.clear();
    const std::string gap = ComposeWelcomePage(four, kRecentProjects).ToStdString();
    // The full file name can be found only in the href, since the visible title is shortened.
    EXPECT_NE(gap.find("0123456789abcdefgh.vx"), std::string::npos);
    EXPECT_EQ(gap.find("block-17"), std::string::npos);
}

TEST(WelcomePage, ShortNamesAndEscaping)
{
    const struct {
        const char *name, *shown;
    } cases[] = {
        {"", ""},
        {"0123456789abcdef", "0123456789abcdef"},   // 16: whole
        {"0123456789abcdefg", "012...789abcdefg"},  // 17: 3 + "..." + 10
        {"/home/user/projects/survey.vxp", "/ho...survey.vxp"},
    };
    // The last case shows that the function cuts whatever it is given; taking the base name out of
    // a path is left to its caller.
    for (const auto &c : cases) EXPECT_EQ(ShortProjectName(c.name), c.shown) << c.name;
    EXPECT_EQ(EscapeHtml("a\"b<c&d>e'f"), "a&quot;b&lt;c&amp;d&gt;e&#39;f");
}

// The first cell of the page that links to href, or null.
const wxHtmlCell *LinkCell(const wxHtmlCell *cell, const wxString &href)
{
    for (; cell; cell = cell->GetNext()) {
        // A container can report a link that belongs to one of its children, so only a cell
        // without children is accepted. Its position and size are then those of a piece of the
        // link itself.
        if (const wxHtmlLinkInfo *link = cell->GetLink(); link && link->GetHref() == href && !cell->GetFirstChild())
            return cell;
        // Searches depth first; for a cell without children the call gets null and returns null at
        // once.
        if (const wxHtmlCell *inner = LinkCell(cell->GetFirstChild(), href)) return inner;
    }
    return nullptr;
}

TEST(WelcomePage, ClickingARecentProjectRaisesItsPath)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        // Static storage lets the lambdas below use both strings without capturing them, and keeps
        // them alive for the bound handler.
        static wxString clicked;
        // The path holds spaces and four of the characters EscapeHtml replaces, so it compares
        // equal at the end only if the HTML parser undoes the escaping exactly.
        static const wxString path = "/tmp/survey \"north\" <A&B>.vxp";
        steps.Do("recent project", [] {
            VexFrame &f = *g_mainFrame;
            for (RecentProject &entry : g_recentProjects) entry = RecentProject{};
            wxGetApp().AddRecentProject(path, wxEmptyString, 12);
            f.BuildWelcomePage();
            EXPECT_EQ(f.centreNotebook->GetSelection(), 2);
            // The handler does not call Skip, so the event ends here and does not reach handlers
            // bound earlier on this window.
            f.welcomePage->Bind(wxEVT_HTML_LINK_CLICKED, [](wxHtmlLinkEvent &e) { clicked = e.GetLinkInfo().GetHref(); });
        });
        steps.Pause(300).Do("click the project's title", [] {
            VexFrame &f = *g_mainFrame;
            const wxHtmlCell *cell = LinkCell(f.welcomePage->GetInternalRepresentation(), path);
            // A failed assertion leaves only this lambda, but that is enough to keep the null cell
            // from being dereferenced below.
            ASSERT_NE(cell, nullptr);
            // The cell's position is in page coordinates. It is converted to client coordinates
            // for the current scroll offset, moved to the middle of the cell, and then turned into
            // a screen position for the click.
            const wxPoint at = f.welcomePage->CalcScrolledPosition(cell->GetAbsPos()) +
                               wxPoint(cell->GetWidth() / 2, cell->GetHeight() / 2);
            Click(f.welcomePage->ClientToScreen(at));
        });
        // The click arrives through the event loop, so the scenario waits for the handler to fill
        // the string before comparing it.
        steps.WaitFor("link event", [] { return !clicked.empty(); });
        steps.Do("its href is the stored path", [] { EXPECT_EQ(clicked, path); });
    });
}

}  // namespace
