// The plain solver-based adjustment on the shared block-small data set: true
// cameras perturbed, tie observations projected from the true surface, the
// surveyed control points as the datum.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "truth/truth.h"
#include "vexa.h"

namespace {

using varelto::test::shared_data_dir;

// Known cameras and surface are shifted to a local frame, the projection model is first checked
// against the measured control targets, then tie and control observations are assembled, the start
// values are disturbed and the block is adjusted. The control points tie the result to the true
// frame, so the centres can be compared with the truth directly, without any alignment step.
TEST(CeresBundleAdjustmentBlockSmall, ControlPointsBringPerturbedCamerasBackWithinHalfAGsd)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = shared_data_dir() / "block-small";
    varelto::truth::Block truth;
    std::vector<varelto::truth::Control> control;
    double gsd = 0.0;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(dir, truth, error)) << error;
    ASSERT_TRUE(varelto::truth::read_control(dir / "gcp.ctrl", control, error)) << error;
    ASSERT_TRUE(varelto::truth::read_gsd(dir, gsd, error)) << error;
    const varelto::truth::Camera &t = truth.engine;
    cam_param_t cam{};
    cam.width = t.width, cam.height = t.height, cam.fx = t.fx, cam.fy = t.fy, cam.cx = t.cx, cam.cy = t.cy;
    cam.k1 = t.k1, cam.k2 = t.k2, cam.k3 = t.k3, cam.p1 = t.p1, cam.p2 = t.p2, cam.type = 0;
    // A local frame at the first projection centre keeps the numbers small.
    const std::array<double, 3> origin = truth.images[0].centre;
    // Everything metric has to pass through this same origin, as the centres below do. The id and
    // type stay zero until the caller sets them.
    auto local = [&](const double *X) {
        wpt_t w{};
        w.x = X[0] - origin[0], w.y = X[1] - origin[1], w.z = X[2] - origin[2];
        return w;
    };
    std::vector<exori_t> truth_exts;
    for (const auto &im : truth.images) {
        exori_t e{};
        // Moving the frame is a pure translation, so only the centres change and the angles are
        // taken over as they are.
        e.xs = im.centre[0] - origin[0], e.ys = im.centre[1] - origin[1], e.zs = im.centre[2] - origin[2];
        e.phi = im.phi, e.omega = im.omega, e.kapa = im.kapa;
        truth_exts.push_back(e);
    }
    const int nphoto = int(truth_exts.size());

    // The engine's camera and angles image the control targets where the
    // data set measured them.
    for (const auto &c : control)
        for (const auto &o : c.observations) {
            wpt_t w = local(c.X.data());
            xpt_t x{};
            projection(&cam, &truth_exts[o.photo - 1], &w, &x);
            // A disagreement in angle or distortion convention shows up here as a plain projection
            // error, before it could be mistaken for poor convergence of the adjustment.
            ASSERT_NEAR(x.u, o.u, 0.01) << c.name << " in photo " << o.photo;
            ASSERT_NEAR(x.v, o.v, 0.01) << c.name << " in photo " << o.photo;
        }

    std::mt19937 rng(17);
    std::normal_distribution<double> noise(0.0, 0.5);
    std::uniform_real_distribution<double> sym(-1.0, 1.0);
    std::vector<wpt_t> points;
    std::vector<xpt_t> obs;
    // Tie points: every 8th surface sample seen by at least three photos,
    // projected through the true cameras, with 0.5 px noise.
    for (size_t i = 0; i < truth.points.size(); i += 8) {
        const double X[3] = {truth.points[i].x, truth.points[i].y, truth.points[i].z};
        wpt_t w = local(X);
        // Equals the index the point will have plus one. A sample rejected below is never
        // appended, so its number goes to the next candidate and the ids stay without gaps.
        w.id = int(points.size()) + 1;
        w.type = 5;
        // Observations are collected apart first, so a sample seen in fewer than three photos
        // leaves none behind that refer to a missing point.
        std::vector<xpt_t> seen;
        for (int k = 0; k < nphoto; ++k) {
            xpt_t x{};
            x.iphoto = k + 1, x.iw = w.id;
            // The truth model works in the data set's own frame and so gets the unshifted X, while
            // the adjustment gets the local w.
            if (truth.project(size_t(k), X, x.u, x.v)) {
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
        wpt_t w = local(c.X.data());
        // Numbering continues after the tie points. The type 3 set next is what later exempts
        // these points from the perturbation of the start values.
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
        // The random vector is scaled to unit length, so every centre starts exactly 1 m off:
        // (0.3, 0, 0.4) has length 0.5 and becomes (0.6, 0, 0.8).
        double d[3] = {sym(rng), sym(rng), sym(rng)};
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        e.xs += d[0] / n, e.ys += d[1] / n, e.zs += d[2] / n;
        // Only the sign is drawn; each angle is off by a full degree, about 0.01745 rad, and never
        // by less.
        e.phi += (sym(rng) < 0 ? -1 : 1) * M_PI / 180, e.omega += (sym(rng) < 0 ? -1 : 1) * M_PI / 180;
        e.kapa += (sym(rng) < 0 ? -1 : 1) * M_PI / 180;
    }
    // A copy, so that points keeps the undisturbed coordinates. Pointers are taken only after it
    // has its final size.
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
    // Zero-initialised, so no camera term is flagged as free; the camera goes in with its true
    // values and only the geometry has to be recovered.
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
        // Checked photo by photo, so one bad camera cannot hide in an average. Both sets of
        // centres are in the local frame, and the limit scales with the ground sampling distance
        // of the data set.
        EXPECT_LT(e, 0.5 * gsd) << truth.images[k].name;
        worst = std::max(worst, e);
    }
    std::printf("largest centre error %.4f GSD\n", worst / gsd);
}

}  // namespace
