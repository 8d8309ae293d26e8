// "Camera Param": the project's cameras, each with the photos that use it.
// The user regroups photos into cameras, edits the nominal interior
// orientation, the pixel size and the model, and reads or writes camera
// files. Every edit stays on the dialog's copies until "Ok", which writes
// the cameras and photos back and rewrites the project's photo and camera
// tables; "Cancel" leaves the project as it was.
#pragma once

#include <vector>

#include <wx/dialog.h>
#include <wx/string.h>

#include "photos/camera_groups.h"
#include "wizard/camera_units.h"

class wxButton;
class wxChoice;
class wxCommandEvent;
class wxListCtrl;
class wxListEvent;
class wxNotebook;
class wxTextCtrl;
class wxUpdateUIEvent;

class ParaOfCameraDlg : public wxDialog {
public:
    ParaOfCameraDlg(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition);
    ~ParaOfCameraDlg() override;

    const std::vector<CameraGroup> &Groups() const { return groups_; }
    // The first selected row of the group list (the group shown), or -1.
    int SelectedGroup() const;

    wxListCtrl *groupList = nullptr, *photoList = nullptr;
    wxChoice *modelChoice = nullptr, *initialUnit = nullptr, *adjustedUnit = nullptr;
    wxNotebook *notebook = nullptr;
    // By CameraField; initialFields[kFieldPixel] is the pixel-size field, the
    // Adjusted page has none.
    wxTextCtrl *initialFields[kCameraFieldCount] = {};
    wxTextCtrl *adjustedFields[kCameraFieldCount] = {};
    wxButton *importButton = nullptr, *exportButton = nullptr, *okButton = nullptr, *cancelButton = nullptr;

private:
    void RefreshGroupList(int row);
    void OnGroupSelected(wxListEvent &event);
    void OnGroupRightClick(wxListEvent &event);
    void OnPhotoRightClick(wxListEvent &event);
    void OnCreateGroup(wxCommandEvent &event);
    void OnMergeGroup(wxCommandEvent &event);
    void OnSplitGroup(wxCommandEvent &event);
    void ShowInitialParams(int unit);
    void ShowAdjustedParams(int unit);
    void OnParamText(wxCommandEvent &event);
    void OnModelChoice(wxCommandEvent &event);
    void OnImport(wxCommandEvent &event);
    void OnExport(wxCommandEvent &event);
    void OnOk(wxCommandEvent &event);
    void OnOkUpdate(wxUpdateUIEvent &event);

    std::vector<CameraGroup> groups_;
};

// The camera file kind of a chosen path: 0 camera parameter file (.cam), 1
// SBA camera file (.scbacmr). A name ending in either extension (any case)
// is that kind; any other name takes the chooser's filter.
int CameraFileKind(const wxString &path, int filterIndex);

// The proposed export file name for a camera name: path separators and
// leading dots replaced, so the name stays in the chosen folder.
wxString CameraExportName(const char *cameraName);

// The Camera command: the dialog over the main window, centred, modal.
void RunCameraCommand();
