// Internal helpers shared by the similarity algebra, the pose graph and the
// alignment of orientation sets (not part of the exported interface).
#pragma once

#include "vexa/geometry.h"

namespace varelto::geometry {

// Unit quaternion of a rotation matrix by the trace / largest-diagonal rule,
// as (x, y, z, w); the sign is whatever the branch gives (w > 0 on the trace
// branch).
void quaternion_from_rotation(const double *R, double *q);

// Rotation matrix of the unit quaternion (w, x, y, z).
void rotation_from_quaternion(double w, double x, double y, double z, double *R);

// Robust weighting of a prior residual (7 values): the groups rotation (0-2),
// horizontal position (3-4) and height (5) each cost s = sum w r^2, or
// 5 sqrt(s) - 6.25 with their weights scaled by 2.5 / sqrt(s) when s > 6.25;
// the scale component adds w6 r6^2. Rewrites weights; returns the cost.
double prior_weighting(const double *residual, double *weights);

// Residual of a pose-graph edge: log(Z^-1 Si^-1 Sj); for a prior edge the
// translation part is Si.t - Sj.t (object coordinates).
void posegraph_edge_residual(const sim3_t &Si, const sim3_t &Sj, const sim3_t &Z, bool prior, double *r);

}  // namespace varelto::geometry
