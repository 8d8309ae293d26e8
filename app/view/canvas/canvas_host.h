// The GL canvas of the model page. Frames are rendered on request from the
// main window (its idle handler and render requests), never from paint
// events; until a scene is attached a frame is the clear colour alone.
// The idle loop renders continuously, at most at the display's refresh rate:
// between frames the loop sleeps until a timer wakes it for the next one.
#pragma once

#include <memory>

#include <wx/glcanvas.h>
#include <wx/timer.h>

#include "view/canvas/frame_pacer.h"

class CanvasHost : public wxGLCanvas {
public:
    CanvasHost(wxWindow *parent, wxWindowID id, const wxString &name);
    ~CanvasHost() override;

    // Creates the GL context once the canvas is on screen; true when the
    // canvas can render (now or from before).
    bool Realise();
    bool IsRealised() const { return realised_; }
    // Renders one frame when the canvas is shown on screen.
    void RenderFrame();
    // The idle loop's frame: rendered when the canvas is shown on screen and
    // the frame is due; otherwise a wake-up is set for the moment it falls
    // due (none while the canvas is hidden). True when a frame was rendered.
    bool RenderIdleFrame();
    // The rate the idle loop keeps to: the display's refresh rate, 60 Hz
    // when it reports none.
    double FrameRate() const { return pacer_.Rate(); }

    // The centre pixel of the last frame, read from the back buffer before
    // the swap, and the number of frames rendered.
    wxColour LastFramePixel() const { return lastPixel_; }
    long FrameCount() const { return frames_; }

private:
    void OnPaint(wxPaintEvent &event);
    // Asks the display the canvas is on for its refresh rate.
    void ReadRefreshRate();

    FramePacer pacer_;
    wxTimer wake_;

    std::unique_ptr<wxGLContext> context_;
    bool realised_ = false;
    wxColour lastPixel_;
    long frames_ = 0;
};
