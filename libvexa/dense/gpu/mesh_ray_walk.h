// The walk of one camera-to-point ray through the tetrahedralisation, as the
// mesh-ray kernel runs it; compiled for the host as well, where tests check
// it. From the camera facets of the ray's image it enters the cell the ray
// passes first, crosses cell after cell up to the cell that has the point
// as a vertex (the crossings in front of the point), then, when the cell of
// the end point is known, the crossings between the point and the end,
// each given as the facet of the cell on the camera side. Any orientation
// too close to zero to decide makes the ray ambiguous: the caller then
// recomputes it with exact predicates.
#pragma once

#include <cstdint>

#include "dense/gpu/device_records.h"

#if defined(__CUDACC__)
#define VARELTO_HOST_DEVICE __host__ __device__
#else
#define VARELTO_HOST_DEVICE
#endif

namespace varelto::mvs::cuda {

namespace mesh_walk {

constexpr int kMaxSteps = 1 << 20;

VARELTO_HOST_DEVICE inline double orient(const double *a, const double *b, const double *c, const double *d)
{
    const double bx = b[0] - a[0], by = b[1] - a[1], bz = b[2] - a[2];
    const double cx = c[0] - a[0], cy = c[1] - a[1], cz = c[2] - a[2];
    const double dx = d[0] - a[0], dy = d[1] - a[1], dz = d[2] - a[2];
    return bx * (cy * dz - cz * dy) - by * (cx * dz - cz * dx) + bz * (cx * dy - cy * dx);
}

// Sign of an orientation, 0 when it is too small to trust: relative to the
// ray's size cubed, and never below four times the absolute 1e-12 under
// which the processor's walk takes an orientation as zero, so that every
// crossing that walk sees through an edge or a vertex is left to it.
VARELTO_HOST_DEVICE inline int sign(double v, double scale)
{
    const double eps = 1e-12 * (scale > 4 ? scale : 4);
    return v > eps ? 1 : v < -eps ? -1 : 0;
}

VARELTO_HOST_DEVICE inline double extent(const double *a, const double *b)
{
    double m = 0;
    for (int k = 0; k < 3; ++k) {
        const double d = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
        m = d > m ? d : m;
    }
    return m;
}

// Vertex k of a facet opposite vertex i, in an orientation-consistent order.
VARELTO_HOST_DEVICE inline int facet_vertex(int i, int k)
{
    const int table[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
    return table[i][k];
}

VARELTO_HOST_DEVICE inline bool same(const double *a, const double *b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

struct Walker {
    const MeshRayPoint *points;
    const MeshRayCell *cells;

    VARELTO_HOST_DEVICE const double *at(int v) const { return &points[v].x; }
    VARELTO_HOST_DEVICE bool finite(int cell) const
    {
        const MeshRayCell &c = cells[cell];
        return c.vertex[0] >= 0 && c.vertex[1] >= 0 && c.vertex[2] >= 0 && c.vertex[3] >= 0;
    }
    VARELTO_HOST_DEVICE bool has_point(int cell, const double *p) const
    {
        for (int i = 0; i < 4; ++i) {
            const int v = cells[cell].vertex[i];
            if (v >= 0 && same(at(v), p)) return true;
        }
        return false;
    }
    // Whether segment s-t passes through the interior of facet i of `cell`
    // (t strictly on the far side of it from s): 1 yes, 0 no, −1 undecided.
    VARELTO_HOST_DEVICE int crosses(int cell, int i, const double *s, const double *t, double scale) const
    {
        const MeshRayCell &c = cells[cell];
        const int a = c.vertex[facet_vertex(i, 0)], b = c.vertex[facet_vertex(i, 1)], d = c.vertex[facet_vertex(i, 2)];
        if (a < 0 || b < 0 || d < 0) return 0;
        // A facet at the target vertex is where the walk ends, not a crossing.
        if (same(at(a), t) || same(at(b), t) || same(at(d), t)) return 0;
        const double v = scale * scale * scale;
        const int e0 = sign(orient(s, t, at(a), at(b)), v);
        const int e1 = sign(orient(s, t, at(b), at(d)), v);
        const int e2 = sign(orient(s, t, at(d), at(a)), v);
        const bool positive = e0 > 0 || e1 > 0 || e2 > 0, negative = e0 < 0 || e1 < 0 || e2 < 0;
        if (positive && negative) return 0;  // the line misses the triangle
        const int ss = sign(orient(at(a), at(b), at(d), s), v);
        const int st = sign(orient(at(a), at(b), at(d), t), v);
        if (ss == 0 || st == 0) return -1;
        if (ss == st) return 0;
        return (e0 == 0 || e1 == 0 || e2 == 0) ? -1 : 1;
    }
    // Whether point p lies too near the plane of facet i of `cell` to tell
    // its side.
    VARELTO_HOST_DEVICE bool near_plane(int cell, int i, const double *p, double scale) const
    {
        const MeshRayCell &c = cells[cell];
        const int a = c.vertex[facet_vertex(i, 0)], b = c.vertex[facet_vertex(i, 1)], d = c.vertex[facet_vertex(i, 2)];
        if (a < 0 || b < 0 || d < 0) return false;
        return sign(orient(at(a), at(b), at(d), p), scale * scale * scale) == 0;
    }
    // The facet other than `entry` through which segment s-t leaves `cell`:
    // its index, or −1 when no facet is crossed or a crossing is undecided.
    VARELTO_HOST_DEVICE int exit_facet(int cell, int entry, const double *s, const double *t, double scale) const
    {
        for (int i = 0; i < 4; ++i) {
            if (i == entry) continue;
            const int c = crosses(cell, i, s, t, scale);
            if (c < 0) return -1;
            if (c == 1) return i;
        }
        return -1;
    }
};

}  // namespace mesh_walk

// Walks one ray; writes its crossings into `slots` (capacity entries).
VARELTO_HOST_DEVICE inline MeshRayResult walk_mesh_ray(const MeshRayPoint *points, const MeshRayCell *cells,
                                                       const uint32_t *camera_facets, const MeshRayRange &range,
                                                       const MeshVisibilityRay &ray, int capacity, uint32_t *slots)
{
    using namespace mesh_walk;
    MeshRayResult r{0, 0, 0, kMeshRayTraced, 0};
    const Walker w{points, cells};
    const double *C = ray.camera, *P = ray.point, *E = ray.end;
    const double scale = extent(C, P) + extent(P, E) + 1e-300;
    auto emit = [&](uint32_t id) {
        if (r.crossed_count >= capacity) {
            r.status = kMeshRayOverflow;
            return false;
        }
        slots[r.crossed_count++] = id;
        return true;
    };

    // The camera facet the ray crosses first (nearest to the camera).
    int cell = -1, first_entry = -1;
    double best = 1e300;
    uint32_t first_id = 0;
    for (int k = 0; k < range.count; ++k) {
        const uint32_t id = camera_facets[range.offset + k];
        const int c = int(id / 4), i = int(id % 4);
        const int probe = w.crosses(c, i, C, P, scale);
        if (probe < 0) {
            r.status = kMeshRayAmbiguous;
            return r;
        }
        if (probe == 0) continue;
        // The side of the facet the camera is on: that cell's facet is the
        // crossing, the ray enters the other cell.
        const int n = cells[c].neighbor[i], m = cells[c].mirror[i];
        const bool own = cells[c].vertex[i] >= 0;
        const int ref_cell = own ? c : n, ref_facet = own ? i : m;
        const MeshRayCell &rc = cells[ref_cell];
        const double *fa = w.at(rc.vertex[facet_vertex(ref_facet, 0)]), *fb = w.at(rc.vertex[facet_vertex(ref_facet, 1)]),
                     *fd = w.at(rc.vertex[facet_vertex(ref_facet, 2)]);
        const bool camera_with_ref = (orient(fa, fb, fd, C) > 0) == (orient(fa, fb, fd, w.at(rc.vertex[ref_facet])) > 0);
        const int side = camera_with_ref ? ref_cell : (own ? n : c);
        const int facet = camera_with_ref ? ref_facet : (own ? m : i);
        const int ahead = cells[side].neighbor[facet];
        // Distance of the facet's plane along the ray.
        const MeshRayCell &sc = cells[side];
        const double *a = w.at(sc.vertex[facet_vertex(facet, 0)]), *b = w.at(sc.vertex[facet_vertex(facet, 1)]),
                     *d = w.at(sc.vertex[facet_vertex(facet, 2)]);
        const double oc = orient(a, b, d, C), op = orient(a, b, d, P);
        const double t = oc / (oc - op);
        if (t < best) {
            best = t;
            cell = ahead;
            first_entry = cells[side].mirror[facet];
            first_id = uint32_t(side) * 4u + uint32_t(facet);
        }
    }
    if (cell < 0) {
        r.status = kMeshRayOutside;
        return r;
    }
    if (!emit(first_id)) return r;

    // In front of the point: cross until the cell has the point as a vertex,
    // never back through the facet just crossed.
    int entry = first_entry;
    for (int step = 0;; ++step) {
        if (step >= kMaxSteps) {
            r.status = kMeshRayAmbiguous;
            return r;
        }
        if (!w.finite(cell)) {
            r.status = kMeshRayOutside;
            return r;
        }
        if (w.has_point(cell, P)) break;
        const int exit = w.exit_facet(cell, entry, C, P, scale);
        if (exit < 0) {
            r.status = kMeshRayAmbiguous;
            return r;
        }
        if (!emit(uint32_t(cell) * 4u + uint32_t(exit))) return r;
        entry = cells[cell].mirror[exit];
        cell = cells[cell].neighbor[exit];
    }
    r.front_count = r.crossed_count;
    if (ray.end_cell < 0) return r;

    // Behind the point: walk back from the end's cell to the point, then
    // put those crossings in ray order.
    const int first_back = r.crossed_count;
    cell = ray.end_cell;
    entry = -1;
    // An end point on a facet plane of its cell, within the tolerance, may
    // have that facet taken as crossed by the processor's walk: its ray.
    for (int i = 0; w.finite(cell) && i < 4; ++i)
        if (w.near_plane(cell, i, E, scale)) {
            r.status = kMeshRayAmbiguous;
            return r;
        }
    for (int step = 0;; ++step) {
        if (step >= kMaxSteps || !w.finite(cell)) {
            r.status = kMeshRayAmbiguous;
            return r;
        }
        if (w.has_point(cell, P)) break;
        const int exit = w.exit_facet(cell, entry, E, P, scale);
        if (exit < 0) {
            r.status = kMeshRayAmbiguous;
            return r;
        }
        const int next = cells[cell].neighbor[exit], mirror = cells[cell].mirror[exit];
        if (!emit(uint32_t(next) * 4u + uint32_t(mirror))) return r;
        entry = mirror;
        cell = next;
    }
    for (int a = first_back, b = r.crossed_count - 1; a < b; ++a, --b) {
        const uint32_t t = slots[a];
        slots[a] = slots[b];
        slots[b] = t;
    }
    r.valid = 1;
    return r;
}

}  // namespace varelto::mvs::cuda
