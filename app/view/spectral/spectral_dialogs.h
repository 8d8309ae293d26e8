// The two small dialogs of the spectral view's palette: the magic stick's
// threshold (a slider with its number beside it) and the value range whose
// cells become the selection.
#pragma once

#include <wx/dialog.h>

class wxSlider;
class wxStaticLine;
class wxStaticText;
class wxTextCtrl;
class DarkCaption;

class SpectralMagicDialog : public wxDialog {
public:
    SpectralMagicDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition);

    DarkCaption *caption = nullptr;
    wxStaticText *label = nullptr;
    wxSlider *slider = nullptr;
    wxTextCtrl *field = nullptr;
    wxStaticLine *line = nullptr;

    // The slider's value into the field; the field's whole number onto the
    // slider, held within the slider's range (the field follows a clamp).
    void OnSliderChanged(wxCommandEvent &event);
    void OnTextChanged(wxCommandEvent &event);

private:
    wxDECLARE_EVENT_TABLE();
};

class SpectralRangeDialog : public wxDialog {
public:
    SpectralRangeDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition);

    DarkCaption *caption = nullptr;
    wxStaticText *minLabel = nullptr;
    wxStaticText *maxLabel = nullptr;
    wxTextCtrl *minField = nullptr;
    wxTextCtrl *maxField = nullptr;
    wxStaticLine *line = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};

// The palette's Magic: the threshold asked (slider 0..ceil(max - min) of
// the current layer), then the magic-stick tool. Range: the value range
// asked, its cells selected and the mask drawn. Nothing without a current
// layer.
void RunMagicCommand();
void RunRangeCommand();
