// Forward intersection: two-ray intersection by projection coefficients,
// least-squares multi-ray intersection with precisions and residuals, and the
// cheirality test of a correspondence against a relative pose.
#include <cmath>

#include "camera_frames.h"
#include "vexa/geometry.h"
#include "vexamath.h"

using namespace varelto::geometry;

namespace {

struct Ray {
    double d[3];
};

// Object-space direction R * (x^, y^, -1) of an observation.
Ray object_ray(const cam_param_t &cam, const exori_t &ext, const xpt_t &obs)
{
    double xn, yn, R[9];
    undistorted_normalised(cam, obs.u, obs.v, xn, yn);
    direction_cos(ext.phi, ext.omega, ext.kapa, R);
    const double v[3] = {xn, yn, -1.0};
    Ray r;
    matrix_product331(R, v, r.d);
    return r;
}

// Projection coefficients N1, N2 with S1 + N1 r1 ~ S2 + N2 r2, B = S2 - S1:
// from the X and Z components when |Bx| > |By|, else from Y and Z.
void coefficients(const double *r1, const double *r2, const double *B, double &N1, double &N2)
{
    const int k = std::fabs(B[0]) > std::fabs(B[1]) ? 0 : 1;
    const double den = r1[k] * r2[2] - r2[k] * r1[2];
    N1 = (B[k] * r2[2] - B[2] * r2[k]) / den;
    N2 = (B[k] * r1[2] - B[2] * r1[k]) / den;
}

// Two-ray intersection from precomputed rays; P receives the point.
bool intersect_rays(const exori_t &e1, const exori_t &e2, const Ray &r1, const Ray &r2, double *P)
{
    const double B[3] = {e2.xs - e1.xs, e2.ys - e1.ys, e2.zs - e1.zs};
    double N1, N2;
    coefficients(r1.d, r2.d, B, N1, N2);
    P[0] = e1.xs + N1 * r1.d[0];
    P[1] = e1.ys + (N1 * r1.d[1] + B[1] + N2 * r2.d[1]) / 2.0;
    P[2] = e1.zs + N1 * r1.d[2];
    return N1 > 0.0 && N2 > 0.0;
}

// Observations whose image coordinates and rays are kept on the stack; more
// are recomputed when needed, so the function never allocates.
constexpr int kCached = 32;

struct Observation {
    double x, y;  // undistorted image-plane coordinates, pixels
    Ray ray;
};

Observation observe(const cam_param_t &cam, const exori_t &ext, const xpt_t &obs)
{
    double xn, yn, R[9];
    undistorted_normalised(cam, obs.u, obs.v, xn, yn);
    const Focal f = focal_of(cam);
    direction_cos(ext.phi, ext.omega, ext.kapa, R);
    const double v[3] = {xn, yn, -1.0};
    Observation o;
    o.x = f.fx * xn;
    o.y = f.fy * yn;
    matrix_product331(R, v, o.ray.d);
    return o;
}

// Observation equations of one ray at point P; row_x, row_y receive the
// coefficients of (dX, dY, dZ), the results are the residuals l_x, l_y.
void ray_equations(const cam_param_t &cam, const exori_t &ext, double x, double y, const double *P, double *row_x,
                   double *row_y, double &lx, double &ly)
{
    double R[9];
    direction_cos(ext.phi, ext.omega, ext.kapa, R);
    const Focal f = focal_of(cam);
    const double dX = P[0] - ext.xs, dY = P[1] - ext.ys, dZ = P[2] - ext.zs;
    const double Xb = R[0] * dX + R[3] * dY + R[6] * dZ;
    const double Yb = R[1] * dX + R[4] * dY + R[7] * dZ;
    const double Zb = R[2] * dX + R[5] * dY + R[8] * dZ;
    for (int k = 0; k < 3; ++k) {
        row_x[k] = -(x * R[2 + 3 * k] + f.fx * R[3 * k]) / Zb;
        row_y[k] = -(y * R[2 + 3 * k] + f.fy * R[1 + 3 * k]) / Zb;
    }
    lx = x + f.fx * Xb / Zb;
    ly = y + f.fy * Yb / Zb;
}

}  // namespace

extern "C" {

int _fore_intersection(const cam_param_t *cam1, const cam_param_t *cam2, const exori_t *ext1, const exori_t *ext2,
                       const xpt_t *obs1, const xpt_t *obs2, wpt_t *point)
{
    const Ray r1 = object_ray(*cam1, *ext1, *obs1), r2 = object_ray(*cam2, *ext2, *obs2);
    double P[3];
    const bool front = intersect_rays(*ext1, *ext2, r1, r2, P);
    if (point) {
        point->x = P[0];
        point->y = P[1];
        point->z = P[2];
    }
    return front ? 1 : 0;
}

int fore_intersection(int n, const cam_param_t *cams, const exori_t *exts, xpt_t *obs, wpt_t *point,
                      double max_cos, double *sigma)
{
    if (n <= 1 || !cams || !exts || !obs || !point)
        return 0;
    point->x = point->y = point->z = 0.0;

    Observation cache[kCached];
    const int cached = n < kCached ? n : kCached;
    for (int i = 0; i < cached; ++i)
        cache[i] = observe(cams[i], exts[i], obs[i]);
    auto get = [&](int i) { return i < kCached ? cache[i] : observe(cams[i], exts[i], obs[i]); };

    // Starting point: the pair with the widest intersection angle. A failed
    // pair ends the scan of that first ray's partners.
    double best_cos = 1.0;
    double P[3] = {0.0, 0.0, 0.0};
    for (int j = 0; j + 1 < n; ++j) {
        const Observation oj = get(j);
        const exori_t &ej = exts[j];
        for (int k = j + 1; k < n; ++k) {
            const Observation ok = get(k);
            const exori_t &ek = exts[k];
            double Q[3];
            if (!intersect_rays(ej, ek, oj.ray, ok.ray, Q))
                break;
            const double a2 = (ej.xs - Q[0]) * (ej.xs - Q[0]) + (ej.ys - Q[1]) * (ej.ys - Q[1]) +
                              (ej.zs - Q[2]) * (ej.zs - Q[2]);
            const double b2 = (ek.xs - Q[0]) * (ek.xs - Q[0]) + (ek.ys - Q[1]) * (ek.ys - Q[1]) +
                              (ek.zs - Q[2]) * (ek.zs - Q[2]);
            const double c2 = (ej.xs - ek.xs) * (ej.xs - ek.xs) + (ej.ys - ek.ys) * (ej.ys - ek.ys) +
                              (ej.zs - ek.zs) * (ej.zs - ek.zs);
            const double cosine = (a2 + b2 - c2) / (2.0 * std::sqrt(a2) * std::sqrt(b2));
            if (cosine < best_cos) {
                best_cos = cosine;
                P[0] = Q[0], P[1] = Q[1], P[2] = Q[2];
                point->x = P[0], point->y = P[1], point->z = P[2];
            }
        }
    }
    if (!(best_cos <= max_cos))
        return 0;

    // Gauss-Newton on the collinearity equations.
    for (int iteration = 0; iteration < 10; ++iteration) {
        double N[6] = {0, 0, 0, 0, 0, 0}, U[3] = {0, 0, 0}, vv = 0.0;
        for (int i = 0; i < n; ++i) {
            const Observation o = get(i);
            double rx[3], ry[3], lx, ly;
            ray_equations(cams[i], exts[i], o.x, o.y, P, rx, ry, lx, ly);
            obs[i].u1 = lx;
            obs[i].v1 = ly;
            nrml(rx, 3, lx, N, U);
            nrml(ry, 3, ly, N, U);
            vv += lx * lx + ly * ly;
        }
        double d[3];
        solve_lsq(N, U, d, 3, 3, nullptr);
        const double s = std::sqrt(vv / n);
        if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2]))
            return 0;
        P[0] += d[0], P[1] += d[1], P[2] += d[2];
        point->x = P[0], point->y = P[1], point->z = P[2];
        if (s < 0.01 || (std::fabs(d[0]) < 1e-6 && std::fabs(d[1]) < 1e-6 && std::fabs(d[2]) < 1e-6))
            break;
    }

    // Final pass: residuals of the final point and its precision.
    double Q[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0}, vv = 0.0;
    for (int i = 0; i < n; ++i) {
        const Observation o = get(i);
        double rx[3], ry[3], lx, ly;
        ray_equations(cams[i], exts[i], o.x, o.y, P, rx, ry, lx, ly);
        obs[i].u1 = lx;
        obs[i].v1 = ly;
        ata(rx, 3, Q);
        ata(ry, 3, Q);
        vv += lx * lx + ly * ly;
    }
    const double s0 = std::sqrt(vv / n);
    if (matrix_invert(Q, 3, nullptr, nullptr)) {
        point->mx = s0 * std::sqrt(std::fabs(Q[0]));
        point->my = s0 * std::sqrt(std::fabs(Q[4]));
        point->mz = s0 * std::sqrt(std::fabs(Q[8]));
        point->m = std::sqrt((point->mx * point->mx + point->my * point->my + point->mz * point->mz) / 3.0);
    }
    if (sigma)
        *sigma = s0;
    return 1;
}

int test_intersection(const cam_param_t *cam1, const cam_param_t *cam2, const double *R, const double *B,
                      const xpt_t *obs1, const xpt_t *obs2)
{
    double x1, y1, x2, y2;
    undistorted_normalised(*cam1, obs1->u, obs1->v, x1, y1);
    undistorted_normalised(*cam2, obs2->u, obs2->v, x2, y2);
    const double u1[3] = {x1, y1, -1.0}, v2[3] = {x2, y2, -1.0};
    double u2[3];
    matrix_product331(R, v2, u2);
    double N1, N2;
    coefficients(u1, u2, B, N1, N2);
    return (N1 > 0.0 && N1 < 1000.0 && N2 > 0.0 && N2 < 1000.0) ? 1 : 0;
}

}  // extern "C"
