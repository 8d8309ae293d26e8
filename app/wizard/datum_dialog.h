// The "Datum & Projection" dialog, shown when geographic positions have just
// entered the project: it hosts the datum panel and writes its answer into
// the context's projection settings on every way out.
#pragma once

#include <wx/dialog.h>

class PrjDatumPanel;

class DatumDialog : public wxDialog {
public:
    DatumDialog(wxWindow *parent, wxWindowID id = wxID_ANY);
    ~DatumDialog() override;

    PrjDatumPanel *panel = nullptr;

private:
    void OnOK(wxCommandEvent &event);

    wxDECLARE_EVENT_TABLE();
};
