// The GL canvas of the model page. Frames are rendered on request from the
// main window (its idle handler and render requests), never from paint
// events; until a scene is attached a frame is the clear colour alone.
#pragma once

#include <memory>

#include <wx/glcanvas.h>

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

    // The centre pixel of the last frame, read from the back buffer before
    // the swap, and the number of frames rendered.
    wxColour LastFramePixel() const { return lastPixel_; }
    long FrameCount() const { return frames_; }

private:
    void OnPaint(wxPaintEvent &event);

    std::unique_ptr<wxGLContext> context_;
    bool realised_ = false;
    wxColour lastPixel_;
    long frames_ = 0;
};
