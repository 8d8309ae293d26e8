// Rotation matrices from attitude angles and the seven-parameter similarity
// on orientations and points.
#include <cmath>

#include "rotation.h"
#include "vexa.h"
#include "vexamath.h"

extern "C" {

// Exposes the rotation_matrix template, instantiated for double, under a C name; R receives nine
// doubles, row by row.
void direction_cos(double phi, double omega, double kapa, double *R)
{
    varelto::geometry::rotation_matrix(phi, omega, kapa, R);
}

// Inverts direction_cos. R[2] and R[8] share the factor cos(omega), as do R[3] and R[4], so atan2
// cancels it as long as it is positive. Omega therefore comes back within -90 to 90 degrees, and
// near either end phi and kapa can no longer be told apart.
void rotation_angles(const double *R, double *phi, double *omega, double *kapa)
{
    // Rounding can push |b3| a hair above 1; asin would give NaN.
    const double b3 = std::fmax(-1.0, std::fmin(1.0, R[5]));
    *phi = std::atan2(-R[2], R[8]);
    *omega = std::asin(-b3);
    *kapa = std::atan2(R[3], R[4]);
}

// Computes scale * R * p + (xs, ys, zs) in place; a null argument leaves the point unchanged.
void transform_point(double scale, const exori_t *T, wpt_t *point)
{
    if (!T || !point)
        return;
    double R[9];
    direction_cos(T->phi, T->omega, T->kapa, R);
    const double p[3] = {point->x, point->y, point->z};
    double q[3];
    matrix_product331(R, p, q);
    point->x = scale * q[0] + T->xs;
    point->y = scale * q[1] + T->ys;
    point->z = scale * q[2] + T->zs;
}

void transform_exori(double scale, const exori_t *T, exori_t *ext)
{
    if (!T || !ext)
        return;
    double RT[9], Re[9], R[9];
    direction_cos(T->phi, T->omega, T->kapa, RT);
    // The position moves like a point in transform_point, scale included.
    const double s[3] = {ext->xs, ext->ys, ext->zs};
    double q[3];
    matrix_product331(RT, s, q);
    ext->xs = scale * q[0] + T->xs;
    ext->ys = scale * q[1] + T->ys;
    ext->zs = scale * q[2] + T->zs;
    // The attitude takes only the rotation, as RT * Re. Re must be built before rotation_angles
    // overwrites the angles it comes from.
    direction_cos(ext->phi, ext->omega, ext->kapa, Re);
    matrix_mult(RT, Re, R, 3, 3, 3);
    rotation_angles(R, &ext->phi, &ext->omega, &ext->kapa);
}

}  // extern "C"

namespace varelto::geometry {

void rotation_derivatives(double phi, double omega, double kapa, double *dphi, double *domega, double *dkapa)
{
    // R = Rphi(Y) Romega(X) Rkapa(Z); each derivative replaces one factor by its own.
    const double sp = std::sin(phi), cp = std::cos(phi);
    const double so = std::sin(omega), co = std::cos(omega);
    const double sk = std::sin(kapa), ck = std::cos(kapa);
    const double Rp[9] = {cp, 0, -sp, 0, 1, 0, sp, 0, cp};
    const double Ro[9] = {1, 0, 0, 0, co, -so, 0, so, co};
    const double Rk[9] = {ck, -sk, 0, sk, ck, 0, 0, 0, 1};
    // The constant 1 of each factor becomes 0 in its derivative.
    const double dRp[9] = {-sp, 0, -cp, 0, 0, 0, cp, 0, -sp};
    const double dRo[9] = {0, 0, 0, 0, -so, -co, 0, co, -so};
    const double dRk[9] = {-sk, -ck, 0, ck, -sk, 0, 0, 0, 0};
    double tmp[9];
    matrix_mult(dRp, Ro, tmp, 3, 3, 3);
    matrix_mult(tmp, Rk, dphi, 3, 3, 3);
    matrix_mult(Rp, dRo, tmp, 3, 3, 3);
    matrix_mult(tmp, Rk, domega, 3, 3, 3);
    matrix_mult(Rp, Ro, tmp, 3, 3, 3);
    matrix_mult(tmp, dRk, dkapa, 3, 3, 3);
}

}  // namespace varelto::geometry
