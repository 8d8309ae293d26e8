// Languages at run time: the catalogues reach the windows, a missing
// catalogue or system locale is reported and the program goes on, and the
// catalogues hold every text of the sources.
#include "shell/language.h"

#include <clocale>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/intl.h>

#include <map>
#include <vector>

#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/ribbon/page.h>

#include "frame/ribbon/ribbon_table.h"
#include "frame/vex_frame.h"
#include "shell/art/art_vexa.h"
#include "shell/resources.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"
#include "test_support.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"
#include "wizard/create_project_dialog.h"

namespace {

using namespace varelto::gui_test;

const wxString kNoLocale = "This language is not supported by the system.";

bool SystemHasLocale(const char *name)
{
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    const bool ok = std::setlocale(LC_ALL, name) != nullptr;
    std::setlocale(LC_ALL, saved.c_str());
    return ok;
}

std::string ReadConfFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The ribbon's art, noting the labels each button bar drew in its last paint.
// The toolkit keeps a button's label to itself: what reached the screen is
// what the user reads.
class LabelRecorder : public wxRibbonVexaArtProvider {
public:
    using Drawn = std::map<const wxWindow *, std::vector<wxString>>;
    explicit LabelRecorder(std::shared_ptr<Drawn> drawn) : drawn_(std::move(drawn)) {}

    void DrawButtonBarBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect) override
    {
        (*drawn_)[wnd].clear();
        wxRibbonVexaArtProvider::DrawButtonBarBackground(dc, wnd, rect);
    }
    void DrawButtonBarButton(wxDC &dc, wxWindow *wnd, const wxRect &rect, wxRibbonButtonKind kind, long state,
                             const wxString &label, const wxBitmap &large, const wxBitmap &small) override
    {
        (*drawn_)[wnd].push_back(label);
        wxRibbonVexaArtProvider::DrawButtonBarButton(dc, wnd, rect, kind, state, label, large, small);
    }

private:
    std::shared_ptr<Drawn> drawn_;
};

std::vector<wxRibbonButtonBar *> ButtonBarsOf(wxRibbonPage *page)
{
    std::vector<wxRibbonButtonBar *> bars;
    for (wxWindow *panel : page->GetChildren())
        for (wxWindow *inner : panel->GetChildren())
            if (auto *bar = dynamic_cast<wxRibbonButtonBar *>(inner)) bars.push_back(bar);
    return bars;
}

// Shows each ribbon page in turn and collects the button labels it drew, in
// ribbon order, with the catalogue's texts for the table's labels beside them.
void ReadDrawnRibbonLabels(StepRunner &steps, std::vector<wxString> &drawnLabels, std::vector<wxString> &expected)
{
    auto drawn = std::make_shared<LabelRecorder::Drawn>();
    steps.Do("record the ribbon's drawing", [drawn, &expected] {
        g_mainFrame->ribbonBar->SetArtProvider(new LabelRecorder(drawn));
        g_mainFrame->ribbonBar->Realize();
        for (const RibbonButtonSpec &button : RibbonButtons()) expected.push_back(wxGetTranslation(button.label));
    });
    for (int page = 0; page < 3; ++page) {
        steps.Do("show page " + std::to_string(page),
                 [page] {
                     g_mainFrame->ribbonBar->SetActivePage(page);
                     g_mainFrame->ribbonBar->Refresh();
                 })
            .WaitFor("page " + std::to_string(page) + " drawn", [page, drawn, &drawnLabels] {
                const std::vector<wxRibbonButtonBar *> bars = ButtonBarsOf(g_mainFrame->ribbonBar->GetPage(page));
                for (wxRibbonButtonBar *bar : bars)
                    if ((*drawn)[bar].size() != bar->GetButtonCount()) return false;
                for (wxRibbonButtonBar *bar : bars)
                    drawnLabels.insert(drawnLabels.end(), (*drawn)[bar].begin(), (*drawn)[bar].end());
                return true;
            });
    }
}

struct StartResult {
    std::vector<wxString> ribbonLabels, catalogueLabels;
    wxString cancelLabel;
    wxString title;
    int language = 0;
    int noLocaleWarnings = 0;
    int catalogueErrors = 0;
};

// Starts the program with "LanguageCode" preset in a fresh store and reads
// what its windows show. resources: another resource folder, or empty.
void StartWithLanguage(const char *code, const std::string &resources, const char *expectedLocaleName,
                       const std::function<void(const StartResult &)> &check)
{
    const auto result = RunInChild([&] {
        varelto::test::ScratchDir home;
        setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
        std::filesystem::create_directories(home.path() / "Brelvanto");
        std::ofstream(home.path() / "Brelvanto/VareltoLite.conf") << "LanguageCode=" << code << "\n";
        if (!resources.empty()) varelto::app::SetResourceFolder(resources);

        DialogAnswers answers;
        const wxString catalogueError =
            wxString::Format("Couldn't find/load the 'internat' catalog for locale '%s'.", expectedLocaleName);
        // Both reach the user only when they happen.
        answers.AnswerMessage(kNoLocale, wxID_OK);
        answers.AnswerMessage(catalogueError, wxID_OK);
        StartResult seen;
        StepRunner steps;
        steps.WaitForMainWindow().Pause(300);  // the log reaches the user at the first idle time
        ReadDrawnRibbonLabels(steps, seen.ribbonLabels, seen.catalogueLabels);
        steps.Do("read the windows",
                [&seen, &answers, catalogueError] {
                    seen.cancelLabel = g_mainFrame->GetStatusView()->GetCancelButton()->GetLabel();
                    seen.title = g_mainFrame->GetTitle();
                    seen.language = wxGetApp().GetLanguage();
                    // Counted while the catalogue is there: the warning comes translated.
                    seen.noLocaleWarnings = answers.CountMessages(kNoLocale);
                    seen.catalogueErrors = answers.CountMessages(catalogueError);
                })
            .Do("quit", [&answers] { QuitApp(answers); });
        const int rc = RunApp({}, steps);
        check(seen);
        return rc;
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

TEST(Languages, ChineseCataloguesReachTheWindows)
{
    for (const auto &[code, language, locale] :
         {std::tuple{"zh_CN", 131, "zh_CN.UTF-8"}, std::tuple{"zh_TW", 138, "zh_TW.UTF-8"}}) {
        SCOPED_TRACE(code);
        const bool systemLocale = SystemHasLocale(locale);
        StartWithLanguage(code, {}, code, [&](const StartResult &r) {
            EXPECT_EQ(r.language, language);
            EXPECT_EQ(r.cancelLabel, wxString::FromUTF8("取消"));
            ASSERT_EQ(r.ribbonLabels.size(), 34u);
            EXPECT_EQ(r.ribbonLabels, r.catalogueLabels);
            EXPECT_EQ(r.ribbonLabels[kCmdOpen], wxString::FromUTF8(code == std::string("zh_CN") ? "打开" : "打開"));
            EXPECT_EQ(r.ribbonLabels[kCmdAerialTriangulation], wxString::FromUTF8("空三"));
            EXPECT_EQ(r.catalogueErrors, 0);
            // Without the system's locale (as on a bare machine) the user is
            // told once, and the program is translated all the same.
            EXPECT_EQ(r.noLocaleWarnings, systemLocale ? 0 : 1);
        });
    }
    // English needs neither a system locale nor translations.
    StartWithLanguage("en", {}, "en", [](const StartResult &r) {
        EXPECT_EQ(r.language, 177);
        EXPECT_EQ(r.cancelLabel, "Cancel");
        EXPECT_EQ(r.title, "Varelto Lite");
        std::vector<wxString> table;
        for (const RibbonButtonSpec &button : RibbonButtons()) table.push_back(button.label);
        EXPECT_EQ(r.ribbonLabels, table);
        EXPECT_EQ(r.noLocaleWarnings + r.catalogueErrors, 0);
    });
}

// Chinese: the toolkit's own buttons (the wizard's Next) speak it too. Where
// the system lacks the locale, the user is told once, in Chinese, and not
// again on the next start.
TEST(Languages, ToolkitButtonsAndAMissingLocaleToldOnce)
{
    varelto::test::ScratchDir home;
    std::filesystem::create_directories(home.path() / "Brelvanto");
    std::ofstream(home.path() / "Brelvanto/VareltoLite.conf") << "LanguageCode=zh_CN\n";
    const bool systemLocale = SystemHasLocale("zh_CN.UTF-8");
    for (int start = 1; start <= (systemLocale ? 1 : 2); ++start) {
        SCOPED_TRACE(start);
        const auto result = RunInChild([&] {
            setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
            DialogAnswers answers;
            answers.AnswerMessage(kNoLocale, wxID_OK);
            auto next = std::make_shared<wxString>();
            StepRunner steps;
            steps.WaitForMainWindow().Pause(300);
            steps.OpenModal("New", [] { PressRibbonButton(kCmdNew); })
                .WaitFor("wizard", [] { return FindShown<CreateProjectDialogImp>() != nullptr; })
                .Pause(800)
                .Do("the toolkit's buttons", [next, start] {
                    CreateProjectDialogImp *wizard = FindShown<CreateProjectDialogImp>();
                    *next = wizard->FindWindow(wxID_FORWARD)->GetLabel();
                    if (start == 1) ScreenShot::Grab().Save("language_12_wizard_zh_CN");
                    wizard->EndModal(wxID_CANCEL);
                })
                .WaitModalReturned()
                .Do("told once at most", [&answers, start, systemLocale] {
                    EXPECT_EQ(answers.CountMessages(kNoLocale), !systemLocale && start == 1 ? 1 : 0);
                    for (const auto &seen : answers.SeenDialogs()) {
                        if (seen.kind == "message") {
                            EXPECT_EQ(seen.message, wxString::FromUTF8("系统不支持此语言。"));
                        }
                    }
                })
                .Do("quit", [&answers] { QuitApp(answers); });
            const int rc = RunApp({}, steps);
            // The toolkit's catalogue: "&Next >" in Chinese.
            EXPECT_FALSE(next->Contains("Next")) << *next;
            return rc;
        });
        EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
    }
}

TEST(Languages, MissingCatalogueKeepsEnglish)
{
    varelto::test::ScratchDir empty;
    StartWithLanguage("zh_CN", empty.path().string(), "zh_CN", [](const StartResult &r) {
        EXPECT_EQ(r.language, 131);
        EXPECT_EQ(r.catalogueErrors, 1);
        // The toolkit's own catalogue still has its common words.
        EXPECT_EQ(r.cancelLabel, wxString::FromUTF8("取消"));
        ASSERT_EQ(r.ribbonLabels.size(), 34u);
        EXPECT_EQ(r.ribbonLabels[kCmdOpen], "Open");
    });
}

TEST(Languages, SystemLanguageOnFirstStart)
{
    const auto result = RunInChild([] {
        varelto::test::ScratchDir home;
        setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "zh_CN.UTF-8", 1);
        DialogAnswers answers;
        answers.AnswerMessage(kNoLocale, wxID_OK);
        StepRunner steps;
        steps.WaitForMainWindow().Pause(300).Do("quit", [&answers] { QuitApp(answers); });
        const int rc = RunApp({}, steps);
        const std::string file = ReadConfFile((home.path() / "Brelvanto/VareltoLite.conf").string());
        EXPECT_NE(file.find("LanguageCode=zh_CN\n"), std::string::npos) << file;
        EXPECT_NE(file.find("Language=131\n"), std::string::npos) << file;
        return rc;
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

TEST(Languages, CataloguesHoldEverySourceText)
{
    VARELTO_REQUIRE_TOOL("msgcmp");
    for (const char *lang : {"zh_CN", "zh_TW"}) {
        const std::string po = std::string(VARELTO_APP_SOURCE_DIR) + "/shell/i18n/" + lang + ".po";
        const std::string command =
            std::string(VARELTO_MSGCMP) + " '" + po + "' '" + VARELTO_POT_FILE + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
}

}  // namespace
