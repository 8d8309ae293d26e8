/*
 * Fills, places, paints and operates the tool palette of the 3D view. RebuildButtons makes the
 * list of buttons with their commands, and LayoutButtons then computes one rectangle for each
 * button in the same order. A button is known by its index alone: hover_, pressed_, active_,
 * ButtonAt and PaletteButtonOfMode share that numbering, so the order in which buttons are added
 * matters. A click is a press and a release on the same index; it runs the button's command, after
 * which the highlight is read back from the tool mode of the parent view.
 */
#include "view/palette/model_tool_panel.h"

#include <dlfcn.h>

#include <wx/bmpbndl.h>
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/filename.h>
#include <wx/image.h>

#include "frame/vex_frame.h"
#include "shell/resources.h"
#include "shell/vex_app.h"
#include "view/canvas/model_view.h"
#include "view/spectral/spectral_dialogs.h"
#include "view/tools/tool_modes.h"

namespace {

// The palette's screen test compares pixels with the values of kBackground, kActiveFill and
// kActiveOutline, so a change to one of these must be made there too.
const wxColour kBackground(30, 35, 43);
const wxColour kBorder(49, 58, 70);
const wxColour kHover(39, 46, 56);
const wxColour kActiveFill(43, 77, 119);
const wxColour kActiveOutline(91, 157, 249);
const wxColour kGlyph(224, 230, 239);

// A missing or unreadable file gives an invalid bitmap instead of an error. Glyph passes it
// through and OnPaint leaves it out, so the button still works, with its tooltip but no picture.
wxBitmap LoadIcon(const wxString &file)
{
    const wxString path = varelto::app::ResourceFolder() + "/" + file;
    if (!wxFileName::FileExists(path)) return wxBitmap();
    if (file.EndsWith(".svg")) {
        const wxBitmapBundle bundle = wxBitmapBundle::FromSVGFile(path, wxSize(32, 32));
        return bundle.IsOk() ? bundle.GetBitmap(wxSize(32, 32)) : wxBitmap();
    }
    wxImage image(path);
    return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

// A monochrome glyph in the text colour, FromDIP(24) square.
wxBitmap Glyph(const wxBitmap &icon, int side)
{
    if (!icon.IsOk()) return icon;
    wxImage image = icon.ConvertToImage();
    // Must come before the colours are overwritten: for an image with a mask colour, as from
    // CreatePointSizeIcon, InitAlpha turns the masked pixels transparent. Painting first would
    // wipe out the mask colour and leave a solid square.
    if (!image.HasAlpha()) image.InitAlpha();
    unsigned char *rgb = image.GetData();
    const size_t n = static_cast<size_t>(image.GetWidth()) * image.GetHeight();
    for (size_t i = 0; i < n; ++i) {
        rgb[3 * i] = kGlyph.Red();
        rgb[3 * i + 1] = kGlyph.Green();
        rgb[3 * i + 2] = kGlyph.Blue();
    }
    return wxBitmap(image.Scale(side, side, wxIMAGE_QUALITY_HIGH));
}

VexFrame *Main() { return g_mainFrame; }

// The 3D view draws with GL into its own native window, over anything the
// toolkit paints there for a child without a native window of its own: the
// palette gets one (clipped out of the view's drawing by the X server).
bool MakeNative(wxWindow *window)
{
#ifdef __WXGTK__
    GdkWindow *gdk = window->GTKGetDrawingWindow();
    if (!gdk) return false;
    using EnsureNative = int (*)(GdkWindow *);
    // The symbol is looked up at run time and just once; if it is not there, the result is false
    // and the palette goes on without a native window.
    static const auto ensure = reinterpret_cast<EnsureNative>(dlsym(RTLD_DEFAULT, "gdk_window_ensure_native"));
    return ensure && ensure(gdk);
#else
    (void)window;
    return true;
#endif
}

}  // namespace

// These indexes repeat the order of the add calls in RebuildButtons. Rectangle, for example, is
// button 2 in the normal set but button 0 in the spectral one. Change both places together.
int PaletteButtonOfMode(int mode, bool spectral)
{
    if (spectral) return mode == kToolRectangle ? 0 : mode == kToolPolygon ? 1 : -1;
    switch (mode) {
    case kToolSelect:
        return 0;
    case kToolDistance:
        return 1;
    case kToolRectangle:
        return 2;
    case kToolPolygon:
        return 3;
    default:
        return -1;
    }
}

wxBitmap CreatePointSizeIcon(bool enlarge)
{
    wxBitmap bitmap(32, 32, 24);
    {
        // The inner scope ends the DC's hold on the bitmap before the mask is made from it.
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        dc.SetBrush(*wxBLACK_BRUSH);
        dc.SetPen(*wxBLACK_PEN);
        if (enlarge) {
            dc.DrawCircle(5, 22, 2);
            dc.DrawCircle(10, 17, 3);
            dc.DrawCircle(17, 10, 4);
        } else {
            dc.DrawCircle(5, 10, 4);
            dc.DrawCircle(12, 17, 3);
            dc.DrawCircle(17, 22, 2);
        }
        dc.SetPen(wxPen(*wxBLACK, 3));
        dc.DrawLine(22, 24, 30, 24);
        if (enlarge) dc.DrawLine(26, 20, 26, 28);
        dc.SelectObject(wxNullBitmap);
    }
    // The bitmap takes ownership of the mask, so it is not deleted here.
    bitmap.SetMask(new wxMask(bitmap, *wxWHITE));
    return bitmap;
}

// The window is made in two steps so that the paint background style is set before Create;
// wxAutoBufferedPaintDC in OnPaint relies on that style. RebuildButtons comes last because it
// already needs the window's parent and DPI.
ModelToolPanel::ModelToolPanel(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size, long,
                               const wxString &name)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Create(parent, id, pos, size, wxNO_BORDER | wxWANTS_CHARS, name);
    SetBackgroundColour(kBackground);
    Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent &) {
        hover_ = -1;
        UnsetToolTip();
        Refresh(false);
    });
    // When the capture is taken away no release follows, so the press is dropped here; otherwise
    // the button would stay drawn as pressed.
    Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent &) {
        pressed_ = -1;
        Refresh(false);
    });
    Bind(wxEVT_PAINT, &ModelToolPanel::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &ModelToolPanel::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &ModelToolPanel::OnLeftUp, this);
    Bind(wxEVT_MOTION, &ModelToolPanel::OnMotion, this);
    hasContent_ = true;
    RebuildButtons(false);
}

void ModelToolPanel::RebuildButtons(bool spectral)
{
    spectral_ = spectral;
    buttons_.clear();
    const auto add = [this](const wxString &tooltip, const wxBitmap &icon, std::function<void()> command) {
        buttons_.push_back({tooltip, icon, std::move(command)});
    };
    // Wraps a method as a command that looks up the main window at click time, and does nothing if
    // there is none.
    const auto frame = [](void (VexFrame::*method)()) {
        return [method] {
            if (VexFrame *f = Main()) (f->*method)();
        };
    };
    const auto view = [](void (ModelView::*method)()) {
        return [method] {
            if (VexFrame *f = Main(); f && f->modelView) (f->modelView->*method)();
        };
    };
    if (!spectral) {
        add(_("Select"), LoadIcon("icons/select.png"), view(&ModelView::SetSelectMode));
        add(_("Measure distance") + " (M)", LoadIcon("icons/distance.svg"), frame(&VexFrame::OnToolMeasureDistance));
        add(_("Rectangle"), LoadIcon("icons/rectsel.png"), view(&ModelView::SetRectangleSelectMode));
        add(_("Polygon"), LoadIcon("icons/polysel.png"), view(&ModelView::SetPolygonSelectMode));
        add(_("Reverse"), LoadIcon("icons/revsel.png"), view(&ModelView::InvertSelection));
        add(_("Reset"), LoadIcon("icons/reset.png"), frame(&VexFrame::OnToolReset));
        add(_("Enlarge camera markers") + " (Up)", LoadIcon("icons/big_camera.png"),
            frame(&VexFrame::EnlargeCameraMarkers));
        add(_("Shrink camera markers") + " (Down)", LoadIcon("icons/small_camera.png"),
            frame(&VexFrame::ShrinkCameraMarkers));
        add(_("Enlarge points") + " (+)", CreatePointSizeIcon(true), frame(&VexFrame::EnlargePoints));
        add(_("Reduce points") + " (-)", CreatePointSizeIcon(false), frame(&VexFrame::ShrinkPoints));
        // Added last so that indexes 0 to 9 are the same with and without it; GetMenuAnchor counts
        // on it being button 10.
        if (hasContent_) add(_("Tin"), LoadIcon("icons/model.png"), frame(&VexFrame::OnToolDisplayMode));
    } else {
        add(_("Rectangle"), LoadIcon("icons/rectsel.png"), view(&ModelView::SetRectangleSelectMode));
        add(_("Polygon"), LoadIcon("icons/polysel.png"), view(&ModelView::SetPolygonSelectMode));
        add(_("Reset"), LoadIcon("icons/reset.png"), frame(&VexFrame::OnToolReset));
        add(_("Magic"), LoadIcon("icons/magic.png"), RunMagicCommand);
        add(_("Range"), LoadIcon("icons/range.png"), RunRangeCommand);
        add(_("Histo"), LoadIcon("icons/histo.png"), [] {
            wxCommandEvent none;
            if (VexFrame *f = Main()) f->OnToolHisto(none);
        });
    }
    UnsetToolTip();
    const int side = FromDIP(wxSize(24, 0)).x;
    for (ToolButton &b : buttons_) b.icon = Glyph(b.icon, side);
    // The old indexes may point to other buttons in the new set, or past its end.
    hover_ = pressed_ = -1;
    LayoutButtons();
    // Under a parent that is not a ModelView, active_ keeps its former value.
    if (auto *view = dynamic_cast<ModelView *>(GetParent())) active_ = PaletteButtonOfMode(view->toolMode, spectral_);
    Refresh(false);
}

void ModelToolPanel::SetProjectState(bool hasContent)
{
    if (hasContent == hasContent_) return;
    hasContent_ = hasContent;
    RebuildButtons(spectral_);
}

void ModelToolPanel::SetActiveTool(int mode)
{
    active_ = PaletteButtonOfMode(mode, spectral_);
    Refresh(false);
}

void ModelToolPanel::LayoutButtons()
{
    const auto dip = [this](int n) { return FromDIP(wxSize(n, 0)).x; };
    // A cell and its gap make a step of 40 DIP. Eleven buttons in two columns fill six rows: 8 + 5
    // * 40 + 36 + 8 = 252 DIP high and 2 * 36 + 4 + 16 = 92 DIP wide. With the 12 DIP inset that
    // ends at 264, within the 280 limit below.
    const int cell = dip(36), gap = dip(4), margin = dip(8), inset = dip(12);
    const wxSize parent = GetParent() ? GetParent()->GetClientSize() : wxSize(0, 0);
    columns_ = parent.y < FromDIP(wxSize(0, 280)).y ? 4 : 2;
    rects_.clear();
    int bottom = margin;
    for (size_t i = 0; i < buttons_.size(); ++i) {
        const int c = static_cast<int>(i) % columns_, r = static_cast<int>(i) / columns_;
        rects_.emplace_back(margin + c * (cell + gap), margin + r * (cell + gap), cell, cell);
        bottom = std::max(bottom, rects_.back().GetBottom() + 1);
    }
    const int width = columns_ * cell + (columns_ - 1) * gap + 2 * margin;
    const int height = bottom + margin;
    // In a view narrower than the palette plus inset, the left edge stops at 0 and the right side
    // is cut off.
    SetSize(std::max(parent.x - width - inset, 0), inset, width, height);
    if (!native_) native_ = MakeNative(this);
    Raise();
    Refresh(false);
}

wxPoint ModelToolPanel::GetMenuAnchor() const
{
    // Both lists are checked because RebuildButtons replaces the buttons before LayoutButtons
    // renews the rectangles.
    if (!spectral_ && buttons_.size() > 10 && rects_.size() > 10) {
        const wxRect &r = rects_[10];
        return {r.x, r.y + r.height - 1};
    }
    return {0, GetClientSize().y};
}

int ModelToolPanel::ButtonAt(const wxPoint &p) const
{
    for (size_t i = 0; i < rects_.size(); ++i)
        if (rects_[i].Contains(p)) return static_cast<int>(i);
    return -1;
}

void ModelToolPanel::OnPaint(wxPaintEvent &)
{
    // Tried again here because the attempt in LayoutButtons can come before the window has a GDK
    // window, as when the constructor runs it.
    if (!native_) native_ = MakeNative(this);
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(kBackground));
    dc.Clear();
    const wxRect frame = wxRect(GetClientSize()).Deflate(1);
    dc.SetPen(wxPen(kBorder, 1));
    dc.SetBrush(wxBrush(kBackground));
    dc.DrawRoundedRectangle(frame, FromDIP(wxSize(8, 0)).x);
    const int radius = FromDIP(wxSize(5, 0)).x;
    for (size_t i = 0; i < rects_.size() && i < buttons_.size(); ++i) {
        const int k = static_cast<int>(i);
        const bool active = k == active_;
        dc.SetPen(active ? wxPen(kActiveOutline, 1) : *wxTRANSPARENT_PEN);
        // Active or pressed wins over hover, and hover over the plain background.
        dc.SetBrush(wxBrush(active || k == pressed_ ? kActiveFill : k == hover_ ? kHover : kBackground));
        dc.DrawRoundedRectangle(rects_[i], radius);
        const wxBitmap &icon = buttons_[i].icon;
        if (icon.IsOk())
            dc.DrawBitmap(icon, rects_[i].x + (rects_[i].width - icon.GetWidth()) / 2,
                          rects_[i].y + (rects_[i].height - icon.GetHeight()) / 2, true);
    }
}

void ModelToolPanel::OnMotion(wxMouseEvent &event)
{
    const int i = ButtonAt(event.GetPosition());
    // Moving within one button changes nothing, so the repaint and the tooltip reset are spared.
    if (i == hover_) return;
    hover_ = i;
    if (i >= 0)
        SetToolTip(buttons_[i].tooltip);
    else
        UnsetToolTip();
    Refresh(false);
}

void ModelToolPanel::OnLeftDown(wxMouseEvent &event)
{
    pressed_ = ButtonAt(event.GetPosition());
    // With the capture held, a release outside the panel still arrives in OnLeftUp, which then
    // finds no button and cancels the click.
    if (pressed_ >= 0 && !HasCapture()) CaptureMouse();
    Refresh(false);
}

void ModelToolPanel::OnLeftUp(wxMouseEvent &event)
{
    const int i = ButtonAt(event.GetPosition());
    const int was = pressed_;
    pressed_ = -1;
    if (HasCapture()) ReleaseMouse();
    hover_ = i;
    Refresh(false);
    // Sliding off a button before letting go cancels it: pressed on 9 and released on 8 runs
    // neither.
    if (i < 0 || i != was) return;
    buttons_[i].command();
    if (auto *view = dynamic_cast<ModelView *>(GetParent())) {
        // The command may have switched the tool, so the mode is read only after it has run. The
        // focus then goes to the view, so that keys reach it and not the palette.
        SetActiveTool(view->toolMode);
        view->SetFocus();
    }
}
