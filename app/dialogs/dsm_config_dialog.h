// "DSM Config": the surface model's data source, gridding method, cell,
// radii and projection plane, before the DSM job starts. The commands
// pre-fill and read the public controls; the rules they follow are plain
// functions, so that they are the same for the ribbon and the batch.
#pragma once

#include <wx/dialog.h>

#include <dem.h>

class wxButton;
class wxChoice;
class wxTextCtrl;

// Pre-filled texts: cell 2^level x g ("%.6f"), search radius
// searchFactor x g ("%.3f"; 1024 from the ribbon, 256 from the batch) and
// hole-fill radius 16 x 2^level x g ("%.3f"); g is the block's ground
// resolution.
struct DsmPrefillTexts {
    wxString ground, search, hole;
};
DsmPrefillTexts DsmPrefill(double groundResolution, int level, double searchFactor);

// The search radius written when the data source changes: 1024 x g for the
// sparse points (item 0), 16 x 2^level x g for the dense points, "%.6f".
wxString DsmSearchRadiusForSource(int source, double groundResolution, int level);
// Whether "Method" is enabled for the data source item.
bool DsmMethodEnabled(int source);
// The gridding method of a "Method" item: 0..3 -> 1..4, anything else 1.
int DsmMethodOfItem(int item);

// What the dialog holds when OK was pressed.
struct DsmFields {
    wxString ground, search, hole;
    wxString normal[3], up[3], centre[3];
    int source = 1;      // 0 sparse points, 1 dense points
    int methodItem = 0;  // selected "Method" item, -1 none
};
// Writes the DSM fields of a product request (texts read as atof does).
void ApplyDsmFields(const DsmFields &fields, prd_job_t &request);

// The look-at of a scene view matrix (16 values, row-major, row vectors
// times the matrix): the eye, the point `distance` in front of it and the up
// vector.
struct LookAt {
    double eye[3], centre[3], up[3];
};
LookAt LookAtOfView(const double view[16], double distance = 1.0);
// "From model" texts: normal = eye - centre and up ("%.6f"), centre ("%.4f").
void FromModelTexts(const LookAt &look, wxString normal[3], wxString up[3], wxString centre[3]);

class DSMConfigDialog : public wxDialog {
public:
    DSMConfigDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                    const wxSize &size = wxDefaultSize);
    ~DSMConfigDialog() override;

    void Prefill(const DsmPrefillTexts &texts);
    DsmFields Fields() const;

    wxChoice *sourceChoice = nullptr;
    wxChoice *methodChoice = nullptr;
    wxTextCtrl *groundField = nullptr;
    wxTextCtrl *searchField = nullptr;
    wxTextCtrl *holeField = nullptr;
    wxChoice *projectionChoice = nullptr;
    wxButton *fromModelButton = nullptr;
    wxTextCtrl *normalFields[3] = {};
    wxTextCtrl *upFields[3] = {};
    wxTextCtrl *centreFields[3] = {};

    void OnDataSourceSelect(wxCommandEvent &event);
    void OnProjectionSelect(wxCommandEvent &event);
    void OnFromModel(wxCommandEvent &event);

private:
    wxDECLARE_EVENT_TABLE();
};
