// Observations, pose table, linearisation, priors and evaluation of the own
// adjustments. Shared sums are gathered per thread and reduced afterwards, so
// no lock is taken per observation.
#include "orientation/sparse_adjustment/normal_equations.h"

#include <cmath>
#include <cstring>

#include <omp.h>

#include "geometry/camera_frames.h"

namespace varelto::sba {

namespace {

// A null slot map means that the slot is the photo's own index. With a map, a negative slot marks
// a held photo, so callers test the result before indexing a block.
inline int32_t slot_of(const int32_t *slot, int32_t photo) { return slot ? slot[photo] : photo; }

// Ids count from 1 and the maps from 0. A missing map or an id below 1 gives -1, which callers
// treat as not taking part; they also check the result against their own counts.
inline int32_t index_of(const int32_t *map, int id) { return (map && id >= 1) ? map[id - 1] : -1; }

// Only points of type 3 are looked up. The search is linear and the first record with a matching
// wid wins; null means that the point's own coordinates are used.
const ctrl_t *control_of(const Inputs &in, const wpt_t &p)
{
    if (in.nctrl < 1 || p.type != 3)
        return nullptr;
    for (int32_t i = 0; i < in.nctrl; ++i)
        if (in.ctrls[i].wid == p.id)
            return &in.ctrls[i];
    return nullptr;
}

}  // namespace

// Only pointers are stored, so the caller's arrays must outlive the record. Several are written
// through it later: apply_step changes exts and pts, and evaluate stores residuals in obs.
Inputs make_inputs(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams, int32_t nphoto,
                   const int32_t *photo_index, sba_ext_t *exts, int32_t nobs, xpt_t *const *obs, int32_t npoint,
                   const int32_t *point_index, wpt_t *const *pts, int32_t nctrl, const ctrl_t *ctrls, int32_t npos,
                   sba_ext_t *pos, int32_t nscale, const scale_t *scales)
{
    Inputs in;
    in.ncam = ncam, in.cam_index = cam_index, in.cams = cams;
    in.nphoto = nphoto, in.photo_index = photo_index, in.exts = exts;
    in.nobs = nobs, in.obs = obs;
    in.npoint = npoint, in.point_index = point_index, in.pts = pts;
    in.nctrl = nctrl, in.ctrls = ctrls, in.npos = npos, in.pos = pos, in.nscale = nscale, in.scales = scales;
    return in;
}

bool inputs_usable(const Inputs &in)
{
    if (in.ncam < 0 || in.nphoto < 0 || in.nobs < 0 || in.npoint < 0 || in.nctrl < 0 || in.npos < 0 || in.nscale < 0)
        return false;
    if ((in.ncam > 0 && !in.cams) || (in.nphoto > 0 && !in.exts) || (in.npoint > 0 && !in.pts) ||
        (in.nctrl > 0 && !in.ctrls) || (in.npos > 0 && !in.pos) || (in.nscale > 0 && !in.scales))
        return false;
    // The index maps are required only when there are observations. Without them index_of yields
    // -1, and control points and scale bars are skipped.
    if (in.nobs > 0 && (!in.obs || !in.cam_index || !in.photo_index || !in.point_index))
        return false;
    return true;
}

// Corrects by at most one turn, which is enough for the difference of two angles that each lie in
// [-pi, pi]. For example 3.1 - (-3.1) = 6.2 becomes about -0.083, so two nearly equal headings on
// either side of pi do not look a full turn apart.
double wrap_angle(double d)
{
    if (d < -M_PI)
        d += 2.0 * M_PI;
    if (d > M_PI)
        d -= 2.0 * M_PI;
    return d;
}

// Each weight is one over the squared standard deviation, so 0.05 gives 400. A deviation of zero
// or less leaves the weight at 0, which switches that prior off.
Weights prior_weights(const Inputs &in, const sba_cfg_t &cfg)
{
    Weights w;
    // This return also leaves ws at 0, so scale bars get a weight only beside control points or
    // position priors.
    if (in.nctrl < 1 && in.npos < 1)
        return w;
    if (in.nctrl > 0 && cfg.ctrl > 0)
        w.wc = 1.0 / (cfg.ctrl * cfg.ctrl);
    if (in.npos > 0) {
        if (cfg.gpsh > 0)
            w.wh = 1.0 / (cfg.gpsh * cfg.gpsh);
        if (cfg.gpsv > 0)
            w.wv = 1.0 / (cfg.gpsv * cfg.gpsv);
        if (cfg.imu > 0) {
            // The attitude deviation is configured in degrees while the angles are in radians. One
            // degree gives s = 0.01745 and a weight of about 3283.
            const double s = cfg.imu * M_PI / 180.0;
            w.wa = 1.0 / (s * s);
        }
    }
    if (cfg.scalestd > 0)
        w.ws = 1.0 / (cfg.scalestd * cfg.scalestd);
    return w;
}

Balance balancing_factors(const Inputs &in)
{
    Balance b;
    // The root of observations per item: 10000 observations and 4 control points give 100 / 2 =
    // 50. The factor is squared where it meets a weight, so that group then counts 2500 times.
    // Empty groups get the neutral 1.
    auto factor = [&](int32_t count) {
        return (in.nobs < 1 || count < 1) ? 1.0 : std::sqrt(double(in.nobs)) / std::sqrt(double(count));
    };
    // The position and attitude priors keep the weight of their standard
    // deviations: scaled up with the observations per photo, noisy positions
    // would bend the block however much the images say.
    b.pose = 1.0, b.ctrl = factor(in.nctrl), b.scale = factor(in.nscale);
    return b;
}

// Works in three passes: a serial one keeps the usable observations and closes the gaps, a
// parallel one computes image-plane coordinates, and a counting sort groups them by point. Returns
// false when the arena cannot supply an array.
bool build_obs_table(WorkArena &arena, const Inputs &in, ObsTable &t)
{
    // The thread count is fixed here because Normals::init and EvalWork::init size their
    // per-thread sums with it, and the parallel regions ask for the same number. A larger team
    // would index past those sums.
    t.threads = omp_get_max_threads();
    const size_t n = size_t(in.nobs > 0 ? in.nobs : 0);
    t.src = arena.take<int32_t>(n);
    t.photo = arena.take<int32_t>(n);
    t.point = arena.take<int32_t>(n);
    t.xy = arena.take<double>(2 * n);
    t.f = arena.take<double>(2 * n);
    t.ctrl = arena.take<const ctrl_t *>(n);
    // The extra entry closes the last range: the observations of point p are by_point[first[p]] up
    // to, but not including, by_point[first[p + 1]].
    t.by_point_first = arena.take<int32_t>(size_t(in.npoint) + 1);
    t.by_point = arena.take<int32_t>(n);
    if (!t.src || !t.photo || !t.point || !t.xy || !t.f || !t.ctrl || !t.by_point_first || !t.by_point)
        return false;
    int32_t k = 0;
    for (int32_t i = 0; i < in.nobs; ++i) {
        const xpt_t *o = in.obs[i];
        if (!o)
            continue;
        const int32_t photo = index_of(in.photo_index, o->iphoto);
        const int32_t cam = index_of(in.cam_index, o->iphoto);
        const int32_t point = index_of(in.point_index, o->iw);
        // Everything the later loops index without checking is checked here, including that the
        // point exists. A skipped observation does not advance k, so the table stays dense and src
        // is the way back to the caller's index.
        if (photo < 0 || photo >= in.nphoto || cam < 0 || cam >= in.ncam || point < 0 || point >= in.npoint ||
            !in.pts[point])
            continue;
        t.src[k] = i, t.photo[k] = photo, t.point[k] = point;
        const geometry::Focal f = geometry::focal_of(in.cams[cam]);
        t.f[2 * k] = f.fx, t.f[2 * k + 1] = f.fy;
        t.ctrl[k] = control_of(in, *in.pts[point]);
        ++k;
    }
    t.count = k;
#pragma omp parallel for schedule(static) if (t.count > 4096)
    for (int32_t j = 0; j < t.count; ++j) {
        const xpt_t *o = in.obs[t.src[j]];
        // The correction goes into a copy, so the caller's measured coordinates stay as they were.
        xpt_t plane = *o;
        inner_orientation(&in.cams[index_of(in.cam_index, o->iphoto)], o, &plane, 2);
        t.xy[2 * j] = plane.u, t.xy[2 * j + 1] = plane.v;
    }
    // Counting sort by point, stable in observation order.
    for (int32_t j = 0; j < t.count; ++j)
        ++t.by_point_first[t.point[j] + 1];
    // Running sums turn counts into start positions. Counts were stored one place up, so points
    // seen 2, 0 and 3 times hold 0, 2, 0, 3 and become 0, 2, 2, 5. This needs the array to start
    // out zeroed.
    for (int32_t p = 0; p < in.npoint; ++p)
        t.by_point_first[p + 1] += t.by_point_first[p];
    // Counts how many entries of each point are already placed, so it too must start at zero.
    int32_t *fill = arena.take<int32_t>(size_t(in.npoint));
    if (!fill)
        return false;
    for (int32_t j = 0; j < t.count; ++j) {
        const int32_t p = t.point[j];
        t.by_point[t.by_point_first[p] + fill[p]++] = j;
    }
    return true;
}

void build_pose_table(const Inputs &in, const int32_t *slot, const double *da, double *pose)
{
#pragma omp parallel for schedule(static) if (in.nphoto > 256)
    for (int32_t i = 0; i < in.nphoto; ++i) {
        const sba_ext_t &e = in.exts[i];
        const int32_t s = slot_of(slot, i);
        // Without a step, or for a held photo, the table takes the stored pose unchanged. Steps
        // hold six values per slot: phi, omega, kapa, xs, ys, zs.
        const double *d = (da && s >= 0) ? da + 6 * size_t(s) : nullptr;
        double *P = pose + 12 * size_t(i);
        if (d) {
            // Angle steps are added to the angles before the rotation is formed, the same way
            // apply_step adds them. A trial pose therefore equals the pose stored once that step
            // is applied.
            direction_cos(e.phi + d[0], e.omega + d[1], e.kapa + d[2], P);
            P[9] = e.xs + d[3], P[10] = e.ys + d[4], P[11] = e.zs + d[5];
        } else {
            direction_cos(e.phi, e.omega, e.kapa, P);
            P[9] = e.xs, P[10] = e.ys, P[11] = e.zs;
        }
    }
}

// Record type 0 fixes x and y, type 1 fixes z and type 2 fixes all three. The fixed components are
// written last and override both the point and its step, so evaluation agrees with the columns
// cleared by drop_fixed_point_columns.
void observed_point(const wpt_t &p, const ctrl_t *c, const double *step, double *P)
{
    P[0] = p.x, P[1] = p.y, P[2] = p.z;
    if (step)
        for (int k = 0; k < 3; ++k)
            P[k] += step[k];
    if (!c)
        return;
    if (c->type == 0 || c->type == 2)
        P[0] = c->x, P[1] = c->y;
    if (c->type == 1 || c->type == 2)
        P[2] = c->z;
}

// For 1000 observations and 300 control points the whole-number form gives sqrt(3) = 1.732 and the
// exact one sqrt(3.333) = 1.826. With fewer observations than control points the whole-number form
// gives 0.
double control_observation_factor(int32_t nobs, int32_t nctrl, bool whole_numbers)
{
    if (nctrl < 1)
        return 1.0;
    return std::sqrt(whole_numbers ? double(nobs / nctrl) : double(nobs) / double(nctrl));
}

void drop_fixed_point_columns(const ctrl_t *c, double *Aq)
{
    if (!c)
        return;
    // Aq holds the x row in elements 0 to 2 and the y row in 3 to 5, so the X and Y columns are 0,
    // 3 and 1, 4, and the Z column is 2, 5.
    if (c->type == 0 || c->type == 2)
        Aq[0] = Aq[1] = Aq[3] = Aq[4] = 0.0;
    if (c->type == 1 || c->type == 2)
        Aq[2] = Aq[5] = 0.0;
}

void collinearity(const double *pose, const double *P, double x, double y, double fx, double fy, double *r,
                  double *Ap, double *Aq)
{
    const double a1 = pose[0], a2 = pose[1], a3 = pose[2];
    const double b1 = pose[3], b2 = pose[4], b3 = pose[5];
    const double c1 = pose[6], c2 = pose[7], c3 = pose[8];
    const double dX = P[0] - pose[9], dY = P[1] - pose[10], dZ = P[2] - pose[11];
    // The offset from the photo centre is turned into the camera frame with the columns of the
    // rotation, that is, with its transpose.
    const double Xb = a1 * dX + b1 * dY + c1 * dZ;
    const double Yb = a2 * dX + b2 * dY + c2 * dZ;
    const double Zb = a3 * dX + b3 * dY + c3 * dZ;
    // The computed coordinate is -fx * Xb / Zb, hence the plus sign in the residual. With fx =
    // 1000, Xb = 2 and Zb = -10 it is 200, so a measured 201 leaves a residual of 1.
    r[0] = x + fx * Xb / Zb;
    r[1] = y + fy * Yb / Zb;
    // Evaluation needs residuals only and passes null here; Aq is then left untouched as well.
    if (!Ap)
        return;
    // The coefficients are the derivatives of the computed coordinates, so
    // they take the computed x, y: with the measured ones each coefficient
    // is off by the residual, and the products with the residuals add up
    // (sum of squares) to a gradient that moves the solution off the minimum
    // as soon as the observations disagree.
    x = x - r[0];
    y = y - r[1];
    // The small term keeps the factor finite when b3 reaches plus or minus 1, where the root
    // becomes zero.
    const double g = 1.0 / (std::sqrt(1.0 - b3 * b3) + 1e-12);
    double *ax = Ap, *ay = Ap + 6;
    // The columns follow the order of the step: phi, omega, kapa, xs, ys, zs. Changing the order
    // here means changing build_pose_table, apply_step and the priors too.
    ax[0] = (-fx * (a1 * dZ - c1 * dX) - x * (a3 * dZ - c3 * dX)) / Zb;
    ay[0] = (-fy * (a2 * dZ - c2 * dX) - y * (a3 * dZ - c3 * dX)) / Zb;
    ax[1] = g * (-fx * b1 - x * (b3 - dY / Zb));
    ay[1] = g * (-fy * b2 - y * (b3 - dY / Zb));
    ax[2] = (fx / fy) * y;
    ay[2] = -(fy / fx) * x;
    ax[3] = (fx * a1 + x * a3) / Zb;
    ay[3] = (fy * a2 + y * a3) / Zb;
    ax[4] = (fx * b1 + x * b3) / Zb;
    ay[4] = (fy * b2 + y * b3) / Zb;
    ax[5] = (fx * c1 + x * c3) / Zb;
    ay[5] = (fy * c2 + y * c3) / Zb;
    // Only the difference between point and photo centre enters the projection, so the point
    // derivatives are the centre derivatives with the sign reversed.
    if (Aq)
        for (int k = 0; k < 3; ++k)
            Aq[k] = -ax[3 + k], Aq[3 + k] = -ay[3 + k];
}

bool Normals::init(WorkArena &arena, const ObsTable &t, int32_t nslot_, int32_t npoint_, bool with_points_)
{
    nslot = nslot_, npoint = npoint_, with_points = with_points_;
    U = arena.take<double>(36 * size_t(nslot));
    ea = arena.take<double>(6 * size_t(nslot));
    // Each thread needs 42 values per slot: the 36 of its U block followed by the 6 of ea.
    thread_U = arena.take<double>(42 * size_t(nslot) * size_t(t.threads));
    if (!U || !ea || !thread_U)
        return false;
    if (!with_points)
        return true;
    V = arena.take<double>(9 * size_t(npoint));
    eb = arena.take<double>(3 * size_t(npoint));
    return V && eb && W.init(arena, t.count, nslot, npoint, 6, 3);
}

// The accumulate functions only add, so this must run before each new set of normal equations.
// thread_U is left out because accumulate_observations clears it itself.
void Normals::zero()
{
    std::memset(U, 0, sizeof(double) * 36 * size_t(nslot));
    std::memset(ea, 0, sizeof(double) * 6 * size_t(nslot));
    if (!with_points)
        return;
    std::memset(V, 0, sizeof(double) * 9 * size_t(npoint));
    std::memset(eb, 0, sizeof(double) * 3 * size_t(npoint));
    W.zero_blocks();
    bars.zero();
}

bool accumulate_observations(const Inputs &in, const ObsTable &t, const double *pose, const AccumulateOptions &o,
                             Normals &n, bool first)
{
    // Blocks are created serially before the parallel loop, which then only looks them up. Held
    // photos get none. Later calls reuse the structure, so the observation table and slots must
    // not change between them.
    if (first && n.with_points) {
        for (int32_t j = 0; j < t.count; ++j) {
            const int32_t s = slot_of(o.slot, t.photo[j]);
            if (s >= 0 && !n.W.block(s, t.point[j]))
                return false;
        }
        n.W.link_rows();
    }
    const size_t per_thread = 42 * size_t(n.nslot);
    std::memset(n.thread_U, 0, sizeof(double) * per_thread * size_t(t.threads));
#pragma omp parallel num_threads(t.threads) if (t.count > 4096)
    {
        double *mine = n.thread_U + per_thread * size_t(omp_get_thread_num());
#pragma omp for schedule(static)
        // The loop runs over points, not observations: all contributions to one point's V, eb and
        // W blocks come from a single thread and need no reduction. A photo is shared by many
        // points, so its sums go to the thread's own part.
        for (int32_t p = 0; p < in.npoint; ++p) {
            for (int32_t k = t.by_point_first[p]; k < t.by_point_first[p + 1]; ++k) {
                const int32_t j = t.by_point[k];
                double P[3], r[2], Ap[12], Aq[6];
                observed_point(*in.pts[p], t.ctrl[j], nullptr, P);
                collinearity(pose + 12 * size_t(t.photo[j]), P, t.xy[2 * j], t.xy[2 * j + 1], t.f[2 * j],
                             t.f[2 * j + 1], r, Ap, Aq);
                drop_fixed_point_columns(t.ctrl[j], Aq);
                double scale = t.ctrl[j] ? o.ctrl_factor : 1.0;
                if (o.robust) {
                    // Beyond 3 pixels the Huber weight 3 / e is applied as its root, because
                    // residuals and coefficients are both scaled and then multiplied together. An
                    // error of 12 gives a factor of 0.5 and products weighted by 0.25. The control
                    // factor is included before the threshold is tested.
                    const double e = scale * std::sqrt(r[0] * r[0] + r[1] * r[1]);
                    if (e * e > 1e-12 && e > 3.0)
                        scale *= std::sqrt(3.0 / e);
                }
                for (int q = 0; q < 2; ++q)
                    r[q] *= scale;
                for (double &a : Ap)
                    a *= scale;
                for (double &a : Aq)
                    a *= scale;
                const int32_t s = slot_of(o.slot, t.photo[j]);
                // A held photo has no unknowns and adds nothing to U, ea or W, but its observation
                // still helps to determine the point through V and eb.
                if (s >= 0) {
                    double *U = mine + 42 * size_t(s), *ea = U + 36;
                    for (int a = 0; a < 6; ++a) {
                        for (int b = 0; b < 6; ++b)
                            U[6 * a + b] += Ap[a] * Ap[b] + Ap[6 + a] * Ap[6 + b];
                        ea[a] += Ap[a] * r[0] + Ap[6 + a] * r[1];
                    }
                    if (n.with_points) {
                        double *Wb = n.W.find(s, p);
                        for (int a = 0; a < 6; ++a)
                            for (int b = 0; b < 3; ++b)
                                Wb[3 * a + b] += Ap[a] * Aq[b] + Ap[6 + a] * Aq[3 + b];
                    }
                }
                if (n.with_points) {
                    double *V = n.V + 9 * size_t(p), *eb = n.eb + 3 * size_t(p);
                    for (int a = 0; a < 3; ++a) {
                        for (int b = 0; b < 3; ++b)
                            V[3 * a + b] += Aq[a] * Aq[b] + Aq[3 + a] * Aq[3 + b];
                        eb[a] += Aq[a] * r[0] + Aq[3 + a] * r[1];
                    }
                }
            }
        }
    }
    // Reduction of the per-thread photo sums, in thread order.
#pragma omp parallel for schedule(static) if (n.nslot > 256)
    for (int32_t s = 0; s < n.nslot; ++s)
        for (int th = 0; th < t.threads; ++th) {
            // Adding the parts in a fixed order keeps the rounding repeatable for the same
            // division of work among the threads.
            const double *part = n.thread_U + per_thread * size_t(th) + 42 * size_t(s);
            for (int a = 0; a < 36; ++a)
                n.U[36 * size_t(s) + a] += part[a];
            for (int a = 0; a < 6; ++a)
                n.ea[6 * size_t(s) + a] += part[36 + a];
        }
    return true;
}

void accumulate_pos_priors(const Inputs &in, const Weights &w, double scale2, Normals &n)
{
    const double wa = scale2 * w.wa, wh = scale2 * w.wh, wv = scale2 * w.wv;
    const int32_t count = in.npos < in.nphoto ? in.npos : in.nphoto;
#pragma omp parallel for schedule(static) if (count > 256)
    for (int32_t i = 0; i < count; ++i) {
        const sba_ext_t &pr = in.pos[i], &e = in.exts[i];
        if (!is_valid_pos(&pr))
            continue;
        // The block is addressed by photo index, so this needs an adjustment in which every photo
        // has its own index as slot.
        double *U = n.U + 36 * size_t(i), *ea = n.ea + 6 * size_t(i);
        const double diag[6] = {wa, wa, wa, wh, wh, wv};
        const double d[6] = {pr.phi - e.phi, pr.omega - e.omega, wrap_angle(pr.kapa - e.kapa),
                             pr.xs - e.xs,   pr.ys - e.ys,       pr.zs - e.zs};
        // Each prior observes one unknown directly, so it touches only the diagonal, at steps of 7
        // in a 6 x 6 block. The right side is weight times (prior minus current), which pulls the
        // photo towards its prior.
        for (int k = 0; k < 6; ++k) {
            U[7 * k] += diag[k];
            ea[k] += d[k] * diag[k];
        }
    }
}

void accumulate_control(const Inputs &in, const Weights &w, double scale2, Normals &n)
{
    const double wc = scale2 * w.wc;
#pragma omp parallel for schedule(static) if (in.nctrl > 256)
    for (int32_t i = 0; i < in.nctrl; ++i) {
        const ctrl_t &c = in.ctrls[i];
        const int32_t p = index_of(in.point_index, c.wid);
        if (p < 0 || p >= in.npoint || !in.pts[p])
            continue;
        const wpt_t &pt = *in.pts[p];
        double *V = n.V + 9 * size_t(p), *eb = n.eb + 3 * size_t(p);
        if (c.type == 0 || c.type == 2) {
            // Elements 0, 4 and 8 are the diagonal of the 3 x 3 block. With a weight of 400 and a
            // point 0.1 off, eb gains 40; taken alone the equations would move the point by 40 /
            // 400 = 0.1, right onto the control coordinate.
            V[0] += wc, V[4] += wc;
            eb[0] += (c.x - pt.x) * wc, eb[1] += (c.y - pt.y) * wc;
        }
        if (c.type == 1 || c.type == 2) {
            V[8] += wc;
            eb[2] += (c.z - pt.z) * wc;
        }
    }
}

namespace {
// The unit vector from the right end to the left end and the distance, with
// optional point steps; false when the bar takes no part.
bool bar_geometry(const Inputs &in, const scale_t &s, const double *db, int32_t &l, int32_t &r, double *u, double &d)
{
    l = index_of(in.point_index, s.left), r = index_of(in.point_index, s.right);
    // Both ends must be known, distinct points.
    if (l < 0 || r < 0 || l >= in.npoint || r >= in.npoint || l == r || !in.pts[l] || !in.pts[r])
        return false;
    const wpt_t &a = *in.pts[l], &b = *in.pts[r];
    double v[3] = {a.x - b.x, a.y - b.y, a.z - b.z};
    if (db)
        for (int k = 0; k < 3; ++k)
            v[k] += db[3 * size_t(l) + k] - db[3 * size_t(r) + k];
    d = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Written as a negation so that a NaN distance is rejected along with coinciding ends, for
    // which no direction exists.
    if (!(d > 1e-12))
        return false;
    for (int k = 0; k < 3; ++k)
        u[k] = v[k] / d;
    return true;
}
}  // namespace

// Runs serially because bars may share an end point, and both ends of a bar are written.
void accumulate_scale_bars(const Inputs &in, const Weights &w, double scale2, Normals &n)
{
    if (in.nscale < 1 || !(w.ws > 0))
        return;
    const double ws = scale2 * w.ws;
    for (int32_t i = 0; i < in.nscale; ++i) {
        int32_t l, r;
        double u[3], d;
        if (!bar_geometry(in, in.scales[i], nullptr, l, r, u, d))
            continue;
        // Positive when the bar is too short; the left end is then pushed along u and the right
        // end against it. For a bar 0.002 short, the doubled uncoupled weight moves each end by
        // 0.001, which together closes the gap.
        const double dl = in.scales[i].length - d;
        // A coupled bar keeps its off-diagonal block (its ends are eliminated
        // together). An uncoupled one (a group grown too large) bounds the
        // bar's curvature with twice the weight on each end: with the plain
        // weight both ends would take the full length correction and the
        // iteration would oscillate. The gradient is the same either way.
        const bool coupled = n.bars.is_coupled(i);
        const double diag = coupled ? ws : 2.0 * ws;
        double *C = coupled ? n.bars.coupling + 9 * size_t(i) : nullptr;
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                n.V[9 * size_t(l) + 3 * a + b] += diag * u[a] * u[b];
                n.V[9 * size_t(r) + 3 * a + b] += diag * u[a] * u[b];
                // The distance changes with opposite signs at its two ends, so the block between
                // them is negative.
                if (C)
                    C[3 * a + b] -= ws * u[a] * u[b];
            }
            n.eb[3 * size_t(l) + a] += ws * u[a] * dl;
            n.eb[3 * size_t(r) + a] -= ws * u[a] * dl;
        }
    }
}

// Removes the common offset between photo centres and priors. Differences of 1 and 3 shift the
// priors by 2 and leave -1 and +1. The mean is completed before any prior moves, and attitudes are
// not changed.
void shift_priors(int32_t npos, sba_ext_t *pos, const sba_ext_t *exts, int32_t nphoto)
{
    const int32_t count = npos < nphoto ? npos : nphoto;
    double m[3] = {0, 0, 0};
    int32_t valid = 0;
    for (int32_t i = 0; i < count; ++i)
        if (is_valid_pos(&pos[i])) {
            m[0] += exts[i].xs - pos[i].xs, m[1] += exts[i].ys - pos[i].ys, m[2] += exts[i].zs - pos[i].zs;
            ++valid;
        }
    if (valid == 0)
        return;
    for (double &v : m)
        v /= valid;
    for (int32_t i = 0; i < count; ++i)
        if (is_valid_pos(&pos[i]))
            pos[i].xs += m[0], pos[i].ys += m[1], pos[i].zs += m[2];
}

double largest_diagonal(const Normals &n)
{
    double m = 0.0;
    for (int32_t s = 0; s < n.nslot; ++s)
        for (int k = 0; k < 6; ++k)
            m = std::fmax(m, n.U[36 * size_t(s) + 7 * k]);
    if (n.with_points)
        for (int32_t p = 0; p < n.npoint; ++p)
            for (int k = 0; k < 3; ++k)
                m = std::fmax(m, n.V[9 * size_t(p) + 4 * k]);
    return m;
}

// Per thread there are three totals, then a weighted square sum and a weight for each photo.
bool EvalWork::init(WorkArena &arena, const Inputs &in, const ObsTable &t)
{
    pose = arena.take<double>(12 * size_t(in.nphoto));
    thread_sums = arena.take<double>((3 + 2 * size_t(in.nphoto)) * size_t(t.threads));
    return pose && thread_sums;
}

// Measures the fit at the current parameters plus the given steps without changing photos or
// points, so a trial step can be dropped without undoing anything. A null da or db means no step
// for that group.
Evaluation evaluate(const Inputs &in, const ObsTable &t, const Weights &w, const EvaluateOptions &o, const double *da,
                    const double *db, EvalWork &work)
{
    build_pose_table(in, o.slot, da, work.pose);
    const size_t per_thread = 3 + 2 * size_t(in.nphoto);
    std::memset(work.thread_sums, 0, sizeof(double) * per_thread * size_t(t.threads));
#pragma omp parallel num_threads(t.threads) if (t.count > 4096)
    {
        double *mine = work.thread_sums + per_thread * size_t(omp_get_thread_num());
#pragma omp for schedule(static)
        for (int32_t j = 0; j < t.count; ++j) {
            const int32_t p = t.point[j];
            double P[3], r[2];
            observed_point(*in.pts[p], t.ctrl[j], db ? db + 3 * size_t(p) : nullptr, P);
            collinearity(work.pose + 12 * size_t(t.photo[j]), P, t.xy[2 * j], t.xy[2 * j + 1], t.f[2 * j],
                         t.f[2 * j + 1], r, nullptr, nullptr);
            xpt_t *obs = in.obs[t.src[j]];
            // The residuals go back to the caller's observations on each call, so after a rejected
            // trial they belong to that trial until the next evaluation.
            obs->u1 = r[0], obs->v1 = r[1];
            const double e2 = r[0] * r[0] + r[1] * r[1], e = std::sqrt(e2);
            const double wt = (o.robust && e2 > 1e-12 && e > 3.0) ? 3.0 / e : 1.0;
            // Two coordinates count per observation, so the rms is per coordinate. An error of 6
            // has weight 0.5 and adds 18 to the sum and 1 to the count. The control factor is left
            // out here.
            mine[0] += wt * e2, mine[1] += 2.0 * wt;
            // The loss the normal equations linearise: the control factor
            // first, then Huber at 3 pixels (quadratic inside, linear beyond).
            const double ec = t.ctrl[j] ? o.ctrl_factor * e : e;
            // Both branches give 9 at ec = 3, so the loss has no jump. Its slope of 6 beyond that
            // corresponds to the weight 3 / ec used in accumulate_observations; the two must be
            // changed together, or the gain test compares a different sum from the one being
            // minimised.
            mine[2] += (o.robust && ec * ec > 1e-12 && ec > 3.0) ? 6.0 * ec - 9.0 : ec * ec;
            // The photo sums are not reduced here. They stay split by thread in work.thread_sums
            // until the next evaluation clears them.
            mine[3 + 2 * size_t(t.photo[j])] += wt * e2;
            mine[4 + 2 * size_t(t.photo[j])] += 2.0 * wt;
        }
    }
    double img_sum = 0, img_count = 0, img_objective = 0;
    for (int th = 0; th < t.threads; ++th) {
        const double *part = work.thread_sums + per_thread * size_t(th);
        img_sum += part[0], img_count += part[1], img_objective += part[2];
    }

    double ctrl_sum = 0, ctrl_count = 0, bar_sum = 0, bar_count = 0;
    double att_sum = 0, att_count = 0, hor_sum = 0, hor_count = 0, ver_sum = 0, ver_count = 0, pos_objective = 0;
    if (o.priors) {
        for (int32_t i = 0; i < in.nctrl; ++i) {
            const ctrl_t &c = in.ctrls[i];
            const int32_t p = index_of(in.point_index, c.wid);
            if (p < 0 || p >= in.npoint || !in.pts[p])
                continue;
            double P[3] = {in.pts[p]->x, in.pts[p]->y, in.pts[p]->z};
            if (db)
                for (int k = 0; k < 3; ++k)
                    P[k] += db[3 * size_t(p) + k];
            const double dx = c.x - P[0], dy = c.y - P[1], dz = c.z - P[2];
            // The horizontal pair counts once, so the rms measures the length of the planimetric
            // error: offsets of 3 and 4 give 5. The height is a separate term.
            if (c.type == 0 || c.type == 2)
                ctrl_sum += w.wc * (dx * dx + dy * dy), ctrl_count += w.wc;
            if (c.type == 1 || c.type == 2)
                ctrl_sum += w.wc * dz * dz, ctrl_count += w.wc;
        }
        if (in.nscale > 0 && w.ws > 0)
            for (int32_t i = 0; i < in.nscale; ++i) {
                int32_t l, r;
                double u[3], d;
                if (!bar_geometry(in, in.scales[i], db, l, r, u, d))
                    continue;
                bar_sum += w.ws * (d - in.scales[i].length) * (d - in.scales[i].length), bar_count += w.ws;
            }
        const int32_t count = in.npos < in.nphoto ? in.npos : in.nphoto;
        for (int32_t i = 0; i < count; ++i) {
            const sba_ext_t &pr = in.pos[i], &e = in.exts[i];
            if (!is_valid_pos(&pr))
                continue;
            const int32_t s = slot_of(o.slot, i);
            const double *d = (da && s >= 0) ? da + 6 * size_t(s) : nullptr;
            const double st[6] = {d ? d[0] : 0, d ? d[1] : 0, d ? d[2] : 0, d ? d[3] : 0, d ? d[4] : 0, d ? d[5] : 0};
            const double dp = pr.phi - (e.phi + st[0]), dom = pr.omega - (e.omega + st[1]);
            const double dk = wrap_angle(pr.kapa - (e.kapa + st[2]));
            const double dx = pr.xs - (e.xs + st[3]), dy = pr.ys - (e.ys + st[4]), dz = pr.zs - (e.zs + st[5]);
            if (w.wa > 0)
                att_sum += w.wa * (dp * dp + dom * dom + dk * dk), att_count += w.wa;
            if (w.wh > 0) {
                hor_sum += w.wh * (dx * dx + dy * dy), hor_count += w.wh;
                ver_sum += w.wv * dz * dz, ver_count += w.wv;
            }
            // The normal equations take every prior whose weight is set.
            pos_objective += w.wa * (dp * dp + dom * dom + dk * dk) + w.wh * (dx * dx + dy * dy) + w.wv * dz * dz;
        }
    }
    Evaluation ev;
    // A group without weight keeps its rms of 0 and so passes the comparisons with the standard
    // deviations.
    auto rms = [](double s, double c, double &out) {
        if (c > 0)
            out = std::sqrt(s / c);
    };
    rms(img_sum, img_count, ev.image);
    rms(att_sum, att_count, ev.attitude);
    rms(hor_sum, hor_count, ev.horizontal);
    rms(ver_sum, ver_count, ev.vertical);
    rms(ctrl_sum, ctrl_count, ev.control);
    rms(bar_sum, bar_count, ev.scale);
    ev.pvv = img_sum + att_sum + hor_sum + ver_sum + ctrl_sum + bar_sum;
    const Balance &b = o.balance;
    // The factors are squared to match the scale2 passed to the prior accumulators. pvv above
    // leaves them out, so the two sums are not interchangeable.
    ev.objective = img_objective + b.pose * b.pose * pos_objective + b.ctrl * b.ctrl * ctrl_sum +
                   b.scale * b.scale * bar_sum;
    ev.count = img_count + att_count + hor_count + ver_count + ctrl_count + bar_count;
    ev.total = std::sqrt(ev.pvv / ev.count);
    ev.image_sum = img_sum, ev.image_count = img_count, ev.image_objective = img_objective;
    return ev;
}

namespace {
// Each thread starts with its own 0.3, so a value set on one thread does not affect runs on
// another.
thread_local double t_stop_rms = 0.3;
}

double stop_rms() { return t_stop_rms; }
void set_stop_rms_for_tests(double rms) { t_stop_rms = rms < 0 ? 0.3 : rms; }

bool positions_satisfied(const Inputs &in, const sba_cfg_t &cfg, const Evaluation &ev)
{
    // ev.attitude is in radians, so the configured degrees are converted first. A deviation of 0
    // sets no demand.
    return in.npos < 1 || ((cfg.imu == 0 || cfg.imu * M_PI / 180.0 >= ev.attitude) &&
                           (cfg.gpsh == 0 || cfg.gpsh >= ev.horizontal) && (cfg.gpsv == 0 || cfg.gpsv >= ev.vertical));
}

bool priors_satisfied(const Inputs &in, const sba_cfg_t &cfg, const Evaluation &ev)
{
    const bool pos = positions_satisfied(in, cfg, ev);
    const bool ctrl = in.nctrl < 1 || !(cfg.ctrl > 0) || cfg.ctrl >= ev.control;
    const bool scale = in.nscale < 1 || !(cfg.scalestd > 0) || cfg.scalestd >= ev.scale;
    return pos && ctrl && scale;
}

// The slot map must be the one the step was solved with; held photos are passed over. da is
// required, while a null db leaves the points alone. The angles are not wrapped, which is why kapa
// differences go through wrap_angle.
void apply_step(const Inputs &in, const int32_t *slot, const double *da, const double *db)
{
    for (int32_t i = 0; i < in.nphoto; ++i) {
        const int32_t s = slot_of(slot, i);
        if (s < 0)
            continue;
        const double *d = da + 6 * size_t(s);
        sba_ext_t &e = in.exts[i];
        e.phi += d[0], e.omega += d[1], e.kapa += d[2], e.xs += d[3], e.ys += d[4], e.zs += d[5];
    }
    if (!db)
        return;
#pragma omp parallel for schedule(static) if (in.npoint > 4096)
    for (int32_t p = 0; p < in.npoint; ++p)
        if (in.pts[p]) {
            in.pts[p]->x += db[3 * size_t(p)];
            in.pts[p]->y += db[3 * size_t(p) + 1];
            in.pts[p]->z += db[3 * size_t(p) + 2];
        }
}

}  // namespace varelto::sba
