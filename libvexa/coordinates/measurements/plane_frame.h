// Shared pieces of the measurement computations: the ground points an
// object names, the frame of a fitted plane, the constrained triangulation
// of a boundary ring and the area of a triangle.
#pragma once

#include <vector>

#include "vexa/records.h"

namespace varelto {

struct GroundPoint {
    double x, y, z;
    int position;  // in the object's point list
};

// The ground points the object names, in its order; ids naming no ground
// point are left out.
std::vector<GroundPoint> object_points(vexa_t *ctx, const geo_t &g);

// The frame of the plane with unit normal (a, b, c): R = direction_cos(
// atan2(c, a) + pi/2, asin(b), 0). A point P maps to (u, v, w) = R^T P,
// where (u, v) lie in the plane and w = -(a x + b y + c z) along the normal;
// R (u, v, w) maps back.
class PlaneFrame {
public:
    PlaneFrame(double a, double b, double c);
    void to_frame(double x, double y, double z, double &u, double &v, double &w) const;
    void from_frame(double u, double v, double w, double &x, double &y, double &z) const;
    const double *rotation() const { return R_; }

private:
    double R_[9];
};

// Where (x, y) lies with respect to the ring of the first `n` points of `uv`
// (u, v pairs): as point_in_ring (1 inside, 3 on the boundary, 0 or 2
// outside).
int locate_in_uv_ring(double x, double y, int n, const double *uv);

// Triangle's constrained triangulation ("NQzp") of the points `uv` (u, v
// pairs), whose first `ring` points form the closed boundary: every returned
// triangle, three point indices each, all below the number of points (where
// the boundary crosses itself, triangles at the crossing are left out). No
// triangles for fewer than three points or points without extent.
std::vector<int> triangulate_ring(std::vector<double> uv, int ring);

// True when the centroid of triangle `tri` (indices into `uv`) lies inside
// the ring of the first `ring` points (result 1 of the ring test).
bool triangle_in_ring(const std::vector<double> &uv, const int *tri, int ring);

// The area of the triangle of three (u, v) points, by Heron's formula.
double heron_area(double u1, double v1, double u2, double v2, double u3, double v3);

}  // namespace varelto
