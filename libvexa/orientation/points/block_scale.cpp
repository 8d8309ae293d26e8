// Scaling of the block to the lengths of its scale bars.
#include <cmath>

#include "vexa/orientation.h"

// Scales oriented photo positions and points about the centroid of the points by one factor, the
// mean of length / measured weighted by length squared. Returns the number of bars used; every
// return of 0 comes before the first write, so the block is then unchanged.
extern "C" VEXA_API int32_t vexa_rescale(vexa_t *ctx)
{
    if (!ctx || ctx->nscale < 1 || !ctx->scale)
        return 0;

    // Usable bars: both points with coordinates, given and measured length
    // positive and finite. Unusable bars take no part in the weights either,
    // so they never shrink the block.
    struct Usable {
        double length, measured;
    };
    double S = 0.0;
    int k = 0;
    auto measure = [&](const scale_t &bar, double &measured) {
        const wpt_t *a = vexa_get_wpt(ctx, bar.left);
        const wpt_t *b = vexa_get_wpt(ctx, bar.right);
        // Written as a negated comparison so that a NaN length is rejected too.
        if (!a || !b || !a->coord || !b->coord || !(bar.length > 0.0) || !std::isfinite(bar.length))
            return false;
        measured = std::sqrt((a->x - b->x) * (a->x - b->x) + (a->y - b->y) * (a->y - b->y) +
                             (a->z - b->z) * (a->z - b->z));
        return measured > 0.0 && std::isfinite(measured);
    };
    // The first pass only sums the weights, which the second needs as divisor. Lengths 10 and 20
    // measured as 5 and 20 give S = 500 and f = 0.2 * 2 + 0.8 * 1 = 1.2.
    for (int i = 0; i < ctx->nscale; ++i) {
        double measured;
        if (measure(ctx->scale[i], measured)) {
            S += ctx->scale[i].length * ctx->scale[i].length;
            ++k;
        }
    }
    if (k == 0 || S < 1e-12)
        return 0;
    double f = 0.0;
    for (int i = 0; i < ctx->nscale; ++i) {
        double measured;
        const double length = ctx->scale[i].length;
        if (measure(ctx->scale[i], measured))
            f += length * length / S * (length / measured);
    }
    if (!(f > 0.0) || !std::isfinite(f))
        return 0;

    double cx = 0.0, cy = 0.0, cz = 0.0;
    int n = 0;
    for (int i = 0; i < ctx->nwpt; ++i)
        if (ctx->wpt[i].coord) {
            cx += ctx->wpt[i].x, cy += ctx->wpt[i].y, cz += ctx->wpt[i].z;
            ++n;
        }
    if (n > 0)
        cx /= n, cy /= n, cz /= n;
    for (int i = 0; i < ctx->npht; ++i) {
        // Only the position changes; a uniform scaling leaves the angles as they are.
        exori_t &e = ctx->pht[i].ori;
        if (ctx->pht[i].scale == 0)
            continue;
        e.xs = (e.xs - cx) * f + cx;
        e.ys = (e.ys - cy) * f + cy;
        e.zs = (e.zs - cz) * f + cz;
    }
    for (int i = 0; i < ctx->nwpt; ++i) {
        wpt_t &w = ctx->wpt[i];
        if (!w.coord)
            continue;
        w.x = (w.x - cx) * f + cx;
        w.y = (w.y - cy) * f + cy;
        w.z = (w.z - cz) * f + cz;
        // These take the factor alone, without the shift to the centroid.
        w.m *= f, w.mx *= f, w.my *= f, w.mz *= f;
    }
    return k;
}
