// Boolean operations on polygons of several contours.
//
// The two polygons are laid over each other as one planar arrangement: every
// edge is split where it meets another edge (a sweep over the x extents finds
// the candidate pairs), nearby points are welded, and coincident pieces are
// merged into one edge that remembers, per polygon, whether it is a boundary
// under the even-odd rule (edges that coincide an even number of times cancel).
// For each arrangement edge the even-odd state of both polygons on either side
// is found by a ray from its midpoint; the edges with the result inside on one
// side only are the result's outline, oriented with the result on their left
// and linked into contours by always taking the sharpest turn to the left,
// so touching pieces separate and holes come out clockwise.
#include "vexamath.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace {

struct Pt {
    double x, y;
};

struct SourceEdge {
    Pt a, b;
    int polygon; // 0 subject, 1 clip
    std::vector<Pt> cuts;
};

struct ArrEdge {
    int a, b;     // welded vertex ids, a < b
    int parity[2];
};

double cross(Pt o, Pt a, Pt b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

bool inside_op(int op, bool s, bool c) {
    switch (op) {
    case CLIP_DIFFERENCE: return s && !c;
    case CLIP_INTERSECTION: return s && c;
    case CLIP_UNION: return s || c;
    default: return s != c;
    }
}

// Adds the contours of one polygon as edges; false on a non-finite point.
bool collect_edges(const clip_polygon_t *poly, int which, std::vector<SourceEdge> &edges, double &scale) {
    for (int c = 0; c < poly->ncontour; ++c) {
        const clip_contour_t &ct = poly->contours[c];
        if (ct.npoint < 3 || ct.points == nullptr)
            continue;
        for (int i = 0; i < ct.npoint; ++i) {
            const double *p = ct.points + 2 * i;
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]))
                return false;
            scale = std::max(scale, std::max(std::fabs(p[0]), std::fabs(p[1])));
        }
        for (int i = 0; i < ct.npoint; ++i) {
            int j = (i + 1) % ct.npoint;
            Pt a{ct.points[2 * i], ct.points[2 * i + 1]}, b{ct.points[2 * j], ct.points[2 * j + 1]};
            if (a.x == b.x && a.y == b.y)
                continue;
            edges.push_back(SourceEdge{a, b, which, {}});
        }
    }
    return true;
}

// Records where edges e and f meet (crossing, touching or overlapping).
void intersect(SourceEdge &e, SourceEdge &f, double tol) {
    const Pt p = e.a, q = f.a;
    const double rx = e.b.x - p.x, ry = e.b.y - p.y, sx = f.b.x - q.x, sy = f.b.y - q.y;
    const double rl = std::hypot(rx, ry), sl = std::hypot(sx, sy);
    const double d = rx * sy - ry * sx; // parallel when (nearly) 0
    // Distances of f's ends from e's line and of e's ends from f's line.
    const double fa = cross(p, e.b, f.a) / rl, fb = cross(p, e.b, f.b) / rl;
    const double ea = cross(q, f.b, e.a) / sl, eb = cross(q, f.b, e.b) / sl;
    const bool collinear = std::fabs(fa) <= tol && std::fabs(fb) <= tol;
    if (collinear || std::fabs(d) <= 1e-14 * rl * sl) {
        if (!collinear)
            return; // parallel, apart
        // Each end of one edge lying within the other cuts it.
        auto within = [&](const SourceEdge &g, Pt v) {
            double gx = g.b.x - g.a.x, gy = g.b.y - g.a.y;
            double t = ((v.x - g.a.x) * gx + (v.y - g.a.y) * gy) / (gx * gx + gy * gy);
            return t > 0.0 && t < 1.0;
        };
        if (within(e, f.a)) e.cuts.push_back(f.a);
        if (within(e, f.b)) e.cuts.push_back(f.b);
        if (within(f, e.a)) f.cuts.push_back(e.a);
        if (within(f, e.b)) f.cuts.push_back(e.b);
        return;
    }
    // An end of one edge on the other: cut with that exact end point.
    auto on_edge = [&](const SourceEdge &g, Pt v, double dist) {
        if (std::fabs(dist) > tol)
            return false;
        double gx = g.b.x - g.a.x, gy = g.b.y - g.a.y, gl2 = gx * gx + gy * gy;
        double t = ((v.x - g.a.x) * gx + (v.y - g.a.y) * gy) / gl2;
        double slack = tol / std::sqrt(gl2);
        return t >= -slack && t <= 1.0 + slack;
    };
    bool touched = false;
    if (on_edge(e, f.a, fa)) { e.cuts.push_back(f.a); touched = true; }
    if (on_edge(e, f.b, fb)) { e.cuts.push_back(f.b); touched = true; }
    if (on_edge(f, e.a, ea)) { f.cuts.push_back(e.a); touched = true; }
    if (on_edge(f, e.b, eb)) { f.cuts.push_back(e.b); touched = true; }
    if (touched)
        return;
    // A proper crossing: ends strictly on opposite sides of each other's line.
    if ((fa > 0) == (fb > 0) || (ea > 0) == (eb > 0))
        return;
    // The crossing is computed from the two segments in a canonical order
    // (ends and segments sorted), so the same two segments give the same
    // point bit for bit whichever way round they are given: pieces cut from
    // neighbouring polygons along one edge then meet exactly.
    auto less = [](Pt a, Pt b) { return a.x < b.x || (a.x == b.x && a.y < b.y); };
    Pt a0 = e.a, a1 = e.b, b0 = f.a, b1 = f.b;
    if (less(a1, a0)) std::swap(a0, a1);
    if (less(b1, b0)) std::swap(b0, b1);
    if (less(b0, a0) || (b0.x == a0.x && b0.y == a0.y && less(b1, a1))) {
        std::swap(a0, b0);
        std::swap(a1, b1);
    }
    const double ux = a1.x - a0.x, uy = a1.y - a0.y, vx = b1.x - b0.x, vy = b1.y - b0.y;
    const double t = ((b0.x - a0.x) * vy - (b0.y - a0.y) * vx) / (ux * vy - uy * vx);
    const double tc = std::min(1.0, std::max(0.0, t));
    Pt x{a0.x + tc * ux, a0.y + tc * uy};
    e.cuts.push_back(x);
    f.cuts.push_back(x);
}

struct Welder {
    std::vector<Pt> pts;
    std::vector<int> rep;

    int find(int i) {
        while (rep[i] != i) {
            rep[i] = rep[rep[i]];
            i = rep[i];
        }
        return i;
    }

    // Welds points closer than tol; returns the id of every point, 0 .. n-1
    // over the distinct welded positions, with their coordinates in out.
    std::vector<int> weld(double tol, std::vector<Pt> &out) {
        const int n = static_cast<int>(pts.size());
        rep.resize(n);
        std::iota(rep.begin(), rep.end(), 0);
        std::vector<int> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return pts[a].x < pts[b].x || (pts[a].x == pts[b].x && pts[a].y < pts[b].y);
        });
        for (int i = 0; i < n; ++i) {
            const Pt &a = pts[order[i]];
            for (int j = i + 1; j < n && pts[order[j]].x - a.x <= tol; ++j) {
                const Pt &b = pts[order[j]];
                if (std::fabs(b.y - a.y) <= tol) {
                    int ra = find(order[i]), rb = find(order[j]);
                    if (ra != rb)
                        rep[std::max(ra, rb)] = std::min(ra, rb);
                }
            }
        }
        std::vector<int> id(n, -1), root_id(n, -1);
        for (int k = 0; k < n; ++k) {
            int i = order[k];
            int r = find(i);
            if (root_id[r] < 0) {
                root_id[r] = static_cast<int>(out.size());
                out.push_back(pts[r]);
            }
            id[i] = root_id[r];
        }
        return id;
    }
};

// Edges sorted into bands along one axis, so a ray along the other axis
// looks only at the edges of the band it runs in.
struct Bands {
    double lo = 0, width = 1;
    std::vector<std::vector<int>> band;

    Bands(const std::vector<ArrEdge> &edges, const std::vector<Pt> &v, bool along_y) {
        const size_t n = std::max<size_t>(1, static_cast<size_t>(std::sqrt(static_cast<double>(edges.size()))));
        double hi = lo = 0;
        bool first = true;
        for (const Pt &p : v) {
            const double c = along_y ? p.y : p.x;
            lo = first ? c : std::min(lo, c);
            hi = first ? c : std::max(hi, c);
            first = false;
        }
        width = (hi - lo) / static_cast<double>(n);
        if (!(width > 0))
            width = 1;
        band.resize(n);
        for (size_t k = 0; k < edges.size(); ++k) {
            const double a = along_y ? v[edges[k].a].y : v[edges[k].a].x;
            const double b = along_y ? v[edges[k].b].y : v[edges[k].b].x;
            for (size_t i = index(std::min(a, b)); i <= index(std::max(a, b)); ++i)
                band[i].push_back(static_cast<int>(k));
        }
    }
    size_t index(double c) const {
        const double f = std::floor((c - lo) / width);
        return static_cast<size_t>(std::min(std::max(f, 0.0), static_cast<double>(band.size() - 1)));
    }
};

// Even-odd state (bit 0 subject, bit 1 clip) just to the left of edge k.
int left_state(const std::vector<ArrEdge> &edges, const std::vector<Pt> &v, size_t k, const Bands &rows,
               const Bands &columns) {
    const ArrEdge &e = edges[k];
    const Pt a = v[e.a], b = v[e.b];
    const Pt m{0.5 * (a.x + b.x), 0.5 * (a.y + b.y)};
    const double dx = b.x - a.x, dy = b.y - a.y;
    const bool horizontal_ray = std::fabs(dy) >= std::fabs(dx);
    int state = 0;
    const std::vector<int> &candidates =
        horizontal_ray ? rows.band[rows.index(m.y)] : columns.band[columns.index(m.x)];
    for (int i : candidates) {
        if (static_cast<size_t>(i) == k)
            continue;
        const ArrEdge &f = edges[static_cast<size_t>(i)];
        const Pt p = v[f.a], q = v[f.b];
        if (horizontal_ray) {
            if ((p.y > m.y) == (q.y > m.y))
                continue;
            double x = p.x + (m.y - p.y) * (q.x - p.x) / (q.y - p.y);
            if (x > m.x)
                state ^= f.parity[0] | (f.parity[1] << 1);
        } else {
            if ((p.x > m.x) == (q.x > m.x))
                continue;
            double y = p.y + (m.x - p.x) * (q.y - p.y) / (q.x - p.x);
            if (y > m.y)
                state ^= f.parity[0] | (f.parity[1] << 1);
        }
    }
    // The ray looked at one side of the edge; flip to the left side if needed.
    const bool ray_on_left = horizontal_ray ? dy < 0 : dx > 0;
    if (!ray_on_left)
        state ^= e.parity[0] | (e.parity[1] << 1);
    return state;
}

} // namespace

extern "C" {

void gpc_free_polygon(clip_polygon_t *polygon) {
    if (polygon == nullptr)
        return;
    for (int c = 0; c < polygon->ncontour; ++c)
        std::free(polygon->contours[c].points);
    std::free(polygon->contours);
    polygon->contours = nullptr;
    polygon->ncontour = 0;
}

int gpc_add_contour(clip_polygon_t *polygon, const clip_contour_t *contour, int hole)
{
    if (polygon == nullptr || contour == nullptr || contour->npoint < 0 ||
        (contour->npoint > 0 && contour->points == nullptr))
        return 0;
    const size_t n = static_cast<size_t>(contour->npoint);
    double *points = nullptr;
    if (n > 0) {
        points = static_cast<double *>(std::malloc(n * 2 * sizeof(double)));
        if (points == nullptr)
            return 0;
        std::memcpy(points, contour->points, n * 2 * sizeof(double));
    }
    auto *grown = static_cast<clip_contour_t *>(
        std::realloc(polygon->contours, (static_cast<size_t>(polygon->ncontour) + 1) * sizeof(clip_contour_t)));
    if (grown == nullptr) {
        std::free(points);
        return 0;
    }
    polygon->contours = grown;
    polygon->contours[polygon->ncontour++] = clip_contour_t{contour->npoint, points, hole};
    return 1;
}

int gpc_polygon_clip(int operation, const clip_polygon_t *subject, const clip_polygon_t *clip,
                     clip_polygon_t *result) {
    if (result == nullptr)
        return 0;
    result->ncontour = 0;
    result->contours = nullptr;
    if (subject == nullptr || clip == nullptr || operation < CLIP_DIFFERENCE || operation > CLIP_XOR)
        return 0;
    try {
        std::vector<SourceEdge> src;
        double scale = 0.0;
        if (!collect_edges(subject, 0, src, scale) || !collect_edges(clip, 1, src, scale))
            return 0;
        const double tol = std::max(scale, 1e-300) * 1e-12;

        // Sweep over x: only edges whose x extents overlap are compared.
        std::vector<int> order(src.size());
        std::iota(order.begin(), order.end(), 0);
        auto xmin = [&](int i) { return std::min(src[i].a.x, src[i].b.x); };
        auto xmax = [&](int i) { return std::max(src[i].a.x, src[i].b.x); };
        std::sort(order.begin(), order.end(), [&](int a, int b) { return xmin(a) < xmin(b); });
        std::vector<int> active;
        for (int i : order) {
            const double lo = xmin(i) - tol;
            active.erase(std::remove_if(active.begin(), active.end(), [&](int j) { return xmax(j) < lo; }),
                         active.end());
            const double ylo = std::min(src[i].a.y, src[i].b.y) - tol, yhi = std::max(src[i].a.y, src[i].b.y) + tol;
            for (int j : active) {
                if (std::max(src[j].a.y, src[j].b.y) < ylo || std::min(src[j].a.y, src[j].b.y) > yhi)
                    continue;
                intersect(src[j], src[i], tol);
            }
            active.push_back(i);
        }

        // Weld all ends and cuts, then split every edge at its cuts.
        Welder welder;
        std::vector<size_t> first(src.size() + 1);
        for (size_t i = 0; i < src.size(); ++i) {
            first[i] = welder.pts.size();
            welder.pts.push_back(src[i].a);
            welder.pts.push_back(src[i].b);
            welder.pts.insert(welder.pts.end(), src[i].cuts.begin(), src[i].cuts.end());
        }
        first[src.size()] = welder.pts.size();
        std::vector<Pt> verts;
        const std::vector<int> id = welder.weld(tol, verts);

        std::vector<ArrEdge> edges;
        std::unordered_map<uint64_t, size_t> edge_index;
        for (size_t i = 0; i < src.size(); ++i) {
            const SourceEdge &e = src[i];
            const double rx = e.b.x - e.a.x, ry = e.b.y - e.a.y;
            std::vector<std::pair<double, int>> along;
            for (size_t k = first[i]; k < first[i + 1]; ++k) {
                const Pt &p = welder.pts[k];
                along.emplace_back((p.x - e.a.x) * rx + (p.y - e.a.y) * ry, id[k]);
            }
            std::sort(along.begin(), along.end());
            for (size_t k = 1; k < along.size(); ++k) {
                int a = along[k - 1].second, b = along[k].second;
                if (a == b)
                    continue;
                if (a > b)
                    std::swap(a, b);
                const uint64_t key = (static_cast<uint64_t>(a) << 32) | static_cast<uint32_t>(b);
                auto it = edge_index.find(key);
                if (it == edge_index.end()) {
                    it = edge_index.emplace(key, edges.size()).first;
                    edges.push_back(ArrEdge{a, b, {0, 0}});
                }
                edges[it->second].parity[e.polygon] ^= 1;
            }
        }
        edges.erase(std::remove_if(edges.begin(), edges.end(),
                                   [](const ArrEdge &e) { return e.parity[0] == 0 && e.parity[1] == 0; }),
                    edges.end());

        // The result's outline, directed with the result on its left.
        struct Directed {
            int from, to;
            bool used;
        };
        std::vector<Directed> out;
        const Bands rows(edges, verts, true), columns(edges, verts, false);
        for (size_t k = 0; k < edges.size(); ++k) {
            const int left = left_state(edges, verts, k, rows, columns);
            const int right = left ^ (edges[k].parity[0] | (edges[k].parity[1] << 1));
            const bool in_left = inside_op(operation, left & 1, (left >> 1) & 1);
            const bool in_right = inside_op(operation, right & 1, (right >> 1) & 1);
            if (in_left && !in_right)
                out.push_back({edges[k].a, edges[k].b, false});
            else if (in_right && !in_left)
                out.push_back({edges[k].b, edges[k].a, false});
        }
        std::vector<std::vector<int>> outgoing(verts.size());
        for (size_t k = 0; k < out.size(); ++k)
            outgoing[out[k].from].push_back(static_cast<int>(k));

        // Link into contours: at each vertex take the outgoing edge that turns
        // furthest to the left, i.e. the first one clockwise from the way back.
        std::vector<std::vector<int>> contours;
        for (size_t s = 0; s < out.size(); ++s) {
            if (out[s].used)
                continue;
            std::vector<int> loop;
            int cur = static_cast<int>(s);
            out[cur].used = true;
            for (size_t guard = 0; guard <= out.size(); ++guard) {
                loop.push_back(out[cur].from);
                const int v = out[cur].to;
                const Pt pv = verts[v], pu = verts[out[cur].from];
                const double back = std::atan2(pu.y - pv.y, pu.x - pv.x);
                int best = -1;
                double best_turn = 0.0;
                for (int k : outgoing[v]) {
                    if (out[k].used && k != static_cast<int>(s))
                        continue;
                    const Pt pw = verts[out[k].to];
                    double turn = back - std::atan2(pw.y - pv.y, pw.x - pv.x); // clockwise angle
                    while (turn <= 0.0)
                        turn += 2.0 * M_PI;
                    while (turn > 2.0 * M_PI)
                        turn -= 2.0 * M_PI;
                    if (best < 0 || turn < best_turn) {
                        best = k;
                        best_turn = turn;
                    }
                }
                if (best < 0 || best == static_cast<int>(s))
                    break;
                out[best].used = true;
                cur = best;
            }
            if (loop.size() >= 3)
                contours.push_back(std::move(loop));
        }

        std::vector<clip_contour_t> made;
        for (const auto &loop : contours) {
            double area2 = 0.0;
            for (size_t i = 0; i < loop.size(); ++i) {
                const Pt &a = verts[loop[i]], &b = verts[loop[(i + 1) % loop.size()]];
                area2 += a.x * b.y - a.y * b.x;
            }
            if (area2 == 0.0)
                continue;
            clip_contour_t c{};
            c.npoint = static_cast<int>(loop.size());
            c.hole = area2 < 0.0 ? 1 : 0;
            c.points = static_cast<double *>(std::malloc(sizeof(double) * 2 * loop.size()));
            if (c.points == nullptr)
                throw std::bad_alloc();
            for (size_t i = 0; i < loop.size(); ++i) {
                c.points[2 * i] = verts[loop[i]].x;
                c.points[2 * i + 1] = verts[loop[i]].y;
            }
            made.push_back(c);
        }
        if (!made.empty()) {
            result->contours = static_cast<clip_contour_t *>(std::malloc(sizeof(clip_contour_t) * made.size()));
            if (result->contours == nullptr) {
                for (auto &c : made)
                    std::free(c.points);
                return 0;
            }
            std::memcpy(result->contours, made.data(), sizeof(clip_contour_t) * made.size());
            result->ncontour = static_cast<int>(made.size());
        }
        return 1;
    } catch (...) {
        gpc_free_polygon(result);
        return 0;
    }
}

} // extern "C"
