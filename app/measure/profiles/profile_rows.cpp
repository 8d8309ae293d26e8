/*
 * Turns a profile and the current signature into the translated text of its list row, with
 * PrimarySource choosing whose statistics fill the shared columns and decide the status.
 */
#include "measure/profiles/profile_rows.h"

#include <wx/intl.h>

wxString ProfileSourceName(int source)
{
    if (source == 1) return _("Dense point cloud");
    if (source == 2) return _("DSM");
    return _("Dense point cloud + DSM");
}

// Tests a bit, not equality: 3 (both) gives 2, while 0 falls back to 1.
int PrimarySource(int sources) { return (sources & 2) ? 2 : 1; }

wxString ProfileStatus(const vexa_profile::Product &product, const std::string &signature)
{
    // Checked before coverage, so a stale profile never reads as ready or incomplete.
    if (product.stamp != signature) return _("Outdated");
    const vexa_profile::Statistics primary = vexa_profile::Summarize(product, PrimarySource(product.sources));
    if (primary.coverage < 0.999999) return _("Incomplete");
    return _("Ready");
}

std::array<wxString, kProfileColumns> ProfileRowCells(const vexa_profile::Product &product,
                                                       const std::string &signature)
{
    // Both are needed whatever the sources, since cells 6 and 7 report each separately.
    const vexa_profile::Statistics s1 = vexa_profile::Summarize(product, 1);
    const vexa_profile::Statistics s2 = vexa_profile::Summarize(product, 2);
    const vexa_profile::Statistics &primary = PrimarySource(product.sources) == 2 ? s2 : s1;
    const auto number = [](double v) { return wxString::Format("%.3f", v); };
    std::array<wxString, kProfileColumns> cells;
    cells[0] = wxString::Format("%d", product.id);
    cells[1] = wxString::FromUTF8(product.name);
    cells[2] = ProfileSourceName(product.sources);
    cells[3] = number(product.interval);
    cells[4] = number(product.width);
    cells[5] = number(primary.length);
    cells[6] = s1.has_range ? number(s1.surface_length) : _("N/A");
    cells[7] = s2.has_range ? number(s2.surface_length) : _("N/A");
    cells[8] = primary.has_ends ? number(primary.dz) : _("N/A");
    // Rounding can hide a gap: 0.9996 prints as 100.0% although the status is still "Incomplete".
    cells[9] = wxString::Format("%.1f%%", primary.coverage * 100.0);
    cells[10] = ProfileStatus(product, signature);
    return cells;
}
