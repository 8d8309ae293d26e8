// "Control Points": the project's control-point definitions beside the
// positions of their world points; add, edit, delete, import, export, and
// the hand-over of one point to the measurement panel. Every change goes to
// the engine context and the project's files at once.
#pragma once

#include <vector>

#include <wx/dialog.h>

class wxButton;
class wxListCtrl;
class wxListEvent;

class CtrlPointsDlg : public wxDialog {
public:
    CtrlPointsDlg(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition);
    ~CtrlPointsDlg() override;

    void RefreshList();

    void OnImport(wxCommandEvent &event);
    void OnExport(wxCommandEvent &event);
    void OnAdd(wxCommandEvent &event);
    void OnDelete(wxCommandEvent &event);
    void OnEdit(wxCommandEvent &event);
    void OnOK(wxCommandEvent &event);
    void OnItemActivated(wxListEvent &event);

    wxListCtrl *list = nullptr;
    wxButton *importButton = nullptr, *exportButton = nullptr, *addButton = nullptr, *deleteButton = nullptr,
             *editButton = nullptr, *okButton = nullptr;

private:
    // The selected rows, in list order.
    std::vector<long> SelectedRows() const;
    wxDECLARE_EVENT_TABLE();
};
