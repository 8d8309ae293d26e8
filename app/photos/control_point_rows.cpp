/*
 * Turns the control-point definitions of an engine context into the text of a report list.
 * FillControlPointList rebuilds the list from nothing and takes one row of cells per definition
 * from ControlPointRow, so row i shows ctrl[i]. The context is only read.
 */
#include "photos/control_point_rows.h"

#include <cstring>

#include <wx/intl.h>
#include <wx/listctrl.h>

namespace {

wxString Number(double value) { return wxString::Format("%.4f", value); }

}  // namespace

wxString ControlTypeListText(int type)
{
    static const char *const texts[] = {wxTRANSLATE("Plane"), wxTRANSLATE("Elevation"),
                                        wxTRANSLATE("Plane&Elevation"), wxTRANSLATE("Reference")};
    if (type < 0 || type > 3) return {};
    return wxGetTranslation(texts[type]);
}

const std::array<const char *, 4> &ControlTypeChoiceTexts()
{
    static const std::array<const char *, 4> texts = {wxTRANSLATE("Plane"), wxTRANSLATE("Height"),
                                                      wxTRANSLATE("Plane&Height"), wxTRANSLATE("Reference")};
    return texts;
}

ControlPointCells ControlPointRow(vexa_t *ctx, int index)
{
    ControlPointCells cells;
    if (!ctx || index < 0 || index >= ctx->nctrl) return cells;
    const ctrl_t &c = ctx->ctrl[index];
    // The length is bounded by the array, so a name that fills it without a terminating zero is
    // not read past its end.
    cells[0] = wxString::FromUTF8(c.name, strnlen(c.name, sizeof c.name));
    cells[1] = ControlTypeListText(c.type);
    // Otherwise cells 2 to 7 stay empty. A point at 100.5 against a definition at 100.0 gives a dX
    // of 0.5000.
    if (const wpt_t *w = vexa_get_wpt(ctx, c.wid); w && w->coord) {
        cells[2] = Number(w->x - c.x);
        cells[3] = Number(w->y - c.y);
        cells[4] = Number(w->z - c.z);
        cells[5] = Number(w->x);
        cells[6] = Number(w->y);
        cells[7] = Number(w->z);
    }
    cells[8] = Number(c.x);
    cells[9] = Number(c.y);
    cells[10] = Number(c.z);
    return cells;
}

bool ControlNameFits(const wxString &name)
{
    const wxScopedCharBuffer bytes = name.utf8_str();
    // Counts bytes, not characters, and keeps one for the terminating zero.
    return bytes.length() < sizeof(ctrl_t::name);
}

void FillControlPointList(wxListCtrl *list, vexa_t *ctx)
{
    list->DeleteAllItems();
    if (!ctx) return;
    for (int i = 0; i < ctx->nctrl; ++i) {
        const ControlPointCells cells = ControlPointRow(ctx, i);
        // InsertItem creates the row with its first cell; SetItem can only fill cells of an
        // existing row.
        list->InsertItem(i, cells[0]);
        for (int c = 1; c < static_cast<int>(cells.size()); ++c) list->SetItem(i, c, cells[c]);
    }
}
