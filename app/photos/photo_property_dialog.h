// "Properties": the read-only view of one photo (size, camera, path, id,
// feature and tie-point counts, POS data, adjusted exterior orientation).
// Filled once when built; closing writes nothing.
#pragma once

#include <wx/dialog.h>

class wxTextCtrl;

class PhotoPropertyDlg : public wxDialog {
public:
    // photoIndex: the photo's position in the context's photo array; outside
    // it every field stays empty.
    PhotoPropertyDlg(wxWindow *parent, int photoIndex, wxWindowID id = wxID_ANY,
                     const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxDefaultSize);
    ~PhotoPropertyDlg() override;

    wxTextCtrl *widthField = nullptr, *heightField = nullptr, *cameraField = nullptr, *pathField = nullptr,
               *idField = nullptr, *imagePointField = nullptr, *objectPointField = nullptr;
    wxTextCtrl *posFields[6] = {};       // X, Y, Z, Phi, Omega, Kappa
    wxTextCtrl *exteriorFields[6] = {};  // X, Y, Z, Phi, Omega, Kappa

private:
    void Fill(int photoIndex);
};
