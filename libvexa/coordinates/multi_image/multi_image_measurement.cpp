// Multi-image measurement of one point: projection matrices of the oriented
// photos, selection of the photos nearest their image centre, and the
// re-intersection from the positions the user marks.

#include <cmath>
#include <cstring>

#include "vexa/cameras.h"
#include "vexa/coordinates.h"
#include "vexa/geometry.h"

namespace varelto {
namespace {

// Keeps a measuring session for one ground point in a meas2d_t. meas2d_begin turns the photos into
// 3x4 matrices held in views, and meas2d_set_positon projects a start position through them and
// keeps up to nine photos in sel with their pixels in obs. Each meas2d_adjust stores a marked
// pixel, intersects the rays of the marked photos and projects the new position back into the
// unmarked ones. The calls build on each other in that order, and meas2d_end releases views.
constexpr int kMaxSelected = 9;
// Rays must meet at more than 2 degrees.
constexpr double kMaxRayCos = 0.999390827;
// Splits the third value of an observation, which is 0 for a predicted pixel and 1 for a marked
// one.
constexpr double kMeasured = 1e-6;

// The calibrated camera without lens distortion: the image the projection
// matrices describe. A zero focal length falls back to (width + height) / 2,
// as the kernels do.
cam_param_t distortion_free(const cam_param_t &calib)
{
    cam_param_t c = calib;
    c.k1 = c.k2 = c.k3 = c.k4 = c.p1 = c.p2 = 0.0;
    c.type = 0;
    // One zero focal length replaces both: 1000 x 800 pixels gives fx = fy = 900.
    if (c.fx == 0.0 || c.fy == 0.0) c.fx = c.fy = (c.width + c.height) / 2.0;
    return c;
}

// P = K [M R^T | -M R^T C], M = diag(1, -1, -1).
void projection_matrix(const cam_param_t &cam, const exori_t &ext, double P[12])
{
    double R[9];
    direction_cos(ext.phi, ext.omega, ext.kapa, R);
    const double C[3] = {ext.xs, ext.ys, ext.zs};
    double A[3][4];  // M R^T | -M R^T C
    for (int r = 0; r < 3; ++r) {
        // Negating the y and z rows makes v grow downwards and the depth positive in front of a
        // camera that looks along its own -z axis.
        const double sign = r == 0 ? 1.0 : -1.0;
        double t = 0.0;
        for (int c = 0; c < 3; ++c) {
            // R is stored by rows, so swapping the indices reads its transpose.
            A[r][c] = sign * R[c * 3 + r];
            t -= A[r][c] * C[c];
        }
        A[r][3] = t;
    }
    // cy is subtracted because it counts upwards while v counts downwards.
    const double K[3][3] = {{cam.fx, 0.0, cam.width / 2.0 + cam.cx},
                            {0.0, cam.fy, cam.height / 2.0 - cam.cy},
                            {0.0, 0.0, 1.0}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) P[r * 4 + c] = K[r][0] * A[0][c] + K[r][1] * A[1][c] + K[r][2] * A[2][c];
}

// The result is homogeneous: callers divide by p[2], the depth. With R = I, C = (0, 0, 100), f =
// 800 and 1000 x 800 pixels, the origin gives (50000, 40000, 100), which is pixel (500, 400).
void apply(const double P[12], const double X[3], double p[3])
{
    for (int r = 0; r < 3; ++r) p[r] = P[r * 4] * X[0] + P[r * 4 + 1] * X[1] + P[r * 4 + 2] * X[2] + P[r * 4 + 3];
}

// The selected entry k of photo `id`, or -1.
int selected_entry(const meas2d_t *m, int32_t id)
{
    for (int k = 0; k < m->n; ++k)
        if (m->views[m->sel[k]].id == id) return k;
    return -1;
}

}  // namespace
}  // namespace varelto

using namespace varelto;

extern "C" VEXA_API int32_t meas2d_begin(meas2d_t *m, vexa_t *ctx)
{
    if (!m || !ctx) return 0;
    // Earlier contents are overwritten without being released, so a session in use has to go
    // through meas2d_end first.
    std::memset(m, 0, sizeof *m);
    m->ctx = ctx;
    if (ctx->npht <= 0) return 1;
    m->views = static_cast<meas2d_view_t *>(safe_malloc(sizeof(meas2d_view_t) * static_cast<uint64_t>(ctx->npht)));
    if (!m->views) return 0;
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &ph = ctx->pht[i];
        // Only zero means not oriented; a negative scale still yields a view.
        if (ph.scale == 0) continue;
        const cam_t *cam = vexa_get_cam(ctx, ph.icam);
        if (!cam) continue;  // no camera, no projection
        meas2d_view_t &view = m->views[m->nview++];
        view.id = ph.id;
        view.width = ph.width;
        view.height = ph.height;
        // The matrix is computed once, so a later change of camera or orientation reaches it only
        // through a new meas2d_begin.
        projection_matrix(distortion_free(cam->calib), ph.ori, view.P);
    }
    return 1;
}

extern "C" VEXA_API int32_t meas2d_set_positon(meas2d_t *m, const double pos[3])
{
    if (!m || !pos) return 0;
    std::memcpy(m->pos, pos, sizeof m->pos);
    int index[kMaxSelected];
    double score[kMaxSelected], uv[kMaxSelected][2];
    int count = 0;
    for (int i = 0; i < m->nview; ++i) {
        const meas2d_view_t &view = m->views[i];
        double p[3];
        apply(view.P, pos, p);
        if (p[2] < 0.0) continue;  // behind the camera
        const double u = p[0] / p[2], v = p[1] / p[2];
        // Written as a negated test so that the NaN or infinity from a zero depth is rejected too;
        // pixels exactly on the border also fail.
        if (!(u > 0.0 && u < view.width && v > 0.0 && v < view.height)) continue;
        // Sum of the two axis offsets, not the straight distance: 30 px across and 5 px down score
        // 35.
        const double s = std::fabs(u - view.width / 2.0) + std::fabs(v - view.height / 2.0);
        // Insertion into a list sorted by score; equal scores keep the order of the views.
        int at = 0;
        while (at < count && score[at] <= s) ++at;
        if (at == kMaxSelected) continue;
        // With nine entries already held, the shift overwrites the last one, which has the largest
        // score.
        const int last = count < kMaxSelected ? count : kMaxSelected - 1;
        for (int k = last; k > at; --k) {
            index[k] = index[k - 1];
            score[k] = score[k - 1];
            uv[k][0] = uv[k - 1][0];
            uv[k][1] = uv[k - 1][1];
        }
        index[at] = i;
        score[at] = s;
        uv[at][0] = u;
        uv[at][1] = v;
        if (count < kMaxSelected) ++count;
    }
    m->n = count;
    for (int k = 0; k < count; ++k) {
        m->sel[k] = index[k];
        m->obs[k][0] = uv[k][0];
        m->obs[k][1] = uv[k][1];
        m->obs[k][2] = 0.0;
    }
    return count;
}

extern "C" VEXA_API int32_t meas2d_projection(meas2d_t *m, int32_t id, const double X[3], double uv[2])
{
    if (!m || !X || !uv) return 0;
    const int k = selected_entry(m, id);
    if (k < 0) return 0;
    double p[3];
    apply(m->views[m->sel[k]].P, X, p);
    uv[0] = p[0] / p[2];
    uv[1] = p[1] / p[2];
    return 1;
}

extern "C" VEXA_API int32_t meas2d_adjust(meas2d_t *m, int32_t id, double u, double v)
{
    if (!m || !m->ctx) return 0;
    const int entry = selected_entry(m, id);
    // An id that is not selected stores nothing, but the marks already present are still
    // intersected below.
    if (entry >= 0) {
        m->obs[entry][0] = u;
        m->obs[entry][1] = v;
        m->obs[entry][2] = 1.0;
    }
    cam_param_t cams[kMaxSelected];
    exori_t exts[kMaxSelected];
    xpt_t obs[kMaxSelected];
    int n = 0;
    for (int k = 0; k < m->n; ++k) {
        if (!(m->obs[k][2] > kMeasured)) continue;
        const meas2d_view_t &view = m->views[m->sel[k]];
        const pht_t *ph = vexa_get_pht(m->ctx, view.id);
        const cam_t *cam = ph ? vexa_get_cam(m->ctx, ph->icam) : nullptr;
        if (!cam) continue;  // the photo went away since the start
        cams[n] = distortion_free(cam->calib);
        exts[n] = ph->ori;
        obs[n] = xpt_t{};
        obs[n].iphoto = view.id;
        obs[n].u = m->obs[k][0];
        obs[n].v = m->obs[k][1];
        ++n;
    }
    // A lone mark stays stored for the next call, although this one returns 0.
    if (n < 2) return 0;
    wpt_t point{};
    if (!fore_intersection(n, cams, exts, obs, &point, kMaxRayCos, nullptr)) return 0;
    if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z)) return 0;
    // Reached only after a finite intersection, so a failed call leaves the previous position and
    // predictions as they were.
    m->pos[0] = point.x;
    m->pos[1] = point.y;
    m->pos[2] = point.z;
    for (int k = 0; k < m->n; ++k) {
        // Marked pixels stay as the user set them; with two of nine marked, seven are predicted
        // anew.
        if (m->obs[k][2] >= kMeasured) continue;
        double p[3];
        apply(m->views[m->sel[k]].P, m->pos, p);
        m->obs[k][0] = p[0] / p[2];
        m->obs[k][1] = p[1] / p[2];
    }
    return 1;
}

extern "C" VEXA_API int32_t meas2d_end(meas2d_t *m)
{
    if (!m) return 0;
    safe_free(m->views);
    // Clearing ctx as well makes a later meas2d_adjust return 0 at its first check.
    std::memset(m, 0, sizeof *m);
    return 1;
}
