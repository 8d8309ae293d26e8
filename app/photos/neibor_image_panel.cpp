/*
 * Shows the photos of the main window's multi-view measurement as cells, drawn first from
 * thumbnails and then from full photos read in threads. LoadNeighbours fills the slots and starts
 * loaders for the first page; a loader puts its photo into the slot under the slot's mutex and
 * queues a notice, which OnImageLoaded answers on the GUI thread by centring and redrawing the
 * cell. RenderView turns a slot's source and view into viewImage, and OnPaint draws that picture
 * with the marker over it. UpdateMarkers brings positions in from the measurement; releasing a
 * dragged marker sends one back.
 */
#include "photos/neibor_image_panel.h"

#include <cstring>

#include <wx/dcbuffer.h>
#include <wx/imaglist.h>

#include <vexa.h>

#include "frame/frame_services.h"
#include "shell/vex_app.h"

wxDEFINE_EVENT(EVT_NEIBOR_IMAGE_LOADED, wxThreadEvent);

namespace {

const wxColour kBackground(18, 22, 28);
const wxColour kButtonOutline(49, 58, 70);
const wxColour kButtonCurrent(43, 77, 119);
const wxColour kButtonOther(39, 46, 56);
const wxColour kButtonText(224, 230, 239);

// The photo's index in the context's array, -1 when it is not there.
int PhotoIndex(int id)
{
    const pht_t *p = g_context ? vexa_get_pht(g_context, id) : nullptr;
    // The distance from the array's start is the index, which LoadNeighbours also uses to pick the
    // photo's thumbnail.
    return p ? static_cast<int>(p - g_context->pht) : -1;
}

}  // namespace

// ---- Slot and loader ----------------------------------------------------------

void NeiborImageSlot::RenderView()
{
    // The loader replaces source from its own thread, so it is read under the lock. Without a
    // valid source the cell keeps the picture it had.
    wxMutexLocker hold(*lock);
    if (!source.IsOk()) return;
    RenderNeighbourView(source, viewImage, view);
}

void NeiborImageSlot::StopLoader()
{
    if (!loader) return;
    // Joined whether it still reads or has ended.
    loader->RequestStop();
    // Blocks without dispatching events, so no handler of the panel runs in the middle of a stop.
    // A read under way is not cut short: the wait can last as long as decoding one photo.
    loader->Wait(wxTHREAD_WAIT_BLOCK);
    delete loader;
    loader = nullptr;
}

bool NeiborImageSlot::StartLoad(wxEvtHandler *panel, int index, const wxString &path)
{
    StopLoader();
    // Counted up before the thread exists, even if it then fails to start: a notice still queued
    // from load 3 no longer matches once load is 4, and TakeNotice turns it down.
    ++load;
    auto *thread = new image_loading_thread(panel, path, index, this, load);
    if (thread->Run() != wxTHREAD_NO_ERROR) {
        delete thread;
        return false;
    }
    // Set only once the thread runs, so StopLoader never waits for a thread that was not started.
    loader = thread;
    return true;
}

bool NeiborImageSlot::TakeNotice(unsigned noticeLoad)
{
    if (noticeLoad != load) return false;
    if (loader) {
        // The notice is the last thing a loader sends, so this wait is short; it is still needed
        // before the delete, as the thread may not have left Entry yet.
        loader->Wait(wxTHREAD_WAIT_BLOCK);
        delete loader;
        loader = nullptr;
    }
    return true;
}

// Joinable, so the thread object outlives Entry and its slot deletes it after Wait. The slot
// pointer stays good because slots are not copyable and sit in the panel's fixed array.
image_loading_thread::image_loading_thread(wxEvtHandler *panel, const wxString &path, int index,
                                           NeiborImageSlot *slot, unsigned load)
    : wxThread(wxTHREAD_JOINABLE), panel_(panel), path_(path), index_(index), slot_(slot), load_(load)
{
}

image_loading_thread::~image_loading_thread() = default;

// Runs on the loader's thread and touches only the slot's source and lock there; the other slot
// fields belong to the GUI thread. The notice is queued even when the read failed, with source
// then invalid.
wxThread::ExitCode image_loading_thread::Entry()
{
    Mat mat;
    vexa_init_image(&mat);
    const bool read = vexa_load_image(&mat, path_.utf8_str()) != 0;
    {
        // Taken after the file has been read, so drawing the thumbnail does not wait for the disk.
        // `full` is declared inside this block so that its share of the pixel data is given up
        // before the mutex is: wxImage's reference count is not atomic.
        wxMutexLocker hold(*slot_->lock);
        wxImage full;
        if (read && mat.width > 0 && mat.height > 0) {
            full.Create(mat.width, mat.height, false);
            if (!full.IsOk() || !vexa_get_image_color(&mat, full.GetData())) full = wxImage();
        }
        slot_->source = full;
    }
    vexa_free_image(&mat);
    // A stopped loader tells nobody: its slot has moved on.
    if (stop_) return nullptr;
    auto *notice = new wxThreadEvent(EVT_NEIBOR_IMAGE_LOADED, index_);
    // The load number travels as an int and is cast back to unsigned in OnImageLoaded, which gives
    // the same value.
    notice->SetInt(static_cast<int>(load_));
    wxQueueEvent(panel_, notice);
    return nullptr;
}

// ---- Panel ----------------------------------------------------------------------

NeiborImagePanel::NeiborImagePanel(wxWindow *parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxSize(400, 600), wxTAB_TRAVERSAL)
{
    // wxAutoBufferedPaintDC needs this style; with it the background is not erased beforehand, so
    // OnPaint fills the whole client area itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &NeiborImagePanel::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &NeiborImagePanel::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &NeiborImagePanel::OnLeftUp, this);
    // The second press of a double click comes as this event instead of a left down. Swallowed
    // here, it starts no drag.
    Bind(wxEVT_LEFT_DCLICK, [](wxMouseEvent &) {});
    Bind(wxEVT_MOTION, &NeiborImagePanel::OnMotion, this);
    Bind(wxEVT_ENTER_WINDOW, &NeiborImagePanel::OnEnterWindow, this);
    Bind(wxEVT_MOUSEWHEEL, &NeiborImagePanel::OnMouseWheel, this);
    Bind(wxEVT_SIZE, &NeiborImagePanel::OnSize, this);
    Bind(EVT_NEIBOR_IMAGE_LOADED, &NeiborImagePanel::OnImageLoaded, this);
}

NeiborImagePanel::~NeiborImagePanel()
{
    // The loaders hold raw pointers to the panel and its slots, so they are joined while both
    // still exist.
    for (NeiborImageSlot &slot : slots_) slot.StopLoader();
}

void NeiborImagePanel::OnSize(wxSizeEvent &event)
{
    const wxSize size = GetClientSize();
    cells_ = LayOutNeighbourCells(size.x, size.y);
    for (int i = 0; i < count_; ++i) {
        NeiborImageSlot &slot = slots_[static_cast<size_t>(i)];
        slot.rect = NeighbourCellRect(cells_, i);
        // A very low window gives a negative cell height (20 pixels: -12 / 4 * 0.9, cut to -2),
        // and wxImage needs at least 1 x 1.
        slot.viewImage = wxImage(std::max(1, cells_.width), std::max(1, cells_.height), true);
        if (slot.loaded) slot.RenderView();
    }
    Refresh(true);
    event.Skip();
}

void NeiborImagePanel::StartLoader(int index)
{
    NeiborImageSlot &slot = slots_[static_cast<size_t>(index)];
    slot.StopLoader();
    const pht_t *photo = g_context ? vexa_get_pht(g_context, slot.photoId) : nullptr;
    // A photo no longer in the project starts no thread, and the cell keeps its present picture.
    // Only threads that really started are counted.
    if (photo && slot.StartLoad(this, index, wxString::FromUTF8(photo->path))) ++loadsStarted_;
}

void NeiborImagePanel::LoadNeighbours()
{
    // All loaders are joined first because the loop below writes source without taking the lock.
    for (NeiborImageSlot &slot : slots_) slot.StopLoader();
    page_ = 0;
    grabbed_ = -1;
    count_ = 0;
    const meas2d_t *m = MainMultiViewMeasure();
    if (m && g_context) {
        const wxSize size = GetClientSize();
        cells_ = LayOutNeighbourCells(size.x, size.y);
        wxImageList *thumbnails = MainThumbnails();
        // Nine photos at most, within the 16 slots, which makes up to three pages.
        count_ = std::min(m->n, 9);
        for (int i = 0; i < count_; ++i) {
            NeiborImageSlot &slot = slots_[static_cast<size_t>(i)];
            slot.photoId = m->views[m->sel[i]].id;
            slot.loaded = false;
            const int index = PhotoIndex(slot.photoId);
            slot.source = thumbnails && index >= 0 && index < thumbnails->GetImageCount()
                              ? thumbnails->GetBitmap(index).ConvertToImage()
                              : wxImage();
            slot.viewImage = wxImage(std::max(1, cells_.width), std::max(1, cells_.height), true);
            slot.rect = NeighbourCellRect(cells_, i);
            slot.view = {};
            if (slot.source.IsOk()) {
                // Stretches the thumbnail over the whole cell, x and y apart: 160 pixels in a
                // 320-pixel cell give scaleX 2. This view counts in thumbnail pixels until
                // OnImageLoaded replaces it.
                slot.view.scaleX = static_cast<double>(cells_.width) / slot.source.GetWidth();
                slot.view.scaleY = static_cast<double>(cells_.height) / slot.source.GetHeight();
            }
            // Cells of later pages keep their thumbnail as source until OnLeftDown turns to their
            // page.
            if (i / kNeighbourCellsPerPage == 0) {
                slot.RenderView();
                StartLoader(i);
            }
        }
    }
    Refresh(true);
    Update();
}

void NeiborImagePanel::OnImageLoaded(wxThreadEvent &event)
{
    const int index = event.GetId();
    if (index < 0 || index >= kSlots) return;
    NeiborImageSlot &slot = slots_[static_cast<size_t>(index)];
    if (!slot.TakeNotice(static_cast<unsigned>(event.GetInt()))) {
        ++staleNotices_;
        return;
    }
    // Replaces the thumbnail's stretched view by zoom 1 in photo pixels; `loaded` then opens the
    // cell to panning, zooming and marker dragging.
    CentreNeighbourView(slot.view, cells_.width, cells_.height, slot.u, slot.v);
    slot.RenderView();
    slot.loaded = true;
    RefreshSlot(index);
}

void NeiborImagePanel::UpdateMarkers(bool show)
{
    const meas2d_t *m = MainMultiViewMeasure();
    if (!m) return;
    // The measurement may hold more or fewer observations than the cells filled by LoadNeighbours,
    // so the smaller count limits the loop.
    for (int i = 0; i < std::min(m->n, count_); ++i) {
        NeiborImageSlot &slot = slots_[static_cast<size_t>(i)];
        slot.u = m->obs[i][0];
        slot.v = m->obs[i][1];
        slot.weight = m->obs[i][2];
        slot.markerShown = show;
        // Cells still loading only store the position; OnImageLoaded centres them on it later.
        if (show && slot.loaded) {
            CentreNeighbourView(slot.view, cells_.width, cells_.height, slot.u, slot.v);
            slot.RenderView();
        }
    }
    Refresh(true);
    Update();
}

void NeiborImagePanel::RefreshSlot(int index)
{
    const NeiborImageSlot &slot = slots_[static_cast<size_t>(index)];
    RefreshRect(wxRect(slot.rect.x, slot.rect.y, cells_.width, cells_.height), true);
}

int NeiborImagePanel::SlotAt(const wxPoint &p) const
{
    // Covers the visible page only: with 9 photos, page_ 1 gives slots 4 to 7 and page_ 2 just
    // slot 8. The comparisons are strict, so a cell's border pixels hit nothing.
    for (int i = page_ * kNeighbourCellsPerPage; i < std::min(count_, (page_ + 1) * kNeighbourCellsPerPage); ++i) {
        const wxRect &r = slots_[static_cast<size_t>(i)].rect;
        if (r.x < p.x && p.x < r.x + r.width && r.y < p.y && p.y < r.y + r.height) return i;
    }
    return -1;
}

void NeiborImagePanel::OnPaint(wxPaintEvent &)
{
    wxAutoBufferedPaintDC dc(this);
    const wxSize size = GetClientSize();
    dc.SetPen(wxPen(kBackground, 1));
    dc.SetBrush(wxBrush(kBackground));
    dc.DrawRectangle(0, 0, size.x, size.y);
    for (int i = page_ * kNeighbourCellsPerPage; i < std::min(count_, (page_ + 1) * kNeighbourCellsPerPage); ++i) {
        NeiborImageSlot &slot = slots_[static_cast<size_t>(i)];
        if (slot.viewImage.IsOk()) dc.DrawBitmap(wxBitmap(slot.viewImage), slot.rect.x, slot.rect.y, false);
        if (!slot.markerShown) continue;
        const wxPoint m = NeighbourMarkerInCell(slot.view, slot.u, slot.v);
        // Tests the marker's centre alone, so a circle near the edge may reach past its cell.
        if (m.x < 1 || m.x >= cells_.width || m.y < 1 || m.y >= cells_.height) continue;
        const int cx = slot.rect.x + m.x, cy = slot.rect.y + m.y;
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        // Blue marks an observation whose weight is practically zero, green one that counts.
        dc.SetPen(slot.weight < 0.000001 ? *wxBLUE_PEN : *wxGREEN_PEN);
        dc.DrawCircle(cx, cy, 8);
        dc.SetPen(*wxBLACK_PEN);
        dc.DrawLine(cx, cy - 7, cx, cy + 7);
        dc.DrawLine(cx - 7, cy, cx + 7, cy);
        dc.SetPen(*wxWHITE_PEN);
        dc.DrawLine(cx - 5, cy + 5, cx - 1, cy + 1);
        dc.DrawLine(cx + 5, cy + 5, cx + 1, cy + 1);
        dc.DrawLine(cx - 5, cy - 5, cx - 1, cy - 1);
        dc.DrawLine(cx + 5, cy - 5, cx + 1, cy - 1);
    }
    const int pages = NeighbourPageCount(count_);
    dc.SetTextForeground(kButtonText);
    dc.SetTextBackground(kButtonOther);
    for (int k = 0; k < pages; ++k) {
        const wxRect button = NeighbourPageButton(size.x, size.y, k);
        dc.SetPen(wxPen(kButtonOutline, 1));
        dc.SetBrush(wxBrush(k == page_ ? kButtonCurrent : kButtonOther));
        dc.DrawRectangle(button);
        dc.DrawLabel(wxString::Format("%d", k + 1), button, wxALIGN_CENTER);
    }
}

void NeiborImagePanel::OnLeftDown(wxMouseEvent &event)
{
    dragging_ = true;
    last_ = event.GetPosition();
    grabbed_ = -1;
    const wxSize size = GetClientSize();
    const wxPoint p = event.GetPosition();
    if (p.y > size.y - kNeighbourPageBar) {
        const int page = HitNeighbourPageButton(size.x, size.y, NeighbourPageCount(count_), p.x, p.y);
        if (page >= 0 && page != page_) {
            page_ = page;
            for (int i = page * kNeighbourCellsPerPage; i < std::min(count_, (page + 1) * kNeighbourCellsPerPage); ++i) {
                // The stored source is drawn at once while a new loader reads the photo again.
                // Loaders of the page just left run on, and their notices are still accepted.
                slots_[static_cast<size_t>(i)].StopLoader();
                slots_[static_cast<size_t>(i)].RenderView();
                StartLoader(i);
            }
            Refresh(true);
        }
    } else if (const int i = SlotAt(p); i >= 0) {
        const NeiborImageSlot &slot = slots_[static_cast<size_t>(i)];
        // Needs the full photo: before that the view maps thumbnail pixels, and a position taken
        // through it would not be one in the photo.
        if (slot.markerShown && slot.loaded && NeighbourGrabsMarker(slot.view, slot.rect, slot.u, slot.v, p))
            grabbed_ = i;
    }
    event.Skip();
}

void NeiborImagePanel::OnMotion(wxMouseEvent &event)
{
    if (!dragging_) return;
    const wxPoint p = event.GetPosition();
    // A held marker moves only in the slot; the measurement stays as it is until OnLeftUp. The
    // picture needs no new rendering, since the marker is painted over it.
    if (grabbed_ >= 0) {
        NeiborImageSlot &slot = slots_[static_cast<size_t>(grabbed_)];
        const wxRealPoint at = NeighbourPhotoPoint(slot.view, slot.rect, p);
        slot.u = at.x;
        slot.v = at.y;
        RefreshSlot(grabbed_);
    } else if (const int i = SlotAt(p); i >= 0 && slots_[static_cast<size_t>(i)].loaded) {
        NeiborImageSlot &slot = slots_[static_cast<size_t>(i)];
        PanNeighbourView(slot.view, p.x - last_.x, p.y - last_.y);
        slot.RenderView();
        RefreshSlot(i);
    }
    last_ = p;
}

void NeiborImagePanel::OnLeftUp(wxMouseEvent &event)
{
    dragging_ = false;
    if (grabbed_ >= 0) {
        const NeiborImageSlot &slot = slots_[static_cast<size_t>(grabbed_)];
        if (meas2d_t *m = MainMultiViewMeasure()) meas2d_adjust(m, slot.photoId, slot.u, slot.v);
        // Cleared before the call, so the panel holds no marker while the main window applies the
        // adjusted point.
        grabbed_ = -1;
        ApplyMainMultiViewPoint(false);
    }
    grabbed_ = -1;
    event.Skip();
}

// The mouse is not captured, so a button let go outside the panel sends no left up here; coming
// back in ends the drag.
void NeiborImagePanel::OnEnterWindow(wxMouseEvent &) { dragging_ = false; }

void NeiborImagePanel::OnMouseWheel(wxMouseEvent &event)
{
    const wxPoint p = event.GetPosition();
    const int i = SlotAt(p);
    if (i < 0 || !slots_[static_cast<size_t>(i)].loaded) return;
    NeiborImageSlot &slot = slots_[static_cast<size_t>(i)];
    // The pointer goes in relative to the cell, as the zoom keeps that point fixed. At the zoom
    // limit nothing changed, so nothing is redrawn.
    if (!ZoomNeighbourView(slot.view, p.x - slot.rect.x, p.y - slot.rect.y, event.GetWheelRotation() > 0)) return;
    slot.RenderView();
    RefreshSlot(i);
}
