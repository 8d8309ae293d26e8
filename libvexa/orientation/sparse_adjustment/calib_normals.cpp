// Camera model, camera columns, accumulation and evaluation of the
// self-calibrating own adjustment.
#include "orientation/sparse_adjustment/calib_normals.h"

#include <array>
#include <cmath>
#include <cstring>

#include <omp.h>

#include "geometry/camera_frames.h"
#include "orientation/sparse_adjustment/ordered_sum.h"

namespace varelto::sba {

namespace {

// Ids count from 1, so id 3 reads map[2]. A null map or an id below 1 gives -1; the upper end is
// not checked, so ids must lie within the map.
inline int32_t index_of(const int32_t *map, int id) { return (map && id >= 1) ? map[id - 1] : -1; }

// The distortion of the model at the normalised point: du, dv (pixels), the
// derivatives of the computed coordinates by xn, yn (J, row-major 2 x 2) and
// the ten camera columns (u row, then v row, each kTermCount wide).
struct ModelAt {
    double du = 0, dv = 0;
    double J[4] = {};
    double col[2 * kTermCount] = {};
};

ModelAt model_at(const sba_cam_t &c, double xn, double yn)
{
    // du and dv hold the shift against the plain pinhole projection, while J covers the whole
    // projection, hence the 1.0 in its diagonal terms. A term the chosen model does not use keeps
    // a zero column, such as k4 for type 0 or p1 and p2 for type 1.
    ModelAt m;
    const double fx = c.fx, fy = c.fy;
    const double r2 = xn * xn + yn * yn;
    double *cu = m.col, *cv = m.col + kTermCount;
    if (c.type == 0) {
        const double R = r2 * (c.k1 + r2 * (c.k2 + r2 * c.k3));
        // R depends on xn and yn through r2 alone, so its derivatives are Rp * xn and Rp * yn; the
        // factor 2 of dr2/dxn = 2 xn is already in Rp.
        const double Rp = 2.0 * c.k1 + r2 * (4.0 * c.k2 + 6.0 * c.k3 * r2);  // dR/dr2 times 2
        m.du = fx * (xn * R + c.p1 * (2.0 * xn * xn + r2) + 2.0 * c.p2 * xn * yn);
        m.dv = fy * (yn * R + c.p2 * (2.0 * yn * yn + r2) + 2.0 * c.p1 * xn * yn);
        m.J[0] = fx * (1.0 + R + Rp * xn * xn + 6.0 * c.p1 * xn + 2.0 * c.p2 * yn);
        m.J[1] = fx * (Rp * xn * yn + 2.0 * c.p1 * yn + 2.0 * c.p2 * xn);
        m.J[2] = fy * (Rp * xn * yn + 2.0 * c.p2 * xn + 2.0 * c.p1 * yn);
        m.J[3] = fy * (1.0 + R + Rp * yn * yn + 6.0 * c.p2 * yn + 2.0 * c.p1 * xn);
        cu[kK1] = fx * xn * r2, cv[kK1] = fy * yn * r2;
        cu[kK2] = fx * xn * r2 * r2, cv[kK2] = fy * yn * r2 * r2;
        cu[kK3] = fx * xn * r2 * r2 * r2, cv[kK3] = fy * yn * r2 * r2 * r2;
        cu[kP1] = fx * (3.0 * xn * xn + yn * yn), cv[kP1] = 2.0 * fy * xn * yn;
        cu[kP2] = 2.0 * fx * xn * yn, cv[kP2] = fy * (3.0 * yn * yn + xn * xn);
    } else if (c.type == 1) {
        // s = theta_d / r; on the axis its limit 1 (and that of the
        // derivative term sigma = s'(r) / r).
        double s = 1.0, t = 1.0, th2 = r2, sigma = 2.0 * (c.k1 - 1.0 / 3.0);
        // Near the axis the divisions by r and r2 * r below would break down, so the limits set
        // above are kept. They follow from atan(r) = r - r^3 / 3 + ..., which gives s = 1 + (k1 -
        // 1/3) r2 + ... and so s'(r) / r = 2 (k1 - 1/3).
        if (r2 > 1e-12) {
            const double r = std::sqrt(r2), th = std::atan(r);
            th2 = th * th;
            const double poly = 1.0 + th2 * (c.k1 + th2 * (c.k2 + th2 * (c.k3 + th2 * c.k4)));
            const double thd = th * poly;
            // Derivative of theta_d by theta; dividing it by 1 + r2, as below, turns it into the
            // derivative by r because theta = atan(r).
            const double dthd = 1.0 + th2 * (3.0 * c.k1 + th2 * (5.0 * c.k2 + th2 * (7.0 * c.k3 + th2 * 9.0 * c.k4)));
            s = thd / r, t = th / r;
            sigma = (dthd * r / (1.0 + r2) - thd) / (r2 * r);
        }
        m.du = fx * (s * xn - xn);
        m.dv = fy * (s * yn - yn);
        m.J[0] = fx * (s + sigma * xn * xn), m.J[1] = fx * sigma * xn * yn;
        m.J[2] = fy * sigma * xn * yn, m.J[3] = fy * (s + sigma * yn * yn);
        // The derivative of s by k1 is t * th2, and each further coefficient brings one more
        // factor th2. The loop therefore relies on kK1 to kK4 being consecutive.
        double p = th2 * t;
        for (int k = kK1; k <= kK4; ++k, p *= th2)
            cu[k] = fx * xn * p, cv[k] = fy * yn * p;
    } else {
        m.J[0] = fx, m.J[3] = fy;
    }
    cu[kCx] = 1.0, cv[kCy] = 1.0;
    // du is proportional to fx, so the derivative of fx * xn + du by fx is xn + du / fx. The test
    // keeps a zero focal length from producing a NaN.
    cu[kFx] = xn + (fx != 0.0 ? m.du / fx : 0.0);
    cv[kFy] = yn + (fy != 0.0 ? m.dv / fy : 0.0);
    return m;
}

}  // namespace

FreeTerms free_terms(const sba_cfg_t &cfg)
{
    // The order must be that of CameraTerm, because the position in this array becomes the term's
    // index.
    const int32_t switches[kTermCount] = {cfg.cx, cfg.cy, cfg.fx, cfg.fy, cfg.k1, cfg.k2, cfg.k3, cfg.k4, cfg.p1, cfg.p2};
    FreeTerms f;
    for (int k = 0; k < kTermCount; ++k)
        if (switches[k])
            f.index[f.m++] = k;
    // With cx and fx switched on alone, index is {0, 2}, m is 2 and fy is tied to fx. When both
    // focal switches are equal, neither tie is set and the two lengths are independent or both
    // fixed.
    f.tie_fy = cfg.fx && !cfg.fy;
    f.tie_fx = cfg.fy && !cfg.fx;
    return f;
}

void camera_terms(const sba_cam_t &c, double *v)
{
    v[kCx] = c.cx, v[kCy] = c.cy, v[kFx] = c.fx, v[kFy] = c.fy, v[kK1] = c.k1;
    v[kK2] = c.k2, v[kK3] = c.k3, v[kK4] = c.k4, v[kP1] = c.p1, v[kP2] = c.p2;
}

void set_camera_terms(const double *v, sba_cam_t &c)
{
    c.cx = v[kCx], c.cy = v[kCy], c.fx = v[kFx], c.fy = v[kFy], c.k1 = v[kK1];
    c.k2 = v[kK2], c.k3 = v[kK3], c.k4 = v[kK4], c.p1 = v[kP1], c.p2 = v[kP2];
}

sba_cam_t stepped_camera(const sba_cam_t &cam, const FreeTerms &free, const double *step)
{
    sba_cam_t c = cam;
    // Without a step the camera is returned unchanged, and a tied focal length keeps its own value
    // too.
    if (!step)
        return c;
    double v[kTermCount];
    camera_terms(cam, v);
    for (int j = 0; j < free.m; ++j)
        v[free.index[j]] += step[j];
    // The partner takes over the value, not the step: fx = 1000, fy = 1002 and a step of 5 give
    // 1005 for both.
    if (free.tie_fy)
        v[kFy] = v[kFx];
    if (free.tie_fx)
        v[kFx] = v[kFy];
    set_camera_terms(v, c);
    return c;
}

void calib_observation(const sba_cam_t &cam, const FreeTerms &free, const double *pose, const double *P,
                       double uc, double vc, double *r, double *Ac, double *Ap, double *Aq)
{
    // Normalised coordinates and their derivatives (unit focal lengths).
    double rn[2], An[12], Aqn[6];
    // Observed coordinates of zero make rn the negated projection, which is why the signs are
    // turned below. A null Ap asks for the residual alone; Ac and Aq are then left untouched.
    collinearity(pose, P, 0.0, 0.0, 1.0, 1.0, rn, Ap ? An : nullptr, Ap ? Aqn : nullptr);
    const double xn = -rn[0], yn = -rn[1];
    const ModelAt m = model_at(cam, xn, yn);
    r[0] = uc - cam.cx - m.du - cam.fx * xn;
    r[1] = vc - cam.cy - m.dv - cam.fy * yn;
    if (!Ap)
        return;
    // Chain rule: the derivatives of the normalised point by photo and point are multiplied by J,
    // which already contains the distortion and the focal lengths.
    for (int k = 0; k < 6; ++k) {
        Ap[k] = m.J[0] * An[k] + m.J[1] * An[6 + k];
        Ap[6 + k] = m.J[2] * An[k] + m.J[3] * An[6 + k];
    }
    for (int k = 0; k < 3; ++k) {
        Aq[k] = m.J[0] * Aqn[k] + m.J[1] * Aqn[3 + k];
        Aq[3 + k] = m.J[2] * Aqn[k] + m.J[3] * Aqn[3 + k];
    }
    const double *cu = m.col, *cv = m.col + kTermCount;
    // Ac is packed with the row width free.m, not kTermCount, so the v row starts at Ac + free.m.
    for (int j = 0; j < free.m; ++j) {
        const int k = free.index[j];
        double au = cu[k], av = cv[k];
        // A tied focal term moves its partner too.
        if (k == kFx && free.tie_fy)
            av += cv[kFy];
        if (k == kFy && free.tie_fx)
            au += cu[kFx];
        Ac[j] = au, Ac[free.m + j] = av;
    }
}

bool CalibObs::build(WorkArena &arena, const Inputs &in, const ObsTable &t)
{
    cam = arena.take<int32_t>(size_t(t.count));
    uv = arena.take<double>(2 * size_t(t.count));
    if (!cam || !uv)
        return false;
    for (int32_t j = 0; j < t.count; ++j) {
        const xpt_t *o = in.obs[t.src[j]];
        const int32_t c = index_of(in.cam_index, o->iphoto);
        cam[j] = c;
        // The origin moves to the image centre and v is turned to point up: in a 4000 x 3000
        // image, (2100, 1400) becomes (100, 100). The camera index is used directly here, so each
        // observed photo must map to a camera.
        uv[2 * j] = o->u - in.cams[c].width / 2.0;
        uv[2 * j + 1] = in.cams[c].height / 2.0 - o->v;
    }
    return true;
}

size_t CalibNormals::per_thread() const
{
    // Number of doubles one thread needs: the m x m blocks of the cameras, then their m-vectors,
    // then m x 6 per photo. Two cameras, ten photos and m = 3 give 2 * 12 + 10 * 18 = 204.
    // accumulate_calib relies on this order.
    const size_t m = size_t(free.m);
    return size_t(ncam) * (m * m + m) + size_t(nphoto) * 6 * m;
}

bool CalibNormals::init(WorkArena &arena, const Inputs &in, const ObsTable &t, const FreeTerms &f)
{
    ncam = in.ncam, nphoto = in.nphoto, free = f, threads = t.threads;
    const size_t m = size_t(f.m);
    photo_cam = arena.take<int32_t>(size_t(nphoto));
    if (!photo_cam)
        return false;
    // Photos without an observation in the table keep -1.
    for (int32_t i = 0; i < nphoto; ++i)
        photo_cam[i] = -1;
    for (int32_t j = 0; j < t.count; ++j)
        photo_cam[t.photo[j]] = index_of(in.cam_index, in.obs[t.src[j]]->iphoto);
    // With no free camera term the camera arrays stay null; zero() and accumulate_calib test m
    // before touching them.
    if (m == 0)
        return true;
    Ucc = arena.take<double>(size_t(ncam) * m * m);
    ec = arena.take<double>(size_t(ncam) * m);
    Ucp = arena.take<double>(size_t(nphoto) * 6 * m);
    thread_parts = arena.take<double>(per_thread() * size_t(threads));
    // An observation opens at most one camera-point block, and there are no more blocks than
    // pairs, so the smaller number suffices: 2 cameras, 1000 points and 5000 observations need
    // 2000. The product is formed in 64 bits because it may exceed 32.
    const int64_t pairs = int64_t(ncam) * int64_t(in.npoint);
    const int32_t capacity = int32_t(pairs < t.count ? pairs : t.count);
    return Ucc && ec && Ucp && thread_parts && Wc.init(arena, capacity, ncam, in.npoint, f.m, 3);
}

void CalibNormals::zero()
{
    if (free.m == 0)
        return;
    // Accumulation adds to what is there, so this must run before each new pass. The per-thread
    // parts are cleared by accumulate_calib itself.
    const size_t m = size_t(free.m);
    std::memset(Ucc, 0, sizeof(double) * size_t(ncam) * m * m);
    std::memset(ec, 0, sizeof(double) * size_t(ncam) * m);
    std::memset(Ucp, 0, sizeof(double) * size_t(nphoto) * 6 * m);
    Wc.zero_blocks();
}

bool accumulate_calib(const Inputs &in, const ObsTable &t, const CalibObs &co, const sba_cam_t *cams,
                      const double *pose, double ctrl_factor, Normals &n, CalibNormals &c, bool first)
{
    const int m = c.free.m;
    // The structure is built serially beforehand, since block() changes shared lists; the parallel
    // loop then uses find() and can rely on each block being present.
    if (first) {
        for (int32_t j = 0; j < t.count; ++j) {
            if (!n.W.block(t.photo[j], t.point[j]))
                return false;
            if (m > 0 && !c.Wc.block(co.cam[j], t.point[j]))
                return false;
        }
        n.W.link_rows();
        if (m > 0)
            c.Wc.link_rows();
    }
    // Per photo 36 doubles for the 6 x 6 block and 6 for its right-hand side.
    const size_t per_photo = 42 * size_t(n.nslot), per_cam = c.per_thread();
    std::memset(n.thread_U, 0, sizeof(double) * per_photo * size_t(t.threads));
    if (m > 0)
        std::memset(c.thread_parts, 0, sizeof(double) * per_cam * size_t(t.threads));
#pragma omp parallel num_threads(t.threads) if (t.count > 4096)
    {
        const int th = omp_get_thread_num();
        double *mine = n.thread_U + per_photo * size_t(th);
        double *cam_part = m > 0 ? c.thread_parts + per_cam * size_t(th) : nullptr;
        double Ac[2 * kTermCount];
#pragma omp for schedule(static)
        // Work is divided by point. V, eb and the W and Wc blocks of a point are thus written by a
        // single thread, whereas photo and camera sums are shared between points and go into
        // per-thread parts.
        for (int32_t p = 0; p < in.npoint; ++p) {
            for (int32_t k = t.by_point_first[p]; k < t.by_point_first[p + 1]; ++k) {
                const int32_t j = t.by_point[k];
                const int32_t cam = co.cam[j], photo = t.photo[j];
                double P[3], r[2], Ap[12], Aq[6];
                observed_point(*in.pts[p], t.ctrl[j], nullptr, P);
                calib_observation(cams[cam], c.free, pose + 12 * size_t(photo), P, co.uv[2 * j], co.uv[2 * j + 1],
                                  r, Ac, Ap, Aq);
                drop_fixed_point_columns(t.ctrl[j], Aq);
                double scale = t.ctrl[j] ? ctrl_factor : 1.0;
                const double e = scale * std::sqrt(r[0] * r[0] + r[1] * r[1]);
                // Beyond 3 the row is damped by the root of 3 / e, so its square counts with 3 /
                // e. At e = 12 the factor is 0.5, the residual becomes 6 and contributes 36
                // instead of 144. The control factor is included in e before the test.
                if (e * e > 1e-12 && e > 3.0)
                    scale *= std::sqrt(3.0 / e);
                // Residual and derivatives must get the same factor, so that each product below
                // carries the same squared weight.
                for (double &a : r)
                    a *= scale;
                for (double &a : Ap)
                    a *= scale;
                for (double &a : Aq)
                    a *= scale;
                for (int a = 0; a < 2 * m; ++a)
                    Ac[a] *= scale;
                double *U = mine + 42 * size_t(photo), *ea = U + 36;
                for (int a = 0; a < 6; ++a) {
                    for (int b = 0; b < 6; ++b)
                        U[6 * a + b] += Ap[a] * Ap[b] + Ap[6 + a] * Ap[6 + b];
                    ea[a] += Ap[a] * r[0] + Ap[6 + a] * r[1];
                }
                double *Wb = n.W.find(photo, p);
                for (int a = 0; a < 6; ++a)
                    for (int b = 0; b < 3; ++b)
                        Wb[3 * a + b] += Ap[a] * Aq[b] + Ap[6 + a] * Aq[3 + b];
                double *V = n.V + 9 * size_t(p), *eb = n.eb + 3 * size_t(p);
                for (int a = 0; a < 3; ++a) {
                    for (int b = 0; b < 3; ++b)
                        V[3 * a + b] += Aq[a] * Aq[b] + Aq[3 + a] * Aq[3 + b];
                    eb[a] += Aq[a] * r[0] + Aq[3 + a] * r[1];
                }
                if (m == 0)
                    continue;
                const double *Acv = Ac + m;
                // The three offsets follow the layout counted in per_thread(), and the summation
                // after the loop splits the parts at the same places.
                double *Ucc = cam_part + size_t(cam) * size_t(m * m);
                double *ec = cam_part + size_t(c.ncam) * size_t(m * m) + size_t(cam) * size_t(m);
                double *Ucp = cam_part + size_t(c.ncam) * size_t(m * m + m) + size_t(photo) * size_t(6 * m);
                for (int a = 0; a < m; ++a) {
                    for (int b = 0; b < m; ++b)
                        Ucc[a * m + b] += Ac[a] * Ac[b] + Acv[a] * Acv[b];
                    ec[a] += Ac[a] * r[0] + Acv[a] * r[1];
                    for (int b = 0; b < 6; ++b)
                        Ucp[6 * a + b] += Ac[a] * Ap[b] + Acv[a] * Ap[6 + b];
                }
                double *Wcb = c.Wc.find(cam, p);
                for (int a = 0; a < m; ++a)
                    for (int b = 0; b < 3; ++b)
                        Wcb[3 * a + b] += Ac[a] * Aq[b] + Acv[a] * Aq[3 + b];
            }
        }
    }
    // Summing in thread order keeps the rounding independent of which thread finishes first. If
    // the loop ran on fewer threads, the remaining parts are still zero from the clearing above
    // and add nothing.
    for (int th = 0; th < t.threads; ++th) {
        const double *part = n.thread_U + per_photo * size_t(th);
        for (int32_t s = 0; s < n.nslot; ++s) {
            for (int a = 0; a < 36; ++a)
                n.U[36 * size_t(s) + a] += part[42 * size_t(s) + a];
            for (int a = 0; a < 6; ++a)
                n.ea[6 * size_t(s) + a] += part[42 * size_t(s) + 36 + a];
        }
        if (m == 0)
            continue;
        const double *cp = c.thread_parts + per_cam * size_t(th);
        const size_t nucc = size_t(c.ncam) * size_t(m * m), nec = size_t(c.ncam) * size_t(m);
        for (size_t a = 0; a < nucc; ++a)
            c.Ucc[a] += cp[a];
        for (size_t a = 0; a < nec; ++a)
            c.ec[a] += cp[nucc + a];
        for (size_t a = 0; a < size_t(c.nphoto) * size_t(6 * m); ++a)
            c.Ucp[a] += cp[nucc + nec + a];
    }
    return true;
}

Evaluation evaluate_calib(const Inputs &in, const ObsTable &t, const CalibObs &co, const sba_cam_t *cams,
                          const FreeTerms &free, const Weights &w, const EvaluateOptions &o, const double *dc,
                          const double *da, const double *db, EvalWork &work)
{
    // The image part under the stepped cameras; the prior part as in the
    // plain evaluation, which also gives the photo table and the rms values.
    EvaluateOptions priors_only = o;
    // Has to run before the image loop, which reads the photo poses from work.pose.
    Evaluation ev = evaluate(in, t, w, priors_only, da, db, work);
    const std::array<double, 3> sums = varelto::orientation::ordered_sums<3>(
        t.count, 4096, [&](int64_t jj, std::array<double, 3> &acc) {
            const int32_t j = int32_t(jj);
            const int32_t p = t.point[j], cam = co.cam[j];
            // dc holds free.m steps per camera; when it is null the working cameras are used as
            // they are.
            const sba_cam_t c = stepped_camera(cams[cam], free, dc ? dc + size_t(cam) * size_t(free.m) : nullptr);
            double P[3], r[2];
            observed_point(*in.pts[p], t.ctrl[j], db ? db + 3 * size_t(p) : nullptr, P);
            calib_observation(c, free, work.pose + 12 * size_t(t.photo[j]), P, co.uv[2 * j], co.uv[2 * j + 1], r,
                              nullptr, nullptr, nullptr);
            xpt_t *obs = in.obs[t.src[j]];
            // The unweighted residual in pixels is stored with the observation, so an evaluation
            // of a trial step overwrites the values of the one before.
            obs->u1 = r[0], obs->v1 = r[1];
            const double e2 = r[0] * r[0] + r[1] * r[1], e = std::sqrt(e2);
            // An observation with e = 6 gets weight 0.5: it adds 18 to the sum and 1 instead of 2
            // to the count of coordinates. The control factor does not enter here, so the image
            // rms stays in pixels.
            const double wt = (e2 > 1e-12 && e > 3.0) ? 3.0 / e : 1.0;
            acc[0] += wt * e2, acc[1] += 2.0 * wt;
            const double ec = t.ctrl[j] ? o.ctrl_factor * e : e;
            // The objective does include the control factor and grows linearly beyond 3. Both
            // branches give 9 at ec = 3, and ec = 5 gives 21 instead of 25; the slope of 6 matches
            // the weight 3 / e used in the accumulation.
            acc[2] += (ec * ec > 1e-12 && ec > 3.0) ? 6.0 * ec - 9.0 : ec * ec;
        });
    const double img_sum = sums[0], img_count = sums[1], img_objective = sums[2];
    // Replace the image part the plain evaluation computed with the fixed
    // cameras' image-plane coordinates.
    const double prior_pvv = ev.pvv - ev.image_sum, prior_count = ev.count - ev.image_count;
    const double prior_objective = ev.objective - ev.image_objective;
    // Without image observations the rms is set to 0 instead of dividing by zero.
    ev.image = img_count > 0 ? std::sqrt(img_sum / img_count) : 0.0;
    ev.image_sum = img_sum, ev.image_count = img_count, ev.image_objective = img_objective;
    ev.pvv = prior_pvv + img_sum;
    ev.count = prior_count + img_count;
    ev.objective = prior_objective + img_objective;
    ev.total = std::sqrt(ev.pvv / ev.count);
    return ev;
}

}  // namespace varelto::sba
