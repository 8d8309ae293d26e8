// Perspective-three-point solvers: every camera pose that sees three known
// object points along three given bearings. Both solvers reduce the problem to
// one quartic, solve it in closed form, polish each root with two Newton steps
// and build one pose per usable root. Fixed-size stack data only: the robust
// resection calls them thousands of times per photo.
#include <cmath>
#include <complex>
#include <cstdio>

#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

// Two Newton steps x <- x - P(x) / P'(x) on each of the four roots.
void polish_roots(const double *f, double *roots)
{
    // The factors run from the highest power down. The real part of a complex root is not a zero
    // of P, and these steps move it without making it one, so a pose built from it need not fit
    // the bearings.
    for (int i = 0; i < 4; ++i) {
        double x = roots[i];
        for (int step = 0; step < 2; ++step) {
            const double p = (((f[0] * x + f[1]) * x + f[2]) * x + f[3]) * x + f[4];
            const double dp = ((4.0 * f[0] * x + 3.0 * f[1]) * x + 2.0 * f[2]) * x + f[3];
            x -= p / dp;
        }
        roots[i] = x;
    }
}

// Row-major 3 x 3 matrix with the three given rows.
void rows_to_matrix(const double *r0, const double *r1, const double *r2, double *M)
{
    for (int k = 0; k < 3; ++k) {
        M[k] = r0[k];
        M[3 + k] = r1[k];
        M[6 + k] = r2[k];
    }
}

// The camera-side frame of the Kneip parameterisation (rows f1, e2, e3 with
// e3 along f1 x f2) and the third bearing expressed in it.
void camera_frame(const double *f1, const double *f2, const double *f3, double *T, double *f3t)
{
    // f1 and f2 must be unit vectors and not parallel. In this frame f1 becomes (1, 0, 0) and f2
    // has no third component, so the sign of f3t[2] tells on which side of their plane f3 lies.
    double e2[3], e3[3];
    vector_cross(f1, f2, e3);
    vector_normalize(e3);
    vector_cross(e3, f1, e2);
    rows_to_matrix(f1, e2, e3, T);
    matrix_product331(T, f3, f3t);
}

// R is row-major and turns camera directions into object space; C is the projection centre in
// object space.
void write_solution(const double *C, const double *R, exori_t *out)
{
    out->xs = C[0];
    out->ys = C[1];
    out->zs = C[2];
    // phi = atan2(-R02, R22), omega = -asin(R12), kapa = atan2(R10, R11).
    rotation_angles(R, &out->phi, &out->omega, &out->kapa);
}

}  // namespace

extern "C" {

// Ferrari's closed form on the monic quartic; factors[0] must not be zero. For 1, -10, 35, -50,
// 24: d0 = 13, d1 = 70, p = -2.5, q = 0, Q = 3.5 + 0.866i, so S = 1, base = 2.5 and r1 = r2 = 0.5,
// which gives the roots 1, 2, 3, 4 in that order.
void solve_quartic(const double *factors, double *roots)
{
    using cd = std::complex<double>;
    const double a = factors[0];
    const double B = factors[1] / a, C = factors[2] / a, D = factors[3] / a, E = factors[4] / a;

    const double d0 = C * C - 3.0 * B * D + 12.0 * E;
    const double d1 = 2.0 * C * C * C - 9.0 * B * C * D + 27.0 * D * D + 27.0 * B * B * E - 72.0 * C * E;
    const double p = (8.0 * C - 3.0 * B * B) / 8.0;
    const double q = (B * B * B - 4.0 * B * C + 8.0 * D) / 8.0;

    // The square root has to be complex even when all roots are real: in the example above its
    // argument is 4900 - 8788 = -3888.
    const cd radicand = (cd(d1) + std::sqrt(cd(d1 * d1 - 4.0 * d0 * d0 * d0))) / 2.0;
    cd Q;
    // A negative real radicand goes to the other branch, where the principal cube root is complex:
    // -8 gives 1 + 1.732i, not -2.
    if (radicand.imag() == 0.0 && radicand.real() >= 0.0)
        Q = cd(std::cbrt(radicand.real()));
    else
        Q = std::pow(radicand, 1.0 / 3.0);  // principal cube root
    const cd S = 0.5 * std::sqrt(-(2.0 / 3.0) * p + (Q + d0 / Q) / 3.0);

    const cd base = -B / 4.0;
    const cd r1 = 0.5 * std::sqrt(-4.0 * S * S - 2.0 * p + q / S);
    const cd r2 = 0.5 * std::sqrt(-4.0 * S * S - 2.0 * p - q / S);
    // Imaginary parts are dropped without notice. x^4 + 1 gives -0.7071 twice and 0.7071 twice,
    // although it has no real root.
    roots[0] = (base - S - r1).real();
    roots[1] = (base - S + r1).real();
    roots[2] = (base + S - r2).real();
    roots[3] = (base + S + r2).real();
}

// Solves for the cosine of one angle, theta, and derives a second angle, alpha, and then the pose
// from each root. The caller provides room for four solutions. The arguments are working storage:
// the bearings come back normalised, and the first two points and bearings may come back
// exchanged.
int32_t pose_p3p_kneip(double *P1, double *P2, double *P3, double *f1, double *f2, double *f3,
                       exori_t *solutions)
{
    // Collinear object points have a whole family of poses.
    double d21[3], d31[3], cross[3];
    vector_sub(P2, P1, d21);
    vector_sub(P3, P1, d31);
    vector_cross(d21, d31, cross);
    // Coincident points give a zero cross product too, so they also end here, before the bearings
    // are changed. The limit is absolute and therefore depends on the object units.
    if (vector_norm2(cross) < 1e-10)
        return 0;
    vector_normalize(f1);
    vector_normalize(f2);
    vector_normalize(f3);

    // The parameterisation needs the third bearing on the negative side of
    // the f1-f2 plane; exchanging the first two correspondences gets it there.
    double T[9], f3t[3];
    camera_frame(f1, f2, f3, T, f3t);
    if (f3t[2] > 0.0) {
        // Points and bearings must be exchanged together to stay paired. This reverses f1 x f2 and
        // with it the sign of f3t[2], so the frame has to be rebuilt.
        vector_swap(P1, P2);
        vector_swap(f1, f2);
        camera_frame(f1, f2, f3, T, f3t);
    }

    // Object-side frame: x along P1 -> P2, z normal to the point plane.
    double w1[3], w2[3], w3[3], N[9], P3n[3];
    vector_sub(P2, P1, w1);
    const double d12 = vector_norm(w1);
    vector_normalize(w1);
    // d31 is taken again because P1 may have changed in the exchange above.
    vector_sub(P3, P1, d31);
    vector_cross(w1, d31, w3);
    vector_normalize(w3);
    vector_cross(w3, w1, w2);
    rows_to_matrix(w1, w2, w3, N);
    // P3n has a zero third component and a positive second one. For P1 = (0, 0, 0), P2 = (2, 0,
    // 0), P3 = (1, 3, 0) this gives d12 = 2, p1 = 1 and p2 = 3.
    matrix_product331(N, d31, P3n);

    const double phi1 = f3t[0] / f3t[2], phi2 = f3t[1] / f3t[2];
    const double p1 = P3n[0], p2 = P3n[1];

    const double cos_beta = vector_dot(f1, f2);
    // b is the cotangent of the angle between f1 and f2, with the sign of its cosine. At 60
    // degrees 1 / 0.75 - 1 = 0.3333, so b = 0.5774; at 120 degrees it is -0.5774.
    double b = 1.0 / (1.0 - cos_beta * cos_beta) - 1.0;
    b = cos_beta < 0.0 ? -std::sqrt(b) : std::sqrt(b);

    const double phi1_2 = phi1 * phi1, phi2_2 = phi2 * phi2;
    const double p1_2 = p1 * p1, p1_3 = p1_2 * p1, p1_4 = p1_3 * p1;
    const double p2_2 = p2 * p2, p2_3 = p2_2 * p2, p2_4 = p2_3 * p2;
    const double d12_2 = d12 * d12, b_2 = b * b;

    double f[5];
    // This equals -p2^4 (phi1^2 + phi2^2 + 1). Since p2 is positive, the quartic keeps its degree
    // and solve_quartic can divide by it.
    f[0] = -phi2_2 * p2_4 - p2_4 * phi1_2 - p2_4;
    f[1] = 2.0 * p2_3 * d12 * b + 2.0 * phi2_2 * p2_3 * d12 * b - 2.0 * phi2 * p2_3 * phi1 * d12;
    f[2] = -phi2_2 * p2_2 * p1_2 - phi2_2 * p2_2 * d12_2 * b_2 - phi2_2 * p2_2 * d12_2 + phi2_2 * p2_4 +
           p2_4 * phi1_2 + 2.0 * p1 * p2_2 * d12 + 2.0 * phi1 * phi2 * p1 * p2_2 * d12 * b -
           p2_2 * p1_2 * phi1_2 + 2.0 * p1 * p2_2 * phi2_2 * d12 - p2_2 * d12_2 * b_2 - 2.0 * p1_2 * p2_2;
    f[3] = 2.0 * p1_2 * p2 * d12 * b + 2.0 * phi2 * p2_3 * phi1 * d12 - 2.0 * phi2_2 * p2_3 * d12 * b -
           2.0 * p1 * p2 * d12_2 * b;
    f[4] = -2.0 * phi2 * p2_2 * phi1 * p1 * d12 * b + phi2_2 * p2_2 * d12_2 + 2.0 * p1_3 * d12 - p1_2 * d12_2 +
           phi2_2 * p2_2 * p1_2 - p1_4 - 2.0 * phi2_2 * p2_2 * p1 * d12 + p2_2 * phi1_2 * p1_2 +
           phi2_2 * p2_2 * d12_2 * b_2;

    double roots[4];
    solve_quartic(f, roots);
    polish_roots(f, roots);

    int32_t count = 0;
    for (int i = 0; i < 4; ++i) {
        const double cos_theta = roots[i];
        // Divisions by zero in the closed form or in the polishing can end as NaN or infinity;
        // such a root gives no pose.
        if (std::isnan(cos_theta) || std::isinf(cos_theta))
            continue;
        // A root outside [-1, 1] makes this NaN, yet the pose is still written and counted, so
        // callers must check that a solution is finite.
        const double sin_theta = std::sqrt(1.0 - cos_theta * cos_theta);
        const double cot_alpha =
            (-phi1 * p1 / phi2 - cos_theta * p2 + d12 * b) / (-phi1 * cos_theta * p2 / phi2 + p1 - d12);
        // Alpha lies between 0 and 180 degrees, so its sine is positive and the sign of the
        // cotangent goes to the cosine: cot = -0.75 gives sin = 0.8 and cos = -0.6.
        const double sin_alpha = std::sqrt(1.0 / (cot_alpha * cot_alpha + 1.0));
        double cos_alpha = std::sqrt(1.0 - sin_alpha * sin_alpha);
        if (cot_alpha < 0.0)
            cos_alpha = -cos_alpha;

        const double k = d12 * sin_alpha * (sin_alpha * b + cos_alpha);
        const double local[3] = {d12 * cos_alpha * (sin_alpha * b + cos_alpha), cos_theta * k, sin_theta * k};
        double offset[3], C[3];
        double Nt[9];
        // The rows of N are the object-side axes, so its transpose leads back to object space. The
        // rotation below chains T, Q transposed and N transposed in that order.
        matrix_transpose(N, Nt, 3, 3);
        matrix_product331(Nt, local, offset);
        vector_add(P1, offset, C);

        const double Q[9] = {-cos_alpha, -sin_alpha * cos_theta, -sin_alpha * sin_theta,
                             sin_alpha,  -cos_alpha * cos_theta, -cos_alpha * sin_theta,
                             0.0,        -sin_theta,             cos_theta};
        double Qt[9], NtQt[9], R[9];
        matrix_transpose(Q, Qt, 3, 3);
        matrix_mult(Nt, Qt, NtQt, 3, 3, 3);
        matrix_mult(NtQt, T, R, 3, 3, 3);
        write_solution(C, R, &solutions[count++]);
    }
    return count;
}

// Eliminates the other unknowns to leave a quartic in the cosine c. The bearings come back
// normalised, but the points keep their order. The caller provides room for four solutions, and
// each pose is also printed.
int32_t pose_p3p_ke(double *P1, double *P2, double *P3, double *f1, double *f2, double *f3, exori_t *solutions)
{
    constexpr double eps = 2.220446049250313e-16;  // 2^-52

    double u0[3];
    vector_sub(P1, P2, u0);
    const double nu0 = vector_norm(u0);
    if (nu0 < eps)
        return 0;
    double k1[3];
    vector_scale(u0, 1.0 / nu0, k1);
    vector_normalize(f1);
    vector_normalize(f2);
    vector_normalize(f3);

    double k3[3];
    vector_cross(f1, f2, k3);
    const double nk3 = vector_norm(k3);
    // nk3 is the sine of the angle between f1 and f2; for equal or opposite bearings k3 would have
    // no direction.
    if (nk3 < eps)
        return 0;
    vector_scale(k3, 1.0 / nk3, k3);

    double tz[3], m1[3], m2[3], u1[3];
    vector_cross(f1, k3, tz);
    vector_cross(f1, f3, m1);
    vector_cross(f2, f3, m2);
    vector_sub(P1, P3, u1);

    const double u1k1 = vector_dot(u1, k1);
    const double k3b3 = vector_dot(k3, f3);
    double f11 = k3b3;
    double f13 = vector_dot(k3, m1);
    // f15 needs the unscaled f11, so it must be computed before the scaling by delta below. The
    // same holds for f24 and f25 with f22 and f21.
    const double f15 = -u1k1 * f11;
    double nl[3];
    vector_cross(u1, k1, nl);
    // The distance of P3 from the line through P1 and P2; zero means collinear points.
    const double delta = vector_norm(nl);
    if (delta < eps)
        return 0;
    vector_scale(nl, 1.0 / delta, nl);
    f11 *= delta;
    f13 *= delta;

    // Equals (P2 - P3) . k1, because P1 - P2 is nu0 times k1.
    const double u2k1 = u1k1 - nu0;
    double f21 = vector_dot(tz, m2);
    double f22 = nk3 * k3b3;
    double f23 = vector_dot(k3, m2);
    const double f24 = u2k1 * f22;
    const double f25 = -u2k1 * f21;
    f21 *= delta;
    f22 *= delta;
    f23 *= delta;

    const double g1 = f13 * f22;
    const double g2 = f13 * f25 - f15 * f23;
    const double g3 = f11 * f23 - f13 * f21;
    const double g4 = -f13 * f24;
    const double g5 = f11 * f22;
    const double g6 = f11 * f25 - f15 * f21;
    const double g7 = -f15 * f24;

    double f[5];
    // These are the coefficients of (g5 c^2 + g6 c + g7)^2 - (1 - c^2) ((g1 c + g2)^2 + (g3 c +
    // g4)^2). At a root, c3 and s3 below therefore satisfy c3^2 + s3^2 = 1.
    f[0] = g5 * g5 + g1 * g1 + g3 * g3;
    f[1] = 2.0 * (g5 * g6 + g1 * g2 + g3 * g4);
    f[2] = g6 * g6 + 2.0 * g5 * g7 + g2 * g2 + g4 * g4 - g1 * g1 - g3 * g3;
    f[3] = 2.0 * (g6 * g7 - g1 * g2 - g3 * g4);
    f[4] = g7 * g7 - g2 * g2 - g4 * g4;

    double roots[4];
    solve_quartic(f, roots);
    polish_roots(f, roots);

    // Columns k1, nl, k1 x nl; rows f1, k3, tz.
    double k1nl[3];
    vector_cross(k1, nl, k1nl);
    const double Ck1nl[9] = {k1[0], nl[0], k1nl[0], k1[1], nl[1], k1nl[1], k1[2], nl[2], k1nl[2]};
    double Cb1k3tz[9];
    rows_to_matrix(f1, k3, tz, Cb1k3tz);
    double b3p[3];
    vector_scale(f3, delta / k3b3, b3p);

    int32_t count = 0;
    for (int i = 0; i < 4; ++i) {
        const double c = roots[i];
        if (std::fabs(c) > 1.0)
            continue;
        double s = std::sqrt(1.0 - c * c);
        // s takes the sign of k3b3 so that s * delta / k3b3, the distance to P3 along f3, is not
        // negative. The other sign would put P3 behind its bearing.
        if (!(k3b3 > 0.0))
            s = -s;
        const double n = s / ((g5 * c + g6) * c + g7);
        const double c3 = (g1 * c + g2) * n;
        const double s3 = (g3 * c + g4) * n;
        const double C13[9] = {c3, 0.0, -s3, s * s3, c, s * c3, c * s3, -s, c * c3};
        double tmp[9], R[9];
        matrix_mult(Ck1nl, C13, tmp, 3, 3, 3);
        matrix_mult(tmp, Cb1k3tz, R, 3, 3, 3);

        // Object point -> camera frame is X_c = R^T X + T; the centre is -R T.
        double Rt[9], RtP3[3], sb3p[3], Tc[3], RT[3], C[3];
        matrix_transpose(R, Rt, 3, 3);
        matrix_product331(Rt, P3, RtP3);
        vector_scale(b3p, s, sb3p);
        vector_sub(sb3p, RtP3, Tc);
        matrix_product331(R, Tc, RT);
        vector_scale(RT, -1.0, C);

        exori_t &out = solutions[count++];
        write_solution(C, R, &out);
        // The P3P test checks these two lines for each pose, including their exact format.
        std::printf("T:%f,%f,%f\n", out.xs, out.ys, out.zs);
        std::printf("R:%f,%f,%f\n", out.phi, out.omega, out.kapa);
    }
    return count;
}

}  // extern "C"
