// Support for tests that drive the program's windows as a user would, under
// the X server that gui_run.sh starts.
//
// Every run of the program (VexApp through wxEntry) happens in a child
// process of the test (RunInChild), so a test program may hold any number of
// them. Inside the running program a StepRunner plays a scenario: actions
// and waits, one after the other, driven by the event loop (also inside the
// modal loops that actions open). Simulated input comes from
// the X server's test extension; only message boxes and file and folder choosers are
// answered by the test (DialogAnswers).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/modalhook.h>
#include <wx/gdicmn.h>
#include <wx/string.h>
#include <wx/toplevel.h>

class wxTimer;
class wxWindow;

namespace varelto::gui_test {

// ---- Child processes ------------------------------------------------------

struct ChildResult {
    bool exited = false;   // ended by exit (else killed by a signal or the timeout)
    int status = -1;       // exit status when exited
    int signal = 0;        // the signal that ended it
    bool timedOut = false;
    double seconds = 0;    // wall time from start to end
    std::string output;    // standard output and error together
    std::string Describe() const;
};

// Runs body in a forked child (its result is the exit status; a failed
// expectation inside makes it 1 at least) and waits up to timeout seconds.
ChildResult RunInChild(const std::function<int()> &body, double timeout = 120);

// Starts a program with arguments and extra environment (name -> value, an
// empty value unsets) and waits up to timeout seconds for it to end; while it
// runs, during(pid) is called once (may be empty).
ChildResult RunProgram(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                       double timeout, const std::function<void(int pid)> &during = {});

// ---- Answers for message boxes and choosers --------------------------------

class DialogAnswers : public wxModalDialogHook {
public:
    struct Seen {
        std::string kind;  // "message" (also the toolkit's log windows), "file", "dir"
        wxString title;
        wxString message;
        bool loopRunning = false;  // whether the main loop ran when it came up
    };

    DialogAnswers();
    ~DialogAnswers() override;

    // The next message box whose text contains `text` (as written, or its
    // translation in the language in use) gets `id` (wxID_YES,
    // wxID_NO, wxID_OK, wxID_CANCEL). Each answer is used once. Logged
    // warnings and errors reach the user as such boxes (one message) or as
    // the toolkit's log window (several, answered as a whole when one of
    // its texts matches).
    void AnswerMessage(const wxString &text, int id);
    // The next message box whose text contains `text` shows for real: once
    // it is on the screen, the screen is saved as `screenshot` (see
    // ScreenShot::Save) and the box is then answered `id` (wxID_OK,
    // wxID_YES, wxID_NO, wxID_CANCEL), as its button would.
    void ShowMessage(const wxString &text, int id, const std::string &screenshot);
    // The next file chooser / folder chooser returns OK with this path: it
    // shows, the path is chosen in it and accepted.
    void AnswerFile(const wxString &path);
    void AnswerFolder(const wxString &path);

    const std::vector<Seen> &SeenDialogs() const { return seen_; }
    int CountMessages(const wxString &text) const;
    // A message box of ShowMessage is on the screen, not yet answered.
    bool ShowingMessage() const { return !shown_.empty(); }

protected:
    int Enter(wxDialog *dialog) override;
    void Exit(wxDialog *dialog) override;

private:
    struct Answer {
        std::string kind;
        wxString text;
        int id;
        std::string screenshot;  // a message box shown for real
    };
    std::vector<Answer> answers_;
    std::vector<Seen> seen_;
    class ChooserAnswer;
    std::map<wxDialog *, std::unique_ptr<ChooserAnswer>> choosers_;  // being answered
    class ShownMessage;
    std::map<wxDialog *, std::unique_ptr<ShownMessage>> shown_;  // message boxes on the screen
};

// ---- Scenario steps ---------------------------------------------------------

class StepRunner {
public:
    using Action = std::function<void()>;
    using Condition = std::function<bool()>;

    // Runs once; the next step starts after the action has returned, even
    // when the action handles pending events itself (Click, Pump, a progress
    // dialog). For an action that opens a modal dialog or menu: OpenModal.
    StepRunner &Do(const std::string &name, Action action);
    // Waits (event loop running) until the condition holds; a timeout fails
    // the test and ends the process.
    StepRunner &WaitFor(const std::string &name, Condition condition, double timeout = 30);
    // Waits a number of milliseconds with the event loop running.
    StepRunner &Pause(int milliseconds);
    // Waits until the program's main window is on the screen.
    StepRunner &WaitForMainWindow();
    // An action that opens a modal dialog: the steps after it run inside the
    // dialog's loop until WaitModalReturned, which waits until the action's
    // ShowModal has returned (the dialog's loop is gone). Pairs nest.
    StepRunner &OpenModal(const std::string &name, Action action);
    StepRunner &WaitModalReturned();

    // Starts the steps from the event loop.
    void Start();
    bool Finished() const { return next_ >= steps_.size(); }

private:
    struct Step {
        std::string name;
        Action action;
        Condition condition;
        double timeout;
        bool modal = false;
    };
    void RunNext();
    void Schedule();

    std::vector<Step> steps_;
    // Steps run from timer events: the event loop (the program's or a modal
    // dialog's) gets its turn between them, as it does between a user's actions.
    wxTimer *timer_ = nullptr;
    std::vector<std::shared_ptr<bool>> openModals_;  // while building: unmatched OpenModal
    std::atomic<size_t> next_{0};  // read by the watchdog of RunApp
    std::chrono::steady_clock::time_point stepStart_;
    bool stepStarted_ = false;
    // Whether each running action opened a modal loop (OpenModal), innermost
    // last: steps go on only inside such a loop.
    std::vector<bool> runningActions_;
};

// Runs the program (RunVarelto) in this process with the given arguments
// after the program name; the runner starts once the main window is up and
// the main loop runs. Returns the program's result.
int RunApp(const std::vector<std::string> &args, StepRunner &runner);

// In a child process: the program with the given arguments, a scenario that
// waits for the main window, goes on with the steps `build` adds and quits;
// the child is stopped after `timeout` seconds (RunInChild). `build` runs in
// the child before the program starts.
ChildResult RunScenario(const std::function<void(StepRunner &, DialogAnswers &)> &build,
                        const std::vector<std::string> &args = {}, double timeout = 120);
// RunScenario without arguments, expecting the child to end with status 0.
void ExpectScenario(const std::function<void(StepRunner &, DialogAnswers &)> &build);
// One step of scenario: the body runs once the main window is up.
void ExpectScenarioStep(const std::function<void()> &body);

// ---- Helpers for steps --------------------------------------------------------

// Runs pending events for a while (milliseconds).
void Pump(int milliseconds);
// Closes the main window with the quit question answered Yes.
void QuitApp(DialogAnswers &answers);
// Screen rectangle of a window's client area.
wxRect ScreenClientRect(const wxWindow *window);
// Centre of a window on the screen.
wxPoint ScreenCentre(const wxWindow *window);

// Simulated input through the X server's test extension, as a user's.
void MouseMove(const wxPoint &screen);
void MouseDown();
void MouseUp();
// Any button of the pointer (1 left, 2 middle, 3 right).
void ButtonDown(int button);
void ButtonUp(int button);
// One notch of the wheel, away from the user or towards the user.
void WheelNotch(bool away);
// Press and release the left button at a point of the screen.
void Click(const wxPoint &screen);
// The same with the right button. A context menu it opens runs its own loop
// inside the click: start it with OpenModal.
void RightClick(const wxPoint &screen);
// Two left clicks in quick succession at a point of the screen: the
// toolkit's double click.
void DoubleClick(const wxPoint &screen);
// Types the text (ASCII) on the keyboard, into the window with the focus.
void TypeKeys(const char *text);
// What the toolkit does when another program takes the pointer away: the
// window holding the mouse capture gets wxEVT_MOUSE_CAPTURE_LOST.
void LoseMouseCapture();
// What a window manager does when the user presses a top-level window's
// close box (none draws one under the test's X server): the window gets the
// X protocol's delete request, which the toolkit turns into a close event.
// False when it could not be sent.
bool PressCloseBox(wxWindow *topLevel);

// The first shown top-level window of type T, or null.
template <class T>
T *FindShown()
{
    for (wxWindow *w : wxTopLevelWindows)
        if (auto *t = dynamic_cast<T *>(w))
            if (t->IsShownOnScreen()) return t;
    return nullptr;
}

}  // namespace varelto::gui_test
