// Notebook tabs and ribbon pieces of the dark theme.
#pragma once

#include <memory>

#include <wx/aui/auibook.h>
#include <wx/aui/tabart.h>
#include <wx/bitmap.h>
#include <wx/brush.h>
#include <wx/font.h>
#include <wx/pen.h>
#include <wx/ribbon/art.h>
#include <wx/ribbon/panel.h>

// A masked bitmap from 16-bit rows of one-bit pixels (least significant bit
// leftmost; a clear bit is a glyph pixel in `colour`, a set bit transparent).
wxBitmap GlyphBitmapFromBits(const unsigned char bits[], int width, int height, const wxColour &colour);

// Catches the command of a pop-up menu shown on a window.
class wxAuiCommandCapture : public wxEvtHandler {
public:
    bool ProcessEvent(wxEvent &event) override;
    int GetCommandId() const { return lastId_; }

private:
    int lastId_ = 0;
};

// Flat tabs with an accent line under the active one, centred and shortened
// labels, small glyph buttons and a pop-up page list.
class VexaTabArtProvider : public wxAuiTabArt {
public:
    VexaTabArtProvider();
    ~VexaTabArtProvider() override;

    wxAuiTabArt *Clone() override;
    void SetFlags(unsigned int flags) override { flags_ = flags; }
    void SetSizingInfo(const wxSize &tabCtrlSize, size_t tabCount, wxWindow *wnd = nullptr) override;
    void SetNormalFont(const wxFont &font) override { normalFont_ = font; }
    void SetSelectedFont(const wxFont &font) override { selectedFont_ = font; }
    void SetMeasuringFont(const wxFont &font) override { measuringFont_ = font; }
    void SetColour(const wxColour &colour) override;
    void SetActiveColour(const wxColour &colour) override;
    void SetTextColour(const wxColour &colour) { textColour_ = colour; }
    void SetActiveTextColour(const wxColour &colour) { activeTextColour_ = colour; }

    void DrawBorder(wxDC &dc, wxWindow *wnd, const wxRect &rect) override;
    void DrawBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect) override;
    void DrawTab(wxDC &dc, wxWindow *wnd, const wxAuiNotebookPage &page, const wxRect &inRect, int closeButtonState,
                 wxRect *outTabRect, wxRect *outButtonRect, int *xExtent) override;
    void DrawButton(wxDC &dc, wxWindow *wnd, const wxRect &inRect, int bitmapId, int buttonState, int orientation,
                    wxRect *outRect) override;
    // Measures with the same rule the drawing uses, so layout and drawing agree.
    wxSize GetTabSize(wxDC &dc, wxWindow *wnd, const wxString &caption, const wxBitmapBundle &bitmap, bool active,
                      int closeButtonState, int *xExtent) override;
    int ShowDropDown(wxWindow *wnd, const wxAuiNotebookPageArray &pages, int activeIdx) override;
    int GetIndentSize() override { return 0; }
    int GetBorderWidth(wxWindow *wnd) override;
    int GetAdditionalBorderSpace(wxWindow *) override { return 0; }
    int GetBestTabCtrlSize(wxWindow *wnd, const wxAuiNotebookPageArray &pages, const wxSize &requiredBmpSize) override;

    int FixedTabWidth() const { return fixedTabWidth_; }
    // The caption, or its longest prefix followed by "...", that fits the width.
    static wxString ShortenCaption(wxDC &dc, const wxString &caption, int width);
    // A glyph button; hovered and pressed ones get a backdrop, pressed ones
    // move by the offset.
    static void DrawStateButton(wxDC &dc, const wxPoint &offset, const wxRect &rect, const wxBitmap &glyph,
                                const wxColour &colour, int state);

private:
    wxFont normalFont_, selectedFont_, measuringFont_;
    wxPen normalTabPen_, selectedTabPen_;
    wxBrush normalTabBrush_, selectedTabBrush_, backgroundBrush_;
    wxBitmap activeClose_, disabledClose_, activeLeft_, disabledLeft_, activeRight_, disabledRight_,
        activeWindowList_, disabledWindowList_;
    int fixedTabWidth_ = 100;
    unsigned int flags_ = 0;
    wxColour textColour_, activeTextColour_;
};

// The ribbon's dark look: the classic ribbon geometry (one-pixel outlines with
// cut corners, two-band gradients, labels under large buttons) with every
// colour derived from a three-colour scheme, so that a dark primary gives dark
// surfaces and light labels. Keeps all of its colours, fonts, flags and sizes
// itself; the inherited size operations read the base class's own settings.
class wxRibbonVexaArtProvider : public wxRibbonAUIArtProvider {
public:
    explicit wxRibbonVexaArtProvider(bool setColourScheme = true);
    ~wxRibbonVexaArtProvider() override;

    wxRibbonArtProvider *Clone() const override;
    void SetFlags(long flags) override;
    long GetFlags() const override;

    int GetMetric(int id) const override;
    void SetMetric(int id, int value) override;
    void SetFont(int id, const wxFont &font) override;
    wxFont GetFont(int id) const override;
    wxColour GetColour(int id) const override;
    void SetColour(int id, const wxColor &colour) override;
    void GetColourScheme(wxColour *primary, wxColour *secondary, wxColour *tertiary) const override;
    void SetColourScheme(const wxColour &primary, const wxColour &secondary, const wxColour &tertiary) override;

    void DrawTabCtrlBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect) override;
    void DrawTab(wxDC &dc, wxWindow *wnd, const wxRibbonPageTabInfo &tab) override;
    void DrawTabSeparator(wxDC &dc, wxWindow *wnd, const wxRect &rect, double visibility) override;
    void DrawPageBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect) override;
    void DrawScrollButton(wxDC &dc, wxWindow *wnd, const wxRect &rect, long style) override;
    void DrawPanelBackground(wxDC &dc, wxRibbonPanel *wnd, const wxRect &rect) override;
    // The base class's panel sizes, with the client area at the top: the
    // label band is drawn at the bottom, under the panel's contents.
    wxSize GetPanelSize(wxDC &dc, const wxRibbonPanel *wnd, wxSize clientSize, wxPoint *clientOffset) override;
    wxSize GetPanelClientSize(wxDC &dc, const wxRibbonPanel *wnd, wxSize size, wxPoint *clientOffset) override;
    void DrawGalleryBackground(wxDC &dc, wxRibbonGallery *wnd, const wxRect &rect) override;
    void DrawGalleryItemBackground(wxDC &dc, wxRibbonGallery *wnd, const wxRect &rect,
                                   wxRibbonGalleryItem *item) override;
    void DrawMinimisedPanel(wxDC &dc, wxRibbonPanel *wnd, const wxRect &rect, wxBitmap &bitmap) override;
    void DrawButtonBarBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect) override;
    void DrawButtonBarButton(wxDC &dc, wxWindow *wnd, const wxRect &rect, wxRibbonButtonKind kind, long state,
                             const wxString &label, const wxBitmap &bitmapLarge,
                             const wxBitmap &bitmapSmall) override;
    void DrawToolBarBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect) override;
    void DrawToolGroupBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect) override;
    void DrawTool(wxDC &dc, wxWindow *wnd, const wxRect &rect, const wxBitmap &bitmap, wxRibbonButtonKind kind,
                  long state) override;
    void DrawToggleButton(wxDC &dc, wxRibbonBar *wnd, const wxRect &rect, wxRibbonDisplayMode mode) override;
    void DrawHelpButton(wxDC &dc, wxRibbonBar *wnd, const wxRect &rect) override;

    void GetBarTabWidth(wxDC &dc, wxWindow *wnd, const wxString &label, const wxBitmap &bitmap, int *ideal,
                        int *smallBeginNeedSeparator, int *smallMustHaveSeparator, int *minimum) override;
    int GetTabCtrlHeight(wxDC &dc, wxWindow *wnd, const wxRibbonPageTabInfoArray &pages) override;
    bool GetButtonBarButtonSize(wxDC &dc, wxWindow *wnd, wxRibbonButtonKind kind, wxRibbonButtonBarButtonState size,
                                const wxString &label, wxCoord textMinWidth, wxSize bitmapSizeLarge,
                                wxSize bitmapSizeSmall, wxSize *buttonSize, wxRect *normalRegion,
                                wxRect *dropdownRegion) override;
    wxCoord GetButtonBarButtonTextWidth(wxDC &dc, const wxString &label, wxRibbonButtonKind kind,
                                        wxRibbonButtonBarButtonState size) override;
    wxRect GetBarToggleButtonArea(const wxRect &rect) override;
    wxRect GetRibbonHelpButtonArea(const wxRect &rect) override;

protected:
    void DrawGalleryButton(wxDC &dc, wxRect rect, wxRibbonGalleryButtonState state, wxBitmap *bitmaps) override;

private:
    struct State;

    void RegenerateGlyphs(int id);
    void DrawSeparatorCache(wxWindow *wnd, const wxSize &size, double visibility);
    void PartialPageBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect, bool allowHovered);
    void PartialPageBackground(wxDC &dc, wxWindow *wnd, const wxRect &rect, wxRibbonPage *page, wxPoint offset,
                               bool hovered);
    void PanelBorder(wxDC &dc, const wxRect &rect, const wxPen &first, const wxPen &second);
    void RemovePadding(wxRect &rect) const;
    void DrawArrow(wxDC &dc, int x, int y, const wxColour &colour);
    void DrawButtonForeground(wxDC &dc, const wxRect &rect, wxRibbonButtonKind kind, long state,
                              const wxString &label, const wxBitmap &bitmapLarge, const wxBitmap &bitmapSmall);
    void ScrollButtonArrow(wxDC &dc, const wxRect &rect, long style);
    // The toggle and help buttons' background; the glyph index to use.
    int BarButtonBackdrop(wxDC &dc, wxRibbonBar *wnd, const wxRect &rect, bool hovered);

    std::unique_ptr<State> state_;
};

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
