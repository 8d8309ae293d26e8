// The answers of the test seam reach the code that asked, as a user's would.
#include "testing/gui_harness.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <wx/dirdlg.h>
#include <wx/file.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>

#include "frame/vex_frame.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"
#include "test_support.h"

namespace {

using namespace varelto::gui_test;

TEST(GuiTestSupport, AnswersReachTheCaller)
{
    varelto::test::ScratchDir dir;
    const auto result = RunInChild([&] {
        DialogAnswers answers;
        StepRunner steps;
        steps.WaitForMainWindow()
            .Do("choosers and boxes",
                [&] {
                    const wxString existing = wxString::FromUTF8(dir.file("block.qva"));
                    wxFile(existing, wxFile::write).Write("x");
                    for (long style : {long(wxFD_OPEN), long(wxFD_OPEN | wxFD_FILE_MUST_EXIST)}) {
                        answers.AnswerFile(existing);
                        wxFileDialog open(g_mainFrame, "Open project", "", "", "*.qva", style);
                        EXPECT_EQ(open.ShowModal(), wxID_OK);
                        EXPECT_EQ(open.GetPath(), existing);
                    }

                    const wxString fresh = wxString::FromUTF8(dir.file("new.qva"));
                    answers.AnswerFile(fresh);
                    wxFileDialog save(g_mainFrame, "Save project", "", "", "*.qva", wxFD_SAVE);
                    EXPECT_EQ(save.ShowModal(), wxID_OK);
                    EXPECT_EQ(save.GetPath(), fresh);

                    answers.AnswerFolder(wxString::FromUTF8(dir.path().string()));
                    wxDirDialog folder(g_mainFrame, "Project folder");
                    EXPECT_EQ(folder.ShowModal(), wxID_OK);
                    EXPECT_EQ(folder.GetPath(), wxString::FromUTF8(dir.path().string()));

                    answers.AnswerMessage("Overwrite", wxID_NO);
                    EXPECT_EQ(wxMessageBox("Overwrite the file?", "Warning", wxYES_NO), wxNO);
                    EXPECT_EQ(answers.CountMessages("Overwrite the file?"), 1);
                })
            .Do("quit", [&answers] { QuitApp(answers); });
        return RunApp({}, steps);
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

// A step that handles pending events itself (a click waiting for its pointer,
// however slow the machine) ends before the next step starts; a modal loop it
// opens runs the next steps inside.
TEST(GuiTestSupport, StepsRunInsideModalLoopsOnly)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        auto order = std::make_shared<std::vector<std::string>>();
        steps.Do("slow click",
                 [order] {
                     order->push_back("click");
                     Click(ScreenCentre(g_mainFrame->GetStatusView()));
                     Pump(400);
                     order->push_back("click returned");
                 })
            .Do("next", [order] { order->push_back("next"); })
            .OpenModal("modal",
                       [order] {
                           wxDialog dialog(g_mainFrame, wxID_ANY, "Modal");
                           order->push_back("modal");
                           dialog.ShowModal();
                           order->push_back("modal returned");
                       })
            .Do("inside", [order] {
                order->push_back("inside");
                wxDialog *dialog = FindShown<wxDialog>();
                ASSERT_NE(dialog, nullptr);
                dialog->EndModal(wxID_OK);
            })
            .WaitModalReturned()
            .Do("check", [order] {
                EXPECT_EQ(*order, (std::vector<std::string>{"click", "click returned", "next", "modal", "inside",
                                                            "modal returned"}));
            });
    });
}

// What a child's exit handlers print after its work; they then end it with 1,
// as the leak checker does.
struct ExitCase {
    const char *name;
    int work;            // the work's own result
    const char *atExit;  // nullptr: the child exits normally
    bool passes;
};

// A child whose work passed is not failed by the leak checker's tracer dying
// at exit; a leak report, or work that failed, still fails it.
TEST(GuiTestSupport, OnlyATracerFaultAfterPassingWorkIsForgiven)
{
    static const char *kTracer = "Tracer caught signal 11: addr=0xc6b8 pc=0x7f39aece80f0 sp=0x7f3978d21d10\n"
                                 "==1==LeakSanitizer has encountered a fatal error.\n";
    static const char *kLeak = "==1==ERROR: LeakSanitizer: detected memory leaks\n"
                               "Tracer caught signal 11: addr=0x0 pc=0x1 sp=0x2\n"
                               "==1==LeakSanitizer has encountered a fatal error.\n";
    static const char *printed = nullptr;
    const ExitCase cases[] = {
        {"passed", 0, nullptr, true},
        {"tracer fault after passing work", 0, kTracer, true},
        {"tracer fault after failed work", 3, kTracer, false},
        {"leak report", 0, kLeak, false},
        {"failed work", 2, nullptr, false},
    };
    for (const ExitCase &c : cases) {
        printed = c.atExit;
        const ChildResult r = RunInChild([&c] {
            if (printed)
                std::atexit([] {
                    std::fputs(printed, stderr);
                    std::fflush(stderr);
                    std::_Exit(1);
                });
            return c.work;
        }, 30);
        EXPECT_TRUE(r.exited) << c.name;
        EXPECT_EQ(r.status == 0, c.passes) << c.name << "\n" << r.Describe();
    }
}

}  // namespace
