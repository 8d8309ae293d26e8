// Similarity (sim3) algebra: photo poses as similarities, composition and
// inverse, the logarithm and exponential maps that serve as residual and
// increment of the pose graph, a quaternion vector form, a robust fit of a
// similarity to point pairs and an edge error with analytic Jacobians.
#include <cmath>
#include <cstring>
#include <vector>

#include "geometry/rotation.h"
#include "similarity.h"
#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

// This bound serves three tests: |sigma| in v_coefficients, theta in sim3_update, and 1 -
// cos(theta) in sim3_log, where it takes in angles up to about sqrt(2e-5) = 0.0045 rad.
constexpr double kEps = 1e-5;

void mul33(const double *A, const double *B, double *C)  // C = A B (C distinct)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) C[3 * r + c] = A[3 * r] * B[c] + A[3 * r + 1] * B[3 + c] + A[3 * r + 2] * B[6 + c];
}

// Matrices are row-major. As in mul33, C must not overlap an input, because its elements are
// written while A and B are still being read; the same holds for mul3t3 and multv.
void mul33t(const double *A, const double *B, double *C)  // C = A^T B
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) C[3 * r + c] = A[r] * B[c] + A[3 + r] * B[3 + c] + A[6 + r] * B[6 + c];
}

void mul3t3(const double *A, const double *B, double *C)  // C = A B^T
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            C[3 * r + c] = A[3 * r] * B[3 * c] + A[3 * r + 1] * B[3 * c + 1] + A[3 * r + 2] * B[3 * c + 2];
}

void mulv(const double *A, const double *v, double *out)  // out = A v (out distinct)
{
    for (int r = 0; r < 3; ++r) out[r] = A[3 * r] * v[0] + A[3 * r + 1] * v[1] + A[3 * r + 2] * v[2];
}

void multv(const double *A, const double *v, double *out)  // out = A^T v
{
    for (int r = 0; r < 3; ++r) out[r] = A[r] * v[0] + A[3 + r] * v[1] + A[6 + r] * v[2];
}

// W is the cross-product matrix, W v = w x v: with w = (0, 0, 1) it takes (1, 0, 0) to (0, 1, 0).
void skew(const double *w, double *W)
{
    W[0] = 0;
    W[1] = -w[2];
    W[2] = w[1];
    W[3] = w[2];
    W[4] = 0;
    W[5] = -w[0];
    W[6] = -w[1];
    W[7] = w[0];
    W[8] = 0;
}

void identity(double *R)
{
    for (int k = 0; k < 9; ++k) R[k] = (k % 4 == 0) ? 1.0 : 0.0;
}

// The coefficients A, B, C of V = A W + B W^2 + C I that link the translation
// of a similarity with the translation part of its tangent vector.
void v_coefficients(double scale, double sigma, double theta, bool small_rotation, double &A, double &B, double &C)
{
    // The general formulas divide by sigma, so near scale 1 their limits are used: (scale - 1) /
    // sigma tends to 1, and for a vanishing angle A and B tend to 1/2 and 1/6.
    if (std::fabs(sigma) < kEps) {
        C = 1.0;
        if (small_rotation) {
            A = 0.5;
            B = 1.0 / 6.0;
        } else {
            A = (1.0 - std::cos(theta)) / (theta * theta);
            B = (theta - std::sin(theta)) / (theta * theta * theta);
        }
        return;
    }
    C = (scale - 1.0) / sigma;
    // Callers pass small_rotation whenever theta may be zero (sim3_log leaves it at 0 then), so
    // this branch must not use theta; the other one divides by it.
    if (small_rotation) {
        A = ((sigma - 1.0) * scale + 1.0) / (sigma * sigma);
        B = ((0.5 * sigma * sigma - sigma + 1.0) * scale - 1.0) / (sigma * sigma * sigma);
    } else {
        const double a = scale * std::sin(theta);
        const double b = scale * std::cos(theta);
        const double c = theta * theta + sigma * sigma;
        A = (a * sigma + (1.0 - b) * theta) / (theta * c);
        B = (C - ((b - 1.0) * sigma + a * theta) / c) / (theta * theta);
    }
}

void v_matrix(const double *W, double A, double B, double C, double *V)
{
    double W2[9];
    mul33(W, W, W2);
    for (int k = 0; k < 9; ++k) V[k] = A * W[k] + B * W2[k] + ((k % 4 == 0) ? C : 0.0);
}

// Takes off one turn per pass, so the argument must be finite and of moderate size.
// sim3_optimize_lsq checks its solution for finiteness before calling this.
double wrap_angle(double a)
{
    const double two_pi = 2.0 * M_PI;
    while (a > M_PI) a -= two_pi;
    while (a < -M_PI) a += two_pi;
    return a;
}

}  // namespace

namespace varelto::geometry {

// Writes q as x, y, z, w, with the real part last. The sign is not normalised: w is positive in
// the trace branch but may be negative in the other, which sim3_to_quat_vector corrects.
void quaternion_from_rotation(const double *R, double *q)
{
    const double trace = R[0] + R[4] + R[8];
    if (trace > 0.0) {
        const double r = std::sqrt(trace + 1.0);
        const double f = 0.5 / r;
        q[3] = 0.5 * r;
        q[0] = (R[7] - R[5]) * f;
        q[1] = (R[2] - R[6]) * f;
        q[2] = (R[3] - R[1]) * f;
        return;
    }
    // With trace <= 0 the real part is small, so the largest diagonal element picks the component
    // to divide by. For a rotation r is then at least 1. Example: diag(1, -1, -1) gives i = 0, r =
    // 2 and q = (1, 0, 0, 0), a half turn about x.
    int i = 0;
    if (R[4] > R[0]) i = 1;
    if (R[8] > R[4 * i]) i = 2;
    const int j = (i + 1) % 3, k = (j + 1) % 3;
    const double r = std::sqrt(R[4 * i] - R[4 * j] - R[4 * k] + 1.0);
    const double f = 0.5 / r;
    q[i] = 0.5 * r;
    q[3] = (R[3 * k + j] - R[3 * j + k]) * f;
    q[j] = (R[3 * j + i] + R[3 * i + j]) * f;
    q[k] = (R[3 * k + i] + R[3 * i + k]) * f;
}

// Takes the real part first, unlike the array order of quaternion_from_rotation. The input must
// have unit length, as nothing is normalised here.
void rotation_from_quaternion(double w, double x, double y, double z, double *R)
{
    R[0] = 1 - 2 * y * y - 2 * z * z;
    R[1] = 2 * x * y - 2 * z * w;
    R[2] = 2 * x * z + 2 * y * w;
    R[3] = 2 * x * y + 2 * z * w;
    R[4] = 1 - 2 * x * x - 2 * z * z;
    R[5] = 2 * y * z - 2 * x * w;
    R[6] = 2 * x * z - 2 * y * w;
    R[7] = 2 * y * z + 2 * x * w;
    R[8] = 1 - 2 * x * x - 2 * y * y;
}

}  // namespace varelto::geometry

using varelto::geometry::quaternion_from_rotation;
using varelto::geometry::rotation_from_quaternion;

extern "C" {

// The similarity maps the photo's own frame to map coordinates: R turns photo axes into map axes
// and t is the photo's position. The rms of the pose is not carried over.
void sim3_from_ext(const exori_t *ext, sim3_t *out)
{
    out->scale = 1.0;
    direction_cos(ext->phi, ext->omega, ext->kapa, out->R);
    out->t[0] = ext->xs;
    out->t[1] = ext->ys;
    out->t[2] = ext->zs;
}

// The scale is dropped and out->rms keeps its old value, so callers that need a defined rms must
// set it beforehand.
void ext_from_sim3(const sim3_t *s, exori_t *out)
{
    double phi, omega, kapa;
    rotation_angles(s->R, &phi, &omega, &kapa);
    out->xs = s->t[0];
    out->ys = s->t[1];
    out->zs = s->t[2];
    out->phi = phi;
    out->omega = omega;
    out->kapa = kapa;
}

// Gives the motion in map coordinates that carries pose 1 onto pose 2, the S for which
// sim3_transform_ext(S, ext1) yields ext2.
void sim3_from_ext2(const exori_t *ext1, const exori_t *ext2, sim3_t *out)
{
    double R1[9], R2[9], R[9];
    direction_cos(ext1->phi, ext1->omega, ext1->kapa, R1);
    direction_cos(ext2->phi, ext2->omega, ext2->kapa, R2);
    mul3t3(R2, R1, R);
    const double C1[3] = {ext1->xs, ext1->ys, ext1->zs}, C2[3] = {ext2->xs, ext2->ys, ext2->zs};
    double RC1[3];
    mulv(R, C1, RC1);
    out->scale = 1.0;
    std::memcpy(out->R, R, sizeof(R));
    for (int k = 0; k < 3; ++k) out->t[k] = C2[k] - RC1[k];
}

// Gives pose 2 as seen from photo 1, which seq_transform_ext undoes. If both photos have a quarter
// turn about z as R and lie at (1, 0, 0) and (1, 2, 0), t is (2, 0, 0) here but (0, 2, 0) from
// sim3_from_ext2.
void seq_from_ext2(const exori_t *ext1, const exori_t *ext2, sim3_t *out)
{
    double R1[9], R2[9], R[9];
    direction_cos(ext1->phi, ext1->omega, ext1->kapa, R1);
    direction_cos(ext2->phi, ext2->omega, ext2->kapa, R2);
    mul33t(R1, R2, R);
    const double d[3] = {ext2->xs - ext1->xs, ext2->ys - ext1->ys, ext2->zs - ext1->zs};
    double t[3];
    multv(R1, d, t);
    out->scale = 1.0;
    std::memcpy(out->R, R, sizeof(R));
    std::memcpy(out->t, t, sizeof(t));
}

void seq_transform_ext(exori_t *out, const sim3_t *rel, const exori_t *in)
{
    double Rin[9], R[9], c[3];
    direction_cos(in->phi, in->omega, in->kapa, Rin);
    mul33(Rin, rel->R, R);
    mulv(Rin, rel->t, c);
    // The position is read before out is cleared, so out and in may be the same pose. Clearing
    // also sets rms to 0, which ext_from_sim3 would leave alone.
    const double C[3] = {c[0] + in->xs, c[1] + in->ys, c[2] + in->zs};
    std::memset(out, 0, sizeof(*out));
    const sim3_t s{1.0, {R[0], R[1], R[2], R[3], R[4], R[5], R[6], R[7], R[8]}, {C[0], C[1], C[2]}};
    ext_from_sim3(&s, out);
}

void sim3_transform_ext(exori_t *out, const sim3_t *S, const exori_t *in)
{
    double Rin[9], R[9], c[3];
    direction_cos(in->phi, in->omega, in->kapa, Rin);
    mul33(S->R, Rin, R);
    const double Cin[3] = {in->xs, in->ys, in->zs};
    mulv(S->R, Cin, c);
    sim3_t s{1.0, {R[0], R[1], R[2], R[3], R[4], R[5], R[6], R[7], R[8]}, {}};
    // The scale acts on the position only; the new attitude is the plain product of the two
    // rotations.
    for (int k = 0; k < 3; ++k) s.t[k] = S->scale * c[k] + S->t[k];
    std::memset(out, 0, sizeof(*out));
    ext_from_sim3(&s, out);
}

void sim3_transform_point(double *out, const sim3_t *S, const double *p)
{
    double q[3];
    mulv(S->R, p, q);
    for (int k = 0; k < 3; ++k) out[k] = S->scale * q[k] + S->t[k];
}

// The product applies B first, then A. With no rotation, A of scale 2 and shift (1, 0, 0) and B of
// shift (3, 0, 0) give a shift of 2 * 3 + 1 = 7 in x. Building the result in r lets out be A or B.
void sim3_multiply(const sim3_t *A, const sim3_t *B, sim3_t *out)
{
    sim3_t r;
    r.scale = A->scale * B->scale;
    mul33(A->R, B->R, r.R);
    double q[3];
    mulv(A->R, B->t, q);
    for (int k = 0; k < 3; ++k) r.t[k] = A->scale * q[k] + A->t[k];
    *out = r;
}

// Solves q = s R p + t for p, hence scale 1/s and shift -R^T t / s; the scale must not be zero.
// Scale 2 with shift (4, 0, 0) inverts to scale 0.5 with shift (-2, 0, 0) when R is the identity.
void sim3_reverse(const sim3_t *A, sim3_t *out)
{
    sim3_t r;
    r.scale = 1.0 / A->scale;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.R[3 * i + j] = A->R[3 * j + i];
    double q[3];
    mulv(r.R, A->t, q);
    for (int k = 0; k < 3; ++k) r.t[k] = -r.scale * q[k];
    *out = r;
}

// The tangent holds the rotation vector in 0..2, the translation part in 3..5 and the log of the
// scale in 6. The scale must be positive.
void sim3_log(const sim3_t *S, double *tangent)
{
    const double *R = S->R;
    const double sigma = std::log(S->scale);
    // The trace of a rotation is 1 + 2 cos(theta), so d is the cosine of the angle; v is the axis
    // times 2 sin(theta).
    double d = 0.5 * (R[0] + R[4] + R[8] - 1.0);
    const double v[3] = {R[7] - R[5], R[2] - R[6], R[3] - R[1]};
    double omega[3];
    double theta = 0.0;
    // A d rounded above 1 also lands in this branch, so only the lower end needs clamping before
    // acos. Taking sin(theta) for theta here costs at most about theta^3 / 6 = 1.5e-8 rad.
    const bool small = d > 1.0 - kEps;
    if (small) {
        for (int k = 0; k < 3; ++k) omega[k] = 0.5 * v[k];
    } else {
        // Rounding can put d a hair below -1, where acos has no value.
        if (d < -1.0) d = -1.0;
        theta = std::acos(d);
        const double s = std::sqrt(1.0 - d * d);
        // Angles near zero were handled above, so a small s can only mean an angle within about
        // 0.001 rad of a half turn.
        if (s > 1e-3) {
            for (int k = 0; k < 3; ++k) omega[k] = theta / (2.0 * s) * v[k];
        } else {
            // Near a half turn v vanishes and carries no axis; the symmetric
            // part (R + R^T) / 2 = cos(theta) I + (1 - cos(theta)) a a^T does.
            // acos loses half the digits there; |v| = 2 sin(theta) keeps them.
            theta = std::atan2(0.5 * std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), d);
            double A[9];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) A[3 * i + j] = (0.5 * (R[3 * i + j] + R[3 * j + i]) - (i == j ? d : 0.0)) / (1.0 - d);
            // A is a a^T, whose column c is the axis times its own component c. The largest
            // diagonal element is at least 1/3, so the column's length stays well away from zero.
            int c = 0;
            if (A[4] > A[0]) c = 1;
            if (A[8] > A[4 * c]) c = 2;
            double axis[3] = {A[c], A[3 + c], A[6 + c]};
            const double len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
            // The column fixes the axis only up to sign, and v points along the true one. At an
            // exact half turn v is zero and either sign describes the same rotation.
            const double sign = (axis[0] * v[0] + axis[1] * v[1] + axis[2] * v[2]) < 0.0 ? -1.0 : 1.0;
            for (int k = 0; k < 3; ++k) omega[k] = sign * theta * axis[k] / len;
        }
    }
    double W[9], V[9], A, B, C;
    skew(omega, W);
    v_coefficients(S->scale, sigma, theta, small, A, B, C);
    v_matrix(W, A, B, C, V);
    double upsilon[3] = {0, 0, 0};
    // The translation is V times the tangent part, so the inverse recovers it. A singular V yields
    // NaN, because zeros would pass for a perfect match.
    if (matrix_invert(V, 3, nullptr, nullptr)) mulv(V, S->t, upsilon);
    else for (int k = 0; k < 3; ++k) upsilon[k] = NAN;
    for (int k = 0; k < 3; ++k) {
        tangent[k] = omega[k];
        tangent[3 + k] = upsilon[k];
    }
    tangent[6] = sigma;
}

// Turns a tangent vector, in the order sim3_log writes, into a similarity of its own; out is only
// written, and composing it with a pose is left to the caller.
void sim3_update(sim3_t *out, const double *tangent)
{
    const double omega[3] = {tangent[0], tangent[1], tangent[2]};
    const double upsilon[3] = {tangent[3], tangent[4], tangent[5]};
    const double sigma = tangent[6];
    const double theta = std::sqrt(omega[0] * omega[0] + omega[1] * omega[1] + omega[2] * omega[2]);
    double W[9], W2[9];
    skew(omega, W);
    mul33(W, W, W2);
    const bool small = theta < kEps;
    sim3_t r;
    if (small) {
        // The series stops after the second order; below 1e-5 rad the next term, theta^3 / 6, is
        // under 2e-16.
        for (int k = 0; k < 9; ++k) r.R[k] = ((k % 4 == 0) ? 1.0 : 0.0) + W[k] + 0.5 * W2[k];
    } else {
        const double a = std::sin(theta) / theta, b = (1.0 - std::cos(theta)) / (theta * theta);
        for (int k = 0; k < 9; ++k) r.R[k] = ((k % 4 == 0) ? 1.0 : 0.0) + a * W[k] + b * W2[k];
    }
    double A, B, C, V[9];
    v_coefficients(std::exp(sigma), sigma, theta, small, A, B, C);
    v_matrix(W, A, B, C, V);
    mulv(V, upsilon, r.t);
    // The result has scale 1 whatever sigma is; sigma acts only on the translation, through V.
    r.scale = 1.0;
    *out = r;
}

void sim3_to_quat_vector(const sim3_t *S, double *qv)
{
    double q[4];
    quaternion_from_rotation(S->R, q);
    double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // q and -q are the same rotation. Forcing the real part to be non-negative makes the three
    // stored components sufficient, since sim3_from_quat_vector takes the positive root for w. The
    // scale is not stored.
    if (q[3] < 0.0) n = -n;
    for (int k = 0; k < 3; ++k) {
        qv[k] = S->t[k];
        qv[3 + k] = q[k] / n;
    }
}

void sim3_from_quat_vector(sim3_t *out, const double *qv)
{
    const double x = qv[3], y = qv[4], z = qv[5];
    const double d = 1.0 - (x * x + y * y + z * z);
    sim3_t r;
    r.scale = 1.0;
    // A vector part of length 1 or more leaves no positive real part, and the rotation becomes the
    // identity while the translation is still taken. A valid case: (0, 0, 0.6) gives d = 0.64 and
    // w = 0.8.
    if (d <= 0.0)
        identity(r.R);
    else
        rotation_from_quaternion(std::sqrt(d), x, y, z, r.R);
    for (int k = 0; k < 3; ++k) r.t[k] = qv[k];
    *out = r;
}

void sim3_approximate_nearest_rotation(double *R)
{
    double RtR[9], E[9];
    mul33t(R, R, RtR);
    for (int k = 0; k < 9; ++k) RtR[k] -= (k % 4 == 0) ? 1.0 : 0.0;
    mul33(R, RtR, E);
    for (int k = 0; k < 9; ++k) R[k] -= 0.5 * E[k];
}

// Refines S by Gauss-Newton, so S must come in holding a starting estimate. Three points give nine
// equations for the seven unknowns, two would give only six. On a return of 0, S is unchanged.
int sim3_optimize_lsq(int n, const double *source, const double *target, sim3_t *S)
{
    if (n < 3 || !source || !target || !S) return 0;
    double phi, omega, kapa;
    rotation_angles(S->R, &phi, &omega, &kapa);
    // The unknown is the root of the scale, so the scale k * k cannot turn negative; this is why
    // the last column of the design row is 2 k R p.
    double k = std::sqrt(S->scale);
    double t[3] = {S->t[0], S->t[1], S->t[2]};
    std::vector<double> weight(size_t(n), 1.0), rlen(size_t(n), 0.0);
    double prev_m = 0.0;

    // Weights depend on K, a point's residual relative to the rms m. Between 1.5 and 2.5 the cuts
    // accumulate: K = 2 twice running gives 0.75, then 0.5625. A point cut to zero returns only
    // when K falls to 1.5 or less. The result tells whether all weights are one.
    auto reweight = [&](double m) {
        bool all_one = true;
        for (int i = 0; i < n; ++i) {
            const double K = rlen[i] / m;
            if (K > 2.5)
                weight[i] = 0.0;
            else if (K > 1.5)
                weight[i] *= 1.5 / K;
            else
                weight[i] = 1.0;
            if (weight[i] != 1.0) all_one = false;
        }
        return all_one;
    };

    for (int it = 0; it < 50; ++it) {
        double R[9], dRp[9], dRo[9], dRk[9];
        direction_cos(phi, omega, kapa, R);
        varelto::geometry::rotation_derivatives(phi, omega, kapa, dRp, dRo, dRk);
        // N holds one triangle of the symmetric 7 x 7 normal matrix, 7 * 8 / 2 = 28 elements.
        double N[28] = {0}, U[7] = {0};
        double sum_wr2 = 0.0, sum_w = 0.0;
        const double k2 = k * k;
        for (int i = 0; i < n; ++i) {
            const double *p = source + 3 * i;
            const double *q = target + 3 * i;
            double Rp[3], Pp[3], Po[3], Pk[3];
            mulv(R, p, Rp);
            mulv(dRp, p, Pp);
            mulv(dRo, p, Po);
            mulv(dRk, p, Pk);
            double r2 = 0.0;
            for (int axis = 0; axis < 3; ++axis) {
                double row[7] = {k2 * Pp[axis], k2 * Po[axis], k2 * Pk[axis], 0, 0, 0, 2.0 * k * Rp[axis]};
                row[3 + axis] = 1.0;
                const double l = q[axis] - k2 * Rp[axis] - t[axis];
                pnrml(row, 7, l, N, U, weight[i]);
                r2 += l * l;
            }
            // The length is stored unweighted, so that a point with weight zero is still judged by
            // the next reweighting.
            rlen[i] = std::sqrt(r2);
            sum_wr2 += weight[i] * r2;
            sum_w += weight[i];
        }
        double x[7];
        const int solved = solve_lsq(N, U, x, 7, 7, nullptr);
        // This rms belongs to the parameters before the step x is added. If all weights are zero
        // it is 0 / 0, which the finiteness test below turns into a refusal.
        const double m = std::sqrt(sum_wr2 / sum_w);
        if (!solved || !std::isfinite(m)) return 0;
        for (double v : x)
            if (!std::isfinite(v)) return 0;

        phi = wrap_angle(phi + x[0]);
        omega = wrap_angle(omega + x[1]);
        kapa = wrap_angle(kapa + x[2]);
        for (int a = 0; a < 3; ++a) t[a] += x[3 + a];
        k += x[6];

        // An all but perfect fit ends here, which also keeps reweight from dividing by a vanishing
        // m.
        if (m < 1e-6) break;
        const bool converged = std::fabs(x[0]) < 1e-12 && std::fabs(x[1]) < 1e-12 && std::fabs(x[2]) < 1e-12 &&
                               std::fabs(x[4]) < 1e-12 && std::fabs(x[5]) < 1e-12 && std::fabs(x[6]) < 1e-12;
        // Settled parameters end the loop only if the new weights are all one; otherwise the fit
        // goes on with the changed weights.
        if (converged) {
            if (reweight(m)) break;
        } else if ((it >= 1 && !(m < prev_m)) || it + 1 > 25) {
            reweight(m);
        }
        prev_m = m;
    }
    // S is written only here, after the loop. Using up all 50 rounds also counts as success.
    direction_cos(phi, omega, kapa, S->R);
    S->scale = k * k;
    for (int a = 0; a < 3; ++a) S->t[a] = t[a];
    return 1;
}

// The error is the translation of E followed by the vector part of its quaternion. JX and JY are 6
// x 6, row by row, for increments multiplied on the right of X and Y; columns 0..2 are the
// increment's translation, 3..5 its quaternion vector part.
void sim3_error_function(const sim3_t *X, const sim3_t *Y, const sim3_t *Z, double *JX, double *JY, double *error)
{
    sim3_t Xi, Zi, W, E;
    sim3_reverse(X, &Xi);
    sim3_reverse(Z, &Zi);
    sim3_multiply(&Xi, Y, &W);  // W = X^-1 Y
    sim3_multiply(&Zi, &W, &E); // E = Z^-1 W
    sim3_to_quat_vector(&E, error);

    // d q / d (elements of E.R^T): pass E.R column by column.
    const double *RE = E.R;
    double dq[27];
    compute_dq_dR(dq, RE[0], RE[3], RE[6], RE[1], RE[4], RE[7], RE[2], RE[5], RE[8]);
    // Chain rule from a change of E.R to the quaternion's vector part.
    auto dq_along = [&](const double *dR, double *col3) {
        // dq refers to the transposed matrix, so dR is read with row and column exchanged.
        for (int i = 0; i < 3; ++i) {
            double s = 0.0;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) s += dq[9 * i + 3 * r + c] * dR[3 * c + r];
            col3[i] = s;
        }
    };

    // Generators of rotations about x, y, z; a unit quaternion of small vector
    // part dq has R = I + 2 [dq]x to first order.
    double G[3][9];
    for (int a = 0; a < 3; ++a) {
        const double e[3] = {a == 0 ? 1.0 : 0.0, a == 1 ? 1.0 : 0.0, a == 2 ? 1.0 : 0.0};
        skew(e, G[a]);
    }

    // Blocks not filled below stay zero: a translation increment never turns E, and a rotation
    // increment of Y does not move E's translation.
    for (int k = 0; k < 36; ++k) {
        JX[k] = 0.0;
        JY[k] = 0.0;
    }
    // Y D: E' = E D, so t' = sE RE dt + tE and R' = RE RD.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) JY[6 * r + c] = E.scale * RE[3 * r + c];
    for (int a = 0; a < 3; ++a) {
        double dR[9], col[3];
        mul33(RE, G[a], dR);
        for (double &v : dR) v *= 2.0;
        dq_along(dR, col);
        for (int i = 0; i < 3; ++i) JY[6 * (3 + i) + 3 + a] = col[i];
    }
    // X D: E' = Z^-1 D^-1 W, so t' = (1/sZ) RZ^T RD^T (tW - dt) + t(Z^-1) and
    // R' = RZ^T RD^T RW.
    const double inv_sz = 1.0 / Z->scale;
    // The increment of X enters inverted, hence the minus sign here and the factor -2 in the
    // rotation columns, where RD^T is I - 2 [dq]x to first order. Zi.R already is RZ^T.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) JX[6 * r + c] = -inv_sz * Zi.R[3 * r + c];
    for (int a = 0; a < 3; ++a) {
        double GtW[3], dt[3], T[9], dR[9], col[3];
        mulv(G[a], W.t, GtW);
        mulv(Zi.R, GtW, dt);
        for (int r = 0; r < 3; ++r) JX[6 * r + 3 + a] = -2.0 * inv_sz * dt[r];
        mul33(Zi.R, G[a], T);
        mul33(T, W.R, dR);
        for (double &v : dR) v *= -2.0;
        dq_along(dR, col);
        for (int i = 0; i < 3; ++i) JX[6 * (3 + i) + 3 + a] = col[i];
    }
}

}  // extern "C"
