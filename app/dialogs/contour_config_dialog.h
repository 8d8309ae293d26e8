// "Contour Config": the elevation source and height interval of the contour
// lines.
#pragma once

#include <wx/dialog.h>

#include <dem.h>

class wxChoice;
class wxTextCtrl;

struct ContourFields {
    int source = 0;  // 0 DSM, 1 DEM
    wxString interval;
};
// Writes the contour fields of a product request.
void ApplyContourFields(const ContourFields &fields, prd_job_t &request);

class ContourConfigDialog : public wxDialog {
public:
    ContourConfigDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                        const wxSize &size = wxDefaultSize);
    ~ContourConfigDialog() override;

    ContourFields Fields() const;

    wxChoice *sourceChoice = nullptr;
    wxTextCtrl *intervalField = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};
