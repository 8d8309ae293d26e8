// The photo list's row texts.
#include "photos/photo_rows.h"

#include <cstring>

#include "frame/property_grid/selection_properties.h"

// Turns one photo into list texts: identifier and file name first, then one chosen orientation
// with its angles in degrees; with none to choose, cells 2 to 8 stay empty.
PhotoRow PhotoRowTexts(const pht_t &photo, bool usePos)
{
    PhotoRow row;
    row[0] = wxString::Format("%d", photo.id);
    row[1] = PhotoFileName(wxString::FromUTF8(photo.path, strnlen(photo.path, sizeof photo.path)));
    const exori_t *values = photo.scale != 0 ? &photo.ori : usePos ? &photo.pos : nullptr;
    if (!values) return row;
    // The rms comes from ori even when the six values before it come from pos.
    const double numbers[7] = {values->xs,
                               values->ys,
                               values->zs,
                               values->phi * kDegreesPerRadian,
                               values->omega * kDegreesPerRadian,
                               values->kapa * kDegreesPerRadian,
                               photo.ori.rms};
    for (int i = 0; i < 7; ++i) row[static_cast<size_t>(i + 2)] = wxString::Format("%.3f", numbers[i]);
    return row;
}
