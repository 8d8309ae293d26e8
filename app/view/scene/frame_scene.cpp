/*
 * Derives two values for the 3D view from a project's records: the point that coordinates are
 * taken relative to, and a size for camera symbols. Both fall back to zero when the records give
 * no usable position or pair.
 */
#include "view/scene/frame_scene.h"

#include <cmath>

osg::Vec3d SceneOrigin(const vexa_t *ctx)
{
    if (!ctx) return osg::Vec3d();
    if (ctx->ntile > 0) return osg::Vec3d(ctx->minx, ctx->miny, ctx->minz);
    // Rounds towards minus infinity: 512000.7 becomes 512000 and -3.5 becomes -4.
    const auto whole = [](double x, double y, double z) {
        return osg::Vec3d(std::floor(x), std::floor(y), std::floor(z));
    };
    for (int i = 0; i < ctx->npht; ++i)
        if (ctx->pht[i].scale == 1) return whole(ctx->pht[i].ori.xs, ctx->pht[i].ori.ys, ctx->pht[i].ori.zs);
    for (int i = 0; i < ctx->npht; ++i)
        if (ctx->pht[i].pos.xs != 0 || ctx->pht[i].pos.ys != 0)
            return whole(ctx->pht[i].pos.xs, ctx->pht[i].pos.ys, ctx->pht[i].pos.zs);
    return osg::Vec3d();
}

float CameraMarkerSize(const vexa_t *ctx, double markerScale)
{
    if (!ctx || ctx->npht < 2) return 0.0f;
    double sum = 0;
    int count = 0;
    for (int i = 0; i + 1 < ctx->npht; ++i) {
        const pht_t &a = ctx->pht[i];
        double nearest = 1e20;
        // Only later photos are compared. Three on a line at 0, 10 and 30 yield 10 and 20, so
        // markerScale 1 gives 30 / (8 * 2) = 1.875.
        for (int j = i + 1; j < ctx->npht; ++j) {
            const pht_t &b = ctx->pht[j];
            const exori_t *p = nullptr, *q = nullptr;
            if (a.scale == 1 && b.scale == 1)
                p = &a.ori, q = &b.ori;
            else if (ctx->poscfg.usepos && (a.pos.xs != 0 || a.pos.ys != 0))
                p = &a.pos, q = &b.pos;
            else
                continue;
            nearest = std::min(nearest, std::hypot(p->xs - q->xs, p->ys - q->ys, p->zs - q->zs));
        }
        // Still 1e20 means no comparable partner was found.
        if (nearest < 1e10) {
            sum += nearest;
            ++count;
        }
    }
    return count ? static_cast<float>(markerScale * sum / (8.0 * count)) : 0.0f;
}
