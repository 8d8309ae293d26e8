/*
 * Draws a canvas that shows only a clear colour and spaces its frames in time. Realise has to
 * succeed first, since both render methods return early until then. RenderIdleFrame asks the pacer
 * whether a frame is due, calls RenderFrame if so, and arms a one-shot timer whose event wakes the
 * idle loop again. RenderFrame reports each finished frame to the pacer, so a frame requested in
 * between also moves the next due moment.
 */
#include "view/canvas/canvas_host.h"

#include <algorithm>
#include <chrono>

#include <GL/gl.h>

#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/display.h>

namespace {

constexpr float kClear[3] = {18 / 255.0f, 22 / 255.0f, 28 / 255.0f};

wxGLAttributes CanvasAttributes()
{
    wxGLAttributes attributes;
    attributes.PlatformDefaults().RGBA().DoubleBuffer().Depth(24).EndList();
    return attributes;
}

}  // namespace

CanvasHost::CanvasHost(wxWindow *parent, wxWindowID id, const wxString &name)
    : wxGLCanvas(parent, CanvasAttributes(), id, wxDefaultPosition, wxDefaultSize, 0, name), wake_(this)
{
    Bind(wxEVT_PAINT, &CanvasHost::OnPaint, this);
    // The wake-up only ends the loop's sleep; the idle handler renders.
    Bind(wxEVT_TIMER, [](wxTimerEvent &) { wxWakeUpIdle(); }, wake_.GetId());
    // The frame covers every pixel: no background erasing.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
}

CanvasHost::~CanvasHost() = default;

// A failed try leaves realised_ false but keeps the context, so a later call repeats only the
// checks and SetCurrent.
bool CanvasHost::Realise()
{
    if (realised_) return true;
    if (!IsShownOnScreen()) return false;
    if (!context_) context_ = std::make_unique<wxGLContext>(this);
    realised_ = context_->IsOK() && SetCurrent(*context_);
    if (realised_) ReadRefreshRate();
    return realised_;
}

void CanvasHost::ReadRefreshRate()
{
    const int display = wxDisplay::GetFromWindow(this);
    // A window on no display gives 0, which the pacer turns into its 60 Hz default.
    pacer_.SetRate(display == wxNOT_FOUND ? 0 : wxDisplay(static_cast<unsigned>(display)).GetCurrentMode().refresh);
}

bool CanvasHost::RenderIdleFrame()
{
    if (!realised_ || !IsShownOnScreen()) return false;
    FramePacer::Clock::duration wait = pacer_.Wait(FramePacer::Clock::now());
    const bool due = wait == FramePacer::Clock::duration::zero();
    if (due) {
        const long before = frames_;
        RenderFrame();
        // A frame that could not be made still waits its turn: no tight loop.
        if (frames_ == before) pacer_.Rendered(FramePacer::Clock::now());
        wait = pacer_.Wait(FramePacer::Clock::now());
    }
    if (!wake_.IsRunning()) {
        // Whole milliseconds, rounded up: the wake-up never comes early.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        // At 60 Hz a frame finished 5 ms late leaves about 11.7 ms, so the timer gets 12. The wait
        // may have run down to zero by now, hence the minimum of 1.
        wake_.StartOnce(static_cast<int>(std::max<long long>(ms, 1)));
    }
    return due;
}

void CanvasHost::RenderFrame()
{
    if (!realised_ || !IsShownOnScreen() || !SetCurrent(*context_)) return;
    // GL counts physical pixels: a client size of 800 by 600 at scale 2 needs a 1600 by 1200
    // viewport.
    const wxSize size = GetClientSize() * GetContentScaleFactor();
    glViewport(0, 0, size.GetWidth(), size.GetHeight());
    glClearColor(kClear[0], kClear[1], kClear[2], 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (size.GetWidth() > 0 && size.GetHeight() > 0) {
        unsigned char rgba[4] = {0, 0, 0, 0};
        // The read has to come before the swap, after which the back buffer's content is
        // undefined.
        glReadBuffer(GL_BACK);
        glReadPixels(size.GetWidth() / 2, size.GetHeight() / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        lastPixel_ = wxColour(rgba[0], rgba[1], rgba[2]);
    }
    SwapBuffers();
    ++frames_;
    pacer_.Rendered(FramePacer::Clock::now());
}

void CanvasHost::OnPaint(wxPaintEvent &)
{
    // Frames come from the main window; a paint only validates the window.
    wxPaintDC dc(this);
}
