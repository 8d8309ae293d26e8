// Ribbon pieces of the dark theme.
#pragma once

#include <wx/bitmap.h>
#include <wx/ribbon/panel.h>

// A tool-less ribbon panel that fills the rest of a page and shows the
// program's logo at its right edge.
class wxRibbonFlag : public wxRibbonPanel {
public:
    wxRibbonFlag(wxWindow *parent, wxWindowID id = wxID_ANY, const wxString &label = wxEmptyString,
                 const wxBitmap &minimisedIcon = wxNullBitmap, const wxPoint &pos = wxDefaultPosition,
                 const wxSize &size = wxDefaultSize, long style = wxRIBBON_PANEL_STRETCH);
    ~wxRibbonFlag() override;

    bool Layout() override;

    // Draws the panel as it paints itself, with this size.
    void Render(wxDC &dc, const wxSize &size, bool minimised);
    // Where the logo goes in a client area of this size; the logo's own size.
    static wxPoint LogoPosition(const wxSize &client, const wxSize &logo);
    const wxBitmap &Logo() const { return logo_; }

private:
    void OnEraseBackground(wxEraseEvent &) {}
    void OnPaint(wxPaintEvent &);

    wxBitmap logo_;

    wxDECLARE_EVENT_TABLE();
};
