// "Autobar Management": the project's scale bars listed, added (two new end
// points and a length), deleted, handed to the measurement panel, and the
// block rescaled to their lengths ("Calculate"). The scale table is written
// whenever bars changed, on every way out.
#pragma once

#include <wx/dialog.h>

class wxButton;
class wxListCtrl;

class AutoBarDlg : public wxDialog {
public:
    AutoBarDlg(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
               const wxSize &size = wxDefaultSize);
    ~AutoBarDlg() override;

    wxListCtrl *list = nullptr;
    wxButton *addButton = nullptr, *deleteButton = nullptr, *editButton = nullptr, *calculateButton = nullptr,
             *closeButton = nullptr;

private:
    void OnAdd(wxCommandEvent &event);
    void OnDelete(wxCommandEvent &event);
    void OnEdit(wxCommandEvent &event);
    void OnCalculate(wxCommandEvent &event);
    void OnCloseButton(wxCommandEvent &event);
    void OnCloseWindow(wxCloseEvent &event);
    // Writes the scale table when bars changed since the last write.
    void SaveChangedBars();

    bool modified_ = false;
    wxDECLARE_EVENT_TABLE();
};
