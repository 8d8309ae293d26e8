// About, Help and Language, opened as the main window's commands open them.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/config.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>
#include <wx/webview.h>

#include <vexa.h>

#include "frame/vex_frame.h"
#include "shell/about_dialog.h"
#include "shell/help_dialog.h"
#include "shell/languages_dialog.h"
#include "shell/resources.h"
#include "shell/settings_store.h"
#include "shell/vex_app.h"
#include "test_support.h"
#include "testing/gui_harness.h"
#include "testing/screen_pixels.h"

namespace {

using namespace varelto::gui_test;

// Runs the built steps through RunScenario and fails the calling test unless the run exited by
// itself with status 0. Both parts are asked for, since a status alone does not tell a normal exit
// from another ending; Describe gives the details in the failure message.
void Scenario(const std::function<void(StepRunner &, DialogAnswers &)> &build)
{
    const auto result = RunScenario(build);
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

TEST(AboutDialog, ShowsVersionWithAndWithoutPicture)
{
    // An empty folder in which no picture can be found. It is declared outside the scenario
    // because the opening step holds a reference to it, so it has to exist until Scenario returns.
    varelto::test::ScratchDir empty;
    Scenario([&](StepRunner &steps, DialogAnswers &) {
        // Queues two rounds of steps, first with the picture and then without. The lambdas copy
        // withPicture, so each round keeps its own value after the loop has moved on.
        for (const bool withPicture : {true, false}) {
            steps.OpenModal("open About",
                     [withPicture, &empty] {
                         // The folder has to be switched before the dialog is constructed, so that
                         // the dialog meets it when it looks for its picture.
                         if (!withPicture) varelto::app::SetResourceFolder(empty.path().string());
                         AboutDialog dialog(g_mainFrame);
                         dialog.ShowModal();
                         // Reached only when the check step has ended the dialog, because
                         // ShowModal blocks until then. The scratch folder therefore does not stay
                         // set for whatever opens next.
                         varelto::app::SetResourceFolder(wxString());
                     })
                .WaitFor("About shown", [] { return FindShown<AboutDialog>() != nullptr; })
                .Pause(200)
                .Do("check", [withPicture] {
                    AboutDialog *about = FindShown<AboutDialog>();
                    EXPECT_EQ(about->GetTitle(), "About");
                    EXPECT_EQ(about->VersionText()->GetLabel(), wxString("Varelto V") + VEXA_VERSION_STRING);
                    wxStaticBitmap *picture = nullptr;
                    // Looks exactly two levels down, at the children of the dialog's direct
                    // children. With several bitmap controls the last one found would be taken.
                    for (wxWindow *w : about->GetChildren())
                        for (wxWindow *c : w->GetChildren())
                            if (auto *b = dynamic_cast<wxStaticBitmap *>(c)) picture = b;
                    // The control has to exist in both rounds; a missing picture shows only as an
                    // invalid bitmap inside it.
                    ASSERT_NE(picture, nullptr);
                    EXPECT_EQ(picture->GetBitmap().IsOk(), withPicture);
                    if (withPicture) ScreenShot::Grab().Save("about_dialog");
                    // Lets ShowModal return in the opening step, which WaitModalReturned waits for
                    // before the next round begins.
                    about->EndModal(wxID_OK);
                })
                .WaitModalReturned();
        }
    });
}

// About has a title and ends with its Close button, with Esc and with the
// window's close box (what the window manager sends).
TEST(AboutDialog, ClosesByButtonEscAndCloseBox)
{
    Scenario([](StepRunner &steps, DialogAnswers &) {
        // Each entry pairs a way of closing with a name that serves both as step title and as
        // failure text.
        const std::pair<const char *, std::function<void(AboutDialog *)>> ways[] = {
            {"Close button",
             [](AboutDialog *about) {
                 ScreenShot::Grab().Save("about_closable");
                 Click(ScreenCentre(about->FindWindow(wxID_CLOSE)));
             }},
            {"Esc",
             [](AboutDialog *about) {
                 // A simulated key goes to whichever window has the keyboard focus. The click,
                 // Raise and SetFocus bring the focus into the dialog first, otherwise Esc could
                 // land elsewhere.
                 Click(ScreenCentre(about->VersionText()));
                 about->Raise();
                 about->FindWindow(wxID_CLOSE)->SetFocus();
                 wxUIActionSimulator().Char(WXK_ESCAPE);
             }},
            {"close box", [](AboutDialog *about) { EXPECT_TRUE(PressCloseBox(about)); }},
        };
        // Structured bindings cannot be captured directly by a C++17 lambda, so the steps below
        // take copies of close and name. The copies also outlive the local table.
        for (const auto &[name, close] : ways) {
            // Starts at -1 so that the last step can tell that ShowModal returned and stored a
            // result. It is shared because one step writes it and a later one reads it.
            auto result = std::make_shared<int>(-1);
            steps.OpenModal(std::string("About, then ") + name,
                            [result] {
                                AboutDialog dialog(g_mainFrame);
                                *result = dialog.ShowModal();
                            })
                .WaitFor("About shown", [] { return FindShown<AboutDialog>() != nullptr; })
                .Pause(300)
                .Do(name, [close = close] {
                    AboutDialog *about = FindShown<AboutDialog>();
                    EXPECT_TRUE(about->HasFlag(wxCAPTION) && about->HasFlag(wxCLOSE_BOX));
                    EXPECT_EQ(about->GetTitle(), "About");
                    close(about);
                })
                .WaitModalReturned()
                .Do("ended", [result, name = std::string(name)] { EXPECT_NE(*result, -1) << name; });
        }
    });
}

TEST(HelpDialog, LoadsTheManualFromAnyFolder)
{
    // Becomes the working directory while Help is open, so a manual address that depended on the
    // start folder would fail to load.
    varelto::test::ScratchDir elsewhere;
    Scenario([&](StepRunner &steps, DialogAnswers &) {
        auto title = std::make_shared<wxString>();
        steps.OpenModal("open Help from another folder",
                 [&elsewhere] {
                     // Done before the dialog is constructed, so that both finding and loading the
                     // manual happen from the other folder.
                     EXPECT_EQ(chdir(elsewhere.path().c_str()), 0);
                     HelpDialog dialog(g_mainFrame);
                     dialog.ShowModal();
                 })
            .WaitFor("Help shown", [] { return FindShown<HelpDialog>() != nullptr; })
            .WaitFor(
                "manual loaded",
                [title] {
                    wxWebView *web = FindShown<HelpDialog>()->WebView();
                    // While the page is still loading a script could see an unfinished document,
                    // so the wait simply tries again.
                    if (web->IsBusy()) return false;
                    // RunScript writes the document's title into the shared string. A failed
                    // script or another title counts as not ready yet, and the last title read
                    // stays available to the check step.
                    return web->RunScript("document.title", title.get()) && *title == "Varelto manual";
                },
                90)
            .WaitFor(
                "manual painted",
                [] {
                    // The manual's dark page fills the web view.
                    const wxRect r = ScreenClientRect(FindShown<HelpDialog>()->WebView());
                    const ScreenShot shot = ScreenShot::Grab();
                    // A loaded title does not mean that the page has been drawn, so pixels decide.
                    // More than half must have the background colour, which leaves room for text
                    // and images: a view of 800 by 600 needs over 240000 of its 480000 pixels.
                    return shot.Count(r.x, r.y, r.width, r.height, Rgb{30, 35, 43}) > r.width * r.height / 2;
                },
                60)
            .Do("check", [title] {
                HelpDialog *help = FindShown<HelpDialog>();
                EXPECT_EQ(help->GetTitle(), "Varelto manual");
                EXPECT_TRUE(HelpDialog::ManualAddress().StartsWith("wxfs:///"));
                EXPECT_TRUE(HelpDialog::ManualAddress().EndsWith("/doc/manual.html"));
                EXPECT_EQ(*title, "Varelto manual");
                ScreenShot::Grab().Save("help_dialog");
                help->EndModal(wxID_CANCEL);
            })
            .WaitModalReturned();
    });
}

TEST(LanguagesDialog, MappingAndCancel)
{
    Scenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("mapping", [] {
            // This dialog is never shown; selection and mapping are checked on the object alone,
            // without a modal loop.
            LanguagesDialog dialog(g_mainFrame);
            EXPECT_EQ(dialog.GetTitle(), "Language");
            EXPECT_EQ(dialog.GetLanguage(), 177) << "English at first";
            // Each row gives the code set, the button expected and the code read back. 131 and 138
            // survive the round trip, while 130, 139 and 0 have no button of their own: 130
            // selects button 0 and reads back as 177.
            const struct {
                int code, index, back;
            } cases[] = {{177, 0, 177}, {130, 0, 177}, {139, 0, 177}, {131, 1, 131}, {138, 2, 138}, {0, 0, 177}};
            // One dialog serves all rows, so the last row also shows that an unknown code moves
            // the selection back from button 2 to button 0.
            for (const auto &c : cases) {
                dialog.SetLanguage(c.code);
                EXPECT_EQ(dialog.Selection(), c.index) << c.code;
                // Exactly one button may be on, so the other two are checked to be off as well.
                for (int i = 0; i < 3; ++i) EXPECT_EQ(dialog.Radio(i)->GetValue(), i == c.index) << c.code;
                EXPECT_EQ(dialog.GetLanguage(), c.back) << c.code;
            }
            EXPECT_EQ(dialog.Radio(2)->GetLabel(), "Chinese(TW)");
        });
        // The language command: preset, show, and only OK changes the setting.
        auto before = std::make_shared<std::string>();
        auto result = std::make_shared<int>(-1);
        steps
            .OpenModal("open",
                [before, result] {
                    // Writes out pending settings before the file is read. Otherwise an earlier
                    // change saved later would look like one made by the cancelled dialog.
                    varelto::app::UserStore()->Flush();
                    std::ifstream in(varelto::app::UserStorePath().utf8_string());
                    std::ostringstream s;
                    s << in.rdbuf();
                    *before = s.str();
                    LanguagesDialog dialog(g_mainFrame);
                    dialog.SetLanguage(wxGetApp().GetLanguage());
                    *result = dialog.ShowModal();
                    // After Cancel this branch is skipped, so the choice made in the dialog goes
                    // no further than the dialog.
                    if (*result == wxID_OK) wxGetApp().SetLanguage(dialog.GetLanguage());
                })
            .WaitFor("Language shown", [] { return FindShown<LanguagesDialog>() != nullptr; })
            .Pause(200)
            .Do("screenshot before", [] { ScreenShot::Grab().Save("languages_dialog_before"); })
            .Do("choose Chinese(TW)", [] { Click(ScreenCentre(FindShown<LanguagesDialog>()->Radio(2))); })
            .WaitFor("chosen", [] { return FindShown<LanguagesDialog>()->Selection() == 2; })
            .Do("screenshot", [] { ScreenShot::Grab().Save("languages_dialog"); })
            .Do("Cancel",
                [] { Click(ScreenCentre(FindShown<LanguagesDialog>()->FindWindow(wxID_CANCEL))); })
            .WaitModalReturned()
            .Do("nothing changed", [before, result] {
                EXPECT_EQ(*result, wxID_CANCEL);
                // Checks the setting in memory, while the comparison below covers the file; 177 is
                // also the language the scenario starts with.
                EXPECT_EQ(wxGetApp().GetLanguage(), 177);
                std::ifstream in(varelto::app::UserStorePath().utf8_string());
                std::ostringstream s;
                s << in.rdbuf();
                // Compares the whole file text, so a change to any other setting would fail here
                // too.
                EXPECT_EQ(s.str(), *before);
            });
    });
}

}  // namespace
