#include "shell/art/art_vexa.h"

#include <algorithm>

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
#include <wx/ribbon/art.h>
#include <wx/sizer.h>

#include "shell/resources.h"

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
    if (wxFileName::FileExists(file)) {
        wxLogNull quiet;
        wxImage image(file, wxBITMAP_TYPE_ANY);
        if (image.IsOk()) logo_ = wxBitmap(image, wxBITMAP_SCREEN_DEPTH, 1.0);
    }
}

wxRibbonFlag::~wxRibbonFlag() = default;

wxPoint wxRibbonFlag::LogoPosition(const wxSize &client, const wxSize &logo)
{
    return wxPoint(client.x - logo.x - 10, (client.y - logo.y) / 2);
}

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
    if (HasExtButton()) m_ext_button_rect = art->GetPanelExtButtonArea(dc, this, wxRect(GetSize()));
    return true;
}

void wxRibbonFlag::Render(wxDC &dc, const wxSize &size, bool minimised)
{
    wxRibbonArtProvider *art = GetArtProvider();
    if (!art) return;
    if (minimised) {
        art->DrawMinimisedPanel(dc, this, wxRect(size), m_minimised_icon_resized);
        return;
    }
    art->DrawPanelBackground(dc, this, wxRect(size));
    if (logo_.IsOk()) {
        const wxSize client = GetClientSize();
        dc.DrawBitmap(logo_, LogoPosition(client, logo_.GetSize()), false);
    }
}

void wxRibbonFlag::OnPaint(wxPaintEvent &)
{
    wxAutoBufferedPaintDC dc(this);
    Render(dc, GetSize(), IsMinimised());
}

// ---- Glyphs and the command catcher --------------------------------------------

namespace {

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

const wxColour kAccent(91, 157, 249);
const wxColour kTabBorder(57, 67, 80);

}  // namespace

wxBitmap GlyphBitmapFromBits(const unsigned char bits[], int width, int height, const wxColour &colour)
{
    // Read the rows directly: a clear bit is a glyph pixel.
    wxImage image(width, height);
    const int stride = (width + 7) / 8;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool set = bits[y * stride + x / 8] & (1 << (x % 8));
            if (set)
                image.SetRGB(x, y, 123, 123, 123);
            else
                image.SetRGB(x, y, colour.Red(), colour.Green(), colour.Blue());
        }
    image.SetMaskColour(123, 123, 123);
    return wxBitmap(image);
}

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
    backgroundBrush_ = normalTabBrush_ = wxBrush(face);
    normalTabPen_ = wxPen(face, 1);
    selectedTabBrush_ = *wxWHITE_BRUSH;
    selectedTabPen_ = *wxWHITE_PEN;
    const wxColour active = *wxBLACK, disabled(128, 128, 128);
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

wxAuiTabArt *VexaTabArtProvider::Clone()
{
    return new VexaTabArtProvider(*this);
}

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

void VexaTabArtProvider::SetActiveColour(const wxColour &colour)
{
    selectedTabBrush_ = wxBrush(colour);
    selectedTabPen_ = wxPen(colour, 1);
}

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
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRectangle(rect);
}

void VexaTabArtProvider::DrawBackground(wxDC &dc, wxWindow *, const wxRect &rect)
{
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(backgroundBrush_);
    dc.DrawRectangle(-1, -1, rect.width + 2, rect.height + 2);
    dc.SetPen(*wxGREY_PEN);
    dc.DrawLine(0, rect.height - 1, rect.width, rect.height - 1);
}

wxSize VexaTabArtProvider::GetTabSize(wxDC &dc, wxWindow *, const wxString &caption, const wxBitmapBundle &, bool,
                                      int closeButtonState, int *xExtent)
{
    wxCoord mw = 0, mh = 0;
    dc.SetFont(measuringFont_);
    dc.GetTextExtent(caption, &mw, &mh);
    const int h = mh + 4;
    int w = mw + 5 + h;
    if (closeButtonState != wxAUI_BUTTON_STATE_HIDDEN) w += activeClose_.GetWidth();
    if (flags_ & wxAUI_NB_TAB_FIXED_WIDTH) w = fixedTabWidth_;
    if (xExtent) *xExtent = w - h / 2 - 1;
    return wxSize(w, h);
}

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
    if (state == wxAUI_BUTTON_STATE_PRESSED) rect.Offset(offset);
    if (state == wxAUI_BUTTON_STATE_HOVER || state == wxAUI_BUTTON_STATE_PRESSED) {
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
    const wxString measured = caption.empty() ? wxString("Xj") : caption;
    wxCoord selW = 0, selH = 0, normW = 0, normH = 0;
    dc.SetFont(selectedFont_);
    dc.GetTextExtent(measured, &selW, &selH);
    dc.SetFont(normalFont_);
    dc.GetTextExtent(measured, &normW, &normH);

    const wxSize size = GetTabSize(dc, wnd, caption, wxBitmapBundle(), page.active, closeButtonState, xExtent);
    const int w = size.x, h = size.y;
    const int x = inRect.x, y = inRect.y + inRect.height - h;

    const bool active = page.active;
    dc.SetPen(active ? selectedTabPen_ : normalTabPen_);
    dc.SetBrush(active ? selectedTabBrush_ : normalTabBrush_);
    dc.SetFont(active ? selectedFont_ : normalFont_);
    const int textW = active ? selW : normW, textH = active ? selH : normH;
    dc.SetTextForeground(active ? activeTextColour_ : textColour_);

    dc.SetClippingRegion(inRect);
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.DrawRectangle(x, y, w, h);
    const int dip2 = wnd ? wnd->FromDIP(2) : 2;
    if (active) {
        dc.SetBrush(wxBrush(kAccent));
        dc.DrawRectangle(x, inRect.y + inRect.height - dip2, w, dip2);
    }
    const int cw = closeButtonState != wxAUI_BUTTON_STATE_HIDDEN ? activeClose_.GetWidth() : 0;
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
    default: return;
    }
    const int gx = orientation == wxLEFT ? inRect.x : inRect.x + inRect.width - glyph->GetWidth();
    const int gy = (inRect.y + inRect.height) / 2 - glyph->GetHeight() / 2;
    const wxRect rect(gx, gy, glyph->GetWidth(), glyph->GetHeight());
    DrawStateButton(dc, wxPoint(1, 1), rect, *glyph, *wxWHITE, buttonState);
    if (outRect) *outRect = rect;
}

int VexaTabArtProvider::ShowDropDown(wxWindow *wnd, const wxAuiNotebookPageArray &pages, int activeIdx)
{
    wxMenu menu;
    for (size_t i = 0; i < pages.GetCount(); ++i) {
        menu.AppendCheckItem(1000 + int(i), pages.Item(i).caption);
        if (int(i) == activeIdx) menu.Check(1000 + int(i), true);
    }
    wxPoint at = wnd->ScreenToClient(wxGetMousePosition());
    at.x = at.x < 100 ? 0 : at.x - 100;
    at.y = wnd->GetClientRect().GetBottom();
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
    return dc.GetTextExtent("ABCDEFGHIj").y + 7;
}
