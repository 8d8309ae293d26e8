/*
 * Paints notebook tabs and the ribbon in the program's own colours. The toolkit first asks an art
 * provider for sizes and then lets it draw, so measuring and drawing methods have to agree on
 * their margins. The ribbon provider keeps its palette, fonts, metrics and cached bitmaps in one
 * State; tables map the toolkit's setting ids to slots, SetColourScheme derives the palette from
 * two base colours, and SetColour rebuilds the glyphs that depend on a colour. Drawing methods
 * first restore the page gradient beneath a control, then paint over it.
 */
#include "shell/art/art_vexa.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include <wx/aui/framemanager.h>
#include <wx/aui/dockart.h>
#include <wx/dcbuffer.h>
#include <wx/menu.h>
#include <wx/renderer.h>
#include <wx/settings.h>
#include <wx/dcclient.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/dcmemory.h>
#include <wx/ribbon/art.h>
#include <wx/ribbon/art_internal.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/ribbon/gallery.h>
#include <wx/ribbon/page.h>
#include <wx/ribbon/toolbar.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "shell/resources.h"

// A derived event table is searched before its base, so these handlers take the place of the ones
// wxRibbonPanel has for the same events.
wxBEGIN_EVENT_TABLE(wxRibbonFlag, wxRibbonPanel)
    EVT_ERASE_BACKGROUND(wxRibbonFlag::OnEraseBackground)
    EVT_PAINT(wxRibbonFlag::OnPaint)
wxEND_EVENT_TABLE()

wxRibbonFlag::wxRibbonFlag(wxWindow *parent, wxWindowID id, const wxString &label, const wxBitmap &minimisedIcon,
                           const wxPoint &pos, const wxSize &size, long style)
    : wxRibbonPanel(parent, id, label, minimisedIcon, pos, size, style)
{
    // The logo ships beside the program; without it the panel keeps its place, empty.
    const wxString file = varelto::app::ResourceFile("icons/logo.png");
    // The log is silenced because a damaged picture should not raise a message. logo_ then stays
    // invalid, and Render tests for that before drawing.
    if (wxFileName::FileExists(file)) {
        wxLogNull quiet;
        wxImage image(file, wxBITMAP_TYPE_ANY);
        if (image.IsOk()) logo_ = wxBitmap(image, wxBITMAP_SCREEN_DEPTH, 1.0);
    }
}

wxRibbonFlag::~wxRibbonFlag() = default;

wxPoint wxRibbonFlag::LogoPosition(const wxSize &client, const wxSize &logo)
{
    // Right-aligned with a gap of 10 pixels and centred in height: a 100 x 40 logo in a 300 x 80
    // panel goes to (190, 20). A logo wider than the panel gets a negative x and loses its left
    // part.
    return wxPoint(client.x - logo.x - 10, (client.y - logo.y) / 2);
}

// Gives the client area reported by the art provider to the sizer or, without one, to a single
// child. Several children without a sizer keep their places, and a minimised panel has no content
// to arrange.
bool wxRibbonFlag::Layout()
{
    if (IsMinimised()) return true;
    wxRibbonArtProvider *art = GetArtProvider();
    if (!art) return true;
    wxClientDC dc(this);
    wxPoint position;
    const wxSize size = art->GetPanelClientSize(dc, this, GetSize(), &position);
    if (wxSizer *sizer = GetSizer()) {
        sizer->SetDimension(position, size);
    } else if (GetChildren().GetCount() == 1) {
        GetChildren().GetFirst()->GetData()->SetSize(wxRect(position, size));
    }
    // The stored rectangle is what the panel tests the pointer against, so it has to follow each
    // change of size.
    if (HasExtButton()) m_ext_button_rect = art->GetPanelExtButtonArea(dc, this, wxRect(GetSize()));
    return true;
}

void wxRibbonFlag::Render(wxDC &dc, const wxSize &size, bool minimised)
{
    wxRibbonArtProvider *art = GetArtProvider();
    if (!art) return;
    // A minimised panel is drawn by the provider alone, without the logo.
    if (minimised) {
        art->DrawMinimisedPanel(dc, this, wxRect(size), m_minimised_icon_resized);
        return;
    }
    art->DrawPanelBackground(dc, this, wxRect(size));
    // The background covers the whole panel, so the logo has to come after it.
    if (logo_.IsOk()) {
        const wxSize client = GetClientSize();
        dc.DrawBitmap(logo_, LogoPosition(client, logo_.GetSize()), false);
    }
}

void wxRibbonFlag::OnPaint(wxPaintEvent &)
{
    // Background and logo are composed off screen where the platform does not buffer by itself, so
    // the logo does not flicker over the background.
    wxAutoBufferedPaintDC dc(this);
    Render(dc, GetSize(), IsMinimised());
}

// ---- Glyphs and the command catcher --------------------------------------------

namespace {

// Each of these tables has 32 bytes: 16 rows of two bytes, lowest bit leftmost, as
// GlyphBitmapFromBits reads them when called with 16 x 16.
const unsigned char kCloseBits[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7, 0xf3, 0xcf,
                                    0xf9, 0x9f, 0xfc, 0x3f, 0xfe, 0x3f, 0xfe, 0x9f, 0xfc, 0xcf, 0xf9,
                                    0xe7, 0xf3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const unsigned char kLeftBits[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x7f, 0xfe, 0x3f,
                                   0xfe, 0x1f, 0xfe, 0x0f, 0xfe, 0x1f, 0xfe, 0x3f, 0xfe, 0x7f, 0xfe,
                                   0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const unsigned char kRightBits[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xdf, 0xff, 0x9f, 0xff, 0x1f,
                                    0xff, 0x1f, 0xfe, 0x1f, 0xfc, 0x1f, 0xfe, 0x1f, 0xff, 0x9f, 0xff,
                                    0xdf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const unsigned char kWindowListBits[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0x0f, 0xf8, 0xff, 0xff, 0x0f, 0xf8, 0x1f, 0xfc, 0x3f, 0xfe,
                                         0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Drawn as the strip under the active notebook tab; kTabBorder frames the control.
const wxColour kAccent(91, 157, 249);
const wxColour kTabBorder(57, 67, 80);

}  // namespace

wxBitmap GlyphBitmapFromBits(const unsigned char bits[], int width, int height, const wxColour &colour)
{
    // Read the rows directly: a clear bit is a glyph pixel.
    wxImage image(width, height);
    // Rows start on whole bytes: 16 pixels take 2 bytes, 9 pixels also 2.
    const int stride = (width + 7) / 8;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The lowest bit is the leftmost pixel: x = 9 reads bit 1 of the row's second byte.
            const bool set = bits[y * stride + x / 8] & (1 << (x % 8));
            if (set)
                image.SetRGB(x, y, 123, 123, 123);
            else
                image.SetRGB(x, y, colour.Red(), colour.Green(), colour.Blue());
        }
    // This grey marks the transparent pixels, so a glyph colour of exactly (123, 123, 123) would
    // make the whole glyph vanish.
    image.SetMaskColour(123, 123, 123);
    return wxBitmap(image);
}

// Takes each menu command for itself: it notes the id and reports the event as handled, so the
// command does not reach the window below. Other events go on to the next handler in the chain.
bool wxAuiCommandCapture::ProcessEvent(wxEvent &event)
{
    if (event.GetEventType() == wxEVT_MENU) {
        lastId_ = event.GetId();
        return true;
    }
    return GetNextHandler() ? GetNextHandler()->ProcessEvent(event) : false;
}

// ---- Notebook tabs ------------------------------------------------------------------

VexaTabArtProvider::VexaTabArtProvider()
    : normalFont_(*wxNORMAL_FONT),
      selectedFont_(normalFont_.Bold()),
      measuringFont_(selectedFont_),
      textColour_(*wxBLACK),
      activeTextColour_(*wxWHITE)
{
    const wxColour face = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
    // Background and unselected tabs share one colour, so an unselected tab shows as text alone.
    // SetColour keeps the two together.
    backgroundBrush_ = normalTabBrush_ = wxBrush(face);
    normalTabPen_ = wxPen(face, 1);
    selectedTabBrush_ = *wxWHITE_BRUSH;
    selectedTabPen_ = *wxWHITE_PEN;
    const wxColour active = *wxBLACK, disabled(128, 128, 128);
    // Glyphs are made once, in black for enabled or active and in grey for disabled or inactive;
    // the drawing methods just choose between them.
    activeClose_ = GlyphBitmapFromBits(kCloseBits, 16, 16, active);
    disabledClose_ = GlyphBitmapFromBits(kCloseBits, 16, 16, disabled);
    activeLeft_ = GlyphBitmapFromBits(kLeftBits, 16, 16, active);
    disabledLeft_ = GlyphBitmapFromBits(kLeftBits, 16, 16, disabled);
    activeRight_ = GlyphBitmapFromBits(kRightBits, 16, 16, active);
    disabledRight_ = GlyphBitmapFromBits(kRightBits, 16, 16, disabled);
    activeWindowList_ = GlyphBitmapFromBits(kWindowListBits, 16, 16, active);
    disabledWindowList_ = GlyphBitmapFromBits(kWindowListBits, 16, 16, disabled);
}

VexaTabArtProvider::~VexaTabArtProvider() = default;

// The caller owns the copy. Bitmaps, brushes and fonts are reference counted by wx, so copying
// them is cheap.
wxAuiTabArt *VexaTabArtProvider::Clone()
{
    return new VexaTabArtProvider(*this);
}

// Shares the free width among the tabs, from 100 to 220 pixels each, but with half the width as a
// cap that comes after the minimum. With 600 free, 3 tabs get 200, 10 tabs get 100 instead of 60,
// and 2 tabs get 220 instead of 300; with 150 free a tab gets 75.
void VexaTabArtProvider::SetSizingInfo(const wxSize &tabCtrlSize, size_t tabCount, wxWindow *)
{
    int total = tabCtrlSize.x - GetIndentSize() - 4;
    if (flags_ & wxAUI_NB_CLOSE_BUTTON) total -= activeClose_.GetWidth();
    if (flags_ & wxAUI_NB_WINDOWLIST_BUTTON) total -= activeWindowList_.GetWidth();
    int fixed = 100;
    if (tabCount > 0) fixed = total / int(tabCount);
    fixed = std::max(fixed, 100);
    if (fixed > total / 2) fixed = total / 2;
    fixedTabWidth_ = std::min(fixed, 220);
}

void VexaTabArtProvider::SetColour(const wxColour &colour)
{
    backgroundBrush_ = normalTabBrush_ = wxBrush(colour);
    normalTabPen_ = wxPen(colour, 1);
}

// Changes the fill of the selected tab; its text colour is a separate member and has to be kept
// readable against it.
void VexaTabArtProvider::SetActiveColour(const wxColour &colour)
{
    selectedTabBrush_ = wxBrush(colour);
    selectedTabPen_ = wxPen(colour, 1);
}

// Asks the manager responsible for the window for its pane border, so that notebook and panes
// match; a window without a manager gets 1 pixel.
int VexaTabArtProvider::GetBorderWidth(wxWindow *wnd)
{
    wxAuiManager *manager = wnd ? wxAuiManager::GetManager(wnd) : nullptr;
    wxAuiDockArt *art = manager ? manager->GetArtProvider() : nullptr;
    return art ? art->GetMetric(wxAUI_DOCKART_PANE_BORDER_SIZE) : 1;
}

void VexaTabArtProvider::DrawBorder(wxDC &dc, wxWindow *wnd, const wxRect &rect)
{
    if (GetBorderWidth(wnd) < 1) return;
    dc.SetPen(wxPen(kTabBorder, 1));
    // A transparent brush keeps what is already painted inside the frame.
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRectangle(rect);
}

void VexaTabArtProvider::DrawBackground(wxDC &dc, wxWindow *, const wxRect &rect)
{
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(backgroundBrush_);
    // One pixel larger on each side, so that no edge is left unpainted. Only the width and height
    // of the rectangle are used: the drawing area is taken to start at the origin.
    dc.DrawRectangle(-1, -1, rect.width + 2, rect.height + 2);
    dc.SetPen(*wxGREY_PEN);
    dc.DrawLine(0, rect.height - 1, rect.width, rect.height - 1);
}

wxSize VexaTabArtProvider::GetTabSize(wxDC &dc, wxWindow *, const wxString &caption, const wxBitmapBundle &, bool,
                                      int closeButtonState, int *xExtent)
{
    wxCoord mw = 0, mh = 0;
    // The constructor makes this the bold font, so a tab does not change its width when it becomes
    // the selected one.
    dc.SetFont(measuringFont_);
    dc.GetTextExtent(caption, &mw, &mh);
    const int h = mh + 4;
    // A caption of 60 x 16 gives h = 20 and w = 60 + 5 + 20 = 85, or 101 with a close glyph of 16.
    // The extent is then 101 - 10 - 1 = 90, so the next tab starts 11 pixels before this one ends.
    int w = mw + 5 + h;
    if (closeButtonState != wxAUI_BUTTON_STATE_HIDDEN) w += activeClose_.GetWidth();
    // The width from SetSizingInfo replaces the measured one altogether, close glyph included.
    if (flags_ & wxAUI_NB_TAB_FIXED_WIDTH) w = fixedTabWidth_;
    if (xExtent) *xExtent = w - h / 2 - 1;
    return wxSize(w, h);
}

// Returns the longest beginning of the caption that fits together with three dots. It measures
// with the font currently set in the device context, so the caller has to choose that font first.
// When not even the dots fit they are returned all the same, and the caller's clipping has to cut
// them.
wxString VexaTabArtProvider::ShortenCaption(wxDC &dc, const wxString &caption, int width)
{
    if (dc.GetTextExtent(caption).x <= width) return caption;
    size_t keep = 0;
    bool any = false;
    for (size_t n = 0; n < caption.length(); ++n) {
        if (dc.GetTextExtent(caption.Left(n) + "...").x > width) break;
        keep = n;
        any = true;
    }
    return any ? caption.Left(keep) + "..." : wxString("...");
}

void VexaTabArtProvider::DrawStateButton(wxDC &dc, const wxPoint &offset, const wxRect &in, const wxBitmap &glyph,
                                         const wxColour &colour, int state)
{
    wxRect rect = in;
    // A pressed button moves by the offset, glyph and frame together, which makes it look pushed
    // in.
    if (state == wxAUI_BUTTON_STATE_PRESSED) rect.Offset(offset);
    if (state == wxAUI_BUTTON_STATE_HOVER || state == wxAUI_BUTTON_STATE_PRESSED) {
        // Both callers pass white, where lighter stays white and the darker pen gives a grey
        // frame. With their offset of 1 the frame is 15 x 15.
        dc.SetBrush(wxBrush(colour.ChangeLightness(120)));
        dc.SetPen(wxPen(colour.ChangeLightness(75)));
        dc.DrawRectangle(rect.x, rect.y, 16 - offset.x, 16 - offset.y);
    }
    dc.DrawBitmap(glyph, rect.x, rect.y, true);
}

void VexaTabArtProvider::DrawTab(wxDC &dc, wxWindow *wnd, const wxAuiNotebookPage &page, const wxRect &inRect,
                                 int closeButtonState, wxRect *outTabRect, wxRect *outButtonRect, int *xExtent)
{
    const wxString caption = page.caption;
    // An empty caption would have no height to centre by, so a sample text stands in for
    // measuring. The drawn text remains empty.
    const wxString measured = caption.empty() ? wxString("Xj") : caption;
    wxCoord selW = 0, selH = 0, normW = 0, normH = 0;
    dc.SetFont(selectedFont_);
    dc.GetTextExtent(measured, &selW, &selH);
    dc.SetFont(normalFont_);
    dc.GetTextExtent(measured, &normW, &normH);

    // GetTabSize sets its own font in the device context, which is why the font for drawing is
    // chosen after this call.
    const wxSize size = GetTabSize(dc, wnd, caption, wxBitmapBundle(), page.active, closeButtonState, xExtent);
    const int w = size.x, h = size.y;
    // Tabs stand on the bottom edge of the given rectangle, whatever their height.
    const int x = inRect.x, y = inRect.y + inRect.height - h;

    const bool active = page.active;
    dc.SetPen(active ? selectedTabPen_ : normalTabPen_);
    dc.SetBrush(active ? selectedTabBrush_ : normalTabBrush_);
    dc.SetFont(active ? selectedFont_ : normalFont_);
    const int textW = active ? selW : normW, textH = active ? selH : normH;
    dc.SetTextForeground(active ? activeTextColour_ : textColour_);

    // Keeps a tab that is partly out of the strip from painting beyond it. The region must be
    // removed at the end, or later drawing would be cut too.
    dc.SetClippingRegion(inRect);
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.DrawRectangle(x, y, w, h);
    const int dip2 = wnd ? wnd->FromDIP(2) : 2;
    if (active) {
        dc.SetBrush(wxBrush(kAccent));
        dc.DrawRectangle(x, inRect.y + inRect.height - dip2, w, dip2);
    }
    const int cw = closeButtonState != wxAUI_BUTTON_STATE_HIDDEN ? activeClose_.GetWidth() : 0;
    // Centres the text in the space left of the close glyph, but keeps it 12 units from the left
    // edge. For w = 120 and cw = 16, a text of 60 starts at (120 - 16 - 60) / 2 = 22; one of 90
    // would start at 7 and is moved to 12, which leaves 92 pixels for it.
    const int textX = std::max(x + (w - cw - textW) / 2, x + (wnd ? wnd->FromDIP(12) : 12));
    const wxString shown = ShortenCaption(dc, caption, w - (textX - x) - cw);
    const int textY = y + (h - textH) / 2;
    dc.DrawText(shown, textX, textY);
    if (active && wnd && wnd->HasFocus())
        wxRendererNative::Get().DrawFocusRect(wnd, dc, wxRect(textX, textY, selW, selH).Inflate(2));

    if (cw > 0) {
        const wxBitmap &glyph = active ? activeClose_ : disabledClose_;
        const wxRect button(x + w - cw - 1, y + h / 2 - glyph.GetHeight() / 2 + 1, cw, h - 1);
        DrawStateButton(dc, wxPoint(1, 1), button, glyph, *wxWHITE, closeButtonState);
        // Written only when a close glyph is drawn, so the caller must not rely on it for a hidden
        // button.
        if (outButtonRect) *outButtonRect = button;
    }
    if (outTabRect) *outTabRect = wxRect(x, y, w, h);
    dc.DestroyClippingRegion();
}

void VexaTabArtProvider::DrawButton(wxDC &dc, wxWindow *, const wxRect &inRect, int bitmapId, int buttonState,
                                    int orientation, wxRect *outRect)
{
    const bool disabled = buttonState & wxAUI_BUTTON_STATE_DISABLED;
    const wxBitmap *glyph = nullptr;
    switch (bitmapId) {
    case wxAUI_BUTTON_CLOSE: glyph = disabled ? &disabledClose_ : &activeClose_; break;
    case wxAUI_BUTTON_WINDOWLIST: glyph = disabled ? &disabledWindowList_ : &activeWindowList_; break;
    case wxAUI_BUTTON_LEFT: glyph = disabled ? &disabledLeft_ : &activeLeft_; break;
    case wxAUI_BUTTON_RIGHT: glyph = disabled ? &disabledRight_ : &activeRight_; break;
    // An unknown button draws nothing and leaves outRect untouched.
    default: return;
    }
    // Anything but wxLEFT places the glyph at the right end of the rectangle.
    const int gx = orientation == wxLEFT ? inRect.x : inRect.x + inRect.width - glyph->GetWidth();
    const int gy = (inRect.y + inRect.height) / 2 - glyph->GetHeight() / 2;
    const wxRect rect(gx, gy, glyph->GetWidth(), glyph->GetHeight());
    DrawStateButton(dc, wxPoint(1, 1), rect, *glyph, *wxWHITE, buttonState);
    if (outRect) *outRect = rect;
}

// Lists the pages in a popup menu and returns the index chosen, or -1. The menu ids are 1000 plus
// the index, so page 3 is item 1003 and comes back as 3.
int VexaTabArtProvider::ShowDropDown(wxWindow *wnd, const wxAuiNotebookPageArray &pages, int activeIdx)
{
    wxMenu menu;
    for (size_t i = 0; i < pages.GetCount(); ++i) {
        menu.AppendCheckItem(1000 + int(i), pages.Item(i).caption);
        if (int(i) == activeIdx) menu.Check(1000 + int(i), true);
    }
    wxPoint at = wnd->ScreenToClient(wxGetMousePosition());
    // The menu opens at the lower edge, 100 pixels left of the pointer, but not left of the
    // window: a pointer at 60 gives 0.
    at.x = at.x < 100 ? 0 : at.x - 100;
    at.y = wnd->GetClientRect().GetBottom();
    // Has to come from the heap, as PopEventHandler(true) deletes it. PopupMenu returns after the
    // menu has closed, and the id must be read before the handler is popped.
    auto *capture = new wxAuiCommandCapture;
    wnd->PushEventHandler(capture);
    wnd->PopupMenu(&menu, at);
    const int id = capture->GetCommandId();
    wnd->PopEventHandler(true);
    return id >= 1000 ? id - 1000 : -1;
}

int VexaTabArtProvider::GetBestTabCtrlSize(wxWindow *wnd, const wxAuiNotebookPageArray &, const wxSize &)
{
    wxClientDC dc(wnd);
    dc.SetFont(measuringFont_);
    // The height of a sample text plus 7 is 3 more than GetTabSize gives a tab in the same font,
    // so tabs fit whatever pages there are.
    return dc.GetTextExtent("ABCDEFGHIj").y + 7;
}

// ---- Ribbon -------------------------------------------------------------------------

namespace {

// Colours, brushes and pens of the ribbon art, by role.
enum RibbonColour {
    // The values index State::colours. Some drawing code steps from one slot to the next by adding
    // 1, 2 or 3, so the order inside the gallery button and tool groups is part of the design.
    cPrimary, cSecondary, cTertiary,
    cButtonBarLabel, cButtonBarLabelDisabled,
    cTabLabel, cTabSeparator, cTabSeparatorGradient,
    cTabActiveBg, cTabActiveBgGradient,
    cTabHoverBg, cTabHoverBgGradient, cTabHoverBgTop, cTabHoverBgTopGradient,
    cPanelLabel, cPanelMinimisedLabel, cPanelHoverLabel,
    cPanelActiveBg, cPanelActiveBgGradient, cPanelActiveBgTop, cPanelActiveBgTopGradient,
    cPanelButtonFace, cPanelButtonHoverFace, cPageToggleFace, cPageToggleHoverFace,
    cPageBg, cPageBgGradient, cPageBgTop, cPageBgTopGradient,
    cPageHoverBg, cPageHoverBgGradient, cPageHoverBgTop, cPageHoverBgTopGradient,
    cButtonHoverBg, cButtonHoverBgGradient, cButtonHoverBgTop, cButtonHoverBgTopGradient,
    cButtonActiveBg, cButtonActiveBgGradient, cButtonActiveBgTop, cButtonActiveBgTopGradient,
    // DrawGalleryButton and DrawGalleryItemBackground take a background slot and add 1 for its
    // gradient; each pair must stay adjacent.
    cGalleryButtonBg, cGalleryButtonBgGradient, cGalleryButtonHoverBg, cGalleryButtonHoverBgGradient,
    cGalleryButtonActiveBg, cGalleryButtonActiveBgGradient, cGalleryButtonDisabledBg,
    cGalleryButtonDisabledBgGradient,
    cGalleryButtonFace, cGalleryButtonHoverFace, cGalleryButtonActiveFace, cGalleryButtonDisabledFace,
    cToolBarFace,
    // DrawTool picks the first slot of a row and reads the next three by adding to it, so the
    // three rows need the same order: top, top gradient, background, gradient.
    cToolBgTop, cToolBgTopGradient, cToolBg, cToolBgGradient,
    cToolHoverBgTop, cToolHoverBgTopGradient, cToolHoverBg, cToolHoverBgGradient,
    cToolActiveBgTop, cToolActiveBgTopGradient, cToolActiveBg, cToolActiveBgGradient,
    kRibbonColourCount
};
// Catches an added or removed slot, but not a changed order.
static_assert(kRibbonColourCount == 66);

enum RibbonBrush {
    // bPanelHoverButtonBg and bToggle have no setting id, so the colour scheme is the one place
    // that colours them.
    bTabCtrlBg, bPanelLabelBg, bPanelHoverLabelBg, bPanelHoverButtonBg, bGalleryHoverBg,
    bGalleryButtonBgTop, bGalleryButtonHoverBgTop, bGalleryButtonActiveBgTop, bGalleryButtonDisabledBgTop,
    bToggle, kRibbonBrushCount
};

enum RibbonPen {
    // pPanelHoverButtonBorder and pToggle likewise have no setting id and follow the scheme alone.
    pPageBorder, pPanelBorder, pPanelBorderGradient, pPanelMinimisedBorder, pPanelMinimisedBorderGradient,
    pPanelHoverButtonBorder, pTabBorder, pButtonHoverBorder, pButtonActiveBorder, pGalleryBorder,
    pGalleryItemBorder, pToolBarBorder, pToggle, kRibbonPenCount
};

struct IdSlot {
    int id;
    int slot;
};

// Setting identifiers of the colours, brushes and pens that have one.
const IdSlot kColourIds[] = {
    {15, cButtonBarLabel}, {106, cButtonBarLabelDisabled}, {45, cTabLabel}, {48, cTabSeparator},
    {49, cTabSeparatorGradient}, {58, cTabActiveBg}, {59, cTabActiveBgGradient}, {54, cTabHoverBg},
    {55, cTabHoverBgGradient}, {52, cTabHoverBgTop}, {53, cTabHoverBgTopGradient}, {69, cPanelLabel},
    {73, cPanelMinimisedLabel}, {72, cPanelHoverLabel}, {76, cPanelActiveBg}, {77, cPanelActiveBgGradient},
    {74, cPanelActiveBgTop}, {75, cPanelActiveBgTopGradient}, {78, cPanelButtonFace}, {79, cPanelButtonHoverFace},
    {80, cPageToggleFace}, {81, cPageToggleHoverFace}, {85, cPageBg}, {86, cPageBgGradient}, {83, cPageBgTop},
    {84, cPageBgTopGradient}, {89, cPageHoverBg}, {90, cPageHoverBgGradient}, {87, cPageHoverBgTop},
    {88, cPageHoverBgTopGradient}, {19, cButtonHoverBg}, {20, cButtonHoverBgGradient}, {17, cButtonHoverBgTop},
    {18, cButtonHoverBgTopGradient}, {24, cButtonActiveBg}, {25, cButtonActiveBgGradient},
    {22, cButtonActiveBgTop}, {23, cButtonActiveBgTopGradient}, {28, cGalleryButtonBg},
    {29, cGalleryButtonBgGradient}, {32, cGalleryButtonHoverBg}, {33, cGalleryButtonHoverBgGradient},
    {36, cGalleryButtonActiveBg}, {37, cGalleryButtonActiveBgGradient}, {40, cGalleryButtonDisabledBg},
    {41, cGalleryButtonDisabledBgGradient}, {31, cGalleryButtonFace}, {35, cGalleryButtonHoverFace},
    {39, cGalleryButtonActiveFace}, {43, cGalleryButtonDisabledFace}, {93, cToolBarFace},
};
const IdSlot kBrushIds[] = {
    {50, bTabCtrlBg}, {51, bTabCtrlBg}, {67, bPanelLabelBg}, {68, bPanelLabelBg}, {70, bPanelHoverLabelBg},
    {71, bPanelHoverLabelBg}, {27, bGalleryHoverBg}, {30, bGalleryButtonBgTop}, {34, bGalleryButtonHoverBgTop},
    {38, bGalleryButtonActiveBgTop}, {42, bGalleryButtonDisabledBgTop},
};
const IdSlot kPenIds[] = {
    {82, pPageBorder}, {61, pPanelBorder}, {62, pPanelBorderGradient}, {65, pPanelMinimisedBorder},
    {66, pPanelMinimisedBorderGradient}, {60, pTabBorder}, {16, pButtonHoverBorder}, {21, pButtonActiveBorder},
    {26, pGalleryBorder}, {44, pGalleryItemBorder}, {91, pToolBarBorder}, {92, pToolBarBorder},
};

// Returns a pointer and not the number, because slot 0 is a valid answer and null has to mean that
// the id is not in the table.
const int *FindSlot(const IdSlot *begin, const IdSlot *end, int id)
{
    for (const IdSlot *s = begin; s != end; ++s)
        if (s->id == id) return &s->slot;
    return nullptr;
}
template <size_t N>
const int *FindSlot(const IdSlot (&table)[N], int id)
{
    // The array size comes from the type, so a table can grow without a count to maintain.
    return FindSlot(table, table + N, id);
}

// How the scheme derives a colour: from the mapped primary (P) or secondary
// (S), shifted in hue, desaturated and darkened.
enum class From { P, S };
struct Rule {
    // Hue is in degrees, the other two are shares of the range from 0 to 1. Negative numbers go
    // the other way: a darken of -0.49 makes the colour lighter by 0.49.
    int slot;
    From from;
    float hue, desaturate, darken;
};

const Rule kColourRules[] = {
    {cTabLabel, From::P, 4.3f, 0.13f, -0.49f},
    {cTabSeparator, From::P, 0.9f, 0.24f, 0.05f},
    {cTabSeparatorGradient, From::P, 1.7f, -0.15f, -0.18f},
    {cTabActiveBg, From::P, -0.1f, -0.31f, 0.16f},
    {cTabActiveBgGradient, From::P, -0.1f, -0.03f, 0.12f},
    {cTabHoverBg, From::P, 1.3f, 0.15f, 0.10f},
    {cTabHoverBgGradient, From::S, -1.5f, -0.34f, 0.01f},
    {cTabHoverBgTop, From::P, 1.4f, 0.36f, 0.08f},
    {cTabHoverBgTopGradient, From::P, 1.8f, 0.34f, 0.13f},
    {cPanelLabel, From::P, 2.8f, -0.14f, -0.35f},
    {cPanelActiveBg, From::P, 1.6f, -0.18f, -0.18f},
    {cPanelActiveBgGradient, From::P, 0.5f, 0.34f, 0.05f},
    {cPanelActiveBgTop, From::P, 1.7f, -0.20f, -0.03f},
    {cPanelActiveBgTopGradient, From::P, 1.4f, -0.17f, -0.13f},
    {cPageBg, From::P, 0.4f, -0.09f, 0.05f},
    {cPageBgGradient, From::P, -3.2f, 0.27f, 0.10f},
    {cPageBgTop, From::P, -0.1f, -0.03f, 0.12f},
    {cPageBgTopGradient, From::P, 0.1f, -0.10f, 0.08f},
    {cPageHoverBg, From::P, 0.1f, 0.19f, 0.10f},
    {cPageHoverBgGradient, From::P, 1.8f, 0.01f, 0.15f},
    {cPageHoverBgTop, From::P, -2.8f, 0.27f, 0.17f},
    {cPageHoverBgTopGradient, From::P, 3.2f, 0.16f, 0.13f},
    {cButtonHoverBg, From::S, -0.2f, 0.16f, -0.10f},
    {cButtonHoverBgGradient, From::S, -0.6f, 0.16f, 0.04f},
    {cButtonHoverBgTop, From::S, 8.8f, 0.16f, 0.17f},
    {cButtonHoverBgTopGradient, From::S, 0.2f, 0.16f, 0.03f},
    {cButtonActiveBg, From::S, -9.9f, 0.14f, -0.14f},
    {cButtonActiveBgGradient, From::S, -8.7f, 0.17f, -0.03f},
    {cButtonActiveBgTop, From::S, -8.4f, 0.08f, 0.06f},
    {cButtonActiveBgTopGradient, From::S, -9.7f, 0.13f, -0.07f},
    {cGalleryButtonBg, From::P, 1.3f, 0.10f, 0.08f},
    {cGalleryButtonBgGradient, From::P, 1.7f, 0.11f, 0.09f},
    {cGalleryButtonHoverBg, From::S, -0.9f, 0.16f, -0.07f},
    {cGalleryButtonHoverBgGradient, From::S, 0.1f, 0.12f, 0.03f},
    {cGalleryButtonActiveBg, From::S, -9.9f, 0.03f, -0.22f},
    {cGalleryButtonActiveBgGradient, From::S, -9.5f, 0.14f, -0.11f},
    {cGalleryButtonDisabledBg, From::P, -2.8f, -0.46f, 0.09f},
    {cGalleryButtonDisabledBgGradient, From::P, 1.5f, -0.43f, 0.12f},
    {cToolBgTop, From::P, -1.9f, -0.07f, 0.06f},
    {cToolBgTopGradient, From::P, 1.4f, 0.12f, 0.08f},
    {cToolBg, From::P, 1.4f, -0.09f, 0.03f},
    {cToolBgGradient, From::P, 1.9f, 0.11f, 0.09f},
    {cToolHoverBgTop, From::S, 3.4f, 0.11f, 0.16f},
    {cToolHoverBgTopGradient, From::S, -1.4f, 0.04f, 0.08f},
    {cToolHoverBg, From::S, -1.8f, 0.16f, -0.12f},
    {cToolHoverBgGradient, From::S, -2.6f, 0.16f, 0.05f},
    {cToolActiveBgTop, From::S, -9.9f, -0.12f, -0.09f},
    {cToolActiveBgTopGradient, From::S, -8.5f, 0.16f, -0.12f},
    {cToolActiveBg, From::S, -7.9f, 0.16f, -0.20f},
    {cToolActiveBgGradient, From::S, -6.6f, 0.16f, -0.10f},
};
// Face colours, assigned through SetColour so that their glyphs follow; the
// slot holds the setting identifier.
const Rule kFaceRules[] = {
    {78, From::P, 1.4f, -0.21f, -0.23f}, {79, From::P, 1.5f, -0.24f, -0.29f},
    {80, From::P, 1.7f, -0.20f, -0.15f}, {81, From::P, 1.8f, -0.23f, -0.21f},
    {31, From::P, 1.4f, -0.21f, -0.23f}, {35, From::P, 1.5f, -0.24f, -0.29f},
    {39, From::P, 1.5f, -0.24f, -0.29f}, {43, From::P, 0.0f, -1.0f, 0.0f},
    {93, From::P, 1.4f, -0.17f, -0.22f},
};
const Rule kBrushRules[] = {
    {bTabCtrlBg, From::P, 1.0f, 0.39f, 0.07f},
    {bPanelLabelBg, From::P, -1.5f, 0.03f, 0.05f},
    {bPanelHoverLabelBg, From::P, 1.0f, 0.30f, 0.09f},
    {bPanelHoverButtonBg, From::S, -0.9f, 0.16f, -0.07f},
    {bGalleryHoverBg, From::P, -0.8f, 0.05f, 0.15f},
    {bGalleryButtonBgTop, From::P, 0.8f, 0.34f, 0.13f},
    {bGalleryButtonHoverBgTop, From::S, 4.3f, 0.16f, 0.17f},
    {bGalleryButtonActiveBgTop, From::S, -9.0f, 0.15f, -0.08f},
    {bGalleryButtonDisabledBgTop, From::P, -2.8f, -0.36f, 0.15f},
    {bToggle, From::S, -0.9f, 0.16f, -0.07f},
};
const Rule kPenRules[] = {
    {pPageBorder, From::P, 1.4f, 0.00f, -0.08f},
    {pPanelBorder, From::P, -2.8f, -0.32f, 0.02f},
    {pPanelBorderGradient, From::P, -5.2f, -0.15f, -0.06f},
    {pPanelMinimisedBorder, From::P, -5.3f, -0.24f, -0.06f},
    {pPanelMinimisedBorderGradient, From::P, -6.9f, -0.17f, -0.09f},
    {pPanelHoverButtonBorder, From::S, -3.9f, -0.16f, -0.14f},
    {pTabBorder, From::P, 1.4f, 0.03f, -0.05f},
    {pButtonHoverBorder, From::S, -6.2f, -0.47f, -0.14f},
    {pButtonActiveBorder, From::S, -6.2f, -0.47f, -0.25f},
    {pGalleryBorder, From::P, 0.7f, -0.02f, 0.03f},
    {pGalleryItemBorder, From::S, -3.9f, -0.16f, -0.14f},
    {pToolBarBorder, From::P, 1.4f, -0.21f, -0.16f},
    {pToggle, From::S, -3.9f, -0.16f, -0.14f},
};

// Glyphs: magenta pixels take the face colour, the rest stays transparent.
#define VEXA_GLYPH_HEAD(w, h) #w " " #h " 2 1", ". c None", "x c #FF00FF"
// An XPM picture: the first string gives width, height, number of colours and characters per
// pixel, and the rows have to match it. A picture of another size also needs new offsets where it
// is drawn.
const char *const kGalleryUp[] = {VEXA_GLYPH_HEAD(5, 5), ".....", "..x..", ".xxx.", "xxxxx", "....."};
const char *const kGalleryDown[] = {VEXA_GLYPH_HEAD(5, 5), ".....", "xxxxx", ".xxx.", "..x..", "....."};
// Takes the place of the upward arrow when the bar flows vertically, as kGalleryRight does for the
// downward one.
const char *const kGalleryLeft[] = {VEXA_GLYPH_HEAD(5, 5), "...x.", "..xx.", ".xxx.", "..xx.", "...x."};
const char *const kGalleryRight[] = {VEXA_GLYPH_HEAD(5, 5), ".x...", ".xx..", ".xxx.", ".xx..", ".x..."};
const char *const kGalleryExtension[] = {VEXA_GLYPH_HEAD(5, 5), "xxxxx", ".....", "xxxxx", ".xxx.", "..x.."};
const char *const kPanelExtension[] = {VEXA_GLYPH_HEAD(7, 7), "xxxxxx.", "x......", "x......", "x..x..x",
                                       "x...xxx", "x...xxx", "...xxxx"};
const char *const kToggleDown[] = {VEXA_GLYPH_HEAD(7, 9), ".......", "x.....x", "xx...xx", ".xx.xx.", "x.xxx.x",
                                   "xx.x.xx", ".xx.xx.", "..xxx..", "...x..."};
const char *const kToggleUp[] = {VEXA_GLYPH_HEAD(7, 9), "...x...", "..xxx..", ".xx.xx.", "xx.x.xx", "x.xxx.x",
                                 ".xx.xx.", "xx...xx", "x.....x", "......."};
// Wider than the toggle arrows, 12 columns against 7, which is why DrawToggleButton places it
// further left.
const char *const kPin[] = {VEXA_GLYPH_HEAD(12, 9), "...xx.......", "...xxx...xxx", "...xxxxxxxxx",
                            "xxxxxxxxxxxx", "xxxxxxxxxxxx", "xxxxxxxxxxxx", "...xxxxxxxxx", "...xxx...xxx",
                            "...xx......."};
#undef VEXA_GLYPH_HEAD
// Full colour: a dark blue disc with a light question mark.
const char *const kHelp[] = {"12 12 3 1",    ". c None",     "b c #1F4A8C",  "w c #EEF3FA",  "....bbbb....",
                             "..bbbbbbbb..", ".bbbwwwwbbb.", ".bbwwbbwwbb.", "bbbbbbbwwbbb", "bbbbbbwwbbbb",
                             "bbbbbwwbbbbb", "bbbbbwwbbbbb", ".bbbbbbbbbb.", ".bbbbwwbbbb.", "..bbbwwbbb..",
                             "....bbbb...."};

void Gradient(wxDC &dc, const wxRect &rect, const wxColour &top, const wxColour &bottom)
{
    // Callers subtract borders and bands from sizes that may be tiny, so an empty or negative
    // rectangle is expected here and paints nothing.
    if (rect.width <= 0 || rect.height <= 0) return;
    dc.GradientFillLinear(rect, top, bottom, wxSOUTH);
}

void FillRect(wxDC &dc, const wxRect &rect, const wxBrush &brush)
{
    // Leaves a transparent pen and the given brush in the device context; whoever draws lines
    // afterwards has to set a pen again.
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(brush);
    dc.DrawRectangle(rect);
}

wxColour Mean(const wxColour &a, const wxColour &b)
{
    // The channels are added as int, so two bright values do not overflow; 64 and 101 give 82.
    return wxColour((a.Red() + b.Red()) / 2, (a.Green() + b.Green()) / 2, (a.Blue() + b.Blue()) / 2);
}

// The four sides of a rectangle without its corner pixels.
void FrameWithoutCorners(wxDC &dc, const wxRect &r)
{
    // DrawLine leaves out its end point. For a width of 10 the top line runs from 1 to 8 and so
    // spares the corners at 0 and 9.
    dc.DrawLine(r.x + 1, r.y, r.x + r.width - 1, r.y);
    dc.DrawLine(r.x, r.y + 1, r.x, r.y + r.height - 1);
    dc.DrawLine(r.x + 1, r.y + r.height - 1, r.x + r.width - 1, r.y + r.height - 1);
    dc.DrawLine(r.x + r.width - 1, r.y + 1, r.x + r.width - 1, r.y + r.height - 1);
}

// A closed outline with its corners cut by two pixels.
void CutCornerOutline(wxDC &dc, const wxRect &r)
{
    const int w = r.width, h = r.height;
    // The first point is repeated to close the line, hence nine points for eight corners. At a
    // width of 10 the top edge runs from 2 to 7 and the right edge starts 2 pixels down.
    const wxPoint points[] = {{2, 0}, {w - 3, 0}, {w - 1, 2}, {w - 1, h - 3}, {w - 3, h - 1},
                              {2, h - 1}, {0, h - 3}, {0, 2}, {2, 0}};
    dc.DrawLines(9, points, r.x, r.y);
}

}  // namespace

struct wxRibbonVexaArtProvider::State {
    // The strip DrawTabSeparator copies to the screen; valid for one size and for the value in
    // separatorVisibility.
    wxBitmap tabSeparator;
    // Four states by index: normal, hovered, active, disabled. RegenerateGlyphs fills them and
    // DrawGalleryButton picks one.
    wxBitmap galleryUp[4], galleryDown[4], galleryExtension[4];
    wxBitmap toolBarDropdown;
    // Index 0 is the normal look, 1 the hovered one, the number BarButtonBackdrop returns.
    wxBitmap panelExtension[2], toggleUp[2], toggleDown[2], pin[2], help[2];
    wxColour colours[kRibbonColourCount];
    wxBrush brushes[kRibbonBrushCount];
    wxFont tabLabelFont, panelLabelFont, buttonBarLabelFont;
    wxPen pens[kRibbonPenCount];
    // Visibilities that get drawn lie above 0 and up to 1, so a negative number matches none of
    // them and makes the first request draw the strip.
    double separatorVisibility = -10.0;
    long flags = 0;
    // Indexed directly by the toolkit's metric ids; its length of 12 is the bound GetMetric and
    // SetMetric check.
    int32_t metrics[12] = {3, 2, 1, 2, 3, 1, 1, 3, 4, 4, 4, 4};
    // Distance of the button from the right end of the bar. Both offsets start equal, which means
    // that neither button has been placed yet.
    int32_t toggleOffset = 22;
    int32_t helpOffset = 22;

    const wxColour &c(int slot) const { return colours[slot]; }
};

wxRibbonVexaArtProvider::wxRibbonVexaArtProvider(bool setColourScheme)
    : wxRibbonAUIArtProvider(), state_(std::make_unique<State>())
{
    State &s = *state_;
    s.tabLabelFont = s.panelLabelFont = s.buttonBarLabelFont = *wxNORMAL_FONT;
    // SetColour changes the colour of an existing brush or pen, so each slot needs a valid object
    // from the start.
    for (wxBrush &brush : s.brushes) brush = wxBrush(*wxBLACK, wxBRUSHSTYLE_SOLID);
    for (wxPen &pen : s.pens) pen = wxPen(*wxBLACK, 1, wxPENSTYLE_SOLID);
    // Without the scheme everything stays black and no glyph is loaded until colours are set. The
    // call names its class because a virtual call in a constructor does not reach a derived class
    // anyway.
    if (setColourScheme)
        wxRibbonVexaArtProvider::SetColourScheme(wxColour(64, 64, 64), wxColour(0, 48, 48),
                                                 wxColour(255, 255, 255));
}

wxRibbonVexaArtProvider::~wxRibbonVexaArtProvider() = default;

wxRibbonArtProvider *wxRibbonVexaArtProvider::Clone() const
{
    // The caller owns the copy. It takes over the whole State: colours, fonts, metrics, flags,
    // glyphs and the places of the two bar buttons.
    auto *copy = new wxRibbonVexaArtProvider(true);
    *copy->state_ = *state_;
    // The copy draws its own separator on first use.
    copy->state_->tabSeparator = wxBitmap();
    // No drawn visibility equals -1, so the strip counts as out of date.
    copy->state_->separatorVisibility = -1.0;
    return copy;
}

void wxRibbonVexaArtProvider::SetFlags(long flags)
{
    State &s = *state_;
    // Only a change of direction moves the page borders: turning vertical adds 1 to left and right
    // and takes 1 from top and bottom, turning back undoes it. Setting the same flags twice
    // therefore does not add up.
    if ((flags ^ s.flags) & wxRIBBON_BAR_FLOW_VERTICAL) {
        const int d = (flags & wxRIBBON_BAR_FLOW_VERTICAL) ? 1 : -1;
        s.metrics[wxRIBBON_ART_PAGE_BORDER_LEFT_SIZE] += d;
        s.metrics[wxRIBBON_ART_PAGE_BORDER_RIGHT_SIZE] += d;
        s.metrics[wxRIBBON_ART_PAGE_BORDER_TOP_SIZE] -= d;
        s.metrics[wxRIBBON_ART_PAGE_BORDER_BOTTOM_SIZE] -= d;
    }
    // Has to be stored before the loop, because RegenerateGlyphs reads the direction from here.
    s.flags = flags;
    // The gallery arrows point along the flow: reload the glyphs that depend on it.
    for (int id : {31, 35, 39, 43, 78, 79}) SetColour(id, GetColour(id));
}

long wxRibbonVexaArtProvider::GetFlags() const
{
    return state_->flags;
}

// Ids outside 0 to 11 raise a debug assertion and give 0, so a release build goes on with a zero
// border or gap.
int wxRibbonVexaArtProvider::GetMetric(int id) const
{
    if (id >= 0 && id < 12) return state_->metrics[id];
    wxFAIL_MSG("Invalid Metric Ordinal");
    return 0;
}

void wxRibbonVexaArtProvider::SetMetric(int id, int value)
{
    if (id >= 0 && id < 12) {
        state_->metrics[id] = value;
        return;
    }
    wxFAIL_MSG("Invalid Metric Ordinal");
}

void wxRibbonVexaArtProvider::SetFont(int id, const wxFont &font)
{
    switch (id) {
    case wxRIBBON_ART_PANEL_LABEL_FONT: state_->panelLabelFont = font; break;
    case wxRIBBON_ART_BUTTON_BAR_LABEL_FONT: state_->buttonBarLabelFont = font; break;
    case wxRIBBON_ART_TAB_LABEL_FONT: state_->tabLabelFont = font; break;
    default: wxFAIL_MSG("Invalid Metric Ordinal");
    }
}

wxFont wxRibbonVexaArtProvider::GetFont(int id) const
{
    switch (id) {
    case wxRIBBON_ART_PANEL_LABEL_FONT: return state_->panelLabelFont;
    case wxRIBBON_ART_BUTTON_BAR_LABEL_FONT: return state_->buttonBarLabelFont;
    case wxRIBBON_ART_TAB_LABEL_FONT: return state_->tabLabelFont;
    default: wxFAIL_MSG("Invalid Metric Ordinal"); return wxNullFont;
    }
}

// Looks an id up among colours, then brushes, then pens; an id belongs to one of the three tables,
// so their order does not change the result. Unknown ids raise a debug assertion and give an
// invalid colour.
wxColour wxRibbonVexaArtProvider::GetColour(int id) const
{
    const State &s = *state_;
    if (const int *slot = FindSlot(kColourIds, id)) return s.colours[*slot];
    if (const int *slot = FindSlot(kBrushIds, id)) return s.brushes[*slot].GetColour();
    if (const int *slot = FindSlot(kPenIds, id)) return s.pens[*slot].GetColour();
    // These two ids are accepted without a slot behind them: they read as black, and SetColour
    // ignores them without a complaint.
    if (id == 56 || id == 57) return *wxBLACK;
    wxFAIL_MSG("Invalid Metric Ordinal");
    return wxColour();
}

// Stores the colour where its id belongs, then refreshes what was made from the old one. Code that
// writes to a face slot directly would leave glyphs in the previous colour.
void wxRibbonVexaArtProvider::SetColour(int id, const wxColor &colour)
{
    State &s = *state_;
    if (const int *slot = FindSlot(kColourIds, id)) {
        s.colours[*slot] = colour;
    } else if (const int *slot = FindSlot(kBrushIds, id)) {
        s.brushes[*slot].SetColour(colour);
    } else if (const int *slot = FindSlot(kPenIds, id)) {
        s.pens[*slot].SetColour(colour);
    } else if (id == 56 || id == 57) {
        return;
    } else {
        wxFAIL_MSG("Invalid Metric Ordinal");
        return;
    }
    // Comes after the store, since the glyphs are painted with the colour read back from the slot.
    RegenerateGlyphs(id);
    // These ids are the separator's two colours and the tab row's background, all painted into the
    // cached strip; the mark makes the next DrawTabSeparator redraw it.
    if (id >= 48 && id <= 51) s.separatorVisibility = -1.0;
}

// Reloads the glyphs painted in the face colour behind one setting id; for ids without glyphs
// nothing happens. The gallery arrows also depend on the flow direction, so SetFlags comes through
// here as well.
void wxRibbonVexaArtProvider::RegenerateGlyphs(int id)
{
    State &s = *state_;
    const bool vertical = s.flags & wxRIBBON_BAR_FLOW_VERTICAL;
    auto gallery = [&](int index, const wxColour &face) {
        s.galleryUp[index] = wxRibbonLoadPixmap(vertical ? kGalleryLeft : kGalleryUp, face);
        s.galleryDown[index] = wxRibbonLoadPixmap(vertical ? kGalleryRight : kGalleryDown, face);
        s.galleryExtension[index] = wxRibbonLoadPixmap(kGalleryExtension, face);
    };
    auto toggle = [&](int index, const wxColour &face) {
        s.toggleDown[index] = wxRibbonLoadPixmap(kToggleDown, face);
        s.toggleUp[index] = wxRibbonLoadPixmap(kToggleUp, face);
        s.pin[index] = wxRibbonLoadPixmap(kPin, face);
        // This picture has no magenta pixel for the face colour to replace, so both entries look
        // the same.
        s.help[index] = wxRibbonLoadPixmap(kHelp, face);
    };
    switch (id) {
    case 31: gallery(0, s.c(cGalleryButtonFace)); break;
    case 35: gallery(1, s.c(cGalleryButtonHoverFace)); break;
    case 39: gallery(2, s.c(cGalleryButtonActiveFace)); break;
    case 43: gallery(3, s.c(cGalleryButtonDisabledFace)); break;
    case 78: s.panelExtension[0] = wxRibbonLoadPixmap(kPanelExtension, s.c(cPanelButtonFace)); break;
    case 79: s.panelExtension[1] = wxRibbonLoadPixmap(kPanelExtension, s.c(cPanelButtonHoverFace)); break;
    case 80: toggle(0, s.c(cPageToggleFace)); break;
    case 81: toggle(1, s.c(cPageToggleHoverFace)); break;
    // Borrows the gallery's downward arrow in either flow direction, because a tool's menu opens
    // downwards.
    case 93: s.toolBarDropdown = wxRibbonLoadPixmap(kGalleryDown, s.c(cToolBarFace)); break;
    default: break;
    }
}

void wxRibbonVexaArtProvider::GetColourScheme(wxColour *primary, wxColour *secondary, wxColour *tertiary) const
{
    // Each pointer may be null when the caller does not want that colour.
    if (primary) *primary = state_->colours[cPrimary];
    if (secondary) *secondary = state_->colours[cSecondary];
    if (tertiary) *tertiary = state_->colours[cTertiary];
}

void wxRibbonVexaArtProvider::SetColourScheme(const wxColour &primary, const wxColour &secondary,
                                              const wxColour &tertiary)
{
    State &s = *state_;
    // Kept exactly as given for GetColourScheme; the mapping below works on copies. The rules
    // derive from the first two colours, and the third is stored and handed back.
    s.colours[cPrimary] = primary;
    s.colours[cSecondary] = secondary;
    s.colours[cTertiary] = tertiary;

    // Map both colours so that saturation and luminance stay within a band
    // that reads well; a grey stays exactly grey.
    wxRibbonHSLColour p(primary), q(secondary);
    // Decided before the mapping, which would raise a saturation of 0 to 0.25 and give a grey a
    // visible tint.
    const bool greyP = p.saturation <= 0.01f, greyS = q.saturation <= 0.01f;
    // The cosine maps 0 to 0.25, 0.5 to 0.5 and 1 to 0.75, so strong colours are toned down and
    // pale ones raised.
    p.saturation = greyP ? 0.0f : float(0.5 - 0.25 * std::cos(M_PI * p.saturation));
    // Black comes out at 0.23 and white at 0.83, which leaves room for the rules to darken or
    // lighten. The default grey 64 has a luminance of about 0.25 and lands near 0.32; the tab
    // label then adds 0.49 and becomes a light grey.
    p.luminance = float(0.53 - 0.3 * std::cos(M_PI * p.luminance));
    q.saturation = greyS ? 0.0f : float(0.5 - 0.34 * std::cos(M_PI * q.saturation));
    // The secondary colour gets a wider band, 0.1 to 0.9, and so keeps more of its own brightness.
    q.luminance = float(0.5 - 0.4 * std::cos(M_PI * q.luminance));
    auto derive = [&](const Rule &r) {
        const bool fromP = r.from == From::P;
        const wxRibbonHSLColour &base = fromP ? p : q;
        const bool grey = fromP ? greyP : greyS;
        // A grey base skips the saturation step: a rule such as -0.31 would add saturation and
        // turn the grey into a colour.
        return base.ShiftHue(r.hue).Desaturated(grey ? 0.0f : r.desaturate).Darker(r.darken).ToRGB();
    };

    // The loops fill the slots directly and the copies below read them, so this order matters.
    for (const Rule &r : kColourRules) s.colours[r.slot] = derive(r);
    for (const Rule &r : kBrushRules) s.brushes[r.slot] = wxBrush(derive(r), wxBRUSHSTYLE_SOLID);
    for (const Rule &r : kPenRules) s.pens[r.slot] = wxPen(derive(r), 1, wxPENSTYLE_SOLID);
    s.colours[cButtonBarLabel] = s.colours[cTabLabel];
    // Disabled labels start out like enabled ones; a caller who wants them paler sets id 106 after
    // the scheme.
    s.colours[cButtonBarLabelDisabled] = s.colours[cTabLabel];
    s.colours[cPanelMinimisedLabel] = s.colours[cTabLabel];
    s.colours[cPanelHoverLabel] = s.colours[cPanelLabel];
    // Goes through SetColour and not the slots, so that the gallery, panel, toggle and tool bar
    // glyphs are reloaded in the new colours.
    for (const Rule &r : kFaceRules) SetColour(r.slot, derive(r));
    s.separatorVisibility = -1.0;
}

// ---- Ribbon tab row ---------------------------------------------------------------

void wxRibbonVexaArtProvider::DrawTabCtrlBackground(wxDC &dc, wxWindow *, const wxRect &r)
{
    const State &s = *state_;
    FillRect(dc, r, s.brushes[bTabCtrlBg]);
    dc.SetPen(s.pens[pPageBorder]);
    const int y = r.y + r.height - 1;
    // The line along the bottom stops 3 pixels short of both ends to meet the rounded page border.
    // A width of 7 leaves one pixel of it; anything narrower would leave nothing and gets the full
    // line.
    if (r.width >= 7)
        dc.DrawLine(r.x + 3, y, r.x + r.width - 3, y);
    else
        dc.DrawLine(r.x, y, r.x + r.width, y);
}

// Paints from back to front: fill, outline, then icon and label. A tab that is neither active,
// hovered nor highlighted gets no fill, so the row's background shows through.
void wxRibbonVexaArtProvider::DrawTab(wxDC &dc, wxWindow *, const wxRibbonPageTabInfo &tab)
{
    const State &s = *state_;
    const wxRect &t = tab.rect;
    // GetTabCtrlHeight gives 2 when the tabs are hidden, so nothing is drawn into that strip.
    if (t.height <= 2) return;
    const int w = t.width, h = t.height;

    if (tab.active || tab.hovered || tab.highlight) {
        if (tab.active) {
            Gradient(dc, wxRect(t.x + 2, t.y + 2, w - 4, h - 2), s.c(cTabActiveBg), s.c(cTabActiveBgGradient));
        } else {
            wxColour top = s.c(cTabHoverBgTop), topGradient = s.c(cTabHoverBgTopGradient);
            wxColour lower = s.c(cTabHoverBg), lowerGradient = s.c(cTabHoverBgGradient);
            // A tab that is highlighted but not under the pointer gets the mean of the active and
            // hover colours, which tells it apart from both.
            if (!tab.hovered) {
                top = Mean(s.c(cTabActiveBg), s.c(cTabHoverBgTop));
                topGradient = Mean(s.c(cTabActiveBgGradient), s.c(cTabHoverBgTopGradient));
                lower = Mean(s.c(cTabActiveBg), s.c(cTabHoverBg));
                lowerGradient = Mean(s.c(cTabActiveBgGradient), s.c(cTabHoverBgGradient));
            }
            wxRect band(t.x + 2, t.y + 2, w - 4, h - 3);
            const int half = band.height / 2;
            Gradient(dc, wxRect(band.x, band.y, band.width, half), top, topGradient);
            // Takes the remaining height, so an odd row goes to the lower half: 25 rows split into
            // 12 and 13.
            Gradient(dc, wxRect(band.x, band.y + half, band.width, band.height - half), lower, lowerGradient);
        }
        // Open at the bottom, where the tab meets the page.
        const wxPoint outline[] = {{1, h - 2}, {1, 3}, {3, 1}, {w - 4, 1}, {w - 2, 3}, {w - 2, h - 1}};
        dc.SetPen(s.pens[pTabBorder]);
        dc.DrawLines(6, outline, t.x, t.y);
        if (tab.active) {
            dc.DrawPoint(t.x, t.y + h - 2);
            dc.DrawPoint(t.x + w - 1, t.y + h - 2);
            // The bottom pixels take the end colour of the tab's own fill and cover the border
            // line of the row, so the active tab runs into the page without a seam.
            dc.SetPen(wxPen(s.c(cTabActiveBgGradient), 1));
            dc.DrawPoint(t.x + 1, t.y + h - 2);
            dc.DrawPoint(t.x + w - 2, t.y + h - 2);
            dc.DrawPoint(t.x + 1, t.y + h - 1);
            dc.DrawPoint(t.x, t.y + h - 1);
            dc.DrawPoint(t.x + w - 2, t.y + h - 1);
            dc.DrawPoint(t.x + w - 1, t.y + h - 1);
        }
    }

    const bool labels = s.flags & wxRIBBON_BAR_SHOW_PAGE_LABELS;
    const bool icons = s.flags & wxRIBBON_BAR_SHOW_PAGE_ICONS;
    const wxBitmap &icon = tab.page->GetIcon();
    if (icons && icon.IsOk()) {
        // Beside a label the icon sits at the left edge; on its own it is centred.
        const int x = labels ? t.x + 4 : t.x + (w - icon.GetWidth()) / 2;
        dc.DrawBitmap(icon, x, t.y + 1 + (h - 1 - icon.GetHeight()) / 2, true);
    }
    const wxString label = tab.page->GetLabel();
    if (labels && !label.empty()) {
        dc.SetFont(s.tabLabelFont);
        dc.SetTextForeground(s.c(cTabLabel));
        dc.SetBackgroundMode(wxTRANSPARENT);
        // With an icon of 16 in a tab of 100, the label starts at 3 + 19 = 22 and has 95 - 19 = 76
        // pixels.
        int x = t.x + 3, width = w - 5;
        if (icons && icon.IsOk()) {
            x += 3 + icon.GetWidth();
            width -= 3 + icon.GetWidth();
        }
        wxCoord tw = 0, th = 0;
        dc.GetTextExtent(label, &tw, &th);
        const int y = t.y + (h - th) / 2;
        // A label that fits is centred; a longer one starts at the left and is clipped, so its
        // beginning stays readable.
        if (width > tw) {
            dc.DrawText(label, x + (width - tw) / 2 + 1, y);
        } else {
            dc.SetClippingRegion(x, t.y, width, h);
            dc.DrawText(label, x, y);
        }
    }
}

void wxRibbonVexaArtProvider::DrawSeparatorCache(wxWindow *wnd, const wxSize &size, double v)
{
    State &s = *state_;
    // The bitmap is reused while the size stays the same, as during a fade where just the
    // visibility changes.
    if (!s.tabSeparator.IsOk() || s.tabSeparator.GetSize() != size) s.tabSeparator = wxBitmap(size);
    wxMemoryDC dc(s.tabSeparator);
    // The strip is later copied without transparency, so it has to carry the row's background
    // itself.
    DrawTabCtrlBackground(dc, wnd, wxRect(size));
    const wxColour a = s.c(cTabSeparator), b = s.c(cTabSeparatorGradient);
    const wxColour bg = s.brushes[bTabCtrlBg].GetColour();
    auto channel = [&](int from, int to, int back, double p) {
        // Blends down the line by p, then towards the background by v; 0.5 rounds to nearest. From
        // 100 to 200 at p = 0.5 is 150, and at v = 0.5 over a background of 50 that gives 100.
        return int(((1.0 - p) * from + p * to) * v + back * (1.0 - v) + 0.5);
    };
    // Stops above the last row, which holds the border line. At a height of 1 the loop does not
    // run, so the division by size.y - 1 never meets a zero.
    for (int i = 0; i <= size.y - 2; ++i) {
        const double p = double(i) / double(size.y - 1);
        dc.SetPen(wxPen(wxColour(channel(a.Red(), b.Red(), bg.Red(), p), channel(a.Green(), b.Green(), bg.Green(), p),
                                 channel(a.Blue(), b.Blue(), bg.Blue(), p)),
                        1));
        dc.DrawPoint(size.x / 2, i);
    }
    s.separatorVisibility = v;
}

// Copies a prepared strip, since tabs tend to ask for the same separator many times in one paint.
// The strip is redrawn when the size or the visibility differs from the last one; equal
// visibilities come in as the same number, so an exact comparison works.
void wxRibbonVexaArtProvider::DrawTabSeparator(wxDC &dc, wxWindow *wnd, const wxRect &r, double visibility)
{
    if (visibility <= 0.0) return;
    visibility = std::min(visibility, 1.0);
    State &s = *state_;
    if (!s.tabSeparator.IsOk() || s.tabSeparator.GetSize() != r.GetSize() || visibility != s.separatorVisibility)
        DrawSeparatorCache(wnd, r.GetSize(), visibility);
    dc.DrawBitmap(s.tabSeparator, r.x, r.y, false);
}

void wxRibbonVexaArtProvider::GetBarTabWidth(wxDC &dc, wxWindow *, const wxString &label, const wxBitmap &bitmap,
                                             int *ideal, int *smallBeginNeedSeparator, int *smallMustHaveSeparator,
                                             int *minimum)
{
    const State &s = *state_;
    int width = 0, least = 0;
    if ((s.flags & wxRIBBON_BAR_SHOW_PAGE_LABELS) && !label.empty()) {
        dc.SetFont(s.tabLabelFont);
        width = dc.GetTextExtent(label).x;
        // A tab may shrink until 25 pixels of its label remain, or the whole label if it is
        // shorter.
        least = std::min(width, 25);
        if (bitmap.IsOk()) {
            width += 4;
            least += 2;
        }
    }
    if ((s.flags & wxRIBBON_BAR_SHOW_PAGE_ICONS) && bitmap.IsOk()) {
        width += bitmap.GetWidth();
        least += bitmap.GetWidth();
    }
    // The toolkit uses these steps to fade the separators in as tabs get tighter. A label of 60
    // with an icon of 16, both shown, gives 80 and so 110, 100 and 90, with a minimum of 25 + 2 +
    // 16 = 43.
    if (ideal) *ideal = width + 30;
    if (smallBeginNeedSeparator) *smallBeginNeedSeparator = width + 20;
    if (smallMustHaveSeparator) *smallMustHaveSeparator = width + 10;
    if (minimum) *minimum = least;
}

int wxRibbonVexaArtProvider::GetTabCtrlHeight(wxDC &dc, wxWindow *, const wxRibbonPageTabInfoArray &pages)
{
    const State &s = *state_;
    // A single page needs no tabs unless the flag asks for them. The 2 pixels left over are the
    // height DrawTab refuses to draw in.
    if (pages.GetCount() < 2 && !(s.flags & wxRIBBON_BAR_ALWAYS_SHOW_TABS)) return 2;
    int text = 0, icon = 0;
    if (s.flags & wxRIBBON_BAR_SHOW_PAGE_LABELS) {
        dc.SetFont(s.tabLabelFont);
        // Measured on a fixed sample, so the row height does not depend on the letters in the page
        // labels.
        text = dc.GetTextExtent("ABCDEFXj").y + 10;
    }
    if (s.flags & wxRIBBON_BAR_SHOW_PAGE_ICONS) {
        for (size_t i = 0; i < pages.GetCount(); ++i) {
            const wxBitmap &bitmap = pages.Item(i).page->GetIcon();
            if (bitmap.IsOk()) icon = std::max(icon, bitmap.GetHeight() + 4);
        }
    }
    return std::max(text, icon);
}

// ---- Ribbon pages, panels and bar buttons ------------------------------------------

void wxRibbonVexaArtProvider::DrawPageBackground(wxDC &dc, wxWindow *, const wxRect &r)
{
    const State &s = *state_;
    const int w = r.width, h = r.height;
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(s.brushes[bTabCtrlBg]);
    // Strips of 2 pixels at left, right and bottom take the colour of the tab row, so the page
    // seems to lie on it with its corners cut.
    dc.DrawRectangle(r.x, r.y, 2, h);
    dc.DrawRectangle(r.x + w - 2, r.y, 2, h);
    dc.DrawRectangle(r.x, r.y + h - 2, w, 2);

    const wxRect inner(r.x + 2, r.y, w - 4, h - 2);
    // The upper fifth has its own gradient. A page 102 high has 100 inside, split into 20 and 80.
    // PartialPageBackground divides by the same fifth; change both together, or children will no
    // longer match the page behind them.
    const int top = inner.height / 5;
    Gradient(dc, wxRect(inner.x, inner.y, inner.width, top), s.c(cPageBgTop), s.c(cPageBgTopGradient));
    Gradient(dc, wxRect(inner.x, inner.y + top, inner.width, h - 2 - top), s.c(cPageBg), s.c(cPageBgGradient));

    // The outline is open at the top, where the line of the tab row closes it.
    const wxPoint border[] = {{2, 0},         {1, 1},         {1, h - 4},     {3, h - 2},
                              {w - 4, h - 2}, {w - 2, h - 4}, {w - 2, 1},     {w - 4, -1}};
    dc.SetPen(s.pens[pPageBorder]);
    dc.DrawLines(8, border, r.x, r.y);
}

// Finds the page a window lies on and the window's position in it, by adding up positions on the
// way up through its parents. A button bar at (4, 3) in a panel at (50, 2) gets the offset (54,
// 5). On that way it also notes whether the panel it belongs to is hovered.
void wxRibbonVexaArtProvider::PartialPageBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect, bool allowHovered)
{
    wxPoint offset = wnd->GetPosition();
    wxWindow *parent = wnd->GetParent();
    wxRibbonPanel *panel = dynamic_cast<wxRibbonPanel *>(wnd);
    wxRibbonPage *page = nullptr;
    bool hovered = false;
    if (panel) {
        hovered = allowHovered && panel->IsHovered();
        // An expanded panel floats in a window of its own. The dummy left behind in the page tells
        // where it belongs, so the search continues from there.
        if (wxRibbonPanel *dummy = panel->GetExpandedDummy()) {
            offset = dummy->GetPosition();
            parent = dummy->GetParent();
        }
    }
    for (; parent; parent = parent->GetParent()) {
        if (!panel) {
            panel = dynamic_cast<wxRibbonPanel *>(parent);
            if (panel) {
                hovered = allowHovered && panel->IsHovered();
                if (wxRibbonPanel *dummy = panel->GetExpandedDummy()) parent = dummy;
            }
        }
        page = dynamic_cast<wxRibbonPage *>(parent);
        // Tested before adding, so that the page's own position in the bar is not counted.
        if (page) break;
        offset += parent->GetPosition();
    }
    // Outside a page there is no gradient to continue, so the area is plain white.
    if (!page) {
        FillRect(dc, rect, *wxWHITE_BRUSH);
        return;
    }
    PartialPageBackground(dc, wnd, rect, page, offset, hovered);
}

// Repaints the piece of the page's gradient that lies behind a child window, so that the child
// seems transparent. The rectangle is moved into page coordinates, cut with the two bands and
// moved back for drawing.
void wxRibbonVexaArtProvider::PartialPageBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect, wxRibbonPage *page,
                                                    wxPoint offset, bool hovered)
{
    const State &s = *state_;
    wxRect background;
    // A window with a sizer that is not directly on the page takes the height of its parent for
    // the gradient, measured from its own origin.
    if (wnd->GetSizer() && wnd->GetParent() != page) {
        background = wxRect(wnd->GetParent()->GetSize());
        offset = wxPoint(0, 0);
    } else {
        background = wxRect(page->GetSize());
        // With scroll buttons shown the page window is smaller than the drawn page, so their space
        // is added back. The 2 pixels taken off are the strip at the bottom in DrawPageBackground.
        page->AdjustRectToIncludeScrollButtons(&background);
        background.height -= 2;
    }
    background.x = 0;
    // The gradient varies with height alone, so an unlimited width lets the intersection depend on
    // the rows.
    background.width = INT_MAX;

    wxRect upper = background;
    upper.height /= 5;
    wxRect lower = background;
    lower.y += upper.height;
    lower.height -= upper.height;

    const wxRect paint(rect.x + offset.x, rect.y + offset.y, rect.width, rect.height);
    const wxColour &top = s.c(hovered ? cPageHoverBgTop : cPageBgTop);
    const wxColour &topGradient = s.c(hovered ? cPageHoverBgTopGradient : cPageBgTopGradient);
    const wxColour &bg = s.c(hovered ? cPageHoverBg : cPageBg);
    const wxColour &bgGradient = s.c(hovered ? cPageHoverBgGradient : cPageBgGradient);
    auto band = [&](const wxRect &area, const wxColour &from, const wxColour &to) {
        if (!paint.Intersects(area)) return;
        wxRect part = area.Intersect(paint);
        part.Offset(-offset.x, -offset.y);
        const int start = area.y, end = area.y + area.height;
        // The colours are taken from the place within the band: with a band from 0 to 20, a window
        // covering rows 10 to 15 runs from half to three quarters of the way. Positions outside
        // the band give its end colours.
        Gradient(dc, part, wxRibbonInterpolateColour(from, to, paint.y, start, end),
                 wxRibbonInterpolateColour(from, to, paint.y + paint.height, start, end));
    };
    band(upper, top, topGradient);
    band(lower, bg, bgGradient);
}

void wxRibbonVexaArtProvider::DrawScrollButton(wxDC &dc, wxWindow *, const wxRect &rect, long style)
{
    const State &s = *state_;
    wxRect r = rect;
    const long direction = style & wxRIBBON_SCROLL_BTN_DIRECTION_MASK;
    if ((style & wxRIBBON_SCROLL_BTN_FOR_MASK) == wxRIBBON_SCROLL_BTN_FOR_PAGE) {
        // A button that scrolls the page stands in its border, so that area is restored first and
        // the clip keeps the shifted shape inside it. For left, right and up the shape's top line
        // falls above the clip and stays hidden.
        FillRect(dc, r, s.brushes[bTabCtrlBg]);
        dc.SetClippingRegion(r);
        switch (direction) {
        case wxRIBBON_SCROLL_BTN_LEFT: r.x += 1; r.y -= 1; r.width -= 1; break;
        case wxRIBBON_SCROLL_BTN_RIGHT: r.y -= 1; r.width -= 1; break;
        case wxRIBBON_SCROLL_BTN_UP: r.x += 1; r.y -= 1; r.width -= 2; r.height += 1; break;
        case wxRIBBON_SCROLL_BTN_DOWN: r.x += 1; r.width -= 2; r.height -= 1; break;
        }
    }

    const wxRect inner(r.x + 1, r.y + 1, r.width - 2, r.height - 2);
    const bool vertical = direction == wxRIBBON_SCROLL_BTN_UP || direction == wxRIBBON_SCROLL_BTN_DOWN;
    // Buttons that scroll up or down are flat, so they split in the middle; tall ones split at a
    // fifth like the page beside them.
    const int top = vertical ? inner.height / 2 : inner.height / 5;
    Gradient(dc, wxRect(inner.x, inner.y, inner.width, top), s.c(cPageBgTop), s.c(cPageBgTopGradient));
    Gradient(dc, wxRect(inner.x, inner.y + top, inner.width, r.height - 2 - top), s.c(cPageBg),
             s.c(cPageBgGradient));

    const int w = r.width, h = r.height;
    // Six corners and the first one again. The two cut corners lie on the side the arrow points
    // to.
    wxPoint outline[7];
    switch (direction) {
    case wxRIBBON_SCROLL_BTN_LEFT:
        outline[0] = {2, 0}, outline[1] = {w - 1, 0}, outline[2] = {w - 1, h - 1}, outline[3] = {2, h - 1},
        outline[4] = {0, h - 3}, outline[5] = {0, 2};
        break;
    case wxRIBBON_SCROLL_BTN_RIGHT:
        outline[0] = {0, 0}, outline[1] = {w - 3, 0}, outline[2] = {w - 1, 2}, outline[3] = {w - 1, h - 3},
        outline[4] = {w - 3, h - 1}, outline[5] = {0, h - 1};
        break;
    case wxRIBBON_SCROLL_BTN_UP:
        outline[0] = {2, 0}, outline[1] = {w - 3, 0}, outline[2] = {w - 1, 2}, outline[3] = {w - 1, h - 1},
        outline[4] = {0, h - 1}, outline[5] = {0, 2};
        break;
    default:
        outline[0] = {0, 0}, outline[1] = {w - 1, 0}, outline[2] = {w - 1, h - 3}, outline[3] = {w - 3, h - 1},
        outline[4] = {2, h - 1}, outline[5] = {0, h - 3};
        break;
    }
    outline[6] = outline[0];
    dc.SetPen(s.pens[pPageBorder]);
    dc.DrawLines(7, outline, r.x, r.y);
    // Passes the adjusted rectangle, so that the arrow is centred in the shape as drawn.
    ScrollButtonArrow(dc, r, style);
}

void wxRibbonVexaArtProvider::ScrollButtonArrow(wxDC &dc, const wxRect &r, long style)
{
    const State &s = *state_;
    const int w = r.width, h = r.height;
    // The first point is the tip, the other two are offsets from it. A left arrow in a button of
    // 12 x 80 has its tip at (4, 40) and its base at (7, 37) and (7, 43).
    wxPoint p0, p1, p2;
    switch (style & wxRIBBON_SCROLL_BTN_DIRECTION_MASK) {
    case wxRIBBON_SCROLL_BTN_LEFT: p0 = {w / 2 - 2, h / 2}, p1 = {3, -3}, p2 = {3, 3}; break;
    case wxRIBBON_SCROLL_BTN_RIGHT: p0 = {w / 2 + 2, h / 2}, p1 = {-3, -3}, p2 = {-3, 3}; break;
    case wxRIBBON_SCROLL_BTN_UP: p0 = {w / 2, h / 2 - 2}, p1 = {3, 3}, p2 = {-3, 3}; break;
    default: p0 = {w / 2, h / 2 + 2}, p1 = {-3, -3}, p2 = {3, -3}; break;
    }
    // A pressed button moves its arrow down by one pixel.
    if (style & wxRIBBON_SCROLL_BTN_ACTIVE) p0.y += 1;
    const wxPoint arrow[] = {p0, p0 + p1, p0 + p2};
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(s.c((style & wxRIBBON_SCROLL_BTN_HOVERED) ? cTabActiveBg : cTabLabel)));
    dc.DrawPolygon(3, arrow, r.x, r.y);
}

void wxRibbonVexaArtProvider::PanelBorder(wxDC &dc, const wxRect &t, const wxPen &first, const wxPen &second)
{
    const int w = t.width, h = t.height;
    const wxPoint p[] = {{2, 0}, {w - 3, 0}, {w - 1, 2}, {w - 1, h - 3}, {w - 3, h - 1},
                         {2, h - 1}, {0, h - 3}, {0, 2}, {2, 0}};
    // Equal colours need no gradient, so the whole outline goes in one call.
    if (first.GetColour() == second.GetColour()) {
        dc.SetPen(first);
        dc.DrawLines(9, p, t.x, t.y);
        return;
    }
    // Otherwise the top edge with its corners takes the first colour and the bottom edge with its
    // corners the second. The sides, drawn last, run from one to the other.
    dc.SetPen(first);
    dc.DrawLines(3, p, t.x, t.y);
    dc.DrawLine(t.x + p[0].x, t.y + p[0].y, t.x + p[7].x, t.y + p[7].y);
    dc.SetPen(second);
    dc.DrawLines(3, p + 4, t.x, t.y);
    dc.DrawLine(t.x + p[4].x, t.y + p[4].y, t.x + p[3].x, t.y + p[3].y);
    // Tops of the right and left side. Each side runs from row 2 to row h - 3, which is 76 pixels
    // at a height of 80.
    const wxPoint origins[] = {p[2], p[7]};
    wxRibbonDrawParallelGradientLines(dc, 2, origins, 0, 1, p[3].y - p[2].y + 1, t.x, t.y, first.GetColour(),
                                      second.GetColour());
}

void wxRibbonVexaArtProvider::RemovePadding(wxRect &rect) const
{
    // Panels leave one pixel free at both ends along the flow, so neighbours stand 2 pixels apart.
    // Drawing has to use the reduced rectangle for all parts of a panel.
    if (state_->flags & wxRIBBON_BAR_FLOW_VERTICAL) {
        rect.y += 1;
        rect.height -= 2;
    } else {
        rect.x += 1;
        rect.width -= 2;
    }
}

namespace {
// Top of a panel's client area: the border, the padding and a pixel of air.
constexpr int kPanelClientTop = 3;
}  // namespace

// Keeps the size the base class computes and replaces the top offset. GetPanelClientSize sets the
// same offset, so the content sits at the same height whichever of the two the toolkit asks. The
// pointer may be null.
wxSize wxRibbonVexaArtProvider::GetPanelSize(wxDC &dc, const wxRibbonPanel *wnd, wxSize clientSize,
                                             wxPoint *clientOffset)
{
    const wxSize size = wxRibbonAUIArtProvider::GetPanelSize(dc, wnd, clientSize, clientOffset);
    if (clientOffset) clientOffset->y = kPanelClientTop;
    return size;
}

// Counterpart of GetPanelSize, from the outer size to the client area; wxRibbonFlag::Layout places
// its content by this answer.
wxSize wxRibbonVexaArtProvider::GetPanelClientSize(wxDC &dc, const wxRibbonPanel *wnd, wxSize size,
                                                   wxPoint *clientOffset)
{
    const wxSize client = wxRibbonAUIArtProvider::GetPanelClientSize(dc, wnd, size, clientOffset);
    if (clientOffset) clientOffset->y = kPanelClientTop;
    return client;
}

// Paints the page behind the panel first, then the label band, the extension button and, under the
// pointer, the hover gradient above the band. The border comes last because the fills would
// otherwise cover it.
void wxRibbonVexaArtProvider::DrawPanelBackground(wxDC &dc, wxRibbonPanel *wnd, const wxRect &r)
{
    const State &s = *state_;
    // Drawn without hover even for a hovered panel, so that the padding around it keeps the look
    // of the page.
    PartialPageBackground(dc, wnd, r, false);
    wxRect t = r;
    RemovePadding(t);

    const bool hovered = wnd->IsHovered();
    dc.SetFont(s.panelLabelFont);
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(s.brushes[hovered ? bPanelHoverLabelBg : bPanelLabelBg]);
    dc.SetTextForeground(s.c(hovered ? cPanelHoverLabel : cPanelLabel));
    dc.SetBackgroundMode(wxTRANSPARENT);

    wxString label = wnd->GetLabel();
    const wxSize ls = dc.GetTextExtent(label);
    // Two pixels higher than the text and one above the lower edge, which leaves that row to the
    // border.
    const wxRect band(t.x + 1, t.y + t.height - 1 - (ls.y + 2), t.width - 2, ls.y + 2);
    wxRect area = band;
    // Room for the extension button, so the label is centred in what remains.
    if (wnd->HasExtButton()) area.width -= 13;
    dc.DrawRectangle(band);
    if (ls.x > area.width) {
        // When not even three letters and the dots fit, the plain label is clipped instead, which
        // shows more of it than the dots would.
        if (dc.GetTextExtent(label.Left(3) + "...").x > area.width) {
            dc.SetClippingRegion(area);
            dc.DrawText(label, area.x, area.y + (area.height - ls.y) / 2);
            dc.DestroyClippingRegion();
        } else {
            wxString shortened;
            // Gets here only when three letters with dots fit, so the loop finds a length at 3 or
            // above. Such a label has at least four letters: a shorter one would be wider with the
            // dots than without, and was clipped above.
            for (size_t len = label.length() - 1; len >= 3; --len) {
                shortened = label.Left(len) + "...";
                if (dc.GetTextExtent(shortened).x <= area.width) break;
            }
            const wxSize ss = dc.GetTextExtent(shortened);
            dc.DrawText(shortened, area.x + (area.width - ss.x) / 2, area.y + (area.height - ss.y) / 2);
        }
    } else {
        dc.DrawText(label, area.x + (area.width - ls.x) / 2, area.y + (area.height - ls.y) / 2);
    }

    if (wnd->HasExtButton()) {
        int index = 0;
        if (wnd->IsExtButtonHovered()) {
            dc.SetPen(s.pens[pPanelHoverButtonBorder]);
            dc.SetBrush(s.brushes[bPanelHoverButtonBg]);
            dc.DrawRoundedRectangle(area.GetRight(), area.GetBottom() - 13, 13, 13, 1.0);
            index = 1;
        }
        // A glyph of 7 in a frame of 13 leaves a margin of 3 on each side.
        dc.DrawBitmap(s.panelExtension[index], area.GetRight() + 3, area.GetBottom() - 10, true);
    }
    if (hovered)
        PartialPageBackground(dc, wnd, wxRect(t.x + 1, t.y + 1, t.width - 2, t.height - 2 - band.height), true);
    PanelBorder(dc, t, s.pens[pPanelBorder], s.pens[pPanelBorderGradient]);
}

// Draws the button a panel shrinks to: a small picture of a panel, the label and an arrow. With
// the panel open it has the active gradient, under the pointer the hover one, otherwise the plain
// page.
void wxRibbonVexaArtProvider::DrawMinimisedPanel(wxDC &dc, wxRibbonPanel *wnd, const wxRect &r, wxBitmap &bitmap)
{
    const State &s = *state_;
    PartialPageBackground(dc, wnd, r, false);
    wxRect t = r;
    RemovePadding(t);
    if (wnd->GetExpandedPanel()) {
        // Splits at a fifth of the full height, in line with the page gradient around it.
        const wxRect top(t.x + 1, t.y + 1, t.width - 2, r.y + r.height / 5 - (t.y + 1));
        Gradient(dc, top, s.c(cPanelActiveBgTop), s.c(cPanelActiveBgTopGradient));
        const int y = top.y + top.height;
        Gradient(dc, wxRect(t.x + 1, y, t.width - 2, t.y + t.height - y), s.c(cPanelActiveBg),
                 s.c(cPanelActiveBgGradient));
    } else if (wnd->IsHovered()) {
        PartialPageBackground(dc, wnd, wxRect(t.x + 1, t.y + 1, t.width - 2, t.height - 2), true);
    }

    const bool vertical = s.flags & wxRIBBON_BAR_FLOW_VERTICAL;
    // The preview is a box of 32 x 32. The label starts 37 pixels from its edge, which leaves a
    // gap of 5.
    const wxRect q = vertical ? wxRect(t.x + 4, t.y + (t.height - 32) / 2, 32, 32)
                              : wxRect(t.x + (t.width - 32) / 2, t.y + 4, 32, 32);

    dc.SetFont(s.panelLabelFont);
    dc.SetTextForeground(s.c(cPanelMinimisedLabel));
    dc.SetBackgroundMode(wxTRANSPARENT);
    const wxString label = wnd->GetLabel();
    const wxSize ls = dc.GetTextExtent(label);
    const wxPoint at = vertical ? wxPoint(q.x + 37, t.y + (t.height - ls.y) / 2)
                                : wxPoint(t.x + (t.width - ls.x + 1) / 2, q.y + 37);
    dc.DrawText(label, at);

    wxPoint arrow[3];
    if (vertical) {
        arrow[0] = wxPoint(at.x + ls.x + 5, at.y + ls.y / 2);
        arrow[1] = arrow[0] + wxPoint(-3, 3);
        arrow[2] = arrow[0] + wxPoint(-3, -3);
    } else {
        arrow[0] = wxPoint(t.width / 2, at.y + ls.y + 5);
        arrow[1] = arrow[0] + wxPoint(-3, -3);
        arrow[2] = arrow[0] + wxPoint(3, -3);
    }
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(s.c(cPanelMinimisedLabel)));
    dc.DrawPolygon(3, arrow, t.x, t.y);

    // The strip at the foot of the preview imitates a panel's label band.
    FillRect(dc, wxRect(q.x + 1, q.y + q.height - 8, q.width - 2, 7), s.brushes[bPanelHoverLabelBg]);
    // Row of the preview where the page's upper fifth ends. At r.y = 0, a height of 100 and the
    // box at 4 that is 20 - 4 = 16, so 16 rows take the upper colours and 32 - 7 - 16 = 9 the
    // lower ones. Outside the box, the whole preview gets one gradient.
    const int m = r.y + r.height / 5 - q.y;
    if (m < 0 || m >= q.height) {
        const wxRect preview(q.x + 1, q.y + 1, q.width - 2, q.height - 9);
        if (m < 0)
            Gradient(dc, preview, s.c(cPageHoverBg), s.c(cPageHoverBgGradient));
        else
            Gradient(dc, preview, s.c(cPageHoverBgTop), s.c(cPageHoverBgTopGradient));
    } else {
        Gradient(dc, wxRect(q.x + 1, q.y + 1, q.width - 2, m), s.c(cPageHoverBgTop), s.c(cPageHoverBgTopGradient));
        Gradient(dc, wxRect(q.x + 1, q.y + m, q.width - 2, q.height - 7 - m), s.c(cPageHoverBg),
                 s.c(cPageHoverBgGradient));
    }
    // Centred in the part above the strip, hence the 7.
    if (bitmap.IsOk())
        dc.DrawBitmap(bitmap, q.x + (q.width - bitmap.GetWidth()) / 2,
                      q.y + (q.height - 7 - bitmap.GetHeight()) / 2, true);
    PanelBorder(dc, q, s.pens[pPanelBorder], s.pens[pPanelBorderGradient]);
    PanelBorder(dc, t, s.pens[pPanelMinimisedBorder], s.pens[pPanelMinimisedBorderGradient]);
}

// Restores the page behind a button in the bar and, under the pointer, draws its frame. The result
// is the glyph index: 0 normal, 1 hovered.
int wxRibbonVexaArtProvider::BarButtonBackdrop(wxDC &dc, wxRibbonBar *wnd, const wxRect &r, bool hovered)
{
    const State &s = *state_;
    PartialPageBackground(dc, wnd, r, false);
    // A new clipping region would be cut with the one already set, so the old one goes first.
    dc.DestroyClippingRegion();
    dc.SetClippingRegion(r);
    if (!hovered) return 0;
    dc.SetPen(s.pens[pToggle]);
    dc.SetBrush(s.brushes[bToggle]);
    dc.DrawRoundedRectangle(r.x, r.y, 20, 20, 1.0);
    return 1;
}

// The glyph shows what a click leads to: an arrow up for a pinned ribbon, an arrow down for a
// minimised one, and a pin for one that is open for the moment. The offsets centre glyphs 7 and 12
// wide in the 20 pixel button.
void wxRibbonVexaArtProvider::DrawToggleButton(wxDC &dc, wxRibbonBar *wnd, const wxRect &r, wxRibbonDisplayMode mode)
{
    const State &s = *state_;
    const int index = BarButtonBackdrop(dc, wnd, r, wnd->IsToggleButtonHovered());
    switch (mode) {
    case wxRIBBON_BAR_PINNED: dc.DrawBitmap(s.toggleUp[index], r.x + 7, r.y + 6, true); break;
    case wxRIBBON_BAR_MINIMIZED: dc.DrawBitmap(s.toggleDown[index], r.x + 7, r.y + 6, true); break;
    case wxRIBBON_BAR_EXPANDED: dc.DrawBitmap(s.pin[index], r.x + 4, r.y + 5, true); break;
    }
}

void wxRibbonVexaArtProvider::DrawHelpButton(wxDC &dc, wxRibbonBar *wnd, const wxRect &r)
{
    // The toolkit's own help-button hover flag stays unset until the pointer
    // first moves over the bar, so ask where the pointer is.
    const bool hovered = r.Contains(wnd->ScreenToClient(wxGetMousePosition()));
    const int index = BarButtonBackdrop(dc, wnd, r, hovered);
    dc.DrawBitmap(state_->help[index], r.x + 4, r.y + 5, true);
}

// The button whose area is asked for first keeps the outer place, and the other moves one place
// inwards. In a bar 800 wide the first stands at 778 and the second at 756. Once the offsets
// differ they stay, so repeated calls give the same answer.
wxRect wxRibbonVexaArtProvider::GetBarToggleButtonArea(const wxRect &rect)
{
    State &s = *state_;
    if (s.toggleOffset == 22 && s.helpOffset == 22) s.helpOffset = 44;
    return wxRect(rect.width - s.toggleOffset, 2, 20, 20);
}

wxRect wxRibbonVexaArtProvider::GetRibbonHelpButtonArea(const wxRect &rect)
{
    State &s = *state_;
    // Mirrors GetBarToggleButtonArea: asked first, the help button takes the outer place and moves
    // the toggle button inwards.
    if (s.toggleOffset == 22 && s.helpOffset == 22) s.toggleOffset = 44;
    return wxRect(rect.width - s.helpOffset, 2, 20, 20);
}

// ---- Ribbon button bars and tool bars ------------------------------------------------

void wxRibbonVexaArtProvider::DrawButtonBarBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect)
{
    // Hover is allowed, so the bar takes the hover gradient together with the panel it lies in.
    PartialPageBackground(dc, wnd, rect, true);
}

void wxRibbonVexaArtProvider::DrawToolBarBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect)
{
    DrawButtonBarBackground(dc, wnd, rect);
}

void wxRibbonVexaArtProvider::DrawArrow(wxDC &dc, int x, int y, const wxColour &colour)
{
    // A triangle pointing down, 7 pixels wide with its tip 3 below the base. The point given lies
    // one pixel left of the axis, so callers pass the left of the two middle pixels.
    const wxPoint arrow[] = {{x + 1, y + 2}, {x - 2, y - 1}, {x + 4, y - 1}};
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(colour));
    dc.DrawPolygon(3, arrow);
}

void wxRibbonVexaArtProvider::DrawButtonBarButton(wxDC &dc, wxWindow *, const wxRect &r, wxRibbonButtonKind kind,
                                                  long state, const wxString &label, const wxBitmap &bitmapLarge,
                                                  const wxBitmap &bitmapSmall)
{
    const State &s = *state_;
    if (kind == wxRIBBON_BUTTON_TOGGLE) {
        kind = wxRIBBON_BUTTON_NORMAL;
        // A button that is switched on carries no active bit while at rest; the flip gives it the
        // pressed look. As it then counts as a normal button, the code for split buttons is passed
        // over.
        if (state & wxRIBBON_BUTTONBAR_BUTTON_TOGGLED) state ^= wxRIBBON_BUTTONBAR_BUTTON_ACTIVE_MASK;
    }
    const int w = r.width, h = r.height;
    if (state & (wxRIBBON_BUTTONBAR_BUTTON_HOVER_MASK | wxRIBBON_BUTTONBAR_BUTTON_ACTIVE_MASK)) {
        const bool active = state & wxRIBBON_BUTTONBAR_BUTTON_ACTIVE_MASK;
        dc.SetPen(s.pens[active ? pButtonActiveBorder : pButtonHoverBorder]);
        wxRect body(r.x + 1, r.y + 1, w - 2, h - 2);
        wxRect top = body;
        // The upper third has a gradient of its own; the body takes the rest, so no row is lost to
        // the division.
        top.height /= 3;
        body.y += top.height;
        body.height -= top.height;
        const bool normalHovered = state & wxRIBBON_BUTTONBAR_BUTTON_NORMAL_HOVERED;
        // A hybrid button has a command part and a menu part. A line separates them, and the
        // highlight is limited to the part under the pointer.
        if (kind == wxRIBBON_BUTTON_HYBRID) {
            switch (state & wxRIBBON_BUTTONBAR_BUTTON_SIZE_MASK) {
            case wxRIBBON_BUTTONBAR_BUTTON_LARGE: {
                const int divider = r.y + bitmapLarge.GetHeight() + 4;
                const wxRect part = normalHovered ? wxRect(r.x, r.y, w, divider - r.y)
                                                  : wxRect(r.x, divider + 1, w, h - (divider - r.y + 1));
                dc.DrawLine(r.x, divider, r.x + w, divider);
                body.Intersect(part);
                top.Intersect(part);
                break;
            }
            case wxRIBBON_BUTTONBAR_BUTTON_MEDIUM: {
                int x;
                if (normalHovered) {
                    // Both branches put the line in the same column. With a width of 100 the
                    // command part fills 1 to 89, the line stands at 90 and the menu part starts
                    // at 91.
                    top.width -= 9;
                    body.width -= 9;
                    x = top.x + top.width;
                } else {
                    top.x += top.width - 8;
                    top.width = 8;
                    body.x += body.width - 8;
                    body.width = 8;
                    x = top.x - 1;
                }
                dc.DrawLine(x, r.y, x, r.y + h);
                break;
            }
            default: break;
            }
        }
        if (active) {
            Gradient(dc, top, s.c(cButtonActiveBgTop), s.c(cButtonActiveBgTopGradient));
            Gradient(dc, body, s.c(cButtonActiveBg), s.c(cButtonActiveBgGradient));
        } else {
            Gradient(dc, top, s.c(cButtonHoverBgTop), s.c(cButtonHoverBgTopGradient));
            Gradient(dc, body, s.c(cButtonHoverBg), s.c(cButtonHoverBgGradient));
        }
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        CutCornerOutline(dc, r);
    }
    // Icon and text come last, on top of the highlight.
    DrawButtonForeground(dc, r, kind, state, label, bitmapLarge, bitmapSmall);
}

void wxRibbonVexaArtProvider::DrawButtonForeground(wxDC &dc, const wxRect &r, wxRibbonButtonKind kind, long state,
                                                   const wxString &label, const wxBitmap &bitmapLarge,
                                                   const wxBitmap &bitmapSmall)
{
    const State &s = *state_;
    dc.SetFont(s.buttonBarLabelFont);
    const wxColour colour =
        s.c((state & wxRIBBON_BUTTONBAR_BUTTON_DISABLED) ? cButtonBarLabelDisabled : cButtonBarLabel);
    dc.SetTextForeground(colour);
    dc.SetBackgroundMode(wxTRANSPARENT);
    // Dropdown and hybrid buttons show an arrow; the others have no menu.
    const bool arrow = kind != wxRIBBON_BUTTON_NORMAL && kind != wxRIBBON_BUTTON_TOGGLE;
    const int w = r.width, h = r.height;

    switch (state & wxRIBBON_BUTTONBAR_BUTTON_SIZE_MASK) {
    case wxRIBBON_BUTTONBAR_BUTTON_LARGE: {
        if (bitmapLarge.IsOk()) dc.DrawBitmap(bitmapLarge, r.x + (w - bitmapLarge.GetWidth()) / 2, r.y + 2, true);
        const int y = r.y + 4 + (bitmapLarge.IsOk() ? bitmapLarge.GetHeight() : 0);
        const wxSize ls = dc.GetTextExtent(label);
        // A label that fits with 2 pixels on each side takes one line, and the arrow goes into the
        // line below, which GetButtonBarButtonSize reserves.
        if (ls.x + 4 <= w) {
            dc.DrawText(label, r.x + (w - ls.x) / 2, y);
            if (arrow) DrawArrow(dc, r.x + w / 2, y + (ls.y * 3) / 2, colour);
            break;
        }
        // Tries break positions from the end, so the first line becomes as long as the width
        // allows. The size method measured the same positions, so a button with the width it gave
        // has one that fits.
        for (size_t i = label.length(); i-- > 0;) {
            if (!wxRibbonCanLabelBreakAtPosition(label, i)) continue;
            const wxString first = label.Left(i);
            const wxSize fs = dc.GetTextExtent(first);
            if (fs.x + 4 > w) continue;
            dc.DrawText(first, r.x + (w - fs.x) / 2, y);
            // Leaves out the character at the break, usually a space.
            const wxString second = label.Mid(i + 1);
            const wxSize ss = dc.GetTextExtent(second);
            // Counts 8 pixels for the arrow, so that text and arrow are centred together.
            const int x = r.x + (w - (ss.x + (arrow ? 8 : 0))) / 2;
            const int y2 = y + fs.y;
            dc.DrawText(second, x, y2);
            if (arrow) DrawArrow(dc, x + 2 + ss.x, y2 + ss.y / 2 + 1, colour);
            break;
        }
        break;
    }
    case wxRIBBON_BUTTONBAR_BUTTON_MEDIUM: {
        int x = r.x + 2;
        if (bitmapSmall.IsOk()) {
            dc.DrawBitmap(bitmapSmall, x, r.y + (h - bitmapSmall.GetHeight()) / 2, true);
            x += bitmapSmall.GetWidth();
        }
        x += 2;
        const wxSize ls = dc.GetTextExtent(label);
        // Everything lies in one row: 2 pixels, the icon, 2 more pixels, the text and then the
        // arrow.
        dc.DrawText(label, x, r.y + (h - ls.y) / 2);
        if (arrow) DrawArrow(dc, x + ls.x + 3, r.y + h / 2, colour);
        break;
    }
    default: break;
    }
}

namespace {

// The narrowest two-line width of a large button's label: for each break
// position, the wider of its two lines (the second with room for an arrow).
int NarrowestLabelWidth(wxDC &dc, const wxString &label, int best, int extra, int floor)
{
    for (size_t i = 0; i < label.length(); ++i) {
        // The same test DrawButtonForeground uses, so a width found here can really be drawn.
        if (!wxRibbonCanLabelBreakAtPosition(label, i)) continue;
        best = std::max(best, floor);
        // The arrow follows the second line, so its room is added to that line alone. Lines of 38
        // and 40 with 8 for the arrow need 48, against perhaps 80 for the label in one piece.
        const int width = std::max(dc.GetTextExtent(label.Left(i)).x, dc.GetTextExtent(label.Mid(i + 1)).x + extra);
        best = std::min(best, width);
    }
    return best;
}

}  // namespace

// Gives the size of a button and the regions of its command and its menu, relative to its corner.
// A dropdown button is all menu, a normal one all command, and a hybrid has both. The three output
// pointers are written without a test, so they must not be null.
bool wxRibbonVexaArtProvider::GetButtonBarButtonSize(wxDC &dc, wxWindow *wnd, wxRibbonButtonKind kind,
                                                     wxRibbonButtonBarButtonState size, const wxString &label,
                                                     wxCoord textMinWidth, wxSize bitmapSizeLarge,
                                                     wxSize bitmapSizeSmall, wxSize *buttonSize,
                                                     wxRect *normalRegion, wxRect *dropdownRegion)
{
    const State &s = *state_;
    const int dropdown = 8;
    dc.SetFont(s.buttonBarLabelFont);
    switch (size & wxRIBBON_BUTTONBAR_BUTTON_SIZE_MASK) {
    case wxRIBBON_BUTTONBAR_BUTTON_SMALL:
        *buttonSize = bitmapSizeSmall + wxSize(6, 4);
        switch (kind) {
        case wxRIBBON_BUTTON_DROPDOWN:
            // The arrow's 8 pixels are added before the region is taken, so they belong to the
            // menu.
            buttonSize->x += dropdown;
            *dropdownRegion = wxRect(*buttonSize);
            *normalRegion = wxRect();
            break;
        case wxRIBBON_BUTTON_HYBRID:
            *normalRegion = wxRect(*buttonSize);
            *dropdownRegion = wxRect(buttonSize->x, 0, dropdown, buttonSize->y);
            buttonSize->x += dropdown;
            break;
        default:
            *normalRegion = wxRect(*buttonSize);
            *dropdownRegion = wxRect();
            break;
        }
        break;
    case wxRIBBON_BUTTONBAR_BUTTON_MEDIUM: {
        // Starts from the small button and widens it by the text. For a hybrid with a text of 50
        // the command grows from 22 to 72, the menu moves from 22 to 72 and the whole becomes 80
        // wide.
        GetButtonBarButtonSize(dc, wnd, kind, wxRIBBON_BUTTONBAR_BUTTON_SMALL, label, textMinWidth, bitmapSizeLarge,
                               bitmapSizeSmall, buttonSize, normalRegion, dropdownRegion);
        const int t = std::max(dc.GetTextExtent(label).x, textMinWidth);
        buttonSize->x += t;
        switch (kind) {
        case wxRIBBON_BUTTON_DROPDOWN: dropdownRegion->width += t; break;
        case wxRIBBON_BUTTON_HYBRID:
            dropdownRegion->x += t;
            normalRegion->width += t;
            break;
        default: normalRegion->width += t; break;
        }
        break;
    }
    case wxRIBBON_BUTTONBAR_BUTTON_LARGE: {
        const wxSize icon = bitmapSizeLarge + wxSize(4, 4);
        const wxSize ls = dc.GetTextExtent(label);
        // An empty label has no height of its own; the font's height keeps such a button as tall
        // as its neighbours.
        const int lineHeight = ls.y > 0 ? ls.y : dc.GetCharHeight();
        const int extra = (kind == wxRIBBON_BUTTON_NORMAL || kind == wxRIBBON_BUTTON_TOGGLE) ? 0 : dropdown;
        const int best = NarrowestLabelWidth(dc, label, std::max(ls.x, int(textMinWidth)), extra, textMinWidth);
        // Two label lines are always reserved, so all large buttons share one height.
        *buttonSize = wxSize(std::max(icon.x, best) + 6, icon.y + 2 * lineHeight);
        switch (kind) {
        case wxRIBBON_BUTTON_DROPDOWN:
            *dropdownRegion = wxRect(*buttonSize);
            *normalRegion = wxRect();
            break;
        case wxRIBBON_BUTTON_HYBRID:
            *normalRegion = wxRect(0, 0, buttonSize->x, buttonSize->y - 2 - 2 * lineHeight);
            *dropdownRegion =
                wxRect(0, normalRegion->height, buttonSize->x, buttonSize->y - normalRegion->height);
            break;
        default:
            *normalRegion = wxRect(*buttonSize);
            *dropdownRegion = wxRect();
            break;
        }
        break;
    }
    }
    return true;
}

// The width of the text alone, without icon or margins, found as in GetButtonBarButtonSize. A
// small button shows no text and needs none.
wxCoord wxRibbonVexaArtProvider::GetButtonBarButtonTextWidth(wxDC &dc, const wxString &label,
                                                             wxRibbonButtonKind kind,
                                                             wxRibbonButtonBarButtonState size)
{
    dc.SetFont(state_->buttonBarLabelFont);
    switch (size & wxRIBBON_BUTTONBAR_BUTTON_SIZE_MASK) {
    case wxRIBBON_BUTTONBAR_BUTTON_LARGE: {
        const int extra = (kind == wxRIBBON_BUTTON_NORMAL || kind == wxRIBBON_BUTTON_TOGGLE) ? 0 : 8;
        // INT_MIN switches the lower bound off, as there is no minimum text width here.
        return NarrowestLabelWidth(dc, label, dc.GetTextExtent(label).x, extra, INT_MIN);
    }
    case wxRIBBON_BUTTONBAR_BUTTON_MEDIUM: return dc.GetTextExtent(label).x;
    default: return 0;
    }
}

void wxRibbonVexaArtProvider::DrawToolGroupBackground(wxDC &dc, wxWindow *, const wxRect &r)
{
    // An outline is enough: DrawTool fills the inside afterwards.
    dc.SetPen(state_->pens[pToolBarBorder]);
    CutCornerOutline(dc, r);
}

void wxRibbonVexaArtProvider::DrawTool(wxDC &dc, wxWindow *, const wxRect &r, const wxBitmap &bitmap,
                                       wxRibbonButtonKind kind, long state)
{
    const State &s = *state_;
    // The same flip as in DrawButtonBarButton: a tool that is switched on looks pressed while at
    // rest.
    if (kind == wxRIBBON_BUTTON_TOGGLE && (state & wxRIBBON_TOOLBAR_TOOL_TOGGLED))
        state ^= wxRIBBON_TOOLBAR_TOOL_ACTIVE_MASK;
    wxRect b(r.x + 1, r.y + 1, r.width - 2, r.height - 2);
    // The fill of any tool but the last runs one pixel further, up to the line the next tool draws
    // at its left edge.
    if (!(state & wxRIBBON_TOOLBAR_TOOL_LAST)) b.width += 1;
    const bool split = kind == wxRIBBON_BUTTON_HYBRID &&
                       (state & (wxRIBBON_TOOLBAR_TOOL_HOVER_MASK | wxRIBBON_TOOLBAR_TOOL_ACTIVE_MASK));

    // The upper two fifths: 8 of 20 rows, with 12 left for the lower gradient.
    const int u = b.height * 2 / 5;
    // Pressed wins over hovered, because a pressed tool normally has the pointer over it as well.
    int c0 = cToolBgTop;
    if (state & wxRIBBON_TOOLBAR_TOOL_ACTIVE_MASK)
        c0 = cToolActiveBgTop;
    else if (state & wxRIBBON_TOOLBAR_TOOL_HOVER_MASK)
        c0 = cToolHoverBgTop;
    // Each family lies in the order top, top gradient, background, gradient.
    Gradient(dc, wxRect(b.x, b.y, b.width, u), s.c(c0), s.c(c0 + 1));
    Gradient(dc, wxRect(b.x, b.y + u, b.width, b.height - u), s.c(c0 + 2), s.c(c0 + 3));

    if (split) {
        wxRect flat = b;
        // Flattens the part the pointer is not on: the icon part when the menu arrow is hovered or
        // pressed, otherwise the last 8 pixels with the arrow.
        if (state & (wxRIBBON_TOOLBAR_TOOL_DROPDOWN_HOVERED | wxRIBBON_TOOLBAR_TOOL_DROPDOWN_ACTIVE)) {
            flat.width -= 8;
        } else {
            flat.x += flat.width - 8;
            flat.width = 8;
        }
        FillRect(dc, flat, wxBrush(s.c(cToolHoverBgTop)));
    }

    dc.SetPen(s.pens[pToolBarBorder]);
    // The first and the last tool lie under the cut corners of the group's outline and repaint the
    // corner pixels their fill covered. The others draw the line that separates them from the tool
    // before.
    if (state & wxRIBBON_TOOLBAR_TOOL_FIRST) {
        dc.DrawPoint(r.x + 1, r.y + 1);
        dc.DrawPoint(r.x + 1, r.y + r.height - 2);
    } else {
        dc.DrawLine(r.x, r.y + 1, r.x, r.y + r.height - 1);
    }
    if (state & wxRIBBON_TOOLBAR_TOOL_LAST) {
        dc.DrawPoint(r.x + r.width - 2, r.y + 1);
        dc.DrawPoint(r.x + r.width - 2, r.y + r.height - 2);
    }

    // The width left for the icon; a menu arrow takes 8 pixels of it, so the icon is centred in
    // the rest.
    int a = b.width;
    if (kind == wxRIBBON_BUTTON_DROPDOWN || kind == wxRIBBON_BUTTON_HYBRID) {
        a -= 8;
        if (split) dc.DrawLine(r.x + a + 1, r.y, r.x + a + 1, r.y + r.height);
        dc.DrawBitmap(s.toolBarDropdown, b.x + a + 2, b.y + b.height / 2 - 2, true);
    }
    if (bitmap.IsOk())
        dc.DrawBitmap(bitmap, b.x + (a - bitmap.GetWidth()) / 2, b.y + (b.height - bitmap.GetHeight()) / 2, true);
}

// ---- Ribbon galleries --------------------------------------------------------------

void wxRibbonVexaArtProvider::DrawGalleryBackground(wxDC &dc, wxRibbonGallery *wnd, const wxRect &r)
{
    State &s = *state_;
    PartialPageBackground(dc, wnd, r, true);
    const bool vertical = s.flags & wxRIBBON_BAR_FLOW_VERTICAL;
    const int w = r.width, h = r.height;
    // The hover fill leaves out the strip of 15 pixels for the buttons, which paint themselves.
    if (wnd->IsHovered()) {
        FillRect(dc, vertical ? wxRect(r.x + 1, r.y + 1, w - 2, h - 16) : wxRect(r.x + 1, r.y + 1, w - 16, h - 2),
                 s.brushes[bGalleryHoverBg]);
    }
    dc.SetPen(s.pens[pGalleryBorder]);
    FrameWithoutCorners(dc, r);

    // The strip holds three buttons, side by side in a vertical bar and one above the other
    // otherwise. The last one takes what the division leaves over: at a height of 60 they get 20,
    // 20 and 19.
    wxRect up, down, extension;
    if (vertical) {
        dc.DrawLine(r.x, r.y + h - 15, r.x + w, r.y + h - 15);
        up = wxRect(r.x, r.y + h - 15, w / 3, 15);
        down = wxRect(up.GetRight() + 1, up.y, up.width, 15);
        dc.DrawLine(down.x, down.y, down.x, down.y + down.height);
        extension = wxRect(down.GetRight() + 1, up.y, w - up.width - down.width - 1, 15);
        dc.DrawLine(extension.x, extension.y, extension.x, extension.y + extension.height);
    } else {
        dc.DrawLine(r.x + w - 15, r.y, r.x + w - 15, r.y + h);
        up = wxRect(r.x + w - 15, r.y, 15, h / 3);
        down = wxRect(up.x, up.GetBottom() + 1, 15, up.height);
        dc.DrawLine(down.x, down.y, down.x + down.width, down.y);
        extension = wxRect(up.x, down.GetBottom() + 1, 15, h - up.height - down.height - 1);
        dc.DrawLine(extension.x, extension.y, extension.x + extension.width, extension.y);
    }
    // Comes after the lines, and each button keeps clear of them by a pixel.
    DrawGalleryButton(dc, up, wnd->GetUpButtonState(), s.galleryUp);
    DrawGalleryButton(dc, down, wnd->GetDownButtonState(), s.galleryDown);
    DrawGalleryButton(dc, extension, wnd->GetExtensionButtonState(), s.galleryExtension);
}

// Turns the state into a brush for the upper half, a colour pair for the lower half and a glyph
// index. The three choices have to stay in step with the order in which RegenerateGlyphs fills the
// arrays.
void wxRibbonVexaArtProvider::DrawGalleryButton(wxDC &dc, wxRect b, wxRibbonGalleryButtonState state,
                                                wxBitmap *bitmaps)
{
    const State &s = *state_;
    int brush = bGalleryButtonBgTop, colour = cGalleryButtonBg, index = 0;
    switch (state) {
    case wxRIBBON_GALLERY_BUTTON_HOVERED:
        brush = bGalleryButtonHoverBgTop, colour = cGalleryButtonHoverBg, index = 1;
        break;
    case wxRIBBON_GALLERY_BUTTON_ACTIVE:
        brush = bGalleryButtonActiveBgTop, colour = cGalleryButtonActiveBg, index = 2;
        break;
    case wxRIBBON_GALLERY_BUTTON_DISABLED:
        brush = bGalleryButtonDisabledBgTop, colour = cGalleryButtonDisabledBg, index = 3;
        break;
    default: break;
    }
    // Steps inside the separating lines and the gallery's frame, which lie on different sides in
    // the two flow directions.
    b.x += 1;
    b.y += 1;
    if (s.flags & wxRIBBON_BAR_FLOW_VERTICAL) {
        b.width -= 1;
        b.height -= 2;
    } else {
        b.width -= 2;
        b.height -= 1;
    }
    FillRect(dc, wxRect(b.x, b.y, b.width, b.height / 2), s.brushes[brush]);
    // Rounded up, so that an odd row goes to the lower part: 19 rows give 9 and 10, without a gap.
    const int lowerHeight = (b.height + 1) / 2;
    const wxRect lower(b.x, b.y + b.height - lowerHeight, b.width, lowerHeight);
    // Each background colour is followed by its gradient colour.
    Gradient(dc, lower, s.c(colour), s.c(colour + 1));
    // The glyph is 5 pixels wide, so 2 to the left of the middle centres it.
    dc.DrawBitmap(bitmaps[index], b.x + b.width / 2 - 2, lower.y - 2, true);
}

void wxRibbonVexaArtProvider::DrawGalleryItemBackground(wxDC &dc, wxRibbonGallery *wnd, const wxRect &r,
                                                        wxRibbonGalleryItem *item)
{
    const State &s = *state_;
    // The pressed and the selected item look the same, and both win over hovering.
    const bool active = item == wnd->GetActiveItem() || item == wnd->GetSelection();
    // An item in its normal state gets nothing, so the gallery's background stays visible.
    if (!active && item != wnd->GetHoveredItem()) return;
    dc.SetPen(s.pens[pGalleryItemBorder]);
    FrameWithoutCorners(dc, r);
    const int brush = active ? bGalleryButtonActiveBgTop : bGalleryButtonHoverBgTop;
    const int colour = active ? cGalleryButtonActiveBg : cGalleryButtonHoverBg;
    const int w = r.width, h = r.height;
    FillRect(dc, wxRect(r.x + 1, r.y + 1, w - 2, h / 3), s.brushes[brush]);
    // Takes the rows the flat upper third leaves: at a height of 62 the top has 20 rows and the
    // gradient 62 - 2 - 20 = 40, inside the frame.
    Gradient(dc, wxRect(r.x + 1, r.y + 1 + h / 3, w - 2, h - 2 - h / 3), s.c(colour), s.c(colour + 1));
}
