/*
 * Creates, copies, hands over and frees elevation point requests, and converts between their scope
 * polygon and the points and texts the user sees. Each request owns the contours of its scope, so
 * a plain struct copy is always followed by a reset of one side. The functions that set a scope
 * free the old contours first and then add one contour per outline.
 */
#include "dialogs/elevation_request.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Results longer than 127 characters are cut to fit the buffer.
std::string Format(const char *format, double a, double b)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

// Zeroed memory gives an empty scope and path. Returns null when the allocation fails. The two
// surface pointers are only borrowed: FreeElevationRequest, which must release the record, leaves
// them alone.
elevation_point_t *NewElevationRequest(const vexa_t *ctx, dsm_t *dsm, dsm_t *dem)
{
    auto *request = static_cast<elevation_point_t *>(std::calloc(1, sizeof(elevation_point_t)));
    if (!request) return nullptr;
    request->data_source = ctx ? ctx->elecfg.data_source : 0;
    request->common_dist = ctx ? ctx->elecfg.common_dist : 10.0;
    request->feature_dist = ctx ? ctx->elecfg.feature_dist : 2.0;
    request->dsm = dsm;
    request->dem = dem;
    return request;
}

void FreeElevationRequest(elevation_point_t *request)
{
    if (!request) return;
    gpc_free_polygon(&request->scope);
    std::free(request);
}

elevation_point_t CopyElevationRequest(const elevation_point_t &request)
{
    elevation_point_t copy = request;
    // The struct copy still points at the contours of the source. Dropping that pointer before
    // adding contours keeps the two scopes apart.
    copy.scope = clip_polygon_t{};
    for (int i = 0; i < request.scope.ncontour; ++i)
        gpc_add_contour(&copy.scope, &request.scope.contours[i], request.scope.contours[i].hole);
    return copy;
}

// The two records must be different. The caller's old contours are freed before the assignment
// overwrites their pointer, and the working scope is reset last so that only the caller owns the
// moved contours.
void HandBackElevationRequest(elevation_point_t *working, elevation_point_t *caller)
{
    gpc_free_polygon(&caller->scope);
    *caller = *working;
    working->scope = clip_polygon_t{};
}

void SetElevationRegion(elevation_point_t *request, const std::vector<GroundPoint> &points)
{
    gpc_free_polygon(&request->scope);
    std::vector<double> xy;
    xy.reserve(points.size() * 2);
    for (const GroundPoint &p : points) xy.push_back(p.x), xy.push_back(p.y);
    // Coordinates lie as x0, y0, x1, y1, so four points make eight doubles and a count of 4.
    const clip_contour_t contour{static_cast<int>(points.size()), xy.data(), 0};
    gpc_add_contour(&request->scope, &contour, 0);
}

// One byte is kept for the terminating zero.
bool ElevationPathFits(const std::string &path) { return path.size() <= sizeof(elevation_point_t::path) - 1; }

// Distances within 0.001 count as equal: 10.0004 against 10.0 is no change, 10.002 is.
bool ElevationSettingsChanged(const elevation_point_t &request, const vexa_elecfg_t &stored)
{
    return request.data_source != stored.data_source || std::fabs(request.common_dist - stored.common_dist) > 0.001 ||
           std::fabs(request.feature_dist - stored.feature_dist) > 0.001;
}

std::vector<ScopeRow> ScopeRows(const clip_polygon_t &scope)
{
    std::vector<ScopeRow> rows;
    for (int i = 0; i < scope.ncontour; ++i) {
        const clip_contour_t &c = scope.contours[i];
        // Inverted limits let the first point set both ends. The points (0,0), (10,0), (10,5) give
        // "0.000,10.000" for x and "0.000,5.000" for y.
        double minx = DBL_MAX, maxx = -DBL_MAX, miny = DBL_MAX, maxy = -DBL_MAX;
        for (int k = 0; k < c.npoint; ++k) {
            minx = std::fmin(minx, c.points[2 * k]), maxx = std::fmax(maxx, c.points[2 * k]);
            miny = std::fmin(miny, c.points[2 * k + 1]), maxy = std::fmax(maxy, c.points[2 * k + 1]);
        }
        rows.push_back({std::to_string(i + 1), Format("%.3f,%.3f", minx, maxx), Format("%.3f,%.3f", miny, maxy)});
    }
    return rows;
}

// Points that cannot be looked up are skipped, so the outline may hold fewer than npt points. Take
// the count from points.size() / 2.
PolylineOutline OutlineOfPolyline(vexa_t *ctx, const geo_t &polyline)
{
    PolylineOutline o{{}, DBL_MAX, -DBL_MAX, DBL_MAX, -DBL_MAX};
    for (int k = 0; k < polyline.npt; ++k) {
        const wpt_t *p = vexa_get_gpt(ctx, polyline.pts[k]);
        if (!p) continue;
        o.points.push_back(p->x), o.points.push_back(p->y);
        o.minx = std::fmin(o.minx, p->x), o.maxx = std::fmax(o.maxx, p->x);
        o.miny = std::fmin(o.miny, p->y), o.maxy = std::fmax(o.maxy, p->y);
    }
    return o;
}

std::string PolylineItemText(const char *name, const PolylineOutline &o)
{
    char text[512];
    // Pads short names to 16 characters so the ranges line up; a longer name pushes them to the
    // right.
    std::snprintf(text, sizeof text, "%-16s", name);
    return text + Format("X:[%.3f,%.3f],  ", o.minx, o.maxx) + Format("Y:[%.3f,%.3f]", o.miny, o.maxy);
}

void SetScopeFromPolylines(vexa_t *ctx, const std::vector<int> &indices, clip_polygon_t *scope)
{
    gpc_free_polygon(scope);
    for (int index : indices) {
        // Indices outside the polyline array are ignored.
        if (index < 0 || index >= ctx->npline) continue;
        PolylineOutline o = OutlineOfPolyline(ctx, ctx->pline[index]);
        // The contour points into o.points, so o has to live until gpc_add_contour returns.
        const clip_contour_t contour{static_cast<int>(o.points.size() / 2), o.points.data(), 0};
        gpc_add_contour(scope, &contour, 0);
    }
}
