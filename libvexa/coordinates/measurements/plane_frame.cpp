// The ground points of an object, the frame of a fitted plane, and the
// boundary triangulation in that frame.

#include "plane_frame.h"

#include <algorithm>
#include <cmath>

#include "densestore/triangulation/triangle_output.h"
#include "geometry/ring_location.h"
#include "vexa/coordinates.h"
#include "vexa/geometry.h"
#include "vexa/tinstore.h"

#include <triangle.h>  // after the engine's headers: it defines `vertex` and `triangle` as types

namespace varelto {

std::vector<GroundPoint> object_points(vexa_t *ctx, const geo_t &g)
{
    std::vector<GroundPoint> out;
    if (!g.pts || g.npt <= 0) return out;
    out.reserve(static_cast<size_t>(g.npt));
    for (int i = 0; i < g.npt; ++i)
        if (const wpt_t *w = vexa_get_gpt(ctx, g.pts[i])) out.push_back({w->x, w->y, w->z, i});
    return out;
}

PlaneFrame::PlaneFrame(double a, double b, double c)
{
    // asin of a component rounded just past 1 would give NaN.
    direction_cos(std::atan2(c, a) + M_PI / 2, std::asin(std::clamp(b, -1.0, 1.0)), 0.0, R_);
}

void PlaneFrame::to_frame(double x, double y, double z, double &u, double &v, double &w) const
{
    u = R_[0] * x + R_[3] * y + R_[6] * z;
    v = R_[1] * x + R_[4] * y + R_[7] * z;
    w = R_[2] * x + R_[5] * y + R_[8] * z;
}

void PlaneFrame::from_frame(double u, double v, double w, double &x, double &y, double &z) const
{
    x = R_[0] * u + R_[1] * v + R_[2] * w;
    y = R_[3] * u + R_[4] * v + R_[5] * w;
    z = R_[6] * u + R_[7] * v + R_[8] * w;
}

namespace {

// The ring of n vertices at xs[k * stride], ys[k * stride], without a
// closing repeat of the first vertex.
int locate_strided(double x, double y, int n, const double *xs, const double *ys, long stride)
{
    if (n <= 0 || !xs || !ys) return 0;
    long m = n;
    if (m > 1 && xs[(m - 1) * stride] == xs[0] && ys[(m - 1) * stride] == ys[0]) --m;
    auto vertex = [=](long k) {
        const long i = ((k % m) + m) % m;
        return point2d_t{xs[i * stride], ys[i * stride]};
    };
    return locate_in_ring(x, y, m, vertex, 1e-12);
}

}  // namespace

int locate_in_uv_ring(double x, double y, int n, const double *uv)
{
    return uv ? locate_strided(x, y, n, uv, uv + 1, 2) : 0;
}

std::vector<int> triangulate_ring(std::vector<double> uv, int ring)
{
    const int n = static_cast<int>(uv.size() / 2);
    std::vector<int> tris;
    if (n < 3 || ring < 0 || ring > n) return tris;
    std::vector<int> segments;
    segments.reserve(2 * static_cast<size_t>(ring));
    for (int i = 0; i < ring; ++i) {
        segments.push_back(i);
        segments.push_back((i + 1) % ring);
    }
    triangulateio in{}, out{};
    in.numberofpoints = n;
    in.pointlist = uv.data();
    in.numberofsegments = ring;
    in.segmentlist = segments.data();
    vexa_trianglulate("NQzp", &in, &out, nullptr);
    // Where the boundary crosses itself the triangulator adds vertices of its
    // own; triangles using them have no point in the caller's lists.
    for (int t = 0; out.trianglelist && t < out.numberoftriangles; ++t) {
        const int *c = out.trianglelist + 3 * static_cast<size_t>(t);
        if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] >= n || c[1] >= n || c[2] >= n) continue;
        tris.insert(tris.end(), c, c + 3);
    }
    free_triangle_output(out);
    return tris;
}

bool triangle_in_ring(const std::vector<double> &uv, const int *tri, int ring)
{
    const double cu = (uv[2 * tri[0]] + uv[2 * tri[1]] + uv[2 * tri[2]]) / 3;
    const double cv = (uv[2 * tri[0] + 1] + uv[2 * tri[1] + 1] + uv[2 * tri[2] + 1]) / 3;
    return locate_in_uv_ring(cu, cv, ring, uv.data()) == 1;
}

double heron_area(double u1, double v1, double u2, double v2, double u3, double v3)
{
    const double a = std::hypot(u2 - u1, v2 - v1), b = std::hypot(u3 - u2, v3 - v2), c = std::hypot(u1 - u3, v1 - v3);
    const double s = (a + b + c) / 2;
    // Rounding makes the product slightly negative for a flat triangle.
    return std::sqrt(std::max(0.0, s * (s - a) * (s - b) * (s - c)));
}

}  // namespace varelto

extern "C" int point_in_ring(double x, double y, int n, const double *xs, const double *ys)
{
    return varelto::locate_strided(x, y, n, xs, ys, 1);
}
