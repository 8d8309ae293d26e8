/*
 * Lets the user try candidate photos inside a polygon of the orthophoto and write one into it.
 * LoadCandidates fills record_ from the library and derives the thumbnails, their frames and the
 * preview bitmap; the paint handlers only draw these. A click moves selected_, while a
 * double-click also runs the trial, sets tried_ and rebuilds the preview. Apply uses tried_, so
 * selecting another thumbnail afterwards does not change what is written.
 */
#include "dialogs/dom_edit_dialog.h"

#include <algorithm>
#include <cstring>

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statline.h>

#include <img.h>

#include "shell/dark_caption.h"
#include "shell/vex_app.h"

wxBEGIN_EVENT_TABLE(DomEditDialog, wxDialog)
wxEND_EVENT_TABLE()

namespace {

// A raster as an RGB image of its own size: black when the conversion
// refuses its channels or sample size.
wxImage RasterImage(const Mat &raster)
{
    wxImage image(raster.width, raster.height, true);
    MatToImage(&raster, image.GetData());
    return image;
}

}  // namespace

DomEditDialog::DomEditDialog(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size)
    : wxDialog(parent, id, _("DOM Edit"), pos, size, 0)
{
    // The destructor frees this record even if LoadCandidates never ran, so it has to start out
    // zeroed.
    std::memset(&record_, 0, sizeof record_);
    SetBackgroundColour(wxColour(64, 64, 64));
    auto *top = new wxFlexGridSizer(0, 1, 0, 0);
    top->AddGrowableCol(0);
    top->AddGrowableRow(1);
    caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(-1, 32));
    top->Add(caption, 1, wxEXPAND);

    auto *panes = new wxFlexGridSizer(0, 2, 0, 0);
    panes->AddGrowableCol(0, 3);
    panes->AddGrowableCol(1, 1);
    panes->AddGrowableRow(0);
    previewPanel = new wxPanel(this, wxID_ANY);
    previewPanel->SetBackgroundColour(wxColour(80, 80, 80));
    // This style leaves the whole background to the paint handler, so OnPreviewPaint must fill the
    // panel itself.
    previewPanel->SetBackgroundStyle(wxBG_STYLE_PAINT);
    candidateList = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHSCROLL | wxVSCROLL);
    candidateList->SetBackgroundColour(wxColour(80, 80, 80));
    panes->Add(previewPanel, 3, wxALL | wxEXPAND, 5);
    panes->Add(candidateList, 1, wxALL | wxEXPAND, 5);
    top->Add(panes, 1, wxEXPAND);
    top->Add(new wxStaticLine(this, wxID_ANY), 0, wxALL | wxEXPAND, 5);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, wxID_OK, _("Apply")), 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, _("Cancel")), 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT);
    SetSizer(top);
    SetMinSize(wxSize(640, 400));

    // A first layout at 450 pixels gives the dialog a position, from which its display can be
    // determined. The second pass below then sizes it for that display.
    previewPanel->SetMinSize(wxSize(450, 450));
    candidateList->SetMinSize(wxSize(200, 450));
    Fit();
    Centre();
    const int shown = wxDisplay::GetFromWindow(this);
    const wxRect area = wxDisplay(shown == wxNOT_FOUND ? 0u : static_cast<unsigned>(shown)).GetClientArea();
    // The side is 60% of the shorter screen edge, at least 450, but 100 less than the screen
    // height at most. A 1920 x 1040 area gives 624; with a height of 500 the result is 400, as the
    // height limit is applied last.
    const int side =
        std::min(std::max(static_cast<int>(0.6 * std::min(area.width, area.height)), 450), area.height - 100);
    previewPanel->SetMinSize(wxSize(side, side));
    candidateList->SetMinSize(wxSize(200, side));
    Fit();
    Centre();

    previewPanel->Bind(wxEVT_PAINT, &DomEditDialog::OnPreviewPaint, this);
    candidateList->Bind(wxEVT_PAINT, &DomEditDialog::OnCandidatesPaint, this);
    candidateList->Bind(wxEVT_LEFT_DOWN, &DomEditDialog::OnCandidateClick, this);
    candidateList->Bind(wxEVT_LEFT_DCLICK, &DomEditDialog::OnCandidateDoubleClick, this);
    // This handler runs before wxDialog's own OK handling, so OnApply decides by calling Skip
    // whether the dialog closes.
    Bind(wxEVT_BUTTON, &DomEditDialog::OnApply, this, wxID_OK);
}

DomEditDialog::~DomEditDialog()
{
    vertices_.clear();
    vexa_free_dom_edit(&record_);
    delete thumbnails_;
}

void DomEditDialog::LoadCandidates(dom_t *dom, std::vector<int32_t> vertices)
{
    vertices_ = std::move(vertices);
    dom_ = dom;
    vexa_free_dom_edit(&record_);
    // Zeroing leaves no image and no candidates, so the code below yields an empty list if the
    // load is not attempted.
    std::memset(&record_, 0, sizeof record_);
    // Each vertex takes two values, and a polygon needs at least three vertices.
    const int n = static_cast<int>(vertices_.size() / 2);
    if (g_context && dom && n >= 3) vexa_get_dom_edit(g_context, dom, n, vertices_.data(), &record_);

    delete thumbnails_;
    thumbnails_ = new wxImageList(kThumbnailSide, kThumbnailSide, true, 1);
    frames_.assign(static_cast<size_t>(std::max(record_.ncand, 0)), ThumbnailFrame{});
    for (int k = 0; k < record_.ncand; ++k) {
        wxImage image = RasterImage(record_.cand_images[k]);
        image.Rescale(kThumbnailSide, kThumbnailSide, wxIMAGE_QUALITY_NORMAL);
        // Mirror(false) flips top to bottom: the raster's first row is the southern edge, and
        // north should be up.
        thumbnails_->Add(wxBitmap(image.Mirror(false)));
        // Frame k, image k in the list and candidate k must stay aligned, because a hit index is
        // passed to the library as the candidate number.
        frames_[k] = ThumbnailFrameAt(k);
    }
    BuildPreview();
    // One scroll step is one thumbnail. Three candidates give a height of 465 pixels, which just
    // holds the last thumbnail, drawn from 315 to 464.
    candidateList->SetScrollbars(0, kThumbnailPitch, 1, record_.ncand, 0, 0);
    previewPanel->Refresh();
    candidateList->Refresh();
}

void DomEditDialog::BuildPreview()
{
    if (!record_.image.data) return;
    const wxSize client = previewPanel->GetClientSize();
    wxImage image = RasterImage(record_.image);
    // The 10 pixels are a margin of 5 on each side; the lower limit of 1 keeps the size valid for
    // Rescale in a tiny panel.
    image.Rescale(std::max(client.x - 10, 1), std::max(client.y - 10, 1), wxIMAGE_QUALITY_NORMAL);
    preview_ = wxBitmap(image.Mirror(false));
}

void DomEditDialog::OnPreviewPaint(wxPaintEvent &)
{
    wxPaintDC dc(previewPanel);
    const wxSize size = previewPanel->GetClientSize();
    dc.SetBrush(wxBrush(wxColour(80, 80, 80)));
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.DrawRectangle(0, 0, size.x, size.y);
    // Besides skipping an empty record, this keeps the divisions below from dividing by zero.
    if (!record_.image.data || record_.image.width <= 0 || record_.image.height <= 0) return;
    if (preview_.IsOk()) dc.DrawBitmap(preview_, 5, 5, false);
    // The scale uses the same margin as the bitmap, so the outline lies on the picture: a panel
    // 460 wide showing 900 columns gives 0.5.
    const double sx = double(size.x - 10) / record_.image.width;
    const double sy = double(size.y - 10) / record_.image.height;
    dc.SetPen(*wxGREEN_PEN);
    const size_t n = vertices_.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        // The remainder joins the last vertex back to the first, closing the outline.
        const size_t j = (i + 1) % n;
        const DomPreviewPoint a =
            PreviewVertex(vertices_[2 * i], vertices_[2 * i + 1], record_.x, record_.y, record_.image.height, sx, sy);
        const DomPreviewPoint b =
            PreviewVertex(vertices_[2 * j], vertices_[2 * j + 1], record_.x, record_.y, record_.image.height, sx, sy);
        dc.DrawLine(a.x, a.y, b.x, b.y);
    }
}

void DomEditDialog::OnCandidatesPaint(wxPaintEvent &)
{
    wxPaintDC dc(candidateList);
    candidateList->DoPrepareDC(dc);
    wxRect box = candidateList->GetUpdateRegion().GetBox();
    // Frames are in unscrolled list coordinates, so the update box is converted too before the two
    // are compared.
    box.SetPosition(candidateList->CalcUnscrolledPosition(box.GetPosition()));
    dc.SetTextForeground(*wxWHITE);
    for (size_t k = 0; k < frames_.size(); ++k) {
        const ThumbnailFrame &f = frames_[k];
        if (f.y1 <= box.y || f.y0 >= box.y + box.height - 1) continue;
        if (thumbnails_ && static_cast<int>(k) < thumbnails_->GetImageCount())
            dc.DrawBitmap(thumbnails_->GetBitmap(static_cast<int>(k)), f.x0, f.y0, false);
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(wxColour(100, 100, 100)));
        dc.DrawRectangle(f.x0, f.y0, 20, 16);
        dc.DrawText(wxString::Format("%d", static_cast<int>(k) + 1), f.x0, f.y0);
    }
    // The selection frame is drawn here (GTK's drawing has no inversion):
    // the paint context clips what lies outside the view.
    if (selected_ >= 0 && !selectionFrame_.IsEmpty()) {
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.SetPen(wxPen(*wxRED, 2));
        dc.DrawRectangle(selectionFrame_);
    }
}

int DomEditDialog::SelectAt(const wxMouseEvent &event)
{
    const wxPoint at = candidateList->CalcUnscrolledPosition(event.GetPosition());
    const int hit = HitThumbnail(frames_, at.x, at.y);
    // Clearing first means that a click in a gap removes the selection.
    selectionFrame_ = wxRect();
    selected_ = -1;
    if (hit >= 0) {
        const ThumbnailFrame &f = frames_[hit];
        selected_ = hit;
        // The frame lies one pixel outside the thumbnail: bounds 5 to 155 give a start of 4 and a
        // size of 152.
        selectionFrame_ = wxRect(f.x0 - 1, f.y0 - 1, f.x1 - f.x0 + 2, f.y1 - f.y0 + 2);
    }
    candidateList->Refresh();
    return hit;
}

void DomEditDialog::OnCandidateClick(wxMouseEvent &event)
{
    SelectAt(event);
    event.Skip();
}

void DomEditDialog::OnCandidateDoubleClick(wxMouseEvent &event)
{
    const int hit = SelectAt(event);
    if (hit >= 0) {
        // The trial works on record_, so the preview bitmap has to be rebuilt from it afterwards.
        vexa_try_dom_edit(g_context, &record_, static_cast<int>(vertices_.size() / 2), vertices_.data(), hit);
        tried_ = hit;
        BuildPreview();
        previewPanel->Refresh();
    }
    event.Skip();
}

void DomEditDialog::OnApply(wxCommandEvent &event)
{
    // Nothing previewed yet: the dialog stays open.
    if (tried_ < 0) return;
    vexa_apply_dom_edit(g_context, dom_, &record_, static_cast<int>(vertices_.size() / 2), vertices_.data(), tried_);
    // Skip passes the event on to wxDialog, which then closes with OK.
    event.Skip();
}
