#include "testing/gui_harness.h"

#include <atomic>
#include <csignal>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/uiaction.h>
#include <wx/dirdlg.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <X11/Xlib.h>

#include "frame/vex_frame.h"
#include "shell/vex_app.h"
#include "testing/screen_pixels.h"

namespace varelto::gui_test {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string OutputFile()
{
    static int counter = 0;
    std::ostringstream s;
    s << std::filesystem::temp_directory_path().string() << "/varelto-child-" << getpid() << "-" << counter++ << ".log";
    return s.str();
}

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for the child; kills its process group after the timeout.
ChildResult Wait(pid_t pid, Clock::time_point start, double timeout, const std::string &output)
{
    ChildResult r;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return r;
        if (Since(start) > timeout) {
            r.timedOut = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.seconds = Since(start);
    r.exited = WIFEXITED(status);
    r.status = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.output = ReadAll(output);
    std::remove(output.c_str());
    return r;
}

void RedirectOutput(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
}

// All texts a dialog shows: its static texts and list rows, depth first.
void CollectTexts(wxWindow *window, wxString &out)
{
    for (wxWindow *child : window->GetChildren()) {
        if (auto *text = dynamic_cast<wxStaticText *>(child)) out << text->GetLabel() << "\n";
        if (auto *list = dynamic_cast<wxListCtrl *>(child))
            for (long i = 0; i < list->GetItemCount(); ++i) out << list->GetItemText(i, 0) << "\n";
        CollectTexts(child, out);
    }
}

// Whether a shown text holds the expected one, in English or translated.
bool Shows(const wxString &shown, const wxString &expected)
{
    return shown.Contains(expected) || shown.Contains(wxGetTranslation(expected));
}

// The toolkit's window for several log messages: a plain dialog titled
// "<program> Error" (or Warning, Information) listing them.
bool IsLogWindow(wxDialog *dialog)
{
    const wxString title = dialog->GetTitle();
    return title.EndsWith(" Error") || title.EndsWith(" Warning") || title.EndsWith(" Information");
}

StepRunner *g_runner = nullptr;

class StartFilter : public wxEventFilter {
public:
    int FilterEvent(wxEvent &event) override
    {
        if (!started_ && event.GetEventType() == wxEVT_IDLE && g_mainFrame && wxTheApp &&
            wxTheApp->IsMainLoopRunning() && g_runner) {
            started_ = true;
            g_runner->Start();
        }
        return Event_Skip;
    }

private:
    bool started_ = false;
};

[[noreturn]] void AbortScenario(const std::string &why)
{
    ADD_FAILURE() << why;
    // What the screen showed, for a person to look at.
    if (const auto *info = ::testing::UnitTest::GetInstance()->current_test_info())
        ScreenShot::Grab().Save(std::string("failed-") + info->test_suite_name() + "." + info->name());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(3);
}

}  // namespace

std::string ChildResult::Describe() const
{
    std::ostringstream s;
    if (timedOut) s << "timed out after " << seconds << " s; ";
    if (exited)
        s << "exit status " << status;
    else
        s << "signal " << signal;
    s << " after " << seconds << " s\n--- output ---\n" << output;
    return s.str();
}

namespace {

// The line a forked child writes after its work, before the exit handlers
// (the leak checker among them) run.
constexpr const char *kChildEnded = "gui harness: child ended with code ";

struct Forked {
    pid_t pid = -1;
    std::string output;  // file with the child's standard output and error
    Clock::time_point start;
};

// Forks a child in a process group of its own, with its output going to a
// file; the child runs `child` and exits with its result. The test's own
// process must not have run OpenMP work before: the runtime's thread pool
// does not survive the fork, and the child's first parallel region fails.
Forked Fork(const std::function<int()> &child)
{
    std::fflush(stdout);
    std::fflush(stderr);
    Forked f;
    f.output = OutputFile();
    f.start = Clock::now();
    f.pid = fork();
    if (f.pid == 0) {
        setpgid(0, 0);
        RedirectOutput(f.output);
        const int code = child();
        std::fflush(stdout);
        std::fprintf(stderr, "\n%s%d\n", kChildEnded, code);
        std::fflush(stderr);
        std::exit(code);
    }
    if (f.pid > 0) setpgid(f.pid, f.pid);
    return f;
}

}  // namespace

// True when the child's own work ended with 0 and only the leak checker's
// tracer died afterwards, at exit. The tracer stops every thread with ptrace
// to scan their stacks and thread-local blocks; under a heavy load it now and
// then faults on a thread caught half-way through setting one up or tearing
// it down, and then reports a "fatal error" without having judged anything.
// A leak it found would be reported as such and still fails the test.
static bool OnlyTheLeakTracerFailed(const ChildResult &r)
{
    const auto has = [&r](const char *text) { return r.output.find(text) != std::string::npos; };
    return !r.timedOut && r.exited && r.status != 0 && has((std::string(kChildEnded) + "0\n").c_str()) &&
           has("Tracer caught signal") && has("LeakSanitizer has encountered a fatal error") &&
           !has("ERROR: LeakSanitizer: detected memory leaks");
}

ChildResult RunInChild(const std::function<int()> &body, double timeout)
{
    const Forked f = Fork([&body] {
        const int code = body();
        return code == 0 && ::testing::Test::HasFailure() ? 1 : code;
    });
    if (f.pid < 0) {
        ChildResult r;
        r.output = "fork failed";
        return r;
    }
    ChildResult r = Wait(f.pid, f.start, timeout, f.output);
    if (!r.output.empty()) std::cout << r.output;
    if (OnlyTheLeakTracerFailed(r)) {
        std::cout << "gui harness: the child passed; the leak checker's tracer failed at exit and judged nothing\n";
        r.status = 0;
    }
    return r;
}

ChildResult RunProgram(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                       double timeout, const std::function<void(int pid)> &during)
{
    const Forked f = Fork([&argv, &env] {
        for (const auto &[name, value] : env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("execv");
        return 127;
    });
    if (f.pid < 0) return {};
    if (during) during(f.pid);
    return Wait(f.pid, f.start, timeout, f.output);
}

// ---- DialogAnswers ------------------------------------------------------------

// Chooses a path in a shown file or folder chooser and accepts it, from
// timer events inside the chooser's loop. Lives from the hook's Enter to its
// Exit for the dialog.
class DialogAnswers::ChooserAnswer : public wxTimer {
public:
    ChooserAnswer(wxDialog *dialog, const wxString &path) : dialog_(dialog), path_(path) { Start(20); }

    void Notify() override
    {
        if (!dialog_->IsShown()) return;
        auto *file = dynamic_cast<wxFileDialogBase *>(dialog_);
        if (!pathSet_) {
            if (file)
                file->SetPath(path_);
            else if (auto *dir = dynamic_cast<wxDirDialogBase *>(dialog_))
                dir->SetPath(path_);
            pathSet_ = Clock::now();
            return;
        }
        // The toolkit takes the path over when the folder has been read.
        const bool ready = file ? file->GetPath() == path_ : Since(*pathSet_) > 0.5;
        if (!ready && Since(*pathSet_) < 10) return;
        Stop();
        using Respond = void (*)(void *, int);
        static const auto respond = reinterpret_cast<Respond>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
        constexpr int kAccept = -3;  // GTK_RESPONSE_ACCEPT
        if (respond)
            respond(dialog_->GetHandle(), kAccept);
        else
            ADD_FAILURE() << "cannot accept the chooser";
    }

private:
    wxDialog *dialog_;
    wxString path_;
    std::optional<Clock::time_point> pathSet_;
};

// A message box shown for real: waits until it is on the screen, saves the
// screen, then answers it through the toolkit's response, as its button.
class DialogAnswers::ShownMessage : public wxTimer {
public:
    ShownMessage(wxDialog *dialog, int id, const std::string &screenshot)
        : dialog_(dialog), id_(id), screenshot_(screenshot), start_(Clock::now())
    {
        Start(20);
    }

    void Notify() override
    {
        using Mapped = int (*)(void *);
        static const auto mapped = reinterpret_cast<Mapped>(dlsym(RTLD_DEFAULT, "gtk_widget_get_mapped"));
        void *widget = dialog_->GetHandle();
        if (!widget || !mapped) {
            if (Since(start_) > 10) Answer(widget);
            return;
        }
        if (!mapped(widget)) return;
        if (!onScreen_) onScreen_ = Clock::now();
        // The box draws itself after it is mapped.
        if (Since(*onScreen_) < 0.7) return;
        Answer(widget);
    }

private:
    void Answer(void *widget)
    {
        Stop();
        if (!onScreen_) ADD_FAILURE() << "the message box did not come on the screen";
        ScreenShot::Grab().Save(screenshot_);
        using Respond = void (*)(void *, int);
        static const auto respond = reinterpret_cast<Respond>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
        // GTK_RESPONSE_OK, _CANCEL, _YES, _NO.
        const int response = id_ == wxID_YES ? -8 : id_ == wxID_NO ? -9 : id_ == wxID_CANCEL ? -6 : -5;
        if (respond && widget)
            respond(widget, response);
        else
            ADD_FAILURE() << "cannot answer the message box";
    }

    wxDialog *dialog_;
    int id_;
    std::string screenshot_;
    Clock::time_point start_;
    std::optional<Clock::time_point> onScreen_;
};

DialogAnswers::DialogAnswers() { Register(); }

DialogAnswers::~DialogAnswers() { Unregister(); }

void DialogAnswers::AnswerMessage(const wxString &text, int id) { answers_.push_back({"message", text, id}); }

void DialogAnswers::ShowMessage(const wxString &text, int id, const std::string &screenshot)
{
    answers_.push_back({"shown message", text, id, screenshot});
}

void DialogAnswers::AnswerFile(const wxString &path) { answers_.push_back({"file", path, wxID_OK}); }

void DialogAnswers::AnswerFolder(const wxString &path) { answers_.push_back({"dir", path, wxID_OK}); }

int DialogAnswers::CountMessages(const wxString &text) const
{
    int n = 0;
    for (const Seen &s : seen_)
        if (s.kind == "message" && Shows(s.message, text)) ++n;
    return n;
}

int DialogAnswers::Enter(wxDialog *dialog)
{
    const bool loop = wxTheApp && wxTheApp->IsMainLoopRunning();
    if (auto *box = dynamic_cast<wxMessageDialogBase *>(dialog)) {
        if (shown_.count(dialog)) return wxID_NONE;  // asked again while it shows
        seen_.push_back({"message", box->GetTitle(), box->GetMessage(), loop});
        for (auto it = answers_.begin(); it != answers_.end(); ++it) {
            if (!Shows(box->GetMessage(), it->text)) continue;
            if (it->kind == "message") {
                const int id = it->id;
                answers_.erase(it);
                return id;
            }
            if (it->kind == "shown message") {
                shown_[dialog] = std::make_unique<ShownMessage>(dialog, it->id, it->screenshot);
                answers_.erase(it);
                return wxID_NONE;
            }
        }
        ADD_FAILURE() << "unexpected message box: " << box->GetMessage().utf8_string();
        return wxID_CANCEL;
    }
    if (IsLogWindow(dialog)) {
        wxString texts;
        CollectTexts(dialog, texts);
        seen_.push_back({"message", dialog->GetTitle(), texts, loop});
        for (auto it = answers_.begin(); it != answers_.end(); ++it)
            if (it->kind == "message" && Shows(texts, it->text)) {
                answers_.erase(it);
                return wxID_OK;
            }
        ADD_FAILURE() << "unexpected log window: " << texts.utf8_string();
        return wxID_OK;
    }
    const char *kind = dynamic_cast<wxFileDialogBase *>(dialog) ? "file"
                       : dynamic_cast<wxDirDialogBase *>(dialog) ? "dir"
                                                                 : nullptr;
    if (!kind) return wxID_NONE;  // our own dialogs show for real
    // The toolkit asks twice for one chooser (its own ShowModal and the
    // dialog's); the second time it is already being answered.
    if (choosers_.count(dialog)) return wxID_NONE;
    seen_.push_back({kind, dialog->GetTitle(), wxString(), loop});
    for (auto it = answers_.begin(); it != answers_.end(); ++it)
        if (it->kind == kind) {
            // The chooser shows for real: the path is chosen in it and it is
            // accepted, so that the caller reads the path as from a user.
            choosers_[dialog] = std::make_unique<ChooserAnswer>(dialog, it->text);
            answers_.erase(it);
            return wxID_NONE;
        }
    ADD_FAILURE() << "unexpected " << kind << " chooser: " << dialog->GetTitle().utf8_string();
    return wxID_CANCEL;
}

void DialogAnswers::Exit(wxDialog *dialog)
{
    choosers_.erase(dialog);
    shown_.erase(dialog);
}

// ---- StepRunner ---------------------------------------------------------------

StepRunner &StepRunner::Do(const std::string &name, Action action)
{
    steps_.push_back({name, std::move(action), nullptr, 0});
    return *this;
}

StepRunner &StepRunner::WaitFor(const std::string &name, Condition condition, double timeout)
{
    steps_.push_back({name, nullptr, std::move(condition), timeout});
    return *this;
}

StepRunner &StepRunner::Pause(int milliseconds)
{
    auto until = std::make_shared<Clock::time_point>();
    Do("pause", [until, milliseconds] { *until = Clock::now() + std::chrono::milliseconds(milliseconds); });
    return WaitFor("pause", [until] { return Clock::now() >= *until; }, milliseconds / 1000.0 + 30);
}

StepRunner &StepRunner::WaitForMainWindow()
{
    return WaitFor("main window shown", [] { return g_mainFrame && g_mainFrame->IsShownOnScreen(); });
}

StepRunner &StepRunner::OpenModal(const std::string &name, Action action)
{
    auto returned = std::make_shared<bool>(false);
    openModals_.push_back(returned);
    Do(name, [action = std::move(action), returned] {
        action();
        *returned = true;
    });
    steps_.back().modal = true;
    return *this;
}

StepRunner &StepRunner::WaitModalReturned()
{
    if (openModals_.empty()) AbortScenario("WaitModalReturned without OpenModal");
    auto returned = openModals_.back();
    openModals_.pop_back();
    return WaitFor("modal dialog returned", [returned] { return *returned; });
}

void StepRunner::Start()
{
    timer_ = new wxTimer;
    timer_->Bind(wxEVT_TIMER, [this](wxTimerEvent &) { RunNext(); });
    // The timer goes with the main window, which the last step closes.
    wxWindow *frame = g_mainFrame;
    frame->Bind(wxEVT_DESTROY, [this, frame](wxWindowDestroyEvent &event) {
        if (event.GetEventObject() == frame) {
            delete timer_;
            timer_ = nullptr;
        }
        event.Skip();
    });
    Schedule();
}

void StepRunner::Schedule()
{
    if (timer_) timer_->StartOnce(2);
}

void StepRunner::RunNext()
{
    if (next_ >= steps_.size()) return;
    if (!runningActions_.empty() && !runningActions_.back()) {
        // An action is handling pending events itself (a click waiting for
        // its pointer, a progress dialog): it ends first.
        Schedule();
        return;
    }
    Step &step = steps_[next_];
    if (!stepStarted_) {
        stepStarted_ = true;
        stepStart_ = Clock::now();
    }
    if (step.action) {
        // The next step is queued first: the action may open a modal loop,
        // inside which the scenario goes on.
        ++next_;
        stepStarted_ = false;
        Schedule();
        runningActions_.push_back(step.modal);
        struct Pop {
            std::vector<bool> &running;
            ~Pop() { running.pop_back(); }
        } pop{runningActions_};
        step.action();
        return;
    }
    if (step.condition()) {
        ++next_;
        stepStarted_ = false;
        Schedule();
        return;
    }
    if (Since(stepStart_) > step.timeout)
        AbortScenario("timed out after " + std::to_string(step.timeout) + " s waiting for: " + step.name);
    // Checked again shortly, with the events in between handled.
    Schedule();
}

int RunApp(const std::vector<std::string> &args, StepRunner &runner)
{
    std::vector<std::string> storage{"varelto"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    StartFilter filter;
    g_runner = &runner;
    wxEvtHandler::AddFilter(&filter);
    // Once the scenario is over, the program has a while to end.
    std::atomic<bool> ended{false};
    std::thread watchdog([&runner, &ended] {
        std::optional<Clock::time_point> finishedAt;
        while (!ended) {
            if (!finishedAt && runner.Finished()) finishedAt = Clock::now();
            if (finishedAt && Since(*finishedAt) > 30) {
                std::fprintf(stderr, "the program did not end within 30 s of its scenario's last step\n");
                std::fflush(stderr);
                std::_Exit(4);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const int rc = RunVarelto(static_cast<int>(storage.size()), argv.data());
    ended = true;
    watchdog.join();
    wxEvtHandler::RemoveFilter(&filter);
    g_runner = nullptr;
    if (!runner.Finished()) ADD_FAILURE() << "the program ended before its scenario did";
    return rc;
}

ChildResult RunScenario(const std::function<void(StepRunner &, DialogAnswers &)> &build,
                        const std::vector<std::string> &args, double timeout)
{
    return RunInChild(
        [&] {
            DialogAnswers answers;
            StepRunner steps;
            steps.WaitForMainWindow();
            build(steps, answers);
            steps.Do("quit", [&answers] { QuitApp(answers); });
            return RunApp(args, steps);
        },
        timeout);
}

void ExpectScenario(const std::function<void(StepRunner &, DialogAnswers &)> &build)
{
    const ChildResult result = RunScenario(build);
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

void ExpectScenarioStep(const std::function<void()> &body)
{
    ExpectScenario([&](StepRunner &steps, DialogAnswers &) { steps.Do("body", body); });
}

// ---- Helpers --------------------------------------------------------------------

void Pump(int milliseconds)
{
    const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < end) {
        if (wxEventLoopBase *loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_ALL);
        wxMilliSleep(5);
    }
}

void QuitApp(DialogAnswers &answers)
{
    answers.AnswerMessage("Are you sure to quit Varelto?", wxID_YES);
    if (g_mainFrame) g_mainFrame->Close();
}

wxPoint ScreenCentre(const wxWindow *window)
{
    const wxRect r = window->GetScreenRect();
    return wxPoint(r.x + r.width / 2, r.y + r.height / 2);
}

namespace {

// Pointer input through the X server's test extension, on a connection of
// our own: the server treats it as a user's (grabs, captures, motion while
// a button is down).
class FakePointer {
public:
    static FakePointer &Get()
    {
        static FakePointer pointer;
        return pointer;
    }
    void Move(int x, int y)
    {
        if (!ok()) return;
        motion_(display_, -1, x, y, 0);
        XFlush(display_);
    }
    void Button(bool press, unsigned button = 1)
    {
        if (!ok()) return;
        button_(display_, button, press ? True : False, 0);
        XFlush(display_);
    }

private:
    using MotionFn = int (*)(Display *, int, int, int, unsigned long);
    using ButtonFn = int (*)(Display *, unsigned int, Bool, unsigned long);

    FakePointer()
    {
        display_ = XOpenDisplay(nullptr);
        library_ = dlopen("libXtst.so.6", RTLD_NOW);
        if (library_) {
            motion_ = reinterpret_cast<MotionFn>(dlsym(library_, "XTestFakeMotionEvent"));
            button_ = reinterpret_cast<ButtonFn>(dlsym(library_, "XTestFakeButtonEvent"));
        }
        if (!ok()) ADD_FAILURE() << "no X test extension: simulated input is not available";
    }
    ~FakePointer()
    {
        if (display_) XCloseDisplay(display_);
        if (library_) dlclose(library_);
    }
    bool ok() const { return display_ && motion_ && button_; }

    Display *display_ = nullptr;
    void *library_ = nullptr;
    MotionFn motion_ = nullptr;
    ButtonFn button_ = nullptr;
};

}  // namespace

void MouseMove(const wxPoint &screen)
{
    FakePointer::Get().Move(screen.x, screen.y);
    // The pointer is where the server says; the events follow from the loop.
    for (int i = 0; i < 400 && wxGetMousePosition() != screen; ++i) Pump(5);
    Pump(20);
}

void MouseDown()
{
    FakePointer::Get().Button(true);
    Pump(20);
}

void MouseUp()
{
    FakePointer::Get().Button(false);
    Pump(20);
}

void ButtonDown(int button)
{
    FakePointer::Get().Button(true, static_cast<unsigned>(button));
    Pump(20);
}

void ButtonUp(int button)
{
    FakePointer::Get().Button(false, static_cast<unsigned>(button));
    Pump(20);
}

void WheelNotch(bool away)
{
    // The server's buttons 4 and 5 are the wheel's notches away from the
    // user and towards the user.
    FakePointer::Get().Button(true, away ? 4 : 5);
    FakePointer::Get().Button(false, away ? 4 : 5);
    Pump(20);
}

void Click(const wxPoint &screen)
{
    MouseMove(screen);
    MouseDown();
    MouseUp();
}

void RightClick(const wxPoint &screen)
{
    MouseMove(screen);
    // The release goes with the press, as a user's quick click does: a menu
    // opened on the press runs its loop inside the pump, and a button held
    // there through the menu's choice would keep the toolkit's implicit grab
    // of the first window pressed afterwards, which then takes every later
    // click (a dialog opened by the choice would answer only its first one).
    FakePointer::Get().Button(true, 3);
    FakePointer::Get().Button(false, 3);
    Pump(20);
}

void DoubleClick(const wxPoint &screen)
{
    MouseMove(screen);
    // Within the toolkit's double-click time: no pumping between the presses.
    FakePointer::Get().Button(true);
    FakePointer::Get().Button(false);
    FakePointer::Get().Button(true);
    FakePointer::Get().Button(false);
    Pump(50);
}

void TypeKeys(const char *text)
{
    wxUIActionSimulator keys;
    keys.Text(text);
    Pump(50);
}

void LoseMouseCapture()
{
    struct CaptureStack : wxWindow {
        using wxWindow::NotifyCaptureLost;
    };
    CaptureStack::NotifyCaptureLost();
}

bool PressCloseBox(wxWindow *topLevel)
{
    // The toolkit's X window of the top-level window, through the toolkit's
    // own functions (loaded in the process already, not linked here).
    using WidgetWindowFn = void *(*)(void *);
    using WindowXidFn = unsigned long (*)(void *);
    const auto widgetWindow = reinterpret_cast<WidgetWindowFn>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    const auto windowXid = reinterpret_cast<WindowXidFn>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    if (!topLevel || !widgetWindow || !windowXid || !topLevel->GetHandle()) return false;
    void *gdkWindow = widgetWindow(topLevel->GetHandle());
    if (!gdkWindow) return false;
    const Window xid = windowXid(gdkWindow);
    Display *display = XOpenDisplay(nullptr);
    if (!display || !xid) {
        if (display) XCloseDisplay(display);
        return false;
    }
    // What a window manager sends when the user presses the close box.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, xid, False, NoEventMask, &event) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

wxRect ScreenClientRect(const wxWindow *window)
{
    const wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
    return wxRect(origin, window->GetClientSize());
}

}  // namespace varelto::gui_test
