// The camera of a dense-stage view at depth-map resolution in grid units,
// and the depths that the tie points and a depth map give of it.

#include "view_camera.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "mathlib/vexamath.h"
#include "vexa/densestore.h"
#include "vexa/geometry.h"

namespace varelto::densestore {
namespace {

// c = R G + T in double from the view's float camera.
void camera_point(const dense_image_t &im, const double g[3], double c[3])
{
    for (int r = 0; r < 3; ++r)
        c[r] = im.R[3 * r] * g[0] + im.R[3 * r + 1] * g[1] + im.R[3 * r + 2] * g[2] + im.T[r];
}

// Grows a float buffer of the engine allocator to n values, zeroed; false
// (buffer as it was) without memory.
bool resize_zeroed(float *&buffer, int64_t n)
{
    void *p = safe_realloc(buffer, static_cast<uint64_t>(n) * sizeof(float));
    if (!p) return false;
    buffer = static_cast<float *>(p);
    std::memset(buffer, 0, static_cast<size_t>(n) * sizeof(float));
    return true;
}

}  // namespace
}  // namespace varelto::densestore

using namespace varelto::densestore;

extern "C" {

int32_t cal_param_KRT(vexa_t *ctx, int32_t id, dense_image_t *image)
{
    if (!ctx || !image) return 0;
    const pht_t *p = vexa_get_pht(ctx, id);
    if (!p || p->width <= 0 || p->height <= 0) return 0;
    const cam_t *cam = vexa_get_cam(ctx, p->icam);
    if (!cam) return 0;
    const cam_param_t &c = cam->calib;
    const double sx = static_cast<double>(image->width) / p->width;
    const double sy = static_cast<double>(image->height) / p->height;
    const double K[9] = {sx * c.fx, 0, (c.width * 0.5 + c.cx) * sx, 0, sy * c.fy, (c.height * 0.5 - c.cy) * sy,
                         0, 0, 1};

    // R = diag(1, -1, -1) R0^T: the image frame with y up and z backwards
    // turned into the view's frame with y down and z forward.
    double R0[9], R0t[9], R[9];
    direction_cos(p->ori.phi, p->ori.omega, p->ori.kapa, R0);
    matrix_transpose(R0, R0t, 3, 3);
    const double flip[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    matrix_mult(flip, R0t, R, 3, 3, 3);
    double g[3];
    to_grid(ctx, p->ori.xs, p->ori.ys, p->ori.zs, g);
    double T[3];
    matrix_mult(R, g, T, 3, 3, 1);
    for (int i = 0; i < 9; ++i) {
        image->K[i] = static_cast<float>(K[i]);
        image->R[i] = static_cast<float>(R[i]);
    }
    for (int i = 0; i < 3; ++i) image->T[i] = static_cast<float>(-T[i]);
    return 1;
}

void cal_depth_box(const dense_image_t *image, cluster_t *cluster)
{
    if (!image || !cluster) return;
    double lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    double mind = FLT_MAX, maxd = -FLT_MAX;
    float P[12];
    if (image->depth && image->width > 0 && image->height > 0 &&
        ComposeInverseProjectionMatrix(image->K, image->R, image->T, P)) {
        for (int32_t y = 0; y < image->height; ++y)
            for (int32_t x = 0; x < image->width; ++x) {
                const float d = image->depth[static_cast<int64_t>(y) * image->width + x];
                if (!(d > 1e-6f)) continue;
                const float v[4] = {static_cast<float>(x) * d, static_cast<float>(y) * d, d, 1.0f};
                float G[3];
                Mat34DotVec4(P, v, G);
                if (G[2] < 0) continue;  // under the grid
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::fmin(lo[k], G[k]);
                    hi[k] = std::fmax(hi[k], G[k]);
                }
                mind = std::fmin(mind, d);
                maxd = std::fmax(maxd, d);
            }
    }
    cluster->mind = mind;
    cluster->maxd = maxd;
    cluster->minx = lo[0];
    cluster->miny = lo[1];
    cluster->minz = lo[2];
    cluster->maxx = hi[0];
    cluster->maxy = hi[1];
    cluster->maxz = hi[2];
}

void cal_depth_map(vexa_t *ctx, int32_t id, dense_image_t *image)
{
    if (!ctx || !image || image->width <= 0 || image->height <= 0) return;
    const int64_t n = static_cast<int64_t>(image->width) * image->height;
    if (!resize_zeroed(image->depth, n) || !resize_zeroed(image->normal, 3 * n)) return;
    const pht_t *p = vexa_get_pht(ctx, id);
    if (!p || !p->vis || !grid_usable(ctx)) return;
    const dense_image_t &im = *image;
    const double fx = im.K[0], cx = im.K[2], fy = im.K[4], cy = im.K[5];
    const int nvis = p->nvis;
    // vexa_get_wpt may rebuild its index: do it once before the threads read.
    if (nvis > 0) vexa_get_wpt(ctx, p->vis[0]);
    // The nearest point of a pixel wins whatever the thread order: depths
    // only ever shrink, through a compare-and-swap.
#pragma omp parallel for schedule(static)
    for (int k = 0; k < nvis; ++k) {
        const wpt_t *w = vexa_get_wpt(ctx, p->vis[k]);
        if (!w || !w->coord) continue;
        double g[3], c[3];
        to_grid(ctx, w->x, w->y, w->z, g);
        camera_point(im, g, c);
        if (!(c[2] > 0)) continue;
        const double u = std::floor(fx * c[0] / c[2] + cx + 0.5);
        const double v = std::floor(fy * c[1] / c[2] + cy + 0.5);
        if (!(u >= 0 && u < im.width && v >= 0 && v < im.height)) continue;
        const float d = static_cast<float>(c[2]);
        std::atomic_ref<float> cell(im.depth[static_cast<int64_t>(v) * im.width + static_cast<int64_t>(u)]);
        float old = cell.load(std::memory_order_relaxed);
        while ((old == 0.0f || d < old) && !cell.compare_exchange_weak(old, d, std::memory_order_relaxed)) {
        }
    }
    for (int64_t i = 0; i < n; ++i)
        if (im.depth[i] > 0) im.normal[2 * n + i] = 1.0f;
}

void cal_depth_range(vexa_t *ctx, int32_t id, const dense_image_t *image, int *count, int *capacity, float **depths)
{
    if (!ctx || !image || !count || !capacity || !depths) return;
    const pht_t *p = vexa_get_pht(ctx, id);
    if (!p || !p->vis || p->nvis <= 0 || !grid_usable(ctx)) return;
    const int64_t need = static_cast<int64_t>(*count) + p->nvis;
    if (need > INT32_MAX) return;
    if (*capacity < need || !*depths) {
        void *grown = safe_realloc(*depths, static_cast<uint64_t>(need) * sizeof(float));
        if (!grown) return;
        *depths = static_cast<float *>(grown);
        *capacity = static_cast<int>(need);
    }
    for (int k = 0; k < p->nvis; ++k) {
        const wpt_t *w = vexa_get_wpt(ctx, p->vis[k]);
        if (!w || !w->coord) continue;
        double g[3], c[3];
        to_grid(ctx, w->x, w->y, w->z, g);
        camera_point(*image, g, c);
        (*depths)[(*count)++] = static_cast<float>(c[2]);
    }
}

}  // extern "C"
