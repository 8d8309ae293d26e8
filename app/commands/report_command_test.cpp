// Process > Georeference > Report driven as a user drives it, on a copy of
// block-small's oriented chain project: nothing without a project; the page
// written and shown with its flight preview; Export to a chosen PDF path
// writes the report. The written PDF
// and HTML page are read back with poppler's tools and Python's HTML parser
// and compared with the adjustment figures of the project database.
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <wx/button.h>
#include <wx/webview.h>

#include <vexa.h>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "dialogs/report_dialog.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/report_scene.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;
namespace judge = varelto::dem::test;

ReportDialog *Report() { return FindShown<ReportDialog>(); }

// The words of the first line of `text` that holds `label`, after it, one
// space apart.
std::string After(const std::string &text, const std::string &label)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(label);
        if (at == std::string::npos) continue;
        std::istringstream words(line.substr(at + label.size()));
        std::string w, out;
        while (words >> w) out += (out.empty() ? "" : " ") + w;
        return out;
    }
    return "";
}

// The words after `label` on the first line that begins with it (blanks
// before it and between cells ignored).
std::string Row(const std::string &text, const std::string &label)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string w, joined;
        while (words >> w) joined += (joined.empty() ? "" : " ") + w;
        if (joined.compare(0, label.size() + 1, label + " ") == 0) return joined.substr(label.size() + 1);
    }
    return "";
}

// The text node after the one equal to `label` (one node a line).
std::string NodeAfter(const std::string &nodes, const std::string &label)
{
    std::istringstream in(nodes);
    std::string line;
    while (std::getline(in, line))
        if (line == label) return std::getline(in, line) ? line : "";
    return "";
}

std::string Fixed(int decimals, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The key the project is written anew with, so that SQLite with the cipher
// reads the adjustment figures without the engine's reader.
constexpr const char *kProjectKey = "report-command-test";

// Writes the project anew under kProjectKey (its data files stay as they are).
bool RekeyProject(const std::string &project)
{
    varelto::test::Context context;
    if (vexa_import(context.get(), project.c_str(), 0) <= 0) return false;
    std::error_code error;
    fs::remove(project, error);
    vexa_set_project_key(kProjectKey);
    return !error && vexa_export(context.get(), project.c_str()) == 1;
}

TEST(ReportCommand, ShowsThePageAndExportsThePdf)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir scratch;
    const std::string project = CopyChainProject(chain::kOriented, scratch.path() / "p");
    ASSERT_FALSE(project.empty());
    const fs::path page = scratch.path() / "p" / "local" / "report" / "report.html";
    const std::string pdf = (scratch.path() / "block report.pdf").string();
    ASSERT_FALSE(fs::exists(page));
    ASSERT_TRUE(RekeyProject(project));

    const ChildResult result = RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            // Nothing to report before a project is open.
            ShowRibbonPage(steps.WaitForMainWindow(), kCmdReport)
                .Do("Report without a project", [] { ClickRibbonButton(kCmdReport); })
                .Pause(1000)
                .Do("no report", [] { EXPECT_EQ(Report(), nullptr); });

            auto log = std::make_shared<ChainNotices>();
            OpenChainProject(steps, answers, log, project);
            ShowRibbonPage(steps, kCmdReport)
                .OpenModal("Report",
                           [page] {
                               // The click returns when the dialog has ended;
                               // a lost click leaves no page.
                               for (int i = 0; i < 5 && !fs::exists(page); ++i) {
                                   ClickRibbonButton(kCmdReport);
                                   if (!fs::exists(page)) Pump(500);
                               }
                           })
                .WaitFor("Report shown", [] { return Report() != nullptr; })
                .WaitFor(
                    "the page loaded",
                    [] {
                        wxWebView *web = Report()->webView;
                        wxString text;
                        return !web->IsBusy() && web->RunScript("document.body.innerText", &text) &&
                               text.Contains("SBA result");
                    },
                    90)
                .WaitFor("the flight preview painted",
                         [] {
                             // Its grey background (a JPEG: within one level).
                             const wxRect r = ScreenClientRect(Report()->webView);
                             const ScreenShot shot = ScreenShot::Grab();
                             int grey = 0;
                             for (uint8_t g = 99; g <= 101; ++g) grey += shot.Count(r.x, r.y, r.width, r.height, Rgb{g, g, g});
                             return grey > 20000;
                         })
                .Do("the dialog", [page] {
                    ReportDialog *report = Report();
                    EXPECT_EQ(report->GetTitle(), "Report");
                    EXPECT_TRUE(fs::exists(page));
                    EXPECT_TRUE(fs::exists(page.parent_path() / "preview.jpg"));
                    wxString title;
                    EXPECT_TRUE(report->webView->RunScript("document.title", &title));
                    EXPECT_EQ(title, "Precicion Report");
                    // The flight preview beside the page is shown with it.
                    wxString pictures;
                    EXPECT_TRUE(report->webView->RunScript(
                        "Array.from(document.images).filter(i => i.complete && i.naturalWidth > 0).length",
                        &pictures));
                    EXPECT_EQ(pictures, "1");
                    report->Update();
                    ScreenShot::Grab().Save("report_dialog");
                    // A link elsewhere (the page is made from project data)
                    // takes the view nowhere.
                    report->webView->LoadURL("file:///etc/hostname");
                })
                .Pause(1500)
                .Do("still the report", [] {
                    wxWebView *web = Report()->webView;
                    EXPECT_TRUE(web->GetCurrentURL().EndsWith("/report.html")) << web->GetCurrentURL();
                    wxString title;
                    EXPECT_TRUE(web->RunScript("document.title", &title));
                    EXPECT_EQ(title, "Precicion Report");
                });

            // Typed without its extension: the chosen type's is added.
            answers.AnswerFile(wxString::FromUTF8(pdf.substr(0, pdf.size() - 4)));
            answers.AnswerMessage("Export completes!", wxID_OK);
            steps
                .OpenModal("Export",
                           [&answers] {
                               ClickOpening([] { return Report()->exportButton; },
                                            [&answers] { return answers.CountMessages("Export completes!") > 0; });
                           })
                .WaitModalReturned()
                .Do("written", [pdf] { EXPECT_TRUE(fs::exists(pdf)); });
            ClickWindowUntil(steps, "Close", [] { return Report() ? Report()->closeButton : nullptr; },
                             [] { return Report() == nullptr; })
                .WaitModalReturned();
        },
        {}, 600);
    ASSERT_TRUE(result.exited && result.status == 0) << result.Describe();

    // The adjustment figures as the project database holds them.
    vexa_set_project_key(nullptr);
    sqlite3 *db = nullptr;
    int nw = -1, nx = -1, nctrl = -1;
    double rms = -1;
    if (sqlite3_open_v2(project.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_key(db, kProjectKey, static_cast<int>(std::strlen(kProjectKey))) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "select nw, nx, nctrl, rms from sbares", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            nw = sqlite3_column_int(st, 0), nx = sqlite3_column_int(st, 1), nctrl = sqlite3_column_int(st, 2);
            rms = sqlite3_column_double(st, 3);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    ASSERT_GT(nx, 0);

    // The PDF the dialog exported.
    const auto check = judge::run_tool("qpdf --check " + judge::shell_quote(pdf));
    EXPECT_TRUE(check.ok) << check.out;
    EXPECT_EQ(judge::pdf_pages(pdf), 3);
    const std::string text = judge::pdf_text(pdf);
    EXPECT_EQ(After(text, "2d point"), std::to_string(nx));
    EXPECT_EQ(Row(text, "3d point"), std::to_string(nw));
    EXPECT_EQ(After(text, "rms"), Fixed(3, rms));
    EXPECT_EQ(After(text, "photo"), "28");
    // The PDF counts every control definition (6 control and 2 check
    // points), the page the adjustment's control points.
    EXPECT_EQ(Row(text, "GCP"), "8");

    // The page the dialog showed.
    const auto nodes = judge::html_text(page.string(), scratch.path().string());
    ASSERT_TRUE(nodes.ok) << nodes.out;
    EXPECT_EQ(NodeAfter(nodes.out, "2D point"), std::to_string(nx));
    EXPECT_EQ(NodeAfter(nodes.out, "3D poin"), std::to_string(nw));
    EXPECT_EQ(NodeAfter(nodes.out, "RMS"), Fixed(2, rms) + "px");
    EXPECT_EQ(NodeAfter(nodes.out, "Photo"), "28");
    EXPECT_EQ(NodeAfter(nodes.out, "GCP"), std::to_string(nctrl));
}

}  // namespace
