/*
 * Projects image points onto a horizontal ground plane to predict the quadrilateral a photo
 * covers, measures how far two such quadrilaterals overlap, and estimates the plane's height from
 * the flight. The estimate goes into ctx->poscfg.groundheight, which the area prediction then
 * reads as its plane. Both steps work from the photos' pos exteriors and the nominal camera, so
 * these must be filled first.
 */
#include "footprints.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "vexa/geometry.h"
#include "vexa/orientation.h"

namespace varelto::orientation {

bool image_point_to_ground(const cam_param_t *cam, const exori_t *ext, const double pixel[2], double out[2], double h)
{
    xpt_t in{}, plane{};
    in.u = pixel[0];
    in.v = pixel[1];
    inner_orientation(cam, &in, &plane, 2);
    // If either focal length is zero, both are replaced by the mean image side: 1000 x 750 gives
    // 875.
    const double half = (cam->width + cam->height) / 2.0;
    const double fx = cam->fx != 0 && cam->fy != 0 ? cam->fx : half;
    const double fy = cam->fx != 0 && cam->fy != 0 ? cam->fy : half;
    const double x = plane.u / fx, y = plane.v / fy;
    double R[9];
    direction_cos(ext->phi, ext->omega, ext->kapa, R);
    const double d[3] = {R[0] * x + R[1] * y - R[2], R[3] * x + R[4] * y - R[5], R[6] * x + R[7] * y - R[8]};
    // A ray parallel to the plane has no intersection; out stays untouched.
    if (d[2] == 0) return false;
    const double lambda = (h - ext->zs) / d[2];
    out[0] = ext->xs + lambda * d[0];
    out[1] = ext->ys + lambda * d[1];
    // A negative lambda puts the plane behind the camera. out is already written by then, so
    // callers may use it only on true.
    return lambda > 0 && std::isfinite(lambda);
}

int db_comp(const void *a, const void *b)
{
    const double d = *static_cast<const double *>(a) - *static_cast<const double *>(b);
    // The range check precedes the cast because converting an out-of-range double to int is
    // undefined. NaN ends up as 0.
    if (!(d > INT_MIN && d < INT_MAX)) return d > 0 ? INT_MAX : (d < 0 ? INT_MIN : 0);
    return static_cast<int>(d);
}

}  // namespace varelto::orientation

extern "C" {

VEXA_API void vexa_predict_photo_area(vexa_t *ctx, int id, double quad[8])
{
    using varelto::orientation::image_point_to_ground;
    pht_t *p = ctx && quad ? vexa_get_pht(ctx, id) : nullptr;
    const cam_t *cam = p ? vexa_get_cam(ctx, p->icam) : nullptr;
    if (!cam) return;  // no photo or no camera: nothing to predict
    const double h = ctx->poscfg.groundheight;
    const double w = p->width, ht = p->height;
    const double centre_px[2] = {w / 2, ht / 2};
    double centre[2];
    // The mirroring below needs the centre, so quad stays as it was when the centre ray misses.
    if (!image_point_to_ground(&cam->nominal, &p->pos, centre_px, centre, h)) return;
    const double corners[4][2] = {{0, 0}, {w - 1, 0}, {w - 1, ht - 1}, {0, ht - 1}};
    for (int k = 0; k < 4; ++k) {
        double g[2];
        // A corner that misses keeps the caller's value, so quad must come in zeroed for the
        // mirroring to find it.
        if (image_point_to_ground(&cam->nominal, &p->pos, corners[k], g, h)) {
            quad[2 * k] = g[0];
            quad[2 * k + 1] = g[1];
        }
    }
    // A corner left at (0, 0) is mirrored through the centre from the
    // opposite one, each using the values current at that moment.
    for (int k = 0; k < 4; ++k) {
        if (quad[2 * k] == 0 && quad[2 * k + 1] == 0) {
            const int o = (k + 2) % 4;
            quad[2 * k] = 2 * centre[0] - quad[2 * o];
            quad[2 * k + 1] = 2 * centre[1] - quad[2 * o + 1];
        }
    }
}

VEXA_API double vexa_cal_overlap(const double a[8], const double b[8])
{
    if (!a || !b) return 0;
    point2d_t pa[4], pb[4];
    for (int k = 0; k < 4; ++k) {
        pa[k] = {a[2 * k], a[2 * k + 1]};
        pb[k] = {b[2 * k], b[2 * k + 1]};
    }
    const polygon2d_t A{4, pa}, B{4, pb};
    const double area_a = polygon_area(&A), area_b = polygon_area(&B);
    polygon2d_t cut{0, nullptr};
    if (!polygon_intersect_polygon2d(&A, &B, &cut)) return 0;
    const double inter = polygon_area(&cut);
    safe_free(cut.pts);
    // Dividing by the smaller area makes the result independent of argument order; a footprint
    // inside the other gives 100.
    const double smaller = std::min(area_a, area_b);
    return smaller > 0 ? inter / smaller * 100.0 : 0;
}

VEXA_API void vexa_predict_ground_height(vexa_t *ctx)
{
    if (!ctx) return;
    std::vector<double> estimates;
    for (int i = 1; i < ctx->npht; ++i) {
        const pht_t &a = ctx->pht[i - 1], &b = ctx->pht[i];
        const cam_t *cam = vexa_get_cam(ctx, b.icam);
        if (!cam) continue;  // a photo without a camera gives no estimate
        const cam_param_t &c = cam->nominal;
        const double fy = c.fx != 0 && c.fy != 0 ? c.fy : (c.width + c.height) / 2.0;
        const int height = b.height > 0 ? b.height : c.height;
        if (height <= 0) continue;
        const double d = std::hypot(b.pos.xs - a.pos.xs, b.pos.ys - a.pos.ys);
        // With zs 310, spacing 30, fy 1000 and height 750 this gives 310 - 320 = -10.
        const double e = b.pos.zs - 8 * d * fy / height;
        if (std::isfinite(e)) estimates.push_back(e);
    }
    if (estimates.empty()) return;  // fewer than two photos: unchanged
    // A strict ordering; the element at m / 2 is the median.
    std::sort(estimates.begin(), estimates.end());
    ctx->poscfg.groundheight = estimates[estimates.size() / 2];
}

}  // extern "C"
