/*
 * Shows the curve samples of a profile in a virtual list, which stores no cell texts but asks for
 * them through OnGetItemText. The rows are pointers into the product's samples, so the product
 * must outlive the list and its sample vector must not be reallocated meanwhile.
 */
#include "measure/profiles/sample_list.h"

#include <wx/intl.h>

#include "measure/profiles/profile_rows.h"

SampleList::SampleList(wxWindow *parent, const vexa_profile::Product &product)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL)
{
    const struct {
        wxString title;
        int width;
    } columns[] = {{_("Station"), 120}, {"X", 120}, {"Y", 120}, {"Z", 120}, {_("Source"), 170}, {_("Status"), 120}};
    for (const auto &column : columns) AppendColumn(column.title, wxLIST_FORMAT_LEFT, FromDIP(column.width));
    for (const vexa_profile::Sample &s : product.samples)
        if (s.source != 0) rows.push_back(&s);
    // A virtual list knows its length only from this call, so it comes after rows is filled.
    SetItemCount(static_cast<long>(rows.size()));
    SetBackgroundColour(wxColour(30, 35, 43));
    SetForegroundColour(wxColour(224, 230, 239));
}

SampleList::~SampleList() = default;

wxString SampleList::OnGetItemText(long item, long column) const
{
    if (item < 0 || item >= static_cast<long>(rows.size())) return wxString();
    const vexa_profile::Sample &s = *rows[static_cast<size_t>(item)];
    switch (column) {
    case 0: return wxString::Format("%.3f", s.station);
    case 1: return wxString::Format("%.3f", s.x);
    case 2: return wxString::Format("%.3f", s.y);
    // An invalid station shows no height, whatever number z holds.
    case 3: return s.valid ? wxString::Format("%.3f", s.z) : _("N/A");
    case 4: return ProfileSourceName(s.source);
    case 5: return s.valid ? _("Ready") : _("N/A");
    default: return wxString();
    }
}
