/*
 * Draws a profile's cloud points and its two elevation curves, and reports the curve sample
 * nearest to the pointer. The constructor computes fullRange once from the samples; viewRange
 * starts equal to it, is changed by the wheel and restored by ResetView, and is what both drawing
 * and hovering use. The chart keeps only a pointer to the product, which therefore has to outlive
 * it.
 */
#include "measure/profiles/profile_chart.h"

#include <algorithm>
#include <cmath>

#include <wx/dcbuffer.h>
#include <wx/intl.h>

#include "measure/profiles/profile_rows.h"

// Whole division: 99,999 points still give step 1, 120,000 give 2 and so about 60,000 drawn. The
// floor of 1 keeps the modulo in Draw from dividing by zero.
size_t ChartThinningStep(size_t corridorPoints) { return std::max<size_t>(corridorPoints / 50000, 1); }

ChartRange ChartDataRange(const vexa_profile::Product &product)
{
    ChartRange r;
    const double length = vexa_profile::Summarize(product, 1).length;
    r.x0 = 0;
    // The floor keeps the range from being empty, because mapX divides by its width.
    r.x1 = length > 1e-9 ? length : 1e-9;
    bool any = false;
    double low = 0, high = 1;
    for (const vexa_profile::Sample &s : product.samples) {
        if (!s.valid) continue;
        // The first valid sample replaces the 0 to 1 default, which stands only when no sample is
        // valid.
        if (!any) low = high = s.z;
        low = std::min(low, s.z);
        high = std::max(high, s.z);
        any = true;
    }
    // Elevations 100 to 110 get a margin of 0.8 and show as 99.2 to 110.8; a flat profile at 50
    // still gets 49.99 to 50.01.
    const double margin = std::max((high - low) * 0.08, 0.01);
    r.y0 = low - margin;
    r.y1 = high + margin;
    return r;
}

// Scales about the centre of the view, not the pointer: 0 to 100 becomes 10 to 90 on wheel up.
// Control leaves the distance axis alone, Shift the elevation axis, and both together change
// nothing.
void ZoomChartRange(ChartRange &range, int rotation, bool control, bool shift)
{
    const double factor = rotation > 0 ? 0.8 : 1.25;
    const auto scale = [factor](double &a, double &b) {
        const double c = (a + b) / 2, half = (b - a) * factor / 2;
        a = c - half;
        b = c + half;
    };
    if (!control) scale(range.x0, range.x1);
    if (!shift) scale(range.y0, range.y1);
}

// Considers valid curve samples only, not cloud points (source 0). The earlier sample wins a tie,
// and -1 means there is none.
int NearestStation(const vexa_profile::Product &product, double d)
{
    int best = -1;
    double bestDistance = 0;
    for (size_t i = 0; i < product.samples.size(); ++i) {
        const vexa_profile::Sample &s = product.samples[i];
        if (s.source == 0 || !s.valid) continue;
        const double distance = std::fabs(s.station - d);
        if (best < 0 || distance < bestDistance) {
            best = static_cast<int>(i);
            bestDistance = distance;
        }
    }
    return best;
}

ProfileChart::ProfileChart(wxWindow *parent, const vexa_profile::Product &shown)
    : wxPanel(parent, wxID_ANY), product(&shown)
{
    // wxAutoBufferedPaintDC requires this style; the background is painted in Draw.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetMinSize(FromDIP(wxSize(720, 360)));
    fullRange = ChartDataRange(shown);
    viewRange = fullRange;
    Refresh();
    Bind(wxEVT_PAINT, &ProfileChart::OnPaint, this);
    Bind(wxEVT_MOTION, &ProfileChart::ShowNearestSample, this);
    Bind(wxEVT_MOUSEWHEEL, &ProfileChart::OnWheel, this);
}

ProfileChart::~ProfileChart() = default;

void ProfileChart::ResetView()
{
    viewRange = fullRange;
    Refresh();
}

void ProfileChart::Draw(wxDC &dc, const wxSize &size)
{
    const int W = size.x, H = size.y;
    const int left = FromDIP(75), top = FromDIP(35);
    // The 100 covers the left margin of 75 plus 25 on the right, the 95 the top 35 plus 60 below
    // for labels. A tiny window still gets a plot of one pixel.
    const int w = std::max(W - FromDIP(100), 1), h = std::max(H - FromDIP(95), 1);
    const ChartRange &v = viewRange;
    const auto mapX = [&](double d) { return left + static_cast<int>(std::trunc((d - v.x0) / (v.x1 - v.x0) * w)); };
    // Screen y grows downwards, so the lowest elevation maps to the plot's bottom row, top + h -
    // 1.
    const auto mapY = [&](double z) {
        return top - 1 + h - static_cast<int>(std::trunc((z - v.y0) / (v.y1 - v.y0) * h));
    };

    dc.SetBackground(wxBrush(wxColour(18, 22, 28), wxBRUSHSTYLE_SOLID));
    dc.Clear();
    dc.SetTextForeground(wxColour(224, 230, 239));
    dc.SetFont(wxFontInfo(10));
    dc.SetPen(wxPen(wxColour(49, 58, 70), 1, wxPENSTYLE_SOLID));
    for (int i = 0; i <= 5; ++i) {
        const int xi = left + (w * i) / 5, yi = top + (h * i) / 5;
        dc.DrawLine(xi, top, xi, top + h - 1);
        dc.DrawLine(left, yi, left + w - 1, yi);
        dc.DrawText(wxString::Format("%.3f", v.x0 + (v.x1 - v.x0) * i / 5), xi - 15, top + h + 7);
        dc.DrawText(wxString::Format("%.3f", v.y1 - (v.y1 - v.y0) * i / 5), 2, yi - 8);
    }
    dc.DrawText(_("Distance along transect"), left + w / 3, H - FromDIP(24));
    dc.DrawText(_("Elevation"), left, FromDIP(6));
    dc.DrawText(_("Cloud points / cloud curve / DSM"), left + FromDIP(120), FromDIP(6));

    // Set after the labels, which lie outside the plot; zoomed-in data would otherwise run over
    // them.
    dc.SetClippingRegion(left, top, w, h);
    const std::vector<vexa_profile::Sample> &samples = product->samples;
    size_t corridor = 0;
    for (const vexa_profile::Sample &s : samples) corridor += s.source == 0;
    const size_t step = ChartThinningStep(corridor);
    dc.SetPen(wxPen(wxColour(112, 136, 166), 1, wxPENSTYLE_SOLID));
    size_t k = 0;
    for (const vexa_profile::Sample &s : samples) {
        if (s.source != 0 || !s.valid) continue;
        if (k++ % step == 0) dc.DrawPoint(mapX(s.station), mapY(s.z));
    }
    const struct {
        int source;
        wxColour colour;
    } curves[] = {{1, wxColour(91, 157, 249)}, {2, wxColour(70, 208, 167)}};
    for (const auto &curve : curves) {
        dc.SetPen(wxPen(curve.colour, FromDIP(2), wxPENSTYLE_SOLID));
        const vexa_profile::Sample *previous = nullptr;
        for (const vexa_profile::Sample &s : samples) {
            if (s.source != curve.source) continue;
            // A segment needs two valid neighbours. Invalid samples also become the previous one,
            // so missing data breaks the curve instead of being bridged.
            if (previous && previous->valid && s.valid)
                dc.DrawLine(mapX(previous->station), mapY(previous->z), mapX(s.station), mapY(s.z));
            previous = &s;
        }
    }
    dc.DestroyClippingRegion();
}

void ProfileChart::OnPaint(wxPaintEvent &)
{
    wxAutoBufferedPaintDC dc(this);
    Draw(dc, GetClientSize());
}

void ProfileChart::ShowNearestSample(wxMouseEvent &event)
{
    // The inverse of mapX in Draw, so the 75 and 100 must match there. With a plot 600 wide
    // showing 0 to 200, a pointer 300 from its left edge gives 100.
    const double d = (event.GetX() - FromDIP(75)) * (viewRange.x1 - viewRange.x0) /
                         std::max(GetClientSize().x - FromDIP(100), 1) +
                     viewRange.x0;
    const int i = NearestStation(*product, d);
    if (i < 0) return;
    const vexa_profile::Sample &s = product->samples[static_cast<size_t>(i)];
    SetToolTip(_("Station") + ": " + wxString::Format("%.3f", s.station) + "   Z: " + wxString::Format("%.3f", s.z) +
               "   " + ProfileSourceName(s.source));
    if (hoverCallback) hoverCallback(s);
}

void ProfileChart::OnWheel(wxMouseEvent &event)
{
    ZoomChartRange(viewRange, event.GetWheelRotation(), event.ControlDown(), event.ShiftDown());
    Refresh();
}
