// The elevation-point request (the products library's elevation_point_t)
// as the Elevation command and its dialogs handle it, without a window: the
// request made from the project's elevation settings, the dialog's working
// copy and its hand-back, the boundary list's texts, the measured polylines
// offered as boundaries, and the settings written back after an extraction.
#pragma once

#include <string>
#include <vector>

#include <dem.h>
#include <vexa.h>

#include "dialogs/dom_edit_geometry.h"

// A request from the context's settings (data source, common and feature
// distance) over the two records, no boundary, no path; from the C heap.
elevation_point_t *NewElevationRequest(const vexa_t *ctx, dsm_t *dsm, dsm_t *dem);
// Frees the boundary polygon and the request; null does nothing.
void FreeElevationRequest(elevation_point_t *request);

// A copy of the whole request whose boundary polygon is its own (every
// contour copied with its hole flag).
elevation_point_t CopyElevationRequest(const elevation_point_t &request);
// Frees the caller's boundaries, copies the working copy over the caller's
// record (the polygon's arrays pass to the caller) and leaves the working
// copy without a polygon, so that freeing it frees nothing.
void HandBackElevationRequest(elevation_point_t *working, elevation_point_t *caller);
// Replaces the boundaries with one contour (not a hole) through the points.
void SetElevationRegion(elevation_point_t *request, const std::vector<GroundPoint> &points);
// A path fits the request's field: at most 1023 bytes of UTF-8.
bool ElevationPathFits(const std::string &path);
// Whether the request's settings differ from the context's stored ones:
// another data source or a distance that differs by more than 0.001.
bool ElevationSettingsChanged(const elevation_point_t &request, const vexa_elecfg_t &stored);

// One row of the boundary list: "Index" from 1, "X" and "Y" the contour's
// smallest and largest coordinate as "%.3f,%.3f".
struct ScopeRow {
    std::string index, x, y;
};
std::vector<ScopeRow> ScopeRows(const clip_polygon_t &scope);

// A measured polyline's vertices (x, y of its ground points in stored order,
// identifiers that name no point left out) and their extent.
struct PolylineOutline {
    std::vector<double> points;  // x, y pairs
    double minx, maxx, miny, maxy;
};
PolylineOutline OutlineOfPolyline(vexa_t *ctx, const geo_t &polyline);
// The polygon dialog's item: the name as "%-16s", then
// "X:[%.3f,%.3f],  Y:[%.3f,%.3f]".
std::string PolylineItemText(const char *name, const PolylineOutline &outline);
// Replaces the boundaries with the context's polylines at these indices
// (ascending), one contour each, not holes.
void SetScopeFromPolylines(vexa_t *ctx, const std::vector<int> &indices, clip_polygon_t *scope);
