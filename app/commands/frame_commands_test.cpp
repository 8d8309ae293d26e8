// The main window's command table and job notices in the running program:
// ribbon buttons and the help button reach their handlers, disabled entries
// raise nothing, the synchronous
// progress dialog, Close and Cancel while a job holds the context, and the
// adjustment-failure notice.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <wx/progdlg.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>

#include <vexa.h>

#include "commands/command_dispatch.h"
#include "commands/job_notices.h"
#include "frame/ribbon/ribbon_table.h"
#include "frame/vex_frame.h"
#include "runtime/testing/loopback_peer.h"
#include "shell/about_dialog.h"
#include "shell/help_dialog.h"
#include "shell/languages_dialog.h"
#include "shell/vex_app.h"
#include "shell/status_view.h"
#include "test_support.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"

namespace {

using namespace varelto::gui_test;

// Queues four steps that open a modal dialog through the action, wait for it, close it and wait
// for the modal call to return. The closing has to be a separate step because the action stays
// blocked inside the dialog until EndModal is called. The template argument decides which dialog
// counts, so an action that opens another type never satisfies the wait.
template <class Dialog>
void ExpectDialogFrom(StepRunner &steps, const std::string &name, std::function<void()> action)
{
    steps.OpenModal(name, action)
        .WaitFor(name + " shown", [] { return FindShown<Dialog>() != nullptr; })
        .Do(name + " closed", [] { FindShown<Dialog>()->EndModal(wxID_CANCEL); })
        .WaitModalReturned();
}

TEST(CommandTable, RibbonButtonsAndTheHelpButtonReachTheirHandlers)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &answers) {
        ExpectDialogFrom<AboutDialog>(steps, "About", [] { PressRibbonButton(kCmdAbout); });
        ExpectDialogFrom<AboutDialog>(steps, "help button", [] {
            // The event is built by hand and sent to the bar, so this covers the handler's binding
            // and not the pointer hitting the help button. ProcessWindowEvent is synchronous and
            // returns only after the dialog it opened has closed.
            wxRibbonBarEvent event(wxEVT_RIBBONBAR_HELP_CLICK, Frame().ribbonBar->GetId());
            event.SetEventObject(Frame().ribbonBar);
            Frame().ribbonBar->ProcessWindowEvent(event);
        });
        ExpectDialogFrom<HelpDialog>(steps, "Help", [] { PressRibbonButton(kCmdHelp); });
        ExpectDialogFrom<LanguagesDialog>(steps, "Language", [] { PressRibbonButton(kCmdLanguage); });
        // Confirmations answered No prove the handler ran and change nothing.
        answers.AnswerMessage("AT will clear old data and take some time,will you continue?", wxID_NO);
        answers.AnswerMessage("Adjustment will take some time,will you continue?", wxID_NO);
        answers.AnswerMessage("Extract code target will take some time,will you continue?", wxID_NO);
        answers.AnswerMessage("the open project is a 3D reconstruction project", wxID_OK);
        steps.Do("processing commands", [&answers] {
            // One photo goes in first because a project without photos stops Calib at a different
            // message, as DisabledEntriesRaiseNothing shows.
            pht_t photo{};
            std::snprintf(photo.path, sizeof photo.path, "/photos/a.jpg");
            vexa_insert_pht(g_context, &photo);
            std::snprintf(g_context->path, sizeof g_context->path, "/projects/a.qva");
            // The type selects the branch: with 2, Calib refuses because of the project's kind. It
            // goes back to 1 before Code is pressed.
            g_context->type = 2;
            PressRibbonButton(kCmdAerialTriangulation);
            PressRibbonButton(kCmdAdjust);
            PressRibbonButton(kCmdCalib);  // a reconstruction project: says why not
            g_context->type = 1;
            PressRibbonButton(kCmdCode);
            // g_context is global, so the path is emptied again to leave no project open.
            g_context->path[0] = '\0';
            // The count must be exactly one, so both a button that missed its handler and one that
            // ran it twice fail here.
            for (const char *text : {"AT will clear", "Adjustment will take", "Extract code target",
                                     "the open project is a 3D reconstruction project"})
                EXPECT_EQ(answers.CountMessages(text), 1) << text;
            // Despite the name, false means that no job is running; the "idle" wait further down
            // reads it the same way. Here it shows that the refused confirmations started nothing.
            EXPECT_FALSE(vexa_thread_finish(g_context));
        });
    });
}

// Every ribbon click and drop-down event, wherever it is sent.
struct RibbonEventsSeen : wxEventFilter {
    // Kept in order of arrival and never cleared, so a later comparison covers everything seen
    // since the filter was added.
    std::vector<int> ids;
    int FilterEvent(wxEvent &event) override
    {
        const wxEventType type = event.GetEventType();
        if (type == wxEVT_RIBBONBUTTONBAR_CLICKED || type == wxEVT_RIBBONBUTTONBAR_DROPDOWN_CLICKED)
            ids.push_back(event.GetId());
        // Event_Skip lets normal handling continue. Any other result would end the processing
        // here, and the handlers under test would not run.
        return Event_Skip;
    }
};

// Each disabled entry pressed with the pointer, as a user would: no event
// leaves the ribbon. Calib, greyed while no project is open, raises nothing
// either; once a project is named it is enabled, and pressed the same way it
// is seen (and says that the project holds no photos).
TEST(CommandTable, DisabledEntriesRaiseNothing)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &answers) {
        answers.AnswerMessage("The project holds no photos.", wxID_OK);
        // Shared because the steps run after this function has built them, and wxWidgets keeps
        // only a raw pointer to the filter. The captures keep it alive until the last step removes
        // it.
        auto seen = std::make_shared<RibbonEventsSeen>();
        steps.Do("watch", [seen] { wxEvtHandler::AddFilter(seen.get()); });
        std::vector<RibbonCommand> pressed;
        for (const RibbonButtonSpec &button : RibbonButtons())
            if (!RibbonCommandAvailable(button.command)) pressed.push_back(button.command);
        ASSERT_TRUE(pressed.empty());  // this version offers every entry
        // The list was just proved empty, so Calib is the only entry pressed.
        // RibbonCommandAvailable does not report it although it is greyed, since greying depends
        // on the state of the project.
        pressed.push_back(kCmdCalib);
        // Only queues steps; nothing is clicked when it is called. Calling it a second time
        // further down therefore places that click after the project has been named.
        const auto press = [&steps](RibbonCommand command) {
            // The table is indexed by the command's value, so its rows must stay in the order of
            // the enum.
            const std::string name = RibbonButtons()[command].label;
            steps.Do("show the page of " + name,
                     [command] {
                         wxRibbonPage *page = nullptr;
                         ASSERT_NE(RibbonBarOf(command, &page), nullptr);
                         // A button on a hidden page has no place on the screen to click, so its
                         // page is activated first and the next step waits until the bar is shown.
                         Frame().ribbonBar->SetActivePage(page);
                     })
                .WaitFor(name + " on the screen",
                         [command] {
                             wxRibbonPage *page = nullptr;
                             return RibbonBarOf(command, &page)->IsShownOnScreen();
                         })
                .Do("press " + name, [command] {
                    wxRibbonPage *page = nullptr;
                    wxRibbonButtonBar *buttons = RibbonBarOf(command, &page);
                    const int id = FrameIds().ribbonButton[command];
                    const wxRect rect = buttons->GetItemRect(id);
                    // The item's rectangle is relative to the button bar, while the pointer needs
                    // screen coordinates. For a button 60 wide and 66 high, the click lands 30
                    // across and 22 down from its corner.
                    Click(buttons->ClientToScreen(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 3)));
                });
        };
        for (RibbonCommand command : pressed) press(command);
        // The absence of an event cannot be waited for, so a fixed pause gives a late one time to
        // arrive before the check.
        steps.Pause(200)
            .Do("nothing", [seen] { EXPECT_TRUE(seen->ids.empty()); })
            .Do("a project named", [] {
                std::snprintf(g_context->path, sizeof g_context->path, "/projects/a.qva");
                g_context->type = 1;
            })
            .WaitFor("Calib enabled",
                     [] { return RibbonCommandRefusal(kCmdCalib, Frame().ShownRibbonState()).empty(); });
        press(kCmdCalib);
        steps.Pause(200).Do("Calib seen", [seen, &answers] {
            // Removed before the last shared pointer goes away, otherwise wxWidgets would go on
            // calling a destroyed filter.
            wxEvtHandler::RemoveFilter(seen.get());
            // One id in total: the click on the enabled button was seen, and the earlier click on
            // the greyed one added nothing.
            EXPECT_EQ(seen->ids, std::vector<int>{FrameIds().ribbonButton[kCmdCalib]});
            EXPECT_EQ(answers.CountMessages("The project holds no photos."), 1);
            EXPECT_FALSE(vexa_thread_finish(g_context));
            g_context->path[0] = '\0';
        });
    });
}

// The pointer resting on a greyed button: its tooltip says why it is greyed
// (no project is open: a command that starts a job needs one).
TEST(CommandTable, GreyedButtonsSayWhy)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        // kCmdOpen doubles as the mark for "none found"; the assertion after the loop stops the
        // test if no entry needs a project.
        RibbonCommand greyed = kCmdOpen;
        for (const RibbonButtonSpec &button : RibbonButtons())
            if (RibbonCommandNeeds(button.command) == CommandNeeds::kProjectNoJob) {
                greyed = button.command;
                break;
            }
        ASSERT_NE(greyed, kCmdOpen);
        steps.Do("show its page",
                 [greyed] {
                     wxRibbonPage *page = nullptr;
                     ASSERT_NE(RibbonBarOf(greyed, &page), nullptr);
                     Frame().ribbonBar->SetActivePage(page);
                 })
            .WaitFor("on the screen",
                     [greyed] {
                         wxRibbonPage *page = nullptr;
                         return RibbonBarOf(greyed, &page)->IsShownOnScreen();
                     })
            .Do("rest the pointer on it", [greyed] {
                wxRibbonPage *page = nullptr;
                wxRibbonButtonBar *buttons = RibbonBarOf(greyed, &page);
                const wxRect rect = buttons->GetItemRect(FrameIds().ribbonButton[greyed]);
                const wxPoint at = buttons->ClientToScreen(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 3));
                // Two moves three pixels apart make sure there is real motion over the button,
                // even if the pointer already rested at the target.
                MouseMove(at - wxPoint(3, 0));
                MouseMove(at);
            })
            .WaitFor("its tooltip", [greyed] {
                wxRibbonPage *page = nullptr;
                // The tooltip belongs to the whole button bar, so its text is compared with the
                // help of this one button to know that the hover has been noticed.
                return RibbonBarOf(greyed, &page)->GetToolTipText() ==
                       RibbonCommandHelp(RibbonButtons()[greyed], Frame().ShownRibbonState());
            })
            .Pause(1500)
            .Do("says why", [greyed] {
                // The picture is only saved for viewing, after a pause that lets the tooltip
                // appear; the assertion below checks the text alone.
                ScreenShot::Grab().Save("ribbon_8_greyed_tooltip");
                EXPECT_TRUE(RibbonCommandHelp(RibbonButtons()[greyed], Frame().ShownRibbonState())
                                .EndsWith("\nOpen or create a project first."));
            });
    });
}

// A download that holds the context until the server lets go.
struct StalledDownload {
    // Set by the test and polled by the server's handler. The handler holds its own copy of the
    // pointer, so it does not depend on this object's address.
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<varelto::test::ScriptedServer> server;
    // The download is given the addresses of these fields, so this object has to outlive the job.
    int total = 0, done = 0, status = 0;
    std::string file;

    explicit StalledDownload(const std::string &target) : file(target)
    {
        auto release_ = release;
        server = std::make_unique<varelto::test::ScriptedServer>([release_](int fd, int) {
            // The header promises four bytes and none follow until the release, so the transfer
            // has begun but cannot complete. The four bytes of "data" then satisfy it.
            varelto::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
            while (!*release_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            varelto::test::send_all(fd, "data");
        });
    }
    bool Start()
    {
        // The window set the hosts of the store (none) when it was made.
        vexa_set_update_hosts(server->address().c_str(), "");
        // A result of 1 means that the job has started, not that it has finished; the server is
        // still holding back the body at that point.
        return vexa_download_file(g_context, "http://host.invalid/setup.bin", file.c_str(), &total, &done, nullptr,
                                  &status) == 1;
    }
    // A destructor's body runs before the members are destroyed, so the hosts are reset while the
    // server still exists.
    ~StalledDownload() { vexa_set_update_hosts("", ""); }
};

TEST(JobNoticesInTheWindow, CloseAndCancelWhileAJobHoldsTheContext)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &answers) {
        auto dir = std::make_shared<varelto::test::ScratchDir>();
        // The last step captures both the job and the directory, which keeps the target file's
        // folder and the result fields alive until the context is idle.
        auto job = std::make_shared<StalledDownload>(dir->file("setup.bin"));
        answers.AnswerMessage("Thread is running...", wxID_OK);
        answers.AnswerMessage("Are you sure to cancel progressing?", wxID_YES);
        steps.Do("Cancel while idle asks nothing", [] { Frame().OnCancelJob(); })
            .Do("start", [job] { ASSERT_TRUE(job->Start()); })
            .Do("close", [&answers] {
                // Close returns false when the frame vetoes it. Whether the window really stayed
                // is checked in a later step, because wxWidgets destroys a frame with a delay.
                EXPECT_FALSE(Frame().Close());
                EXPECT_EQ(answers.CountMessages("Thread is running..."), 1);
            })
            .Pause(200)
            .Do("window stays", [] { EXPECT_TRUE(g_mainFrame && g_mainFrame->IsShown()); })
            .Do("Cancel", [&answers] {
                Frame().OnCancelJob();
                // The count also covers the call made while idle: had that one asked, the total
                // would now be two.
                EXPECT_EQ(answers.CountMessages("Are you sure to cancel progressing?"), 1);
                // Cancelling has only raised a flag so far. The server still holds back the body,
                // so the release has to come before the wait for idle.
                EXPECT_TRUE(vexa_prog_cancelled(g_context));
                Frame().OnCancelJob();  // a second time asks nothing
            })
            .Do("let go", [job] { *job->release = true; })
            .WaitFor("idle", [] { return !vexa_thread_finish(g_context); })
            .Do("end", [job, dir] {});
    });
}

TEST(JobNoticesInTheWindow, SynchronousProgressDialog)
{
    // All calls run in a single step and take effect before they return, so no waiting is needed
    // between an update and its check.
    ExpectScenarioStep([] {
        vexa_begin_prog(g_context, 10, "Loading");
        // This pointer is good only until vexa_end_prog; after that the frame's own field is
        // checked instead.
        wxProgressDialog *dialog = Frame().progressDialog;
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->GetRange(), 10);
        vexa_update_prog(g_context, 4, "Loading");
        EXPECT_EQ(dialog->GetValue(), 4);
        vexa_update_prog(g_context, 25, "Loading");  // beyond the range: unchanged
        EXPECT_EQ(dialog->GetValue(), 4);
        vexa_end_prog(g_context);
        EXPECT_EQ(Frame().progressDialog, nullptr);
        EXPECT_EQ(Frame().GetStatusView()->ShownLabel(), "");
    });
}

TEST(JobNoticesInTheWindow, AdjustmentFailureAndStepsInTheStatusView)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &answers) {
        answers.AnswerMessage("Adjustment failed. Reconstruction processing has stopped.", wxID_OK);
        steps.Do("notices",
                 [] {
                     // The events are queued by hand with no job running, so only the window's
                     // handling of them is tested.
                     vexa_prog_t prog{};
                     prog.type = 4;
                     prog.total = 200;
                     std::snprintf(prog.msg, sizeof prog.msg, "Orientation");
                     wxQueueEvent(&Frame(), new ProgThreadEvent(ID_PROG_BEGIN, prog));
                     // 61 of 200 is 30.5 percent and the label is expected to say 30%, so the
                     // figure is cut off and not rounded.
                     prog.step = 61;
                     wxQueueEvent(&Frame(), new ProgThreadEvent(ID_PROG_STEP, prog));
                 })
            .WaitFor("step shown", [] { return Frame().GetStatusView()->ShownLabel() == "Orientation   30%"; })
            .Do("failed adjustment",
                [] {
                    vexa_prog_t prog{};
                    prog.type = 5;
                    prog.cancel = 1;
                    std::snprintf(prog.msg, sizeof prog.msg, "Adjustment failed. Too few observations.");
                    // wxQueueEvent takes ownership of the event and returns before it is handled,
                    // which is why the next step waits for the notice.
                    wxQueueEvent(&Frame(), new ProgThreadEvent(ID_PROG_END, prog));
                    wxQueueEvent(&Frame(), new ProgThreadEvent(ID_JOB_FINISHED, prog));
                })
            .WaitFor("told", [&answers] {
                return answers.CountMessages("Adjustment failed. Reconstruction processing has stopped.") == 1;
            })
            .Do("idle status", [&answers] {
                EXPECT_EQ(Frame().GetStatusView()->ShownLabel(), "");
                // CountMessages looks at the text only, so the title is checked through the
                // recorded dialogs. The wait above guarantees at least one match.
                for (const auto &seen : answers.SeenDialogs())
                    if (seen.message.Contains("Adjustment failed.")) {
                        EXPECT_EQ(seen.title, "Reconstruction stopped");
                    }
            });
    });
}

}  // namespace
