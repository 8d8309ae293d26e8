// The product plane of every raster product and the block's ground
// resolution, from which default cell sizes derive.

#include <cmath>

#include "dem.h"
#include "ground_resolution.h"
#include "vexamath.h"

namespace varelto::dem {

void add_ground_distances(vexa_t *ctx, const wpt_t &p, double &sum, int64_t &count)
{
    for (int k = 0; k < p.nxpt && p.xpt; ++k) {
        const pht_t *photo = vexa_get_pht(ctx, p.xpt[k].iphoto);
        if (!photo || !photo->scale) continue;
        const cam_t *cam = vexa_get_cam(ctx, photo->icam);
        if (!cam || cam->calib.fx == 0.0) continue;
        const double dx = p.x - photo->ori.xs, dy = p.y - photo->ori.ys, dz = p.z - photo->ori.zs;
        sum += std::sqrt(dx * dx + dy * dy + dz * dz) / cam->calib.fx;
        ++count;
    }
}

}  // namespace varelto::dem

extern "C" {

void proj_param_to_matrix(const double proj[9], double out[12])
{
    const double phi = -std::atan2(proj[0], proj[2]);
    // Clamped so that a normal a rounding error longer than 1 stays defined.
    const double omega = -std::asin(std::fmax(-1.0, std::fmin(1.0, proj[1])));
    double r0[9];
    direction_cos(phi, omega, 0.0, r0);
    double w[3];
    matrix_mult(proj + 3, r0, w, 1, 3, 3);
    const double kappa = -std::atan2(w[0], w[1]);
    double r[9];
    direction_cos(phi, omega, kappa, r);
    matrix_transpose(r, out, 3, 3);
    out[9] = proj[6];
    out[10] = proj[7];
    out[11] = proj[8];
}

double vexa_get_ground_resolution(vexa_t *ctx)
{
    if (!ctx || !ctx->wpt) return 0.0;
    double sum = 0.0;
    int64_t count = 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &p = ctx->wpt[i];
        if (!p.coord || p.nxpt <= 2 || !p.xpt) continue;
        varelto::dem::add_ground_distances(ctx, p, sum, count);
    }
    return count ? sum / static_cast<double>(count) : 0.0;
}

}  // extern "C"
