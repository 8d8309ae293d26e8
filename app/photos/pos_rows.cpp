/*
 * Builds the headings and the text cells of a position list; both hold eight entries in the same
 * order, so a column added to PosListColumns needs its cell in PosRowCells.
 */
#include "photos/pos_rows.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <wx/intl.h>

std::vector<PosColumn> PosListColumns(int possys)
{
    // wxTRANSLATE only marks the text for the catalogue; the heading stays untranslated here.
    std::vector<PosColumn> columns = {{wxTRANSLATE("ID"), 50}, {wxTRANSLATE("Name"), 150}};
    if (possys == 1)
        columns.insert(columns.end(), {{"X", 100}, {"Y", 100}, {"Z", 100}});
    else
        columns.insert(columns.end(),
                       {{wxTRANSLATE("Latitude"), 100}, {wxTRANSLATE("Longitude"), 100}, {wxTRANSLATE("Altitude"), 100}});
    columns.insert(columns.end(), {{wxTRANSLATE("Roll"), 100}, {wxTRANSLATE("Pitch"), 100}, {wxTRANSLATE("Yaw"), 100}});
    return columns;
}

std::string PhotoFileName(const char *path)
{
    const char *name = path;
    // The slash search starts behind the last backslash, so the later separator wins: "/x/b\c.jpg"
    // gives "c.jpg".
    if (const char *b = std::strrchr(name, '\\')) name = b + 1;
    if (const char *s = std::strrchr(name, '/')) name = s + 1;
    return name;
}

namespace {

std::string Format(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::vector<std::string> PosRowCells(const pht_t &photo, int usepos)
{
    std::vector<std::string> cells = {std::to_string(photo.id), PhotoFileName(photo.path)};
    if (usepos) {
        const exori_t &r = photo.raw;
        cells.insert(cells.end(), {Format("%.6f", r.xs), Format("%.6f", r.ys), Format("%.3f", r.zs),
                                   Format("%.3f", r.phi), Format("%.3f", r.omega), Format("%.3f", r.kapa)});
    } else {
        // Adds six empty strings behind the id and the name.
        cells.resize(8);
    }
    return cells;
}

bool UsableMetadataPosition(double latitude, double longitude)
{
    return std::isfinite(latitude) && std::isfinite(longitude) && !(latitude == 0 && longitude == 0);
}
