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

double dist(const point2d_t &a, const point2d_t &b) { return std::hypot(a.x - b.x, a.y - b.y); }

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
    void drop_last() { --out_->n; }
    int32_t fail()
    {
        safe_free(out_->pts);
        out_->pts = nullptr;
        out_->n = 0;
        cap_ = 0;
        return 0;
    }
    int32_t copy_of(const Ring &r)
    {
        for (int k = 0; k < r.n; ++k)
            if (!push(r[k]))
                return fail();
        return 1;
    }

private:
    polygon2d_t *out_;
    int cap_ = 0;
};

bool crossing(const point2d_t &a0, const point2d_t &a1, const point2d_t &b0, const point2d_t &b1, point2d_t &x)
{
    const point2d_t s1[2] = {a0, a1}, s2[2] = {b0, b1};
    return segment2d_intersect(s1, s2, &x) == 1;
}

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

// The walks take a handful of steps per vertex; more means the input is not
// a pair of convex polygons of one orientation.
int step_limit(const Ring &a, const Ring &b) { return 4 * (a.n + b.n) + 16; }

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
    if (!out)
        return 0;
    Outline w(out);
    const Ring a(A), b(B);
    if (a.n < 3 || b.n < 3)
        return 0;
    // The clipper handles shared edges and vertices, where walking the two
    // outlines loses its way. Two convex polygons meet in one convex piece;
    // pieces without area (a shared edge or vertex) are no intersection.
    std::vector<double> xa = flat_points(a), xb = flat_points(b);
    clip_contour_t ca{a.n, xa.data(), 0}, cb{b.n, xb.data(), 0};
    const clip_polygon_t pa{1, &ca}, pb{1, &cb};
    clip_polygon_t cut{0, nullptr};
    if (!gpc_polygon_clip(CLIP_INTERSECTION, &pa, &pb, &cut))
        return 0;
    const clip_contour_t *piece = nullptr;
    double largest = 0.0;
    for (int k = 0; k < cut.ncontour; ++k) {
        const clip_contour_t &c = cut.contours[k];
        const double area = c.hole ? 0.0 : signed_area(c.points, c.npoint);
        if (area > largest)
            largest = area, piece = &c;
    }
    const double scale = std::max(std::fabs(signed_area(xa.data(), a.n)), std::fabs(signed_area(xb.data(), b.n)));
    bool ok = piece && largest > kRelativeArea * scale;
    // The result in the inputs' vertex order (the clipper's is counter-clockwise).
    const bool clockwise = signed_area(xa.data(), a.n) < 0.0;
    for (int k = 0; ok && k < piece->npoint; ++k) {
        const int i = clockwise ? piece->npoint - 1 - k : k;
        ok = w.push({piece->points[2 * i], piece->points[2 * i + 1]});
    }
    gpc_free_polygon(&cut);
    return ok ? 1 : w.fail();
}

int32_t polygon_union_polygon2d(const polygon2d_t *A, const polygon2d_t *B, polygon2d_t *out)
{
    if (!out)
        return 0;
    Outline w(out);
    const Ring a(A), b(B);
    if (a.n < 3 || b.n < 3)
        return 0;

    int idx[2] = {0, 0};
    int on = 0;
    point2d_t cur{}, anchor{}, start{};
    int first = -1;
    for (int k = 0; k < a.n && first < 0; ++k) {
        const int32_t where = point_in_polygon2d(&a[k], B);
        if (where == 0 || where == 2)
            first = k;
    }
    if (first >= 0) {
        // From a vertex of A outside B along A until the outline meets B.
        start = cur = a[first];
        if (!w.push(cur))
            return w.fail();
        idx[0] = (first + 1) % a.n;
        bool met = false;
        for (int steps = a.n + 1; steps > 0 && !met; --steps) {
            const point2d_t v = a[idx[0]];
            double nearest = INFINITY;
            point2d_t hit{};
            int edge = -1;
            for (int j = 0; j < b.n; ++j) {
                point2d_t x;
                if (crossing(cur, v, b[j], b[j + 1], x) && dist(x, cur) < nearest) {
                    nearest = dist(x, cur);
                    hit = x;
                    edge = j;
                }
            }
            if (edge >= 0) {
                if (!w.push(hit))
                    return w.fail();
                cur = anchor = hit;
                idx[1] = (edge + 1) % b.n;
                on = 1;
                met = true;
            } else {
                if (!w.push(v))
                    return w.fail();
                cur = v;
                idx[0] = (idx[0] + 1) % a.n;
                if (dist(v, start) < kEps) {
                    // Around A without meeting B: B lies wholly inside A (the
                    // union is A) or they are apart.
                    w.fail();
                    const int32_t where = point_in_polygon2d(&b[0], A);
                    return where == 1 || where == 3 ? w.copy_of(a) : 0;
                }
            }
        }
        if (!met)
            return w.fail();
    } else {
        // Every vertex of A lies inside B or on its boundary: start where a
        // vertex of A lies on B's outline.
        bool found = false;
        for (int k = 0; k < a.n && !found; ++k) {
            for (int j = 0; j < b.n && !found; ++j) {
                point2d_t x;
                if (crossing(a[k], a[k + 1], b[j], b[j + 1], x) && dist(x, a[k]) < kEps) {
                    start = cur = anchor = x;
                    idx[0] = (k + 1) % a.n;
                    idx[1] = (j + 1) % b.n;
                    found = true;
                }
            }
        }
        if (!found)
            return w.copy_of(b);  // A lies wholly inside B
        if (!w.push(cur))
            return w.fail();
        on = 0;
    }

    for (int steps = step_limit(a, b); steps > 0; --steps) {
        const Ring &P = on ? b : a, &Q = on ? a : b;
        const point2d_t v = P[idx[on]];
        const int iq = idx[1 - on];
        // Candidates: the rest of Q's current edge, then Q's other edges from
        // its next vertex on.
        bool switched = false;
        point2d_t x;
        if (crossing(cur, v, anchor, Q[iq], x) && dist(x, anchor) > kEps) {
            switched = true;
        } else {
            for (int j = 0; j + 1 < Q.n && !switched; ++j) {
                const int e = (iq + j) % Q.n;
                if (crossing(cur, v, Q[e], Q[e + 1], x) && dist(x, anchor) > kEps) {
                    idx[1 - on] = (e + 1) % Q.n;
                    switched = true;
                }
            }
        }
        if (switched) {
            if (!w.push(x))
                return w.fail();
            cur = anchor = x;
            on = 1 - on;
            if (dist(x, start) < kEps) {
                w.drop_last();
                return 1;
            }
            continue;
        }
        if (!w.push(v))
            return w.fail();
        cur = v;
        idx[on] = (idx[on] + 1) % P.n;
        if (dist(v, start) < kEps) {
            w.drop_last();
            return 1;
        }
    }
    return w.fail();
}

}  // extern "C"
