// The photo navigator: a vertically scrolling grid of the project's photo
// thumbnails, cell i for photo i of the engine context and image i of the
// main window's thumbnail list (which it draws but does not own). A click
// marks a cell, a double click shows the photo in the image view; the
// context menu adds photo files, deletes a photo, opens its properties and
// moves all photos to another folder.
#pragma once

#include <vector>

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/scrolwin.h>

#include <vexa.h>

#include "photos/photo_grid.h"

class wxImageList;

// A new photo's record and camera from its file: the wizard's camera lookup
// with the navigator's options (3.6 mm without a focal length, the
// catalogue's pixel size scaled to the photo, no fisheye model, the
// catalogue asked also for photos with their own calibration). Fills the
// record's size, channels, sample size and POS; inserts the camera and sets
// `icam`; returns the 160 x 120 thumbnail (invalid when the file could not be
// read).
wxImage PreparePhoto(vexa_t *ctx, pht_t &photo);

// The navigator's Add of one photo file, whose UTF-8 path `photo.path` holds:
// nothing when the project has that path already, else PreparePhoto, the
// record inserted and its thumbnail written at vexa_get_slt_path. Returns the
// new photo's id (0 when known or not inserted); `thumbnail` gets its
// thumbnail (invalid when the file could not be read).
int AddPhotoFile(vexa_t *ctx, pht_t &photo, wxImage &thumbnail);

// Ends a run of AddPhotoFile: positions computed, photos (and POS when used)
// written to the project.
void WriteAddedPhotos(vexa_t *ctx);

class NaviPanel : public wxScrolledWindow {
public:
    NaviPanel(wxWindow *parent, wxWindowID id);
    ~NaviPanel() override;

    // Takes the list (or none), lays the grid out and repaints; clears the
    // selection.
    void SetThumbnails(wxImageList *thumbnails);
    void OnDraw(wxDC &dc) override;

    int SelectedIndex() const { return selectedIndex_; }
    int ContextIndex() const { return contextIndex_; }
    const GridLayout &Layout() const { return layout_; }
    wxImageList *Thumbnails() const { return thumbnails_; }
    // The cell under a point of the window (scrolled), -1 for none.
    int HitTest(const wxPoint &position) const;

    // The context menu's commands.
    void OnAddPhotos(wxCommandEvent &event);
    void OnDeletePhoto(wxCommandEvent &event);
    void OnShowProperties(wxCommandEvent &event);
    void OnChangeDir(wxCommandEvent &event);

    static const long ID_ADD, ID_DEL, ID_PROPERTIES, ID_CHANGE_DIR;

private:
    void UpdateLayout();
    void OnLeftDown(wxMouseEvent &event);
    void OnLeftDClick(wxMouseEvent &event);
    void OnRightDown(wxMouseEvent &event);
    void OnSize(wxSizeEvent &event);

    wxImageList *thumbnails_ = nullptr;
    GridLayout layout_;
    int selectedIndex_ = -1;
    int contextIndex_ = -1;
    wxBitmap cameraIcon_;

    wxDECLARE_EVENT_TABLE();
};
