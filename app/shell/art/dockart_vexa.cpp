/*
 * Draws the chrome of a wxAUI docking layout from stored metrics, colours, pens, brushes and one
 * font. The constructor derives a dark set by inverting light greys and the system highlight
 * colours, and the setters replace single values. The drawing methods read that state at each
 * call, so a changed setting shows at the next paint. The button glyphs are the exception: they
 * are bitmaps tinted beforehand, so RebuildButtonBitmaps has to follow a change of caption text
 * colour, which the constructor and SetColour see to.
 */
#include "shell/art/dockart_vexa.h"

#include <wx/aui/auibook.h>
#include <wx/dc.h>
#include <wx/settings.h>

#include "shell/art/art_vexa.h"

namespace {

// Each glyph table here has 32 bytes, two for each of 16 rows, to match the 16 x 16 size given in
// RebuildButtonBitmaps. A table of another size needs those calls changed with it.
const unsigned char kCloseBits[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xcf, 0xf3, 0x9f,
                                    0xf9, 0x3f, 0xfc, 0x7f, 0xfe, 0x3f, 0xfc, 0x9f, 0xf9, 0xcf, 0xf3,
                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const unsigned char kMaximizeBits[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x07, 0xf0, 0xf7, 0xf7, 0x07,
                                       0xf0, 0xf7, 0xf7, 0xf7, 0xf7, 0xf7, 0xf7, 0xf7, 0xf7, 0xf7, 0xf7,
                                       0xf7, 0xf7, 0x07, 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const unsigned char kRestoreBits[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f, 0xf0, 0x1f, 0xf0, 0xdf,
                                      0xf7, 0x07, 0xf4, 0x07, 0xf4, 0xf7, 0xf5, 0xf7, 0xf1, 0xf7, 0xfd,
                                      0xf7, 0xfd, 0x07, 0xfc, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const unsigned char kPinBits[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f, 0xfc, 0xdf, 0xfc, 0xdf,
                                  0xfc, 0xdf, 0xfc, 0xdf, 0xfc, 0xdf, 0xfc, 0x0f, 0xf8, 0x7f, 0xff,
                                  0x7f, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Leaves alpha out, so the result is opaque. Grey 192 becomes 63.
wxColour Inverse(const wxColour &c)
{
    return wxColour(255 - c.Red(), 255 - c.Green(), 255 - c.Blue());
}

// Lightens the colour, by more when all three channels are below 128. (0, 120, 215) is not dark by
// this test, as its blue is 215, and gets 120 rather than 160.
wxColour Contrast(const wxColour &c)
{
    const bool dark = c.Red() < 128 && c.Green() < 128 && c.Blue() < 128;
    return c.ChangeLightness(dark ? 160 : 120);
}

}  // namespace

// Reads the system colours once, so a later change of desktop theme reaches this object only
// through SetColour.
wxAuiVexaDockArt::wxAuiVexaDockArt()
{
    const wxColour base(192, 192, 192);
    const wxColour highlight = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
    activeCaption_ = Inverse(highlight);
    activeCaptionGradient_ = Inverse(Contrast(highlight));
    activeCaptionText_ = Inverse(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT));
    // Darkening comes before inversion, so a lower percentage ends up lighter: 85 gives 163 and
    // then 92, while 97 gives 186 and then 69.
    inactiveCaption_ = Inverse(base.ChangeLightness(85));
    inactiveCaptionGradient_ = Inverse(base.ChangeLightness(97));
    inactiveCaptionText_ = *wxWHITE;
    borderPen_ = wxPen(Inverse(base.ChangeLightness(75)), 1);
    sashBrush_ = backgroundBrush_ = gripperBrush_ = wxBrush(Inverse(base));
    gripperPen1_ = wxPen(Inverse(base.ChangeLightness(40)), 1);
    gripperPen2_ = wxPen(Inverse(base.ChangeLightness(60)), 1);
    gripperPen3_ = *wxWHITE_PEN;
    captionFont_ = wxFont(8, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false);
    // Has to come after the two text colours are set, since they tint the glyphs.
    RebuildButtonBitmaps();
}

wxAuiVexaDockArt::~wxAuiVexaDockArt() = default;

// The implicit copy constructor carries the settings and the finished glyphs over, so no rebuild
// is needed. The caller owns the result.
wxAuiDockArt *wxAuiVexaDockArt::Clone()
{
    return new wxAuiVexaDockArt(*this);
}

// Makes eight bitmaps from four tables, one set per caption text colour. Both sets are kept so
// that painting just has to pick one.
void wxAuiVexaDockArt::RebuildButtonBitmaps()
{
    inactiveClose_ = GlyphBitmapFromBits(kCloseBits, 16, 16, inactiveCaptionText_);
    inactivePin_ = GlyphBitmapFromBits(kPinBits, 16, 16, inactiveCaptionText_);
    inactiveMaximize_ = GlyphBitmapFromBits(kMaximizeBits, 16, 16, inactiveCaptionText_);
    inactiveRestore_ = GlyphBitmapFromBits(kRestoreBits, 16, 16, inactiveCaptionText_);
    activeClose_ = GlyphBitmapFromBits(kCloseBits, 16, 16, activeCaptionText_);
    activePin_ = GlyphBitmapFromBits(kPinBits, 16, 16, activeCaptionText_);
    activeMaximize_ = GlyphBitmapFromBits(kMaximizeBits, 16, 16, activeCaptionText_);
    activeRestore_ = GlyphBitmapFromBits(kRestoreBits, 16, 16, activeCaptionText_);
}

int wxAuiVexaDockArt::GetMetric(int id)
{
    switch (id) {
    case wxAUI_DOCKART_SASH_SIZE: return sashSize_;
    case wxAUI_DOCKART_CAPTION_SIZE: return captionSize_;
    case wxAUI_DOCKART_GRIPPER_SIZE: return gripperSize_;
    case wxAUI_DOCKART_PANE_BORDER_SIZE: return paneBorderSize_;
    case wxAUI_DOCKART_PANE_BUTTON_SIZE: return paneButtonSize_;
    case wxAUI_DOCKART_GRADIENT_TYPE: return gradientType_;
    default: wxFAIL_MSG("invalid metric id"); return 0;
    }
}

// Takes the value as it is, without a range check. No glyph is remade, as their 16 x 16 size does
// not depend on the button size.
void wxAuiVexaDockArt::SetMetric(int id, int value)
{
    switch (id) {
    case wxAUI_DOCKART_SASH_SIZE: sashSize_ = value; break;
    case wxAUI_DOCKART_CAPTION_SIZE: captionSize_ = value; break;
    case wxAUI_DOCKART_GRIPPER_SIZE: gripperSize_ = value; break;
    case wxAUI_DOCKART_PANE_BORDER_SIZE: paneBorderSize_ = value; break;
    case wxAUI_DOCKART_PANE_BUTTON_SIZE: paneButtonSize_ = value; break;
    case wxAUI_DOCKART_GRADIENT_TYPE: gradientType_ = value; break;
    default: wxFAIL_MSG("invalid metric id"); break;
    }
}

void wxAuiVexaDockArt::SetFont(int id, const wxFont &font)
{
    if (id == wxAUI_DOCKART_CAPTION_FONT) captionFont_ = font;
}

wxFont wxAuiVexaDockArt::GetFont(int id)
{
    return id == wxAUI_DOCKART_CAPTION_FONT ? captionFont_ : wxNullFont;
}

wxColour wxAuiVexaDockArt::GetColour(int id)
{
    // Background, sash, border and gripper colours live in their brush or pen, not in a separate
    // field, so what is read here is what gets painted.
    switch (id) {
    case wxAUI_DOCKART_BACKGROUND_COLOUR: return backgroundBrush_.GetColour();
    case wxAUI_DOCKART_SASH_COLOUR: return sashBrush_.GetColour();
    case wxAUI_DOCKART_ACTIVE_CAPTION_COLOUR: return activeCaption_;
    case wxAUI_DOCKART_ACTIVE_CAPTION_GRADIENT_COLOUR: return activeCaptionGradient_;
    case wxAUI_DOCKART_INACTIVE_CAPTION_COLOUR: return inactiveCaption_;
    case wxAUI_DOCKART_INACTIVE_CAPTION_GRADIENT_COLOUR: return inactiveCaptionGradient_;
    case wxAUI_DOCKART_ACTIVE_CAPTION_TEXT_COLOUR: return activeCaptionText_;
    case wxAUI_DOCKART_INACTIVE_CAPTION_TEXT_COLOUR: return inactiveCaptionText_;
    case wxAUI_DOCKART_BORDER_COLOUR: return borderPen_.GetColour();
    case wxAUI_DOCKART_GRIPPER_COLOUR: return gripperBrush_.GetColour();
    default: wxFAIL_MSG("invalid colour id"); return wxColour();
    }
}

void wxAuiVexaDockArt::SetColour(int id, const wxColour &colour)
{
    switch (id) {
    case wxAUI_DOCKART_BACKGROUND_COLOUR: backgroundBrush_.SetColour(colour); break;
    case wxAUI_DOCKART_SASH_COLOUR: sashBrush_.SetColour(colour); break;
    case wxAUI_DOCKART_ACTIVE_CAPTION_COLOUR: activeCaption_ = colour; break;
    case wxAUI_DOCKART_ACTIVE_CAPTION_GRADIENT_COLOUR: activeCaptionGradient_ = colour; break;
    case wxAUI_DOCKART_INACTIVE_CAPTION_COLOUR: inactiveCaption_ = colour; break;
    case wxAUI_DOCKART_INACTIVE_CAPTION_GRADIENT_COLOUR: inactiveCaptionGradient_ = colour; break;
    case wxAUI_DOCKART_ACTIVE_CAPTION_TEXT_COLOUR: activeCaptionText_ = colour; break;
    case wxAUI_DOCKART_INACTIVE_CAPTION_TEXT_COLOUR: inactiveCaptionText_ = colour; break;
    case wxAUI_DOCKART_BORDER_COLOUR: borderPen_.SetColour(colour); break;
    // The dots follow the gripper colour: grey 100 gives 40 and 60 for the first two pens. The
    // third pen keeps its white.
    case wxAUI_DOCKART_GRIPPER_COLOUR:
        gripperBrush_.SetColour(colour);
        gripperPen1_.SetColour(colour.ChangeLightness(40));
        gripperPen2_.SetColour(colour.ChangeLightness(60));
        break;
    default: wxFAIL_MSG("invalid colour id"); break;
    }
    RebuildButtonBitmaps();
}

void wxAuiVexaDockArt::DrawSash(wxDC &dc, wxWindow *, int, const wxRect &rect)
{
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(sashBrush_);
    dc.DrawRectangle(rect);
}

void wxAuiVexaDockArt::DrawBackground(wxDC &dc, wxWindow *, int, const wxRect &rect)
{
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(backgroundBrush_);
    dc.DrawRectangle(rect);
}

// Picks one of three borders: a two-tone edge for toolbars, the notebook's own art when the pane
// holds a wxAuiNotebook with a provider, and nested outlines for the rest. A border size of 0
// leaves the first and last undrawn.
void wxAuiVexaDockArt::DrawBorder(wxDC &dc, wxWindow *window, const wxRect &in, wxAuiPaneInfo &pane)
{
    dc.SetPen(borderPen_);
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    wxRect rect = in;
    const int n = GetMetric(wxAUI_DOCKART_PANE_BORDER_SIZE);
    if (pane.IsToolbar()) {
        for (int i = 0; i < n; ++i) {
            dc.SetPen(*wxWHITE_PEN);
            dc.DrawLine(rect.x, rect.y, rect.x + rect.width, rect.y);
            dc.DrawLine(rect.x, rect.y, rect.x, rect.y + rect.height);
            // Drawn after the white lines, so the border colour wins at the corners they share.
            dc.SetPen(borderPen_);
            dc.DrawLine(rect.x, rect.y + rect.height - 1, rect.x + rect.width, rect.y + rect.height - 1);
            dc.DrawLine(rect.x + rect.width - 1, rect.y, rect.x + rect.width - 1, rect.y + rect.height);
            rect.Deflate(1);
        }
        return;
    }
    // The cast of a null window gives null, so a pane without a window falls through to the plain
    // outlines.
    if (auto *book = dynamic_cast<wxAuiNotebook *>(pane.window)) {
        if (wxAuiTabArt *art = book->GetArtProvider()) {
            art->DrawBorder(dc, window, rect);
            return;
        }
    }
    for (int i = 0; i < n; ++i) {
        dc.DrawRectangle(rect);
        rect.Deflate(1);
    }
}

void wxAuiVexaDockArt::DrawCaptionGradient(wxDC &dc, const wxRect &rect, const wxColour &start, const wxColour &end,
                                           int direction)
{
    const int dr = end.Red() - start.Red(), dg = end.Green() - start.Green(), db = end.Blue() - start.Blue();
    // Index of the last line, not the number of lines, so that the last one lands on the end
    // colour. An empty extent gives -1 and draws nothing; a single line gives 0 and takes the
    // start colour.
    const int high = (direction == wxAUI_GRADIENT_VERTICAL ? rect.height : rect.width) - 1;
    for (int i = 0; i <= high; ++i) {
        // Scales by 100 before dividing, in integers. From 10 to 91 over 20 rows, row 10 gives 10
        // * 81 * 100 / 19 = 4263, then 42, so 52; row 19 gives exactly 81 and so 91. The test for
        // 0 avoids a division by zero.
        auto channel = [i, high](int s, int d) { return high == 0 ? s : s + ((i * d * 100) / high) / 100; };
        dc.SetPen(wxPen(wxColour(channel(start.Red(), dr), channel(start.Green(), dg), channel(start.Blue(), db)), 1));
        if (direction == wxAUI_GRADIENT_VERTICAL)
            dc.DrawLine(rect.x, rect.y + i, rect.x + rect.width, rect.y + i);
        else
            dc.DrawLine(rect.x + i, rect.y, rect.x + i, rect.y + rect.height);
    }
}

void wxAuiVexaDockArt::DrawCaption(wxDC &dc, wxWindow *, const wxString &text, const wxRect &rect,
                                   wxAuiPaneInfo &pane)
{
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetFont(captionFont_);
    const bool active = pane.state & wxAuiPaneInfo::optionActive;
    if (gradientType_ == wxAUI_GRADIENT_NONE) {
        dc.SetBrush(wxBrush(active ? activeCaption_ : inactiveCaption_));
        dc.DrawRectangle(rect);
    } else if (active) {
        // The two states run opposite ways: active from its gradient colour to its caption colour,
        // inactive from its caption colour to its gradient colour.
        DrawCaptionGradient(dc, rect, activeCaptionGradient_, activeCaption_, gradientType_);
    } else {
        DrawCaptionGradient(dc, rect, inactiveCaption_, inactiveCaptionGradient_, gradientType_);
    }
    int textOffset = 0;
    if (pane.icon.IsOk()) {
        const wxBitmap icon = pane.icon.GetBitmap(pane.icon.GetDefaultSize());
        dc.DrawBitmap(icon, rect.x + 2, rect.y + (rect.height - icon.GetHeight()) / 2, true);
        textOffset = icon.GetWidth() + 3;
    }
    dc.SetTextForeground(active ? activeCaptionText_ : inactiveCaptionText_);
    // Measured from a fixed string with tall and hanging letters, so captions sit at one height
    // whatever their text.
    const int h = dc.GetTextExtent("ABCDEFHXfgkj").y;
    // Room for text ends before the buttons: a 200 pixel caption with close and pin buttons of 14
    // leaves 200 - 5 - 28 = 167. The clip below uses the same width, which keeps the text from
    // running under the buttons.
    int clipWidth = rect.width - 5;
    if (pane.HasCloseButton()) clipWidth -= paneButtonSize_;
    if (pane.HasPinButton()) clipWidth -= paneButtonSize_;
    if (pane.HasMaximizeButton()) clipWidth -= paneButtonSize_;
    const wxString shown = VexaTabArtProvider::ShortenCaption(dc, text, clipWidth);
    dc.SetClippingRegion(rect.x, rect.y, clipWidth, rect.height);
    dc.DrawText(shown, rect.x + 3 + textOffset, rect.y + rect.height / 2 - h / 2 - 1);
    dc.DestroyClippingRegion();
}

void wxAuiVexaDockArt::DrawGripper(wxDC &dc, wxWindow *, const wxRect &rect, wxAuiPaneInfo &pane)
{
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(gripperBrush_);
    dc.DrawRectangle(rect);
    const int x0 = rect.x, y0 = rect.y;
    if (pane.HasGripperTop()) {
        // The same dot group as in the other branch with x and y exchanged, repeated along the top
        // edge.
        for (int x = 5; x == 5 || x <= rect.width - 5; x += 4) {
            dc.SetPen(gripperPen1_);
            dc.DrawPoint(x0 + x, y0 + 3);
            dc.SetPen(gripperPen2_);
            dc.DrawPoint(x0 + x + 1, y0 + 3);
            dc.DrawPoint(x0 + x, y0 + 4);
            dc.SetPen(gripperPen3_);
            dc.DrawPoint(x0 + x + 1, y0 + 5);
            dc.DrawPoint(x0 + x + 2, y0 + 5);
            dc.DrawPoint(x0 + x + 2, y0 + 4);
        }
    } else {
        // The first group is drawn even when the gripper is too short for it; later ones need 5
        // pixels to spare. A height of 12 stops after y 5, and 14 adds y 9.
        for (int y = 5; y == 5 || y <= rect.height - 5; y += 4) {
            dc.SetPen(gripperPen1_);
            dc.DrawPoint(x0 + 3, y0 + y);
            dc.SetPen(gripperPen2_);
            dc.DrawPoint(x0 + 3, y0 + y + 1);
            dc.DrawPoint(x0 + 4, y0 + y);
            dc.SetPen(gripperPen3_);
            dc.DrawPoint(x0 + 5, y0 + y + 1);
            dc.DrawPoint(x0 + 5, y0 + y + 2);
            dc.DrawPoint(x0 + 4, y0 + y + 2);
        }
    }
}

// Answers a reference to a member, so it lasts as long as this object. The maximized flag counts
// for the maximize button alone, and an unknown id gets the close glyph.
const wxBitmap &wxAuiVexaDockArt::PaneGlyph(int button, bool maximized, bool active) const
{
    switch (button) {
    case wxAUI_BUTTON_MAXIMIZE_RESTORE:
        if (maximized) return active ? activeRestore_ : inactiveRestore_;
        return active ? activeMaximize_ : inactiveMaximize_;
    case wxAUI_BUTTON_PIN: return active ? activePin_ : inactivePin_;
    default: return active ? activeClose_ : inactiveClose_;
    }
}

void wxAuiVexaDockArt::DrawPaneButton(wxDC &dc, wxWindow *, int button, int buttonState, const wxRect &rect,
                                      wxAuiPaneInfo &pane)
{
    const bool active = pane.state & wxAuiPaneInfo::optionActive;
    const wxBitmap &glyph = PaneGlyph(button, pane.IsMaximized(), active);
    int x = rect.x, y = rect.y + rect.height / 2 - glyph.GetHeight() / 2;
    // A pressed button shifts its box and glyph together by one pixel, so this must come before
    // either is drawn.
    if (buttonState == wxAUI_BUTTON_STATE_PRESSED) {
        ++x;
        ++y;
    }
    if (buttonState == wxAUI_BUTTON_STATE_HOVER || buttonState == wxAUI_BUTTON_STATE_PRESSED) {
        const wxColour caption = active ? activeCaption_ : inactiveCaption_;
        dc.SetBrush(wxBrush(caption.ChangeLightness(120)));
        dc.SetPen(wxPen(caption.ChangeLightness(70), 1));
        dc.DrawRectangle(x, y, 15, 15);
    }
    dc.DrawBitmap(glyph, x, y, true);
}
