// The self-calibrating own adjustment: the camera model's columns, recovery
// of a camera on a target field next to the solver-based self-calibration,
// the tied focal term, and the report's end block.
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "geometry/testing/synthetic_block.h"
#include "orientation/sparse_adjustment/calib_normals.h"
#include "test_support.h"
#include "vexa.h"

namespace varelto::sba {
namespace {

using geometry::test::Block;

// The columns of the free terms, of the photo and of the point are the
// derivatives of the computed pixel coordinates (central differences), for
// both camera models, off and on the axis, and whatever the measured values.
TEST(SelfCalibration, ColumnsMatchNumericalDerivatives)
{
    sba_cam_t pinhole = geometry::test::target_field_camera();
    pinhole.k2 = 0.01, pinhole.k3 = -0.002, pinhole.p1 = 3e-4, pinhole.p2 = -2e-4, pinhole.fy = 2390.0;
    sba_cam_t fisheye = geometry::test::fisheye_camera();
    struct Case {
        const char *name;
        sba_cam_t cam;
        double X, Y;  // point offset from the axis
    };
    const Case cases[] = {{"pinhole", pinhole, 0.6, -0.4}, {"fisheye", fisheye, 2.5, 1.5}, {"fisheye axis", fisheye, 0.0, 0.0}};
    sba_cfg_t cfg{};
    cfg.cx = cfg.cy = cfg.fx = cfg.fy = cfg.k1 = cfg.k2 = cfg.k3 = cfg.k4 = cfg.p1 = cfg.p2 = 1;
    const FreeTerms free = free_terms(cfg);
    ASSERT_EQ(free.m, 10);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sba_ext_t e{};
        e.xs = 0.3, e.ys = -0.2, e.zs = 5.0, e.phi = 0.05, e.omega = -0.03, e.kapa = 0.4;
        const double P[3] = {c.X, c.Y, 0.2};
        Inputs in;
        in.nphoto = 1, in.exts = &e;
        double pose[12];
        build_pose_table(in, nullptr, nullptr, pose);
        double r[2], Ac[20], Ap[12], Aq[6];
        calib_observation(c.cam, free, pose, P, 30.0, -20.0, r, Ac, Ap, Aq);
        // computed = measured - residual
        auto computed = [&](const sba_cam_t &cam, sba_ext_t ext, const double *Q, double *out) {
            Inputs one;
            one.nphoto = 1, one.exts = &ext;
            double ps[12], rr[2];
            build_pose_table(one, nullptr, nullptr, ps);
            calib_observation(cam, free, ps, Q, 0.0, 0.0, rr, nullptr, nullptr, nullptr);
            out[0] = -rr[0], out[1] = -rr[1];
        };
        for (int k = 0; k < 19; ++k) {
            double plus[2], minus[2];
            for (int sign : {1, -1}) {
                sba_cam_t cam = c.cam;
                sba_ext_t ext = e;
                double Q[3] = {P[0], P[1], P[2]};
                double terms[kTermCount];
                camera_terms(cam, terms);
                const double h = k < 10 ? (k < 4 ? 1e-3 : 1e-7) : (k < 13 ? 1e-7 : 1e-6);
                if (k < 10)
                    terms[k] += sign * h;
                set_camera_terms(terms, cam);
                double *ext_params[6] = {&ext.phi, &ext.omega, &ext.kapa, &ext.xs, &ext.ys, &ext.zs};
                if (k >= 10 && k < 16)
                    *ext_params[k - 10] += sign * h;
                if (k >= 16)
                    Q[k - 16] += sign * h;
                computed(cam, ext, Q, sign > 0 ? plus : minus);
                if (sign < 0)
                    for (int row = 0; row < 2; ++row) {
                        const double numeric = (plus[row] - minus[row]) / (2.0 * h);
                        const double analytic = k < 10 ? Ac[10 * row + k] : k < 16 ? Ap[6 * row + k - 10] : Aq[3 * row + k - 16];
                        EXPECT_NEAR(analytic, numeric, 1e-5 * std::fmax(1.0, std::fabs(numeric)))
                            << "unknown " << k << ", row " << row;
                    }
            }
        }
    }
}

struct Field {
    std::vector<sba_cam_t> cams;
    std::vector<int32_t> cam_index, photo_index, point_index;
    std::vector<sba_ext_t> exts, truth_exts;
    std::vector<wpt_t> points, truth_points;
    std::vector<wpt_t *> pts;
    std::vector<xpt_t> obs;
    std::vector<xpt_t *> obs_ptrs;
    std::vector<ctrl_t> ctrls;
    sba_cfg_t cfg{};

    void relink()
    {
        pts.clear();
        for (auto &p : points)
            pts.push_back(&p);
        obs_ptrs.clear();
        for (auto &o : obs)
            obs_ptrs.push_back(&o);
    }
    int own(const char *report = nullptr, double *rms = nullptr)
    {
        return sparse_bundle_adjustment_calib(1, cam_index.data(), cams.data(), int32_t(exts.size()),
                                              photo_index.data(), exts.data(), int32_t(obs_ptrs.size()),
                                              obs_ptrs.data(), int32_t(pts.size()), point_index.data(), pts.data(),
                                              int32_t(ctrls.size()), ctrls.data(), 0, nullptr, 0, nullptr, report, rms,
                                              &cfg, nullptr, 0);
    }
    int solver()
    {
        return ceres_sparse_bundle_adjustment_calib(1, cam_index.data(), cams.data(), int32_t(exts.size()),
                                                    photo_index.data(), exts.data(), int32_t(obs_ptrs.size()),
                                                    obs_ptrs.data(), int32_t(pts.size()), point_index.data(),
                                                    pts.data(), int32_t(ctrls.size()), ctrls.data(), 0, nullptr, 0,
                                                    nullptr, nullptr, nullptr, &cfg, nullptr, 0);
    }
};

// The field with noisy observations (pixels), perturbed photos and points, a
// start camera with fx 2 % off, no distortion and the principal point at the
// image centre (or at the truth), and control points.
Field make_field(double noise, bool principal_at_truth = false, unsigned seed = 17)
{
    const Block b = geometry::test::make_target_field(geometry::test::TargetFieldSpec{});
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, noise);
    std::uniform_real_distribution<double> sym(-1.0, 1.0);
    Field f;
    sba_cam_t start = b.cams[0];
    start.fx *= 1.02, start.fy *= 1.02, start.k1 = 0.0;
    if (!principal_at_truth)
        start.cx = 0.0, start.cy = 0.0;
    f.cams.push_back(start);
    f.truth_exts = f.exts = b.exts;
    for (auto &e : f.exts) {
        e.xs += 0.02 * sym(rng), e.ys += 0.02 * sym(rng), e.zs += 0.02 * sym(rng);
        e.phi += 0.003 * sym(rng), e.omega += 0.003 * sym(rng), e.kapa += 0.003 * sym(rng);
    }
    for (size_t i = 0; i < b.exts.size(); ++i)
        f.cam_index.push_back(0), f.photo_index.push_back(int32_t(i));
    f.truth_points = f.points = b.points;
    for (auto &p : f.points)
        p.x += 0.01 * sym(rng), p.y += 0.01 * sym(rng), p.z += 0.01 * sym(rng);
    for (size_t i = 0; i < b.points.size(); ++i)
        f.point_index.push_back(int32_t(i));
    for (const auto &per_point : b.observations)
        for (xpt_t o : per_point) {
            o.u += gauss(rng), o.v += gauss(rng);
            f.obs.push_back(o);
        }
    for (size_t p = 0; p < b.points.size(); p += 16) {
        ctrl_t c{};
        c.type = 2, c.wid = b.points[p].id, c.x = b.points[p].x, c.y = b.points[p].y, c.z = b.points[p].z;
        f.points[p].type = 3;
        f.ctrls.push_back(c);
    }
    f.cfg.ctrl = 0.001, f.cfg.gpsh = 5.0, f.cfg.gpsv = 10.0, f.cfg.imu = 10.0, f.cfg.scalestd = 0.005;
    f.cfg.iter = 50;
    f.cfg.cx = f.cfg.cy = f.cfg.fx = f.cfg.fy = f.cfg.k1 = 1;
    f.relink();
    return f;
}

// At 0.1 px on this field the principal point is determined to about
// 0.25 px (one standard error, seen over seeds), k1 and fx far better.
TEST(SelfCalibration, RecoversTheCameraOnATargetField)
{
    Field f = make_field(0.1);
    set_stop_rms_for_tests(0.0);
    double rms = -1.0;
    const int ok = f.own(nullptr, &rms);
    set_stop_rms_for_tests(-1.0);
    ASSERT_EQ(ok, 1);
    const sba_cam_t truth = geometry::test::target_field_camera();
    const sba_cam_t &c = f.cams[0];
    EXPECT_NEAR(rms, 0.1, 0.03) << "image rms at the noise level";
    EXPECT_NEAR(c.k1, truth.k1, 0.01 * std::fabs(truth.k1));
    EXPECT_NEAR(c.fx, truth.fx, 1e-3 * truth.fx);
    EXPECT_NEAR(c.fy, truth.fy, 1e-3 * truth.fy);
    EXPECT_NEAR(c.cx, truth.cx, 0.75);
    EXPECT_NEAR(c.cy, truth.cy, 0.75);
    // Point precision: below a millimetre at 0.1 px, for every point.
    for (const wpt_t &p : f.points) {
        ASSERT_GT(p.m, 0.0);
        ASSERT_LT(p.m, 1e-3);
    }
}

// The two minimise the same sums only without control points (the own run
// weighs their image observations by the square root of observations per
// control point) and with the principal point held (the solver holds a free
// one with a prior of about 1 px at its start value, while the data fix it
// to about 0.25 px): then they must reach the same camera. The camera does
// not depend on the free datum.
TEST(SelfCalibration, AgreesWithTheSolversSelfCalibration)
{
    Field own = make_field(0.1, true);
    own.cfg.cx = own.cfg.cy = 0;
    own.ctrls.clear();
    for (auto &p : own.points)
        p.type = 0;
    Field solver = own;
    solver.relink();
    set_stop_rms_for_tests(0.0);
    const int ok = own.own();
    set_stop_rms_for_tests(-1.0);
    ASSERT_EQ(ok, 1);
    ASSERT_EQ(solver.solver(), 1);
    const sba_cam_t &c = own.cams[0], &s = solver.cams[0];
    EXPECT_NEAR(c.fx, s.fx, 0.01);
    EXPECT_NEAR(c.fy, s.fy, 0.01);
    EXPECT_NEAR(c.k1, s.k1, 1e-5);
    EXPECT_EQ(c.cx, 12.0);
}

// OpenCV's camera calibration on the same observations (a non-planar field,
// so with an intrinsic guess; pixel centres at whole numbers, y down) must
// find the same focal length, principal point and k1 as the own run without
// control points (the camera does not depend on the free datum).
TEST(SelfCalibration, AgreesWithOpenCvCalibration)
{
    Field own = make_field(0.1);
    own.ctrls.clear();
    for (auto &p : own.points)
        p.type = 0;
    const sba_cam_t start = own.cams[0];
    set_stop_rms_for_tests(0.0);
    const int ok = own.own();
    set_stop_rms_for_tests(-1.0);
    ASSERT_EQ(ok, 1);

    std::vector<std::vector<cv::Point3f>> object(own.exts.size());
    std::vector<std::vector<cv::Point2f>> image(own.exts.size());
    for (const xpt_t &o : own.obs) {
        const wpt_t &p = own.truth_points[size_t(o.iw - 1)];
        object[size_t(o.iphoto - 1)].emplace_back(float(p.x), float(p.y), float(p.z));
        image[size_t(o.iphoto - 1)].emplace_back(float(o.u - 0.5), float(o.v - 0.5));
    }
    cv::Mat K = (cv::Mat_<double>(3, 3) << start.fx, 0, start.width / 2.0 + start.cx - 0.5, 0, start.fy,
                 start.height / 2.0 - start.cy - 0.5, 0, 0, 1);
    cv::Mat dist = cv::Mat::zeros(5, 1, CV_64F);
    std::vector<cv::Mat> rvecs, tvecs;
    cv::calibrateCamera(object, image, cv::Size(start.width, start.height), K, dist, rvecs, tvecs,
                        cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3 |
                            cv::CALIB_ZERO_TANGENT_DIST,
                        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 200, 1e-12));
    const sba_cam_t &c = own.cams[0];
    // The object points are the truth for OpenCV and adjusted for the own run:
    // agreement within a fraction of the principal point's standard error.
    EXPECT_NEAR(c.fx, K.at<double>(0, 0), 1.0);
    EXPECT_NEAR(c.fy, K.at<double>(1, 1), 1.0);
    EXPECT_NEAR(c.width / 2.0 + c.cx - 0.5, K.at<double>(0, 2), 0.5);
    EXPECT_NEAR(c.height / 2.0 - c.cy - 0.5, K.at<double>(1, 2), 0.5);
    EXPECT_NEAR(c.k1, dist.at<double>(0), 5e-4);
}

TEST(SelfCalibration, ControlObservationsDivideInWholeNumbers)
{
    EXPECT_DOUBLE_EQ(control_observation_factor(10, 4, true), std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(control_observation_factor(10, 4, false), std::sqrt(2.5));
    EXPECT_EQ(control_observation_factor(10, 0, true), 1.0);
}

TEST(SelfCalibration, ALoneFreeFocalTermCarriesItsPartner)
{
    for (bool fx : {true, false}) {
        SCOPED_TRACE(fx ? "fx" : "fy");
        Field f = make_field(0.0);
        f.cams[0].k1 = geometry::test::target_field_camera().k1;
        f.cams[0].cx = 12.0, f.cams[0].cy = -5.0;
        f.cams[0].fy = f.cams[0].fx * 1.001;  // apart at the start
        f.cfg.cx = f.cfg.cy = f.cfg.k1 = f.cfg.fx = f.cfg.fy = 0;
        (fx ? f.cfg.fx : f.cfg.fy) = 1;
        f.cfg.iter = 20;
        set_stop_rms_for_tests(0.0);
        const int ok = f.own();
        set_stop_rms_for_tests(-1.0);
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(f.cams[0].fx, f.cams[0].fy);
        EXPECT_NEAR(f.cams[0].fx, 2400.0, 2.0);
    }
}

TEST(SelfCalibration, NoFreeTermsLeavesTheCameraAndAdjustsTheBlock)
{
    Field f = make_field(0.0);
    const sba_cam_t truth = geometry::test::target_field_camera();
    f.cams[0] = truth;
    f.cfg.cx = f.cfg.cy = f.cfg.fx = f.cfg.fy = f.cfg.k1 = 0;
    set_stop_rms_for_tests(0.0);
    double rms = -1.0;
    const int ok = f.own(nullptr, &rms);
    set_stop_rms_for_tests(-1.0);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(std::memcmp(&f.cams[0], &truth, sizeof truth), 0);
    EXPECT_LT(rms, 1e-6);
    for (size_t i = 0; i < f.exts.size(); ++i)
        EXPECT_NEAR(f.exts[i].xs, f.truth_exts[i].xs, 1e-6);
}

TEST(SelfCalibration, RefusesBadArgumentsAndFreesOnAllocationFailure)
{
    Field f = make_field(0.1);
    sba_cfg_t cfg = f.cfg;
    EXPECT_EQ(sparse_bundle_adjustment_calib(0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                             0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, &cfg, nullptr, 0),
              0);
    EXPECT_EQ(sparse_bundle_adjustment_calib(1, f.cam_index.data(), f.cams.data(), int32_t(f.exts.size()),
                                             f.photo_index.data(), f.exts.data(), int32_t(f.obs_ptrs.size()),
                                             f.obs_ptrs.data(), int32_t(f.pts.size()), f.point_index.data(),
                                             f.pts.data(), 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, 0),
              0)
        << "no settings";
    int failures = 0;
    for (int n = 0;; ++n) {
        Field a = make_field(0.1);
        a.cfg.iter = 2;
        fail_allocation_after(n);
        const int ok = a.own();
        fail_allocation_after(-1);
        if (ok)
            break;
        ++failures;
        ASSERT_LT(n, 200) << "never succeeds";
    }
    EXPECT_GT(failures, 10);
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// The report from the line catalogue: header, the weights line (control
// points given), per iteration the iteration line and the two trial lines,
// then the end block with the control points only and the camera rows.
TEST(SelfCalibration, ReportFollowsTheLineCatalogue)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("calib report.txt");
    Field f = make_field(0.1);
    f.cfg.iter = 2;
    double rms = -1.0;
    ASSERT_EQ(f.own(path.c_str(), &rms), 1);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> lines;
    std::string line;
    std::istringstream split(ss.str());
    while (std::getline(split, line))
        lines.push_back(line);
    size_t i = 0;
    auto next = [&]() { return i < lines.size() ? lines[i++] : std::string("<missing>"); };
    EXPECT_EQ(next(), "Sparse bundle adjustment self calib");
    EXPECT_EQ(next(), "Varelto");
    EXPECT_EQ(next(), format("Photo number:%d", int(f.exts.size())));
    EXPECT_EQ(next(), format("Image point number:%d", int(f.obs.size())));
    EXPECT_EQ(next(), format("3D point number:%d", int(f.points.size())));
    EXPECT_EQ(next(), format("Ground Control Point:%d", int(f.ctrls.size())));
    const std::string F = "-?[0-9]+\\.[0-9]{6}";
    EXPECT_TRUE(std::regex_match(next(), std::regex("res=" + F + ",weight pos:0\\.000000,0\\.000000,0\\.000000,"
                                                                 "weight control:1000000\\.000000,1000000\\.000000")));
    const std::regex trial_a("curRMS=" + F + ",rms_xpt=" + F + ",rms_ctrl=" + F + ",rms_pos=" + F + "," + F + "," + F +
                             ",pvv0=" + F + ",pvv=" + F);
    const std::regex trial_b("curRMS=" + F + ",rms_xpt=" + F + ",rms_ctrl=" + F + ",rms_pos=" + F + "," + F + "," + F +
                             ",miu=" + F);
    int iterations = 0;
    while (i < lines.size() && lines[i].rfind("iter=", 0) == 0) {
        EXPECT_EQ(lines[i++].find(format("iter=%d: scale_pose=", iterations)), 0u);
        int trials = 0;
        while (i < lines.size() && std::regex_match(lines[i], trial_a)) {
            ++i, ++trials;
            EXPECT_TRUE(std::regex_match(next(), trial_b));
        }
        EXPECT_GE(trials, 1);
        ++iterations;
    }
    EXPECT_EQ(iterations, 2);
    EXPECT_TRUE(std::regex_match(next(), std::regex("Total RMS:" + F + "\\(pixel\\)")));
    EXPECT_EQ(next(), std::string(64, '*'));
    EXPECT_EQ(next(), "[3D Points]\tx\ty\tz\tmx\tmy\tmz\tm");
    for (const wpt_t &p : f.points) {
        if (p.type == 3) {
            EXPECT_EQ(next(), format("%8d\t%12.3f\t%12.3f\t%12.3f\t%12.6f\t%12.6f\t%12.6f\t%12.6f", p.id, p.x, p.y, p.z,
                                     p.mx, p.my, p.mz, p.m));
        }
    }
    EXPECT_EQ(next(), std::string(64, '*'));
    EXPECT_EQ(next(), "[Photo]\tphi\tomega\tkapa\txs\tys\tzs");
    for (size_t k = 0; k < f.exts.size(); ++k) {
        const sba_ext_t &e = f.exts[k];
        EXPECT_EQ(next(), format("%8d\t%12.6f\t%12.6f\t%12.6f\t%12.6f\t%12.6f\t%12.6f", int(k + 1), e.phi, e.omega,
                                 e.kapa, e.xs, e.ys, e.zs));
    }
    EXPECT_EQ(next(), "[Calib]\tcx\tcy\tfx\tfy\tk1\tk2\tk3\tp1\tp2");
    const sba_cam_t &c = f.cams[0];
    EXPECT_EQ(next(), format("%8d\t%f\t%f\t%f\t%f\t%E\t%E\t%E\t%E\t%E", 1, c.cx, c.cy, c.fx, c.fy, c.k1, c.k2, c.k3,
                             c.p1, c.p2));
    EXPECT_EQ(next(), "");
    EXPECT_EQ(i, lines.size());
}

}  // namespace
}  // namespace varelto::sba
