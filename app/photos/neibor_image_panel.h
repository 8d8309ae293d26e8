// The neighbour-image panel: while a point is measured in several photos,
// the photos that see it, four cells per page, each with a marker at the
// point. Cells zoom (wheel) and pan (drag); dragging a marker re-measures
// the point from all photos. Thumbnails show at once; the full photos of
// the visible page are read by one loader thread per cell.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include <wx/image.h>
#include <wx/panel.h>
#include <wx/thread.h>

#include "photos/neighbour_view.h"

class image_loading_thread;

// One cell.
struct NeiborImageSlot {
    int photoId = 0;
    wxRect rect;
    NeighbourTransform view;
    bool markerShown = false;
    double u = 0, v = 0, weight = 0;
    bool loaded = false;
    wxImage source;     // the thumbnail, then the full photo (under `lock` while a loader runs)
    wxImage viewImage;  // the cell's picture
    std::unique_ptr<wxMutex> lock = std::make_unique<wxMutex>();
    image_loading_thread *loader = nullptr;
    // The number of the slot's latest load: notices of earlier loads are
    // dropped.
    unsigned load = 0;

    NeiborImageSlot() = default;
    NeiborImageSlot(const NeiborImageSlot &) = delete;
    NeiborImageSlot &operator=(const NeiborImageSlot &) = delete;
    ~NeiborImageSlot() { StopLoader(); }

    void RenderView();
    // Asks the loader to stop and waits for it (it ends once its photo is read).
    void StopLoader();
    // Starts a load of the photo at path (the previous loader stopped first)
    // that tells `panel`; false when the thread could not start.
    bool StartLoad(wxEvtHandler *panel, int index, const wxString &path);
    // A loader's notice: true, with the loader joined, for the latest load;
    // false for an earlier one, which is to be dropped.
    bool TakeNotice(unsigned noticeLoad);
};

// Reads one photo into its slot and tells the panel (a thread event of type
// EVT_NEIBOR_IMAGE_LOADED, id the slot, int the load's number).
class image_loading_thread : public wxThread {
public:
    image_loading_thread(wxEvtHandler *panel, const wxString &path, int index, NeiborImageSlot *slot, unsigned load);
    ~image_loading_thread() override;

    // Asks the loader to tell nobody once its photo is read.
    void RequestStop() { stop_ = true; }

protected:
    ExitCode Entry() override;

private:
    wxEvtHandler *panel_;
    wxString path_;
    int index_;
    NeiborImageSlot *slot_;
    unsigned load_;
    std::atomic<bool> stop_{false};
};

wxDECLARE_EVENT(EVT_NEIBOR_IMAGE_LOADED, wxThreadEvent);

class NeiborImagePanel : public wxPanel {
public:
    static constexpr int kSlots = 16;

    NeiborImagePanel(wxWindow *parent, wxWindowID id);
    ~NeiborImagePanel() override;

    // Fills the cells from the main window's measurement and starts the
    // loaders of the first page.
    void LoadNeighbours();
    // The measurement's observations into the cells; show: markers shown and
    // every loaded cell centred on its marker at zoom 1; else hidden.
    void UpdateMarkers(bool show);

    // For tests and the window: what the cells hold.
    int Count() const { return count_; }
    int Page() const { return page_; }
    const NeiborImageSlot &Slot(int i) const { return slots_[static_cast<size_t>(i)]; }
    const NeighbourCells &Cells() const { return cells_; }
    // Loads started and notices dropped as stale, since the panel was made.
    int LoadsStarted() const { return loadsStarted_; }
    int StaleNotices() const { return staleNotices_; }

private:
    void OnPaint(wxPaintEvent &event);
    void OnLeftDown(wxMouseEvent &event);
    void OnLeftUp(wxMouseEvent &event);
    void OnMotion(wxMouseEvent &event);
    void OnEnterWindow(wxMouseEvent &event);
    void OnMouseWheel(wxMouseEvent &event);
    void OnSize(wxSizeEvent &event);
    void OnImageLoaded(wxThreadEvent &event);
    void StartLoader(int index);
    // The slot of the visible page under the point, or -1.
    int SlotAt(const wxPoint &p) const;
    void RefreshSlot(int index);

    std::array<NeiborImageSlot, kSlots> slots_;
    int count_ = 0;
    NeighbourCells cells_;
    wxPoint last_;
    bool dragging_ = false;
    int grabbed_ = -1;
    int page_ = 0;
    int loadsStarted_ = 0;
    int staleNotices_ = 0;
};
