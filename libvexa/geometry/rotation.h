// Internal rotation helpers shared by the geometry kernels and the
// orientation code.
#pragma once

#include <cmath>

namespace varelto::geometry {

// R = R_phi(Y) * R_omega(X) * R_kapa(Z), row-major: the matrix of
// direction_cos, as a template so that solvers can differentiate through it.
template <typename T>
void rotation_matrix(const T &phi, const T &omega, const T &kapa, T *R)
{
    using std::cos;
    using std::sin;
    const T cp = cos(phi), sp = sin(phi);
    const T co = cos(omega), so = sin(omega);
    const T ck = cos(kapa), sk = sin(kapa);
    R[0] = cp * ck - sp * so * sk;
    R[1] = -cp * sk - sp * so * ck;
    R[2] = -sp * co;
    R[3] = co * sk;
    R[4] = co * ck;
    R[5] = -so;
    R[6] = sp * ck + cp * so * sk;
    R[7] = cp * so * ck - sp * sk;
    R[8] = cp * co;
}

// The partial derivatives of the direction_cos matrix (row-major 3 x 3) with
// respect to phi, omega and kapa.
void rotation_derivatives(double phi, double omega, double kapa, double *dphi, double *domega, double *dkapa);

}  // namespace varelto::geometry
