// The program as a whole: start (splash, main window), quit, no display, and
// the project named on the command line.
#include "shell/vex_app.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <vexa.h>

#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "shell/settings_store.h"
#include "shell/splash.h"
#include "test_support.h"
#include "testing/gui_harness.h"
#include "testing/screen_pixels.h"

namespace {

using namespace varelto::gui_test;
using Clock = std::chrono::steady_clock;

// Where the splash sits on the 1920x1080 test screen.
constexpr int kSplashX = (1920 - varelto::app::kSplashWidth) / 2;
constexpr int kSplashY = (1080 - varelto::app::kSplashHeight) / 2;

// Both signs are required: more than 20 pure white pixels in the 95 by 30 text area, and a dark
// corner three pixels in. Either alone could come from another window.
bool SplashShown(const ScreenShot &shot)
{
    // White version text inside its rectangle, and the picture's dark edge
    // around it.
    const int white = shot.Count(kSplashX + 420, kSplashY + 140, 95, 30, Rgb{255, 255, 255});
    const Rgb corner = shot.At(kSplashX + 3, kSplashY + 3);
    return white > 20 && corner.r < 40 && corner.b < 60;
}

// Watches the real program from outside through screenshots. The loop gives up after 40 seconds,
// inside the 60 allowed for the run, so there is time left to save a picture of the failure.
TEST(Program, SplashThenMainWindow)
{
    bool splashSeen = false, windowSeen = false;
    double splashAt = -1;
    const auto result = RunProgram({VARELTO_PROGRAM}, {}, 60, [&](int pid) {
        const auto start = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - start).count() < 40 && !windowSeen) {
            // Only the splash's place while looking for it: quick enough for
            // several looks within its second.
            const ScreenShot shot = splashSeen ? ScreenShot::Grab()
                                               : ScreenShot::Grab(kSplashX, kSplashY, varelto::app::kSplashWidth,
                                                                  varelto::app::kSplashHeight);
            // A failed grab is simply tried again; the loop's time limit ends the attempts.
            if (!shot.ok()) continue;
            if (!splashSeen && SplashShown(shot)) {
                splashSeen = true;
                splashAt = std::chrono::duration<double>(Clock::now() - start).count();
                shot.Save("program_splash");
            } else if (splashSeen && !SplashShown(shot) &&
                       shot.Count(400, 300, 200, 200, Rgb{30, 35, 43}) + shot.Count(400, 300, 200, 200, Rgb{18, 22, 28}) >
                           30000) {
                // The frame's dark body (the welcome page in its middle) fills the middle of the screen.
                windowSeen = true;
                shot.Save("program_main_window");
            }
        }
        // Saved for diagnosis; the expectations after the run report the failure itself.
        if (!windowSeen) ScreenShot::Grab().Save("program_no_main_window");
        // The program does not quit by itself, so it is ended by signal whether or not the window
        // appeared. The test therefore checks what was seen and not the exit status.
        kill(pid, SIGTERM);
    });
    EXPECT_TRUE(splashSeen) << result.Describe();
    EXPECT_TRUE(windowSeen) << result.Describe();
    // Stays at -1 when the splash was not seen.
    RecordProperty("splash_seen_after_seconds", std::to_string(splashAt));
}

// Goes through closing three times in one run: refused while busy, refused by answering No, then
// accepted. The expectations after RunApp look at what is left once the application has ended.
TEST(Program, QuitAnsweredYesEndsCleanly)
{
    const auto result = RunInChild([] {
        DialogAnswers answers;
        Clock::time_point quitAt;
        StepRunner steps;
        steps.WaitForMainWindow()
            .Do("check the start state",
                [] {
                    EXPECT_EQ(g_mainFrame->GetTitle(), "Varelto Lite");
                    EXPECT_TRUE(g_context != nullptr);
                    // The main window starts from a fresh view: positions and sparse points.
                    const bool expected[kViewFlags] = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
                    for (int i = 0; i < kViewFlags; ++i) EXPECT_EQ(viewFlags[i], expected[i]) << i;
                })
            .Do("refuse while a job runs",
                [&answers] {
                    // The busy marker set by hand: closing is refused.
                    thread_t *const busy = reinterpret_cast<thread_t *>(1);
                    // Stands for a running job without starting one. It is set back to null in the
                    // same step, otherwise the later steps would meet the busy message and not the
                    // quit question.
                    g_context->thread = busy;
                    answers.AnswerMessage("Thread is running...", wxID_OK);
                    EXPECT_FALSE(g_mainFrame->Close());
                    g_context->thread = nullptr;
                })
            .Do("answer No", [&answers] {
                answers.AnswerMessage("Are you sure to quit Varelto?", wxID_NO);
                EXPECT_FALSE(g_mainFrame->Close());
            })
            .Do("quit", [&] {
                // Taken just before quitting, so the five second limit measures the shutdown alone
                // and not the start.
                quitAt = Clock::now();
                QuitApp(answers);
            });
        const int rc = RunApp({}, steps);
        const double seconds = std::chrono::duration<double>(Clock::now() - quitAt).count();
        EXPECT_LT(seconds, 5.0);
        EXPECT_EQ(answers.CountMessages("Thread is running..."), 1);
        // One question from the step answered No and one from the final quit. The refusal while
        // busy must not add a third.
        EXPECT_EQ(answers.CountMessages("Are you sure to quit Varelto?"), 2);
        for (const auto &seen : answers.SeenDialogs())
            if (seen.message.Contains("quit")) {
                EXPECT_EQ(seen.title, "Warning");
            }
        EXPECT_EQ(g_context, nullptr) << "the engine context is released at exit";
        return rc;
    });
    EXPECT_TRUE(result.exited) << result.Describe();
    EXPECT_EQ(result.status, 0) << result.Describe();
    // A sanitizer report in the output fails the test even if the exit status is zero.
    EXPECT_EQ(result.output.find("Sanitizer"), std::string::npos) << result.output;
}

// Both variables are set to empty, which RunVarelto treats like unset. The output is compared
// whole, so any extra toolkit message would fail the test.
TEST(Program, NoDisplay)
{
    const auto result = RunProgram({VARELTO_PROGRAM}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, 60);
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output, "varelto: no display; start it from a desktop session or under xvfb-run\n");
}

// Three separate runs: a missing file, an empty argument and a relative path.
TEST(Program, CommandLineProject)
{
    varelto::test::ScratchDir dir;
    const std::string missing = dir.file("nowhere/missing.qva");
    // A missing file: reported once, after the event loop started.
    auto r = RunInChild([&] {
        DialogAnswers answers;
        // The answer is prepared before the application starts, because the message appears
        // without any step asking for it.
        answers.AnswerMessage("The project file does not exist:\n" + wxString::FromUTF8(missing), wxID_OK);
        StepRunner steps;
        steps.WaitForMainWindow()
            .Pause(300)
            .Do("quit", [&answers] { QuitApp(answers); });
        const int rc = RunApp({missing}, steps);
        EXPECT_EQ(answers.CountMessages("The project file does not exist:\n" + wxString::FromUTF8(missing)), 1);
        for (const auto &s : answers.SeenDialogs())
            if (s.message.Contains("does not exist")) {
                // Checks the deferral in ShowMainWindow: a direct call to OpenProject there would
                // show the message before the loop was running.
                EXPECT_TRUE(s.loopRunning) << "opened before the loop ran";
            }
        return rc;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.Describe();

    // An empty argument opens nothing.
    r = RunInChild([&] {
        DialogAnswers answers;
        StepRunner steps;
        steps.WaitForMainWindow()
            .Pause(300)
            .Do("quit", [&answers] { QuitApp(answers); });
        const int rc = RunApp({""}, steps);
        // One dialog in total proves that the empty argument produced no message about a missing
        // file.
        EXPECT_EQ(answers.SeenDialogs().size(), 1u) << "only the quit question";
        return rc;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.Describe();

    // A relative path stays relative: it is opened against the working folder
    // and lands in the recent projects as given.
    r = RunInChild([&] {
        {
            // Writes a small project with a context of its own, released before the application
            // starts and creates its global one.
            vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
            vexa_init(ctx);
            EXPECT_EQ(vexa_export(ctx, dir.file("block.qva").c_str()), 1);
            vexa_final(ctx);
            safe_free(ctx);
        }
        // The working folder must change before RunApp, since the bare name block.qva is resolved
        // against it. XDG_CONFIG_HOME is also set first, so that the settings are looked up in the
        // scratch folder.
        EXPECT_EQ(chdir(dir.path().c_str()), 0);
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        DialogAnswers answers;
        StepRunner steps;
        steps.WaitForMainWindow()
            .WaitFor("project title", [] { return g_mainFrame->GetTitle().Contains("block"); })
            .WaitFor("loaded", [] { return !vexa_thread_finish(g_context); })
            .Do("recent projects", [] {
                // Reads the list back from the store, so the check covers what was saved and not
                // just what is in memory. The project just opened is expected in first place.
                wxGetApp().LoadRecentProjects();
                EXPECT_EQ(g_recentProjects[0].name, "block.qva");
            })
            .Do("quit", [&answers] { QuitApp(answers); });
        const int rc = RunApp({"block.qva"}, steps);
        EXPECT_EQ(answers.SeenDialogs().size(), 1u) << "only the quit question";
        return rc;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.Describe();
}

}  // namespace
