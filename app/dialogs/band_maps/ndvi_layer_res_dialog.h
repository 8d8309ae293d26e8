// "Multi spectral index analyse": the layer to generate and its cell size.
#pragma once

#include <wx/dialog.h>

class wxChoice;
class wxTextCtrl;

class NdviLayerResDialog : public wxDialog {
public:
    NdviLayerResDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                       const wxSize &size = wxDefaultSize);
    ~NdviLayerResDialog() override;

    wxChoice *layerChoice = nullptr;      // the workspace's layers in order
    wxTextCtrl *resolutionField = nullptr;  // a positive number

private:
    wxDECLARE_EVENT_TABLE();
};
