// "DOM Config": the orthophoto's elevation source, ground resolution and
// exposure compensation, before the orthophoto job starts.
#pragma once

#include <wx/dialog.h>

#include <dem.h>

class wxCheckBox;
class wxChoice;
class wxTextCtrl;

// The pre-filled ground resolution: 1.5 x the block's ground resolution, "%.6f".
wxString DomPrefill(double groundResolution);

struct DomFields {
    int source = 0;  // 0 DSM, 1 DEM
    wxString ground;
    bool exposure = false;
};
// Writes the orthophoto fields of a product request.
void ApplyDomFields(const DomFields &fields, prd_job_t &request);

class DOMConfigDialog : public wxDialog {
public:
    DOMConfigDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                    const wxSize &size = wxDefaultSize);
    ~DOMConfigDialog() override;

    DomFields Fields() const;

    wxChoice *sourceChoice = nullptr;
    wxTextCtrl *groundField = nullptr;
    wxCheckBox *exposureBox = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};
