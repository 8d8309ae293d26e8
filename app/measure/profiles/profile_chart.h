// The chart of a profile: elevation against distance along the transect,
// the dense cloud's corridor points as dots (thinned to about 50 000), the
// cloud and DSM curves broken at invalid stations; wheel zoom about the
// centre, the nearest station under the pointer in a tooltip.
#pragma once

#include <cstddef>
#include <functional>

#include <wx/panel.h>

#include <vexa.h>

class wxDC;
class wxMouseEvent;

struct ChartRange {
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
};

// Every step-th corridor point is drawn: count / 50000, at least 1.
size_t ChartThinningStep(size_t corridorPoints);
// The data range: distances 0 to the plan length (at least 1e-9), heights of
// every valid sample with an 8 % margin (at least 0.01).
ChartRange ChartDataRange(const vexa_profile::Product &product);
// One wheel notch: 0.8 (rotation > 0) or 1.25 about the centres; Control
// keeps the distances, Shift the heights.
void ZoomChartRange(ChartRange &range, int rotation, bool control, bool shift);
// The valid station nearest distance d (the first of equals), -1 when none.
int NearestStation(const vexa_profile::Product &product, double d);

class ProfileChart : public wxPanel {
public:
    ProfileChart(wxWindow *parent, const vexa_profile::Product &product);
    ~ProfileChart() override;

    void Draw(wxDC &dc, const wxSize &size);
    void ShowNearestSample(wxMouseEvent &event);
    void ResetView();

    const vexa_profile::Product *product;
    std::function<void(const vexa_profile::Sample &)> hoverCallback;
    ChartRange fullRange;
    ChartRange viewRange;

private:
    void OnPaint(wxPaintEvent &event);
    void OnWheel(wxMouseEvent &event);
};
