// "Elevation Point": one elevation-point request edited on a working copy
// (data source, the two spacings, the output file and the scope
// boundaries). OK and Select hand the copy back to the caller's record;
// Cancel leaves that record as it was. ShowModal returns wxID_OK, wxID_CANCEL
// or kElevationDrawBoundary (Select: the caller lets the user draw one).
#pragma once

#include <vector>

#include <wx/dialog.h>

#include <dem.h>

class DarkCaption;
class wxButton;
class wxCheckListBox;
class wxChoice;
class wxListCtrl;
class wxTextCtrl;

constexpr int kElevationDrawBoundary = 6001;

class ElevationPointDialog : public wxDialog {
public:
    ElevationPointDialog(wxWindow *parent, elevation_point_t *request, wxWindowID id = wxID_ANY);
    ~ElevationPointDialog() override;

    const elevation_point_t &Working() const { return working_; }

    DarkCaption *caption = nullptr;
    wxListCtrl *scopeList = nullptr;
    wxButton *selectButton = nullptr;
    wxButton *polygonButton = nullptr;
    wxButton *clearButton = nullptr;
    wxChoice *sourceChoice = nullptr;
    wxTextCtrl *featureField = nullptr;
    wxTextCtrl *commonField = nullptr;
    wxTextCtrl *pathField = nullptr;
    wxButton *browseButton = nullptr;
    wxButton *okButton = nullptr;
    wxButton *cancelButton = nullptr;

private:
    void RefreshScopeList();
    // Copies the fields into the working copy; false (with a message under
    // "Check input") for a path the record cannot hold.
    bool ReadFields(bool pathRequired);
    void CommitRecord();
    void OnSelect(wxCommandEvent &event);
    void OnPolygon(wxCommandEvent &event);
    void OnClear(wxCommandEvent &event);
    void OnBrowse(wxCommandEvent &event);
    void OnOK(wxCommandEvent &event);

    elevation_point_t working_{};
    elevation_point_t *caller_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// The project's measured polylines with check boxes; Ok hands back the
// checked ones' indices in the context's polyline array.
class CheckPolygonDialog : public wxDialog {
public:
    CheckPolygonDialog(wxWindow *parent, wxWindowID id = wxID_ANY);
    ~CheckPolygonDialog() override;

    // Clears `items` and appends the checked indices, ascending.
    void GetCheckedItems(std::vector<int> &items) const;

    DarkCaption *caption = nullptr;
    wxCheckListBox *polygonList = nullptr;
    wxButton *checkAllButton = nullptr;
    wxButton *clearButton = nullptr;
    wxButton *okButton = nullptr;
    wxButton *cancelButton = nullptr;

private:
    void OnCheckAll(wxCommandEvent &event);
    void OnClear(wxCommandEvent &event);
    void OnOk(wxCommandEvent &event);
    void OnCancel(wxCommandEvent &event);
    wxDECLARE_EVENT_TABLE();
};
