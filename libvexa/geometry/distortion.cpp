// Lens distortion models (Brown-Conrady pinhole, equidistant fisheye), their
// numerical inversion, and the pixel / image-plane frame conversions.
#include <cmath>

#include "camera_frames.h"
#include "vexa/geometry.h"

namespace varelto::geometry {

void camera_correction(const cam_param_t &cam, double x, double y, double &dx, double &dy)
{
    dx = 0.0;
    dy = 0.0;
    distort(x, y, cam.type, cam.k1, cam.k2, cam.k3, cam.k4, cam.p1, cam.p2, &dx, &dy);
}

void undistorted_normalised(const cam_param_t &cam, double u, double v, double &xn, double &yn)
{
    const Focal f = focal_of(cam);
    xn = (u - cam.width / 2.0 - cam.cx) / f.fx;
    yn = (cam.height / 2.0 - v - cam.cy) / f.fy;
    iterate_undistort(&xn, &yn, cam.type, cam.k1, cam.k2, cam.k3, cam.k4, cam.p1, cam.p2);
}

}  // namespace varelto::geometry

using namespace varelto::geometry;

extern "C" {

void pinhole_distort(double x, double y, double k1, double k2, double k3, double p1, double p2, double *dx,
                     double *dy)
{
    const double r2 = x * x + y * y;
    const double radial = r2 * (k1 + r2 * (k2 + r2 * k3));
    *dx = radial * x + p1 * (r2 + 2.0 * x * x) + 2.0 * p2 * x * y;
    *dy = radial * y + p2 * (r2 + 2.0 * y * y) + 2.0 * p1 * x * y;
}

void fisheye_distort(double x, double y, double k1, double k2, double k3, double k4, double *dx, double *dy)
{
    const double r = std::sqrt(x * x + y * y);
    if (!(r > 1e-8)) {
        *dx = 0.0;
        *dy = 0.0;
        return;
    }
    const double t = std::atan(r), t2 = t * t;
    const double td = t * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
    const double s = td / r;
    *dx = s * x - x;
    *dy = s * y - y;
}

void distort(double x, double y, int type, double k1, double k2, double k3, double k4, double p1, double p2,
             double *dx, double *dy)
{
    if (type == 0)
        pinhole_distort(x, y, k1, k2, k3, p1, p2, dx, dy);
    else if (type == 1)
        fisheye_distort(x, y, k1, k2, k3, k4, dx, dy);
}

void iterate_undistort(double *x, double *y, int type, double k1, double k2, double k3, double k4, double p1,
                       double p2)
{
    // Fixed point q = p_d - delta(q). Past the nominal tolerance (|h|^2 <
    // 1e-10) the iteration goes on while the residual still shrinks, so that
    // distorting the result gives back the measured point to rounding level.
    // It ends at an exact fixed point or when the residual stops shrinking
    // below the tolerance.
    const double xd = *x, yd = *y;
    auto residual = [&](double qx, double qy, double &hx, double &hy) {
        double dx = 0.0, dy = 0.0;
        distort(qx, qy, type, k1, k2, k3, k4, p1, p2, &dx, &dy);
        hx = qx + dx - xd;
        hy = qy + dy - yd;
        return hx * hx + hy * hy;
    };
    double qx = xd, qy = yd;
    double previous = HUGE_VAL;
    bool converged = false;
    for (int evaluation = 0; evaluation < 100; ++evaluation) {
        double hx, hy;
        const double h2 = residual(qx, qy, hx, hy);
        if (h2 == 0.0 || (h2 < 1e-10 && h2 >= previous)) {
            converged = true;
            break;
        }
        // Still far from the tolerance after 20 steps: the fixed point
        // contracts too slowly here; Newton takes over below.
        if (evaluation >= 20 && h2 >= 1e-10)
            break;
        qx -= hx;
        qy -= hy;
        previous = h2;
    }
    // Far from the axis of a fisheye lens (and for strong pinhole terms) the
    // fixed point contracts too slowly or not at all; Newton steps from the
    // last iterate then find the point, and are kept only where they improve.
    if (!converged && std::isfinite(qx) && std::isfinite(qy)) {
        double hx, hy;
        double best = residual(qx, qy, hx, hy);
        for (int step = 0; step < 30 && best > 0.0; ++step) {
            const double e = 1e-7 * std::fmax(1.0, std::hypot(qx, qy));
            double ax, ay, bx, by;
            residual(qx + e, qy, ax, ay);
            residual(qx, qy + e, bx, by);
            const double j11 = (ax - hx) / e, j21 = (ay - hy) / e, j12 = (bx - hx) / e, j22 = (by - hy) / e;
            const double det = j11 * j22 - j12 * j21;
            if (!(std::fabs(det) > 0.0))
                break;
            const double nx = qx - (j22 * hx - j12 * hy) / det, ny = qy - (j11 * hy - j21 * hx) / det;
            double gx, gy;
            const double h2 = residual(nx, ny, gx, gy);
            if (!(h2 < best))
                break;
            qx = nx, qy = ny, hx = gx, hy = gy, best = h2;
        }
    }
    *x = qx;
    *y = qy;
}

void inner_orientation(const cam_param_t *cam, const xpt_t *in, xpt_t *out, int mode)
{
    if (!cam || !in || !out || mode < 0 || mode > 4)
        return;
    const double u = in->u, v = in->v;
    const int half_w = cam->width / 2, half_h = cam->height / 2;
    const double w2 = cam->width / 2.0, h2 = cam->height / 2.0;
    const Focal f = focal_of(*cam);
    switch (mode) {
    case 0:
        out->u = u - half_w - cam->cx;
        out->v = half_h - v - cam->cy;
        break;
    case 1:
        out->u = u + half_w + cam->cx;
        out->v = half_h - v - cam->cy;
        break;
    case 2: {
        double xn, yn;
        undistorted_normalised(*cam, u, v, xn, yn);
        out->u = f.fx * xn;
        out->v = f.fy * yn;
        break;
    }
    case 3: {
        double dx, dy;
        camera_correction(*cam, u / f.fx, v / f.fy, dx, dy);
        out->u = u + f.fx * dx + cam->cx + w2;
        out->v = h2 - v - cam->cy - f.fy * dy;
        break;
    }
    case 4: {
        double xn, yn;
        undistorted_normalised(*cam, u, v, xn, yn);
        out->u = f.fx * xn + w2;
        out->v = h2 - f.fy * yn;
        break;
    }
    }
}

void projection(const cam_param_t *cam, const exori_t *ext, const wpt_t *point, xpt_t *out)
{
    double R[9];
    direction_cos(ext->phi, ext->omega, ext->kapa, R);
    const double dX = point->x - ext->xs, dY = point->y - ext->ys, dZ = point->z - ext->zs;
    const double Xb = R[0] * dX + R[3] * dY + R[6] * dZ;
    const double Yb = R[1] * dX + R[4] * dY + R[7] * dZ;
    const double Zb = R[2] * dX + R[5] * dY + R[8] * dZ;
    const Focal f = focal_of(*cam);
    xpt_t plane = *out;
    plane.u = -f.fx * Xb / Zb;
    plane.v = -f.fy * Yb / Zb;
    inner_orientation(cam, &plane, out, 3);
}

}  // extern "C"
