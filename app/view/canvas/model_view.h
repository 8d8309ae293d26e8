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
#include <vector>

#include <wx/cursor.h>
#include <wx/glcanvas.h>
#include <wx/timer.h>

#include "dialogs/dom_edit_geometry.h"
#include "view/canvas/frame_pacer.h"
#include "view/measure/distance_pick.h"
#include "view/picking/scene_point.h"
#include "view/selection/selection_outline.h"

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

    // ---- Tools (view/tools/model_view_tools.cpp) ----------------------------
    // The tool mode (view/tools/tool_modes.h; 1 select) and the one before.
    int toolMode = 1;
    int previousToolMode = 1;
    // The vertices a tool collected so far: scene points in the drawing
    // tools, window points (origin lower left) in the region tools.
    std::vector<ScenePoint> toolVertices;
    // The last region a region tool handed to the main window (map
    // coordinates): a DOM edit's or the elevation request's.
    std::vector<GroundPoint> handedRegion;

    // Enters a mode: refused in the spectral view unless it allows it; the
    // tool palette follows, the cursor changes, the vertices are emptied.
    void SetToolMode(int mode);
    // Modes 1, 2 and 3 without the spectral view's test.
    void SetSelectMode();
    void SetRectangleSelectMode();
    void SetPolygonSelectMode();
    // Leaves the picking modes 15 and 16.
    void EndPicking();
    // Completes a profile line (mode 16).
    void FinishLinePick();
    // The region tool's window points on the map (view/tools/region_points.h),
    // empty below 3 points.
    std::vector<GroundPoint> MapPointsOfVertices() const;

    // ---- Selection (view/selection/model_view_selection.cpp) ----------------
    // The outline of the last outline selection and its camera transform.
    SelectionOutline selectionOutline;
    // Selects what the shown layers hold inside the outline in
    // `toolVertices` (window points): the textured model, else the TIN, else
    // the dense points, else the tie points.
    void SelectInsideOutline();
    // Inverts an outline selection (tool palette's "Reverse", 'v').
    void InvertSelection();
    // Deletes the selection after the user's confirmation (Delete, "Del");
    // refused while a job holds the project.
    void DeleteSelection(wxCommandEvent &event);
    // ---- Distance measuring and profile lines (view/measure/) ---------------
    // The picked vertices of modes 15 and 16, the prompt the heads-up overlay
    // shows, and the sources a profile line picks on (bit 0 dense points,
    // bit 1 DSM).
    std::vector<DistancePick> pickedVertices;
    wxString prompt;
    int linePickSources = 0;
    // Mode 15 with the camera standing still (refused without a project,
    // while a job runs and in the spectral view).
    void BeginDistanceMeasure();
    // Mode 16 over the chosen sources.
    void BeginLinePick(int sources);
    // The point under window position (x, y) (origin upper left); false when
    // nothing usable is there.
    bool PickDistance(double x, double y, DistancePick &out);
    // A click of modes 15 and 16 at window position (x, y).
    void OnDistanceClick(int x, int y);
    // Backspace of mode 16: the last vertex goes.
    void DropLastLinePick();
    // The heads-up overlay of modes 15 and 16, rebuilt when something
    // changed; called before every frame.
    void UpdateHud();
    // The profile line's rubber band to the mouse (window pixels).
    void UpdateRubberBand(const wxPoint &mouse);
    void MarkHudDirty();
    // The overlay's scene graph and the detached manipulator
    // (view/measure/hud_state.h); null until the first pick mode.
    struct HudState;
    HudState *Hud() const { return hud_.get(); }

    // Handlers, public for the tests that drive them as the toolkit does.
    void OnChar(wxKeyEvent &event);
    void OnLeftUp(wxMouseEvent &event);
    void OnRightUp(wxMouseEvent &event);
    void OnMotion(wxMouseEvent &event);
    void OnMenuFinish(wxCommandEvent &event);
    void OnMenuBack(wxCommandEvent &event);
    void OnMenuCancel(wxCommandEvent &event);
    void OnMenuClosing(wxCommandEvent &event);
    void OnMenuEdit(wxCommandEvent &event);
    void OnMenuEditPile(wxCommandEvent &event);

    // The context menu's identifiers.
    static const int ID_MENUITEM_FINISH, ID_MENUITEM_CLOSING, ID_MENUITEM_BACK, ID_MENUITEM_CANCEL,
        ID_MENUITEM_EDIT, ID_MENUITEM_EDITPILE, ID_MENUITEM_DELETE;
    // How many context menus the view popped up.
    int MenusShown() const { return menusShown_; }

private:
    void OnPaint(wxPaintEvent &event);
    void OnSize(wxSizeEvent &event);
    void OnLeftDown(wxMouseEvent &event);
    void OnRightDown(wxMouseEvent &event);
    void OnMouseWheel(wxMouseEvent &event);
    void BindTools();
    void LoadToolCursors();
    void ApplyModeCursor(int mode);
    // Modes 1 to 3 and the tool-ending steps: picking left, palette, mode, cursor, vertices.
    void EnterMode(int mode);
    // Ends any tool back into select mode (the tail of Finish and Closing).
    void EndTool();
    void ReadRefreshRate();
    void ReadCentrePixel();
    // Queues a button event for the viewer and asks for a frame.
    void ForwardButton(const wxMouseEvent &event, int button, bool press);
    // "Edit profile" and "Delete" for the selected profile.
    void ShowProfileMenu(wxMouseEvent &event);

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
    wxCursor lineCursor_, rectCursor_, polyCursor_, loftCursor_;
    int menusShown_ = 0;
    std::shared_ptr<HudState> hud_;
    HudState &HudData();
};
