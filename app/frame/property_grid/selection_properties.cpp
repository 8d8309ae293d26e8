/*
 * Turns the current selection into the texts of the property grid without touching the grid
 * itself. DescribeSelection first takes the empty rows for the selection's kind from Layout, then
 * looks up the engine record by id and hands its values to Fill, which places them purely by
 * position. The order of values in each Fill call must therefore match the order of rows in
 * Layout. When a record is missing, the rows are still there and their values stay empty.
 */
#include "frame/property_grid/selection_properties.h"

#include <wx/intl.h>

#include <vexa.h>

namespace {

wxString Whole(int value)
{
    return wxString::Format("%d", value);
}

// Six decimals: 1.5 becomes "1.500000".
wxString Coordinate(double value)
{
    return wxString::Format("%f", value);
}

// Three decimals, rounded: 12.34567 becomes "12.346".
wxString Measure(double value)
{
    return wxString::Format("%.3f", value);
}

// The rows of a kind, all empty.
std::vector<PropertyCategory> Layout(int kind)
{
    // The axis names are not marked for the catalogue; a text without a translation comes back
    // from wxGetTranslation unchanged.
    switch (kind) {
    case kSelectPhoto:
        return {{wxTRANSLATE("Infomation"), {{wxTRANSLATE("ID"), {}}, {wxTRANSLATE("Name"), {}}}}};
    case kSelectTiePoint:
    case kSelectPickedPosition:
        return {{wxTRANSLATE("Infomation"), {{wxTRANSLATE("Photos"), {}}}},
                {wxTRANSLATE("Object"),
                 {{wxTRANSLATE("ID"), {}}, {"X", {}}, {"Y", {}}, {"Z", {}}}},
                {wxTRANSLATE("Coding"), {{wxTRANSLATE("Is/Not code"), {}}, {wxTRANSLATE("Code"), {}}}}};
    case kSelectTiePoints:
    case kSelectDensePoints:
        return {{wxTRANSLATE("Info"), {{wxTRANSLATE("PointCount"), {}}}}};
    case kSelectLine:
    case kSelectPolyline:
        return {{wxTRANSLATE("Info"), {{wxTRANSLATE("ID"), {}}, {wxTRANSLATE("PointCount"), {}}}},
                {wxTRANSLATE("Measure"), {{wxTRANSLATE("Length"), {}}}}};
    case kSelectSurface:
        return {{wxTRANSLATE("Info"), {{wxTRANSLATE("ID"), {}}, {wxTRANSLATE("PointCount"), {}}}},
                {wxTRANSLATE("Measure"), {{wxTRANSLATE("Length"), {}}, {wxTRANSLATE("Area"), {}}}}};
    case kSelectPile:
        return {{wxTRANSLATE("Info"), {{wxTRANSLATE("ID"), {}}, {wxTRANSLATE("PointCount"), {}}}},
                {wxTRANSLATE("Measure"),
                 {{wxTRANSLATE("Length"), {}},
                  {wxTRANSLATE("Area"), {}},
                  {wxTRANSLATE("Fill Volume"), {}},
                  {wxTRANSLATE("Exca Volume"), {}},
                  {wxTRANSLATE("Total Volume"), {}}}}};
    case kSelectPointObject:
        // A category without rows takes no value in Fill, so the first value goes to ID below.
        return {{wxTRANSLATE("Infomation"), {}},
                {wxTRANSLATE("Object"),
                 {{wxTRANSLATE("ID"), {}}, {wxTRANSLATE("Name"), {}}, {"X", {}}, {"Y", {}}, {"Z", {}}}}};
    default:
        return {};
    }
}

// Fills the detail rows in the order they were laid out.
void Fill(SelectionProperties &out, std::initializer_list<wxString> values)
{
    // One iterator runs through all categories, so values carry on from the last row of one
    // category to the first row of the next.
    auto value = values.begin();
    for (PropertyCategory &category : out.categories)
        for (PropertyRow &row : category.rows) {
            // Too few values leave the remaining rows empty, and surplus values are dropped;
            // callers rely on both.
            if (value == values.end()) return;
            row.value = *value++;
        }
}

}  // namespace

wxString PhotoFileName(const wxString &path)
{
    // Both separators count on every platform, since a project may hold paths written on another
    // one. In "C:\a\b.jpg" the last separator is at index 4, so the name starts at 5.
    const size_t cut = path.find_last_of("/\\");
    return cut == wxString::npos ? path : path.substr(cut + 1);
}

SelectionProperties DescribeSelection(const SceneSelection &selection, vexa_t *ctx)
{
    SelectionProperties out;
    // Laid out before any lookup, so each early exit below still returns the full set of rows for
    // the kind.
    out.categories = Layout(selection.kind);
    const int id = selection.objectId;
    switch (selection.kind) {
    case kSelectNone:
        out.type = _("None");
        break;
    case kSelectPhoto: {
        out.type = _("Photo");
        out.count = "1";
        const pht_t *photo = ctx ? vexa_get_pht(ctx, id) : nullptr;
        // The ID is shown even if the photo is gone; only the name is then empty.
        Fill(out, {Whole(id), photo ? PhotoFileName(wxString::FromUTF8(photo->path)) : wxString()});
        break;
    }
    case kSelectTiePoint: {
        out.type = _("Point");
        out.count = "1";
        // Ids start at 1; a lower one keeps Type and Count but leaves the rows blank.
        if (id < 1) break;
        const wpt_t *point = ctx ? vexa_get_wpt(ctx, id) : nullptr;
        if (!point) {
            // The empty first value fills Photos, so that the id lands in the ID row.
            Fill(out, {wxString(), Whole(id)});
            break;
        }
        wxString photos;
        // The comma goes before every entry but the first: photos 3, 7 and 12 give "3,7,12".
        for (int i = 0; i < point->nxpt; ++i) photos += wxString::Format(i ? ",%d" : "%d", point->xpt[i].iphoto);
        // A code of 0 or less means uncoded and shows as "No" and "None".
        const bool coded = point->code >= 1;
        Fill(out, {photos, Whole(id), Coordinate(point->x), Coordinate(point->y), Coordinate(point->z),
                   coded ? _("Yes") : _("No"), coded ? Whole(point->code) : _("None")});
        break;
    }
    case kSelectPickedPosition: {
        out.type = _("Point");
        out.count = "1";
        if (id < 1) break;
        // The position comes from the selection itself, so no engine record is needed and Photos
        // stays empty.
        const double *p = selection.pickedPosition;
        Fill(out, {wxString(), Whole(id), Coordinate(p[0]), Coordinate(p[1]), Coordinate(p[2]), _("No"), _("None")});
        break;
    }
    case kSelectTiePoints:
    case kSelectDensePoints:
        out.type = _("Points");
        // An empty selection leaves Count blank instead of showing 0. The number goes to Count
        // only; the PointCount row is not filled.
        if (!selection.points.empty()) out.count = Whole(static_cast<int>(selection.points.size()));
        break;
    case kSelectLine:
    case kSelectPolyline:
    case kSelectSurface:
    case kSelectPile: {
        const geo_t *object = nullptr;
        if (ctx) {
            switch (selection.kind) {
            case kSelectLine: object = vexa_get_line(ctx, id); out.type = _("Line"); break;
            case kSelectPolyline: object = vexa_get_pline(ctx, id); out.type = _("PolyLine"); break;
            case kSelectSurface: object = vexa_get_surface(ctx, id); out.type = _("Surface"); break;
            default: object = vexa_get_pile(ctx, id); out.type = _("Pile"); break;
            }
        } else {
            // Without a context the kind alone still decides the type, so Type matches the branch
            // above.
            out.type = selection.kind == kSelectLine       ? _("Line")
                       : selection.kind == kSelectPolyline ? _("PolyLine")
                       : selection.kind == kSelectSurface  ? _("Surface")
                                                           : _("Pile");
        }
        out.count = "1";
        if (!object) break;
        // One list serves four kinds because their layouts are prefixes of the pile's: a line
        // takes the first three values, a surface the first four, a pile all seven.
        Fill(out, {Whole(object->id), Whole(object->npt), Measure(object->length), Measure(object->area),
                   Measure(object->fill), Measure(object->exca), Measure(object->volume)});
        break;
    }
    case kSelectPointObject: {
        const geo_t *object = ctx ? vexa_get_point(ctx, id) : nullptr;
        // Unlike the other kinds, a vanished point object leaves even Type and Count empty.
        if (!object) break;
        out.type = _("Point");
        out.count = "1";
        // A point object keeps its measured point's id in place of npt.
        const wpt_t *point = object->npt >= 1 ? vexa_get_gpt(ctx, object->npt) : nullptr;
        if (point)
            Fill(out, {Whole(id), wxString::FromUTF8(object->name), Coordinate(point->x), Coordinate(point->y),
                       Coordinate(point->z)});
        else
            Fill(out, {Whole(id), wxString::FromUTF8(object->name)});
        break;
    }
    default:
        break;
    }
    return out;
}
