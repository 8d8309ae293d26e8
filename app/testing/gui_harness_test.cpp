// The answers of the test seam reach the code that asked, as a user's would.
#include "testing/gui_harness.h"

#include <gtest/gtest.h>
#include <wx/dirdlg.h>
#include <wx/file.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>

#include "frame/vex_frame.h"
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

}  // namespace
