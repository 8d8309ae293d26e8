// Robust triangulation of one tie point from the oriented photos.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "orientation/reconstruction/sfm_recon.h"

namespace varelto::orientation {

namespace {

// Computes the coordinates of one tie point from the photos that have a positive scale, and keeps
// the per-photo counts of solved points in step. sfm_triangulate_point collects one Ray per usable
// observation and intersects them together; if that fails, a few wide pairs vote and the point is
// refitted on the rays that agree. The result must also pass a baseline test before coord becomes
// 1. reprojection_error2 is the shared measure of fit behind the votes and the observation states.
// When a reconstruction is passed, sfm_recon_create must have sized its ipt and slot arrays first.
constexpr double kMaxCos5Deg = 0.996194698;
constexpr double kMaxCos4Deg = 0.9975640502598242;

// Holds copies, so solving does not touch the point's own observations; k leads back to them when
// the states are written.
struct Ray {
    cam_param_t cam;
    exori_t ext;
    xpt_t obs;
    int k;  // observation index in the point
};

double distance(const exori_t &a, const exori_t &b)
{
    return std::sqrt((a.xs - b.xs) * (a.xs - b.xs) + (a.ys - b.ys) * (a.ys - b.ys) + (a.zs - b.zs) * (a.zs - b.zs));
}

double range(const exori_t &e, const wpt_t &p)
{
    return std::sqrt((p.x - e.xs) * (p.x - e.xs) + (p.y - e.ys) * (p.y - e.ys) + (p.z - e.zs) * (p.z - e.zs));
}

// Least-squares intersection of the selected rays; result in out (x..mz).
bool intersect(const std::vector<Ray> &rays, const std::vector<int> &use, const wpt_t &point, double max_cos,
               wpt_t &out, double &sigma)
{
    std::vector<cam_param_t> cams;
    std::vector<exori_t> exts;
    std::vector<xpt_t> obs;
    for (int i : use) {
        cams.push_back(rays[i].cam);
        exts.push_back(rays[i].ext);
        obs.push_back(rays[i].obs);
    }
    out = point;
    // The copy must not share the point's observation array, so its pointer is dropped.
    out.xpt = nullptr;
    sigma = 0.0;
    const int ok = fore_intersection(int(use.size()), cams.data(), exts.data(), obs.data(), &out, max_cos, &sigma);
    // Non-finite results count as failure here because the pair vote does not check sigma
    // afterwards.
    return ok && std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z) && std::isfinite(sigma);
}

// Copies field by field: assigning the whole struct would replace the point's xpt with the null
// set by intersect.
void store(wpt_t &point, const wpt_t &solved)
{
    point.x = solved.x, point.y = solved.y, point.z = solved.z;
    point.m = solved.m, point.mx = solved.mx, point.my = solved.my, point.mz = solved.mz;
}

// Some two of the used rays have a baseline of at least 5 % of their mean range.
bool well_conditioned(const std::vector<Ray> &rays, const std::vector<int> &use, const wpt_t &p)
{
    for (size_t a = 0; a < use.size(); ++a) {
        const exori_t &ea = rays[use[a]].ext;
        const double ra = range(ea, p);
        // The negated comparison also skips a NaN range.
        if (!(ra >= 1e-6))
            continue;
        for (size_t b = a + 1; b < use.size(); ++b) {
            const exori_t &eb = rays[use[b]].ext;
            const double mean = 0.5 * (ra + range(eb, p));
            // For two photos 1 m apart and 30 m above the point the mean range is about 30 m, so
            // 1.5 m would be needed and the pair fails.
            if (mean > 1e-6 && distance(ea, eb) >= 0.05 * mean)
                return true;
        }
    }
    return false;
}

}  // namespace

sfm_recon_t sfm_recon_create(vexa_t *ctx)
{
    sfm_recon_t rec;
    rec.nphoto = ctx->npht;
    for (int i = 0; i < ctx->npht; ++i)
        rec.ids.push_back(ctx->pht[i].id);
    rec.ipt.assign(size_t(rec.nphoto), 0);
    rec.island_of.assign(size_t(rec.nphoto), 0);
    rec.pts = ctx->wpt;
    // Slots are indexed by point id minus 1; -1 means the point is not in the reconstruction yet.
    rec.slot.assign(size_t(std::max(ctx->last_wpt, 0)), -1);
    return rec;
}

int sfm_photo_index(vexa_t *ctx, int photo_id)
{
    pht_t *p = vexa_get_pht(ctx, photo_id);
    return p ? int(p - ctx->pht) : -1;
}

int sfm_slot(const sfm_recon_t &rec, int point_id)
{
    // Point ids start at 1. An id outside the table gives the same -1 as a point without a slot,
    // so callers need a single test.
    return point_id >= 1 && point_id <= int(rec.slot.size()) ? rec.slot[size_t(point_id - 1)] : -1;
}

double reprojection_error2(const cam_param_t *cam, const exori_t *ext, const wpt_t *point, const xpt_t *obs,
                           double min_depth)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    double R[9];
    direction_cos(ext->phi, ext->omega, ext->kapa, R);
    // The camera looks along its negative z axis, so a point in front has a negative depth. The
    // negated test below also turns a NaN depth into infinity.
    const double depth =
        (point->x - ext->xs) * R[2] + (point->y - ext->ys) * R[5] + (point->z - ext->zs) * R[8];
    if (!(depth < -min_depth) || !std::isfinite(depth))
        return inf;
    xpt_t q{};
    projection(cam, ext, point, &q);
    const double d2 = (q.u - obs->u) * (q.u - obs->u) + (q.v - obs->v) * (q.v - obs->v);
    return std::isfinite(d2) ? d2 : inf;
}

int observation_fits(const cam_param_t *cam, const exori_t *ext, const wpt_t *point, const xpt_t *obs, double tol)
{
    if (!cam || !ext || !point || !obs)
        return 0;
    // Compares squares, which saves the root; the infinite error of a point behind the camera
    // fails for every finite tolerance.
    return reprojection_error2(cam, ext, point, obs) <= tol * tol ? 1 : 0;
}

int sfm_triangulate_point(vexa_t *ctx, wpt_t *point, sfm_recon_t *rec, int mode)
{
    if (!ctx || !point || point->nxpt < 2)
        return 0;
    const bool sfm_point = point->type == 5;

    // While a seed pair is built, only points matched in the seed map.
    if (rec && !rec->seedmap.empty() && sfm_point) {
        int il = 0, ir = 0;
        for (int k = 0; k < point->nxpt; ++k) {
            if (point->xpt[k].iphoto == rec->seed_left)
                il = point->xpt[k].id;
            if (point->xpt[k].iphoto == rec->seed_right)
                ir = point->xpt[k].id;
        }
        // An observation id of 0 means the photo does not see the point. An unmatched point leaves
        // here with coord, states and ipt unchanged.
        if (!(il >= 1 && il < rec->nseedmap() && ir >= 1 && rec->seedmap[size_t(il)] == ir))
            return point->coord;
    }

    // Rays of the oriented photos.
    std::vector<int> position(size_t(point->nxpt), -1);
    std::vector<Ray> rays;
    int umax = 0, established = 0;
    for (int k = 0; k < point->nxpt; ++k) {
        const int index = sfm_photo_index(ctx, point->xpt[k].iphoto);
        if (index < 0 || (rec && index >= rec->nphoto))
            continue;
        // Recorded before the scale test, so ipt later counts the point for unoriented photos that
        // observe it too.
        position[size_t(k)] = index;
        const pht_t &photo = ctx->pht[index];
        umax = std::max({umax, photo.width, photo.height});
        const cam_t *cam = vexa_get_cam(ctx, photo.icam);
        if (photo.scale > 0 && cam) {
            rays.push_back({cam->calib, photo.ori, point->xpt[k], k});
            if (point->xpt[k].sfm_state == 1)
                ++established;
        }
    }
    // The 4 degree limit is reserved for type 5 points that are already solved and have at least
    // two rays in state 1; others need 5 degrees between rays.
    const double max_cos =
        mode == 1 && sfm_point && point->coord && established >= 2 ? kMaxCos4Deg : kMaxCos5Deg;
    // The pixel tolerance follows the longest image side among the observing photos: 4000 px gives
    // 8 px.
    const double tolp = 0.002 * umax;
    const int nray = int(rays.size());

    auto fits_all = [&](const wpt_t &p, std::vector<int> *passing, double *sum2) {
        int count = 0;
        for (int i = 0; i < nray; ++i) {
            const double e2 = reprojection_error2(&rays[i].cam, &rays[i].ext, &p, &rays[i].obs);
            if (e2 <= tolp * tolp) {
                ++count;
                if (passing)
                    passing->push_back(i);
                if (sum2)
                    *sum2 += e2;
            }
        }
        return count;
    };

    bool solved = false;
    std::vector<int> used;
    if (nray >= 2) {
        std::vector<int> all(static_cast<size_t>(nray));
        for (int i = 0; i < nray; ++i)
            all[size_t(i)] = i;
        wpt_t p;
        double sigma;
        if (intersect(rays, all, *point, max_cos, p, sigma) && sigma < tolp) {
            store(*point, p);
            // A small sigma can hide one bad ray among many good ones, so each ray must also fit
            // by itself.
            if (fits_all(*point, nullptr, nullptr) == nray) {
                solved = true;
                used = all;
            }
        }
    }
    if (!solved && nray >= 3) {
        // The four ray pairs with the widest baselines vote.
        std::vector<std::pair<double, std::pair<int, int>>> pairs;
        for (int a = 0; a < nray; ++a)
            for (int b = a + 1; b < nray; ++b)
                pairs.push_back({distance(rays[a].ext, rays[b].ext), {a, b}});
        // The stable sort keeps equal baselines in ray order, which makes the choice of the four
        // pairs repeatable.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto &x, const auto &y) { return x.first > y.first; });
        int best = 0;
        double best_sum = 1e300;
        std::vector<int> best_passing;
        for (size_t q = 0; q < pairs.size() && q < 4; ++q) {
            wpt_t p;
            double sigma;
            if (!intersect(rays, {pairs[q].second.first, pairs[q].second.second}, *point, max_cos, p, sigma))
                continue;
            std::vector<int> passing;
            double sum = 0.0;
            const int count = fits_all(p, &passing, &sum);
            // More fitting rays win; on a tie the smaller sum of squared errors does.
            if (count > best || (count == best && sum < best_sum)) {
                best = count;
                best_sum = sum;
                best_passing = passing;
            }
        }
        // Three fifths of the rays, rounded up, must agree: 2 of 3, 3 of 4, 3 of 5.
        if (best >= std::max(2, (3 * nray + 4) / 5)) {
            wpt_t p;
            double sigma;
            if (intersect(rays, best_passing, *point, max_cos, p, sigma) && sigma < tolp) {
                store(*point, p);
                solved = true;
                used = best_passing;
            }
        }
    }

    // Rays can fit well and still fix the range poorly when the photos stand close together, hence
    // the separate baseline test.
    bool good = solved && well_conditioned(rays, used, *point);
    if (solved && sfm_point) {
        std::vector<int> ray_of(size_t(point->nxpt), -1);
        for (int i = 0; i < nray; ++i)
            ray_of[size_t(rays[i].k)] = i;
        int fitted = 0;
        for (int k = 0; k < point->nxpt; ++k) {
            xpt_t &o = point->xpt[k];
            const int i = ray_of[size_t(k)];
            if (i < 0) {
                o.sfm_state = 0;
                continue;
            }
            // If the baseline test failed, every ray gets state 2, however small its residual.
            const bool fits = good && observation_fits(&rays[i].cam, &rays[i].ext, point, &o, tolp);
            o.sfm_state = fits ? 1 : 2;
            fitted += fits;
            xpt_t q{};
            // Residuals are observed minus projected and are stored for rejected observations too.
            projection(&rays[i].cam, &rays[i].ext, point, &q);
            o.u1 = o.u - q.u;
            o.v1 = o.v - q.v;
        }
        // Counted again because the refit may have moved the point away from rays that supported
        // the winning pair.
        good = good && fitted >= 2;
    }

    // ipt changes just when coord flips, up on 0 to 1 and down on 1 to 0, so solving a point again
    // does not count it twice.
    const int before = point->coord;
    if (good) {
        if (!before && rec)
            for (int k = 0; k < point->nxpt; ++k)
                if (position[size_t(k)] >= 0)
                    ++rec->ipt[size_t(position[size_t(k)])];
        point->coord = 1;
    } else {
        if (before && rec)
            for (int k = 0; k < point->nxpt; ++k)
                if (position[size_t(k)] >= 0)
                    --rec->ipt[size_t(position[size_t(k)])];
        point->coord = 0;
    }
    return point->coord;
}

}  // namespace varelto::orientation
