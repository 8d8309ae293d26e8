// The rotation of a camera block, R = R_phi(Y) * R_omega(X) * R_kapa(Z): the
// one formula of direction_cos, as a template so that the solver can
// differentiate through it.
#pragma once

#include "geometry/rotation.h"

namespace varelto::ceres_sba {

// Writes R row-major (R00, R01, R02, R10, ..., R22); R turns camera-frame
// vectors into object-frame vectors.
template <typename T>
void rotation_from_angles(const T &phi, const T &omega, const T &kapa, T *R)
{
    geometry::rotation_matrix(phi, omega, kapa, R);
}

// Camera-frame coordinates of a point: R^T (point - centre). The camera looks
// along its negative z axis.
template <typename T>
void camera_frame(const T *R, const T &dx, const T &dy, const T &dz, T &x, T &y, T &z)
{
    x = R[0] * dx + R[3] * dy + R[6] * dz;
    y = R[1] * dx + R[4] * dy + R[7] * dz;
    z = R[2] * dx + R[5] * dy + R[8] * dz;
}

// A point is in front of the camera only when its camera-frame z is below
// this bound (a NaN is not in front).
constexpr double kFrontDepth = -1e-6;

}  // namespace varelto::ceres_sba
