// The own self-calibrating adjustment on the shared block-small data set:
// observations of the true surface through the true camera with 0.2 px
// noise, a start camera without radial distortion and 2 % off in focal
// length, the surveyed control points, the default switches.
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orientation/sparse_adjustment/normal_equations.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/geometry.h"
#include "vexa/orientation.h"

namespace {

using varelto::test::shared_data_dir;

// Builds a block whose answer is known, disturbs what the adjustment is meant to recover and
// checks how closely the camera returns to the truth. The loaded truth yields photos, tie points
// and control points in one local frame, linked by point ids. After the disturbance, pointer and
// index arrays expose these vectors to sparse_bundle_adjustment_calib, which updates the camera in
// place. The vectors must therefore be complete before the pointers are taken.
TEST(SelfCalibrationBlockSmall, RecoversFocalLengthAndRadialDistortion)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = shared_data_dir() / "block-small";
    varelto::truth::Block truth;
    std::vector<varelto::truth::Control> control;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(dir, truth, error)) << error;
    ASSERT_TRUE(varelto::truth::read_control(dir / "gcp.ctrl", control, error)) << error;
    sba_cam_t cam = varelto::truth::camera_record(truth).calib;
    const sba_cam_t true_cam = cam;
    // A local frame at the first projection centre keeps the numbers small.
    const std::array<double, 3> origin = truth.images[0].centre;
    std::vector<sba_ext_t> exts;
    for (const auto &im : truth.images) {
        sba_ext_t e{};
        e.xs = im.centre[0] - origin[0], e.ys = im.centre[1] - origin[1], e.zs = im.centre[2] - origin[2];
        e.phi = im.phi, e.omega = im.omega, e.kapa = im.kapa;
        exts.push_back(e);
    }
    const int nphoto = int(exts.size());
    // All offsets come from this one generator, so changing the number or order of the draws below
    // changes the whole start state.
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> sym(-1.0, 1.0);
    std::vector<wpt_t> points;
    std::vector<xpt_t> obs;
    for (const auto &point : varelto::truth::observe_points(truth, 300, 3, 0.2, 29)) {
        wpt_t w{};
        // Ids count from one in the order of points, so the point at index 0 has id 1, and x.iw
        // must carry that same id.
        w.id = int(points.size()) + 1, w.type = 5;
        w.x = point.X[0] - origin[0] + 0.2 * sym(rng), w.y = point.X[1] - origin[1] + 0.2 * sym(rng);
        w.z = point.X[2] - origin[2] + 0.2 * sym(rng);
        for (xpt_t x : point.observations) {
            x.iw = w.id;
            obs.push_back(x);
        }
        points.push_back(w);
    }
    std::vector<ctrl_t> ctrls;
    for (const auto &c : control) {
        if (c.type != 2)
            continue;
        wpt_t w{};
        w.id = int(points.size()) + 1, w.type = 3;
        // Control points enter at their surveyed position, without the random offset of the tie
        // points, and need the same origin shift as the photos.
        w.x = c.X[0] - origin[0], w.y = c.X[1] - origin[1], w.z = c.X[2] - origin[2];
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
    // Each of the 300 requested tie points must have arrived, otherwise the run would test a
    // thinner block than intended.
    ASSERT_EQ(points.size(), 300u + ctrls.size());
    ASSERT_GE(ctrls.size(), 4u);
    for (auto &e : exts) {
        e.xs += 0.3 * sym(rng), e.ys += 0.3 * sym(rng), e.zs += 0.3 * sym(rng);
        e.phi += 0.002 * sym(rng), e.omega += 0.002 * sym(rng), e.kapa += 0.002 * sym(rng);
    }
    // Only these terms leave the truth; cx and cy keep their true values and, with their switches
    // left at zero below, are not freed.
    cam.fx *= 1.02, cam.fy *= 1.02, cam.k1 = cam.k2 = 0.0;

    // Pointers are taken only now because a later push_back could move the elements and leave them
    // dangling.
    std::vector<wpt_t *> pts;
    for (auto &p : points)
        pts.push_back(&p);
    std::vector<xpt_t *> obs_ptrs;
    for (auto &o : obs)
        obs_ptrs.push_back(&o);
    std::vector<int32_t> cam_index(size_t(nphoto), 0), photo_index, point_index;
    for (int k = 0; k < nphoto; ++k)
        photo_index.push_back(k);
    for (size_t i = 0; i < points.size(); ++i)
        point_index.push_back(int32_t(i));
    sba_cfg_t cfg{};
    cfg.fx = cfg.fy = cfg.k1 = cfg.k2 = cfg.p1 = cfg.p2 = 1;  // the default switches
    cfg.ctrl = 0.005, cfg.gpsh = 5, cfg.gpsv = 10, cfg.imu = 10, cfg.scalestd = 0.005, cfg.iter = 50;
    // Converge fully rather than stop once the image rms passes below 0.3 px
    // (the noise is 0.2 px).
    varelto::sba::set_stop_rms_for_tests(0.0);
    double rms = 0.0;
    const int ok = sparse_bundle_adjustment_calib(1, cam_index.data(), &cam, nphoto, photo_index.data(), exts.data(),
                                             int32_t(obs_ptrs.size()), obs_ptrs.data(), int32_t(pts.size()),
                                             point_index.data(), pts.data(), int32_t(ctrls.size()), ctrls.data(), 0,
                                             nullptr, 0, nullptr, nullptr, &rms, &cfg, nullptr, 0);
    // Reset before the first ASSERT, which returns on failure and would otherwise leave the zero
    // threshold set for later tests.
    varelto::sba::set_stop_rms_for_tests(-1.0);
    ASSERT_EQ(ok, 1);
    // The start is 2 % off, so a 0.5 % tolerance fails unless the focal length really moved; k1
    // and k2 start at zero, far outside their 5 %.
    EXPECT_NEAR(cam.fx, true_cam.fx, 0.005 * true_cam.fx);
    EXPECT_NEAR(cam.fy, true_cam.fy, 0.005 * true_cam.fy);
    EXPECT_NEAR(cam.k1, true_cam.k1, 0.05 * std::fabs(true_cam.k1));
    EXPECT_NEAR(cam.k2, true_cam.k2, 0.05 * std::fabs(true_cam.k2));
    EXPECT_LT(rms, 0.25) << "image rms at the noise level";
}

}  // namespace
