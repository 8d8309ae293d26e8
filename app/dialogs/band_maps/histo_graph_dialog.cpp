/*
 * Shows binned values as bars on a panel it paints itself, with a text label for the pointer
 * position. SetHistogram copies the bins and requests a repaint, while SetRange stores the limits
 * that the next label is built from. Mouse motion only rebuilds the label text and invalidates its
 * box; all drawing happens in the paint handler, which reads the stored bins and label.
 */
#include "dialogs/band_maps/histo_graph_dialog.h"

#include <wx/dcbuffer.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include "dialogs/band_maps/band_map_rules.h"
#include "shell/dark_caption.h"

wxBEGIN_EVENT_TABLE(HistoGraphDialog, wxDialog)
wxEND_EVENT_TABLE()

namespace {
const wxColour kBackground(64, 64, 64);
}

HistoGraphDialog::HistoGraphDialog(wxWindow *parent, wxWindowID id, const wxPoint &, const wxSize &)
    : wxDialog(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    SetBackgroundColour(kBackground);
    auto *top = new wxFlexGridSizer(0, 1, 0, 0);
    top->AddGrowableCol(0);
    top->AddGrowableRow(1);
    caption = new DarkCaption(this, wxID_ANY, wxDefaultPosition, wxSize(512, 32));
    caption->SetTitle(_("Histo graph"));
    top->Add(caption, 0, wxEXPAND);
    plot = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "ID_PANEL2");
    plot->SetMinSize(wxSize(512, 400));
    plot->SetBackgroundColour(wxColour(96, 96, 96));
    // wxAutoBufferedPaintDC needs this style. It also turns off the separate background erase, so
    // the paint handler must fill the whole panel itself.
    plot->SetBackgroundStyle(wxBG_STYLE_PAINT);
    top->Add(plot, 1, wxEXPAND);
    plot->Bind(wxEVT_PAINT, &HistoGraphDialog::OnPlotPaint, this);
    plot->Bind(wxEVT_MOTION, &HistoGraphDialog::OnPlotMotion, this);
    SetSizer(top);
    top->SetSizeHints(this);
    Centre();
}

HistoGraphDialog::~HistoGraphDialog() = default;

void HistoGraphDialog::SetHistogram(int count, const double *values)
{
    // A null pointer or a count of zero or less yields an empty range, which clears the bins.
    // Otherwise the values are copied, so the caller keeps its array.
    bins_.assign(values && count > 0 ? values : nullptr, values && count > 0 ? values + count : nullptr);
    // The old label described the previous bins, so it goes until the pointer next moves.
    label_.clear();
    plot->Refresh(false);
}

void HistoGraphDialog::SetRange(double minimum, double maximum)
{
    low_ = minimum;
    high_ = maximum;
}

void HistoGraphDialog::OnPlotPaint(wxPaintEvent &)
{
    wxAutoBufferedPaintDC dc(plot);
    const wxSize size = plot->GetClientSize();
    dc.SetBrush(wxBrush(kBackground));
    dc.SetPen(wxPen(kBackground, 1));
    dc.DrawRectangle(0, 0, size.x, size.y);
    dc.SetPen(wxPen(wxColour(128, 128, 128), 1));
    dc.SetBrush(wxBrush(wxColour(192, 192, 192)));
    // Bars are worked out from the current client size on every paint, and those without width or
    // height are skipped.
    for (const HistoBar &bar : HistoBars(bins_, size.x, size.y))
        if (bar.height > 0 && bar.width > 0) dc.DrawRectangle(bar.x, bar.y, bar.width, bar.height);
    // The pointer's label, in the top right box; drawn here rather than on a
    // client context, which GTK's cairo drawing does not keep.
    if (!label_.empty()) {
        const wxRect box(size.x - 120, 8, 120, 32);
        dc.SetBrush(wxBrush(kBackground));
        dc.SetPen(wxPen(kBackground, 1));
        dc.DrawRectangle(box);
        dc.SetTextBackground(kBackground);
        dc.SetTextForeground(wxColour(192, 192, 192));
        dc.DrawLabel(label_, box, wxALIGN_LEFT | wxALIGN_TOP);
    }
}

void HistoGraphDialog::OnPlotMotion(wxMouseEvent &event)
{
    if (bins_.empty()) return;
    const int width = plot->GetClientSize().x;
    if (width <= 0) return;
    label_ = wxString::FromUTF8(HistoLabel(low_, high_, bins_, event.GetX(), width));
    // This must stay the same rectangle as the label box in OnPlotPaint, or old text would remain
    // on screen. At a width of 512 it covers x 392 to 511 and y 8 to 39.
    plot->RefreshRect(wxRect(width - 120, 8, 120, 32), false);
}
