// The result window of a profile: its chart and station list on two pages,
// the summary per source, the zoom reset and the exports.
#pragma once

#include <wx/string.h>

#include <vexa.h>

// Two lines per source of the profile (1, then 2): lengths and coverage,
// then the lowest and highest elevation and the height difference.
wxString ProfileSummaryText(const vexa_profile::Product &product);
