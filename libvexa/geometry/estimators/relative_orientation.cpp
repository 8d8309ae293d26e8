// Iterative relative orientation of a photo pair from its correspondences
// (normalised coplanarity residuals): a Levenberg-Marquardt solver over the
// baseline's elevation and azimuth and the second photo's angles, a
// Gauss-Newton solver with a quaternion rotation, the chaining of a relative
// orientation onto the first photo's exterior orientation, and epipolar
// lines in pixel coordinates.
#include <cmath>
#include <cstdint>

#include "geometry/camera_frames.h"
#include "geometry/rotation.h"
#include "geometry/pose_graph/similarity.h"
#include "vexa/geometry.h"
#include "vexamath.h"

using namespace varelto::geometry;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxIterations = 50;
// Row 0 of the packed triangle takes indices 0 to 4, so the diagonal of row 1 sits at 5; later
// rows shrink by one.
constexpr int kDiagonal[5] = {0, 5, 9, 12, 14};  // packed 5 x 5

// Working arrays of one call from the guarded heap.
class Workspace {
public:
    // Nine doubles per correspondence: 3 + 3 + 1 + 1 + 1 for the five arrays. A failed allocation
    // shows through ok(), which has to be tested before a pointer is used.
    explicit Workspace(int n)
        : block_(static_cast<double *>(safe_malloc(uint64_t(n) * 9 * sizeof(double)))), n_(n)
    {
    }
    ~Workspace() { safe_free(block_); }
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;
    bool ok() const { return block_ != nullptr; }
    double *u1() { return block_; }                    // 3n
    double *u2() { return block_ + 3 * size_t(n_); }    // 3n
    double *w() { return block_ + 6 * size_t(n_); }     // n
    double *F() { return block_ + 7 * size_t(n_); }     // n
    double *Ft() { return block_ + 8 * size_t(n_); }    // n

private:
    double *block_;
    int n_;
};

// Image vectors (x, y, -f) in pixel units of every correspondence.
void image_vectors(const cam_param_t &cam, int n, const xpt_t *obs, double *out)
{
    const Focal f = focal_of(cam);
    const double fm = (f.fx + f.fy) / 2.0;
    for (int i = 0; i < n; ++i) {
        xpt_t p{};
        inner_orientation(&cam, &obs[i], &p, 2);
        out[3 * i] = p.u, out[3 * i + 1] = p.v, out[3 * i + 2] = -fm;
    }
}

// r must not overlap a or b, because r[0] is written before a[0] and b[0] are read for the other
// components.
inline void cross(const double *a, const double *b, double *r)
{
    r[0] = a[1] * b[2] - a[2] * b[1];
    r[1] = a[2] * b[0] - a[0] * b[2];
    r[2] = a[0] * b[1] - a[1] * b[0];
}
inline double dot(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Two angles give a vector of length one, so the scale, which coplanarity cannot determine, stays
// out of the unknowns.
inline void unit_baseline(double e, double a, double *b)
{
    b[0] = std::cos(e) * std::cos(a), b[1] = std::cos(e) * std::sin(a), b[2] = std::sin(e);
}

void baseline_angles(const exori_t &ro, double &e, double &a)
{
    double len = std::sqrt(ro.xs * ro.xs + ro.ys * ro.ys + ro.zs * ro.zs);
    // With len = 1 a zero baseline yields e = 0 and a = 0, a start along the x axis, instead of
    // dividing zero by zero.
    if (!(len > 0.0)) len = 1.0;
    e = std::asin(ro.zs / len);
    a = std::atan2(ro.ys, ro.xs);
}

inline double wrap_pi(double a)
{
    while (a > kPi) a -= 2.0 * kPi;
    while (a < -kPi) a += 2.0 * kPi;
    return a;
}

// Parameters of the angle solver: elevation, azimuth, phi, omega, kapa.
struct AngleParams {
    double p[5];
};

// Residuals F_i at the parameters; returns sum w F^2 and sum w.
double angle_residuals(const AngleParams &x, int n, const double *u1, const double *u2, const double *w,
                       double *F, double *wsum)
{
    double b[3], R[9];
    unit_baseline(x.p[0], x.p[1], b);
    direction_cos(x.p[2], x.p[3], x.p[4], R);
    double C = 0.0, W = 0.0;
    for (int i = 0; i < n; ++i) {
        double v[3], m[3];
        matrix_product331(R, u2 + 3 * i, v);
        // m is the normal of the plane through both rays. With a correct orientation the baseline
        // lies in that plane, so b . m / |m| is the sine of the angle by which it leaves it.
        cross(u1 + 3 * i, v, m);
        F[i] = dot(b, m) / std::sqrt(dot(m, m));
        C += w[i] * F[i] * F[i];
        W += w[i];
    }
    if (wsum) *wsum = W;
    return C;
}

// Builds the weighted normal equations N dx = U of one step. The length of m is treated as
// constant in the derivatives; the neglected term is proportional to F and fades as the residuals
// shrink.
void angle_normals(const AngleParams &x, int n, const double *u1, const double *u2, const double *w, double *N,
                   double *U)
{
    for (int k = 0; k < 15; ++k) N[k] = 0.0;
    for (int k = 0; k < 5; ++k) U[k] = 0.0;
    const double e = x.p[0], a = x.p[1];
    double b[3], R[9], dP[9], dO[9], dK[9];
    unit_baseline(e, a, b);
    direction_cos(x.p[2], x.p[3], x.p[4], R);
    rotation_derivatives(x.p[2], x.p[3], x.p[4], dP, dO, dK);
    const double de[3] = {-std::sin(e) * std::cos(a), -std::sin(e) * std::sin(a), std::cos(e)};
    const double da[3] = {-std::cos(e) * std::sin(a), std::cos(e) * std::cos(a), 0.0};
    for (int i = 0; i < n; ++i) {
        const double *p1 = u1 + 3 * i, *p2 = u2 + 3 * i;
        double v[3], m[3], bu[3], t[3];
        matrix_product331(R, p2, v);
        cross(p1, v, m);
        const double len = std::sqrt(dot(m, m));
        const double F = dot(b, m) / len;
        // The rotation parameters act on p2 alone, so b . (p1 x t) can be written as (b x p1) . t,
        // and bu serves the three rotation derivatives.
        cross(b, p1, bu);
        double row[5];
        row[0] = dot(de, m) / len;
        row[1] = dot(da, m) / len;
        matrix_product331(dP, p2, t);
        row[2] = dot(bu, t) / len;
        matrix_product331(dO, p2, t);
        row[3] = dot(bu, t) / len;
        matrix_product331(dK, p2, t);
        row[4] = dot(bu, t) / len;
        // The residual enters negated, so the solution is the correction to add to the parameters.
        pnrml(row, 5, -F, N, U, w[i]);
    }
}

// Down-weights correspondences beyond 2.5 sigma; true when a weight changed.
bool reweight(int n, const double *F, double sigma, double *w)
{
    bool changed = false;
    for (int i = 0; i < n; ++i) {
        const double r = std::fabs(F[i]) / sigma;
        if (r > 2.5) {
            // The formula gives 1 at 2.5 sigma, so the weight falls without a jump: 5 sigma gets 1
            // / exp(1) = 0.37, 10 sigma 1 / exp(3) = 0.05.
            const double nw = 1.0 / std::exp(std::fabs(F[i]) / (2.5 * sigma) - 1.0);
            if (nw != w[i]) changed = true;
            w[i] = nw;
        }
    }
    return changed;
}

void write_baseline(exori_t *ro, double e, double a)
{
    double b[3];
    unit_baseline(e, a, b);
    ro->xs = b[0], ro->ys = b[1], ro->zs = b[2];
}

}  // namespace

extern "C" {

// ro carries the start values in and the result out, with a baseline of length one. Returns -1 for
// fewer than six pairs and 0 without memory, both before ro is written; otherwise 1, also when the
// damping gives up or the passes run out.
int relative_orientation(const cam_param_t *cam1, const cam_param_t *cam2, exori_t *ro, int n, const xpt_t *obs1,
                         const xpt_t *obs2, double *sigma)
{
    if (n < 6) return -1;
    Workspace ws(n);
    if (!ws.ok()) return 0;
    double *u1 = ws.u1(), *u2 = ws.u2(), *w = ws.w(), *F = ws.F(), *Ft = ws.Ft();
    image_vectors(*cam1, n, obs1, u1);
    image_vectors(*cam2, n, obs2, u2);
    for (int i = 0; i < n; ++i) w[i] = 1.0;

    AngleParams x{};
    baseline_angles(*ro, x.p[0], x.p[1]);
    x.p[2] = ro->phi, x.p[3] = ro->omega, x.p[4] = ro->kapa;

    double N[15], U[5], mu = 0.0, wsum = 0.0;
    double C = angle_residuals(x, n, u1, u2, w, F, &wsum);
    double sig = std::sqrt(C / wsum);
    bool gave_up = false;
    for (int iter = 0; iter < kMaxIterations && !gave_up; ++iter) {
        angle_normals(x, n, u1, u2, w, N, U);
        if (iter == 0) {
            double dmax = 0.0;
            for (int k : kDiagonal) dmax = std::fmax(dmax, N[k]);
            mu = 0.001 * dmax;
        }
        int64_t nu = 2;
        bool accepted = false;
        double dx[5] = {};
        // x and N stay fixed in this loop. A rejected step is solved again with a larger mu, which
        // shortens it and turns it towards steepest descent.
        while (!accepted) {
            double Nd[15];
            for (int k = 0; k < 15; ++k) Nd[k] = N[k];
            for (int k : kDiagonal) Nd[k] += mu;
            solve_lsq(Nd, U, dx, 5, 5, nullptr);
            AngleParams trial = x;
            for (int k = 0; k < 5; ++k) trial.p[k] += dx[k];
            double tw = 0.0;
            const double Ct = angle_residuals(trial, n, u1, u2, w, Ft, &tw);
            sig = std::sqrt(Ct / tw);
            double P = 0.0;
            // P is the fall in cost that the linearised residuals predict for dx; rho compares the
            // real fall with it.
            for (int k = 0; k < 5; ++k) P += dx[k] * (mu * dx[k] + U[k]);
            if (C - Ct > 0.0 && P > 0.0) {
                const double rho = (C - Ct) / P;
                // A prediction that came true, rho = 1, cuts mu to a third; rho = 0.5 leaves it as
                // it is, and rho near 0 almost doubles it.
                const double f = 1.0 - std::pow(2.0 * rho - 1.0, 3.0);
                mu *= std::fmax(1.0 / 3.0, f);
                C = Ct;
                for (int i = 0; i < n; ++i) F[i] = Ft[i];
                x = trial;
                // These four angles repeat after a full turn, so the cost and residuals just taken
                // from the trial still hold.
                for (int k = 1; k < 5; ++k) x.p[k] = wrap_pi(x.p[k]);
                while (x.p[0] > kPi / 2.0) x.p[0] -= kPi;
                while (x.p[0] < -kPi / 2.0) x.p[0] += kPi;
                accepted = true;
            } else {
                // The factors are 2, 4, 8 and so on. nu passes INT32_MAX at the 30th rejection in
                // a row, which ends the solver with the last accepted parameters.
                mu *= double(nu);
                nu *= 2;
                if (nu > INT32_MAX) {
                    gave_up = true;
                    break;
                }
            }
        }
        if (gave_up) break;

        bool converged = true;
        for (double d : dx) converged = converged && std::fabs(d) <= 1e-12;
        // Weights change once the fit has settled with the present ones, or in any pass after iter
        // 25. Reweighting at the start would mistake errors of the start values for outliers.
        if ((converged && sig > 0.001) || iter > 25) {
            if (reweight(n, F, sig, w)) {
                converged = false;
                // The cost that later steps must lower is the re-weighted one.
                C = angle_residuals(x, n, u1, u2, w, F, &wsum);
            }
        }
        if (sig < 0.001 || converged) break;
    }
    write_baseline(ro, x.p[0], x.p[1]);
    ro->phi = x.p[2], ro->omega = x.p[3], ro->kapa = x.p[4];
    if (sigma) *sigma = sig;
    return 1;
}

// The same fit without damping, with the rotation held as a quaternion so that no angle
// derivatives are needed. Returns the number of passes, 1 to 50, or -1 and 0 as in
// relative_orientation.
int relative_orientation4(const cam_param_t *cam1, const cam_param_t *cam2, exori_t *ro, int n, const xpt_t *obs1,
                          const xpt_t *obs2, double *sigma)
{
    if (n < 6) return -1;
    Workspace ws(n);
    if (!ws.ok()) return 0;
    double *u1 = ws.u1(), *u2 = ws.u2(), *w = ws.w(), *F = ws.F();
    image_vectors(*cam1, n, obs1, u1);
    image_vectors(*cam2, n, obs2, u2);
    for (int i = 0; i < n; ++i) w[i] = 1.0;

    double e, a;
    baseline_angles(*ro, e, a);
    // q is the unit quaternion (w, x, y, z) of R^T.
    double R[9], Rt[9], qxyzw[4];
    direction_cos(ro->phi, ro->omega, ro->kapa, R);
    matrix_transpose(R, Rt, 3, 3);
    quaternion_from_rotation(Rt, qxyzw);
    double q[4] = {qxyzw[3], qxyzw[0], qxyzw[1], qxyzw[2]};

    double sig = 0.0, prev = 0.0;
    int iter = 0;
    while (iter < kMaxIterations) {
        double M[9], Rv[9], b[3];
        rotation_from_quaternion(q[0], q[1], q[2], q[3], M);
        matrix_transpose(M, Rv, 3, 3);
        unit_baseline(e, a, b);
        const double de[3] = {-std::sin(e) * std::cos(a), -std::sin(e) * std::sin(a), std::cos(e)};
        const double da[3] = {-std::cos(e) * std::sin(a), std::cos(e) * std::cos(a), 0.0};
        double N[15] = {}, U[5] = {}, vv = 0.0;
        for (int i = 0; i < n; ++i) {
            const double *p1 = u1 + 3 * i;
            double v[3], m[3], bu[3], g[3];
            matrix_product331(Rv, u2 + 3 * i, v);
            cross(p1, v, m);
            const double len = std::sqrt(dot(m, m));
            F[i] = dot(b, m) / len;
            cross(b, p1, bu);
            // A small rotation t changes v by v x t, and bu . (v x t) equals (bu x v) . t, so g
            // holds the three rotation entries of the row.
            cross(bu, v, g);
            const double row[5] = {dot(de, m) / len, dot(da, m) / len, g[0] / len, g[1] / len, g[2] / len};
            pnrml(row, 5, -F[i], N, U, w[i]);
            vv += w[i] * F[i] * F[i];
        }
        double dx[5];
        solve_lsq(N, U, dx, 5, 5, nullptr);
        e += dx[0];
        a += dx[1];
        const double t1 = dx[2], t2 = dx[3], t3 = dx[4];
        // First-order product of q with (1, t / 2). The small rotation stands on the right because
        // q belongs to R^T; order and signs must match the row entries above.
        const double qw = q[0] - (t1 * q[1] + t2 * q[2] + t3 * q[3]) / 2.0;
        const double qx = q[1] + (t1 * q[0] - t2 * q[3] + t3 * q[2]) / 2.0;
        const double qy = q[2] + (t1 * q[3] + t2 * q[0] - t3 * q[1]) / 2.0;
        const double qz = q[3] + (-t1 * q[2] + t2 * q[1] + t3 * q[0]) / 2.0;
        const double ql = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
        q[0] = qw / ql, q[1] = qx / ql, q[2] = qy / ql, q[3] = qz / ql;
        // vv was summed before dx was applied, so sig describes the pose at the start of this
        // pass. It divides by n, not by the sum of weights as relative_orientation does.
        sig = std::sqrt(vv / n);
        ++iter;
        if (sig < 1e-6) break;
        bool converged = true;
        for (double d : dx) converged = converged && std::fabs(d) < 1e-12;
        bool changed = false;
        // iter has already been incremented, so iter - 1 is the index of this pass. Without
        // convergence, reweighting waits for index 26 and a sigma that no longer falls.
        if (converged || (iter - 1 > 25 && sig >= prev)) changed = reweight(n, F, sig, w);
        if (iter > 1 && converged && !changed && std::fabs(sig - prev) < 1e-12) break;
        prev = sig;
    }
    double M[9];
    rotation_from_quaternion(q[0], q[1], q[2], q[3], M);
    write_baseline(ro, e, a);
    ro->phi = std::atan2(-M[6], M[8]);
    ro->omega = std::asin(-M[7]);
    ro->kapa = std::atan2(M[1], M[4]);
    if (sigma) *sigma = sig;
    return iter;
}

// length supplies the scale a relative orientation lacks: a baseline (1, 0, 0) with length 10
// becomes a shift of (10, 0, 0) in the frame of prev, which Rp turns into the ground frame.
int sequent_orientation(const exori_t *prev, const exori_t *ro, exori_t *out, double length)
{
    if (!prev) return 0;
    const double len = std::sqrt(ro->xs * ro->xs + ro->ys * ro->ys + ro->zs * ro->zs);
    const double b[3] = {ro->xs * length / len, ro->ys * length / len, ro->zs * length / len};
    double Rp[9], Rr[9], R[9], d[3];
    direction_cos(prev->phi, prev->omega, prev->kapa, Rp);
    direction_cos(ro->phi, ro->omega, ro->kapa, Rr);
    matrix_mult(Rp, b, d, 3, 3, 1);
    matrix_mult(Rp, Rr, R, 3, 3, 3);
    // Both rotations are already in local matrices and each coordinate is read before it is
    // overwritten, so out may be the same object as prev or ro.
    out->xs = prev->xs + d[0], out->ys = prev->ys + d[1], out->zs = prev->zs + d[2];
    rotation_angles(R, &out->phi, &out->omega, &out->kapa);
    return 1;
}

// Gives the line through uv and the image of point, as coefficients of u, v and 1. The plane
// through the projection centre, the ray of uv and point cuts the photo in it.
void calepipolar_left(const exori_t *ext, const double *point, const cam_param_t *cam, double spare,
                      const double *uv, double *line)
{
    (void)spare;
    xpt_t in{}, p{};
    in.u = uv[0], in.v = uv[1];
    inner_orientation(cam, &in, &p, 2);
    const Focal f = focal_of(*cam);
    const double fm = (f.fx + f.fy) / 2.0;
    const double u1[3] = {p.u, p.v, -fm};
    double R[9], Rt[9], d[3];
    direction_cos(ext->phi, ext->omega, ext->kapa, R);
    matrix_transpose(R, Rt, 3, 3);
    const double diff[3] = {point[0] - ext->xs, point[1] - ext->ys, point[2] - ext->zs};
    matrix_product331(Rt, diff, d);
    double m[3];
    cross(u1, d, m);
    const double W = double(cam->width / 2), H = double(cam->height / 2);
    // An image vector (x, y, -fm) lies in the plane when its product with m is zero. Inserting x =
    // u - (W + cx) and y = (H - cy) - v, then negating, gives these coefficients; v runs against
    // y, hence the opposite signs.
    line[0] = -m[0];
    line[1] = m[1];
    line[2] = m[0] * (W + cam->cx) - m[1] * (H - cam->cy) + fm * m[2];
}

// Gives the line in the second photo on which the match of uv must lie. No depth is needed: the
// first centre and a point one ray vector further fix the epipolar plane.
void calepipolar_right(const exori_t *ext1, const exori_t *ext2, const cam_param_t *cam1, const cam_param_t *cam2,
                       const double *uv, double *line)
{
    xpt_t in{}, p{};
    in.u = uv[0], in.v = uv[1];
    inner_orientation(cam1, &in, &p, 2);
    const Focal f1 = focal_of(*cam1), f2 = focal_of(*cam2);
    const double fm1 = (f1.fx + f1.fy) / 2.0, fm2 = (f2.fx + f2.fy) / 2.0;
    const double u1[3] = {p.u, p.v, -fm1};
    double R1[9], R2[9], R2t[9], r[3];
    direction_cos(ext1->phi, ext1->omega, ext1->kapa, R1);
    direction_cos(ext2->phi, ext2->omega, ext2->kapa, R2);
    matrix_transpose(R2, R2t, 3, 3);
    matrix_product331(R1, u1, r);
    const double s[3] = {ext1->xs - ext2->xs, ext1->ys - ext2->ys, ext1->zs - ext2->zs};
    const double s1[3] = {s[0] + r[0], s[1] + r[1], s[2] + r[2]};
    double d0[3], d1[3], m[3];
    matrix_product331(R2t, s, d0);
    matrix_product331(R2t, s1, d1);
    cross(d0, d1, m);
    const double W = double(cam2->width / 2), H = double(cam2->height / 2);
    // Same substitution as in calepipolar_left, without the negation. The line is not normalised,
    // so pixel distances need a division by hypot(line[0], line[1]).
    line[0] = m[0];
    line[1] = -m[1];
    line[2] = -m[0] * (W + cam2->cx) + m[1] * (H - cam2->cy) - fm2 * m[2];
}

}  // extern "C"
