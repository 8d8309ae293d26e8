// Coordinates of one tie point from its observations, and the projection of
// a point into one photo.
#include <algorithm>
#include <cmath>
#include <vector>

#include "orientation/reconstruction/sfm_recon.h"
#include "vexa/orientation.h"

using namespace varelto::orientation;

namespace {
constexpr double kMaxCos5Deg = 0.996194698;
}

extern "C" {

// Type 5 points in mode 0 go to the structure-from-motion triangulation; all others are
// intersected here from at least two usable photos. A non-zero mode also admits photos without
// orientation, through their positions, if usepos is set.
VEXA_API int32_t vexa_coord(vexa_t *ctx, wpt_t *point, int32_t mode)
{
    if (!ctx || !point)
        return 0;
    if (point->type == 5 && mode == 0)
        return sfm_triangulate_point(ctx, point, nullptr, 0);
    if (point->nxpt < 2) {
        point->x = point->y = point->z = 0.0;
        point->coord = 0;
        return 0;
    }
    const bool pos_mode = mode != 0 && ctx->poscfg.usepos;

    std::vector<cam_param_t> cams;
    std::vector<exori_t> exts;
    std::vector<xpt_t> obs;
    std::vector<int> taken;
    int c = 0;
    for (int k = 0; k < point->nxpt; ++k) {
        const pht_t *photo = vexa_get_pht(ctx, point->xpt[k].iphoto);
        if (!photo || !(photo->scale > 0 || pos_mode))
            continue;
        c = std::max({c, photo->width, photo->height});
        const cam_t *cam = vexa_get_cam(ctx, photo->icam);
        if (!cam)
            continue;
        // The four lists grow together; taken remembers which observation of the point each entry
        // came from, as skipped photos shift the indices.
        cams.push_back(cam->calib);
        exts.push_back(photo->scale > 0 ? photo->ori : photo->pos);
        obs.push_back(point->xpt[k]);
        taken.push_back(k);
    }
    // Cleared before the attempt, so every failure below leaves the point marked as without
    // coordinates.
    point->coord = 0;
    if (obs.size() < 2)
        return 0;
    double rms = 0.0;
    if (!fore_intersection(int(obs.size()), cams.data(), exts.data(), obs.data(), point, kMaxCos5Deg, &rms))
        return 0;
    const bool measured = point->type == 3 || point->type == 4;
    // With a largest photo side of 3000 the rms must stay below 6. Types 3 and 4 are accepted
    // whatever the rms.
    if (!(measured || 0.002 * c > rms))
        return 0;
    for (size_t i = 0; i < taken.size(); ++i) {
        point->xpt[taken[i]].u1 = obs[i].u1;
        point->xpt[taken[i]].v1 = obs[i].v1;
    }
    point->coord = 1;
    return 1;
}

// The orientation is preferred over the position. A result of 0 can still come with a new pixel,
// when it lies outside the photo or on its border.
VEXA_API int32_t vexa_project(vexa_t *ctx, const wpt_t *point, xpt_t *obs)
{
    if (!ctx || !point || !obs)
        return 0;
    const pht_t *photo = vexa_get_pht(ctx, obs->iphoto);
    const cam_t *cam = photo ? vexa_get_cam(ctx, photo->icam) : nullptr;
    if (!cam)
        return 0;
    const exori_t *ext = nullptr;
    if (photo->scale != 0)
        ext = &photo->ori;
    else if (ctx->poscfg.usepos)
        ext = &photo->pos;
    else
        return 0;
    // Projecting into a copy ensures that only u and v of the caller's observation change.
    xpt_t q = *obs;
    projection(&cam->calib, ext, point, &q);
    obs->u = q.u;
    obs->v = q.v;
    return obs->u > 0.0 && obs->u < photo->width && obs->v > 0.0 && obs->v < photo->height ? 1 : 0;
}

}  // extern "C"
