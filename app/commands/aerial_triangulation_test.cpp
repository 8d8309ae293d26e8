// Aerial triangulation from the ribbon on a strip of block-small: opened with
// "Open", run with "AT", watched through the status view and the job notices,
// again with orientation alone, and cancelled during matching.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/treelist.h>

#include <vexa.h>

#include "commands/job_notices.h"
#include "core/testing/generated_block.h"
#include "frame/ribbon/ribbon_table.h"
#include "frame/vex_frame.h"
#include "orientation/testing/local_mode.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"
#include "test_support.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"

namespace {

using namespace varelto::gui_test;

// Walks the project tree in depth-first order and returns the second column of the first row whose
// first column starts with the given text. A row that is not in the tree gives "?", so a
// comparison with "1" fails for a missing row just as for a wrong status.
wxString TreeStatus(const char *row)
{
    wxTreeListCtrl *tree = Frame().projectTree;
    for (wxTreeListItem item = tree->GetFirstItem(); item.IsOk(); item = tree->GetNextItem(item))
        if (tree->GetItemText(item, 0).StartsWith(row)) return tree->GetItemText(item, 1);
    return "?";
}

// Kinds of the job-finished notices, as the window receives them.
struct NoticeLog {
    // In order of arrival: 10 ends the loading, 2, 3 and 4 are the batch's stages and 9 is its
    // end. It is cleared between runs so that each expectation sees one run only.
    std::vector<int> finished;
    std::vector<int> percents;
};

// A photo counts as oriented when its scale is 1; the comparison adds 0 or 1 to the sum.
int OrientedPhotos()
{
    int n = 0;
    for (int i = 0; i < g_context->npht; ++i) n += g_context->pht[i].scale == 1;
    return n;
}

// Non-zero from vexa_thread_finish means a job is still running. The empty label is required as
// well, because the window clears it on its own side and the next step must not start before that.
bool Idle()
{
    vexa_prog_t prog{};
    vexa_get_prog(g_context, &prog);
    return !vexa_thread_finish(g_context) && Frame().GetStatusView()->ShownLabel().empty();
}

TEST(AerialTriangulation, FromTheRibbonOnAStripOfBlockSmall)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    // Three runs of the engine's jobs: more than a scenario's usual two minutes.
    const auto result = RunInChild([] {
        DialogAnswers answers;
        StepRunner steps;
        // The calls on steps and answers down to RunApp only queue the scenario; nothing is
        // pressed until RunApp works through it. Answers to the same question are therefore
        // registered once for each run that asks it.
        steps.WaitForMainWindow();
        // The strip in local mode, as the engine's end-to-end test makes it.
        auto block = std::make_shared<varelto::test::GeneratedBlock>();
        // Seven photos form the strip; the counts of 7 expected further down depend on this
        // number.
        block->names.resize(7);
        const std::string path = block->project("strip");
        {
            // A context of its own makes the project, apart from the application's g_context. It
            // is finalised and then freed before the application opens the same path.
            vexa_t *ctx = static_cast<vexa_t *>(safe_malloc(sizeof(vexa_t)));
            vexa_init(ctx);
            const int photos = block->generate(ctx, "strip");
            const std::string failed =
                varelto::orientation::test::enter_local_mode(ctx, path, varelto::test::kUtm32, false);
            vexa_final(ctx);
            safe_free(ctx);
            EXPECT_EQ(photos, 7);
            EXPECT_EQ(failed, "");
            // EXPECT only records a failure and goes on, so a project that was not made has to end
            // the scenario here.
            if (photos != 7 || !failed.empty()) return 1;
        }
        // Shared ownership, because the event handler and the queued steps each keep a copy of the
        // pointer.
        auto log = std::make_shared<NoticeLog>();
        answers.AnswerFile(wxString::FromUTF8(path));
        answers.AnswerMessage("AT will clear old data and take some time,will you continue?", wxID_YES);
        steps.Do("watch the notices",
                 [log] {
                     Frame().Bind(wxEventTypeTag<ProgThreadEvent>(ProgThreadEventType), [log](ProgThreadEvent &e) {
                         if (e.GetId() == ID_JOB_FINISHED) log->finished.push_back(e.prog.type);
                         // Without Skip the event would stop here and the window's own handler
                         // would not receive the notice.
                         e.Skip();
                     });
                 })
            .OpenModal("Open", [] { PressRibbonButton(kCmdOpen); })
            .WaitModalReturned()
            // The loading job's notice is queued when its thread ends: wait
            // for it, so that it is not taken for one of the batch's.
            .WaitFor("loaded",
                     [log] {
                         return g_context->npht == 7 && Idle() &&
                                std::find(log->finished.begin(), log->finished.end(), 10) != log->finished.end();
                     },
                     60)
            .Do("AT", [log] {
                // Otherwise the loading's 10 would stand before the 2, 3, 4, 9 expected of the
                // batch.
                log->finished.clear();  // the loading job's
                PressRibbonButton(kCmdAerialTriangulation);
            })
            .WaitFor("running", [log] {
                // This condition is polled, and each poll that finds a percentage above zero adds
                // a sample. Samples of 12, 12 and 15 pass at the third, since the last exceeds the
                // first; a bar that stands still never passes.
                const wxString label = Frame().GetStatusView()->ShownLabel();
                int percent = -1;
                // Progress is a fraction, rounded to a whole percentage: 0.126 gives 13. A label
                // without a percent sign leaves -1, which is not recorded.
                if (label.Contains("%")) percent = static_cast<int>(Frame().GetStatusView()->GetProgress() * 100 + 0.5);
                if (percent > 0) log->percents.push_back(percent);
                return log->percents.size() >= 2 && log->percents.back() > log->percents.front();
            }, 120)
            .Do("screenshot mid-run", [] {
                EXPECT_TRUE(Frame().GetStatusView()->GetCancelButton()->IsShown());
                EXPECT_FALSE(Frame().GetStatusView()->ShownLabel().empty());
                ScreenShot::Grab().Save("aerial_triangulation_running");
            })
            .WaitFor("batch ended", [log] { return !log->finished.empty() && log->finished.back() == 9 && Idle(); },
                     280)
            .Do("oriented", [log] {
                // The whole list is compared, so a stage that is missing, repeated or out of order
                // fails.
                EXPECT_EQ(log->finished, (std::vector<int>{2, 3, 4, 9}));
                EXPECT_EQ(OrientedPhotos(), 7);
                EXPECT_EQ(TreeStatus("Calibrated position"), "1");
                EXPECT_EQ(TreeStatus("Sparse point"), "1");
                ScreenShot::Grab().Save("aerial_triangulation_done");
                // The next wait looks for a 9 at the end of the log, and this run's 9 could
                // satisfy it too early.
                log->finished.clear();
                // Planted here so that the next press of "AT" can be seen to reset it to 0.
                Frame().productJob.do_dsm = 1;  // left by an earlier batch dialog
            });
        // Again, keeping the matches: orientation alone.
        answers.AnswerMessage("AT will clear old data and take some time,will you continue?", wxID_YES);
        // Asked only now that the first run has left matches. No keeps them, which leaves
        // orientation as the one stage to run.
        answers.AnswerMessage("There was old match result,would you please rematch agin?", wxID_NO);
        steps.Do("AT keeping the matches",
                 [] {
                     PressRibbonButton(kCmdAerialTriangulation);
                     // Read in the same step as the press, so the button's handler, questions
                     // included, has to be through when PressRibbonButton returns.
                     const vexa_batch_param_t &b = Frame().batchParams;
                     EXPECT_EQ(std::vector<int>({b.features, b.matching, b.orientation}), std::vector<int>({0, 0, 1}));
                     EXPECT_EQ(Frame().productJob.do_dsm, 0);
                 })
            .WaitFor("orientation ended", [log] { return !log->finished.empty() && log->finished.back() == 9 && Idle(); },
                     200)
            .Do("orientation alone", [log] {
                // No 2 or 3: features and matching did not run again.
                EXPECT_EQ(log->finished, (std::vector<int>{4, 9}));
                EXPECT_EQ(OrientedPhotos(), 7);
                log->finished.clear();
            });
        // Cancelled during matching.
        answers.AnswerMessage("AT will clear old data and take some time,will you continue?", wxID_YES);
        // Yes starts from the features again, which gives the run a matching stage to cancel.
        answers.AnswerMessage("There was old match result,would you please rematch agin?", wxID_YES);
        answers.AnswerMessage("Are you sure to cancel progressing?", wxID_YES);
        steps.Do("AT once more", [] { PressRibbonButton(kCmdAerialTriangulation); })
            .WaitFor("matching", [log] {
                // A 2 as the latest notice means the features are done and matching has not yet
                // reported its end, which is the moment to cancel.
                return !log->finished.empty() && log->finished.back() == 2 &&
                       Frame().GetStatusView()->GetCancelButton()->IsShown();
            }, 120)
            .Do("Cancel", [] { Click(ScreenCentre(Frame().GetStatusView()->GetCancelButton())); })
            .WaitFor("cancelled", [log] { return !log->finished.empty() && log->finished.back() == 9 && Idle(); }, 120)
            .Do("ended cancelled", [log, block, &answers] {
                EXPECT_EQ(answers.CountMessages("Are you sure to cancel progressing?"), 1);
                vexa_prog_t prog{};
                vexa_get_prog(g_context, &prog);
                // The cancel mark is still set after the batch has ended, while the label is empty
                // and the thread is finished.
                EXPECT_EQ(prog.cancel, 1);
                EXPECT_EQ(Frame().GetStatusView()->ShownLabel(), "");
                EXPECT_FALSE(vexa_thread_finish(g_context));
                // Orientation must not have completed. Kind 3 is left unchecked, since matching
                // may or may not report its end when it is cancelled.
                EXPECT_EQ(std::count(log->finished.begin(), log->finished.end(), 4), 0);
            })
            .Do("quit", [&answers] { QuitApp(answers); });
        return RunApp({}, steps);
    }, 280);
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

}  // namespace
