// "File Exchange": a folder for the photos' feature files, a file for the
// matching graph, and the direction. The dialog reads and writes nothing:
// it ends with wxID_YES for "Import", wxID_NO for "Export", wxID_CANCEL
// otherwise, and its caller reads the two fields.
#pragma once

#include <wx/dialog.h>

class wxButton;
class wxTextCtrl;

class FileExchangeDialog : public wxDialog {
public:
    FileExchangeDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition);
    ~FileExchangeDialog() override;

    void OnBrowseFeatures(wxCommandEvent &event);
    void OnBrowseGraph(wxCommandEvent &event);
    void OnImport(wxCommandEvent &event);
    void OnExport(wxCommandEvent &event);

    wxTextCtrl *featuresField = nullptr;
    wxTextCtrl *graphField = nullptr;
    wxButton *featuresButton = nullptr, *graphButton = nullptr;
    wxButton *importButton = nullptr, *exportButton = nullptr, *cancelButton = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};
