// A synthetic photo pair with known relative pose for the two-view tests and
// benchmarks: photo 1 at the origin with zero angles, photo 2 at a random
// pose, points in front of both, Gaussian pixel noise and a share of
// outliers (photo-2 positions replaced by uniform random pixels).
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "geometry/testing/synthetic_block.h"
#include "vexa/features.h"
#include "vexa/geometry.h"
#include "vexamath.h"

namespace varelto::geometry::test {

inline cam_param_t pair_camera(double f = 1000.0, int width = 2000, int height = 1500)
{
    cam_param_t c{};
    c.width = width, c.height = height;
    c.fx = f, c.fy = f;
    c.type = 0;
    return c;
}

struct SyntheticPair {
    cam_param_t cam1{}, cam2{};
    exori_t ext1{}, ext2{};  // ext2 is also the relative pose (photo 1 at the origin)
    std::vector<wpt_t> points;
    std::vector<xpt_t> obs1, obs2;  // observed (noisy, with outliers)
    std::vector<xpt_t> exact1, exact2;
    std::vector<uint8_t> inlier;  // 1 where obs2 was not replaced
    // camera-2 coordinates = R * camera-1 coordinates + t
    double R[9]{}, t[3]{};
};

struct PairOptions {
    int n = 200;
    double outliers = 0.3;
    double noise = 0.5;
    double max_angle = 0.25;    // radians, per angle of photo 2
    double baseline = 3.0;      // units; depths 4..8 (a base-to-depth ratio as in aerial blocks)
    bool planar = false;        // points on the plane z = -6 of photo 1
    unsigned seed = 1;
    double direction[3] = {0.0, 0.0, 0.0};  // baseline direction (photo-1 frame); 0: random, mostly sideways
};

inline bool in_image(const cam_param_t &c, const xpt_t &o)
{
    return o.u >= 0.0 && o.v >= 0.0 && o.u < c.width && o.v < c.height;
}

inline SyntheticPair make_pair(const PairOptions &opt, const cam_param_t &c1 = pair_camera(),
                               const cam_param_t &c2 = pair_camera())
{
    std::mt19937 rng(opt.seed);
    std::uniform_real_distribution<double> ang(-opt.max_angle, opt.max_angle), unit(-1.0, 1.0), uni(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, opt.noise);
    SyntheticPair p;
    p.cam1 = c1, p.cam2 = c2;
    // Baseline mostly sideways, some forward component.
    double b[3] = {unit(rng), unit(rng), 0.2 * unit(rng)};
    if (std::fabs(b[0]) + std::fabs(b[1]) < 0.5) b[0] = 1.0;
    if (opt.direction[0] != 0.0 || opt.direction[1] != 0.0 || opt.direction[2] != 0.0)
        b[0] = opt.direction[0], b[1] = opt.direction[1], b[2] = opt.direction[2];
    const double bl = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    p.ext2.xs = b[0] / bl * opt.baseline, p.ext2.ys = b[1] / bl * opt.baseline, p.ext2.zs = b[2] / bl * opt.baseline;
    p.ext2.phi = ang(rng), p.ext2.omega = ang(rng), p.ext2.kapa = ang(rng);

    double R2[9];
    direction_cos(p.ext2.phi, p.ext2.omega, p.ext2.kapa, R2);
    matrix_transpose(R2, p.R, 3, 3);
    const double C2[3] = {p.ext2.xs, p.ext2.ys, p.ext2.zs};
    double RC[3];
    matrix_product331(p.R, C2, RC);
    for (int i = 0; i < 3; ++i) p.t[i] = -RC[i];

    int guard = 0;
    while (int(p.points.size()) < opt.n && guard++ < 100000) {
        // A pixel of photo 1 and a depth along its ray.
        const double u = uni(rng) * c1.width, v = uni(rng) * c1.height;
        const double xh = (u - c1.width / 2.0) / c1.fx, yh = (c1.height / 2.0 - v) / c1.fy;
        double d = 4.0 + 4.0 * uni(rng);
        if (opt.planar) d = 6.0;
        wpt_t w{};
        w.x = xh * d, w.y = yh * d, w.z = -d;
        xpt_t o1{}, o2{};
        projection(&p.cam1, &p.ext1, &w, &o1);
        projection(&p.cam2, &p.ext2, &w, &o2);
        if (!in_image(c1, o1) || !in_image(c2, o2)) continue;
        // In front of photo 2 as well.
        const double dw[3] = {w.x - C2[0], w.y - C2[1], w.z - C2[2]};
        if (R2[2] * dw[0] + R2[5] * dw[1] + R2[8] * dw[2] >= 0.0) continue;
        p.points.push_back(w);
        p.exact1.push_back(o1);
        p.exact2.push_back(o2);
    }
    const int n = int(p.points.size());
    p.obs1 = p.exact1;
    p.obs2 = p.exact2;
    p.inlier.assign(size_t(n), 1);
    for (int i = 0; i < n; ++i) {
        p.obs1[size_t(i)].u += noise(rng), p.obs1[size_t(i)].v += noise(rng);
        p.obs2[size_t(i)].u += noise(rng), p.obs2[size_t(i)].v += noise(rng);
    }
    const int nout = int(std::lround(opt.outliers * n));
    for (int i = 0; i < nout; ++i) {
        const size_t k = size_t(i * n / (nout > 0 ? nout : 1)) % size_t(n);
        if (!p.inlier[k]) continue;
        p.inlier[k] = 0;
        p.obs2[k].u = uni(rng) * c2.width;
        p.obs2[k].v = uni(rng) * c2.height;
    }
    return p;
}

// [t]x R of the pair, scaled to E[8] = 1.
inline void true_essential(const SyntheticPair &p, double *E)
{
    const double tx[9] = {0, -p.t[2], p.t[1], p.t[2], 0, -p.t[0], -p.t[1], p.t[0], 0};
    matrix_mult(tx, p.R, E, 3, 3, 3);
    const double e8 = E[8];
    for (int i = 0; i < 9; ++i) E[i] /= e8;
}

// Angle in degrees between two rotations given by their angles.
inline double rotation_error_deg(const exori_t &a, const exori_t &b)
{
    double Ra[9], Rb[9], D[9];
    direction_cos(a.phi, a.omega, a.kapa, Ra);
    direction_cos(b.phi, b.omega, b.kapa, Rb);
    matrix_transpose_product(3, 3, 3, 3, Ra, Rb, D);
    const double c = std::fmax(-1.0, std::fmin(1.0, (D[0] + D[4] + D[8] - 1.0) / 2.0));
    return std::acos(c) * 180.0 / M_PI;
}

// Angle in degrees between two baseline directions.
inline double baseline_error_deg(const exori_t &a, const exori_t &b)
{
    const double va[3] = {a.xs, a.ys, a.zs}, vb[3] = {b.xs, b.ys, b.zs};
    const double c = vector_dot(va, vb) / (vector_norm(va) * vector_norm(vb));
    return std::acos(std::fmax(-1.0, std::fmin(1.0, c))) * 180.0 / M_PI;
}

// The correspondences selected by a mask.
inline void select(const std::vector<xpt_t> &a, const std::vector<xpt_t> &b, const uint8_t *mask,
                   std::vector<xpt_t> &sa, std::vector<xpt_t> &sb)
{
    sa.clear(), sb.clear();
    for (size_t i = 0; i < a.size(); ++i)
        if (mask[i]) sa.push_back(a[i]), sb.push_back(b[i]);
}

// The pair as a two-photo block with its observed (noisy) positions: every
// point is a track of both photos, so load_block gives both photos the
// feature ids 1, 2, ... in point order.
inline Block pair_block(const SyntheticPair &p)
{
    Block b;
    b.cams = {p.cam1, p.cam2};
    b.exts = {p.ext1, p.ext2};
    b.points = p.points;
    for (size_t i = 0; i < p.points.size(); ++i) {
        b.points[i].id = int(i) + 1;
        xpt_t o1 = p.obs1[i], o2 = p.obs2[i];
        o1.iphoto = 1, o2.iphoto = 2;
        o1.iw = o2.iw = int(i) + 1;
        b.photos.push_back({0, 1});
        b.observations.push_back({o1, o2});
    }
    return b;
}

// The pair's correspondences as match records of photo 1 to photo 2, with the
// feature ids pair_block gives.
inline std::vector<mpt_t> pair_matches(const SyntheticPair &p)
{
    std::vector<mpt_t> out;
    for (size_t i = 0; i < p.obs1.size(); ++i) {
        mpt_t m{};
        m.left = m.right = int(i) + 1;
        m.u1 = p.obs1[i].u, m.v1 = p.obs1[i].v;
        m.u2 = p.obs2[i].u, m.v2 = p.obs2[i].v;
        out.push_back(m);
    }
    return out;
}

}  // namespace varelto::geometry::test
