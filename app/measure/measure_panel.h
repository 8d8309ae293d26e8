// The measurement panel: one point of a measured object edited by its image
// observations (the edit rules are MeasureEditModel's). The main window hosts
// it in a dockable pane and forwards the image view's marks to it.
#pragma once

#include <wx/scrolwin.h>

#include "measure/measure_edit_model.h"

class DarkGrid;
class wxButton;
class wxGridEvent;
class wxStaticText;

class MeasurePanel : public wxScrolledWindow {
public:
    explicit MeasurePanel(wxWindow *parent, const wxString &name = "wxID_ANY");

    void SetObject(int kind, int object, int point);
    void AddImagePoint(int photoId, double x, double y);
    int GetImageMark(int photoId, double *x, double *y, wxString *label) const;
    // true when the caller may drop the panel's state (asks while edits
    // are pending: Yes applies, No drops, Cancel keeps).
    bool QuerySaveChanges();
    void Clear();

    const MeasureEditModel &Model() const { return model_; }
    DarkGrid *PointGrid() const { return pointGrid_; }
    DarkGrid *PhotoGrid() const { return photoGrid_; }

    // The button handlers (also run by the prompts).
    void OnApply(wxCommandEvent &event);
    void OnDelete(wxCommandEvent &event);

private:
    void OnMark(wxCommandEvent &event);
    void OnClose(wxCommandEvent &event);
    void OnPointSelected(wxGridEvent &event);
    void OnPhotoSelected(wxGridEvent &event);
    void OnSize(wxSizeEvent &event);
    // Asks the Yes/No question of a replaced point; Yes applies.
    void AskToApply();
    void Apply();
    // The grids from the model.
    void ShowPointRows();
    void ShowPhotoRows();
    void WritePhotoRow(int row);
    void WritePointRow(int row);
    void SelectPointRow(int row);
    void SelectPhotoRow(int row);
    // Refuses (with a message) while an engine job runs.
    bool RefuseWhileBusy();

    MeasureEditModel model_;
    DarkGrid *pointGrid_ = nullptr;
    DarkGrid *photoGrid_ = nullptr;
    wxStaticText *kindText_ = nullptr;
    wxStaticText *countText_ = nullptr;
    wxButton *markButton_ = nullptr, *deleteButton_ = nullptr, *applyButton_ = nullptr, *closeButton_ = nullptr;
    bool showing_ = false;  // the grids are being filled by the panel itself
};
