// GUI tests on copies of the block-small chain's projects: the copy, its
// opening through "Open", the job notices as the window receives them, the
// project tree's status column and the status view's rising percentage.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/treelist.h>

#include <vexa.h>

#include "chain.h"
#include "commands/job_notices.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"
#include "test_support.h"

namespace varelto::gui_test {

// The notices the main window received, in order.
struct ChainNotices {
    std::vector<int> finished;  // engine jobs (prog.type)
    std::vector<int> products;  // product jobs (prog.type)
    std::vector<int> productCancel;
    std::vector<int> percents;  // rising percentages seen in the status view
};

// A scenario with room for opening a chain project and adjusting it in the
// sanitizer build, the program finding the installed geoid grids (the
// projects' heights are corrected by one).
inline ChildResult RunWithGeoids(const std::function<void(StepRunner &, DialogAnswers &)> &build)
{
    return RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            vexa_set_data_folder(VEXA_DATA_GEOIDS, varelto::test::deps_setting("VARELTO_GEOID_DIR").c_str());
            build(steps, answers);
        },
        {}, 600);
}

// A copy of a chain step's folder and its project file.
inline std::string CopyChainProject(const char *step, const std::filesystem::path &to)
{
    if (!varelto::test::chain::copy_step(step, to)) return {};
    return (to / "local.qva").string();
}

inline wxString ChainTreeStatus(const char *row)
{
    wxTreeListCtrl *tree = Frame().projectTree;
    for (wxTreeListItem item = tree->GetFirstItem(); item.IsOk(); item = tree->GetNextItem(item))
        if (tree->GetItemText(item, 0).StartsWith(row)) return tree->GetItemText(item, 1);
    return "?";
}

// No job holds the context and the status view shows no job.
inline bool ChainIdle()
{
    return !vexa_thread_finish(g_context) && Frame().GetStatusView()->ShownLabel().empty() &&
           !Frame().ProductsPending();
}

// Records the notices, then opens the project with "Open" and waits until
// its loading job has ended.
inline void OpenChainProject(StepRunner &steps, DialogAnswers &answers, const std::shared_ptr<ChainNotices> &log,
                             const std::string &project)
{
    answers.AnswerFile(wxString::FromUTF8(project));
    steps.Do("watch the notices",
             [log] {
                 Frame().Bind(wxEventTypeTag<ProgThreadEvent>(ProgThreadEventType), [log](ProgThreadEvent &e) {
                     if (e.GetId() == ID_JOB_FINISHED) log->finished.push_back(e.prog.type);
                     if (e.GetId() == ID_PRODUCT_FINISHED) {
                         log->products.push_back(e.prog.type);
                         log->productCancel.push_back(e.prog.cancel);
                     }
                     e.Skip();
                 });
             })
        .OpenModal("Open", [] { PressRibbonButton(kCmdOpen); })
        .WaitModalReturned()
        .WaitFor("loaded",
                 [log] {
                     return ChainIdle() && !log->finished.empty() && log->finished.back() == VEXA_JOB_RELOAD;
                 },
                 120)
        .Do("forget the loading", [log] { log->finished.clear(); });
}

// Waits until the status view shows a percentage that rose, with Cancel;
// the screen at that moment is kept as `screenshot` (when not empty).
inline void WaitForRisingPercent(StepRunner &steps, const std::shared_ptr<ChainNotices> &log, const std::string &name,
                                 double timeout = 120, const std::string &screenshot = {})
{
    steps.Do("forget the percentages of " + name, [log] { log->percents.clear(); })
        .WaitFor(name + " running",
                 [log, screenshot] {
                     StatusView *status = Frame().GetStatusView();
                     if (status->ShownLabel().Contains("%")) {
                         const int percent = static_cast<int>(status->GetProgress() * 100 + 0.5);
                         if (log->percents.empty() || percent != log->percents.back()) log->percents.push_back(percent);
                     }
                     const bool rising = log->percents.size() >= 2 && log->percents.back() > log->percents.front() &&
                                         status->GetCancelButton()->IsShown();
                     if (rising && !screenshot.empty()) {
                         status->Update();
                         ScreenShot::Grab().Save(screenshot);
                     }
                     return rising;
                 },
                 timeout);
}

// Waits until the status view shows a job's message with Cancel; the screen
// at that moment is kept as `screenshot`.
inline void WaitForJobShown(StepRunner &steps, const std::string &name, const std::string &screenshot,
                            double timeout = 120)
{
    steps.WaitFor(name + " shown running",
                  [screenshot] {
                      StatusView *status = Frame().GetStatusView();
                      const bool shown = status->ShownLabel().Contains("%") && status->GetCancelButton()->IsShown() &&
                                         vexa_thread_finish(g_context);
                      if (shown) {
                          status->Update();
                          ScreenShot::Grab().Save(screenshot);
                      }
                      return shown;
                  },
                  timeout);
}

// A dialog the step before has filled: given time to paint, kept as a
// screenshot, then confirmed with its affirmative button.
template <class Dialog>
void ShootAndConfirm(StepRunner &steps, const std::string &screenshot)
{
    steps.Pause(500).Do("confirm " + screenshot, [screenshot] {
        Dialog *d = FindShown<Dialog>();
        ASSERT_NE(d, nullptr);
        d->Update();
        ScreenShot::Grab().Save(screenshot);
        Click(ScreenCentre(d->FindWindow(d->GetAffirmativeId())));
    });
}

}  // namespace varelto::gui_test
