// The plain solver-based adjustment on the shared block-small data set: true
// cameras perturbed, tie observations projected from the true surface, the
// surveyed control points as the datum.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_truth.h"
#include "test_support.h"
#include "vexa.h"

namespace {

using varelto::test::shared_data_dir;

cam_param_t engine_camera(const varelto::test::TruthCamera &t)
{
    cam_param_t c{};
    c.width = t.width, c.height = t.height;
    c.fx = t.fx, c.fy = t.fy, c.cx = t.cx, c.cy = t.cy;
    c.k1 = t.k1, c.k2 = t.k2, c.k3 = t.k3, c.p1 = t.p1, c.p2 = t.p2;
    c.type = 0;
    return c;
}

// The engine's orientation of a true photo: R = R_world_to_cam^T diag(1, -1, -1).
exori_t engine_pose(const varelto::test::TruthPhoto &p)
{
    double R[9];
    const double d[3] = {1.0, -1.0, -1.0};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            R[3 * i + j] = p.R_world_to_cam[3 * j + i] * d[j];
    exori_t e{};
    e.xs = p.x, e.ys = p.y, e.zs = p.z;
    rotation_angles(R, &e.phi, &e.omega, &e.kapa);
    return e;
}

// Projects w into the photo; true when it lands inside the frame from inside
// the lens's field of view. Far outside the field the polynomial distortion
// folds back, so that points behind the frame's edge would alias into it:
// those fail the round trip through the undistortion.
bool images_point(const cam_param_t &cam, const exori_t &e, const wpt_t &w, xpt_t &x)
{
    projection(&cam, &e, &w, &x);
    if (!(x.u >= 0 && x.v >= 0 && x.u < cam.width && x.v < cam.height))
        return false;
    double R[9];
    direction_cos(e.phi, e.omega, e.kapa, R);
    const double dx = w.x - e.xs, dy = w.y - e.ys, dz = w.z - e.zs;
    const double X = R[0] * dx + R[3] * dy + R[6] * dz, Y = R[1] * dx + R[4] * dy + R[7] * dz;
    const double Z = R[2] * dx + R[5] * dy + R[8] * dz;
    xpt_t plane = x;
    inner_orientation(&cam, &x, &plane, 2);
    return Z < 0 && std::hypot(plane.u + cam.fx * X / Z, plane.v + cam.fy * Y / Z) < 1e-3;
}

TEST(CeresBundleAdjustmentBlockSmall, ControlPointsBringPerturbedCamerasBackWithinHalfAGsd)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = shared_data_dir() / "block-small";
    varelto::test::TruthBlock truth;
    std::vector<varelto::test::TruthPoint> surface;
    std::vector<varelto::test::ControlPoint> control;
    std::string error;
    ASSERT_TRUE(varelto::test::read_truth_block(dir, truth, error)) << error;
    ASSERT_TRUE(varelto::test::read_truth_points(dir / "gt_points.ply", surface, error)) << error;
    ASSERT_TRUE(varelto::test::read_control_file(dir / "gcp.ctrl", control, error)) << error;
    const cam_param_t cam = engine_camera(truth.camera);
    std::vector<exori_t> truth_exts;
    for (const auto &p : truth.photos)
        truth_exts.push_back(engine_pose(p));
    const int nphoto = int(truth_exts.size());
    auto local = [&](double E, double N, double h) {
        wpt_t w{};
        w.x = E - truth.origin[0], w.y = N - truth.origin[1], w.z = h - truth.origin[2];
        return w;
    };

    // The conventions agree with the data set: the true cameras image the
    // control targets where the data set measured them.
    for (const auto &c : control)
        for (const auto &o : c.observations) {
            wpt_t w = local(c.E, c.N, c.h);
            xpt_t x{};
            projection(&cam, &truth_exts[o.photo - 1], &w, &x);
            ASSERT_NEAR(x.u, o.u, 0.01) << c.name << " in photo " << o.photo;
            ASSERT_NEAR(x.v, o.v, 0.01) << c.name << " in photo " << o.photo;
        }

    std::mt19937 rng(17);
    std::normal_distribution<double> noise(0.0, 0.5);
    std::uniform_real_distribution<double> sym(-1.0, 1.0);
    std::vector<wpt_t> points;
    std::vector<xpt_t> obs;
    // Tie points: every 8th surface sample seen by at least three photos.
    for (size_t i = 0; i < surface.size(); i += 8) {
        wpt_t w = local(surface[i].E, surface[i].N, surface[i].h);
        w.id = int(points.size()) + 1;
        w.type = 5;
        std::vector<xpt_t> seen;
        for (int k = 0; k < nphoto; ++k) {
            xpt_t x{};
            x.iphoto = k + 1, x.iw = w.id;
            if (images_point(cam, truth_exts[k], w, x)) {
                x.u += noise(rng), x.v += noise(rng);
                seen.push_back(x);
            }
        }
        if (seen.size() < 3)
            continue;
        points.push_back(w);
        obs.insert(obs.end(), seen.begin(), seen.end());
    }
    // Control points with the data set's own observations; check points stay out.
    std::vector<ctrl_t> ctrls;
    for (const auto &c : control) {
        if (c.type != 2)
            continue;
        wpt_t w = local(c.E, c.N, c.h);
        w.id = int(points.size()) + 1;
        w.type = 3;
        points.push_back(w);
        ctrl_t k{};
        k.type = 2, k.wid = w.id, k.x = w.x, k.y = w.y, k.z = w.z;
        ctrls.push_back(k);
        for (const auto &o : c.observations) {
            xpt_t x{};
            x.iphoto = o.photo, x.iw = w.id, x.u = o.u, x.v = o.v;
            obs.push_back(x);
        }
    }
    ASSERT_GE(ctrls.size(), 4u);
    ASSERT_GT(points.size(), 1000u);

    // Start: 1 m off in position, 1 degree in each angle; points 0.3 m off.
    std::vector<exori_t> exts = truth_exts;
    for (auto &e : exts) {
        double d[3] = {sym(rng), sym(rng), sym(rng)};
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        e.xs += d[0] / n, e.ys += d[1] / n, e.zs += d[2] / n;
        e.phi += (sym(rng) < 0 ? -1 : 1) * M_PI / 180, e.omega += (sym(rng) < 0 ? -1 : 1) * M_PI / 180;
        e.kapa += (sym(rng) < 0 ? -1 : 1) * M_PI / 180;
    }
    std::vector<wpt_t> start = points;
    for (size_t i = 0; i < start.size(); ++i)
        if (start[i].type != 3)
            start[i].x += 0.3 * sym(rng), start[i].y += 0.3 * sym(rng), start[i].z += 0.3 * sym(rng);
    std::vector<wpt_t *> pts;
    for (auto &p : start)
        pts.push_back(&p);
    std::vector<xpt_t *> obs_ptrs;
    for (auto &o : obs)
        obs_ptrs.push_back(&o);
    std::vector<int32_t> cam_index(size_t(nphoto), 0), photo_index, point_index;
    for (int k = 0; k < nphoto; ++k)
        photo_index.push_back(k);
    for (size_t i = 0; i < start.size(); ++i)
        point_index.push_back(int32_t(i));
    sba_cfg_t cfg{};
    cfg.ctrl = 0.005, cfg.gpsh = 5, cfg.gpsv = 10, cfg.imu = 10, cfg.scalestd = 0.005, cfg.iter = 30;
    double rms = 0.0;
    ASSERT_EQ(ceres_sparse_bundle_adjustment(1, cam_index.data(), &cam, nphoto, photo_index.data(), exts.data(),
                                             int32_t(obs_ptrs.size()), obs_ptrs.data(), int32_t(pts.size()),
                                             point_index.data(), pts.data(), int32_t(ctrls.size()), ctrls.data(), 0,
                                             nullptr, 0, nullptr, nullptr, &rms, &cfg, nullptr, 0),
              1);
    double worst = 0.0;
    for (int k = 0; k < nphoto; ++k) {
        const double e = std::sqrt((exts[k].xs - truth_exts[k].xs) * (exts[k].xs - truth_exts[k].xs) +
                                   (exts[k].ys - truth_exts[k].ys) * (exts[k].ys - truth_exts[k].ys) +
                                   (exts[k].zs - truth_exts[k].zs) * (exts[k].zs - truth_exts[k].zs));
        EXPECT_LT(e, 0.5 * truth.gsd) << truth.photos[k].name;
        worst = std::max(worst, e);
    }
    std::printf("largest centre error %.4f GSD\n", worst / truth.gsd);
}

}  // namespace
