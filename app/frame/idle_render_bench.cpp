// The main window's idle-driven rendering next to a plain GL frame that
// repaints only on paint events, in one run: time from the constructor to the
// first rendered frame, and the share of one core the event loop takes over
// ten seconds with the window otherwise idle. Run under an X server:
//   xvfb-run -a -s "-screen 0 1920x1080x24" varelto_idle_bench [seconds]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <wx/app.h>
#include <wx/aui/auibook.h>
#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/glcanvas.h>
#include <wx/image.h>
#include <wx/timer.h>

#include <GL/gl.h>

#include <vexa.h>

#include "frame/vex_frame.h"
#include "shell/resources.h"
#include "shell/vex_app.h"
#include "view/canvas/model_view.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// A frame whose GL canvas clears to the same colour, on paint events only.
class PlainFrame : public wxFrame {
public:
    PlainFrame() : wxFrame(nullptr, wxID_ANY, "plain", wxPoint(0, 0), wxSize(1280, 800))
    {
        wxGLAttributes attributes;
        attributes.PlatformDefaults().RGBA().DoubleBuffer().Depth(24).EndList();
        canvas_ = new wxGLCanvas(this, attributes);
        canvas_->Bind(wxEVT_PAINT, [this](wxPaintEvent &) {
            wxPaintDC dc(canvas_);
            if (!context_) context_ = new wxGLContext(canvas_);
            canvas_->SetCurrent(*context_);
            glClearColor(18 / 255.0f, 22 / 255.0f, 28 / 255.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            canvas_->SwapBuffers();
            ++frames;
        });
    }
    ~PlainFrame() override { delete context_; }
    long frames = 0;

private:
    wxGLCanvas *canvas_;
    wxGLContext *context_ = nullptr;
};

struct Figures {
    double firstFrameMs = 0, cpuShare = 0;
    long frames = 0;
};

// Derives from the program's application: the main window reads its settings through it.
class BenchApp : public VexApp {
public:
    bool OnInit() override
    {
        seconds_ = argc > 1 ? std::atof(argv[1].c_str()) : 10.0;
        wxInitAllImageHandlers();
        g_context = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
        vexa_init(g_context);
        CallAfter([this] { MeasureMainWindow(); });
        return true;
    }

private:
    // Runs `done` once `ready` holds, polling from a timer.
    void When(std::function<bool()> ready, std::function<void()> done)
    {
        auto *timer = new wxTimer();
        timer->Bind(wxEVT_TIMER, [timer, ready, done](wxTimerEvent &) {
            if (!ready()) return;
            timer->Stop();
            wxTheApp->CallAfter([timer] { delete timer; });
            done();
        });
        timer->Start(1);
    }

    // Runs `done` after `seconds` from a one-shot timer, so that the wait
    // itself adds no wake-ups to the loop being measured.
    void After(double seconds, std::function<void()> done)
    {
        auto *timer = new wxTimer();
        timer->Bind(wxEVT_TIMER, [timer, done](wxTimerEvent &) {
            wxTheApp->CallAfter([timer] { delete timer; });
            done();
        });
        timer->StartOnce(std::max(1, int(seconds * 1000)));
    }

    void MeasureMainWindow()
    {
        const Clock::time_point start = Clock::now();
        auto *frame = new VexFrame(nullptr);
        frame->Show();
        frame->centreNotebook->SetSelection(0);
        When([frame] { return frame->modelView->FrameCount() >= 1; }, [this, frame, start] {
            main_.firstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            const double cpu0 = CpuSeconds();
            const long frames0 = frame->modelView->FrameCount();
            const Clock::time_point wall0 = Clock::now();
            After(seconds_, [this, frame, cpu0, frames0, wall0] {
                const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
                main_.cpuShare = (CpuSeconds() - cpu0) / wall;
                main_.frames = frame->modelView->FrameCount() - frames0;
                frame->Destroy();
                CallAfter([this] { MeasurePlain(); });
            });
        });
    }

    void MeasurePlain()
    {
        const Clock::time_point start = Clock::now();
        auto *frame = new PlainFrame();
        frame->Show();
        When([frame] { return frame->frames >= 1; }, [this, frame, start] {
            plain_.firstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            const double cpu0 = CpuSeconds();
            const long frames0 = frame->frames;
            const Clock::time_point wall0 = Clock::now();
            After(seconds_, [this, frame, cpu0, frames0, wall0] {
                const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
                plain_.cpuShare = (CpuSeconds() - cpu0) / wall;
                plain_.frames = frame->frames - frames0;
                frame->Destroy();
                Report();
                ExitMainLoop();
            });
        });
    }

    void Report() const
    {
        std::printf("load average: %s\n", LoadAverage().c_str());
        std::printf("%-28s %14s %12s %10s\n", "", "first frame ms", "CPU share", "frames");
        std::printf("%-28s %14.1f %12.3f %10ld\n", "main window (idle loop)", main_.firstFrameMs, main_.cpuShare,
                    main_.frames);
        std::printf("%-28s %14.1f %12.3f %10ld\n", "plain GL frame (paint only)", plain_.firstFrameMs,
                    plain_.cpuShare, plain_.frames);
        std::printf("ratio main/plain: first frame %.2f, CPU share %.1f\n", main_.firstFrameMs / plain_.firstFrameMs,
                    plain_.cpuShare > 0 ? main_.cpuShare / plain_.cpuShare : 0.0);
    }

    double seconds_ = 10.0;
    Figures main_, plain_;
};

}  // namespace

int main(int argc, char **argv)
{
    wxApp::SetInstance(new BenchApp);
    return wxEntry(argc, argv);
}
