/*
 * Builds the art providers that give the ribbon, the notebooks and the docking area one dark look,
 * drawing on the shared palette and theme font. Each function creates a new provider, sets it up
 * completely and then returns it or hands it to its notebook, so no state is kept here between
 * calls. The docking area also gets its own sash drawing, which works out the hover state afresh
 * at each paint. That depends on the mouse handlers CreateDockArt binds to the window: without a
 * repaint on enter and leave, a sash would keep its old brightness.
 */
#include "frame/theme/frame_theme.h"

#include <algorithm>

#include <wx/aui/auibook.h>
#include <wx/dc.h>
#include <wx/ribbon/art.h>
#include <wx/window.h>

#include "shell/art/art_vexa.h"
#include "shell/palette.h"

namespace {

using varelto::palette::Rgb;

// The parameter is a reference to an array of exactly three bytes, so a colour of another length
// does not compile.
wxColour Colour(const unsigned char (&rgb)[3])
{
    return wxColour(rgb[0], rgb[1], rgb[2]);
}

constexpr Rgb kRibbonSeparator{49, 58, 70};
constexpr Rgb kRibbonMutedText{128, 139, 155};

}  // namespace

wxRibbonArtProvider *CreateRibbonArt()
{
    namespace p = varelto::palette;
    auto *art = new wxRibbonVexaArtProvider(true);
    const wxColour background = p::kBackground.colour();
    // Both ends of each gradient get the same colour, which makes the fill flat. Setting just one
    // of a pair would leave a visible blend with the provider's former colour.
    for (int setting : {wxRIBBON_ART_PAGE_BACKGROUND_COLOUR, wxRIBBON_ART_PAGE_BACKGROUND_GRADIENT_COLOUR,
                        wxRIBBON_ART_PAGE_BACKGROUND_TOP_COLOUR, wxRIBBON_ART_PAGE_BACKGROUND_TOP_GRADIENT_COLOUR,
                        wxRIBBON_ART_TAB_CTRL_BACKGROUND_COLOUR, wxRIBBON_ART_TAB_CTRL_BACKGROUND_GRADIENT_COLOUR})
        art->SetColour(setting, background);
    const wxColour accent = p::kActive.colour();
    for (int setting :
         {wxRIBBON_ART_TAB_ACTIVE_BACKGROUND_COLOUR, wxRIBBON_ART_TAB_ACTIVE_BACKGROUND_GRADIENT_COLOUR,
          wxRIBBON_ART_BUTTON_BAR_ACTIVE_BACKGROUND_COLOUR, wxRIBBON_ART_BUTTON_BAR_ACTIVE_BACKGROUND_GRADIENT_COLOUR,
          wxRIBBON_ART_BUTTON_BAR_ACTIVE_BACKGROUND_TOP_COLOUR,
          wxRIBBON_ART_BUTTON_BAR_ACTIVE_BACKGROUND_TOP_GRADIENT_COLOUR, wxRIBBON_ART_BUTTON_BAR_HOVER_BACKGROUND_COLOUR,
          wxRIBBON_ART_BUTTON_BAR_HOVER_BACKGROUND_GRADIENT_COLOUR, wxRIBBON_ART_BUTTON_BAR_HOVER_BACKGROUND_TOP_COLOUR,
          wxRIBBON_ART_BUTTON_BAR_HOVER_BACKGROUND_TOP_GRADIENT_COLOUR})
        art->SetColour(setting, accent);
    for (int setting : {wxRIBBON_ART_TAB_LABEL_COLOUR, wxRIBBON_ART_BUTTON_BAR_LABEL_COLOUR})
        art->SetColour(setting, p::kText.colour());
    art->SetColour(wxRIBBON_ART_BUTTON_BAR_LABEL_DISABLED_COLOUR, kRibbonMutedText.colour());
    for (int setting :
         {wxRIBBON_ART_PAGE_BORDER_COLOUR, wxRIBBON_ART_PANEL_BORDER_COLOUR, wxRIBBON_ART_PANEL_BORDER_GRADIENT_COLOUR})
        art->SetColour(setting, kRibbonSeparator.colour());
    // The panels' label band, plain or under the pointer: the field colour.
    for (int setting : {wxRIBBON_ART_PANEL_LABEL_BACKGROUND_COLOUR, wxRIBBON_ART_PANEL_LABEL_BACKGROUND_GRADIENT_COLOUR,
                        wxRIBBON_ART_PANEL_HOVER_LABEL_BACKGROUND_COLOUR,
                        wxRIBBON_ART_PANEL_HOVER_LABEL_BACKGROUND_GRADIENT_COLOUR})
        art->SetColour(setting, p::kField.colour());
    for (int setting : {wxRIBBON_ART_PANEL_LABEL_COLOUR, wxRIBBON_ART_PANEL_HOVER_LABEL_COLOUR})
        art->SetColour(setting, p::kText.colour());
    for (int setting : {wxRIBBON_ART_BUTTON_BAR_HOVER_BORDER_COLOUR, wxRIBBON_ART_BUTTON_BAR_ACTIVE_BORDER_COLOUR})
        art->SetColour(setting, p::kAccent.colour());
    for (int setting : {wxRIBBON_ART_TAB_LABEL_FONT, wxRIBBON_ART_BUTTON_BAR_LABEL_FONT})
        art->SetFont(setting, p::ThemeFont());
    return art;
}

void ThemeNotebook(wxAuiNotebook *notebook)
{
    namespace p = varelto::palette;
    auto *art = new VexaTabArtProvider();
    art->SetColour(p::kBackground.colour());
    art->SetActiveColour(p::kActive.colour());
    art->SetTextColour(p::kText.colour());
    art->SetActiveTextColour(p::kText.colour());
    const wxFont font = p::ThemeFont();
    // Normal, selected and measuring fonts must agree: tab widths come from the measuring font, so
    // a different one would cut labels or leave gaps.
    art->SetNormalFont(font);
    art->SetSelectedFont(font);
    art->SetMeasuringFont(font);
    // The notebook owns the art from here on and deletes it, so each notebook needs its own
    // provider.
    notebook->SetArtProvider(art);
    notebook->SetForegroundColour(p::kText.colour());
    notebook->SetTabCtrlHeight(notebook->FromDIP(34));
}

namespace VexaTheme {

// Copies the whole derived object, so a clone keeps this class's sash drawing along with the
// colours and metrics already set.
wxAuiDockArt *PanelDockArt::Clone()
{
    return new PanelDockArt(*this);
}

// The direction comes from the shape of the rectangle, not from the orientation argument; a square
// counts as horizontal. For a sash 800 wide and 6 high at (0, 100), the line runs at y = 103 and,
// at a scale of 1, the grip spans x = 388 to 412.
void PanelDockArt::DrawSash(wxDC &dc, wxWindow *window, int /*orientation*/, const wxRect &rect)
{
    namespace t = varelto::frame_theme;
    const int x = rect.x, y = rect.y, w = rect.width, h = rect.height;
    bool hovered = false;
    // The mouse position is in screen coordinates and the rectangle in those of the window, hence
    // the conversion. Without a window the sash is drawn as not hovered.
    if (window) hovered = rect.Contains(window->ScreenToClient(wxGetMousePosition()));

    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(varelto::palette::kBackground.colour()));
    dc.DrawRectangle(rect);

    const bool horizontal = h <= w;
    dc.SetPen(wxPen(Colour(hovered ? t::kSashLineHover : t::kSashLine), 1));
    if (horizontal)
        dc.DrawLine(x, y + h / 2, x + w, y + h / 2);
    else
        dc.DrawLine(x + w / 2, y, x + w / 2, y + h);

    const int dip12 = window ? window->FromDIP(12) : 12;
    const int penWidth = window ? window->FromDIP(2) : 2;
    // Half the grip's length, held to half the sash so the grip cannot stick out: a sash 10 long
    // gives min(12, 5) = 5.
    const int half = std::min(dip12, std::max(w, h) / 2);
    const int cx = x + w / 2, cy = y + h / 2;
    dc.SetPen(wxPen(Colour(hovered ? t::kSashGripHover : t::kSashGrip), penWidth));
    if (horizontal)
        dc.DrawLine(cx - half, cy, cx + half, cy);
    else
        dc.DrawLine(cx, cy - half, cx, cy + half);
}

// The window must not be null, as its scaling and its events are used. Each call binds another
// pair of handlers, so call it once per window.
PanelDockArt *CreateDockArt(wxWindow *window)
{
    namespace p = varelto::palette;
    auto *art = new PanelDockArt();
    art->SetMetric(wxAUI_DOCKART_GRADIENT_TYPE, wxAUI_GRADIENT_NONE);
    art->SetMetric(wxAUI_DOCKART_CAPTION_SIZE, window->FromDIP(28));
    art->SetMetric(wxAUI_DOCKART_SASH_SIZE, window->FromDIP(6));
    art->SetMetric(wxAUI_DOCKART_PANE_BORDER_SIZE, 0);
    art->SetColour(wxAUI_DOCKART_BACKGROUND_COLOUR, p::kBackground.colour());
    art->SetColour(wxAUI_DOCKART_SASH_COLOUR, p::kBackground.colour());
    art->SetColour(wxAUI_DOCKART_BORDER_COLOUR, Colour(varelto::frame_theme::kPaneBorder));
    art->SetColour(wxAUI_DOCKART_INACTIVE_CAPTION_COLOUR, p::kField.colour());
    art->SetColour(wxAUI_DOCKART_ACTIVE_CAPTION_COLOUR, p::kActive.colour());
    art->SetColour(wxAUI_DOCKART_INACTIVE_CAPTION_TEXT_COLOUR, p::kText.colour());
    art->SetColour(wxAUI_DOCKART_ACTIVE_CAPTION_TEXT_COLOUR, p::kText.colour());
    art->SetFont(wxAUI_DOCKART_CAPTION_FONT, p::ThemeFont());

    // The sashes lie in the window's own area between its panes, so moving between a pane and a
    // sash enters or leaves the window. Skip lets other handlers see the event too.
    const auto repaint = [window](wxMouseEvent &event) {
        window->Refresh(false);
        event.Skip();
    };
    window->Bind(wxEVT_ENTER_WINDOW, repaint);
    window->Bind(wxEVT_LEAVE_WINDOW, repaint);
    return art;
}

}  // namespace VexaTheme
