// The photo view (the centre notebook's "Image" page): one photo of the
// project at any zoom, blended with its mask, with its tie points, features
// or coded targets, the scale bars it sees, the selection and the pin of the
// point being measured drawn over it. The wheel zooms about the pointer, a
// drag pans; the pointer tools mark and drag the measured point's
// observation, pick tie points and draw mask polygons. Photos and masks load
// on loader threads (image_mask_loading); the view waits for them when it
// goes.
#pragma once

#include <vector>

#include <wx/bitmap.h>
#include <wx/cursor.h>
#include <wx/image.h>
#include <wx/panel.h>

#include "measure/image_mask_loading.h"
#include "measure/image_view_geometry.h"

class image_mask_loading_thread;

class ImageView : public wxPanel {
public:
    ImageView(wxWindow *parent, wxWindowID id, const wxPoint &pos = wxDefaultPosition,
              const wxSize &size = wxDefaultSize, long style = wxTAB_TRAVERSAL, const wxString &name = "ID_PANEL3");
    ~ImageView() override;

    // Switches to a photo (its id); -1 empties the view.
    void LoadPhoto(int photoId);
    void SetToolMode(int mode);
    // A repaint of the ready picture and the overlays.
    void Redraw();

    // What the tests read.
    int PhotoId() const { return photoId_; }
    int ToolMode() const { return toolMode_; }
    const ImageViewGeometry &Geometry() const { return geometry_; }
    bool ShowingPoints() const { return showPoints_ != 0; }
    const std::vector<PhotoPoint> &Vertices() const { return vertices_; }
    // The photo id of the last notice taken (-1 none) and how many were taken.
    int LoadedPhotoId() const { return loadedPhoto_; }
    int LoadsTaken() const { return loadsTaken_; }
    // Whether the picture now blends a mask.
    bool Blending();
    // Whether any loader still runs.
    bool Loading();
    const wxImage &ViewImage() const { return viewImage_; }

    // The process-wide ids of the context menu's commands.
    struct MenuIds {
        int finish, back, cancel, mark, del, edit, togglePoints, toggleFeatures, drawMask, resetMask, reverseMask,
            allMask;
    };
    static const MenuIds &Ids();

private:
    void OnPaint(wxPaintEvent &event);
    void OnSize(wxSizeEvent &event);
    void OnLeftDown(wxMouseEvent &event);
    void OnLeftUp(wxMouseEvent &event);
    void OnMotion(wxMouseEvent &event);
    void OnRightDown(wxMouseEvent &event);
    void OnMouseWheel(wxMouseEvent &event);
    void OnImageLoaded(wxThreadEvent &event);
    void OnMenu(wxCommandEvent &event);

    void OnFinish();
    void OnBack();
    void OnCancel();
    void OnMark();
    void OnDeletePoint();
    void OnEditPoint();
    void OnTogglePoints();
    void OnToggleFeatures();
    void OnDrawMask();
    void OnResetMask();
    void OnReverseMask();
    void OnMaskAllPhotos();

    void RenderView();
    void FitPhoto();
    // Starts a loader for the shown photo: its pixels and/or its mask.
    void StartLoader(bool photo, bool mask);
    // Joins the loaders that have ended, the one of `ticket` (it has told
    // the view) and, with `all`, every one.
    void JoinLoaders(bool all, unsigned ticket = 0);
    void ApplyCursor(int mode);
    // The shown photo's tie-point observations, in its visible list's order.
    std::vector<ViewObservation> Observations() const;
    bool EngineBusy() const;
    void DrawCross(wxDC &dc, double x, double y, int size, const wxColour &colour);
    void DrawTargetEllipse(wxDC &dc, double u, double v, double angle, double a, double b, const wxColour &colour);
    void DrawMarkPin(wxDC &dc, int X, int Y, const wxString &label);

    ImageMaskSlot slot_;  // photoImage, maskImage and imageLock
    wxImage viewImage_;
    ImageViewGeometry geometry_;
    bool leftDown_ = false;
    wxPoint pressPos_, lastPos_;
    int toolMode_ = kToolIdle;
    bool rubberDrawn_ = false;
    std::vector<PhotoPoint> vertices_;
    double markScaleX_ = -1.0, markScaleY_ = -1.0;
    wxCursor polyCursor_, markCursor_;
    wxBitmap pinBitmap_, pinHoverBitmap_;
    bool pinHover_ = false;
    int photoId_ = -1;
    int hitObservationId_ = -1, hitPointId_ = -1;
    int showPoints_ = 0, showFeatures_ = 0;

    std::vector<image_mask_loading_thread *> workers_;
    unsigned maskTickets_ = 0;
    int loadedPhoto_ = -1;
    int loadsTaken_ = 0;
};
