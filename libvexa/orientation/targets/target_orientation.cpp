// The steps of the coded-target orientation.
#include "orientation/targets/target_orientation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vexa/geometry.h"

namespace varelto::targets {

namespace {

// Cosine of 5 degrees. A cosine falls as the angle grows, so an upper limit on it is a lower limit
// on the angle.
constexpr double kMaxCos5Deg = 0.996194698;

// Accepts a null photo, so callers can check photo and camera with one test on the result. The
// pointer refers to the context's own block, not a copy.
const cam_param_t *calibrated_camera(vexa_t *ctx, const pht_t *photo)
{
    if (!photo)
        return nullptr;
    cam_t *cam = vexa_get_cam(ctx, photo->icam);
    return cam ? &cam->calib : nullptr;
}

// The last observation of the point in the photo, or nullptr.
xpt_t *observation_in(wpt_t &point, int photo_id, bool last)
{
    xpt_t *found = nullptr;
    for (int k = 0; k < point.nxpt; ++k)
        if (point.xpt[k].iphoto == photo_id) {
            // With last unset the first match wins; otherwise a later observation in the same
            // photo replaces an earlier one.
            found = &point.xpt[k];
            if (!last)
                break;
        }
    return found;
}

}  // namespace

void TargetState::fill(const vexa_t *ctx)
{
    photo_ids.clear();
    for (int32_t i = 0; i < ctx->npht; ++i)
        photo_ids.push_back(ctx->pht[i].id);
    seen.assign(photo_ids.size(), 0);
    // The tables are indexed by id - 1 and sized by the highest id. Photos with ids 4 and 2 and
    // last_pht 5 give list_pos {-1, 1, -1, 0, -1}.
    list_pos.assign(size_t(std::max(ctx->last_pht, 0)), -1);
    for (size_t i = 0; i < photo_ids.size(); ++i)
        if (photo_ids[i] >= 1 && photo_ids[i] <= ctx->last_pht)
            list_pos[size_t(photo_ids[i] - 1)] = int32_t(i);
    point_pos.assign(size_t(std::max(ctx->last_wpt, 0)), -1);
    npoint = 0;
    oriented = 0;
}

// Orients the right photo relative to the left one from their shared points, then intersects those
// same points with the result. The number that pass becomes ncheck and their mean image shift
// disp, the two values choose_seed ranks by.
void pair_orientation(vexa_t *ctx, pair_t &pair)
{
    if (pair.ncoin <= 3)
        return;
    pht_t *a = vexa_get_pht(ctx, pair.left), *b = vexa_get_pht(ctx, pair.right);
    const cam_param_t *ca = calibrated_camera(ctx, a), *cb = calibrated_camera(ctx, b);
    // A missing photo gives a null camera too, so a and b can be used without a check below.
    if (!ca || !cb)
        return;
    std::vector<xpt_t> first, second;
    for (int k = 0; k < a->nvis; ++k) {
        wpt_t *p = vexa_get_wpt(ctx, a->vis[k]);
        if (!p || p->nxpt < 1)
            continue;
        const xpt_t *oa = observation_in(*p, a->id, true), *ob = observation_in(*p, b->id, true);
        // Both lists grow together; entry k of each is the same point seen in the two photos.
        if (oa && ob)
            first.push_back(*oa), second.push_back(*ob);
    }
    // Cleared before the count test, so a pair with fewer than four shared points cannot keep an
    // old ncheck and become the seed.
    pair.ncheck = 0, pair.disp = 0;
    if (first.size() < 4)
        return;
    exori_t ro{};
    ro.xs = 1.0;
    double rms = 0.0;
    relative_orientation4(ca, cb, &ro, int(first.size()), first.data(), second.data(), &rms);
    // Image observations alone do not fix the length of the base, so it is set to 1000: (3, 4, 0)
    // has length 5 and becomes (600, 800, 0). A zero base is left as it is.
    const double length = std::sqrt(ro.xs * ro.xs + ro.ys * ro.ys + ro.zs * ro.zs);
    if (length > 0.0)
        ro.xs *= 1000.0 / length, ro.ys *= 1000.0 / length, ro.zs *= 1000.0 / length;
    pair.xs = ro.xs, pair.ys = ro.ys, pair.zs = ro.zs;
    pair.phi = ro.phi, pair.omega = ro.omega, pair.kapa = ro.kapa, pair.rms = rms;
    // Check: points that intersect well from the two photos.
    const cam_param_t cams[2] = {*ca, *cb};
    const exori_t origin{};
    const exori_t exts[2] = {origin, ro};
    // 0.002 of the mean photo width: widths of 4000 and 6000 give a limit of 10.
    const double limit = 0.002 * 0.5 * (a->width + b->width);
    double disparity = 0.0;
    int confirmed = 0;
    for (size_t k = 0; k < first.size(); ++k) {
        xpt_t obs[2] = {first[k], second[k]};
        wpt_t scratch{};
        double sigma = 0.0;
        if (fore_intersection(2, cams, exts, obs, &scratch, kMaxCos5Deg, &sigma) && sigma < limit) {
            ++confirmed;
            disparity += std::fabs(first[k].u - second[k].u) + std::fabs(first[k].v - second[k].v);
        }
    }
    pair.ncheck = confirmed;
    // Mean of |du| + |dv| over the confirmed points, cut to an integer: a sum of 1003 over 4
    // points gives 250.
    pair.disp = confirmed > 0 ? int(disparity / confirmed) : 0;
}

// Works in two stages: the best confirmed third is kept first, then the largest image shift within
// it wins. A pair with a large shift but few confirmed points therefore cannot win over that
// third.
const pair_t *choose_seed(std::vector<const pair_t *> pairs)
{
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [](const pair_t *p) { return p->ncheck < 4; }),
                pairs.end());
    if (pairs.empty())
        return nullptr;
    std::stable_sort(pairs.begin(), pairs.end(), [](const pair_t *a, const pair_t *b) { return a->ncheck > b->ncheck; });
    // A third rounded up, so at least one pair remains: 1 pair gives 1, 7 pairs give 3.
    const size_t top = (pairs.size() + 2) / 3;
    std::stable_sort(pairs.begin(), pairs.begin() + long(top),
                     [](const pair_t *a, const pair_t *b) { return a->disp > b->disp; });
    return pairs.front();
}

std::vector<int32_t> resection_candidates(const std::vector<int32_t> &seen, const std::vector<int32_t> &scale)
{
    std::vector<int32_t> list;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (scale[i] != 0 || seen[i] < 5)
            continue;
        // Behind every entry with an equal or larger count.
        size_t at = 0;
        // An insertion sort by falling count. With seen {8, 12, 8, 3} and all scales 0 the list
        // grows as [0], [1, 0], [1, 0, 2]; the last photo is skipped because 3 is below 5.
        while (at < list.size() && seen[size_t(list[at])] >= seen[i])
            ++at;
        if (at >= 5)
            continue;
        list.insert(list.begin() + long(at), int32_t(i));
        if (list.size() > 5)
            list.pop_back();
    }
    // With 100 in front, a last entry of 9 is dropped. The front entry itself stays.
    while (list.size() > 1 && seen[size_t(list.back())] < 0.1 * seen[size_t(list.front())])
        list.pop_back();
    return list;
}

// Recomputes one point from the photos that have a positive scale and keeps the seen counts in
// step with its coord. Code that changes coord during a run without going through here would leave
// those counts wrong.
int intersect_point(vexa_t *ctx, wpt_t &point, TargetState &state)
{
    std::vector<cam_param_t> cams;
    std::vector<exori_t> exts;
    std::vector<xpt_t> obs;
    std::vector<int32_t> listed;
    for (int k = 0; k < point.nxpt; ++k) {
        const xpt_t &o = point.xpt[k];
        if (o.iphoto < 1 || o.iphoto > int(state.list_pos.size()) || state.list_pos[size_t(o.iphoto - 1)] < 0)
            continue;
        // Photos not yet oriented are collected too: their seen counts are what makes them
        // resection candidates.
        listed.push_back(state.list_pos[size_t(o.iphoto - 1)]);
        pht_t *photo = vexa_get_pht(ctx, o.iphoto);
        const cam_param_t *cam = calibrated_camera(ctx, photo);
        if (photo->scale > 0 && cam) {
            cams.push_back(*cam);
            exts.push_back(photo->ori);
            obs.push_back(o);
        }
    }
    int coord = 0;
    if (cams.size() >= 2) {
        // The intersection writes to a copy, so a failed or too inaccurate result leaves the
        // point's old coordinates in place and only coord becomes 0.
        wpt_t out = point;
        double sigma = 0.0;
        if (fore_intersection(int(cams.size()), cams.data(), exts.data(), obs.data(), &out, kMaxCos5Deg, &sigma) &&
            sigma < 0.002 * cams[0].width) {
            point.x = out.x, point.y = out.y, point.z = out.z;
            point.m = out.m, point.mx = out.mx, point.my = out.my, point.mz = out.mz;
            coord = 1;
        }
    }
    // Only a change is counted. A point going from 0 to 1 adds one for each listed observation,
    // going back takes it away, and a recomputation from 1 to 1 changes nothing.
    if (coord != point.coord)
        for (int32_t pos : listed)
            state.seen[size_t(pos)] += coord ? 1 : -1;
    point.coord = coord;
    return coord;
}

void add_photo(vexa_t *ctx, TargetState &state, pht_t &photo)
{
    // Must come before the loop, because intersect_point uses only photos with a positive scale.
    // The caller must have set photo.ori by now.
    photo.scale = 1;
    ++state.oriented;
    for (int k = 0; k < photo.nvis; ++k) {
        const int id = photo.vis[k];
        wpt_t *p = vexa_get_wpt(ctx, id);
        if (!p || id < 1 || id > int(state.point_pos.size()))
            continue;
        if (state.point_pos[size_t(id - 1)] < 0) {
            // Stored as an index into ctx->wpt, so that array must keep its order while the state
            // is in use.
            state.point_pos[size_t(id - 1)] = int32_t(p - ctx->wpt);
            ++state.npoint;
        }
        intersect_point(ctx, *p, state);
    }
}

// Takes the computed points the photo sees, finds inliers with RANSAC, refines the orientation on
// the inliers alone and then adds the photo. Each failure sets scale to -1, which keeps the photo
// out of later rounds until the final retry.
int resection(vexa_t *ctx, TargetState &state, pht_t &photo)
{
    const cam_param_t *cam = calibrated_camera(ctx, &photo);
    std::vector<wpt_t> pts;
    std::vector<xpt_t> obs;
    for (int k = 0; k < photo.nvis && cam; ++k) {
        const int id = photo.vis[k];
        if (id < 1 || id > int(state.point_pos.size()) || state.point_pos[size_t(id - 1)] < 0)
            continue;
        wpt_t &p = ctx->wpt[state.point_pos[size_t(id - 1)]];
        const xpt_t *o = p.coord == 1 ? observation_in(p, photo.id, false) : nullptr;
        // The points are copied, so the reordering below does not touch the context.
        if (o)
            pts.push_back(p), obs.push_back(*o);
    }
    if (!cam || pts.size() < 4) {
        photo.scale = -1;
        return 0;
    }
    const vexa_sbacfg_t &cfg = ctx->sbacfg;
    const bool prior = ctx->poscfg.usepos && is_valid_pos(&photo.pos);
    // The windows are six times the position settings and three times the angle setting, so gpsh
    // of 0.5 gives dh of 3. They stay 0 when the photo has no usable position or the setting is
    // not positive.
    const double dh = prior && cfg.gpsh > 0 ? 6.0 * cfg.gpsh : 0.0, dv = prior && cfg.gpsv > 0 ? 6.0 * cfg.gpsv : 0.0;
    const double da = prior && cfg.imu > 0 ? 3.0 * cfg.imu : 0.0;
    std::vector<uint8_t> mask(pts.size(), 0);
    exori_t ext = photo.ori;
    const int inliers = absolute_orientation_ransac_pos(cam, &ext, int(pts.size()), obs.data(), pts.data(),
                                                        0.002 * photo.width, mask.data(), prior ? &photo.pos : nullptr,
                                                        dh, dv, da);
    // Four correspondences are enough to try, but ten inliers are needed to accept.
    if (inliers < 10) {
        photo.scale = -1;
        return 0;
    }
    // Moves the inliers to the front of both lists with the same swaps, so they stay paired. Mask
    // 0, 1, 1 turns points a, b, c into b, c, a with front = 2. The mask need not move, since
    // front never passes k and later entries are still in place.
    size_t front = 0;
    for (size_t k = 0; k < pts.size(); ++k)
        if (mask[k]) {
            std::swap(pts[front], pts[k]);
            std::swap(obs[front], obs[k]);
            ++front;
        }
    double rms = 0.0;
    photo.ori = ext;
    if (!absolute_orientation(cam, &photo.ori, int(front), obs.data(), pts.data(), &rms) || !refinement_accepted(rms)) {
        photo.scale = -1;
        return 0;
    }
    photo.ori.rms = rms;
    add_photo(ctx, state, photo);
    // 20 correspondences put the limit at 13, so 12 inliers count as weak. The photo has already
    // been added, so the adjustment includes it.
    if (weak_resection(int(pts.size()), inliers)) {
        block_adjust(ctx, state, nullptr, 0);
        return 2;
    }
    return 1;
}

int run_adjustment(vexa_t *ctx, AdjustmentArrays &a, int progress, double *rms_out)
{
    if (a.pts.empty())
        return 0;
    double rms = 0.0;
    const int ok = sparse_bundle_adjustment(
        int32_t(a.cams.size()), a.cam_index.data(), a.cams.data(), int32_t(a.exts.size()), a.photo_index.data(),
        a.exts.data(), int32_t(a.obs.size()), a.obs.data(), int32_t(a.pts.size()), a.point_index.data(),
        a.pts.data(), 0, nullptr, 0, nullptr, ctx->nscale, ctx->scale, nullptr, &rms, &ctx->sbacfg, ctx, progress);
    // The orientations in a.exts are copies, so on failure the photos keep the ones they had.
    if (!ok)
        return 0;
    ctx->sbares.nw = int32_t(a.pts.size()), ctx->sbares.nx = int32_t(a.obs.size());
    ctx->sbares.np = int32_t(a.exts.size()), ctx->sbares.npos = 0, ctx->sbares.nctrl = 0, ctx->sbares.rms = rms;
    if (rms_out)
        *rms_out = rms;
    std::memset(&ctx->ext_align, 0, sizeof ctx->ext_align);
    // collect_adjustment appends to exts and photos together, so index i is the same photo in
    // both.
    for (size_t i = 0; i < a.photos.size(); ++i)
        a.photos[i]->ori = a.exts[i];
    return ok;
}

// Adjusts what this run has built so far and then intersects the entered points again from the new
// orientations, which also updates the seen counts. A point can lose its coord in that step. On
// failure the points are not recomputed.
int block_adjust(vexa_t *ctx, TargetState &state, double *rms_out, int progress)
{
    auto entered = [&](const wpt_t &p) {
        return p.id >= 1 && p.id <= int(state.point_pos.size()) && state.point_pos[size_t(p.id - 1)] >= 0;
    };
    auto take_point = [&](const wpt_t &p) {
        if (!entered(p) || p.coord != 1 || p.nxpt < 3)
            return false;
        int on_oriented = 0;
        for (int k = 0; k < p.nxpt; ++k) {
            const pht_t *ph = vexa_get_pht(ctx, p.xpt[k].iphoto);
            on_oriented += ph && ph->scale != 0;
        }
        return on_oriented >= 3;
    };
    auto take_photo = [&](const pht_t &ph) {
        // Photos marked -1 after a failed resection supply no observations, because the scale must
        // be positive.
        return ph.id <= int(state.list_pos.size()) && state.list_pos[size_t(ph.id - 1)] >= 0 && ph.scale > 0;
    };
    AdjustmentArrays a;
    if (!collect_adjustment(ctx, a, take_point, take_photo))
        return 0;
    const int ok = run_adjustment(ctx, a, progress, rms_out);
    if (ok)
        for (int32_t i = 0; i < ctx->nwpt; ++i)
            if (entered(ctx->wpt[i]))
                intersect_point(ctx, ctx->wpt[i], state);
    return ok;
}

void photo_rms(vexa_t *ctx)
{
    for (int32_t i = 0; i < ctx->npht; ++i) {
        pht_t &photo = ctx->pht[i];
        if (photo.scale == 0)
            continue;
        double sum = 0.0;
        int n = 0;
        for (int k = 0; k < photo.nvis; ++k) {
            wpt_t *p = vexa_get_wpt(ctx, photo.vis[k]);
            if (!p || p->coord != 1)
                continue;
            if (const xpt_t *o = observation_in(*p, photo.id, false)) {
                sum += o->u1 * o->u1 + o->v1 * o->v1;
                ++n;
            }
        }
        // The mean is per point, not per coordinate: residuals (3, 4) and (0, 0) give sqrt(25 /
        // 2), about 3.54. A photo without computed points gets 0.
        photo.ori.rms = n > 0 ? std::sqrt(sum / n) : 0.0;
    }
}

// The rms is fixed before the first rejection, so the order of the points does not matter. Types 3
// and 4 are never rejected but still count towards it.
void reject_weak_points(vexa_t *ctx)
{
    double sum = 0.0;
    int n = 0;
    for (int32_t i = 0; i < ctx->nwpt; ++i)
        if (ctx->wpt[i].coord == 1)
            sum += ctx->wpt[i].m * ctx->wpt[i].m, ++n;
    const double rms = n > 0 ? std::sqrt(sum / n) : 0.0;
    for (int32_t i = 0; i < ctx->nwpt; ++i) {
        wpt_t &p = ctx->wpt[i];
        // With 99 points at m = 1 and one at 10, the rms is about 1.41 and the limit 4.23, so that
        // one goes. With nine or fewer computed points none can exceed three times the rms. Only
        // coord is cleared; x, y and z stay.
        if (p.type != 3 && p.type != 4 && p.coord == 1 && p.m > 3.0 * rms)
            p.coord = 0;
    }
}

}  // namespace varelto::targets
