/*
 * Holds the constant table that ties a measurement kind to its display name, scene selection kind,
 * change codes and engine functions, plus the lookup that hands out one row of it. A caller passes
 * a kind number and gets a pointer into the static table, or null, so the row is never freed.
 */
#include "measure/measure_kind.h"

#include <wx/intl.h>

#include "view/selection/scene_change.h"
#include "view/selection/scene_selection.h"

namespace {

// Rows stand in the order of MeasureKindId, because the lookup uses the kind as an index and does
// not compare the kind field. wxTRANSLATE only marks a name for the catalogue; the translation
// happens where it is shown.
const MeasureKind kKinds[] = {
    {kMeasureTiePoint, wxTRANSLATE("Point"), kSelectTiePoint, kChangeTiePoints, kChangeTiePoints, kChangeTiePoints,
     true, nullptr, nullptr},
    {kMeasurePointObject, wxTRANSLATE("Point"), kSelectPointObject, kChangePointAdded, kChangePointUpdated,
     kChangePointRemoved, false, vexa_get_point, nullptr},
    {kMeasureControlPoints, wxTRANSLATE("Control Point"), kSelectTiePoint, kChangeTiePoints, kChangeTiePoints,
     kChangeTiePoints, true, nullptr, nullptr},
    {kMeasureLine, wxTRANSLATE("Line"), kSelectLine, kChangeLineAdded, kChangeLineUpdated, kChangeLineRemoved, false,
     vexa_get_line, vexa_cal_line},
    {kMeasureCurve, wxTRANSLATE("Curve"), kSelectCurve, kChangeCurveAdded, kChangeCurveUpdated, kChangeCurveRemoved,
     false, vexa_get_curve, vexa_cal_curve},
    {kMeasurePolyline, wxTRANSLATE("Poly Line"), kSelectPolyline, kChangePolylineAdded, kChangePolylineUpdated,
     kChangePolylineRemoved, false, vexa_get_pline, vexa_cal_pline},
    {kMeasureSurface, wxTRANSLATE("Surface"), kSelectSurface, kChangeSurfaceAdded, kChangeSurfaceUpdated,
     kChangeSurfaceRemoved, false, vexa_get_surface, vexa_cal_surface},
    {kMeasurePile, wxTRANSLATE("Pile"), kSelectPile, kChangePileAdded, kChangePileUpdated, kChangePileRemoved, false,
     vexa_get_pile, vexa_cal_pile},
    {kMeasureScaleBar, wxTRANSLATE("Scale Bar"), kSelectTiePoint, kChangeTiePoints, kChangeTiePoints,
     kChangeTiePoints, true, nullptr, nullptr},
};

}  // namespace

const MeasureKind *FindMeasureKind(int kind)
{
    // With nine rows, 8 is the last kind that passes; -1 and 9 give null.
    if (kind < 0 || kind >= static_cast<int>(std::size(kKinds))) return nullptr;
    return &kKinds[kind];
}
