#include "view/canvas/canvas_host.h"

#include <GL/gl.h>

#include <wx/dcclient.h>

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
    : wxGLCanvas(parent, CanvasAttributes(), id, wxDefaultPosition, wxDefaultSize, 0, name)
{
    Bind(wxEVT_PAINT, &CanvasHost::OnPaint, this);
    // The frame covers every pixel: no background erasing.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
}

CanvasHost::~CanvasHost() = default;

bool CanvasHost::Realise()
{
    if (realised_) return true;
    if (!IsShownOnScreen()) return false;
    if (!context_) context_ = std::make_unique<wxGLContext>(this);
    realised_ = context_->IsOK() && SetCurrent(*context_);
    return realised_;
}

void CanvasHost::RenderFrame()
{
    if (!realised_ || !IsShownOnScreen() || !SetCurrent(*context_)) return;
    const wxSize size = GetClientSize() * GetContentScaleFactor();
    glViewport(0, 0, size.GetWidth(), size.GetHeight());
    glClearColor(kClear[0], kClear[1], kClear[2], 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (size.GetWidth() > 0 && size.GetHeight() > 0) {
        unsigned char rgba[4] = {0, 0, 0, 0};
        glReadBuffer(GL_BACK);
        glReadPixels(size.GetWidth() / 2, size.GetHeight() / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        lastPixel_ = wxColour(rgba[0], rgba[1], rgba[2]);
    }
    SwapBuffers();
    ++frames_;
}

void CanvasHost::OnPaint(wxPaintEvent &)
{
    // Frames come from the main window; a paint only validates the window.
    wxPaintDC dc(this);
}
