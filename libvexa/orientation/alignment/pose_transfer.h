// Moving structure with a photo whose pose changes, and the small measures the
// island alignment shares with the final adjustment.
#pragma once

#include "vexa/geometry.h"
#include "vexa/orientation.h"

namespace varelto::orientation {

// A point p moves to c_new + M (p - c_old), M = s R_new R_old^T.
struct pose_transfer_t {
    double M[9];
    double c_old[3];
    double c_new[3];
};

void pose_transfer(const exori_t *old_pose, const exori_t *new_pose, double scale, pose_transfer_t *out);
void pose_transfer_apply(const pose_transfer_t &t, const double *p, double *out);

// Robust cost of a position against its POS: horizontal distance / gpsh and
// height difference / gpsv (a term is 0 when its sigma is not above 0), each
// x^2 up to 2.5 and 5x - 6.25 beyond; the sum of both.
double gps_prior_cost(const exori_t *position, const exori_t *pos, double gpsh, double gpsv);

// The element at floor((n - 1) clamp(q, 0, 1)) of a sorted copy; 0 for n < 1.
double int_quantile(const int *values, int n, double q);

}  // namespace varelto::orientation
