// The dark theme of the main window's ribbon, docking area and notebooks:
// the configured art providers and the docking area's own sash drawing.
#pragma once

#include "shell/art/dockart_vexa.h"

class wxAuiNotebook;
class wxRibbonArtProvider;
class wxWindow;

// A new ribbon art provider in the program's colours and font; the caller
// owns it (the ribbon bar takes it over).
wxRibbonArtProvider *CreateRibbonArt();

// Gives a notebook new tab art in the program's colours and font and a tab bar
// 34 DIP high.
void ThemeNotebook(wxAuiNotebook *notebook);

namespace VexaTheme {

// Dock art of the docking area: sashes drawn as a thin centre line with a
// short grip, both brighter while the pointer is over the sash.
class PanelDockArt : public wxAuiVexaDockArt {
public:
    PanelDockArt() = default;
    PanelDockArt(const PanelDockArt &) = default;

    wxAuiDockArt *Clone() override;
    void DrawSash(wxDC &dc, wxWindow *window, int orientation, const wxRect &rect) override;
};

// A new PanelDockArt configured for the docking area `window`; the window's
// mouse-enter and mouse-leave events repaint it so hover states follow the
// pointer. The caller owns the art (the manager takes it over).
PanelDockArt *CreateDockArt(wxWindow *window);

}  // namespace VexaTheme

namespace varelto::frame_theme {

// Colours of the docking area's chrome.
inline constexpr unsigned char kPaneBorder[3] = {57, 67, 80};
inline constexpr unsigned char kSashLine[3] = {57, 67, 80};
inline constexpr unsigned char kSashLineHover[3] = {104, 120, 142};
inline constexpr unsigned char kSashGrip[3] = {80, 94, 112};
inline constexpr unsigned char kSashGripHover[3] = {152, 168, 187};

}  // namespace varelto::frame_theme
