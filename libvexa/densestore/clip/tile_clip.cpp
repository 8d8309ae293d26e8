// Cutting the TIN or textured mesh of tiles by a polygon drawn in the 3D
// view. Every triangle is projected through the view's matrix and kept,
// dropped or cut against the polygon; the pieces of a cut triangle are
// triangulated again, their new vertices (and texture coordinates) found
// again by 2D position so that neighbouring triangles cut along one edge
// share them. The rebuilt mesh is renumbered in first-use order, sorted,
// oriented to its vertex normals and stored.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "densestore/tilefile/tile_file.h"
#include "densestore/tin/tin_mesh.h"
#include "densestore/triangulation/triangle_output.h"
#include "vexa/geometry.h"
#include "vexa/tinstore.h"
#include "vexamath.h"

#include <triangle.h>  // after the engine headers: it defines `vertex` and `triangle` as types

using namespace varelto::densestore;

namespace {

// Two positions closer than this (relative to the polygon's extent) are one.
constexpr double kSameRelative = 1e-11;
// Barycentric coordinates this close to a corner's are that corner.
constexpr double kCornerTol = 1e-10;

struct P2 {
    double x, y;
};

// One output triangle of either mesh kind.
struct OutTri {
    int32_t level, material;
    int32_t v[3];
    int32_t t[3];
};

// A quadtree of 2D positions, each carrying an index into a list.
class PositionIndex {
public:
    PositionIndex(const quad_region_t &region, double tol) : tol_(tol) { initNode(&root_, 0, &region); }
    ~PositionIndex() { freeNode(&root_); }
    PositionIndex(const PositionIndex &) = delete;
    PositionIndex &operator=(const PositionIndex &) = delete;

    void insert(P2 p, int64_t id)
    {
        const quad_elem_t e{p.x, p.y, id};
        insertEle(&root_, &e);
    }

    // The first stored id within tol of p (in both coordinates) that `ok`
    // accepts, else -1. Looks in the leaves around p so a neighbour just
    // across a cell border is found too.
    template <class Ok>
    int64_t find(P2 p, Ok ok)
    {
        const double dx[5] = {0, -tol_, tol_, -tol_, tol_}, dy[5] = {0, -tol_, -tol_, tol_, tol_};
        quad_node_t *seen[5] = {};
        for (int k = 0; k < 5; ++k) {
            const quad_elem_t q{p.x + dx[k], p.y + dy[k], 0};
            quad_node_t *leaf = queryEle(&root_, &q);
            if (!leaf || std::find(seen, seen + k, leaf) != seen + k) continue;
            seen[k] = leaf;
            for (int i = 0; i < leaf->count; ++i) {
                const quad_elem_t *e = leaf->elems[i];
                if (std::fabs(e->x - p.x) <= tol_ && std::fabs(e->y - p.y) <= tol_ && ok(e->id)) return e->id;
            }
        }
        return -1;
    }

private:
    quad_node_t root_{};
    double tol_;
};

// The drawn polygon and its box.
struct DrawnPolygon {
    std::vector<point2d_t> pts;
    polygon2d_t view{};
    double minx = 0, maxx = 0, miny = 0, maxy = 0;
    quad_region_t region{};
    double tol = 0;

    DrawnPolygon(int32_t n, const double *xy)
    {
        for (int32_t i = 0; i < n; ++i) pts.push_back(point2d_t{xy[2 * i], xy[2 * i + 1]});
        view = polygon2d_t{n, pts.data()};
        minx = maxx = xy[0];
        miny = maxy = xy[1];
        for (const auto &p : pts) {
            minx = std::min(minx, p.x);
            maxx = std::max(maxx, p.x);
            miny = std::min(miny, p.y);
            maxy = std::max(maxy, p.y);
        }
        const double w = maxx - minx, h = maxy - miny;
        initRegion(&region, maxy + 0.2 * h, miny - 0.2 * h, minx - 0.2 * w, maxx + 0.2 * w);
        const double scale = std::max({std::fabs(minx), std::fabs(maxx), std::fabs(miny), std::fabs(maxy), w, h});
        tol = std::max(scale * kSameRelative, 2.220446049250313e-16);
    }

    int inside(P2 p) const
    {
        const point2d_t q{p.x, p.y};
        return point_in_polygon2d(&q, &view);
    }
    // Whether the outline enters the triangle: a vertex of the polygon in it
    // or on it, or an edge of the polygon crossing one of its edges. (With
    // all three corners inside, a notch of a non-convex polygon can still
    // reach into the triangle.)
    bool reaches_into(const P2 c[3]) const
    {
        auto side = [](P2 a, P2 b, P2 p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); };
        const double area = side(c[0], c[1], c[2]);
        const size_t n = pts.size();
        for (size_t i = 0; i < n; ++i) {
            const P2 p{pts[i].x, pts[i].y}, q{pts[(i + 1) % n].x, pts[(i + 1) % n].y};
            const double s0 = side(c[0], c[1], p), s1 = side(c[1], c[2], p), s2 = side(c[2], c[0], p);
            if (area > 0 ? (s0 >= 0 && s1 >= 0 && s2 >= 0) : (s0 <= 0 && s1 <= 0 && s2 <= 0)) return true;
            for (int k = 0; k < 3; ++k) {
                const P2 a = c[k], b = c[(k + 1) % 3];
                const double d1 = side(a, b, p), d2 = side(a, b, q), d3 = side(p, q, a), d4 = side(p, q, b);
                if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0)))
                    return true;
            }
        }
        return false;
    }
    // All three strictly beyond one side of the box.
    bool beyond_box(const P2 c[3]) const
    {
        auto all = [&](auto pred) { return pred(c[0]) && pred(c[1]) && pred(c[2]); };
        return all([&](P2 p) { return p.x < minx; }) || all([&](P2 p) { return p.x > maxx; }) ||
               all([&](P2 p) { return p.y < miny; }) || all([&](P2 p) { return p.y > maxy; });
    }
};

bool project(const double *m, const vertex_t &v, P2 &out, double &w)
{
    const double row[4] = {v.x, v.y, v.z, 1.0};
    double c[4];
    matrix_mult(row, m, c, 1, 4, 4);
    if (c[3] == 0.0) return false;
    out = P2{c[0] / c[3], c[1] / c[3]};
    w = c[3];
    return std::isfinite(out.x) && std::isfinite(out.y);
}

double to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double to_srgb(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

// The colour of a new vertex from its three corners and weights: blended in
// linear light over the coloured corners; alpha weighted over all three.
void blend_colour(const vertex_t *corner[3], const double weight[3], vertex_t &out)
{
    double w[3], a = 0, sum[3] = {0, 0, 0}, W = 0;
    for (int k = 0; k < 3; ++k) {
        w[k] = std::max(0.0, weight[k]);
        a += corner[k]->alpha * w[k];
        if (corner[k]->alpha == 0 || !(w[k] > 0)) continue;
        const uint8_t ch[3] = {corner[k]->red, corner[k]->green, corner[k]->blue};
        for (int c = 0; c < 3; ++c) sum[c] += to_linear(ch[c] / 255.0) * w[k];
        W += w[k];
    }
    uint8_t *dst[3] = {&out.red, &out.green, &out.blue};
    for (int c = 0; c < 3; ++c) {
        *dst[c] = 0;
        if (W > 0) {
            const double lin = std::clamp(sum[c] / W, 0.0, 1.0);
            *dst[c] = static_cast<uint8_t>(to_srgb(lin) * 255 + 0.5);
        }
    }
    out.alpha = static_cast<uint8_t>(std::min(255.0, a) + 0.5);
}

// The mesh of one tile being clipped (TIN or textured).
struct TileMesh {
    vertex_t *vertex = nullptr;
    int32_t nvertex = 0;
    vexa_tex_t *tex = nullptr;  // textured only
    int32_t ntex = 0;
    bool textured = false;
};

class TileClipper {
public:
    TileClipper(const DrawnPolygon &poly, const double *matrix, bool keep_inside, const TileMesh &mesh)
        : poly_(poly), matrix_(matrix), keep_(keep_inside), mesh_(mesh), vindex_(poly.region, poly.tol),
          tindex_(poly.region, poly.tol)
    {
        clip_points_.reserve(poly.pts.size() * 2);
        for (const auto &p : poly.pts) {
            clip_points_.push_back(p.x);
            clip_points_.push_back(p.y);
        }
        clip_contour_ = clip_contour_t{static_cast<int>(poly.pts.size()), clip_points_.data(), 0};
        clip_poly_ = clip_polygon_t{1, &clip_contour_};
    }

    // Projects every vertex; false when one maps to w = 0 or beyond.
    bool project_all()
    {
        proj_.resize(static_cast<size_t>(mesh_.nvertex));
        proj_w_.resize(static_cast<size_t>(mesh_.nvertex));
        for (int32_t i = 0; i < mesh_.nvertex; ++i)
            if (!project(matrix_, mesh_.vertex[i], proj_[static_cast<size_t>(i)], proj_w_[static_cast<size_t>(i)]))
                return false;
        return true;
    }

    // Adds the output triangles of one source triangle; false when memory
    // or the clipper fails.
    bool clip(const OutTri &src)
    {
        for (int k = 0; k < 3; ++k)
            if (src.v[k] < 1 || src.v[k] > mesh_.nvertex) return true;  // a broken triangle goes
        const P2 c[3] = {proj_[src.v[0] - 1], proj_[src.v[1] - 1], proj_[src.v[2] - 1]};
        if (poly_.beyond_box(c)) {
            if (!keep_) out.push_back(src);
            return true;
        }
        const int in0 = poly_.inside(c[0]), in1 = poly_.inside(c[1]), in2 = poly_.inside(c[2]);
        if (in0 == VEXA_PIP_INSIDE && in1 == VEXA_PIP_INSIDE && in2 == VEXA_PIP_INSIDE && !poly_.reaches_into(c)) {
            if (keep_) out.push_back(src);
            return true;
        }
        // K, J, L = va, vb, vc; barycentric (g, h) along L' - K' and J' - K'.
        const P2 K = c[0], J = c[1], L = c[2];
        const double e1x = L.x - K.x, e1y = L.y - K.y, e2x = J.x - K.x, e2y = J.y - K.y;
        const double a11 = e1x * e1x + e1y * e1y, a12 = e1x * e2x + e1y * e2y, a22 = e2x * e2x + e2y * e2y;
        const double det = a11 * a22 - a12 * a12;
        if (!(std::fabs(det) > 1e-24 * a11 * a22)) {
            // Seen edge-on: no area to cut; it goes with its centre.
            const P2 m{(K.x + J.x + L.x) / 3, (K.y + J.y + L.y) / 3};
            if ((poly_.inside(m) == VEXA_PIP_INSIDE) == keep_) out.push_back(src);
            return true;
        }
        double subject_points[6] = {K.x, K.y, J.x, J.y, L.x, L.y};
        clip_contour_t sc{3, subject_points, 0};
        clip_polygon_t subject{1, &sc};
        clip_polygon_t result{0, nullptr};
        if (!gpc_polygon_clip(keep_ ? CLIP_INTERSECTION : CLIP_DIFFERENCE, &subject, &clip_poly_, &result))
            return false;
        struct Ring {
            std::vector<P2> pts;
            std::vector<int32_t> vid, tid;
            polygon2d_t view{};
            std::vector<point2d_t> pp;
        };
        std::vector<Ring> rings(static_cast<size_t>(result.ncontour));
        for (int r = 0; r < result.ncontour; ++r) {
            const clip_contour_t &ct = result.contours[r];
            Ring &ring = rings[static_cast<size_t>(r)];
            for (int i = 0; i < ct.npoint; ++i) {
                const P2 p{ct.points[2 * i], ct.points[2 * i + 1]};
                const double dx = p.x - K.x, dy = p.y - K.y;
                const double b1 = dx * e1x + dy * e1y, b2 = dx * e2x + dy * e2y;
                const double g = (b1 * a22 - b2 * a12) / det, h = (b2 * a11 - b1 * a12) / det;
                int corner = -1;
                if (std::fabs(g) < kCornerTol && std::fabs(h) < kCornerTol) corner = 0;
                else if (std::fabs(g) < kCornerTol && std::fabs(h - 1) < kCornerTol) corner = 1;
                else if (std::fabs(g - 1) < kCornerTol && std::fabs(h) < kCornerTol) corner = 2;
                ring.pts.push_back(p);
                ring.pp.push_back(point2d_t{p.x, p.y});
                if (corner >= 0) {
                    ring.vid.push_back(src.v[corner]);
                    ring.tid.push_back(src.t[corner]);
                } else {
                    // The window weights taken back through the projection's
                    // depth, so that the new vertex projects onto p (under a
                    // perspective the window's weights are not the surface's).
                    const double wk = proj_w_[src.v[0] - 1], wj = proj_w_[src.v[1] - 1], wl = proj_w_[src.v[2] - 1];
                    const double tk = (1 - g - h) / wk, tj = h / wj, tl = g / wl, sum = tk + tj + tl;
                    const double gs = sum != 0 && std::isfinite(sum) ? tl / sum : g;
                    const double hs = sum != 0 && std::isfinite(sum) ? tj / sum : h;
                    ring.vid.push_back(new_vertex(src, p, gs, hs));
                    ring.tid.push_back(mesh_.textured ? new_tex(src, p, gs, hs) : 0);
                }
            }
            ring.view = polygon2d_t{static_cast<int32_t>(ring.pp.size()), ring.pp.data()};
        }
        // Holes go with the outer contour that holds them.
        std::vector<std::vector<int>> holes_of(rings.size());
        for (int r = 0; r < result.ncontour; ++r) {
            if (!result.contours[r].hole) continue;
            for (int o = 0; o < result.ncontour; ++o) {
                if (result.contours[o].hole) continue;
                bool in = false;
                for (const auto &p : rings[static_cast<size_t>(r)].pp) {
                    const int s = point_in_polygon2d(&p, &rings[static_cast<size_t>(o)].view);
                    if (s == VEXA_PIP_BOUNDARY) continue;
                    in = s == VEXA_PIP_INSIDE;
                    break;
                }
                if (in) {
                    holes_of[static_cast<size_t>(o)].push_back(r);
                    break;
                }
            }
        }
        std::vector<char> hole(rings.size());
        for (int r = 0; r < result.ncontour; ++r) hole[static_cast<size_t>(r)] = result.contours[r].hole != 0;
        gpc_free_polygon(&result);
        for (int o = 0; o < static_cast<int>(rings.size()); ++o) {
            if (hole[static_cast<size_t>(o)]) continue;  // triangulated with its outer contour
            std::vector<const Ring *> group{&rings[static_cast<size_t>(o)]};
            for (int hidx : holes_of[static_cast<size_t>(o)]) group.push_back(&rings[static_cast<size_t>(hidx)]);
            triangulate_group(src, group);
        }
        return true;
    }

    // The new id of record `id` (a loaded one up to `nold`, else an added
    // one), copying the record to `out` when it is met for the first time.
    template <class T>
    static int32_t renumber(int32_t id, std::vector<int32_t> &map, const T *old, int32_t nold,
                            const std::vector<T> &added, std::vector<T> &out)
    {
        int32_t &to = map[static_cast<size_t>(id)];
        if (!to) {
            T r = id <= nold ? old[id - 1] : added[static_cast<size_t>(id - nold - 1)];
            to = r.id = static_cast<int32_t>(out.size()) + 1;
            out.push_back(r);
        }
        return to;
    }

    // The output vertex and triangle arrays in first-use order, ids 1..n.
    void compact(std::vector<vertex_t> &vertices, std::vector<vexa_tex_t> &texes)
    {
        std::vector<int32_t> vmap(static_cast<size_t>(mesh_.nvertex) + new_vertex_.size() + 1, 0);
        std::vector<int32_t> tmap(static_cast<size_t>(mesh_.ntex) + new_tex_.size() + 1, 0);
        for (OutTri &t : out) {
            for (int k = 0; k < 3; ++k) {
                t.v[k] = renumber(t.v[k], vmap, mesh_.vertex, mesh_.nvertex, new_vertex_, vertices);
                if (!mesh_.textured) continue;
                if (t.t[k] < 1 || t.t[k] > mesh_.ntex + static_cast<int32_t>(new_tex_.size())) {
                    t.t[k] = 0;  // a corner without texture coordinates keeps none
                    continue;
                }
                t.t[k] = renumber(t.t[k], tmap, mesh_.tex, mesh_.ntex, new_tex_, texes);
            }
        }
    }

    std::vector<OutTri> out;

private:
    int32_t new_vertex(const OutTri &src, P2 p, double g, double h)
    {
        const int64_t found = vindex_.find(p, [](int64_t) { return true; });
        if (found >= 0) return mesh_.nvertex + static_cast<int32_t>(found) + 1;
        const vertex_t &K = mesh_.vertex[src.v[0] - 1], &J = mesh_.vertex[src.v[1] - 1],
                       &L = mesh_.vertex[src.v[2] - 1];
        // Position and normal (not renormalised) interpolated alike.
        vertex_t v{};
        double vertex_t::*fields[6] = {&vertex_t::x, &vertex_t::y, &vertex_t::z,
                                       &vertex_t::nx, &vertex_t::ny, &vertex_t::nz};
        for (auto f : fields) v.*f = K.*f + h * (J.*f - K.*f) + g * (L.*f - K.*f);
        v.level = src.level;
        const vertex_t *corner[3] = {&K, &J, &L};
        const double w[3] = {1 - g - h, h, g};
        blend_colour(corner, w, v);
        const int64_t index = static_cast<int64_t>(new_vertex_.size());
        new_vertex_.push_back(v);
        vindex_.insert(p, index);
        return mesh_.nvertex + static_cast<int32_t>(index) + 1;
    }

    const vexa_tex_t *tex_of(int32_t id) const
    {
        if (id >= 1 && id <= mesh_.ntex) return &mesh_.tex[id - 1];
        if (id > mesh_.ntex && id <= mesh_.ntex + static_cast<int32_t>(new_tex_.size()))
            return &new_tex_[static_cast<size_t>(id - mesh_.ntex - 1)];
        return nullptr;
    }

    int32_t new_tex(const OutTri &src, P2 p, double g, double h)
    {
        const int64_t found = tindex_.find(
            p, [&](int64_t i) { return new_tex_[static_cast<size_t>(i)].material == src.material; });
        if (found >= 0) return mesh_.ntex + static_cast<int32_t>(found) + 1;
        const vexa_tex_t *K = tex_of(src.t[0]), *J = tex_of(src.t[1]), *L = tex_of(src.t[2]);
        vexa_tex_t r{};
        r.material = src.material;
        if (K && J && L) {
            r.u = K->u + h * (J->u - K->u) + g * (L->u - K->u);
            r.v = K->v + h * (J->v - K->v) + g * (L->v - K->v);
        }
        const int64_t index = static_cast<int64_t>(new_tex_.size());
        new_tex_.push_back(r);
        tindex_.insert(p, index);
        return mesh_.ntex + static_cast<int32_t>(index) + 1;
    }

    // One constrained triangulation of an outer contour and its holes; the
    // triangles inside the outer contour and outside every hole are kept.
    template <class Ring>
    void triangulate_group(const OutTri &src, const std::vector<const Ring *> &group)
    {
        std::vector<int32_t> ids;         // vertex id of each Triangle point
        std::vector<int32_t> tex_ids;     // texture id of each point
        std::vector<REAL> points;
        std::vector<int> segments;
        for (const Ring *ring : group) {
            const size_t n = ring->pts.size();
            std::vector<int> idx(n);
            for (size_t i = 0; i < n; ++i) {
                const auto at = std::find(ids.begin(), ids.end(), ring->vid[i]);
                if (at != ids.end()) {
                    idx[i] = static_cast<int>(at - ids.begin());
                    continue;
                }
                idx[i] = static_cast<int>(ids.size());
                ids.push_back(ring->vid[i]);
                tex_ids.push_back(ring->tid[i]);
                points.push_back(ring->pts[i].x);
                points.push_back(ring->pts[i].y);
            }
            for (size_t i = 0; i < n; ++i) {
                if (idx[i] == idx[(i + 1) % n]) continue;
                segments.push_back(idx[i]);
                segments.push_back(idx[(i + 1) % n]);
            }
        }
        if (ids.size() < 3) return;
        triangulateio in{}, res{};
        in.numberofpoints = static_cast<int>(ids.size());
        in.pointlist = points.data();
        in.numberofsegments = static_cast<int>(segments.size() / 2);
        in.segmentlist = segments.data();
        vexa_trianglulate("NQzp", &in, &res, nullptr);
        for (int t = 0; t < res.numberoftriangles; ++t) {
            const int *c = res.trianglelist + 3 * t;
            const point2d_t probe{0.25 * points[2 * c[0]] + 0.25 * points[2 * c[1]] + 0.5 * points[2 * c[2]],
                                  0.25 * points[2 * c[0] + 1] + 0.25 * points[2 * c[1] + 1] +
                                      0.5 * points[2 * c[2] + 1]};
            bool keep = point_in_polygon2d(&probe, &group[0]->view) == VEXA_PIP_INSIDE;
            for (size_t hidx = 1; keep && hidx < group.size(); ++hidx)
                keep = point_in_polygon2d(&probe, &group[hidx]->view) != VEXA_PIP_INSIDE;
            if (!keep) continue;
            OutTri o = src;
            for (int k = 0; k < 3; ++k) {
                o.v[k] = ids[static_cast<size_t>(c[k])];
                o.t[k] = tex_ids[static_cast<size_t>(c[k])];
            }
            out.push_back(o);
        }
        varelto::free_triangle_output(res);
    }

    const DrawnPolygon &poly_;
    const double *matrix_;
    bool keep_;
    TileMesh mesh_;
    PositionIndex vindex_, tindex_;
    std::vector<P2> proj_;
    std::vector<double> proj_w_;  // the projection's w of each vertex
    std::vector<vertex_t> new_vertex_;
    std::vector<vexa_tex_t> new_tex_;
    std::vector<double> clip_points_;
    clip_contour_t clip_contour_{};
    clip_polygon_t clip_poly_{};
};

// Turns every triangle to agree with the mean normal of its corners.
template <class Tri>
void orient(const vertex_t *vertex, int32_t nvertex, Tri *tri, int32_t ntri, bool textured)
{
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < ntri; ++i) {
        Tri &t = tri[i];
        if (t.va < 1 || t.vb < 1 || t.vc < 1 || t.va > nvertex || t.vb > nvertex || t.vc > nvertex) continue;
        const vertex_t &a = vertex[t.va - 1], &b = vertex[t.vb - 1], &c = vertex[t.vc - 1];
        const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
        const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
        double f[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
        const double len2 = f[0] * f[0] + f[1] * f[1] + f[2] * f[2];
        if (!(len2 > 2.220446049250313e-16)) continue;  // the face normal counts as zero
        const double m[3] = {a.nx + b.nx + c.nx, a.ny + b.ny + c.ny, a.nz + b.nz + c.nz};
        if (m[0] * f[0] + m[1] * f[1] + m[2] * f[2] < 0) {
            std::swap(t.vb, t.vc);
            if constexpr (std::is_same_v<Tri, vexa_textri_t>) std::swap(t.tb, t.tc);
        }
    }
    (void)textured;
}

// Clips one loaded tile; false when its rebuilt mesh cannot be made or
// stored (the stored tile is then unchanged).
bool clip_tile(vexa_t *ctx, int32_t index, const DrawnPolygon &poly, const double *matrix, bool keep,
               bool textured)
{
    tile_t &t = ctx->tile[index];
    TileMesh mesh;
    mesh.textured = textured;
    mesh.vertex = textured ? t.texvert : t.vertex;
    mesh.nvertex = textured ? t.ntexvert : t.nvertex;
    mesh.tex = t.tex;
    mesh.ntex = textured ? t.ntex : 0;
    const int32_t ntri = textured ? t.ntextri : t.ntri;
    if (ntri <= 0 || mesh.nvertex <= 0 || !mesh.vertex) return true;  // nothing to clip: left as loaded

    std::vector<vertex_t> vertices;
    std::vector<vexa_tex_t> texes;
    std::vector<OutTri> tris;
    {
        TileClipper clipper(poly, matrix, keep, mesh);
        if (!clipper.project_all()) {
            textured ? release_tex(t) : release_tin(t);
            return false;
        }
        for (int32_t i = 0; i < ntri; ++i) {
            OutTri src{};
            if (textured) {
                const vexa_textri_t &r = t.textri[i];
                src = OutTri{r.level, r.material, {r.va, r.vb, r.vc}, {r.ta, r.tb, r.tc}};
            } else {
                const tri_t &r = t.tri[i];
                src = OutTri{r.level, 0, {r.va, r.vb, r.vc}, {0, 0, 0}};
            }
            if (!clipper.clip(src)) {
                textured ? release_tex(t) : release_tin(t);
                return false;
            }
        }
        clipper.compact(vertices, texes);
        tris = std::move(clipper.out);
    }

    bool ok = true;
    const int32_t nv = static_cast<int32_t>(vertices.size()), nt = static_cast<int32_t>(tris.size());
    if (textured) {
        // The materials stay; vertices, triangles and texture coordinates are replaced.
        resize_array(t.texvert, 0);
        resize_array(t.textri, 0);
        resize_array(t.tex, 0);
        t.ntexvert = t.texvert_cap = t.ntextri = t.textri_cap = t.ntex = t.tex_cap = 0;
        const int32_t nx = static_cast<int32_t>(texes.size());
        ok = resize_array(t.texvert, nv) && resize_array(t.textri, nt) && resize_array(t.tex, nx);
        if (ok) {
            std::copy(vertices.begin(), vertices.end(), t.texvert);
            std::copy(texes.begin(), texes.end(), t.tex);
            for (int32_t i = 0; i < nt; ++i) {
                const OutTri &o = tris[static_cast<size_t>(i)];
                t.textri[i] = vexa_textri_t{i + 1, o.level, o.material, o.v[0], o.v[1], o.v[2],
                                            o.t[0], o.t[1], o.t[2]};
            }
            t.ntexvert = t.texvert_cap = nv;
            t.ntextri = t.textri_cap = nt;
            t.ntex = t.tex_cap = nx;
            vexa_tex_sort(ctx, index);
            orient(t.texvert, t.ntexvert, t.textri, t.ntextri, true);
            ok = vexa_export_tex(ctx, index) != 0;
        }
        release_tex(t);
    } else {
        release_tin(t);  // the vertex views go with the old mesh
        ok = resize_array(t.vertex, nv) && resize_array(t.tri, nt);
        if (ok) {
            std::copy(vertices.begin(), vertices.end(), t.vertex);
            for (int32_t i = 0; i < nt; ++i) {
                const OutTri &o = tris[static_cast<size_t>(i)];
                t.tri[i] = tri_t{i + 1, o.level, o.v[0], o.v[1], o.v[2]};
            }
            t.nvertex = t.vertex_cap = nv;
            t.ntri = t.tri_cap = nt;
            vexa_tin_sort(ctx, index);
            orient(t.vertex, t.nvertex, t.tri, t.ntri, false);
            ok = vexa_export_tin(ctx, index) != 0;
        }
        release_tin(t);
    }
    return ok;
}

int32_t clip_tiles(vexa_t *ctx, const double *matrix, int32_t npoint, const double *points, int32_t ntile,
                   const int32_t *tiles, int32_t keep_inside, bool textured)
{
    if (!ctx || !matrix || !points || npoint < 3 || ntile < 0 || (ntile > 0 && !tiles)) return 0;
    for (int32_t i = 0; i < 2 * npoint; ++i)
        if (!std::isfinite(points[i])) return 0;
    for (int i = 0; i < 16; ++i)
        if (!std::isfinite(matrix[i])) return 0;
    const DrawnPolygon poly(npoint, points);
    bool all = true;
    textured ? vexa_begin_export_tex(ctx) : vexa_begin_export_tin(ctx);
    vexa_begin_prog(ctx, ntile, textured ? "Clipping tex..." : "Clipping tin...");
    for (int32_t k = 0; k < ntile; ++k) {
        const int32_t index = tiles[k];
        if (!valid_tile(ctx, index)) {
            all = false;
        } else if (!(textured ? vexa_import_tex(ctx, index) : vexa_import_tin(ctx, index))) {
            all = false;
        } else if (!clip_tile(ctx, index, poly, matrix, keep_inside != 0, textured)) {
            all = false;
        }
        vexa_step_prog(ctx, nullptr);
    }
    textured ? vexa_end_export_tex(ctx) : vexa_end_export_tin(ctx);
    vexa_end_prog(ctx);
    return all ? 1 : 0;
}

}  // namespace

extern "C" {

int32_t vexa_tin_clip(vexa_t *ctx, const double *matrix, int32_t npoint, const double *points, int32_t ntile,
                      const int32_t *tiles, int32_t keep_inside)
{
    return clip_tiles(ctx, matrix, npoint, points, ntile, tiles, keep_inside, false);
}

int32_t vexa_tex_clip(vexa_t *ctx, const double *matrix, int32_t npoint, const double *points, int32_t ntile,
                      const int32_t *tiles, int32_t keep_inside)
{
    return clip_tiles(ctx, matrix, npoint, points, ntile, tiles, keep_inside, true);
}

}  // extern "C"
