// The stations of a profile as a virtual report list: station, X, Y, Z,
// source and status per row.
#pragma once

#include <vector>

#include <wx/listctrl.h>

#include <vexa.h>

class SampleList : public wxListCtrl {
public:
    SampleList(wxWindow *parent, const vexa_profile::Product &product);
    ~SampleList() override;

    wxString OnGetItemText(long item, long column) const override;

    std::vector<const vexa_profile::Sample *> rows;
};
