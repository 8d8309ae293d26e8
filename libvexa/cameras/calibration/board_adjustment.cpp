// The calibration adjustment (see board_adjustment.h). Levenberg-Marquardt on
// a dense normal matrix of 9 + 6n unknowns, inverted in full for every trial;
// meant for calibration sets of tens of photos.

#include "board_adjustment.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "vexa/cameras.h"
#include "vexa/geometry.h"
#include "vexa/runtime.h"
#include "vexamath.h"

namespace varelto::calibration {

namespace {

constexpr int kPoseUnknowns = 6;
// One observation depends on the camera and on its own photo's pose only, so its derivatives fill
// 9 + 6 = 15 columns however many photos take part.
constexpr int kLocal = kCameraUnknowns + kPoseUnknowns;

// The misclosures with the photo's rotation R (direction_cos of its angles)
// given.
void misclosure_rotated(const double c[kCameraUnknowns], const double R[9], const double centre[3], const double P[3],
                        double x, double y, double &ex, double &ey)
{
    // This order is shared with camera_to_vector, vector_to_camera and the two derivatives that
    // build sets to zero by index; change them together.
    const double cx = c[0], cy = c[1], fx = c[2], fy = c[3], k1 = c[4], k2 = c[5], k3 = c[6], p1 = c[7], p2 = c[8];
    const double xn = (x - cx) / fx, yn = (y - cy) / fy;
    const double r2 = xn * xn + yn * yn;
    // The distortion is evaluated at the measured point, so no iteration is needed to remove it.
    // With fx = 1000, cx = 0, x = 100, yn = 0 and only k1 = 0.1: xn = 0.1, r2 = 0.01, s = 0.001
    // and dx = 0.1, which leaves 99.9.
    const double s = k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
    const double dx = fx * (s * xn + p1 * (2 * xn * xn + r2) + 2 * p2 * xn * yn);
    const double dy = fy * (s * yn + p2 * (2 * yn * yn + r2) + 2 * p1 * xn * yn);
    const double DX = P[0] - centre[0], DY = P[1] - centre[1], DZ = P[2] - centre[2];
    // The offset from the projection centre is multiplied by the entries 0, 3, 6 and so on, that
    // is by the transpose of R stored row by row.
    const double Xb = R[0] * DX + R[3] * DY + R[6] * DZ;
    const double Yb = R[1] * DX + R[4] * DY + R[7] * DZ;
    const double Zb = R[2] * DX + R[5] * DY + R[8] * DZ;
    // The projection is -fx * Xb / Zb, hence the plus sign, and points in front of the camera have
    // negative Zb. A zero Zb gives a value that is not finite, which makes run reject the trial.
    ex = (x - cx - dx) + fx * Xb / Zb;
    ey = (y - cy - dy) + fy * Yb / Zb;
}

// One image point on a participating photo. It holds positions rather than pointers, so the point
// and photo arrays must keep their order while the adjustment lives.
struct Observation {
    int point;   // position in ctx->wpt
    int index;   // position in the point's observations
    int photo;   // entry in the list of photos taking part
    double x, y; // centred image coordinates
    // Robust weight, changed only after an accepted step; 0 leaves the observation out of the
    // normal matrix.
    double w = 1;
    // Half the squared residual length, (ex * ex + ey * ey) / 2, from the latest evaluate call,
    // whether or not that trial was accepted.
    double z2 = 0;
};

// S and rms use the weights, photo_rms does not: an observation of weight 0 still counts in its
// photo's figure and can be judged again in the next round.
struct Evaluation {
    double S = 0;     // weighted sum of squared residuals
    double rms = 0;   // sqrt(S / sum of weights)
    std::vector<double> photo_rms;
};

// The inverse of vector_to_camera; both must keep the same order.
void camera_to_vector(const cam_param_t &c, double *p)
{
    p[0] = c.cx;
    p[1] = c.cy;
    p[2] = c.fx;
    p[3] = c.fy;
    p[4] = c.k1;
    p[5] = c.k2;
    p[6] = c.k3;
    p[7] = c.p1;
    p[8] = c.p2;
}

void vector_to_camera(const double *p, cam_param_t &c)
{
    c.cx = p[0];
    c.cy = p[1];
    c.fx = p[2];
    c.fy = p[3];
    c.k1 = p[4];
    c.k2 = p[5];
    c.k3 = p[6];
    c.p1 = p[7];
    c.p2 = p[8];
}

// Copies the start values into one parameter vector on construction and works on that copy in run,
// which writes camera and poses back at the end. The context and camera are borrowed and must
// outlive the object.
class Adjustment {
public:
    Adjustment(vexa_t *ctx, cam_t *camera, const std::vector<int> &photos) : ctx_(ctx), camera_(camera), photos_(photos)
    {
        const int n = static_cast<int>(photos.size());
        // The camera takes entries 0 to 8 and the k-th photo the six from 9 + 6k: three photos
        // give 27 unknowns, the last pose starting at 21.
        unknowns_ = kCameraUnknowns + kPoseUnknowns * n;
        params_.assign(unknowns_, 0.0);
        camera_to_vector(camera->calib, params_.data());
        std::unordered_map<int, int> entry_of_id;
        for (int k = 0; k < n; ++k) {
            const pht_t &p = ctx->pht[photos[k]];
            // Image points name their photo by id, not by array position, so the ids are mapped to
            // entries of the photo list. Observations on other photos are skipped below.
            entry_of_id[p.id] = k;
            double *pose = &params_[kCameraUnknowns + kPoseUnknowns * k];
            pose[0] = p.ori.phi;
            pose[1] = p.ori.omega;
            pose[2] = p.ori.kapa;
            pose[3] = p.ori.xs;
            pose[4] = p.ori.ys;
            pose[5] = p.ori.zs;
        }
        for (int i = 0; i < ctx->nwpt; ++i) {
            const wpt_t &w = ctx->wpt[i];
            for (int j = 0; j < w.nxpt; ++j) {
                const auto it = entry_of_id.find(w.xpt[j].iphoto);
                if (it == entry_of_id.end()) continue;
                const pht_t &p = ctx->pht[photos[it->second]];
                Observation o;
                o.point = i;
                o.index = j;
                o.photo = it->second;
                centred(p.width, p.height, w.xpt[j].u, w.xpt[j].v, o.x, o.y);
                obs_.push_back(o);
            }
        }
    }

    // Each round builds the normal equations once, then tries steps with growing damping until one
    // lowers the weighted sum, and finally derives new weights from that step's residuals.
    double run(void (*on_iteration)(vexa_t *, int))
    {
        if (obs_.empty()) return NAN;
        std::vector<double> N, g, trial(unknowns_), delta(unknowns_);
        Evaluation current = evaluate(params_, true);
        // The sum to beat. Weights stay fixed while trials are compared with it, so both sums are
        // measured alike.
        double S0 = current.S;
        double lambda = -1;
        double last_rms = current.rms;
        for (int accepted = 0; accepted < 100;) {
            build(params_, N, g);
            // Only the first round gets here, as lambda is positive afterwards. It is scaled to
            // the matrix: a largest diagonal entry of 5000 gives a damping of 5.
            if (lambda < 0) {
                double largest = 0;
                for (int i = 0; i < unknowns_; ++i)
                    largest = std::max(largest, N[static_cast<size_t>(i) * unknowns_ + i]);
                lambda = 0.001 * largest;
            }
            // Restarts every round, while lambda carries over. Successive rejections multiply
            // lambda by 2, 4 and 8, so by 64 after three.
            double nu = 2;
            int rejections = 0;
            bool ok = false;
            Evaluation at_trial;
            while (!ok) {
                if (!damped_step(N, g, lambda, delta)) {
                    ok = false;
                } else {
                    for (int i = 0; i < unknowns_; ++i)
                        trial[i] = params_[i] + delta[i];
                    at_trial = evaluate(trial, false);
                    // The decrease promised by the linear model, up to a constant factor; only its
                    // sign is tested.
                    double predicted = 0;
                    for (int i = 0; i < unknowns_; ++i)
                        predicted += delta[i] * (lambda * delta[i] + g[i]);
                    // The finiteness test catches a trial that put a point at zero depth or drove
                    // a parameter out of range.
                    ok = std::isfinite(at_trial.S) && S0 - at_trial.S > 0 && predicted > 0;
                }
                if (ok) break;
                lambda *= nu;
                nu *= 2;
                if (++rejections >= 30) break;
            }
            // After 30 rejections the run ends with the parameters of the last accepted step, or
            // the start values if there was none.
            if (!ok) break;
            // Success relaxes the damping tenfold; the floor keeps lambda positive, so that later
            // rejections can still raise it by multiplication.
            lambda = std::max(0.1 * lambda, 1e-10);
            params_ = trial;
            ++accepted;
            last_rms = at_trial.rms;
            bool outliers = false;
            // Valid here because the last evaluate call was the accepted trial, so z2 and
            // photo_rms belong to the new parameters.
            for (Observation &o : obs_) {
                const double rp = at_trial.photo_rms[o.photo];
                // The residual relative to its own photo's RMS. It cannot exceed the square root
                // of the photo's observation count, so a photo with one or two observations never
                // has an outlier.
                const double q = rp > 0 ? std::sqrt(o.z2) / rp : 0.0;
                if (q > 1.5) outliers = true;
                // Above 2.5 the observation is dropped. Between the limits the reduction
                // accumulates: q = 2 gives 0.75 and, if repeated, 0.5625, and a weight of 0 stays
                // 0. Only q of at most 1.5 restores full weight.
                if (q > 2.5)
                    o.w = 0;
                else if (q > 1.5)
                    o.w *= 1.5 / q;
                else
                    o.w = 1;
            }
            // The sum to beat is that of the new weights.
            S0 = 0;
            for (const Observation &o : obs_)
                S0 += o.w * o.z2;
            // During this call the context still holds the starting camera, poses and residuals,
            // as results are written back only after the loop.
            if (on_iteration) on_iteration(ctx_, accepted);
            // Ends at the first accepted step that has a tiny RMS or no q above 1.5; otherwise the
            // next round solves with the new weights.
            if (last_rms < 0.001 || !outliers) break;
        }
        // Residuals, camera and poses of the last accepted step.
        const Evaluation final_eval = evaluate(params_, true);
        vector_to_camera(params_.data(), camera_->calib);
        for (size_t k = 0; k < photos_.size(); ++k) {
            pht_t &p = ctx_->pht[photos_[k]];
            const double *pose = &params_[kCameraUnknowns + kPoseUnknowns * k];
            p.ori.phi = pose[0];
            p.ori.omega = pose[1];
            p.ori.kapa = pose[2];
            p.ori.xs = pose[3];
            p.ori.ys = pose[4];
            p.ori.zs = pose[5];
        }
        // The returned RMS was measured with the weights the last accepted step was solved with;
        // the final evaluation, which uses the newest weights, only decides whether the result is
        // finite.
        return std::isfinite(final_eval.rms) ? last_rms : NAN;
    }

private:
    const double *point_of(const Observation &o) const { return &ctx_->wpt[o.point].x; }

    // Besides returning the sums, it overwrites z2 of every observation even for a trial. The
    // residuals in the context change only when write_residuals is set.
    Evaluation evaluate(const std::vector<double> &p, bool write_residuals)
    {
        Evaluation e;
        e.photo_rms.assign(photos_.size(), 0.0);
        std::vector<int> count(photos_.size(), 0);
        double sw = 0;
        for (Observation &o : obs_) {
            const wpt_t &w = ctx_->wpt[o.point];
            const double P[3] = {w.x, w.y, w.z};
            double ex, ey;
            misclosure(p.data(), &p[kCameraUnknowns + kPoseUnknowns * o.photo], P, o.x, o.y, ex, ey);
            o.z2 = (ex * ex + ey * ey) / 2;
            e.S += o.w * o.z2;
            sw += o.w;
            e.photo_rms[o.photo] += o.z2;
            ++count[o.photo];
            if (write_residuals) {
                w.xpt[o.index].u1 = ex;
                w.xpt[o.index].v1 = ey;
            }
        }
        e.rms = sw > 0 ? std::sqrt(e.S / sw) : NAN;
        // A photo without observations gets 0, which avoids a division by zero.
        for (size_t k = 0; k < photos_.size(); ++k)
            e.photo_rms[k] = count[k] ? std::sqrt(e.photo_rms[k] / count[k]) : 0.0;
        return e;
    }

    // Normal matrix and right-hand side at p. Derivatives by central
    // differences, with ex taken as independent of fy and ey of fx.
    void build(const std::vector<double> &p, std::vector<double> &N, std::vector<double> &g)
    {
        N.assign(static_cast<size_t>(unknowns_) * unknowns_, 0.0);
        g.assign(unknowns_, 0.0);
        double local[kLocal], Nl[kLocal * kLocal], gl[kLocal];
        // One rotation per photo, computed once, serves every derivative that leaves the angles
        // alone.
        std::vector<double> rotations(9 * photos_.size());
        for (size_t k = 0; k < photos_.size(); ++k) {
            const double *pose = &p[kCameraUnknowns + kPoseUnknowns * k];
            direction_cos(pose[0], pose[1], pose[2], &rotations[9 * k]);
        }
        for (const Observation &o : obs_) {
            if (o.w <= 0) continue;
            const wpt_t &w = ctx_->wpt[o.point];
            const double P[3] = {w.x, w.y, w.z};
            std::copy(p.begin(), p.begin() + kCameraUnknowns, local);
            std::copy(p.begin() + kCameraUnknowns + kPoseUnknowns * o.photo,
                      p.begin() + kCameraUnknowns + kPoseUnknowns * (o.photo + 1), local + kCameraUnknowns);
            // Points into local, so a change made to local[k] below is seen through the pose as
            // well.
            double *pose = local + kCameraUnknowns;
            const double *R = &rotations[9 * static_cast<size_t>(o.photo)];
            double ex0, ey0;
            misclosure_rotated(local, R, pose + 3, P, o.x, o.y, ex0, ey0);
            double jx[kLocal], jy[kLocal];
            for (int k = 0; k < kLocal; ++k) {
                const double keep = local[k];
                const bool angle = k >= kCameraUnknowns && k < kCameraUnknowns + 3;
                // The step grows with the value, so that it is not lost in rounding: 3000 gives
                // 0.003, anything up to 1 gives 0.000001. Angles use a fixed smaller step and need
                // the rotation computed anew.
                const double h = angle ? 1e-7 : 1e-6 * std::max(1.0, std::fabs(keep));
                double exp_, eyp, exm, eym;
                local[k] = keep + h;
                if (angle)
                    misclosure(local, pose, P, o.x, o.y, exp_, eyp);
                else
                    misclosure_rotated(local, R, pose + 3, P, o.x, o.y, exp_, eyp);
                local[k] = keep - h;
                if (angle)
                    misclosure(local, pose, P, o.x, o.y, exm, eym);
                else
                    misclosure_rotated(local, R, pose + 3, P, o.x, o.y, exm, eym);
                // Restores the saved value exactly instead of subtracting the step, which could
                // leave a rounding error for the next column.
                local[k] = keep;
                jx[k] = (exp_ - exm) / (2 * h);
                jy[k] = (eyp - eym) / (2 * h);
            }
            jx[3] = 0;  // ex independent of fy
            jy[2] = 0;  // ey independent of fx
            std::fill(Nl, Nl + kLocal * kLocal, 0.0);
            std::fill(gl, gl + kLocal, 0.0);
            // The misclosure enters negated, so the solution is a correction that run adds to the
            // parameters.
            pnrml_full(jx, kLocal, -ex0, Nl, gl, o.w);
            pnrml_full(jy, kLocal, -ey0, Nl, gl, o.w);
            // Maps the 15 local columns to global ones: for photo entry 2, local 9 to 14 become 21
            // to 26. Blocks between two different photos therefore stay zero.
            int at[kLocal];
            for (int k = 0; k < kCameraUnknowns; ++k)
                at[k] = k;
            for (int k = 0; k < kPoseUnknowns; ++k)
                at[kCameraUnknowns + k] = kCameraUnknowns + kPoseUnknowns * o.photo + k;
            for (int a = 0; a < kLocal; ++a) {
                g[at[a]] += gl[a];
                double *row = &N[static_cast<size_t>(at[a]) * unknowns_];
                for (int b = 0; b < kLocal; ++b)
                    row[at[b]] += Nl[a * kLocal + b];
            }
        }
    }

    // Solves (N + lambda I) delta = g. False makes the caller raise the damping and try again.
    bool damped_step(const std::vector<double> &N, const std::vector<double> &g, double lambda,
                     std::vector<double> &delta)
    {
        // Works on a copy, because the same N is needed again with another lambda when the trial
        // is rejected.
        std::vector<double> D = N;
        // The added diagonal also covers a photo without observations, whose rows are otherwise
        // zero; its correction comes out as 0.
        for (int i = 0; i < unknowns_; ++i)
            D[static_cast<size_t>(i) * unknowns_ + i] += lambda;
        if (!matrix_invert(D.data(), unknowns_, nullptr, nullptr)) return false;
        matrix_mult(D.data(), g.data(), delta.data(), unknowns_, unknowns_, 1);
        for (double d : delta)
            if (!std::isfinite(d)) return false;
        return true;
    }

    vexa_t *ctx_;
    cam_t *camera_;
    std::vector<int> photos_;
    int unknowns_ = 0;
    std::vector<double> params_;
    std::vector<Observation> obs_;
};

}  // namespace

// Computes the rotation on every call; build uses it for the angle derivatives, where the rotation
// differs each time.
void misclosure(const double c[kCameraUnknowns], const double pose[6], const double P[3], double x, double y,
                double &ex, double &ey)
{
    double R[9];
    direction_cos(pose[0], pose[1], pose[2], R);
    misclosure_rotated(c, R, pose + 3, P, x, y, ex, ey);
}

double adjust_board(vexa_t *ctx, cam_t *camera, const std::vector<int> &photos, void (*on_iteration)(vexa_t *, int))
{
    Adjustment adjustment(ctx, camera, photos);
    return adjustment.run(on_iteration);
}

void set_photo_results(vexa_t *ctx, const std::vector<int> &photos)
{
    // Clears every photo first, so that those outside the list end with scale 0 and no stale RMS.
    for (int i = 0; i < ctx->npht; ++i) {
        ctx->pht[i].ori.rms = 0;
        ctx->pht[i].scale = 0;
    }
    std::unordered_map<int, int> entry_of_id;
    for (size_t k = 0; k < photos.size(); ++k)
        entry_of_id[ctx->pht[photos[k]].id] = static_cast<int>(k);
    std::vector<double> sum(photos.size(), 0.0);
    std::vector<int> count(photos.size(), 0);
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        for (int j = 0; j < w.nxpt; ++j) {
            const auto it = entry_of_id.find(w.xpt[j].iphoto);
            if (it == entry_of_id.end()) continue;
            // Uses the stored residuals, so adjust_board has to run first. There is no weight and
            // no halving: a single residual of (3, 4) gives an RMS of 5, where the adjustment's
            // own measure gives about 3.54.
            sum[it->second] += w.xpt[j].u1 * w.xpt[j].u1 + w.xpt[j].v1 * w.xpt[j].v1;
            ++count[it->second];
        }
    }
    for (size_t k = 0; k < photos.size(); ++k) {
        pht_t &p = ctx->pht[photos[k]];
        p.ori.rms = count[k] ? std::sqrt(sum[k] / count[k]) : 0.0;
        p.scale = 1;
    }
}

cam_t *calibration_camera(vexa_t *ctx)
{
    // The count is tested before the first photo is read, so an empty project returns null here.
    if (!ctx || ctx->npht < 3 || !ctx->pht) return nullptr;
    const pht_t &first = ctx->pht[0];
    cam_t *camera = vexa_get_cam(ctx, first.icam);
    if (!camera) return nullptr;
    for (int i = 1; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        // The adjustment solves for one camera block in coordinates taken from the image centre,
        // so all photos must share both camera and size.
        if (p.icam != first.icam || p.width != first.width || p.height != first.height) return nullptr;
    }
    return camera;
}

}  // namespace varelto::calibration
