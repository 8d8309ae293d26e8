// The GL canvas of the model page. It hosts the scene viewer through
// GraphicsWindowWX: the canvas draws nothing itself, turns the toolkit's
// mouse events into the viewer's events and asks the main window for a
// frame after each. Frames are rendered on request (the main window's idle
// handler and render requests), never from paint events; until a viewer is
// attached a frame is the clear colour alone. The idle loop renders
// continuously, at most at the display's refresh rate: between frames the
// loop sleeps until a timer wakes it for the next one.
#pragma once

#include <memory>

#include <wx/glcanvas.h>
#include <wx/timer.h>

#include "view/canvas/frame_pacer.h"

class GraphicsWindowWX;
namespace osgViewer {
class Viewer;
}

class ModelView : public wxGLCanvas {
public:
    ModelView(wxWindow *parent, wxWindowID id, const wxString &name);
    ~ModelView() override;

    // Creates the GL context once the canvas is on screen; true when the
    // canvas can render (now or from before).
    bool Realise();
    bool IsRealised() const { return realised_; }
    // Makes the canvas's context current; false before it is realised.
    bool MakeCurrent();
    // Renders one frame when the canvas is shown on screen.
    void RenderFrame();
    // The idle loop's frame: rendered when the canvas is shown on screen and
    // the frame is due; otherwise a wake-up is set for the moment it falls
    // due (none while the canvas is hidden). True when a frame was rendered.
    bool RenderIdleFrame();
    double FrameRate() const { return pacer_.Rate(); }
    // While a job runs, the view's content changes only on its notices and
    // the user's input, which render at once: the idle loop then draws at
    // `kBusyHertz` only, leaving the processors to the job.
    static constexpr double kBusyHertz = 10.0;
    void SetBusy(bool busy);

    // The centre pixel of the last frame, read from the back buffer before
    // the swap, and the number of frames rendered.
    wxColour LastFramePixel() const { return lastPixel_; }
    long FrameCount() const { return frames_; }

    // The viewer that renders the frames and the graphics window it draws
    // through (the canvas holds a reference to the window; the viewer belongs
    // to the main window).
    void Attach(osgViewer::Viewer *viewer, GraphicsWindowWX *window);
    void Detach();
    GraphicsWindowWX *GetGraphicsWindow() const { return window_; }

    // The swap of a viewer frame: reads the centre pixel, swaps, counts.
    void SwapFrame();

    // Current tool mode (1: select; 15 and 16: distance picking).
    int toolMode = 1;
    int previousToolMode = 1;

private:
    void OnPaint(wxPaintEvent &event);
    void OnSize(wxSizeEvent &event);
    void OnLeftDown(wxMouseEvent &event);
    void OnLeftUp(wxMouseEvent &event);
    void OnRightDown(wxMouseEvent &event);
    void OnRightUp(wxMouseEvent &event);
    void OnMotion(wxMouseEvent &event);
    void OnMouseWheel(wxMouseEvent &event);
    void ReadRefreshRate();
    void ReadCentrePixel();
    // Queues a button event for the viewer and asks for a frame.
    void ForwardButton(const wxMouseEvent &event, int button, bool press);

    FramePacer pacer_;
    wxTimer wake_;
    std::unique_ptr<wxGLContext> context_;
    bool realised_ = false;
    wxColour lastPixel_;
    long frames_ = 0;
    bool busy_ = false;
    osgViewer::Viewer *viewer_ = nullptr;
    GraphicsWindowWX *window_ = nullptr;  // counted reference
    wxPoint leftPress_, lastPress_;
};
