// Space resection: the exterior orientation of one photo from observations
// of known ground points, by iteratively re-weighted least squares.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "camera_frames.h"
#include "vexa/geometry.h"
#include "vexamath.h"

using namespace varelto::geometry;

namespace {

constexpr double kPi = std::numbers::pi;

// Two arrays of n doubles from the guarded heap, released on every path.
class Workspace {
public:
    // Both blocks start from neutral values, weight 1 and residual 0, and are filled only when
    // both allocations succeeded. Callers reject n < 3 first, so the cast to an unsigned size
    // never sees a negative count.
    explicit Workspace(int n)
        : weight_(static_cast<double *>(safe_malloc(sizeof(double) * uint64_t(n)))),
          residual_(static_cast<double *>(safe_malloc(sizeof(double) * uint64_t(n))))
    {
        if (ok())
            for (int i = 0; i < n; ++i)
                weight_[i] = 1.0, residual_[i] = 0.0;
    }
    ~Workspace()
    {
        safe_free(weight_);
        safe_free(residual_);
    }
    // The destructor frees both blocks, so a copy would free them a second time.
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;
    bool ok() const { return weight_ && residual_; }
    double *weight() { return weight_; }
    double *residual() { return residual_; }

private:
    double *weight_;
    double *residual_;
};

// Brings an angle into [-pi, pi] by whole turns, so 3.5 becomes about -2.783. The argument must be
// finite: infinity would never leave the loop, and resect tests its corrections before adding
// them.
double wrap_angle(double a)
{
    while (a > kPi)
        a -= 2.0 * kPi;
    while (a < -kPi)
        a += 2.0 * kPi;
    return a;
}

// Undistorted image-plane coordinates (pixels) of observation i.
void image_xy(const cam_param_t &cam, const xpt_t &obs, double &x, double &y)
{
    double xn, yn;
    undistorted_normalised(cam, obs.u, obs.v, xn, yn);
    const Focal f = focal_of(cam);
    x = f.fx * xn;
    y = f.fy * yn;
}

// Cuts the weights of correspondences whose residual exceeds 2 sigma by
// sigma^2 / r^2. True when a weight changed.
bool reweight(int n, double sigma, const double *r, double *w)
{
    bool changed = false;
    for (int i = 0; i < n; ++i) {
        // The factor multiplies the weight already there, so a point that stays outlying loses
        // weight again on each call. With sigma 2 and r 8 it is 4/64, giving 0.0625 after one call
        // and about 0.0039 after two; r of exactly 4 is left alone.
        if (r[i] > 2.0 * sigma) {
            w[i] *= sigma * sigma / (r[i] * r[i]);
            changed = true;
        }
    }
    return changed;
}

// The x and y observation equations of the full resection (unknowns dphi,
// domega, dkapa, dXs, dYs, dZs) at orientation e for one correspondence.
void resection_equations(const Focal &f, const exori_t &e, const double *R, double x, double y, const wpt_t &p,
                         double *ax, double *ay, double &lx, double &ly)
{
    const double dX = p.x - e.xs, dY = p.y - e.ys, dZ = p.z - e.zs;
    // The offset is dotted with the columns of R, so R acts transposed and turns ground offsets
    // into camera coordinates. Zb is the depth that the projection divides by.
    const double Zb = R[2] * dX + R[5] * dY + R[8] * dZ;
    const double so = std::sin(e.omega), co = std::cos(e.omega);
    const double sk = std::sin(e.kapa), ck = std::cos(e.kapa);
    ax[0] = y * so - co * (f.fx * ck + x / f.fx * (x * ck - y * sk));
    ax[1] = -f.fx * sk - x / f.fx * (x * sk + y * ck);
    ax[2] = y;
    ay[0] = -x * so - co * (y / f.fy * (x * ck - y * sk) - f.fy * sk);
    ay[1] = -f.fy * ck - y / f.fy * (x * sk + y * ck);
    ay[2] = -x;
    // Derivatives of the projection -f * Xb / Zb by the camera position. The measured x and y
    // stand where the projected ones would; the two meet as the residual goes to zero.
    for (int k = 0; k < 3; ++k) {
        ax[3 + k] = (f.fx * R[3 * k] + x * R[3 * k + 2]) / Zb;
        ay[3 + k] = (f.fy * R[3 * k + 1] + y * R[3 * k + 2]) / Zb;
    }
    // Measured minus projected coordinate. With fx = 1000, Xb = 1 and Zb = -10 the point projects
    // to x = 100, so a measured 103 leaves lx = 3.
    lx = x + f.fx * (R[0] * dX + R[3] * dY + R[6] * dZ) / Zb;
    ly = y + f.fy * (R[1] * dX + R[4] * dY + R[7] * dZ) / Zb;
}

bool all_finite(const double *v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// Prior pseudo-observations of absolute_orientation_pos.
struct Prior {
    // Null means no prior, whatever the weights say. The pointer is borrowed and must stay valid
    // during resect.
    const exori_t *orientation = nullptr;
    double w_pos = 0.0;
    double w_ang = 0.0;
};

// Solves for all six elements on a copy of the pose. Bad input, a failed allocation or a
// non-finite step returns 0 with ext and sigma as they were. Otherwise the result is 1, also when
// the 50 iterations run out before the corrections become small.
int resect(const cam_param_t *cam, exori_t *ext, int n, const xpt_t *obs, const wpt_t *pts, double *sigma,
           const Prior &prior)
{
    if (!cam || !ext || !obs || !pts || n < 3)
        return 0;
    Workspace ws(n);
    if (!ws.ok())
        return 0;
    double *w = ws.weight(), *r = ws.residual();
    const Focal f = focal_of(*cam);
    exori_t e = *ext;
    double s = 0.0, previous = 0.0;
    for (int iteration = 0; iteration < 50; ++iteration) {
        double R[9];
        direction_cos(e.phi, e.omega, e.kapa, R);
        double N[21] = {}, U[6] = {}, vv = 0.0;
        for (int i = 0; i < n; ++i) {
            double x, y, ax[6], ay[6], lx, ly;
            image_xy(*cam, obs[i], x, y);
            resection_equations(f, e, R, x, y, pts[i], ax, ay, lx, ly);
            pnrml(ax, 6, lx, N, U, w[i]);
            pnrml(ay, 6, ly, N, U, w[i]);
            vv += w[i] * (lx * lx + ly * ly);
            // The full length of the residual, while the xyz and quaternion variants divide it by
            // sqrt(2). For lx = 3 and ly = 4 this stores 5, there it is about 3.54, so the 2 sigma
            // cut takes hold sooner here.
            r[i] = std::sqrt(lx * lx + ly * ly);
        }
        if (prior.orientation) {
            // Places of the diagonal in a 6x6 upper triangle packed row by row: the rows hold 6,
            // 5, 4, 3, 2 and 1 elements, so each one starts at 0, 6, 11, 15, 18 and 20.
            static constexpr int diagonal[6] = {0, 6, 11, 15, 18, 20};
            const exori_t &p = *prior.orientation;
            // Each element is treated as directly observed, so its equation has a single
            // coefficient of 1 and touches just one diagonal term and one right-hand side. The
            // differences follow the current pose in every iteration, while the weights stay
            // fixed.
            const double ang[3] = {p.phi - e.phi, p.omega - e.omega, p.kapa - e.kapa};
            const double pos[3] = {p.xs - e.xs, p.ys - e.ys, p.zs - e.zs};
            for (int k = 0; k < 3; ++k) {
                N[diagonal[k]] += prior.w_ang;
                U[k] += prior.w_ang * ang[k];
                N[diagonal[3 + k]] += prior.w_pos;
                U[3 + k] += prior.w_pos * pos[k];
            }
        }
        double d[6];
        solve_lsq(N, U, d, 6, 6, nullptr);
        // Image residuals alone enter s, not the prior, and they belong to the pose before this
        // step's correction. The divisor is the number of equations: n = 10 and vv = 80 give
        // sqrt(80 / 20) = 2.
        s = std::sqrt(vv / (2.0 * n));
        if (!std::isfinite(s) || !all_finite(d, 6))
            return 0;
        e.phi = wrap_angle(e.phi + d[0]);
        e.omega = wrap_angle(e.omega + d[1]);
        e.kapa = wrap_angle(e.kapa + d[2]);
        e.xs += d[3], e.ys += d[4], e.zs += d[5];
        bool converged = true;
        for (double c : d)
            converged = converged && std::fabs(c) < 1e-12;
        bool finished = converged;
        // Small corrections do not end the loop while the fit is still poor: the outlying weights
        // are cut and the iteration goes on, until a pass finds no residual above 2 s. After
        // iteration 25 a sigma that no longer falls leads here too.
        if ((iteration > 25 && s >= previous) || (converged && s > 0.01))
            finished = !reweight(n, s, r, w);
        if (finished || s < 0.01)
            break;
        previous = s;
    }
    ext->xs = e.xs, ext->ys = e.ys, ext->zs = e.zs;
    ext->phi = e.phi, ext->omega = e.omega, ext->kapa = e.kapa;
    if (sigma)
        *sigma = s;
    return 1;
}

// Unit quaternion (w, x, y, z) of the rotation M by Shepperd's method.
void quaternion_of(const double *M, double *q)
{
    // For a rotation matrix these are four times the squares of w, x, y and z, and they sum to 4.
    const double t[4] = {1.0 + M[0] + M[4] + M[8], 1.0 + M[0] - M[4] - M[8], 1.0 - M[0] + M[4] - M[8],
                         1.0 - M[0] - M[4] + M[8]};
    int k = 0;
    // The largest of four terms that sum to 4 is at least 1, so s is at least 0.5 and the divisor
    // d at least 2. A half turn about x gives {0, 4, 0, 0}; dividing by w would fail there, and
    // case 1 is taken.
    for (int i = 1; i < 4; ++i)
        if (t[i] > t[k])
            k = i;
    const double s = std::sqrt(t[k]) / 2.0, d = 4.0 * s;
    switch (k) {
    case 0:
        q[0] = s, q[1] = (M[7] - M[5]) / d, q[2] = (M[2] - M[6]) / d, q[3] = (M[3] - M[1]) / d;
        break;
    case 1:
        q[1] = s, q[0] = (M[7] - M[5]) / d, q[2] = (M[1] + M[3]) / d, q[3] = (M[2] + M[6]) / d;
        break;
    case 2:
        q[2] = s, q[0] = (M[2] - M[6]) / d, q[1] = (M[1] + M[3]) / d, q[3] = (M[5] + M[7]) / d;
        break;
    default:
        q[3] = s, q[0] = (M[3] - M[1]) / d, q[1] = (M[2] + M[6]) / d, q[2] = (M[5] + M[7]) / d;
        break;
    }
}

// Inverse of quaternion_of. It does not normalise, so q must have unit length: (2, 0, 0, 0) would
// give 4 on the diagonal.
void matrix_of(const double *q, double *M)
{
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    M[0] = w * w + x * x - y * y - z * z;
    M[1] = 2.0 * (x * y - w * z);
    M[2] = 2.0 * (x * z + w * y);
    M[3] = 2.0 * (x * y + w * z);
    M[4] = w * w - x * x + y * y - z * z;
    M[5] = 2.0 * (y * z - w * x);
    M[6] = 2.0 * (x * z - w * y);
    M[7] = 2.0 * (y * z + w * x);
    M[8] = w * w - x * x - y * y + z * z;
}

void write_quaternion_result(exori_t *ext, const double *S, const double *q)
{
    double M[9];
    matrix_of(q, M);
    ext->xs = S[0], ext->ys = S[1], ext->zs = S[2];
    ext->phi = std::atan2(-M[6], M[8]);
    // Rounding can push M[7] slightly past 1 in size, where asin returns NaN, hence the clamp.
    // Omega comes back within [-pi/2, pi/2].
    ext->omega = std::asin(std::fmax(-1.0, std::fmin(1.0, -M[7])));
    ext->kapa = std::atan2(M[1], M[4]);
}

}  // namespace

extern "C" {

int absolute_orientation(const cam_param_t *cam, exori_t *ext, int n, const xpt_t *obs, const wpt_t *pts,
                         double *sigma)
{
    return resect(cam, ext, n, obs, pts, sigma, Prior{});
}

int absolute_orientation_pos(const cam_param_t *cam, exori_t *ext, const vexa_sbacfg_t *settings,
                             const exori_t *prior, int n, const xpt_t *obs, const wpt_t *pts, double *sigma)
{
    if (!settings || !prior)
        return resect(cam, ext, n, obs, pts, sigma, Prior{});
    // The weights below read ext before resect gets to check it.
    if (!ext)
        return 0;
    Prior p;
    p.orientation = prior;
    // Weights from the disagreement of the start with the prior (the vertical
    // deviation enters linearly and twice, as the adjustment settings define).
    if (settings->gpsh > 0.0) {
        const double dx = ext->xs - prior->xs, dy = ext->ys - prior->ys, dz = ext->zs - prior->zs;
        // A start equal to the prior gives weight 0 and so no pull at all. With gpsh 5, gpsv 10
        // and a start 50 away, the weight is 2500 / (25 + 20), about 55.6.
        p.w_pos = (dx * dx + dy * dy + dz * dz) / (settings->gpsh * settings->gpsh + 2.0 * settings->gpsv);
    }
    if (settings->imu > 0.0) {
        const double da = ext->phi - prior->phi, db = ext->omega - prior->omega, dc = ext->kapa - prior->kapa;
        // The setting is in degrees and the angles in radians. For imu 10 and one degree off in
        // each angle the weight is 3 / 100 = 0.03.
        const double sd = settings->imu * kPi / 180.0;
        p.w_ang = (da * da + db * db + dc * dc) / (sd * sd);
    }
    return resect(cam, ext, n, obs, pts, sigma, p);
}

// Adjusts the position alone and leaves the angles as given. Once the input checks pass, ext and
// sigma are written even when the result is 0, unlike in resect.
int absolute_orientation_xyz(const cam_param_t *cam, exori_t *ext, int n, const xpt_t *obs, const wpt_t *pts,
                             double *sigma)
{
    if (!cam || !ext || !obs || !pts || n < 3)
        return 0;
    Workspace ws(n);
    if (!ws.ok())
        return 0;
    double *w = ws.weight(), *r = ws.residual();
    const Focal f = focal_of(*cam);
    double R[9];
    // Built once, since the angles stay fixed throughout.
    direction_cos(ext->phi, ext->omega, ext->kapa, R);
    double S[3] = {ext->xs, ext->ys, ext->zs};
    double s = 0.0, previous = 0.0;
    int result = 0;
    for (int iteration = 0; iteration < 50; ++iteration) {
        double N[6] = {}, U[3] = {}, vv = 0.0;
        for (int i = 0; i < n; ++i) {
            double x, y;
            image_xy(*cam, obs[i], x, y);
            const double dX = pts[i].x - S[0], dY = pts[i].y - S[1], dZ = pts[i].z - S[2];
            const double Zb = R[2] * dX + R[5] * dY + R[8] * dZ;
            double ax[3], ay[3];
            for (int k = 0; k < 3; ++k) {
                ax[k] = (f.fx * R[3 * k] + x * R[3 * k + 2]) / Zb;
                ay[k] = (f.fy * R[3 * k + 1] + y * R[3 * k + 2]) / Zb;
            }
            const double lx = x + f.fx * (R[0] * dX + R[3] * dY + R[6] * dZ) / Zb;
            const double ly = y + f.fy * (R[1] * dX + R[4] * dY + R[7] * dZ) / Zb;
            pnrml(ax, 3, lx, N, U, w[i]);
            pnrml(ay, 3, ly, N, U, w[i]);
            vv += w[i] * (lx * lx + ly * ly);
            r[i] = std::sqrt((lx * lx + ly * ly) / 2.0);
        }
        double d[3];
        solve_lsq(N, U, d, 3, 3, nullptr);
        // A singular system would turn the position into NaNs and, through
        // the comparisons below, into a "success": stop with the last finite
        // position instead.
        if (!all_finite(d, 3))
            break;
        s = std::sqrt(vv / (2.0 * n));
        S[0] += d[0], S[1] += d[1], S[2] += d[2];
        const bool converged = std::fabs(d[0]) < 1e-12 && std::fabs(d[1]) < 1e-12 && std::fabs(d[2]) < 1e-12;
        bool finished = converged;
        // Cutting starts as early as the second iteration if sigma fails to fall, and runs in
        // every iteration after 25. When it finds nothing to cut, the loop ends with success even
        // if the last step was not tiny.
        if ((iteration >= 1 && s >= previous) || iteration > 25 || (converged && s > 0.001))
            finished = !reweight(n, s, r, w);
        if (finished || s < 0.001) {
            result = 1;
            break;
        }
        previous = s;
    }
    ext->xs = S[0], ext->ys = S[1], ext->zs = S[2];
    if (sigma)
        *sigma = s;
    return result;
}

// Solves for all six elements with the rotation held as a unit quaternion, using the angles only
// on entry and exit. Running out of iterations still returns 1; a non-finite step returns 0.
int absolute_orientation4(const cam_param_t *cam, exori_t *ext, int n, const xpt_t *obs, const wpt_t *pts,
                          double *sigma)
{
    if (!cam || !ext || !obs || !pts || n < 3)
        return 0;
    Workspace ws(n);
    if (!ws.ok())
        return 0;
    double *w = ws.weight(), *r = ws.residual();
    const Focal f = focal_of(*cam);

    double R[9], M[9], q[4];
    direction_cos(ext->phi, ext->omega, ext->kapa, R);
    // M is the transpose of R, so its rows take ground offsets to camera coordinates directly.
    matrix_transpose(R, M, 3, 3);
    quaternion_of(M, q);
    double S[3] = {ext->xs, ext->ys, ext->zs};

    // Image coordinates do not depend on the pose, so they are computed once, x at 2i and y at 2i
    // + 1.
    std::vector<double> xy(size_t(2) * size_t(n));
    for (int i = 0; i < n; ++i)
        image_xy(*cam, obs[i], xy[2 * i], xy[2 * i + 1]);

    // Sigma receives this value when the very first solve fails.
    double s = -9999.0, previous = 0.0;
    int result = 1;
    for (int iteration = 0; iteration < 50; ++iteration) {
        matrix_of(q, M);
        double N[21] = {}, U[6] = {}, vv = 0.0;
        for (int i = 0; i < n; ++i) {
            const double x = xy[2 * i], y = xy[2 * i + 1];
            const double d[3] = {pts[i].x - S[0], pts[i].y - S[1], pts[i].z - S[2]};
            const double Xb = M[0] * d[0] + M[1] * d[1] + M[2] * d[2];
            const double Yb = M[3] * d[0] + M[4] * d[1] + M[5] * d[2];
            const double Zb = M[6] * d[0] + M[7] * d[1] + M[8] * d[2];
            // The unknowns are ordered position first, then rotation, the reverse of
            // resection_equations.
            const double ax[6] = {(x * M[6] + f.fx * M[0]) / Zb, (x * M[7] + f.fx * M[1]) / Zb,
                                  (x * M[8] + f.fx * M[2]) / Zb, -x * y / f.fx, f.fx + x * x / f.fx, y};
            const double ay[6] = {(y * M[6] + f.fy * M[3]) / Zb, (y * M[7] + f.fy * M[4]) / Zb,
                                  (y * M[8] + f.fy * M[5]) / Zb, -f.fy - y * y / f.fy, x * y / f.fy, -x};
            const double lx = x + f.fx * Xb / Zb, ly = y + f.fy * Yb / Zb;
            pnrml(ax, 6, lx, N, U, w[i]);
            pnrml(ay, 6, ly, N, U, w[i]);
            vv += w[i] * (lx * lx + ly * ly);
            r[i] = std::sqrt((lx * lx + ly * ly) / 2.0);
        }
        double d[6];
        solve_lsq(N, U, d, 6, 6, nullptr);
        if (!all_finite(d, 6)) {
            result = 0;
            break;
        }
        S[0] += d[0], S[1] += d[1], S[2] += d[2];
        // The rotation columns above are the derivatives for M' = (I - [t]x) M,
        // so the small rotation applied on the left of M is -t.
        const double t1 = -d[3], t2 = -d[4], t3 = -d[5];
        // Product of the quaternion (1, t/2) with q; the halves arise because a quaternion carries
        // half the rotation angle. It lengthens q by sqrt(1 + |t|^2 / 4), about 1.005 for |t| =
        // 0.2, so q is scaled back to the unit length matrix_of needs.
        const double qw = q[0] - (t1 * q[1] + t2 * q[2] + t3 * q[3]) / 2.0;
        const double qx = q[1] + (t1 * q[0] + t2 * q[3] - t3 * q[2]) / 2.0;
        const double qy = q[2] + (t2 * q[0] - t1 * q[3] + t3 * q[1]) / 2.0;
        const double qz = q[3] + (t3 * q[0] + t1 * q[2] - t2 * q[1]) / 2.0;
        const double len = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
        q[0] = qw / len, q[1] = qx / len, q[2] = qy / len, q[3] = qz / len;

        s = std::sqrt(vv / (2.0 * n));
        const bool last = s < 0.01;
        bool converged = true;
        for (double c : d)
            converged = converged && std::fabs(c) < 1e-12;
        // The answer of reweight is ignored here: small corrections do not stop the loop, which
        // ends on s < 0.01, a non-finite step or the iteration limit.
        if ((converged && s >= 0.01) || (iteration >= 1 && s >= previous) || iteration > 25)
            reweight(n, s, r, w);
        if (last)
            break;
        previous = s;
    }
    // Also reached after a failed solve, and then writes the pose of the last finite step.
    write_quaternion_result(ext, S, q);
    if (sigma)
        *sigma = s;
    return result;
}

// Compares how far the points of each set lie from their own centroid, which a shift or rotation
// between the sets does not change, and rescales pos about center by the median ratio a / b.
int absolute_orientation_scale(const double *center, double *pos, int n, const wpt_t *pts_a, const wpt_t *pts_b,
                               double *scale)
{
    if (!center || !pos || !pts_a || !pts_b || n < 3)
        return 0;
    double ca[3] = {0, 0, 0}, cb[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
        ca[0] += pts_a[i].x, ca[1] += pts_a[i].y, ca[2] += pts_a[i].z;
        cb[0] += pts_b[i].x, cb[1] += pts_b[i].y, cb[2] += pts_b[i].z;
    }
    for (int k = 0; k < 3; ++k)
        ca[k] /= n, cb[k] /= n;
    std::vector<double> ratios;
    ratios.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const double a[3] = {pts_a[i].x - ca[0], pts_a[i].y - ca[1], pts_a[i].z - ca[2]};
        const double b[3] = {pts_b[i].x - cb[0], pts_b[i].y - cb[1], pts_b[i].z - cb[2]};
        // A point of b on its centroid divides by zero; the infinity or NaN is dropped.
        const double ratio = vector_norm(a) / vector_norm(b);
        if (std::isfinite(ratio))
            ratios.push_back(ratio);
    }
    std::stable_sort(ratios.begin(), ratios.end());
    double s = std::numeric_limits<double>::quiet_NaN();
    if (!ratios.empty()) {
        // For an even count this is the upper of the two middle values: of four ratios, the third
        // smallest.
        s = ratios[ratios.size() / 2];
        for (int k = 0; k < 3; ++k)
            pos[k] = center[k] + s * (pos[k] - center[k]);
    }
    if (scale)
        *scale = s;
    return 1;
}

}  // extern "C"
