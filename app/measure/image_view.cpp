/*
 * Shows one photo with its mask and lets the user zoom, pan, pick tie points, mark measurements
 * and draw mask polygons. LoadPhoto starts a worker whose notice reaches OnImageLoaded; that sets
 * geometry_ and calls RenderView, which fills viewImage_, and OnPaint copies this picture and
 * draws the overlays on top. Mouse and menu handlers act according to toolMode_, and ask
 * NextImageTool for the following mode. The images in slot_ are shared with the workers and are
 * used under slot_.lock, while project data comes from g_context and picking stops while a job
 * runs.
 */
#include "measure/image_view.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <wx/dcbuffer.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/progdlg.h>

#include <vexa.h>

#include "frame/frame_services.h"
#include "measure/image_masks.h"
#include "frame/view_flags.h"
#include "shell/resources.h"
#include "shell/vex_app.h"
#include "view/selection/scene_selection.h"

namespace {

const wxColour kBackground(kImageViewBackground[0], kImageViewBackground[1], kImageViewBackground[2]);

// The map pin, 64 x 64 with transparency: a round head at (32.5, 20) with a
// white dot, tapering to its tip at columns 31 to 34 of row 55. The hover
// variant shows the white parts in red (205, 0, 0).
wxImage PinImage(bool hover)
{
    wxImage image(64, 64, true);
    image.InitAlpha();
    const double cx = 32.5, cy = 20, radius = 15, dot = 5;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const double dx = x - cx, dy = y - cy;
            const double r = std::hypot(dx, dy);
            // Below the head the body narrows linearly to the tip's 4 columns.
            bool body = false;
            if (y >= cy && y <= 55) {
                // The half width falls from 15 at row 20 to 2 at row 55. Row 41 gives 2 + 13 * 14
                // / 35 = 7.2, which covers columns 26 to 39.
                const double half = 2 + (radius - 2) * (55 - y) / (55 - cy);
                body = std::fabs(dx) <= half && y > cy + 4;
            }
            const bool head = r <= radius;
            if (!head && !body) {
                image.SetAlpha(x, y, 0);
                continue;
            }
            image.SetAlpha(x, y, 255);
            // The dot and a rim 1.5 pixels wide take the accent colour. The rim asks for `head`
            // because body pixels outside the head also lie farther out than the rim's inner edge
            // and would all turn white.
            const bool white = r <= dot || (head && r > radius - 1.5);
            if (white)
                hover ? image.SetRGB(x, y, 205, 0, 0) : image.SetRGB(x, y, 255, 255, 255);
            else
                image.SetRGB(x, y, 200, 36, 30);
        }
    return image;
}

// The marking cross hair, 32 x 32, hot spot (16, 16): a white ring with white
// diagonals, a black horizontal and vertical hair leaving a 3-pixel gap at
// the centre.
wxCursor MarkCursor()
{
    wxImage image(32, 32, true);
    image.InitAlpha();
    // InitAlpha makes each pixel opaque, so the image is cleared to transparent before the strokes
    // are set.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) image.SetAlpha(x, y, 0);
    const auto set = [&](int x, int y, unsigned char v) {
        if (x < 0 || y < 0 || x >= 32 || y >= 32) return;
        image.SetRGB(x, y, v, v, v);
        image.SetAlpha(x, y, 255);
    };
    // Half-degree steps: the ring is only about 69 pixels round, so 720 points leave no holes in
    // it.
    for (int k = 0; k < 720; ++k) {
        const double t = k * M_PI / 360;
        set(static_cast<int>(std::lround(16 + 11 * std::cos(t))), static_cast<int>(std::lround(16 + 11 * std::sin(t))), 255);
    }
    for (int d = 4; d <= 10; ++d) {
        set(16 + d, 16 + d, 255), set(16 - d, 16 - d, 255), set(16 + d, 16 - d, 255), set(16 - d, 16 + d, 255);
    }
    // Drawn last, so the black hairs win where they cross the white ring. They run from 16 - 15 =
    // 1 to 16 + 15 = 31 and stay inside the image.
    for (int d = 2; d <= 15; ++d) {
        set(16 + d, 16, 0), set(16 - d, 16, 0), set(16, 16 + d, 0), set(16, 16 - d, 0);
    }
    image.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_X, 16);
    image.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_Y, 16);
    return wxCursor(image);
}

// The load also fails when no PNG handler is registered, and the stock cross is used then too.
wxCursor PolygonCursor()
{
    wxImage image;
    {
        wxLogNull quiet;  // the stock cross stands in when the file is missing
        image.LoadFile(varelto::app::ResourceFile("icons/polycursor.png"), wxBITMAP_TYPE_PNG);
    }
    if (!image.IsOk()) return wxCursor(wxCURSOR_CROSS);
    image.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_X, 16);
    image.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_Y, 16);
    return wxCursor(image);
}

}  // namespace

const ImageView::MenuIds &ImageView::Ids()
{
    // Filled once, on first use, so all views share the same ids and OnMenu compares with the
    // values the menu was built from.
    static const MenuIds ids = [] {
        MenuIds m{};
        for (int *id : {&m.finish, &m.back, &m.cancel, &m.mark, &m.del, &m.edit, &m.togglePoints, &m.toggleFeatures,
                        &m.drawMask, &m.resetMask, &m.reverseMask, &m.allMask})
            *id = wxWindow::NewControlId();
        return m;
    }();
    return ids;
}

ImageView::ImageView(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size, long style,
                     const wxString &name)
    : wxPanel(parent, id, pos, size, style, name)
{
    // wxAutoBufferedPaintDC in OnPaint requires this style; the system then erases nothing, and
    // OnPaint has to fill the background itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetBackgroundColour(kBackground);
    markCursor_ = MarkCursor();
    polyCursor_ = PolygonCursor();
    pinBitmap_ = wxBitmap(PinImage(false));
    pinHoverBitmap_ = wxBitmap(PinImage(true));
    Bind(wxEVT_PAINT, &ImageView::OnPaint, this);
    Bind(wxEVT_SIZE, &ImageView::OnSize, this);
    Bind(wxEVT_LEFT_DOWN, &ImageView::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &ImageView::OnLeftUp, this);
    Bind(wxEVT_MOTION, &ImageView::OnMotion, this);
    Bind(wxEVT_RIGHT_DOWN, &ImageView::OnRightDown, this);
    Bind(wxEVT_MOUSEWHEEL, &ImageView::OnMouseWheel, this);
    Bind(wxEVT_ENTER_WINDOW, [](wxMouseEvent &event) { event.Skip(); });
    Bind(EVT_IMAGE_MASK_LOADED, &ImageView::OnImageLoaded, this);
    // Bound without an id, so it receives each menu command that gets here; OnMenu must skip those
    // it does not know.
    Bind(wxEVT_MENU, &ImageView::OnMenu, this);
}

ImageView::~ImageView()
{
    {
        wxMutexLocker hold(slot_.lock);
        slot_.wantedPhoto = -2;  // running loads change nothing more
    }
    // The workers hold pointers to this view and to slot_, so they must end before either goes.
    // The lock is released by now: a worker needs it to finish, and waiting while holding it would
    // never end.
    JoinLoaders(true);
}

// ---- Loading ------------------------------------------------------------------------

void ImageView::LoadPhoto(int photoId)
{
    // Must run before photoId_ changes, as it releases the features of the photo being left. If
    // the same photo is loaded again, they are dropped here and imported again below.
    if (g_context && g_context->type == 2 && showFeatures_) {
        pht_t *current = vexa_get_pht(g_context, photoId_);
        if (current && current->fpt) vexa_unload_fpt(g_context, photoId_);
    }
    photoId_ = photoId;
    {
        // Set before the worker starts; with the former id still here, the worker would discard
        // its own result.
        wxMutexLocker hold(slot_.lock);
        slot_.wantedPhoto = photoId;
    }
    pht_t *photo = g_context && photoId >= 0 ? vexa_get_pht(g_context, photoId) : nullptr;
    if (!photo) {
        Refresh(false);
        return;
    }
    if (g_context->type == 2 && showFeatures_ && !photo->fpt) vexa_import_fpt(g_context, photoId);
    // Returns at once. The former picture stays in viewImage_ until the notice arrives, and
    // loadedPhoto_ keeps the overlays off it meanwhile.
    StartLoader(true, true);
    Refresh(false);
}

// Starts a worker for the current photo, reading the photo, the mask or both. Ended workers are
// removed first so that the list does not grow; running ones continue, and the slot's checks
// decide whether their results still count.
void ImageView::StartLoader(bool photo, bool mask)
{
    JoinLoaders(false);
    const pht_t *record = g_context ? vexa_get_pht(g_context, photoId_) : nullptr;
    if (!record) return;
    const wxString photoPath = photo ? wxString::FromUTF8(record->path) : wxString();
    wxString maskPath;
    // To the loader an empty mask path means "keep the mask". The path "/" is no regular file, so
    // its existence test fails and the invalid image it stores removes the mask.
    if (mask) {
        char buffer[1024] = {0};
        vexa_get_mask_path(g_context, photoId_, buffer);
        maskPath = wxString::FromUTF8(buffer);
        // No path: nothing exists there, the mask goes.
        if (maskPath.empty()) maskPath = "/";
    }
    // The ticket rises with each start, so of two mask loads the one started later wins, even if
    // it finishes first.
    auto *worker = new image_mask_loading_thread(this, photoId_, photoPath, maskPath, &slot_, ++maskTickets_);
    // A thread that did not start cannot be waited for, so it is deleted here and never enters
    // workers_.
    if (worker->Run() != wxTHREAD_NO_ERROR) {
        delete worker;
        return;
    }
    workers_.push_back(worker);
}

// Ended workers are removed first, so a remaining entry is one that was still running at the
// check.
bool ImageView::Loading()
{
    JoinLoaders(false);
    return !workers_.empty();
}

// Waits for and deletes the workers that have ended, the one with `ticket`, or all of them. A
// worker whose notice has arrived may still be leaving Entry and count as alive; naming its ticket
// collects it anyway, and the wait is short because the notice is its last act. The caller must
// not hold slot_.lock.
void ImageView::JoinLoaders(bool all, unsigned ticket)
{
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || (*it)->Ticket() == ticket || !(*it)->IsAlive()) {
            (*it)->Wait(wxTHREAD_WAIT_BLOCK);
            delete *it;
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void ImageView::OnImageLoaded(wxThreadEvent &event)
{
    // Done before the id is compared, so that the worker of a photo already left is collected too.
    JoinLoaders(false, static_cast<unsigned>(event.GetInt()));
    // A notice of a photo the view has left is dropped.
    if (event.GetId() != photoId_) return;
    loadedPhoto_ = event.GetId();
    ++loadsTaken_;
    bool valid;
    int W = 0, H = 0;
    {
        wxMutexLocker hold(slot_.lock);
        valid = slot_.photoImage.IsOk();
        if (valid) W = slot_.photoImage.GetWidth(), H = slot_.photoImage.GetHeight();
    }
    // The load is over but nothing could be read: the geometry returns to its default and OnPaint
    // shows the background only.
    if (!valid) {
        geometry_ = ImageViewGeometry();
        Refresh(false);
        return;
    }
    const wxSize client = GetClientSize();
    double x = 0, y = 0;
    wxString label;
    // With a measured position in this photo the view centres on it, otherwise the whole photo is
    // fitted. The scale is 0.25 for project types below 2 and 4.0 for the others, unless an
    // earlier marking left its own scales, which then carry over from photo to photo.
    if (MainMeasureObject(photoId_, &x, &y, &label) == 1) {
        double s = g_context && g_context->type < 2 ? 0.25 : 4.0;
        double sx = s, sy = s;
        if (markScaleX_ >= 0 && markScaleY_ >= 0) sx = markScaleX_, sy = markScaleY_;
        CentreImageView(geometry_, client.x, client.y, x, y, sx, sy);
    } else {
        geometry_ = FitImageView(client.x, client.y, W, H);
    }
    RenderView();
}

// The same condition as `blend` in RenderView; the two must change together.
bool ImageView::Blending()
{
    wxMutexLocker hold(slot_.lock);
    return slot_.photoImage.IsOk() && slot_.maskImage.IsOk() && slot_.maskImage.GetSize() == slot_.photoImage.GetSize();
}

// ---- Geometry and rendering -----------------------------------------------------------

void ImageView::FitPhoto()
{
    // Sets geometry_ only; the picture follows when the caller runs RenderView.
    const wxSize client = GetClientSize();
    wxMutexLocker hold(slot_.lock);
    geometry_ = slot_.photoImage.IsOk()
                    ? FitImageView(client.x, client.y, slot_.photoImage.GetWidth(), slot_.photoImage.GetHeight())
                    : ImageViewGeometry();
}

void ImageView::OnSize(wxSizeEvent &event)
{
    const wxSize client = GetClientSize();
    // The picture has exactly the window's size, so one of its pixels is one window pixel. A
    // window without area gets an invalid image, which RenderView and OnPaint test for. The fit
    // below replaces the user's zoom and pan on each resize.
    viewImage_ = client.x > 0 && client.y > 0 ? wxImage(client.x, client.y, true) : wxImage();
    FitPhoto();
    RenderView();
    event.Skip();
}

// Draws the photo and its mask into viewImage_ with the current geometry. It must follow each
// change of geometry_: OnPaint only copies viewImage_ but places the overlays by geometry_, so the
// two would drift apart.
void ImageView::RenderView()
{
    if (!viewImage_.IsOk()) return;
    {
        // Held for the whole rendering, because a worker could otherwise replace the images while
        // their pixels are being read.
        wxMutexLocker hold(slot_.lock);
        const wxImage &photo = slot_.photoImage;
        if (!photo.IsOk()) return;
        // A mask of another size than the photo's is not blended.
        const bool blend = slot_.maskImage.IsOk() && slot_.maskImage.GetSize() == photo.GetSize();
        RenderImageView(photo.GetData(), photo.GetWidth(), photo.GetHeight(), blend ? slot_.maskImage.GetData() : nullptr,
                        viewImage_.GetData(), viewImage_.GetWidth(), viewImage_.GetHeight(), geometry_,
                        kImageViewBackground);
    }
    Refresh(false);
}

// Enough when only overlays changed, as viewImage_ is used again; a changed geometry needs
// RenderView.
void ImageView::Redraw() { Refresh(false); }

void ImageView::OnMouseWheel(wxMouseEvent &event)
{
    {
        // The block ends before RenderView, which takes the same lock; wxMutex is not recursive by
        // default.
        wxMutexLocker hold(slot_.lock);
        if (!slot_.photoImage.IsOk()) return;
    }
    ZoomImageView(geometry_, event.GetWheelRotation(), event.GetX(), event.GetY());
    RenderView();
}

// ---- Painting ---------------------------------------------------------------------------

bool ImageView::EngineBusy() const { return g_context && g_context->thread; }

// Lists the photo's observations for hit tests. Points or observations that are not found are left
// out, so an index into this list is no index into photo->vis; callers take the ids from the
// entry.
std::vector<ViewObservation> ImageView::Observations() const
{
    std::vector<ViewObservation> list;
    pht_t *photo = g_context ? vexa_get_pht(g_context, photoId_) : nullptr;
    if (!photo) return list;
    for (int i = 0; i < photo->nvis; ++i) {
        wpt_t *point = vexa_get_wpt(g_context, photo->vis[i]);
        const xpt_t *obs = point ? vexa_get_xpt(point, photoId_) : nullptr;
        if (obs) list.push_back({obs->id, obs->iw, obs->u, obs->v});
    }
    return list;
}

// The position is in photo pixels, the size in window pixels, so a cross looks the same at each
// zoom. The pen is 2 wide for size 6 and 36 / 8 = 4 wide for size 36.
void ImageView::DrawCross(wxDC &dc, double x, double y, int size, const wxColour &colour)
{
    const int X = geometry_.WindowPixelX(x), Y = geometry_.WindowPixelY(y);
    dc.SetPen(wxPen(colour, std::max(2, size / 8), wxPENSTYLE_SOLID));
    dc.DrawLine(X - size / 2, Y, X + size / 2, Y);
    dc.DrawLine(X, Y - size / 2, X, Y + size / 2);
}

// The outline is computed in photo pixels and converted point by point, so unlike a cross it grows
// with the zoom.
void ImageView::DrawTargetEllipse(wxDC &dc, double u, double v, double angle, double a, double b,
                                  const wxColour &colour)
{
    dc.SetPen(wxPen(colour, 1, wxPENSTYLE_SOLID));
    const std::vector<PhotoPoint> points = TargetEllipsePoints(u, v, angle, a, b);
    // Written as k + 1 < size because size - 1 would wrap round for an empty list.
    for (size_t k = 0; k + 1 < points.size(); ++k)
        dc.DrawLine(geometry_.WindowPixelX(points[k].x), geometry_.WindowPixelY(points[k].y),
                    geometry_.WindowPixelX(points[k + 1].x), geometry_.WindowPixelY(points[k + 1].y));
}

void ImageView::DrawMarkPin(wxDC &dc, int X, int Y, const wxString &label)
{
    // Column 32 and row 50 of the bitmap land on (X, Y).
    dc.DrawBitmap(pinHover_ ? pinHoverBitmap_ : pinBitmap_, X - 32, Y - 50, true);
    dc.SetFont(wxFont(wxFontInfo(12).Family(wxFONTFAMILY_ROMAN)));
    dc.SetTextForeground(*wxBLACK);
    dc.SetBrush(wxBrush(wxColour(250, 250, 230), wxBRUSHSTYLE_SOLID));
    dc.SetPen(*wxBLACK_PEN);
    const wxSize extent = dc.GetTextExtent(label);
    // The box is 4 larger than the text each way and the text starts 2 inside it, which leaves a
    // margin of 2 pixels all round.
    dc.DrawRectangle(X + 32, Y - 32, extent.x + 4, extent.y + 4);
    dc.DrawText(label, X + 34, Y - 30);
}

void ImageView::OnPaint(wxPaintEvent &)
{
    // Created before the early returns, since wxWidgets requires a paint handler to create its
    // paint DC even if it draws nothing more.
    wxAutoBufferedPaintDC dc(this);
    const wxSize client = GetClientSize();
    dc.SetBrush(wxBrush(kBackground));
    dc.SetPen(wxPen(kBackground, 1));
    dc.DrawRectangle(0, 0, client.x, client.y);
    if (photoId_ < 0 || !viewImage_.IsOk()) return;
    {
        wxMutexLocker hold(slot_.lock);
        if (!slot_.photoImage.IsOk()) return;  // nothing read: the background only
    }
    dc.DrawBitmap(wxBitmap(viewImage_), 0, 0);
    // Until the photo's pixels arrive the previous ones show, without the
    // overlays of another photo.
    if (loadedPhoto_ != photoId_) return;
    vexa_t *ctx = g_context;
    pht_t *photo = ctx ? vexa_get_pht(ctx, photoId_) : nullptr;
    if (!ctx || !photo) return;

    // Tie points, features and targets only while no job changes them.
    if (!EngineBusy()) {
        if (showPoints_) {
            for (int i = 0; i < photo->nvis; ++i) {
                wpt_t *point = vexa_get_wpt(ctx, photo->vis[i]);
                const xpt_t *obs = point ? vexa_get_xpt(point, photoId_) : nullptr;
                if (!obs) continue;
                // A point with coord 0 gets one cyan cross, another a blue one. In type 0 projects
                // a green cross follows at the observation plus (u1, v1), so the gap between blue
                // and green shows that offset.
                if (point->coord == 0) {
                    DrawCross(dc, obs->u, obs->v, 6, wxColour(0, 255, 255));
                } else {
                    DrawCross(dc, obs->u, obs->v, 6, wxColour(0, 0, 255));
                    if (ctx->type == 0) DrawCross(dc, obs->u + obs->u1, obs->v + obs->v1, 6, wxColour(0, 255, 0));
                }
                if (point->code > 0) {
                    dc.SetFont(GetFont());
                    dc.DrawText(wxString::Format(_("%d"), point->code), geometry_.WindowPixelX(obs->u),
                                geometry_.WindowPixelY(obs->v));
                }
            }
        }
        if (showFeatures_) {
            // Type 2 draws the features in fpt, which is null until they are imported; types below
            // 2 draw the targets in tpt with their ellipses. Other types draw nothing here.
            if (ctx->type == 2) {
                if (photo->fpt)
                    for (int i = 0; i < photo->nf; ++i)
                        DrawCross(dc, photo->fpt[i].u, photo->fpt[i].v, 6, wxColour(0, 255, 0));
            } else if (ctx->type < 2) {
                for (int i = 0; i < photo->nt; ++i) {
                    const tpt_t &t = photo->tpt[i];
                    DrawCross(dc, t.u, t.v, 6, wxColour(255, 0, 0));
                    DrawTargetEllipse(dc, t.u, t.v, t.angle, t.a, t.b, wxColour(255, 0, 0));
                }
            }
        }
    }

    // Scale bars whose two ends this photo observes, also while a job runs.
    dc.SetPen(*wxYELLOW_PEN);
    for (int i = 0; i < ctx->nscale; ++i) {
        wpt_t *left = vexa_get_wpt(ctx, ctx->scale[i].left);
        const xpt_t *a = left ? vexa_get_xpt(left, photoId_) : nullptr;
        wpt_t *right = vexa_get_wpt(ctx, ctx->scale[i].right);
        const xpt_t *b = right ? vexa_get_xpt(right, photoId_) : nullptr;
        if (a && b)
            dc.DrawLine(geometry_.WindowPixelX(a->u), geometry_.WindowPixelY(a->v), geometry_.WindowPixelX(b->u),
                        geometry_.WindowPixelY(b->v));
    }

    // The polygon being drawn and its rubber lines to the pointer, in white
    // over the picture.
    if (toolMode_ == kToolMask) {
        dc.SetPen(*wxWHITE_PEN);
        for (size_t i = 0; i + 1 < vertices_.size(); ++i)
            dc.DrawLine(geometry_.WindowPixelX(vertices_[i].x), geometry_.WindowPixelY(vertices_[i].y),
                        geometry_.WindowPixelX(vertices_[i + 1].x), geometry_.WindowPixelY(vertices_[i + 1].y));
        // One vertex gives a single line to the pointer. From two on, the first and the last
        // vertex each get one, which previews the closed polygon. Vertices are photo pixels and
        // need converting, while lastPos_ is already in window pixels.
        if (rubberDrawn_ && !vertices_.empty()) {
            const PhotoPoint &first = vertices_.front(), &last = vertices_.back();
            dc.DrawLine(geometry_.WindowPixelX(first.x), geometry_.WindowPixelY(first.y), lastPos_.x, lastPos_.y);
            if (vertices_.size() >= 2)
                dc.DrawLine(geometry_.WindowPixelX(last.x), geometry_.WindowPixelY(last.y), lastPos_.x, lastPos_.y);
        }
    }

    if (toolMode_ == kToolPick) {
        if (viewFlags[2]) {
            if (sceneSelection.kind == kSelectTiePoint && sceneSelection.objectId > 0) {
                wpt_t *point = vexa_get_wpt(ctx, sceneSelection.objectId);
                const xpt_t *obs = point ? vexa_get_xpt(point, photoId_) : nullptr;
                if (obs) {
                    DrawCross(dc, obs->u, obs->v, 36, wxColour(255, 0, 0));
                } else if (point && point->type == 3) {
                    // A selected type 3 point that this photo does not observe is shown where it
                    // would fall: its coordinates are taken from the control list and projected
                    // into the photo. The work is done on the copy `at`, so the project's point
                    // keeps its own coordinates.
                    for (int i = 0; i < ctx->nctrl; ++i) {
                        if (ctx->ctrl[i].wid != point->id) continue;
                        wpt_t at = *point;
                        at.x = ctx->ctrl[i].x, at.y = ctx->ctrl[i].y, at.z = ctx->ctrl[i].z;
                        xpt_t projected{};
                        projected.iphoto = photoId_;
                        // Only a result of 1 gives a position to draw.
                        if (vexa_project(ctx, &at, &projected) == 1)
                            DrawCross(dc, projected.u, projected.v, 36, wxColour(255, 0, 0));
                        break;
                    }
                }
            } else if (sceneSelection.kind == kSelectTiePoints) {
                for (const SelectedPoint &p : sceneSelection.points) {
                    wpt_t *point = vexa_get_wpt(ctx, p.id);
                    const xpt_t *obs = point ? vexa_get_xpt(point, photoId_) : nullptr;
                    // Painted after the coloured crosses of the same size, so black covers them
                    // for the selected points.
                    if (obs) DrawCross(dc, obs->u, obs->v, 6, *wxBLACK);
                }
            }
        }
    } else if (toolMode_ != kToolDragMark) {
        // The pin is left out while the mark is dragged and comes back after the release.
        double x = 0, y = 0;
        wxString label;
        if (MainMeasureObject(photoId_, &x, &y, &label) == 1)
            DrawMarkPin(dc, geometry_.WindowPixelX(x), geometry_.WindowPixelY(y), label);
    }
}

// ---- Tools --------------------------------------------------------------------------------

void ImageView::ApplyCursor(int mode)
{
    // With `keep` the cursor of the mode before stays, so it depends on where the tool came from.
    switch (CursorOfImageTool(mode)) {
    case ImageToolCursor::arrow: SetCursor(wxCursor(wxCURSOR_ARROW)); break;
    case ImageToolCursor::mark: SetCursor(markCursor_); break;
    case ImageToolCursor::question: SetCursor(wxCursor(wxCURSOR_QUESTION_ARROW)); break;
    case ImageToolCursor::polygon: SetCursor(polyCursor_); break;
    case ImageToolCursor::keep: break;
    }
}

// Enters a mode with a fresh start: an unfinished polygon is lost and a held button forgotten, so
// its release no longer marks. Whoever still needs vertices_ must use them first, as OnFinish
// does. It does not repaint.
void ImageView::SetToolMode(int mode)
{
    toolMode_ = mode;
    vertices_.clear();
    rubberDrawn_ = false;
    leftDown_ = false;
    ApplyCursor(mode);
}

void ImageView::OnLeftDown(wxMouseEvent &event)
{
    event.Skip();
    leftDown_ = true;
    // pressPos_ stays put to tell a click from a drag on release; lastPos_ moves along with each
    // pan step.
    pressPos_ = lastPos_ = event.GetPosition();
    const double px = geometry_.ToPhotoX(pressPos_.x), py = geometry_.ToPhotoY(pressPos_.y);
    if (toolMode_ == kToolMask) {
        const pht_t *photo = g_context ? vexa_get_pht(g_context, photoId_) : nullptr;
        if (!photo) return;
        // A click outside the photo is clamped by the photo's recorded size, so the polygon keeps
        // a vertex for it.
        vertices_.push_back(ClampMaskVertex(px, py, photo->width, photo->height));
        rubberDrawn_ = false;
        Refresh(false);
        return;
    }
    if (toolMode_ == kToolPick) {
        // The tie-point arrays may change while a job runs: no pick then.
        if (EngineBusy()) return;
        // Cleared before the search, so a click that hits nothing deselects.
        sceneSelection.kind = kSelectNone;
        sceneSelection.points.clear();
        const std::vector<ViewObservation> list = Observations();
        const int hit = PickObservation(list, px, py, geometry_.scaleX, geometry_.scaleY);
        if (hit >= 0 && list[static_cast<size_t>(hit)].pointId >= 1) {
            sceneSelection.kind = kSelectTiePoint;
            sceneSelection.objectId = list[static_cast<size_t>(hit)].pointId;
        }
        RefreshMainAfterEdit();
        return;
    }
    if (EngineBusy() || toolMode_ == kToolMark || toolMode_ == kToolDragMark) return;
    double x = 0, y = 0;
    wxString label;
    // Only the idle tool can grab the mark, and only with the press close to it in the window.
    if (toolMode_ == kToolIdle && MainMeasureObject(photoId_, &x, &y, &label) == 1 &&
        NearImageMark(geometry_, x, y, pressPos_.x, pressPos_.y)) {
        toolMode_ = NextImageTool(toolMode_, ImageToolInput::grabMark);
        vertices_.clear();
        // Keeps OnMotion from panning the photo under the grabbed mark; OnLeftUp ends the drag by
        // toolMode_ and does not need the flag.
        leftDown_ = false;
        ApplyCursor(toolMode_);
        Refresh(false);
    }
}

void ImageView::OnLeftUp(wxMouseEvent &event)
{
    event.Skip();
    const wxPoint at = event.GetPosition();
    if (toolMode_ == kToolDragMark) {
        AddMainImageMeasurement(photoId_, geometry_.ToPhotoX(at.x), geometry_.ToPhotoY(at.y));
        // Remembered so that OnImageLoaded opens the next measured photo at the zoom used for this
        // mark.
        markScaleX_ = geometry_.scaleX, markScaleY_ = geometry_.scaleY;
        toolMode_ = NextImageTool(toolMode_, ImageToolInput::release);
        vertices_.clear();
        ApplyCursor(toolMode_);
        // Marking needs press and release on the same pixel; after a move of even one pixel the
        // gesture was a pan and adds nothing.
        Refresh(false);
    } else if (toolMode_ == kToolMark && leftDown_ && at == pressPos_) {
        AddMainImageMeasurement(photoId_, geometry_.ToPhotoX(pressPos_.x), geometry_.ToPhotoY(pressPos_.y));
        markScaleX_ = geometry_.scaleX, markScaleY_ = geometry_.scaleY;
        Refresh(false);
    }
    leftDown_ = false;
}

void ImageView::OnMotion(wxMouseEvent &event)
{
    const wxPoint at = event.GetPosition();
    // The event's own button state is asked as well: the mouse is not captured, so a release
    // outside the window never reaches OnLeftUp and leaves leftDown_ set.
    if (leftDown_ && event.LeftIsDown()) {
        if (toolMode_ != kToolDragMark) {
            // Pans by the step since the last event: a pointer going from 100 to 103 to 105 moves
            // the photo by 3, then by 2. This works while a polygon is drawn too, as its vertices
            // are photo pixels and move with the picture.
            PanImageView(geometry_, at.x - lastPos_.x, at.y - lastPos_.y);
            lastPos_ = at;
            RenderView();
        }
    } else if (toolMode_ == kToolMask) {
        if (!vertices_.empty()) {
            lastPos_ = at;
            rubberDrawn_ = true;
            Refresh(false);
        }
    } else if (toolMode_ != kToolMark) {
        double x = 0, y = 0;
        wxString label;
        if (MainMeasureObject(photoId_, &x, &y, &label) == 1) {
            const bool near = NearImageMark(geometry_, x, y, at.x, at.y);
            // Repaints only when the pointer enters or leaves the mark's neighbourhood, not on
            // each motion.
            if (near != pinHover_) {
                pinHover_ = near;
                Refresh(false);
            }
        }
    }
    // Comes last, so that after a pan the coordinates are taken from the new geometry.
    ShowMainImageCoordinates(geometry_.ToPhotoX(at.x), geometry_.ToPhotoY(at.y));
}

void ImageView::OnRightDown(wxMouseEvent &event)
{
    event.Skip();
    const MenuIds &ids = Ids();
    wxMenu menu;
    // While a polygon is drawn the menu offers only the commands that continue or end it.
    if (toolMode_ == kToolMask) {
        menu.Append(ids.finish, _("Finish"));
        menu.Append(ids.back, _("Back"))->Enable(!vertices_.empty());
        menu.Append(ids.cancel, _("Cancel"));
        PopupMenu(&menu, event.GetPosition());
        return;
    }
    const bool busy = EngineBusy();
    double x = 0, y = 0;
    wxString label;
    const int measuring = MainMeasureObject(photoId_, &x, &y, &label);
    wxMenuItem *mark = menu.Append(ids.mark, _("Mark"));
    wxMenuItem *del = menu.Append(ids.del, _("Del"));
    wxMenuItem *edit = menu.Append(ids.edit, _("Edit"));
    wxMenuItem *points = menu.Append(ids.togglePoints, showPoints_ ? _("Hide point") : _("Show point"));
    wxMenuItem *features = menu.Append(ids.toggleFeatures, showFeatures_ ? _("Hide feature") : _("Show feature"));
    wxMenuItem *masks[] = {menu.Append(ids.drawMask, _("Draw mask")), menu.Append(ids.resetMask, _("Reset mask")),
                           menu.Append(ids.reverseMask, _("Reverse mask")), menu.Append(ids.allMask, _("All mask"))};
    // Marking needs a result of 0 or more. A result of 1 comes with a position in this photo, so a
    // measurement without one here can still be marked.
    mark->Enable(measuring >= 0 && !busy);
    points->Enable(!busy);
    features->Enable(!busy);
    for (wxMenuItem *item : masks) item->Enable(!busy);
    del->Enable(false);
    edit->Enable(false);
    // Del and Edit are enabled only over an observation. With the points hidden, or while a job
    // may change them, nothing is searched.
    if (!busy && showPoints_) {
        const wxPoint at = event.GetPosition();
        const std::vector<ViewObservation> list = Observations();
        const int hit = MenuHitObservation(list, geometry_.ToPhotoX(at.x), geometry_.ToPhotoY(at.y), geometry_.scaleX,
                                           geometry_.scaleY);
        if (hit >= 0) {
            del->Enable(true);
            edit->Enable(true);
            // Kept in members because the menu command arrives later without the position that was
            // clicked.
            hitObservationId_ = list[static_cast<size_t>(hit)].observationId;
            hitPointId_ = list[static_cast<size_t>(hit)].pointId;
        }
    }
    PopupMenu(&menu, event.GetPosition());
}

void ImageView::OnMenu(wxCommandEvent &event)
{
    const MenuIds &ids = Ids();
    const int id = event.GetId();
    // The ids are assigned at run time and are no constants, so a switch could not be used.
    if (id == ids.finish) OnFinish();
    else if (id == ids.back) OnBack();
    else if (id == ids.cancel) OnCancel();
    else if (id == ids.mark) OnMark();
    else if (id == ids.del) OnDeletePoint();
    else if (id == ids.edit) OnEditPoint();
    else if (id == ids.togglePoints) OnTogglePoints();
    else if (id == ids.toggleFeatures) OnToggleFeatures();
    else if (id == ids.drawMask) OnDrawMask();
    else if (id == ids.resetMask) OnResetMask();
    else if (id == ids.reverseMask) OnReverseMask();
    else if (id == ids.allMask) OnMaskAllPhotos();
    else event.Skip();
}

void ImageView::OnMark()
{
    SetToolMode(NextImageTool(toolMode_, ImageToolInput::mark));
}

void ImageView::OnDeletePoint()
{
    vexa_t *ctx = g_context;
    // The point is looked up again by its id instead of being kept from the click, so one that has
    // gone in the meantime ends the command.
    wpt_t *point = ctx && !EngineBusy() ? vexa_get_wpt(ctx, hitPointId_) : nullptr;
    if (!point || RefuseReadOnlyProject()) return;
    // Copied first, because `point` must not be used once the point is removed.
    const int id = point->id;
    // A type 3 point also has a control entry, which is removed and exported before the point
    // itself goes.
    if (point->type == 3) {
        vexa_remove_ctrl(ctx, id);
        vexa_export_ctrl(ctx);
    }
    vexa_save_remove_wpt(ctx, id);
    vexa_remove_wpt(ctx, id);
    // OnPaint marks a selected tie point only for an id above 0, so -1 stops it from looking up
    // the deleted one.
    sceneSelection.objectId = -1;
    RefreshMainProjectViews(false);
}

void ImageView::OnEditPoint()
{
    if (hitPointId_ >= 1) ShowMainMeasurePanelFor(0, -1, hitPointId_);
}

void ImageView::OnTogglePoints()
{
    showPoints_ = 1 - showPoints_;
    // Only the idle and pick tools follow the switch. In the others SetToolMode would throw away a
    // polygon being drawn or end a marking.
    if (toolMode_ == kToolIdle || toolMode_ == kToolPick)
        SetToolMode(NextImageTool(toolMode_, showPoints_ ? ImageToolInput::showPoints : ImageToolInput::hidePoints));
    Refresh(false);
}

void ImageView::OnToggleFeatures()
{
    showFeatures_ = 1 - showFeatures_;
    // Imports only what is not in memory yet. Hiding keeps the features, so showing them again on
    // the same photo reads nothing.
    if (showFeatures_ && g_context && g_context->type == 2) {
        pht_t *photo = vexa_get_pht(g_context, photoId_);
        if (photo && !photo->fpt) vexa_import_fpt(g_context, photoId_);
    }
    Refresh(false);
}

// ---- Masks ----------------------------------------------------------------------------------

void ImageView::OnDrawMask() { SetToolMode(NextImageTool(toolMode_, ImageToolInput::drawMask)); }

void ImageView::OnBack()
{
    if (!vertices_.empty()) vertices_.pop_back();
    // The rubber lines stay off until the pointer moves again and OnMotion records its position.
    rubberDrawn_ = false;
    Refresh(false);
}

void ImageView::OnCancel()
{
    SetToolMode(NextImageTool(toolMode_, ImageToolInput::cancel));
    Refresh(false);
}

void ImageView::OnFinish()
{
    // Fewer than three vertices make no area: no mask is written, but the tool still ends below.
    if (vertices_.size() >= 3 && g_context) {
        std::vector<double> pairs;
        // Flattened to x0, y0, x1, y1 and so on. Three vertices give six numbers, while the count
        // passed on is that of the vertices, 3.
        for (const PhotoPoint &p : vertices_) pairs.push_back(p.x), pairs.push_back(p.y);
        if (vexa_gen_mask(g_context, photoId_, static_cast<int>(vertices_.size()), pairs.data()))
            StartLoader(false, true);
    }
    // Must come after the mask is generated, since it clears vertices_.
    SetToolMode(NextImageTool(toolMode_, ImageToolInput::finish));
    Refresh(false);
}

void ImageView::OnResetMask()
{
    // Only the mask is read again, so the photo's pixels stay; if its file no longer exists, the
    // loader stores an invalid mask.
    if (g_context && vexa_reset_mask(g_context, photoId_)) StartLoader(false, true);
}

void ImageView::OnReverseMask()
{
    if (g_context && vexa_reverse_mask(g_context, photoId_)) StartLoader(false, true);
}

void ImageView::OnMaskAllPhotos()
{
    wxImage mask;
    {
        wxMutexLocker hold(slot_.lock);
        // A deep copy: a plain assignment would share the pixels and their non-atomic reference
        // count with the loaders. With its own copy the long writing below runs without the lock.
        if (slot_.maskImage.IsOk()) mask = slot_.maskImage.Copy();
    }
    if (!mask.IsOk() || !g_context) return;
    // At least 1, so that the dialog's range is not empty for a project without photos.
    const int photos = std::max(1, g_context->npht);
    wxProgressDialog progress(_("Progress"), _("Applying mask..."), photos, MainWindow(),
                              wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    int done = 0;
    // The callback runs once per photo, the shown one too, so five photos count from 1 to 5. The
    // minimum keeps the value inside the dialog's range.
    WriteMaskToOtherPhotos(g_context, mask, photoId_,
                           [&] { progress.Update(std::min(++done, photos), wxEmptyString); });
}
