// Resection of one photo: from its POS or by RANSAC, validated against the
// image, then added to the reconstruction.
#include "orientation/resection/single_orientation.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "orientation/log/ori_log.h"
#include "vexa/orientation.h"

namespace varelto::orientation {

namespace {

// Finds the pose of one photo from points that already have coordinates and, on success, adds the
// photo to the reconstruction. single_orientation gathers the correspondences, tries the POS pose
// if one is usable, and falls back to RANSAC when that branch does not succeed. Both branches
// refine with absolute_orientation and must pass validate_pose before add_photo runs. add_photo
// sets the scale to 1 and triangulates the photo's points again, so later resections find more
// correspondences. The photo's scale carries the state: -1 from the start of an attempt, 1 after
// success.
constexpr int kMinCorrespondences = 10;

double centre_distance(const exori_t &a, const exori_t &b)
{
    return std::sqrt((a.xs - b.xs) * (a.xs - b.xs) + (a.ys - b.ys) * (a.ys - b.ys) + (a.zs - b.zs) * (a.zs - b.zs));
}

// Grade of a threshold ladder: 0 beyond 3 sigma, 3 beyond 2, 2 beyond 1, else 1.
int ladder(double value, double sigma)
{
    // Tested from the largest limit down. With a sigma of 0.1, a value of 0.25 gets 3 and 0.15
    // gets 2.
    if (value > 3.0 * sigma)
        return 0;
    if (value > 2.0 * sigma)
        return 3;
    if (value > sigma)
        return 2;
    return 1;
}

}  // namespace

double attitude_angle_deg(const exori_t *a, const exori_t *b)
{
    double Ra[9], Rb[9];
    direction_cos(a->phi, a->omega, a->kapa, Ra);
    direction_cos(b->phi, b->omega, b->kapa, Rb);
    double trace = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            trace += Ra[k * 3 + i] * Rb[k * 3 + i];
    // Rounding can push the cosine slightly past 1 for equal attitudes, and acos would then return
    // NaN.
    const double c = std::clamp((trace - 1.0) / 2.0, -1.0, 1.0);
    return std::acos(c) * 180.0 / M_PI;
}

// Returns how many of the 16 image cells hold a flagged observation, and the share of the image
// covered by their bounding box. Together they show whether the support is spread out or sits in
// one corner.
int grid_coverage_4x4(const xpt_t *obs, const uint8_t *flags, int n, int width, int height, double *coverage)
{
    if (coverage)
        *coverage = 0.0;
    if (!obs || !flags || n <= 0 || width <= 0 || height <= 0)
        return 0;
    bool cell[16] = {};
    double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
    int used = 0;
    for (int i = 0; i < n; ++i) {
        if (!flags[i])
            continue;
        const double u = obs[i].u, v = obs[i].v;
        if (!std::isfinite(u) || !std::isfinite(v))
            continue;
        ++used;
        umin = std::min(umin, u), umax = std::max(umax, u);
        vmin = std::min(vmin, v), vmax = std::max(vmax, v);
        // With a width of 6000, u = 3500 falls in column 2. The clamp puts u = 6000 and positions
        // outside the image into the border cells.
        const int col = std::clamp(int(std::floor(4.0 * u / width)), 0, 3);
        const int row = std::clamp(int(std::floor(4.0 * v / height)), 0, 3);
        cell[row * 4 + col] = true;
    }
    // Without this return the bounds would still hold their 1e300 start values and spoil the
    // coverage.
    if (!used)
        return 0;
    if (coverage)
        *coverage = (umax - umin) * (vmax - vmin) / (double(width) * height);
    return int(std::count(cell, cell + 16, true));
}

int validate_pose(const cam_param_t *cam, const exori_t *ext, int n, const xpt_t *obs, const wpt_t *pts,
                  int reference, double tol, uint8_t *flags, int width, int height, double *coverage, int *cells,
                  double *pixel_rms, int *visible, int relaxed)
{
    // The outputs get their failure values before the arguments are checked, so a caller can read
    // them after an early return. Each of these pointers may be null.
    if (coverage)
        *coverage = 0.0;
    if (cells)
        *cells = 0;
    if (pixel_rms)
        *pixel_rms = 1e30;
    if (visible)
        *visible = 0;
    // Both n and reference are divisors further down, so neither may be zero.
    if (!cam || !ext || !obs || !pts || !flags || n <= 0 || reference <= 0)
        return 0;

    int inl = 0, vis = 0;
    double sum = 0.0;
    double R[9];
    direction_cos(ext->phi, ext->omega, ext->kapa, R);
    for (int i = 0; i < n; ++i) {
        flags[i] = 0;
        const double depth =
            (pts[i].x - ext->xs) * R[2] + (pts[i].y - ext->ys) * R[5] + (pts[i].z - ext->zs) * R[8];
        // A point behind the camera keeps flag 0 and lowers the visible share; a NaN depth is
        // treated alike.
        if (!(depth < -1e-6))
            continue;
        ++vis;
        const double e2 = reprojection_error2(cam, ext, &pts[i], &obs[i], 1e-6);
        if (std::isfinite(e2) && e2 <= tol * tol) {
            flags[i] = 1;
            ++inl;
            sum += e2;
        }
    }
    // With no inliers the rms is huge, not zero, so it cannot pass for a perfect fit.
    const double rms = inl > 0 ? std::sqrt(sum / inl) : 1e30;
    double cov = 0.0;
    const int ncell = grid_coverage_4x4(obs, flags, n, width, height, &cov);
    if (coverage)
        *coverage = cov;
    if (cells)
        *cells = ncell;
    if (pixel_rms)
        *pixel_rms = rms;
    if (visible)
        *visible = vis;

    // reference is the full number of correspondences, n the number handed in. If 120 of 150 were
    // handed in and 114 fit, share is 0.76 and inlier_share 0.95.
    const double share = double(inl) / reference;
    const double inlier_share = double(inl) / n, visible_share = double(vis) / n;
    // Support in a single cell fixes the pose weakly, so it takes at least 60 inliers that make up
    // half of the reference.
    const bool cells_good = ncell > 1 || (ncell == 1 && share >= 0.5 && inl >= 60);
    if (inl < 30) {
        if (!relaxed)
            return 0;
        // Few inliers can pass in relaxed mode alone, and then with stricter shares, at least
        // three cells and half the tolerance. For example, 12 of 14 gives a share of 0.857, which
        // is enough.
        return inl >= 10 && share >= 0.8 && inlier_share >= 0.8 && visible_share >= 0.98 && ncell > 2 &&
                       rms <= 0.5 * tol
                   ? 1
                   : 0;
    }
    return share >= 0.2 && inlier_share >= 0.8 && visible_share >= 0.98 && cells_good ? 1 : 0;
}

// Marks the photo as oriented, then triangulates each of its points again with the new ray.
void add_photo(vexa_t *ctx, sfm_recon_t *rec, pht_t *photo)
{
    if (!ctx || !rec || !photo)
        return;
    // Must come before the loop: triangulation takes rays from photos with a positive scale, so
    // the new photo would otherwise contribute nothing.
    photo->scale = 1;
    ++rec->ndir;
    ++ctx->norient;
    int index = int(photo - ctx->pht);
    // If the pointer does not lead to an entry with the same id, the index is looked up by id in
    // the reconstruction.
    if (index < 0 || index >= ctx->npht || ctx->pht[index].id != photo->id) {
        index = -1;
        for (int i = 0; i < rec->nphoto; ++i)
            if (rec->ids[size_t(i)] == photo->id)
                index = i;
    }
    if (index >= 0 && index < rec->nphoto)
        rec->island_of[size_t(index)] = rec->island;
    // Points may have been added to the store since the slots were sized; the new ones start as
    // not included.
    if (int(rec->slot.size()) < ctx->last_wpt)
        rec->slot.resize(size_t(ctx->last_wpt), -1);

    int moved = 0, fresh = 0;
    double max_shift = 0.0, sum_range = 0.0, max_range = 0.0;
    // Works on a copy of the id list, so the loop does not depend on photo->vis staying in place.
    const std::vector<int> visible(photo->vis, photo->vis + std::max(photo->nvis, 0));
    for (int id : visible) {
        if (id < 1 || id > ctx->last_wpt)
            continue;
        wpt_t *w = vexa_get_wpt(ctx, id);
        if (!w)
            continue;
        // A point joins the reconstruction when its first photo is added, whether or not it can be
        // triangulated yet.
        if (rec->slot[size_t(id - 1)] < 0) {
            rec->slot[size_t(id - 1)] = int(w - ctx->wpt);
            ++rec->npt;
        }
        const bool had = w->coord;
        // The old position is saved because triangulation overwrites it; the shift is measured
        // against it.
        const double x = w->x, y = w->y, z = w->z;
        sfm_triangulate_point(ctx, w, rec, 0);
        if (!w->coord)
            continue;
        if (had) {
            const double shift = std::sqrt((w->x - x) * (w->x - x) + (w->y - y) * (w->y - y) + (w->z - z) * (w->z - z));
            // The 0.05 limit feeds the count in the log and has no effect on the point.
            if (shift > 0.05)
                ++moved;
            max_shift = std::max(max_shift, shift);
        } else {
            ++fresh;
            const double r = std::sqrt((w->x - photo->ori.xs) * (w->x - photo->ori.xs) +
                                       (w->y - photo->ori.ys) * (w->y - photo->ori.ys) +
                                       (w->z - photo->ori.zs) * (w->z - photo->ori.zs));
            sum_range += r;
            max_range = std::max(max_range, r);
        }
    }
    ori_log("[ORI] add_pht id=%d island=%d ndir=%d npt=%d\n", photo->id, rec->island, rec->ndir, rec->npt);
    ori_log("[ORI-STRUCT] id=%d new=%d mean_range=%.4f max_range=%.4f moved=%d max_shift=%.4f\n", photo->id, fresh,
            fresh ? sum_range / fresh : 0.0, max_range, moved, max_shift);
}

// Returns 0 on failure, 1 on success and 2 when the RANSAC pose is accepted but weakly supported.
// The three buffers are optional; on return they hold the correspondences and, after the RANSAC
// branch, its inlier flags.
int single_orientation(vexa_t *ctx, sfm_recon_t *rec, int photo_id, wpt_t *points, xpt_t *observations,
                       uint8_t *flags)
{
    if (!ctx || !rec)
        return 0;
    pht_t *photo = vexa_get_pht(ctx, photo_id);
    if (!photo)
        return 0;
    const cam_t *camera = vexa_get_cam(ctx, photo->icam);
    const double t0 = ori_log_clock();
    const int nv = std::max(photo->nvis, 0);
    std::vector<wpt_t> local_points;
    std::vector<xpt_t> local_obs;
    std::vector<uint8_t> local_flags;
    // The buffers are used together or not at all: one null pointer switches all three to local
    // storage. Caller buffers need room for nvis entries.
    if (!points || !observations || !flags) {
        local_points.resize(size_t(nv));
        local_obs.resize(size_t(nv));
        local_flags.resize(size_t(nv));
        points = local_points.data(), observations = local_obs.data(), flags = local_flags.data();
    }

    // 1. Correspondences with points already in the reconstruction.
    int nxpt = 0;
    for (int k = 0; k < nv; ++k) {
        const int id = photo->vis[k];
        // A correspondence needs a slot, solved coordinates and an observation in this photo; the
        // first of these missing skips the point.
        if (sfm_slot(*rec, id) < 0)
            continue;
        wpt_t *w = vexa_get_wpt(ctx, id);
        if (!w || !w->coord)
            continue;
        const xpt_t *x = vexa_get_xpt(w, photo_id);
        if (!x)
            continue;
        points[nxpt] = *w;
        // The copies keep their coordinates but not the link to the point's observations.
        points[nxpt].xpt = nullptr, points[nxpt].nxpt = 0, points[nxpt].xcap = 0;
        observations[nxpt] = *x;
        flags[nxpt] = 0;
        ++nxpt;
    }

    // A value of -1 gives no rays in triangulation and remains if the attempt fails; add_photo
    // replaces it with 1.
    photo->scale = -1;
    ori_log("[ORI] resect start id=%d nxpt=%d nv=%d\n", photo_id, nxpt, nv);
    // Exits from here on go through this helper, so each logged start gets a matching end with its
    // result.
    auto done = [&](int ret) {
        ori_log("[ORI] resect done id=%d ret=%d nxpt=%d time=%.2fs\n", photo_id, ret, nxpt,
                t0 > 0.0 ? ori_log_clock() - t0 : 0.0);
        return ret;
    };
    if (nxpt < kMinCorrespondences || !camera) {
        ori_log("[ORI] resect id=%d fail=few_3d nxpt=%d nv=%d min=%d\n", photo_id, nxpt, nv, kMinCorrespondences);
        return done(0);
    }
    const cam_param_t &cam = camera->calib;
    // Two thousandths of the longer side: 12 px for a photo of 6000 by 4000.
    const double tol = 0.002 * std::max(photo->width, photo->height);
    const double gpsh = ctx->sbacfg.gpsh, gpsv = ctx->sbacfg.gpsv, imu = ctx->sbacfg.imu;
    const int usepos = ctx->poscfg.usepos;
    const bool has_pos = usepos && is_valid_pos(&photo->pos);

    // 4. Known-pose branch.
    if (has_pos && gpsh > 0.0 && gpsv > 0.0 && imu > 0.0) {
        const exori_t pos = photo->pos;
        // Half an image width is deliberately coarse next to tol: it drops gross mismatches but
        // leaves room for an inexact POS.
        const double limit = 0.5 * photo->width;
        std::vector<uint8_t> keep(size_t(nxpt), 0);
        int kept = 0;
#pragma omp parallel for schedule(static) reduction(+ : kept)
        // Each pass writes its own keep entry and the reduction sums kept, so the threads do not
        // interfere.
        for (int i = 0; i < nxpt; ++i) {
            xpt_t q{};
            projection(&cam, &pos, &points[i], &q);
            const double d = std::hypot(q.u - observations[i].u, q.v - observations[i].v);
            if (d < limit) {
                keep[size_t(i)] = 1;
                ++kept;
            }
        }
        // Of 20 correspondences 14 must survive, since 0.66 * 20 is 13.2. If fewer do, the POS is
        // not used as a start and RANSAC takes over.
        if (kept >= 0.66 * nxpt && kept >= kMinCorrespondences) {
            std::vector<wpt_t> kp;
            std::vector<xpt_t> ko;
            for (int i = 0; i < nxpt; ++i)
                if (keep[size_t(i)]) {
                    kp.push_back(points[i]);
                    ko.push_back(observations[i]);
                }
            // The refinement starts from the POS pose and works on photo->ori; pos keeps the
            // original for the comparison below.
            photo->ori = pos;
            double rms = 0.0;
            if (absolute_orientation(&cam, &photo->ori, kept, ko.data(), kp.data(), &rms)) {
                photo->ori.rms = rms;
                const double diff = centre_distance(photo->ori, pos);
                // Horizontal and vertical sigma combined: 0.03 and 0.04 give 0.05, so a shift of
                // 0.12 is 2.4 sigma and gets grade 3.
                const double sigma_pos = std::sqrt(gpsh * gpsh + gpsv * gpsv);
                int ret = ladder(diff, sigma_pos);
                if (ret == 1 && rms > tol)
                    ret = 2;
                const double ang_diff = attitude_angle_deg(&photo->ori, &pos);
                const int ret_imu = ladder(ang_diff, imu);
                // The worse grade wins. Position 1 with attitude 3 becomes 3, and a 0 from either
                // one stays 0.
                if (ret_imu == 0)
                    ret = 0;
                else if (ret != 0 && ret < ret_imu)
                    ret = ret_imu;
                ori_log("[ORI-RET] photo=%d branch=known_pose diff=%.4f sigma_pos=%.4f diff/sigma=%.3f rms=%.4f "
                        "reptol=%.4f ang_diff=%.4f sigma_imu=%.4f ret_imu=%d ret=%d\n",
                        photo_id, diff, sigma_pos, diff / sigma_pos, rms, tol, ang_diff, imu, ret_imu, ret);
                std::vector<uint8_t> kf(size_t(kept), 0);
                double coverage = 0.0, pixel_rms = 0.0;
                int cells = 0, visible = 0;
                // The grade sets the strictness: a pose that agrees with the POS may pass with as
                // few as 10 inliers, while grade 0 needs at least 30. Passing nxpt as reference
                // makes the dropped correspondences count against the share.
                const int ok = validate_pose(&cam, &photo->ori, kept, ko.data(), kp.data(), nxpt, tol, kf.data(),
                                             photo->width, photo->height, &coverage, &cells, &pixel_rms, &visible,
                                             ret != 0);
                const int support = int(std::count(kf.begin(), kf.end(), 1));
                ori_log("[ORI] known pose visual validation id=%d ret=%d pixel_rms=%.6g support=%d/%d cells=%d\n",
                        photo_id, ok, pixel_rms, support, nxpt, cells);
                // Success returns 1 whatever the grade was. On failure control moves on to RANSAC,
                // which works on the full set of correspondences again.
                if (ok) {
                    ++rec->nresect_a;
                    add_photo(ctx, rec, photo);
                    return done(1);
                }
            }
        }
    }

    // 5. RANSAC branch.
    ori_log("[ORI] ransac start id=%d nxpt=%d\n", photo_id, nxpt);
    const double t1 = ori_log_clock();
    const int inl = absolute_orientation_ransac_pos(&cam, &photo->ori, nxpt, observations, points, tol, flags,
                                                    nullptr, 0.0, 0.0, 0.0);
    // Clears the flags after a failed run so that the coverage and cell counts below come out as
    // zero.
    if (inl <= 0)
        std::fill(flags, flags + nxpt, uint8_t(0));
    ori_log("[ORI] ransac done id=%d nxpt=%d inl=%d time=%.2fs\n", photo_id, nxpt, inl,
            t1 > 0.0 ? ori_log_clock() - t1 : 0.0);
    const double ratio = double(inl) / nxpt;
    double coverage = 0.0;
    int cells = grid_coverage_4x4(observations, flags, nxpt, photo->width, photo->height, &coverage);
    int ret = 0, q = 0;
    double rms = 0.0;
    // Both limits must hold: 35 inliers of 200 are enough in number, but their ratio of 0.175 is
    // too low.
    if (!(inl >= 30 && ratio >= 0.2)) {
        ori_log("[ORI] resect id=%d fail=ransac nxpt=%d inl=%d ratio=%.3f coverage=%.3f cells=%d\n", photo_id, nxpt,
                inl, ratio, coverage, cells);
    } else {
        ori_log("[ORI] resect id=%d accepted inl=%d/%d coverage=%.3f cells=%d\n", photo_id, inl, nxpt, coverage,
                cells);
        std::vector<wpt_t> ip;
        std::vector<xpt_t> io;
        for (int i = 0; i < nxpt; ++i)
            if (flags[i]) {
                ip.push_back(points[i]);
                io.push_back(observations[i]);
            }
        // The refinement uses the flagged correspondences alone, so outliers do not pull on the
        // final pose.
        q = int(ip.size());
        if (absolute_orientation(&cam, &photo->ori, q, io.data(), ip.data(), &rms)) {
            photo->ori.rms = rms;
            std::vector<uint8_t> qf(size_t(q), 0);
            double pixel_rms = 0.0;
            int visible = 0;
            // Checked with the strict rules, as no POS backs this pose: at least 30 observations
            // must still fit after the refinement.
            const int ok = validate_pose(&cam, &photo->ori, q, io.data(), ip.data(), nxpt, tol, qf.data(),
                                         photo->width, photo->height, &coverage, &cells, &pixel_rms, &visible, 0);
            ori_log("[ORI] resect refined id=%d ok=%d support=%d/%d visible=%d/%d coverage=%.3f cells=%d "
                    "pixel_rms=%.4f\n",
                    photo_id, ok, q, nxpt, visible, q, coverage, cells, pixel_rms);
            if (ok) {
                // With 150 correspondences the limit is 97.5, so 97 inliers give 2 and 98 give 1,
                // provided the rms is within tol.
                ret = q < 0.65 * nxpt || rms > tol ? 2 : 1;
                ++rec->nresect_b;
                add_photo(ctx, rec, photo);
            } else {
                ori_log("[ORI] resect id=%d fail=post_refine_validation\n", photo_id);
            }
        }
    }
    // -1 marks a photo without a usable POS. Both differences go to the log and do not change the
    // result.
    const double posdiff = has_pos ? centre_distance(photo->ori, photo->pos) : -1.0;
    const double angdiff = has_pos ? attitude_angle_deg(&photo->ori, &photo->pos) : -1.0;
    ori_log("[ORI-RET] photo=%d branch=ransac inl=%d/%d inl_ratio=%.3f rms=%.4f reptol=%.4f usepos=%d has_pos=%d "
            "posdiff=%.4f pos_tol_h=%.4f pos_tol_v=%.4f angdiff=%.4f ang_tol=%.4f ret=%d\n",
            photo_id, q, nxpt, nxpt ? double(q) / nxpt : -1.0, rms, tol, usepos, has_pos ? 1 : 0, posdiff,
            has_pos && gpsh > 0.0 ? 3.0 * gpsh : 0.0, has_pos && gpsv > 0.0 ? 3.0 * gpsv : 0.0, angdiff,
            has_pos && imu > 0.0 ? 3.0 * imu : 0.0, ret);
    return done(ret);
}

}  // namespace varelto::orientation
