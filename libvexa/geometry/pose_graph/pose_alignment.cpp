// Closed-form similarity between two sets of exterior orientations (for
// instance reconstructed photo poses and their GPS priors): scale from the
// spreads, rotation from the SVD of the cross-covariance of the positions,
// and, when the positions lie nearly on a line, the rotation about that line
// from the photo orientations.
#include <cmath>

#include "similarity.h"
#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

bool finite3(double a, double b, double c) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

// Mean rotation of the pairs R_b,i R_a,i^T as the normalised sum of their
// quaternions, each taken on the side of the running sum; identity when no
// pair has finite angles.
void mean_rotation(int n, const exori_t *a, const exori_t *b, double *R0)
{
    using varelto::geometry::quaternion_from_rotation;
    double sum[4] = {0, 0, 0, 0};
    int used = 0;
    for (int i = 0; i < n; ++i) {
        if (!finite3(a[i].phi, a[i].omega, a[i].kapa) || !finite3(b[i].phi, b[i].omega, b[i].kapa)) continue;
        double Ra[9], Rb[9], R[9], q[4];
        direction_cos(a[i].phi, a[i].omega, a[i].kapa, Ra);
        direction_cos(b[i].phi, b[i].omega, b[i].kapa, Rb);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                R[3 * r + c] = Rb[3 * r] * Ra[3 * c] + Rb[3 * r + 1] * Ra[3 * c + 1] + Rb[3 * r + 2] * Ra[3 * c + 2];
        quaternion_from_rotation(R, q);
        const double dot = q[0] * sum[0] + q[1] * sum[1] + q[2] * sum[2] + q[3] * sum[3];
        const double sign = dot < 0.0 ? -1.0 : 1.0;
        for (int k = 0; k < 4; ++k) sum[k] += sign * q[k];
        ++used;
    }
    const double len = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2] + sum[3] * sum[3]);
    if (used == 0 || !(len > 1e-12)) {
        matrix_ident(3, R0);
        return;
    }
    varelto::geometry::rotation_from_quaternion(sum[3] / len, sum[0] / len, sum[1] / len, sum[2] / len, R0);
}

// Rotation by angle about the unit axis (Rodrigues).
void axis_angle(const double *axis, double angle, double *R)
{
    const double c = std::cos(angle), s = std::sin(angle), v = 1.0 - c;
    const double x = axis[0], y = axis[1], z = axis[2];
    R[0] = c + x * x * v;
    R[1] = x * y * v - z * s;
    R[2] = x * z * v + y * s;
    R[3] = y * x * v + z * s;
    R[4] = c + y * y * v;
    R[5] = y * z * v - x * s;
    R[6] = z * x * v - y * s;
    R[7] = z * y * v + x * s;
    R[8] = c + z * z * v;
}

}  // namespace

extern "C" {

int sim3_from_exts(int n, const exori_t *a, const exori_t *b, int use_orientations, double *scale, exori_t *out)
{
    if (n <= 1 || !a || !b || !scale || !out) return 0;
    double ca[3] = {0, 0, 0}, cb[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
        if (!finite3(a[i].xs, a[i].ys, a[i].zs) || !finite3(b[i].xs, b[i].ys, b[i].zs)) return 0;
        ca[0] += a[i].xs;
        ca[1] += a[i].ys;
        ca[2] += a[i].zs;
        cb[0] += b[i].xs;
        cb[1] += b[i].ys;
        cb[2] += b[i].zs;
    }
    for (int k = 0; k < 3; ++k) {
        ca[k] /= n;
        cb[k] /= n;
    }

    double sa = 0.0, sb = 0.0, M[9] = {0};
    for (int i = 0; i < n; ++i) {
        const double pa[3] = {a[i].xs - ca[0], a[i].ys - ca[1], a[i].zs - ca[2]};
        const double pb[3] = {b[i].xs - cb[0], b[i].ys - cb[1], b[i].zs - cb[2]};
        sa += pa[0] * pa[0] + pa[1] * pa[1] + pa[2] * pa[2];
        sb += pb[0] * pb[0] + pb[1] * pb[1] + pb[2] * pb[2];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) M[3 * r + c] += pb[r] * pa[c];
    }
    if (!std::isfinite(sa) || !std::isfinite(sb) || !(sa > 1e-12) || !(sb > 1e-12)) return 0;
    const double s = std::sqrt(sb) / std::sqrt(sa);
    if (!std::isfinite(s) || !(s > 0.0)) return 0;

    const double norm = std::sqrt(sb) * std::sqrt(sa);
    for (double &m : M) m /= norm;
    double U[9], V[9];
    if (svd(M, 3, 3, U, V) <= 0) return 0;  // M = U diag V, singular values on M's diagonal
    const double s0 = M[0], s1 = M[4];
    if (!std::isfinite(s0) || !(s0 > 1e-12)) return 0;

    double R[9];
    if (s1 > 0.01 * s0) {
        matrix_mult(U, V, R, 3, 3, 3);
        if (matrix_det33(R) < 0.0) {
            for (int r = 0; r < 3; ++r) U[3 * r + 2] = -U[3 * r + 2];
            matrix_mult(U, V, R, 3, 3, 3);
        }
    } else {
        // Nearly collinear positions: turn a's line onto b's, starting from
        // the mean rotation of the orientations when asked to.
        double R0[9];
        if (use_orientations)
            mean_rotation(n, a, b, R0);
        else
            matrix_ident(3, R0);
        const double da[3] = {V[0], V[1], V[2]};
        double db[3] = {U[0], U[3], U[6]};
        double d1[3];
        matrix_product331(R0, da, d1);
        vector_normalize(d1);
        vector_normalize(db);
        double c = vector_dot(d1, db);
        c = c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);
        double x[3];
        vector_cross(d1, db, x);
        const double xl = vector_norm(x);
        double Q[9];
        if (xl < 1e-12) {
            if (c < 0.0) {
                double perp[3];
                vector_unit_orthogonal(d1, perp);
                axis_angle(perp, M_PI, Q);
            } else {
                matrix_ident(3, Q);
            }
        } else {
            const double axis[3] = {x[0] / xl, x[1] / xl, x[2] / xl};
            axis_angle(axis, std::atan2(xl, c), Q);
        }
        matrix_mult(Q, R0, R, 3, 3, 3);
    }
    for (double v : R)
        if (!std::isfinite(v)) return 0;

    double phi, omega, kapa;
    omega = std::atan2(-R[5], std::hypot(R[3], R[4]));
    if (std::hypot(R[3], R[4]) > 1e-10) {
        phi = std::atan2(-R[2], R[8]);
        kapa = std::atan2(R[3], R[4]);
    } else {
        phi = std::atan2(R[6], R[0]);
        kapa = 0.0;
    }
    direction_cos(phi, omega, kapa, R);

    double Rca[3];
    matrix_product331(R, ca, Rca);
    const double t[3] = {cb[0] - s * Rca[0], cb[1] - s * Rca[1], cb[2] - s * Rca[2]};
    if (!finite3(t[0], t[1], t[2])) return 0;
    *scale = s;
    out->xs = t[0];
    out->ys = t[1];
    out->zs = t[2];
    out->phi = phi;
    out->omega = omega;
    out->kapa = kapa;
    out->rms = 0.0;
    return 1;
}

}  // extern "C"
