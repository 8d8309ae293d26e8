// The product plane of every raster product and the block's ground
// resolution, from which default cell sizes derive.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dem.h"
#include "ground_resolution.h"
#include "vexamath.h"

namespace varelto::dem {

namespace {

bool takes_point(const wpt_t &p, bool multi_ray)
{
    return p.coord && p.xpt && p.nxpt > (multi_ray ? 2 : 0);
}

}  // namespace

void sum_ground_distances(vexa_t *ctx, bool multi_ray, double &sum, int64_t &count)
{
    sum = 0.0;
    count = 0;
    if (!ctx || !ctx->wpt || ctx->nwpt <= 0) return;
    // Each photo id's projection centre and camera fx, looked up once here
    // (fx 0: its observations do not count).
    struct Centre {
        double xs = 0, ys = 0, zs = 0, fx = 0;
    };
    std::vector<Centre> centres(static_cast<size_t>(std::max(ctx->last_pht, 0)) + 1);
    for (int id = 1; id <= ctx->last_pht; ++id) {
        const pht_t *photo = vexa_get_pht(ctx, id);
        if (!photo || !photo->scale) continue;
        const cam_t *cam = vexa_get_cam(ctx, photo->icam);
        if (!cam || cam->calib.fx == 0.0) continue;
        centres[static_cast<size_t>(id)] = Centre{photo->ori.xs, photo->ori.ys, photo->ori.zs, cam->calib.fx};
    }
    // The points a chunk at a time: the distances on the workers, then added
    // here in order.
    constexpr int kChunk = 1 << 16;
    std::vector<int64_t> first(kChunk + 1);
    std::vector<double> distance;
    std::vector<uint8_t> counts;
    for (int begin = 0; begin < ctx->nwpt; begin += kChunk) {
        const int end = std::min(ctx->nwpt, begin + kChunk);
        first[0] = 0;
        for (int i = begin; i < end; ++i) {
            const wpt_t &p = ctx->wpt[i];
            first[i - begin + 1] = first[i - begin] + (takes_point(p, multi_ray) ? p.nxpt : 0);
        }
        const size_t slots = static_cast<size_t>(first[end - begin]);
        distance.resize(slots);
        counts.assign(slots, 0);
#pragma omp parallel for schedule(static)
        for (int i = begin; i < end; ++i) {
            const wpt_t &p = ctx->wpt[i];
            if (!takes_point(p, multi_ray)) continue;
            const size_t at = static_cast<size_t>(first[i - begin]);
            for (int k = 0; k < p.nxpt; ++k) {
                const int id = p.xpt[k].iphoto;
                if (id < 1 || id > ctx->last_pht) continue;
                const Centre &c = centres[static_cast<size_t>(id)];
                if (c.fx == 0.0) continue;
                const double dx = p.x - c.xs, dy = p.y - c.ys, dz = p.z - c.zs;
                distance[at + k] = std::sqrt(dx * dx + dy * dy + dz * dz) / c.fx;
                counts[at + k] = 1;
            }
        }
        for (size_t q = 0; q < slots; ++q)
            if (counts[q]) {
                sum += distance[q];
                ++count;
            }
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
    varelto::dem::sum_ground_distances(ctx, true, sum, count);
    return count ? sum / static_cast<double>(count) : 0.0;
}

}  // extern "C"
