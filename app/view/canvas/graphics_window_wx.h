// Lets the scene viewer draw through the model view's canvas and its GL
// context: realising, making current and swapping go to the canvas.
#pragma once

#include <osgViewer/GraphicsWindow>
#include <wx/cursor.h>

class ModelView;

class GraphicsWindowWX : public osgViewer::GraphicsWindow {
public:
    explicit GraphicsWindowWX(ModelView *canvas);

    bool valid() const override { return true; }
    bool realizeImplementation() override { return true; }
    bool isRealizedImplementation() const override;
    void closeImplementation() override {}
    bool makeCurrentImplementation() override;
    bool releaseContextImplementation() override { return true; }
    void swapBuffersImplementation() override;
    void grabFocus() override;
    void grabFocusIfPointerInWindow() override;
    void useCursor(bool on) override;

    // The canvas is going away: nothing is drawn through it any more.
    void Forget() { canvas_ = nullptr; }

protected:
    ~GraphicsWindowWX() override;

private:
    ModelView *canvas_;
    wxCursor savedCursor_;
};
