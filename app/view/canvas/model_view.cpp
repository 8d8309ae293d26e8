/*
 * Runs the model page's canvas: it paces frames, renders them and feeds mouse input to the viewer.
 * RenderFrame makes the context current and calls the viewer, whose graphics window comes back to
 * SwapFrame, where the frame is counted and reported to the pacer. Mouse handlers queue viewer
 * events according to toolMode and then request a render, which lets the viewer take them up.
 * Realise must succeed before a frame can be drawn, and Attach decides whether the viewer or a
 * plain clear fills it.
 */
#include "view/canvas/model_view.h"

#include <algorithm>
#include <chrono>

#include <GL/gl.h>

#include <osgViewer/Viewer>
#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/display.h>

#include "frame/frame_services.h"
#include "view/canvas/graphics_window_wx.h"

namespace {

constexpr float kClear[3] = {18 / 255.0f, 22 / 255.0f, 28 / 255.0f};

wxGLAttributes CanvasAttributes()
{
    wxGLAttributes attributes;
    attributes.PlatformDefaults().RGBA().DoubleBuffer().Depth(24).EndList();
    return attributes;
}

// Tool modes where the left button picks instead of moving the camera.
bool DistancePicking(int mode) { return mode == 15 || mode == 16; }
// In these modes a left press is kept from the viewer and the wheel does nothing, but a right
// press still goes through.
bool PolygonSelecting(int mode) { return mode == 3 || mode == 13; }

}  // namespace

ModelView::ModelView(wxWindow *parent, wxWindowID id, const wxString &name)
    : wxGLCanvas(parent, CanvasAttributes(), id, wxDefaultPosition, wxDefaultSize,
                 wxFULL_REPAINT_ON_RESIZE | wxWANTS_CHARS | wxCLIP_CHILDREN, name),
      wake_(this)
{
    Bind(wxEVT_PAINT, &ModelView::OnPaint, this);
    // An empty handler that doesn't skip the event suppresses the default erase, which would
    // flicker between frames.
    Bind(wxEVT_ERASE_BACKGROUND, [](wxEraseEvent &) {});
    Bind(wxEVT_SIZE, &ModelView::OnSize, this);
    Bind(wxEVT_LEFT_DOWN, &ModelView::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &ModelView::OnLeftUp, this);
    Bind(wxEVT_RIGHT_DOWN, &ModelView::OnRightDown, this);
    Bind(wxEVT_RIGHT_UP, &ModelView::OnRightUp, this);
    Bind(wxEVT_MOTION, &ModelView::OnMotion, this);
    Bind(wxEVT_MOUSEWHEEL, &ModelView::OnMouseWheel, this);
    BindTools();
    LoadToolCursors();
    // The wake-up only ends the loop's sleep; the idle handler renders.
    Bind(wxEVT_TIMER, [](wxTimerEvent &) { wxWakeUpIdle(); }, wake_.GetId());
    SetBackgroundStyle(wxBG_STYLE_PAINT);
}

ModelView::~ModelView() { Detach(); }

void ModelView::Attach(osgViewer::Viewer *viewer, GraphicsWindowWX *window)
{
    Detach();
    viewer_ = viewer;
    window_ = window;
    if (window_) window_->ref();
}

// Forget comes before unref because others may hold references too: the window can outlive this
// call and must no longer reach the canvas. A second call finds window_ null and changes nothing.
void ModelView::Detach()
{
    viewer_ = nullptr;
    if (window_) {
        window_->Forget();
        window_->unref();
        window_ = nullptr;
    }
}

bool ModelView::Realise()
{
    if (realised_) return true;
    if (!IsShownOnScreen()) return false;
    if (!context_) context_ = std::make_unique<wxGLContext>(this);
    realised_ = context_->IsOK() && SetCurrent(*context_);
    if (realised_) ReadRefreshRate();
    return realised_;
}

// realised_ is tested first, as context_ is null until Realise has created it.
bool ModelView::MakeCurrent() { return realised_ && IsShownOnScreen() && SetCurrent(*context_); }

void ModelView::ReadRefreshRate()
{
    // Tested first so that a canvas realised during a job also starts at the busy rate.
    if (busy_) {
        pacer_.SetRate(kBusyHertz);
        return;
    }
    const int display = wxDisplay::GetFromWindow(this);
    pacer_.SetRate(display == wxNOT_FOUND ? 0 : wxDisplay(static_cast<unsigned>(display)).GetCurrentMode().refresh);
}

// Going busy leaves the due moment alone, so the 100 ms spacing starts after the next frame. On
// the way back, the clock's epoch is passed as the frame time, which puts the due moment one
// period after the epoch, long past, so the next Wait gives zero.
void ModelView::SetBusy(bool busy)
{
    if (busy == busy_) return;
    busy_ = busy;
    ReadRefreshRate();
    // Back to the display's rate: the next frame is due now, not a slow
    // period after the last one.
    if (!busy_) pacer_.Rendered(FramePacer::Clock::time_point{});
}

bool ModelView::RenderIdleFrame()
{
    if (!realised_ || !IsShownOnScreen()) return false;
    FramePacer::Clock::duration wait = pacer_.Wait(FramePacer::Clock::now());
    const bool due = wait == FramePacer::Clock::duration::zero();
    if (due) {
        // frames_ grows only in SwapFrame, so an unchanged count means that no swap took place,
        // with or without a viewer.
        const long before = frames_;
        RenderFrame();
        // A frame that could not be made still waits its turn: no tight loop.
        if (frames_ == before) pacer_.Rendered(FramePacer::Clock::now());
        wait = pacer_.Wait(FramePacer::Clock::now());
    }
    // A running timer is left alone even if a requested frame has moved the due moment. At 10 Hz,
    // with a frame at 0 ms and a requested one at 30, the wake-up at 100 finds the next due at 130
    // and arms another 30 ms.
    if (!wake_.IsRunning()) {
        // Whole milliseconds, rounded up: the wake-up never comes early.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        wake_.StartOnce(static_cast<int>(std::max<long long>(ms, 1)));
    }
    return due;
}

void ModelView::RenderFrame()
{
    if (!MakeCurrent()) return;
    if (viewer_ && window_) {
        // The viewer clears, draws and swaps through the graphics window.
        viewer_->frame();
        return;
    }
    const wxSize size = GetClientSize() * GetContentScaleFactor();
    glViewport(0, 0, size.GetWidth(), size.GetHeight());
    glClearColor(kClear[0], kClear[1], kClear[2], 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    SwapFrame();
}

void ModelView::ReadCentrePixel()
{
    const wxSize size = GetClientSize() * GetContentScaleFactor();
    if (size.GetWidth() <= 0 || size.GetHeight() <= 0) return;
    unsigned char rgba[4] = {0, 0, 0, 0};
    glReadBuffer(GL_BACK);
    glReadPixels(size.GetWidth() / 2, size.GetHeight() / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    lastPixel_ = wxColour(rgba[0], rgba[1], rgba[2]);
}

// Both the viewer's frames and the plain clear end here, with the context current. The pixel is
// read first because the swap leaves the back buffer undefined, and the time is taken after the
// swap.
void ModelView::SwapFrame()
{
    ReadCentrePixel();
    SwapBuffers();
    ++frames_;
    pacer_.Rendered(FramePacer::Clock::now());
}

void ModelView::OnPaint(wxPaintEvent &)
{
    // Frames come from the main window; a paint only validates the window.
    wxPaintDC dc(this);
}

void ModelView::OnSize(wxSizeEvent &event)
{
    event.Skip();
    const wxSize size = GetClientSize();
    // A zero size must not reach the viewer: resized scales the cameras by new size over old, so
    // the next resize would divide by zero.
    if (!window_ || size.x <= 0 || size.y <= 0) return;
    window_->getEventQueue()->windowResize(0, 0, size.x, size.y);
    window_->resized(0, 0, size.x, size.y);
    // Deferred until the size event has been handled; the canvas may be hidden by then, so
    // visibility is tested at that point.
    CallAfter([this] {
        if (IsShownOnScreen()) RequestMainRender();
    });
}

// Button numbers follow OSG, where 1 is left, 2 middle and 3 right, so the 2 sent by OnRightDown
// reaches the viewer as the middle button.
void ModelView::ForwardButton(const wxMouseEvent &event, int button, bool press)
{
    if (!window_) return;
    osgGA::EventQueue *queue = window_->getEventQueue();
    const float x = static_cast<float>(event.GetX()), y = static_cast<float>(event.GetY());
    if (press)
        queue->mouseButtonPress(x, y, button);
    else
        queue->mouseButtonRelease(x, y, button);
    RequestMainRender();
}

// Picking modes 15 and 16 only take the focus and note leftPress_; lastPress_ and the capture are
// left alone. Modes 2, 3 and 13 go on to capture the mouse without telling the viewer, and the
// other modes forward the press as well.
void ModelView::OnLeftDown(wxMouseEvent &event)
{
    SetFocus();
    leftPress_ = event.GetPosition();
    if (DistancePicking(toolMode)) return;
    lastPress_ = event.GetPosition();
    if (!PolygonSelecting(toolMode) && toolMode != 2) ForwardButton(event, 1, true);
    // The rectangle starts as the press itself.
    if (toolMode == 2) {
        // The rectangle's y runs upwards from the lower edge: in a canvas 600 high, a press at y
        // 100 is passed as 500.
        const int h = GetClientSize().y;
        DrawMainSelectionRectangle(leftPress_.x, h - leftPress_.y, leftPress_.x, h - leftPress_.y);
    }
    // Capture brings in the release even outside the canvas. Captures nest, so a second button
    // pressed meanwhile must not add another.
    if (!HasCapture()) CaptureMouse();
    event.Skip();
}

void ModelView::OnRightDown(wxMouseEvent &event)
{
    if (DistancePicking(toolMode)) return;
    lastPress_ = event.GetPosition();
    ForwardButton(event, 2, true);
    if (!HasCapture()) CaptureMouse();
    event.Skip();
}

void ModelView::OnMouseWheel(wxMouseEvent &event)
{
    if (PolygonSelecting(toolMode) || DistancePicking(toolMode)) return;
    // The rotation's sign decides: away from the user is SCROLL_DOWN (closer
    // to the scene), towards the user SCROLL_UP; no rotation, no step.
    const int rotation = event.GetWheelRotation();
    if (rotation == 0 || !window_) return;
    if (event.GetWheelAxis() != wxMOUSE_WHEEL_VERTICAL) return;
    // One event queues one step whatever its size, so rotations of 30 and 240 zoom alike.
    window_->getEventQueue()->mouseScroll(rotation > 0 ? osgGA::GUIEventAdapter::SCROLL_DOWN
                                                       : osgGA::GUIEventAdapter::SCROLL_UP);
    RequestMainRender();
}
