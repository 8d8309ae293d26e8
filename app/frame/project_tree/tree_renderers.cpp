/*
 * Draws the two columns of the project tree. In the first, the icon of the current value decides:
 * with an icon the row is drawn, measured and described here and cannot be toggled, without one
 * everything goes to the toolkit's check box renderer. In the second, the status text picks a dot,
 * a ring or nothing. SetValue has to come before drawing or measuring, as both work on the stored
 * value.
 */
#include "frame/project_tree/tree_renderers.h"

#include <algorithm>

#include <wx/dc.h>

namespace {

constexpr unsigned char kAvailable[3] = {100, 168, 132};
constexpr unsigned char kMissing[3] = {119, 130, 145};
constexpr int kIconGap = 4;

}  // namespace

// Left-aligned: the toolkit takes a click on the first pixels of the cell for
// the check box, so the box must be drawn there too.
ProjectTreeRenderer::ProjectTreeRenderer()
    : wxDataViewCheckIconTextRenderer(wxDATAVIEW_CELL_ACTIVATABLE, wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL)
{
    value_.SetCheckedState(wxCHK_UNDETERMINED);
}

bool ProjectTreeRenderer::SetValue(const wxVariant &value)
{
    // The copy serves the icon rows; the base class gets the value as well because it draws the
    // switch rows.
    value_ << value;
    return wxDataViewCheckIconTextRenderer::SetValue(value);
}

wxBitmap ProjectTreeRenderer::IconBitmap() const
{
    const wxIcon icon = value_.GetIcon();
    return icon.IsOk() ? wxBitmap(icon) : wxBitmap();
}

#if wxUSE_ACCESSIBILITY
wxString ProjectTreeRenderer::GetAccessibleDescription() const
{
    if (IconBitmap().IsOk()) return value_.GetText();
    return wxDataViewCheckIconTextRenderer::GetAccessibleDescription();
}
#endif

bool ProjectTreeRenderer::Render(wxRect rect, wxDC *dc, int state)
{
    const wxBitmap bitmap = IconBitmap();
    if (!bitmap.IsOk()) return wxDataViewCheckIconTextRenderer::Render(rect, dc, state);
    dc->DrawBitmap(bitmap, rect.x, rect.y + (rect.height - bitmap.GetHeight()) / 2, true);
    // The text is shifted past the icon and the gap: a 16 pixel icon puts it 20 pixels from the
    // left. GetSize adds the same two amounts.
    RenderText(value_.GetText(), bitmap.GetWidth() + kIconGap, rect, dc, state);
    return true;
}

wxSize ProjectTreeRenderer::GetSize() const
{
    const wxBitmap bitmap = IconBitmap();
    if (!bitmap.IsOk()) return wxDataViewCheckIconTextRenderer::GetSize();
    const wxSize text = GetTextExtent(value_.GetText());
    return wxSize(text.x + bitmap.GetWidth() + kIconGap, std::max(text.y, bitmap.GetHeight()));
}

bool ProjectTreeRenderer::ActivateCell(const wxRect &cell, wxDataViewModel *model, const wxDataViewItem &item,
                                       unsigned int column, const wxMouseEvent *mouseEvent)
{
    // Category rows hold no switch. They are the rows with an icon: the tree
    // reports every row as a container on some platforms.
    if (model) {
        // The value is fetched for the activated cell, since value_ holds whichever cell was set
        // last.
        wxVariant variant;
        model->GetValue(variant, item, column);
        wxDataViewCheckIconText value;
        value << variant;
        if (value.GetIcon().IsOk()) return false;
    }
    return wxDataViewCheckIconTextRenderer::ActivateCell(cell, model, item, column, mouseEvent);
}

ProductStatusRenderer::ProductStatusRenderer(wxWindow *view)
    : wxDataViewCustomRenderer("string", wxDATAVIEW_CELL_INERT, wxALIGN_CENTER), view_(view)
{
}

bool ProductStatusRenderer::SetValue(const wxVariant &value)
{
    status_ = value.GetString();
    return true;
}

bool ProductStatusRenderer::GetValue(wxVariant &value) const
{
    value = status_;
    return true;
}

bool ProductStatusRenderer::Render(wxRect rect, wxDC *dc, int)
{
    // Rows without a status still count as drawn.
    if (status_.empty()) return true;
    // Without a view the sizes are used as plain pixels.
    const int d = view_ ? view_->FromDIP(7) : 7;
    const bool available = status_ == "1";
    const unsigned char *rgb = available ? kAvailable : kMissing;
    const wxColour colour(rgb[0], rgb[1], rgb[2]);
    dc->SetPen(wxPen(colour, view_ ? view_->FromDIP(1) : 1, wxPENSTYLE_SOLID));
    dc->SetBrush(available ? wxBrush(colour, wxBRUSHSTYLE_SOLID) : *wxTRANSPARENT_BRUSH);
    // Integer centring: a diameter of 7 in a 30 x 20 cell starts at (11, 6).
    dc->DrawEllipse(rect.x + (rect.width - d) / 2, rect.y + (rect.height - d) / 2, d, d);
    return true;
}

wxSize ProductStatusRenderer::GetSize() const
{
    return view_ ? view_->FromDIP(wxSize(24, 16)) : wxSize(24, 16);
}
