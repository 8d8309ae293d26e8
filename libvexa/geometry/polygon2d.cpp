// Plane geometry on vertex arrays: point location with a tolerance, the area
// of a convex polygon, segment crossings, the intersection of two convex
// polygons through the polygon clipper and their union by walking their
// boundaries.
#include <algorithm>
#include <cmath>
#include <vector>

#include "ring_location.h"
#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

constexpr double kEps = 1e-10;

// The vertices of a polygon without a closing repeat of the first one.
struct Ring {
    const point2d_t *p = nullptr;
    int n = 0;

    explicit Ring(const polygon2d_t *poly)
    {
        if (!poly || !poly->pts || poly->n <= 0)
            return;
        p = poly->pts;
        n = poly->n;
        if (n > 1 && p[n - 1].x == p[0].x && p[n - 1].y == p[0].y)
            --n;
    }
    const point2d_t &operator[](long k) const { return p[((k % n) + n) % n]; }
};

// Appends vertices to the caller's output polygon (guarded heap, doubling).
class Outline {
public:
    explicit Outline(polygon2d_t *out) : out_(out)
    {
        out_->n = 0;
        out_->pts = nullptr;
    }
    bool push(const point2d_t &q)
    {
        if (out_->n == cap_) {
            const int cap = cap_ ? 2 * cap_ : 16;
            void *grown = safe_realloc(out_->pts, sizeof(point2d_t) * uint64_t(cap));
            if (!grown)
                return false;
            out_->pts = static_cast<point2d_t *>(grown);
            cap_ = cap;
        }
        out_->pts[out_->n++] = q;
        return true;
    }
    int32_t fail()
    {
        safe_free(out_->pts);
        out_->pts = nullptr;
        out_->n = 0;
        cap_ = 0;
        return 0;
    }

private:
    polygon2d_t *out_;
    int cap_ = 0;
};

// x, y pairs of a ring's vertices, as the clipper reads them.
std::vector<double> flat_points(const Ring &r)
{
    std::vector<double> xy(size_t(2 * r.n));
    for (int k = 0; k < r.n; ++k)
        xy[size_t(2 * k)] = r[k].x, xy[size_t(2 * k + 1)] = r[k].y;
    return xy;
}

// The signed area (counter-clockwise positive) of n x, y pairs.
double signed_area(const double *xy, int n)
{
    double a = 0.0;
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        a += xy[2 * i] * xy[2 * j + 1] - xy[2 * j] * xy[2 * i + 1];
    }
    return a / 2.0;
}

// An intersection smaller than this share of the larger input is a sliver
// of rounding along a shared edge.
constexpr double kRelativeArea = 1e-12;

// The result of the clipper's `operation` on two polygons when it is one
// piece with area (pieces smaller than a sliver of rounding along a shared
// edge do not count), in the inputs' vertex order: 1, else 0 with out
// empty. The clipper handles shared edges, collinear edges and shared
// vertices, where walking the two outlines loses its way.
int32_t clip_to_one_outline(int operation, const polygon2d_t *A, const polygon2d_t *B, polygon2d_t *out)
{
    if (!out)
        return 0;
    Outline w(out);
    const Ring a(A), b(B);
    if (a.n < 3 || b.n < 3)
        return 0;
    std::vector<double> xa = flat_points(a), xb = flat_points(b);
    clip_contour_t ca{a.n, xa.data(), 0}, cb{b.n, xb.data(), 0};
    const clip_polygon_t pa{1, &ca}, pb{1, &cb};
    clip_polygon_t cut{0, nullptr};
    if (!gpc_polygon_clip(operation, &pa, &pb, &cut))
        return 0;
    const double scale = std::max(std::fabs(signed_area(xa.data(), a.n)), std::fabs(signed_area(xb.data(), b.n)));
    const clip_contour_t *piece = nullptr;
    int pieces = 0;
    for (int k = 0; k < cut.ncontour; ++k) {
        const clip_contour_t &c = cut.contours[k];
        if (std::fabs(signed_area(c.points, c.npoint)) > kRelativeArea * scale) {
            ++pieces;
            piece = &c;
        }
    }
    bool ok = pieces == 1 && !piece->hole && signed_area(piece->points, piece->npoint) > 0.0;
    // The clipper's outlines run counter-clockwise.
    const bool clockwise = signed_area(xa.data(), a.n) < 0.0;
    for (int k = 0; ok && k < piece->npoint; ++k) {
        const int i = clockwise ? piece->npoint - 1 - k : k;
        ok = w.push({piece->points[2 * i], piece->points[2 * i + 1]});
    }
    gpc_free_polygon(&cut);
    return ok ? 1 : w.fail();
}

}  // namespace

extern "C" {

double point_dist2d(const point2d_t *a, const point2d_t *b)
{
    return std::sqrt((a->y - b->y) * (a->y - b->y) + (a->x - b->x) * (a->x - b->x));
}

int32_t point_in_polygon2d(const point2d_t *pt, const polygon2d_t *poly)
{
    if (!pt)
        return 0;
    const Ring v(poly);
    return varelto::locate_in_ring(pt->x, pt->y, v.n, [&v](long k) -> const point2d_t & { return v[k]; }, kEps);
}

double polygon_area(const polygon2d_t *poly)
{
    if (!poly || !poly->pts || poly->n < 3)
        return 0.0;
    const point2d_t *p = poly->pts;
    double area = 0.0;
    for (int i = 1; i + 1 < poly->n; ++i) {
        const double d1 = point_dist2d(&p[0], &p[i]);
        const double d2 = point_dist2d(&p[i], &p[i + 1]);
        const double d3 = point_dist2d(&p[i + 1], &p[0]);
        const double s = (d1 + d2 + d3) / 2.0;
        // Rounding makes the product slightly negative for a flat triangle.
        area += std::sqrt(std::max(0.0, (s - d1) * s * (s - d2) * (s - d3)));
    }
    return area;
}

int32_t segment2d_intersect(const point2d_t *s1, const point2d_t *s2, point2d_t *out)
{
    const double x1 = s1[0].x, y1 = s1[0].y, x2 = s1[1].x, y2 = s1[1].y;
    const double x3 = s2[0].x, y3 = s2[0].y, x4 = s2[1].x, y4 = s2[1].y;
    if (std::min(x3, x4) > std::max(x1, x2) || std::min(x1, x2) > std::max(x3, x4) ||
        std::min(y3, y4) > std::max(y1, y2) || std::min(y1, y2) > std::max(y3, y4))
        return 0;
    const double h = (x4 - x3) * (y2 - y1), l = (y4 - y3) * (x2 - x1), D = h - l;
    if (std::fabs(D) < kEps)
        return 0;
    const double x = ((x4 - x3) * (x2 - x1) * (y3 - y1) + h * x1 - l * x3) / D;
    const double y = ((y4 - y3) * (y2 - y1) * (x3 - x1) + l * y1 - h * y3) / (-D);
    if (!((x - x2) * (x - x1) < kEps && (x - x4) * (x - x3) < kEps && (y - y2) * (y - y1) < kEps &&
          (y - y4) * (y - y3) < kEps))
        return 0;
    if (out)
        *out = {x, y};
    return 1;
}

int32_t polygon_intersect_polygon2d(const polygon2d_t *A, const polygon2d_t *B, polygon2d_t *out)
{
    // Two convex polygons meet in one convex piece; pieces without area (a
    // shared edge or vertex) are no intersection.
    return clip_to_one_outline(CLIP_INTERSECTION, A, B, out);
}

int32_t polygon_union_polygon2d(const polygon2d_t *A, const polygon2d_t *B, polygon2d_t *out)
{
    // Overlapping or edge-sharing convex polygons have one outline around
    // both; polygons apart, or touching at a point only, have none.
    return clip_to_one_outline(CLIP_UNION, A, B, out);
}

}  // extern "C"
