// "DOM Edit": a region of the orthophoto mosaic on the left, one thumbnail
// per photo whose own orthophoto covers it on the right. A double-click
// previews that photo inside the edit polygon, Apply writes the last
// previewed photo into the mosaic; Cancel leaves the orthophoto as it was.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/bitmap.h>
#include <wx/dialog.h>

#include <dem.h>

#include "dialogs/dom_edit_geometry.h"

class DarkCaption;
class wxImageList;
class wxPanel;
class wxScrolledWindow;

class DomEditDialog : public wxDialog {
public:
    DomEditDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                  const wxSize &size = wxDefaultSize);
    ~DomEditDialog() override;

    // Loads the region of the polygon (orthophoto pixels, column and row
    // pairs) and its candidates; once, before ShowModal. A region the
    // library does not load leaves the lists empty.
    void LoadCandidates(dom_t *dom, std::vector<int32_t> vertices);

    const dom_edit_t &Record() const { return record_; }
    const std::vector<ThumbnailFrame> &Frames() const { return frames_; }
    // The region's pixel polygon, (column, row) pairs.
    const std::vector<int32_t> &Vertices() const { return vertices_; }
    int Selected() const { return selected_; }
    int Tried() const { return tried_; }

    DarkCaption *caption = nullptr;
    wxPanel *previewPanel = nullptr;
    wxScrolledWindow *candidateList = nullptr;

private:
    void BuildPreview();
    // The hit candidate of a mouse event on the list; moves the selection.
    int SelectAt(const wxMouseEvent &event);
    void OnPreviewPaint(wxPaintEvent &event);
    void OnCandidatesPaint(wxPaintEvent &event);
    void OnCandidateClick(wxMouseEvent &event);
    void OnCandidateDoubleClick(wxMouseEvent &event);
    void OnApply(wxCommandEvent &event);

    dom_edit_t record_{};
    std::vector<int32_t> vertices_;
    dom_t *dom_ = nullptr;
    std::vector<ThumbnailFrame> frames_;
    wxImageList *thumbnails_ = nullptr;
    wxBitmap preview_;
    int selected_ = -1;
    int tried_ = -1;
    wxRect selectionFrame_;

    wxDECLARE_EVENT_TABLE();
};
