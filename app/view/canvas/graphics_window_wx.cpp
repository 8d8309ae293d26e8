/*
 * Passes the scene viewer's window calls on to a ModelView and gives the viewer a graphics context
 * with its own state and context ID. Outside the constructor, each use of the canvas tests canvas_
 * first, because Forget clears it and a counted reference can keep this object alive after the
 * canvas is gone.
 */
#include "view/canvas/graphics_window_wx.h"

#include <wx/image.h>
#include <wx/utils.h>
#include <wx/window.h>

#include "view/canvas/model_view.h"

GraphicsWindowWX::GraphicsWindowWX(ModelView *canvas) : canvas_(canvas), savedCursor_(wxCURSOR_ARROW)
{
    _traits = new osg::GraphicsContext::Traits;
    const wxPoint pos = canvas->GetPosition();
    const wxSize size = canvas->GetSize();
    _traits->x = pos.x;
    _traits->y = pos.y;
    _traits->width = size.x;
    _traits->height = size.y;
    setState(new osg::State);
    getState()->setGraphicsContext(this);
    if (_traits->sharedContext.valid() && _traits->sharedContext->getState()) {
        getState()->setContextID(_traits->sharedContext->getState()->getContextID());
        incrementContextIDUsageCount(getState()->getContextID());
    } else {
        // createNewContextID counts the first use itself, so only the shared branch raises the
        // count.
        getState()->setContextID(osg::GraphicsContext::createNewContextID());
    }
}

GraphicsWindowWX::~GraphicsWindowWX() = default;

bool GraphicsWindowWX::isRealizedImplementation() const { return canvas_ && canvas_->IsShownOnScreen(); }

bool GraphicsWindowWX::makeCurrentImplementation() { return canvas_ && canvas_->MakeCurrent(); }

void GraphicsWindowWX::swapBuffersImplementation()
{
    if (canvas_) canvas_->SwapFrame();
}

void GraphicsWindowWX::grabFocus()
{
    if (canvas_) canvas_->SetFocus();
}

void GraphicsWindowWX::grabFocusIfPointerInWindow()
{
    // Both calls use screen coordinates. A window lying over the canvas is found in its place, and
    // the focus then stays where it is.
    if (canvas_ && wxFindWindowAtPoint(wxGetMousePosition()) == canvas_) canvas_->SetFocus();
}

void GraphicsWindowWX::useCursor(bool on)
{
    if (!canvas_) return;
    if (on) {
        canvas_->SetCursor(savedCursor_);
        return;
    }
    savedCursor_ = canvas_->GetCursor();
    // A new image is black and black is made the mask colour, so its one pixel is transparent and
    // the pointer vanishes.
    wxImage blank(1, 1);
    blank.SetMaskColour(0, 0, 0);
    canvas_->SetCursor(wxCursor(blank));
}
