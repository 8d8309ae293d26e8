// Start-up time of the program next to a bare toolkit frame: from process
// start to the first idle event of the main loop with the main window up.
// The program's one-second splash wait is left out of its figure. Each start
// runs in a process of its own; the first start of each is "cold" (fresh
// settings folder, files possibly not yet in the page cache), the median of
// the following ones "warm". Run by scripts/bench_startup.sh under an X server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/frame.h>

#include "frame/vex_frame.h"
#include "shell/vex_app.h"

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point g_start;
double g_seconds = -1;

// Records the first idle event of the running main loop, then ends the run.
class FirstIdle : public wxEventFilter {
public:
    explicit FirstIdle(bool program) : program_(program) {}
    int FilterEvent(wxEvent &event) override
    {
        if (g_seconds < 0 && event.GetEventType() == wxEVT_IDLE && wxTheApp && wxTheApp->IsMainLoopRunning() &&
            (!program_ || g_mainFrame)) {
            g_seconds = std::chrono::duration<double>(Clock::now() - g_start).count();
            if (wxWindow *top = wxTheApp->GetTopWindow()) top->Destroy();
        }
        return Event_Skip;
    }

private:
    bool program_;
};

class BareApp : public wxApp {
public:
    bool OnInit() override
    {
        auto *frame = new wxFrame(nullptr, wxID_ANY, "Bare frame", wxDefaultPosition, wxSize(1280, 800));
        frame->Show();
        SetTopWindow(frame);
        return true;
    }
};

// One start in a child process; the seconds to the first idle event.
double StartOnce(bool program, const std::string &configFolder)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("XDG_CONFIG_HOME", configFolder.c_str(), 1);
        FirstIdle filter(program);
        wxEvtHandler::AddFilter(&filter);
        g_start = Clock::now();
        char name[] = "varelto";
        char *argv[] = {name, nullptr};
        if (program) {
            RunVarelto(1, argv);
            g_seconds -= 1.0;  // the splash wait
        } else {
            wxApp::SetInstance(new BareApp);
            int count = 1;
            wxEntry(count, argv);
        }
        wxEvtHandler::RemoveFilter(&filter);
        (void)!write(fds[1], &g_seconds, sizeof g_seconds);
        _exit(0);
    }
    close(fds[1]);
    double seconds = -1;
    if (read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return seconds;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    const int warmRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    char folderTemplate[] = "/tmp/varelto-startup-XXXXXX";
    const char *folder = mkdtemp(folderTemplate);
    if (!folder) return 1;
    double cold[2];
    std::vector<double> warm[2];
    // Interleaved, so that both see the same machine.
    for (int which : {0, 1}) cold[which] = StartOnce(which == 1, folder + std::string(which ? "/program" : "/bare"));
    for (int i = 0; i < warmRuns; ++i)
        for (int which : {0, 1})
            warm[which].push_back(StartOnce(which == 1, folder + std::string(which ? "/program" : "/bare")));
    std::system((std::string("rm -rf '") + folder + "'").c_str());

    double load[3] = {0, 0, 0};
    std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
    std::printf("load average %.2f %.2f %.2f, %ld processors\n", load[0], load[1], load[2], sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-34s %10s %10s\n", "start to first idle (s)", "cold", "warm");
    std::printf("%-34s %10.3f %10.3f\n", "bare toolkit frame", cold[0], Median(warm[0]));
    std::printf("%-34s %10.3f %10.3f\n", "varelto (without the splash 1 s)", cold[1], Median(warm[1]));
    std::printf("%-34s %10.2f %10.2f\n", "ratio varelto / bare frame", cold[1] / cold[0], Median(warm[1]) / Median(warm[0]));
    return 0;
}
