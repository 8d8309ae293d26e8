// "Generate DTM": the ground filter's cell size, slope threshold, maximum
// distance and maximum window size, before the filter turns the DSM into
// the terrain model.
#pragma once

#include <wx/dialog.h>

class wxTextCtrl;

// The four texts of the dialog.
struct FilterTexts {
    wxString cell, slope, distance, window;
};
// The products library's current filter parameters as the dialog shows
// them: "%.2f", "%.1f", "%.1f", "%d".
FilterTexts FilterPrefill(double cell, double slope, double distance, int window);
// Why "Max window size" is refused (empty when it is accepted): the number
// check of a whole number greater than zero first, then at least 5.
wxString FilterWindowProblem(const wxString &window);
// The texts read back: three decimals and the leading whole number.
struct FilterValues {
    double cell = 0, slope = 0, distance = 0;
    int window = 0;
};
FilterValues ReadFilterTexts(const FilterTexts &texts);

class FilterParamDialog : public wxDialog {
public:
    FilterParamDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                      const wxSize &size = wxDefaultSize);
    ~FilterParamDialog() override;

    void Prefill(const FilterTexts &texts);
    FilterTexts Texts() const;

    wxTextCtrl *cellField = nullptr;
    wxTextCtrl *slopeField = nullptr;
    wxTextCtrl *distanceField = nullptr;
    wxTextCtrl *windowField = nullptr;

    void OnFilter(wxCommandEvent &event);

private:
    wxDECLARE_EVENT_TABLE();
};
