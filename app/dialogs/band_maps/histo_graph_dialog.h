// "Histo graph": a band-map layer's value distribution as bars, and under the
// pointer the layer value and the share of cells at that position.
#pragma once

#include <vector>

#include <wx/dialog.h>

class DarkCaption;
class wxPanel;

class HistoGraphDialog : public wxDialog {
public:
    HistoGraphDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                     const wxSize &size = wxDefaultSize);
    ~HistoGraphDialog() override;

    // The bins (shares of the counted cells, 0 to 1); repaints.
    void SetHistogram(int count, const double *values);
    // The value range the bins cover; no repaint.
    void SetRange(double minimum, double maximum);

    const std::vector<double> &Bins() const { return bins_; }
    // The label under the pointer, empty until it moved over the plot.
    const wxString &PointerLabel() const { return label_; }

    DarkCaption *caption = nullptr;
    wxPanel *plot = nullptr;

private:
    void OnPlotPaint(wxPaintEvent &event);
    void OnPlotMotion(wxMouseEvent &event);

    double low_ = 0, high_ = 0;
    std::vector<double> bins_;
    wxString label_;  // drawn by the paint handler over the bars

    wxDECLARE_EVENT_TABLE();
};
