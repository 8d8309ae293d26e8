// The tool palette floating in the top-right corner of the 3D view: the
// view's tools as a grid of owner-drawn icon buttons with tooltips, the
// active tool highlighted. A click runs a command of the main window.
#pragma once

#include <functional>
#include <vector>

#include <wx/bitmap.h>
#include <wx/panel.h>

class ModelToolPanel : public wxPanel {
public:
    ModelToolPanel(wxWindow *parent, wxWindowID id, const wxPoint &pos = wxDefaultPosition,
                   const wxSize &size = wxDefaultSize, long style = 0, const wxString &name = "ID_PANEL11");

    struct ToolButton {
        wxString tooltip;
        wxBitmap icon;
        std::function<void()> command;
    };

    // The normal or the spectral set.
    void RebuildButtons(bool spectral);
    // Whether the project has content (adds the display-mode button).
    void SetProjectState(bool hasContent);
    // Highlights the button of a tool mode.
    void SetActiveTool(int mode);
    // Places the buttons (2 columns, 4 in a view under 280 DIP high) and the
    // panel in the view's top-right corner.
    void LayoutButtons();
    // Where the display-mode menu opens: below the display button, else the
    // panel's lower-left corner.
    wxPoint GetMenuAnchor() const;

    const std::vector<ToolButton> &Buttons() const { return buttons_; }
    const std::vector<wxRect> &Rects() const { return rects_; }
    int Active() const { return active_; }
    int Columns() const { return columns_; }

private:
    void OnPaint(wxPaintEvent &event);
    void OnLeftDown(wxMouseEvent &event);
    void OnLeftUp(wxMouseEvent &event);
    void OnMotion(wxMouseEvent &event);
    int ButtonAt(const wxPoint &p) const;

    std::vector<ToolButton> buttons_;
    std::vector<wxRect> rects_;
    int hover_ = -1;
    int pressed_ = -1;
    int active_ = -1;
    int columns_ = 2;
    bool hasContent_ = true;
    bool spectral_ = false;
    bool native_ = false;
};

// The drawn icon of the point-size buttons: three dots growing (enlarge) or
// shrinking, with a plus or minus sign; white transparent.
wxBitmap CreatePointSizeIcon(bool enlarge);

// The button of a tool mode in a set; -1 for none.
int PaletteButtonOfMode(int mode, bool spectral);
