// Board calibration on synthetic photos of the board, next to OpenCV's
// calibrateCamera on the same observations.
#include "vexa/cameras.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include <opencv2/calib3d.hpp>
#include <random>

#include "targets/target_render.h"
#include "vexa/runtime.h"
#include "vexa/targets.h"
#include "vexamath.h"
#include <chrono>
#include <thread>

#include "board_fixture.h"
#include "board_grid.h"

namespace {

using namespace varelto::calibration::testing;

using varelto::test::Context;

// Checks the calibration against known cameras, against OpenCV and in the cases where it must
// refuse. Synthetic projects come from load_board_project, which supplies targets and coded points
// but no grid; the tests then call the public entry points and read the results back from the
// context. The BoardCalibration fixture shares one calibrated context between its tests, so they
// must leave it as they find it, while the other tests own theirs. The last test takes the longer
// way through rendered images and target detection.
bool has_ctrl(vexa_t *ctx, const std::string &name)
{
    for (int i = 0; i < ctx->nctrl; ++i)
        if (name == ctx->ctrl[i].name) return true;
    return false;
}

// The pointer leads into the context and holds only until its observations change; null means that
// no world point took the target.
const xpt_t *observation_of_target(vexa_t *ctx, int photo, int target)
{
    for (int i = 0; i < ctx->nwpt; ++i)
        for (int j = 0; j < ctx->wpt[i].nxpt; ++j)
            if (ctx->wpt[i].xpt[j].iphoto == photo && ctx->wpt[i].xpt[j].id == target) return &ctx->wpt[i].xpt[j];
    return nullptr;
}

// The two fits are compared by where they send the nodes, not by matrix elements, because a
// projective transform is fixed only up to scale.
TEST(PlaneProjectiveFit, NoisyPairsAgreeWithOpenCV)
{
    // The board's nodes through a tilted view, 0.5 px noise in the image.
    const double truth[9] = {11.2, -2.9, 3050.0, 1.7, 10.4, 1890.0, 1.2e-4, -2.1e-4, 1.0};
    std::mt19937 rng(4);
    std::normal_distribution<double> noise(0.0, 0.5);
    std::vector<double> from, to;
    std::vector<cv::Point2d> cv_from, cv_to;
    for (const BoardNode &n : board_nodes()) {
        double p[2];
        ASSERT_EQ(affine_trans(truth, n.x, n.y, p), 1);
        p[0] += noise(rng), p[1] += noise(rng);
        from.insert(from.end(), {n.x, n.y});
        to.insert(to.end(), {p[0], p[1]});
        cv_from.emplace_back(n.x, n.y);
        cv_to.emplace_back(p[0], p[1]);
    }
    double h[9];
    ASSERT_EQ(affine_init_points(static_cast<int>(from.size() / 2), from.data(), to.data(), h), 1);
    // Method 0 uses all pairs without outlier rejection, so the peer works from the same data.
    const cv::Mat peer = cv::findHomography(cv_from, cv_to, 0);
    ASSERT_FALSE(peer.empty());
    double worst = 0;
    for (const BoardNode &n : board_nodes()) {
        double ours[2];
        ASSERT_EQ(affine_trans(h, n.x, n.y, ours), 1);
        const double w = peer.at<double>(2, 0) * n.x + peer.at<double>(2, 1) * n.y + peer.at<double>(2, 2);
        const double px = (peer.at<double>(0, 0) * n.x + peer.at<double>(0, 1) * n.y + peer.at<double>(0, 2)) / w;
        const double py = (peer.at<double>(1, 0) * n.x + peer.at<double>(1, 1) * n.y + peer.at<double>(1, 2)) / w;
        worst = std::max(worst, std::hypot(ours[0] - px, ours[1] - py));
    }
    EXPECT_LT(worst, 0.1);
}

// The members are static because gtest builds a new fixture object for each test. context_ owns
// the project and ctx_ only points into it. The setup stores the result without asserting, so each
// test has to check result_ before it reads the camera.
class BoardCalibration : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        context_ = new Context;
        ctx_ = context_->get();
        load_board_project(ctx_, BoardCamera{}, board_poses(8));
        result_ = vexa_calib(ctx_);
    }
    static void TearDownTestSuite() { delete context_; }
    static Context *context_;
    static vexa_t *ctx_;
    static int result_;
};
Context *BoardCalibration::context_ = nullptr;
vexa_t *BoardCalibration::ctx_ = nullptr;
int BoardCalibration::result_ = 0;

TEST_F(BoardCalibration, RecoversTheCamera)
{
    ASSERT_EQ(result_, 1);
    const BoardCamera truth;
    const cam_param_t &c = ctx_->cam[0].calib;
    EXPECT_NEAR(c.fx, truth.fx, 1e-3 * truth.fx);
    EXPECT_NEAR(c.fy, truth.fy, 1e-3 * truth.fy);
    // Both true values are 3000 and the closed form sets one common F, so a difference shows that
    // the adjustment solved for the two separately.
    EXPECT_NE(c.fx, c.fy);
    EXPECT_NEAR(c.cx, truth.cx, 0.5);
    EXPECT_NEAR(c.cy, truth.cy, 0.5);
    EXPECT_NEAR(c.k1, truth.k1, 2e-3);
    EXPECT_NEAR(c.k2, truth.k2, 5e-3);
    EXPECT_EQ(c.k4, 0.5);  // not part of the model
    EXPECT_EQ(c.width, truth.width);
    // 252 nodes, one control point each.
    EXPECT_EQ(ctx_->nctrl, 252);
    EXPECT_TRUE(has_ctrl(ctx_, "6_3"));
    EXPECT_TRUE(has_ctrl(ctx_, "17_23"));
    for (int i = 0; i < ctx_->npht; ++i) {
        EXPECT_EQ(ctx_->pht[i].scale, 1);
        // Noise of 0.1 px per axis gives a point error of 0.1·√2 = 0.141 px; the margin of 20 %
        // accepts about 0.113 to 0.170.
        EXPECT_NEAR(ctx_->pht[i].ori.rms, 0.1 * std::sqrt(2.0), 0.2 * 0.1 * std::sqrt(2.0)) << i;
    }
    // Every target of every photo became an observation of its own node.
    const std::vector<BoardNode> nodes = board_nodes();
    for (int i = 0; i < ctx_->npht; ++i) {
        const pht_t &p = ctx_->pht[i];
        for (int t = 0; t < p.nt; ++t) {
            // Nodes near the middle of the board lie roughly 3000 · 24 / 480 = 150 px apart,
            // against a search radius of 60 px, so a prediction must be far off before it picks a
            // neighbour.
            const xpt_t *o = observation_of_target(ctx_, p.id, p.tpt[t].id);
            ASSERT_NE(o, nullptr) << "photo " << p.id << " target " << p.tpt[t].id;
        }
    }
}

TEST_F(BoardCalibration, AgreesWithOpenCV)
{
    ASSERT_EQ(result_, 1);
    // The same observations, by board node, in OpenCV's conventions (pixel
    // coordinates, y down; distortion as a function of the ideal point).
    const std::vector<BoardNode> nodes = board_nodes();
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> image;
    for (int i = 0; i < ctx_->npht; ++i) {
        std::vector<cv::Point3f> o;
        std::vector<cv::Point2f> m;
        for (int w = 0; w < ctx_->nwpt; ++w) {
            const xpt_t *x = vexa_get_xpt(&ctx_->wpt[w], ctx_->pht[i].id);
            if (!x) continue;
            o.emplace_back(float(ctx_->wpt[w].x), float(ctx_->wpt[w].y), 0.f);
            m.emplace_back(float(x->u), float(x->v));
        }
        object.push_back(o);
        image.push_back(m);
    }
    cv::Mat K = (cv::Mat_<double>(3, 3) << 3200, 0, 3000, 0, 3200, 2000, 0, 0, 1), dist;
    std::vector<cv::Mat> rv, tv;
    cv::calibrateCamera(object, image, cv::Size(6000, 4000), K, dist, rv, tv, cv::CALIB_USE_INTRINSIC_GUESS);
    const cam_param_t &c = ctx_->cam[0].calib;
    // The limit is 15 px, wider than against the truth, because the two distortion models are
    // different functions. For the same reason the distortion coefficients are not compared.
    EXPECT_NEAR(K.at<double>(0, 0), c.fx, 5e-3 * c.fx);
    EXPECT_NEAR(K.at<double>(1, 1), c.fy, 5e-3 * c.fy);
    // OpenCV measures from the top left with y down, while cx and cy are offsets from the centre
    // with y up: the true 12 and -8 become 3012 and 2008.
    EXPECT_NEAR(K.at<double>(0, 2), 3000 + c.cx, 2.0);
    EXPECT_NEAR(K.at<double>(1, 2), 2000 - c.cy, 2.0);
}

TEST_F(BoardCalibration, NetworkAdjustmentFromPerturbedPosesFindsTheSameSolution)
{
    ASSERT_EQ(result_, 1);
    Context ctx;
    load_board_project(ctx.get(), BoardCamera{}, board_poses(8));
    ASSERT_EQ(vexa_calib(ctx.get()), 1);
    const cam_param_t solved = ctx->cam[0].calib;
    // phi changes by -0.01, 0 or 0.01 and kapa by 0 or 0.005 depending on the photo, so the photos
    // move against each other and not only as one block.
    for (int i = 0; i < ctx->npht; ++i) {
        exori_t &o = ctx->pht[i].ori;
        o.phi += 0.01 * ((i % 3) - 1);
        o.omega -= 0.008;
        o.kapa += 0.005 * (i % 2);
        o.xs += 4, o.ys -= 3, o.zs += 6;
    }
    ctx->cam[0].calib.fx *= 1.01;
    ctx->cam[0].calib.cy += 3;
    // Only the starting values differ from the first solution; observations and scale marks are
    // the same, so a converged adjustment must return to the same minimum. fx was pushed by about
    // 30 px and has to come back within 0.003 px.
    ASSERT_EQ(vexa_calib_netadjust(ctx.get()), 1);
    const cam_param_t &c = ctx->cam[0].calib;
    EXPECT_NEAR(c.fx, solved.fx, 1e-6 * solved.fx);
    EXPECT_NEAR(c.fy, solved.fy, 1e-6 * solved.fy);
    EXPECT_NEAR(c.cx, solved.cx, 1e-3);
    EXPECT_NEAR(c.cy, solved.cy, 1e-3);
    EXPECT_NEAR(c.k1, solved.k1, 1e-6);
    for (int i = 0; i < ctx->npht; ++i)
        EXPECT_EQ(ctx->pht[i].scale, 1);
}

TEST(BoardCalibrationCases, PhotoWithoutItsFourthCodeTakesNoPart)
{
    Context ctx;
    load_board_project(ctx.get(), BoardCamera{}, board_poses(8));
    wpt_t *code4 = nullptr;
    for (int i = 0; i < ctx->nwpt; ++i)
        if (ctx->wpt[i].code == 4) code4 = &ctx->wpt[i];
    ASSERT_NE(code4, nullptr);
    // Photo 3 is left with three codes, so it gets no transform and no grid transfer, and its
    // scale and rms stay at the zeros they were loaded with.
    ASSERT_EQ(vexa_remove_xpt2wpt(code4, 3), 1);
    ASSERT_EQ(vexa_calib(ctx.get()), 1);
    const pht_t *p3 = vexa_get_pht(ctx.get(), 3);
    EXPECT_EQ(p3->scale, 0);
    EXPECT_EQ(p3->ori.rms, 0);
    for (int i = 0; i < ctx->nwpt; ++i)
        if (ctx->wpt[i].code == 0) {
            EXPECT_EQ(vexa_get_xpt(&ctx->wpt[i], 3), nullptr);
        }
    EXPECT_NEAR(ctx->cam[0].calib.fx, 3000, 3);
}

TEST(BoardCalibrationCases, TwoCompletePhotosGiveZero)
{
    Context ctx;
    load_board_project(ctx.get(), BoardCamera{}, board_poses(3));
    // Leaves two complete photos out of three. Three photos pass the entry check, so the run
    // reaches the count of complete photos inside calibrate.
    for (int i = 0; i < ctx->nwpt; ++i)
        if (ctx->wpt[i].code == 2) vexa_remove_xpt2wpt(&ctx->wpt[i], 1);
    const cam_param_t before = ctx->cam[0].calib;
    EXPECT_EQ(vexa_calib(ctx.get()), 0);
    EXPECT_EQ(ctx->cam[0].calib.fx, before.fx);  // the camera is not written
    EXPECT_EQ(ctx->nctrl, 252);                 // the board is laid out before the check
}

TEST(BoardCalibrationCases, FailedPreconditionChangesNothing)
{
    struct Case {
        const char *what;
        int photos;
        int change;  // 0 none, 1 other width, 2 other camera
    };
    // Each case makes calibration_camera refuse, which happens before the board is laid out; hence
    // nctrl stays 0 here.
    for (const Case &k : {Case{"two photos", 2, 0}, Case{"another size", 4, 1}, Case{"another camera", 4, 2}}) {
        Context ctx;
        load_board_project(ctx.get(), BoardCamera{}, board_poses(k.photos));
        if (k.change == 1) ctx->pht[2].width = 5000;
        if (k.change == 2) ctx->pht[1].icam = 7;
        // Scale 1 gives vexa_calib_netadjust a photo to work on, so its 0 comes from the refusal
        // and not from an empty list. The rms of 3 is a marker that a written result would
        // replace.
        ctx->pht[0].scale = 1;
        ctx->pht[0].ori.rms = 3;
        const int nwpt = ctx->nwpt;
        EXPECT_EQ(vexa_calib(ctx.get()), 0) << k.what;
        EXPECT_EQ(vexa_calib_netadjust(ctx.get()), 0) << k.what;
        EXPECT_EQ(ctx->nwpt, nwpt) << k.what;
        EXPECT_EQ(ctx->nctrl, 0) << k.what;
        EXPECT_EQ(ctx->pht[0].ori.rms, 3) << k.what;
        EXPECT_EQ(ctx->cam[0].calib.fx, 3200) << k.what;
    }
}

TEST(BoardCalibrationCases, EdgeRowSeenAtTwoNodesIsTrimmed)
{
    // Row 7 (names 17_*) keeps targets at only two nodes; row 6 is complete.
    Context ctx;
    BoardCamera cam;
    cam.k1 = cam.k2 = 0;
    load_board_project(ctx.get(), cam, board_poses(6), 0.05);
    const std::vector<exori_t> poses = board_poses(6);
    for (int i = 0; i < ctx->npht; ++i) {
        pht_t &p = ctx->pht[i];
        int kept = 0;
        for (int t = 0; t < p.nt;) {
            bool row7 = false;
            // Targets do not carry their node, so one belongs to row 7 if it lies within 2 px of a
            // projected row 7 node, a wide margin for noise of 0.05 px.
            for (int c = -7; c <= 13 && !row7; ++c) {
                double u, v;
                if (board_pixel(cam, poses[i], 24.0 * c, 24.0 * 7, u, v))
                    row7 = std::hypot(p.tpt[t].u - u, p.tpt[t].v - v) < 2;
            }
            // kept rises only for row 7 targets; from the third on, the last target is moved into
            // the gap. t then stays put, because the moved target has not been looked at yet.
            if (row7 && ++kept > 2) {
                p.tpt[t] = p.tpt[--p.nt];
                continue;
            }
            ++t;
        }
    }
    ASSERT_EQ(vexa_calib(ctx.get()), 1);
    EXPECT_TRUE(has_ctrl(ctx.get(), "16_3"));
    EXPECT_TRUE(has_ctrl(ctx.get(), "16_23"));
    // Two well seen nodes are one short of setting a limit, so the upper row limit falls to 6 and
    // the whole row goes, its observed nodes included.
    for (int c = 3; c <= 23; ++c)
        EXPECT_FALSE(has_ctrl(ctx.get(), "17_" + std::to_string(c))) << c;
    for (int i = 0; i < ctx->nwpt; ++i)
        EXPECT_LT(ctx->wpt[i].y, 24 * 7 - 1);
}

TEST(BoardCalibrationCases, TargetExactlyAtTheSearchRadiusIsNotTaken)
{
    using varelto::calibration::nearest_uncoded_target;
    // Width 6099: radius 60 (integer division). Centred point (100, 50) is
    // pixel (3149.5, 1900).
    tpt_t targets[4] = {};
    // These coordinates are multiples of a quarter pixel, which a double holds exactly, so the
    // distance is exactly 60 and the strict comparison is really exercised.
    targets[0] = {1, 0, 3149.5 + 60.0, 1900.0, 0, 0, 0, 0};  // exactly 60 px away
    targets[1] = {2, 3, 3149.5, 1900.0, 0, 0, 0, 0};         // coded: never taken
    targets[2] = {3, 0, 3149.5, 1900.0 + 59.75, 0, 0, 0, 0}; // inside
    targets[3] = {4, 0, 3149.5 - 30.0, 1900.0, 0, 0, 0, 0};  // nearer still
    pht_t photo{};
    photo.width = 6099;
    photo.height = 3900;
    photo.tpt = targets;
    // Raising nt uncovers one more target at a time, first the one at 59.75 px, then the one at 30
    // px. The expected values are array indices, one less than the ids here.
    photo.nt = 2;
    EXPECT_EQ(nearest_uncoded_target(photo, {}, 100, 50), -1);
    photo.nt = 3;
    EXPECT_EQ(nearest_uncoded_target(photo, {}, 100, 50), 2);
    photo.nt = 4;
    EXPECT_EQ(nearest_uncoded_target(photo, {}, 100, 50), 3);
    EXPECT_EQ(nearest_uncoded_target(photo, {0, 0, 0, 1}, 100, 50), 2);  // already observed
}

TEST(BoardCalibrationJobs, CalibrationAndAdjustmentJobsRunTheCalibration)
{
    Context ctx;
    ctx->type = 0;
    load_board_project(ctx.get(), BoardCamera{}, board_poses(4));
    // The order matters: the adjustment job takes the photos that the calibration job marked with
    // scale 1.
    for (int code : {VEXA_JOB_CALIBRATION, VEXA_JOB_ADJUSTMENT}) {
        testing::internal::CaptureStderr();
        ASSERT_EQ(vexa_start_thread(ctx.get(), code, nullptr, nullptr), 1);
        // vexa_thread_finish stays nonzero while the job runs. The wait gives up after 6000 · 10
        // ms, about a minute, and the assertion on it below then fails.
        for (int i = 0; i < 6000 && vexa_thread_finish(ctx.get()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(vexa_thread_finish(ctx.get()), 0);
        EXPECT_EQ(err.find("STAGE_UNAVAILABLE"), std::string::npos) << err;
        EXPECT_NEAR(ctx->cam[0].calib.fx, 3000, 6) << code;
        for (int i = 0; i < ctx->npht; ++i)
            EXPECT_EQ(ctx->pht[i].scale, 1) << code;
    }
}

TEST(BoardCalibrationRendered, RenderedPhotosThroughTargetDetection)
{
    // Eight rendered photos of the board (pinhole, principal point in the
    // centre, f = 1000 px), blurred and noised; the detector's targets and the
    // coded points made from them go into the calibration.
    using namespace varelto::test;
    const int w = 1280, h = 960;
    const double f = 1000, pi = std::acos(-1.0);
    Context ctx;
    ctx->codecfg.bitnum = 3;
    cam_t camera{};
    std::snprintf(camera.name, sizeof camera.name, "rendered");
    camera.nominal.width = w, camera.nominal.height = h, camera.nominal.fx = camera.nominal.fy = 1100;
    camera.calib = camera.nominal;
    const int icam = vexa_insert_cam_direct(ctx.get(), &camera);
    for (int pose = 0; pose < 8; ++pose) {
        // Tilt grows from 0.15 to 0.43 rad while its axis turns by 45° per photo. One photo yields
        // a single equation for the principal point, so the changing direction is what determines
        // both coordinates.
        const double tilt = 0.15 + 0.04 * pose, axis = pose * pi / 4, spin = 0.1 * pose - 0.35;
        const Scene scene = board_scene(w, h, plane_camera(w, h, f, 72, 36, 560, tilt, axis, spin));
        RenderOptions options;
        options.seed = unsigned(60 + pose);
        options.supersample = 2;
        const std::vector<uint8_t> grey = render(scene, options);
        target_t *found = nullptr;
        const int detected = target_detect(grey.data(), w, h, &found, 64, 32, 1);
        // The selected targets are the first n entries of found, a buffer that this loop has to
        // free on each pass.
        const int n = target_select(detected, found);
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "/rendered/%d.png", pose + 1);
        p.width = w, p.height = h, p.icam = icam;
        const int id = vexa_insert_pht(ctx.get(), &p);
        for (int i = 0; i < n; ++i) {
            tpt_t t{};
            t.id = i + 1, t.code = found[i].code, t.u = found[i].u, t.v = found[i].v;
            t.a = found[i].a, t.b = found[i].b, t.angle = found[i].angle, t.rms = found[i].rms;
            vexa_insert_tpt(ctx.get(), id, &t);
        }
        safe_free(found);
    }
    vexa_merge_code_match(ctx.get());
    ASSERT_EQ(ctx->nwpt, 4);
    ASSERT_EQ(vexa_calib(ctx.get()), 1);
    const cam_param_t &c = ctx->cam[0].calib;
    EXPECT_NEAR(c.fx, f, 2e-3 * f);
    EXPECT_NEAR(c.fy, f, 2e-3 * f);
    EXPECT_NEAR(c.cx, 0, 2.0);
    EXPECT_NEAR(c.cy, 0, 2.0);
    int taking = 0;
    for (int i = 0; i < ctx->npht; ++i)
        taking += ctx->pht[i].scale;
    // scale is 1 for a photo that took part, so the sum counts photos; two of the eight may drop
    // out, for instance for want of a detected code.
    EXPECT_GE(taking, 6);
}

}  // namespace
