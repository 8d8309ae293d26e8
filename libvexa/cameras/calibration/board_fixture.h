// Synthetic photos of the calibration board for tests and benchmarks: the
// board's 252 nodes (four of them coded) seen by a camera with known
// intrinsics and distortion (the calibration adjustment's own model), as
// target observations and coded world points in a context.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "board_adjustment.h"
#include "vexa/cameras.h"
#include "vexa/geometry.h"

namespace varelto::calibration::testing {

struct BoardCamera {
    int width = 6000, height = 4000;
    double fx = 3000, fy = 3000, cx = 12, cy = -8, k1 = -0.1, k2 = 0.02;
};

struct BoardNode {
    int c, r, code;
    double x, y;
};

inline std::vector<BoardNode> board_nodes()
{
    std::vector<BoardNode> nodes;
    const int codes[4][2] = {{0, 4}, {6, 4}, {6, 0}, {0, 0}};
    for (int r = -4; r <= 7; ++r)
        for (int c = -7; c <= 13; ++c) {
            int code = 0;
            for (int k = 0; k < 4; ++k)
                if (codes[k][0] == c && codes[k][1] == r) code = k + 1;
            nodes.push_back({c, r, code, 24.0 * c, 24.0 * r});
        }
    return nodes;
}

// A pose looking at board point (72, 36) from `distance` mm with the given
// attitude.
inline exori_t board_pose(double phi, double omega, double kapa, double distance = 480)
{
    double R[9];
    direction_cos(phi, omega, kapa, R);
    exori_t e{};
    e.phi = phi, e.omega = omega, e.kapa = kapa;
    e.xs = 72 + distance * R[2];
    e.ys = 36 + distance * R[5];
    e.zs = distance * R[8];
    return e;
}

inline std::vector<exori_t> board_poses(int n)
{
    const double a = 0.35;
    const double attitudes[][3] = {{a, 0, 0},       {-a, 0, 0.3},     {0, a, -0.4},  {0, -a, 1.5},
                                   {a, a, 0.8},     {-a, -a, -1.2},   {a, -a, 0.1},  {-a, a, -0.2},
                                   {0.2, 0.1, 3.0}, {-0.1, 0.25, 2.2}, {0.3, -0.1, -2.5}, {0, 0, 0.5}};
    std::vector<exori_t> poses;
    for (int i = 0; i < n; ++i) {
        const double *t = attitudes[i % 12];
        poses.push_back(board_pose(t[0], t[1], t[2], 480 + 15 * (i / 12)));
    }
    return poses;
}

// Pixel position of board point (X, Y, 0), distorted in the adjustment's
// model (the distortion is evaluated at the observed point, so it is found by
// fixed-point iteration). False outside the photo (3-pixel margin).
inline bool board_pixel(const BoardCamera &cam, const exori_t &pose, double X, double Y, double &u, double &v)
{
    double R[9];
    direction_cos(pose.phi, pose.omega, pose.kapa, R);
    const double D[3] = {X - pose.xs, Y - pose.ys, -pose.zs};
    const double Xb = R[0] * D[0] + R[3] * D[1] + R[6] * D[2];
    const double Yb = R[1] * D[0] + R[4] * D[1] + R[7] * D[2];
    const double Zb = R[2] * D[0] + R[5] * D[1] + R[8] * D[2];
    if (Zb >= 0) return false;
    const double xi = -Xb / Zb, yi = -Yb / Zb;  // ideal normalised
    double xn = xi, yn = yi;
    for (int k = 0; k < 200; ++k) {
        const double r2 = xn * xn + yn * yn;
        const double s = cam.k1 * r2 + cam.k2 * r2 * r2;
        xn = xi + s * xn;
        yn = yi + s * yn;
    }
    const double x = cam.cx + cam.fx * xn, y = cam.cy + cam.fy * yn;
    u = x + cam.width / 2.0;
    v = cam.height / 2.0 - y;
    return u >= 3 && v >= 3 && u <= cam.width - 4 && v <= cam.height - 4;
}

// Loads a calibration project into ctx: one camera (nominal fx = fy =
// `nominal_f`), one photo per pose with a target per visible node (noise of
// `sigma` px per axis), and the four coded world points with their
// observations.
inline void load_board_project(vexa_t *ctx, const BoardCamera &cam, const std::vector<exori_t> &poses,
                               double sigma = 0.1, unsigned seed = 11, double nominal_f = 3200)
{
    cam_t camera{};
    std::snprintf(camera.name, sizeof camera.name, "board camera");
    camera.nominal.width = cam.width;
    camera.nominal.height = cam.height;
    camera.nominal.fx = camera.nominal.fy = nominal_f;
    camera.nominal.k4 = 0.5;  // left alone by the calibration
    camera.calib = camera.nominal;
    const int icam = vexa_insert_cam_direct(ctx, &camera);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    const std::vector<BoardNode> nodes = board_nodes();
    std::vector<std::vector<xpt_t>> coded(4);
    for (size_t i = 0; i < poses.size(); ++i) {
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "/board/%zu.jpg", i + 1);
        p.width = cam.width, p.height = cam.height, p.icam = icam;
        const int id = vexa_insert_pht(ctx, &p);
        int tid = 0;
        for (const BoardNode &n : nodes) {
            double u, v;
            if (!board_pixel(cam, poses[i], n.x, n.y, u, v)) continue;
            tpt_t t{};
            t.id = ++tid;
            t.code = n.code;
            t.u = u + noise(rng);
            t.v = v + noise(rng);
            vexa_insert_tpt(ctx, id, &t);
            if (n.code) {
                xpt_t o{};
                o.id = t.id, o.code = n.code, o.iphoto = id, o.u = t.u, o.v = t.v;
                coded[n.code - 1].push_back(o);
            }
        }
    }
    for (int k = 0; k < 4; ++k) {
        wpt_t w{};
        w.type = 1;
        w.code = k + 1;
        const int wid = vexa_insert_wpt(ctx, &w);
        for (xpt_t &o : coded[k])
            vexa_add_xpt2wpt(vexa_get_wpt(ctx, wid), &o);
    }
    vexa_update_vis(ctx);
}

}  // namespace varelto::calibration::testing
