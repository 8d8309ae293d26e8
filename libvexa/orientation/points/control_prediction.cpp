// Where a control point should lie in the block, from its ground coordinates
// and the control points measured so far.
#include <cmath>
#include <vector>

#include "vexa/geometry.h"
#include "vexa/orientation.h"

// Collects the control points that have block coordinates as block and ground pairs, then picks
// the richest transform their number supports: none, a shift, a turn about z with a shift, or a
// full similarity from three on.
extern "C" VEXA_API int32_t vexa_predict_ctrl(vexa_t *ctx, wpt_t *point)
{
    if (!ctx || !point)
        return 0;
    std::vector<wpt_t> block, ground;
    const ctrl_t *own = nullptr;
    for (int i = 0; i < ctx->nctrl; ++i) {
        const ctrl_t &c = ctx->ctrl[i];
        // Looked up before the coordinate test, since the point to predict usually has no
        // coordinates yet.
        if (c.wid == point->id && !own)
            own = &c;
        const wpt_t *w = vexa_get_wpt(ctx, c.wid);
        if (!w || !w->coord)
            continue;
        wpt_t b{}, g{};
        b.x = w->x, b.y = w->y, b.z = w->z;
        g.x = c.x, g.y = c.y, g.z = c.z;
        block.push_back(b);
        ground.push_back(g);
    }
    if (!own || own->type == 3)
        return 0;
    const double gx = own->x, gy = own->y, gz = own->z;
    const size_t n = block.size();
    double x, y, z;
    if (n == 0) {
        x = gx, y = gy, z = gz;
    } else if (n == 1) {
        x = block[0].x - ground[0].x + gx;
        y = block[0].y - ground[0].y + gy;
        z = block[0].z - ground[0].z + gz;
    } else if (n == 2) {
        // The turn is the difference of the two directions, and the first pair is the origin; no
        // scale is applied. With a = 90 degrees, a ground offset of (10, 0) becomes (0, 10).
        const double a = std::atan2(block[1].y - block[0].y, block[1].x - block[0].x) -
                         std::atan2(ground[1].y - ground[0].y, ground[1].x - ground[0].x);
        const double dx = gx - ground[0].x, dy = gy - ground[0].y;
        x = std::cos(a) * dx - std::sin(a) * dy + block[0].x;
        y = std::cos(a) * dy + std::sin(a) * dx + block[0].y;
        z = block[0].z - ground[0].z + gz;
    } else {
        double scale = 0.0;
        exori_t T{};
        if (!cal_transform_direct(int(n), ground.data(), block.data(), &scale, &T))
            return 0;
        wpt_t p{};
        p.x = gx, p.y = gy, p.z = gz;
        transform_point(scale, &T, &p);
        x = p.x, y = p.y, z = p.z;
    }
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return 0;
    // Only the position is written; coord stays as it was, so a prediction does not count as a
    // measurement.
    point->x = x, point->y = y, point->z = z;
    return 1;
}
