// Computations of measured objects from their ground points' current
// coordinates: lengths, the fitted 3D line, the fitted plane, the area of a
// surface in its plane with the boundary's triangulation; the results go
// into the record and into the geometry data file.

#include <cmath>
#include <cstring>
#include <vector>

#include "coordinates/geometry_store/geometry_store.h"
#include "plane_frame.h"
#include "vexamath.h"
#include "vexa/coordinates.h"
#include "vexa/records.h"

namespace varelto {
namespace {

void zero_results(geo_t &g)
{
    g.param1 = g.param2 = g.param3 = g.param4 = g.param5 = g.param6 = 0;
    g.rms = 0;
    g.length = 0;
}

// Least-squares plane through the points, from the plane through three of
// them. False (nothing written) for a zero start normal or a correction that
// is not finite.
bool fit_plane(const std::vector<GroundPoint> &p, double plane[4])
{
    const size_t n = p.size();
    const GroundPoint &p0 = p[0], &p1 = p[n / 3], &p2 = p[2 * n / 3];
    const double e1[3] = {p1.x - p0.x, p1.y - p0.y, p1.z - p0.z};
    const double e2[3] = {p2.x - p0.x, p2.y - p0.y, p2.z - p0.z};
    double q[4] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0], 0};
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    if (!(len > 0) || !std::isfinite(len)) return false;
    for (int k = 0; k < 3; ++k) q[k] /= len;
    q[3] = -(q[0] * p0.x + q[1] * p0.y + q[2] * p0.z);
    if (n > 3) {
        // The largest normal component is held at 1; the other two and d
        // are adjusted.
        int fixed = 0;
        for (int k = 1; k < 3; ++k)
            if (std::fabs(q[k]) > std::fabs(q[fixed])) fixed = k;
        const double scale = q[fixed];
        for (double &v : q) v /= scale;
        int free_[3], nf = 0;
        for (int k = 0; k < 3; ++k)
            if (k != fixed) free_[nf++] = k;
        free_[2] = 3;
        for (int iter = 0; iter < 100; ++iter) {
            const double m = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
            double N[6] = {}, U[3] = {}, x[3];
            for (const GroundPoint &g : p) {
                const double c[3] = {g.x, g.y, g.z};
                const double A = q[0] * g.x + q[1] * g.y + q[2] * g.z + q[3];
                double row[3];
                for (int j = 0; j < 2; ++j) row[j] = c[free_[j]] / m - q[free_[j]] * A / (m * m * m);
                row[2] = 1 / m;
                nrml(row, 3, -A / m, N, U);
            }
            solve_lsq(N, U, x, 3, 3, nullptr);
            if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2])) return false;
            for (int j = 0; j < 3; ++j) q[free_[j]] += x[j];
            if (std::fabs(x[0]) < 1e-12 && std::fabs(x[1]) < 1e-12 && std::fabs(x[2]) < 1e-12) break;
        }
        const double m = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        if (!(m > 0) || !std::isfinite(m)) return false;
        for (double &v : q) v /= m;
    }
    for (int k = 0; k < 4; ++k) plane[k] = q[k];
    return true;
}

int finish(vexa_t *ctx, GeoKind kind, const geo_t &g, const char *op)
{
    return store_computed(ctx, kind, g, op) ? 1 : 0;
}

// Line, polyline and curve: zeroed, the line fitted, the open length.
int cal_open(vexa_t *ctx, GeoKind kind, int id, const char *op)
{
    geo_t *g = find_geo(ctx, kind, id);
    if (!g) return 0;
    zero_results(*g);
    if (kind == GeoKind::line) line3d_init_points(ctx, g);
    line3d_cal_length(ctx, g, 0);
    return finish(ctx, kind, *g, op);
}

}  // namespace
}  // namespace varelto

using varelto::GeoKind;
using varelto::GroundPoint;

extern "C" {

int vexa_cal_line(vexa_t *ctx, int id) { return varelto::cal_open(ctx, GeoKind::line, id, "vexa_cal_line"); }
int vexa_cal_pline(vexa_t *ctx, int id) { return varelto::cal_open(ctx, GeoKind::pline, id, "vexa_cal_pline"); }
int vexa_cal_curve(vexa_t *ctx, int id) { return varelto::cal_open(ctx, GeoKind::curve, id, "vexa_cal_curve"); }

int vexa_cal_surface(vexa_t *ctx, int id)
{
    geo_t *g = varelto::find_geo(ctx, GeoKind::surface, id);
    if (!g) return 0;
    varelto::zero_results(*g);
    g->area = 0;
    g->ntri = 0;  // triangles of an earlier boundary name points that may be gone
    plane_init_points(ctx, g);
    line3d_cal_length(ctx, g, 1);
    plane_cal_area(ctx, g);
    return varelto::finish(ctx, GeoKind::surface, *g, "vexa_cal_surface");
}

int line3d_cal_length(vexa_t *ctx, geo_t *g, int closed)
{
    if (!ctx || !g || !g->pts || g->npt < 2) return 0;
    const int n = g->npt;
    double length = 0;
    for (int i = 0; i < (closed ? n : n - 1); ++i) {
        const wpt_t *a = vexa_get_gpt(ctx, g->pts[i]);
        const wpt_t *b = vexa_get_gpt(ctx, g->pts[(i + 1) % n]);
        if (a && b) length += std::sqrt((b->x - a->x) * (b->x - a->x) + (b->y - a->y) * (b->y - a->y) +
                                        (b->z - a->z) * (b->z - a->z));
    }
    g->length = length;
    return 1;
}

int line3d_init_points(vexa_t *ctx, geo_t *g)
{
    if (!ctx || !g) return 0;
    std::vector<GroundPoint> p = varelto::object_points(ctx, *g);
    // The closed form squares the sums four times over: with coordinates of
    // a projected system (hundreds of kilometres) it loses every digit, so
    // it works relative to the first point and moves the result back.
    const GroundPoint ref = p.empty() ? GroundPoint{0, 0, 0, 0} : p[0];
    for (GroundPoint &q : p) q.x -= ref.x, q.y -= ref.y, q.z -= ref.z;
    const double N = static_cast<double>(p.size());
    double sx = 0, sy = 0, sz = 0, sx2 = 0, sy2 = 0, sz2 = 0, sxy = 0, syz = 0, sxz = 0;
    for (const GroundPoint &q : p) {
        sx += q.x, sy += q.y, sz += q.z;
        sx2 += q.x * q.x, sy2 += q.y * q.y, sz2 += q.z * q.z;
        sxy += q.x * q.y, syz += q.y * q.z, sxz += q.x * q.z;
    }
    const double b = N * syz - sz * sy;
    const double c = sz * sz + sx * sx - (sz2 + sx2) * N;
    const double u = b * b - (sy * sy + sx * sx - (sy2 + sx2) * N) * c;
    const double d = N * sxy - sy * sx;
    const double e = c * (sz * sz + sy * sy - (sz2 + sy2) * N) - d * d;
    const double f = b * d;
    const double a = c * (N * sxz - sz * sx);
    const double m0 = u * e - (f - a) * (f - a);
    const double w = syz * sz + sx * sxy - (sz2 + sx2) * sy;
    const double gg = c * (sz * sxz + sy * sxy - (sz2 + sy2) * sx) - d * w;
    const double v = b * w - (syz * sy + sx * sxz - (sy2 + sx2) * sz) * c;
    const double mx0 = u * gg - v * (a - f);
    const double mz0 = v * e - gg * (a - f);
    if (!(std::fabs(m0) >= 1e-12)) return 0;  // also NaN
    const double x0 = mx0 / m0, y0 = (m0 * w - mz0 * b - mx0 * d) / (m0 * c), z0 = mz0 / m0;
    g->param1 = x0 + ref.x, g->param2 = y0 + ref.y, g->param3 = z0 + ref.z;
    double dir[3] = {0, 0, 0};
    for (const GroundPoint &q : p) dir[0] += q.x - x0, dir[1] += q.y - y0, dir[2] += q.z - z0;
    const double h = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    if (!(h >= 1e-12)) return 0;
    g->param4 = dir[0] / h, g->param5 = dir[1] / h, g->param6 = dir[2] / h;
    return 1;
}

int plane_init_points(vexa_t *ctx, geo_t *g)
{
    if (!ctx || !g) return 0;
    const std::vector<GroundPoint> p = varelto::object_points(ctx, *g);
    double plane[4];
    if (p.size() < 3 || !varelto::fit_plane(p, plane)) return 0;
    g->param1 = plane[0], g->param2 = plane[1], g->param3 = plane[2], g->param4 = plane[3];
    return 1;
}

int plane_cal_area(vexa_t *ctx, geo_t *g)
{
    if (!ctx || !g) return 0;
    const std::vector<GroundPoint> p = varelto::object_points(ctx, *g);
    if (p.size() < 3) return 0;
    const varelto::PlaneFrame frame(g->param1, g->param2, g->param3);
    // Relative to the first point, so that (u, v) keep their digits in a
    // projected system; areas and triangles do not change with the shift.
    std::vector<double> uv(2 * p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        double w;
        frame.to_frame(p[i].x - p[0].x, p[i].y - p[0].y, p[i].z - p[0].z, uv[2 * i], uv[2 * i + 1], w);
    }
    const int ring = static_cast<int>(p.size());
    const std::vector<int> tris = varelto::triangulate_ring(uv, ring);
    const size_t ntri = tris.size() / 3;
    int *kept = nullptr;
    if (ntri > 0) {
        kept = static_cast<int *>(safe_realloc(g->tris, 3 * ntri * sizeof(int)));
        if (!kept) return 0;
    } else {
        safe_free(g->tris);
    }
    g->tris = kept;
    g->ntri = 0;
    double area = 0;
    for (size_t t = 0; t < ntri; ++t) {
        const int *c = &tris[3 * t];
        if (!varelto::triangle_in_ring(uv, c, ring)) continue;
        // Indices into the object's own point list.
        for (int k = 0; k < 3; ++k) kept[3 * g->ntri + k] = p[static_cast<size_t>(c[k])].position;
        ++g->ntri;
        area += varelto::heron_area(uv[2 * c[0]], uv[2 * c[0] + 1], uv[2 * c[1]], uv[2 * c[1] + 1], uv[2 * c[2]],
                                    uv[2 * c[2] + 1]);
    }
    g->area = area;
    return 1;
}

}  // extern "C"
