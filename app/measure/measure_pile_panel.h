// The pile measurement panel: the base against which a pile's fill and
// excavation are computed (a given altitude, a fitted plane, planes over the
// outline, or a plane through two picked points with a slope) and its
// parameters. It keeps only the pile's id and looks the pile up at each use.
#pragma once

#include <wx/scrolwin.h>

#include <vexa.h>

class wxButton;
class wxChoice;
class wxChoicebook;
class wxStaticText;
class wxTextCtrl;

// The lowest and highest z of a pile's extra vertices or, without them, of
// its outline points; false when it has neither.
bool PileAltitudeRange(vexa_t *ctx, const geo_t &pile, double *lowest, double *highest);

class MeasurePilePanel : public wxScrolledWindow {
public:
    explicit MeasurePilePanel(wxWindow *parent, const wxString &name = "wxID_ANY");

    void SetPile(int pileId);
    void SetPickedBasePoint(double x, double y, double z);
    bool QuerySaveChanges();

    int PileId() const { return pileId_; }
    bool Pending() const { return pendingChanges_; }
    int PickingBase() const { return pickingBase_; }
    wxChoicebook *MethodBook() const { return methodBook_; }
    wxTextCtrl *AltitudeField() const { return altitudeField_; }
    wxChoice *AltitudeModeChoice() const { return altitudeModeChoice_; }
    // Base 1 x, y, z, base 2 x, y, z, slope.
    wxTextCtrl *BaseField(int i) const { return baseFields_[i]; }

    // "Apply": false (nothing stored) without a pile, while a job runs or
    // with a field that is not a number.
    bool Apply();

private:
    void OnAltitudeMode(wxCommandEvent &event);
    void OnPickBase(int base);
    void OnClose(wxCommandEvent &event);
    void OnFieldChanged(wxCommandEvent &event);

    int pileId_ = -1;
    int pickingBase_ = -1;
    bool pendingChanges_ = false;
    double minAltitude_ = 0, maxAltitude_ = 0;
    wxStaticText *countText_ = nullptr;
    wxChoicebook *methodBook_ = nullptr;
    wxTextCtrl *altitudeField_ = nullptr;
    wxChoice *altitudeModeChoice_ = nullptr;
    wxTextCtrl *baseFields_[7] = {};
};
