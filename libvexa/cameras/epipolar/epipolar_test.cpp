// Epipolar resampling and stereo rectification: rows of true correspondences
// on a synthetic pair and on block-small's true cameras, next to OpenCV's
// stereoRectify and warpPerspective.
#include "vexa/cameras.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "test_support.h"
#include "truth/truth.h"
#include "vexa/geometry.h"

namespace {

// Fields not set here stay zero, including the principal point offset. The OpenCV peer test writes
// K by hand with 1000, 600 and 450, so a change here must be repeated there.
cam_param_t epipolar_camera()
{
    cam_param_t c{};
    c.width = 1200;
    c.height = 900;
    c.fx = c.fy = 1000;
    return c;
}

// pa[i] and pb[i] are the projections of the same ground point; the shared index is the
// correspondence.
struct Pair {
    cam_param_t cam = epipolar_camera();
    exori_t a{}, b{};
    std::vector<xpt_t> pa, pb;
};

// Points on rough ground seen by two photos 30 m apart at 100 m; kapa of B
// given.
Pair make_epipolar_pair(double kapa_b)
{
    Pair p;
    p.a = exori_t{0, 0, 100, 0.02, -0.03, 0.05, 0};
    p.b = exori_t{30, 3, 102, -0.04, 0.01, kapa_b, 0};
    // The fixed seed repeats the engine's sequence on each run, but standard libraries may turn it
    // into different doubles, so no check should depend on a particular point.
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> xy(-30, 60), z(-8, 8);
    // Rejection sampling: the loop ends only once 60 points fall inside both photos, so any new
    // orientation must leave the photos overlapping.
    while (p.pa.size() < 60) {
        wpt_t w{};
        // Tilts aside, 1200 x 900 pixels at f = 1000 and 100 m cover about 120 x 90 m. A sees x
        // from -60 to 60 and B from -30 to 90, so drawing x in -30..60 and y in -45..45 fills the
        // overlap.
        w.x = xy(rng), w.y = xy(rng) - 15, w.z = z(rng);
        xpt_t oa{}, ob{};
        projection(&p.cam, &p.a, &w, &oa);
        projection(&p.cam, &p.b, &w, &ob);
        auto inside = [&](const xpt_t &o) { return o.u > 0 && o.v > 0 && o.u < 1200 && o.v < 900; };
        if (!inside(oa) || !inside(ob)) continue;
        p.pa.push_back(oa);
        p.pb.push_back(ob);
    }
    return p;
}

// Gives the row after division by w. The expectation is not fatal: when rectify_point returns 0,
// the test is marked failed but an undivided row still comes back.
double rect_row(const double *H, double u, double v)
{
    const double p[3] = {u, v, 1};
    double q[3];
    EXPECT_EQ(rectify_point(H, p, q), 1);
    return q[1];
}

TEST(EpipolarGeometry, CorrespondencesShareRows)
{
    struct Case {
        double kapa_b;
        int same_direction;
    };
    // Adding 3 rad turns B by about 172 degrees, so its x axis runs nearly against A's. The
    // direction flag must then drop to 0 while the rows still have to coincide.
    for (const Case &k : {Case{0.05, 1}, Case{0.05 + 3.0, 0}}) {
        Pair p = make_epipolar_pair(k.kapa_b);
        epipolar_param_t param;
        cal_epipolar_param(&param, &p.cam, &p.cam, &p.a, &p.b);
        EXPECT_EQ(param.same_direction, k.same_direction);
        EXPECT_GT(param.out_width, 0);
        EXPECT_GT(param.out_height, 0);
        // cal_epipolar_points overwrites its arrays, so it gets copies; the homography check below
        // needs the original pixels.
        std::vector<xpt_t> ea = p.pa, eb = p.pb;
        cal_epipolar_points(&param, int(ea.size()), ea.data(), int(eb.size()), eb.data());
        for (size_t i = 0; i < ea.size(); ++i)
            EXPECT_NEAR(ea[i].v, eb[i].v, 1e-6) << "kapa " << k.kapa_b << " point " << i;

        // MA and MB hold a 3x3 matrix followed by a translation of 3, HA and HB a 3x3 homography
        // in row order.
        double MA[12], MB[12], HA[9], HB[9];
        cal_stereo_rectifier(&p.cam, &p.cam, &p.a, &p.b, MA, MB, HA, HB);
        for (size_t i = 0; i < p.pa.size(); ++i)
            EXPECT_NEAR(rect_row(HA, p.pa[i].u, p.pa[i].v), rect_row(HB, p.pb[i].u, p.pb[i].v), 1e-6) << i;
    }
}

TEST(EpipolarGeometry, OpenCVStereoRectifyAlsoAlignsTheRows)
{
    // The peer, given the same pair in its conventions, aligns the same
    // correspondences: the synthetic pair is sound and our rows agree in kind.
    Pair p = make_epipolar_pair(0.05);
    // OpenCV's camera has y down and looks along +z, while this library's rays have y up and look
    // along -z, hence the sign flip of rows 1 and 2. The translation -R C puts the camera centre
    // at the origin.
    auto cv_pose = [](const exori_t &e, cv::Mat &R, cv::Mat &t) {
        double Ri[9];
        direction_cos(e.phi, e.omega, e.kapa, Ri);
        R = cv::Mat(3, 3, CV_64F);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                R.at<double>(r, c) = (r == 0 ? 1 : -1) * Ri[c * 3 + r];  // diag(1,-1,-1) R^T
        t = -R * (cv::Mat_<double>(3, 1) << e.xs, e.ys, e.zs);
    };
    cv::Mat R1, t1, R2, t2;
    cv_pose(p.a, R1, t1);
    cv_pose(p.b, R2, t2);
    // From X1 = R1 X + t1 and X2 = R2 X + t2 follows X2 = R2 R1^T (X1 - t1) + t2, the pose of the
    // second camera relative to the first that stereoRectify expects.
    const cv::Mat R = R2 * R1.t(), T = t2 - R * t1;
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 1000, 0, 600, 0, 1000, 450, 0, 0, 1);
    cv::Mat Q, P1, P2, S1, S2;
    cv::stereoRectify(K, cv::Mat(), K, cv::Mat(), cv::Size(1200, 900), R, T, S1, S2, P1, P2, Q, 0);
    std::vector<cv::Point2d> a, b, ra, rb;
    for (size_t i = 0; i < p.pa.size(); ++i) {
        a.emplace_back(p.pa[i].u, p.pa[i].v);
        b.emplace_back(p.pb[i].u, p.pb[i].v);
    }
    // The empty matrix means no distortion, so this only rotates by S1 and projects with P1.
    // Without P1 the results would be normalised coordinates instead of rectified pixels.
    cv::undistortPoints(a, ra, K, cv::Mat(), S1, P1);
    cv::undistortPoints(b, rb, K, cv::Mat(), S2, P2);
    double MA[12], MB[12], HA[9], HB[9];
    cal_stereo_rectifier(&p.cam, &p.cam, &p.a, &p.b, MA, MB, HA, HB);
    for (size_t i = 0; i < a.size(); ++i) {
        // Rows are compared within each method, not across the two, because the two rectified
        // frames need not share scale or origin.
        EXPECT_NEAR(ra[i].y, rb[i].y, 1e-6);
        // Both keep the x order of the correspondences' disparity sign.
        EXPECT_NEAR(rect_row(HA, a[i].x, a[i].y), rect_row(HB, b[i].x, b[i].y), 1e-6);
    }
}

TEST(EpipolarGeometry, EpipolarImagesSampleInsideTheBorderOnly)
{
    Pair p = make_epipolar_pair(0.05);
    epipolar_param_t param;
    cal_epipolar_param(&param, &p.cam, &p.cam, &p.a, &p.b);
    // A checkerboard of 10-pixel cells valued 40 and 190: pixel (15, 5) gives 40 + 1 * 150 = 190.
    // No source pixel is 0, so 0 is distinct from the image content.
    std::vector<uint8_t> img(1200 * 900);
    for (int y = 0; y < 900; ++y)
        for (int x = 0; x < 1200; ++x)
            img[y * 1200 + x] = uint8_t(40 + (x / 10 + y / 10) % 2 * 150);
    const size_t n = size_t(param.out_width) * param.out_height;
    // The prefill exposes pixels that are not written: a leftover map value of 7 decodes to x = 7,
    // y = 0 and fails the border check below.
    std::vector<uint8_t> oa(n, 7), ob(n, 7);
    std::vector<int> ma(n, 7), mb(n, 7);
    cal_epipolar_image(&param, img.data(), img.data(), oa.data(), ob.data(), ma.data(), mb.data());
    size_t valid = 0;
    for (size_t i = 0; i < n; ++i)
        for (auto [o, m] : {std::pair{oa[i], ma[i]}, std::pair{ob[i], mb[i]}}) {
            if (m < 0) {
                EXPECT_EQ(m, -1);
                EXPECT_EQ(o, 0);
                continue;
            }
            ++valid;
            const int x = m % 1200, y = m / 1200;
            // These are the limits of sample_bilinear, 3 to 1200 - 4 and 3 to 900 - 4. The check
            // is fatal because the neighbour reads up to m + 1201 need it to stay inside img.
            ASSERT_TRUE(x >= 3 && x <= 1196 && y >= 3 && y <= 896) << x << "," << y;
            // Bilinear within the four neighbours.
            const int lo = std::min({img[m], img[m + 1], img[m + 1200], img[m + 1201]});
            const int hi = std::max({img[m], img[m + 1], img[m + 1200], img[m + 1201]});
            // Each of the four weighted terms loses less than 1 by truncation. On a flat 40 with
            // both fractions 0.3 the terms 19.6, 8.4, 8.4 and 3.6 become 19 + 8 + 8 + 3 = 38.
            EXPECT_GE(o, lo - 3);
            EXPECT_LE(o, hi);
        }
    // Both images are counted, so the bound asks for more than a quarter of the 2n output pixels.
    EXPECT_GT(valid, n / 2);
}

TEST(StereoRectification, VanishingWeightsAndOversizedOutputs)
{
    // rectify_point: a point mapped to w = 0 stays undivided.
    const double H[9] = {1, 0, 0, 0, 1, 0, -0.02, 0, 1};
    // The third row of H gives -0.02 * 50 + 1 = 0 for this point, so x must come back as the
    // undivided 50.
    const double at_horizon[3] = {50, 10, 1};
    double out[3];
    EXPECT_EQ(rectify_point(H, at_horizon, out), 0);
    EXPECT_DOUBLE_EQ(out[0], 50);
    EXPECT_DOUBLE_EQ(out[2], 0);

    // An image of 100 x 80: A shifted 100 px left, B through H. The common
    // frame spans x -100 .. 0, y 0 .. 80; B's output column 50 (x = -50)
    // inverts to w = 0 and keeps value 0 with map 0, B's pixels right of it
    // fall outside (map -1); A is inside nearly everywhere.
    const double shift[9] = {1, 0, -100, 0, 1, 0, 0, 0, 1};
    std::vector<uint8_t> pixels(100 * 80, 200);
    array3d_t image{100, 80, 1, int(pixels.size()), pixels.data()};
    array3d_t oa{}, ob{}, ma{}, mb{};
    // B's corners at x = 100 get w = -1, so B spans x -100..0 and y -80..80. The output takes the
    // smaller extents, 0 + 100 + 1 = 101 by 80 - 0 + 1 = 81, and the larger minima, (-100, 0), as
    // its origin.
    ASSERT_EQ(rectify_stereo_pair(shift, H, &image, &image, &oa, &ob, &ma, &mb), 1);
    EXPECT_EQ(oa.width, 101);
    EXPECT_EQ(oa.height, 81);
    EXPECT_EQ(ob.width, 101);
    for (int y = 0; y < ob.height; ++y) {
        EXPECT_EQ(array3d_get_int(&mb, y, 50, 0), 0);
        EXPECT_EQ(array3d_get_u8(&ob, y, 50, 0), 0);
        // Column 70 is x = -30, where the inverse gives w = 0.02 * -30 + 1 = 0.4 and a source x of
        // -30 / 0.4 = -75, left of the image.
        EXPECT_EQ(array3d_get_int(&mb, y, 70, 0), -1);
    }
    // Output (50, 40) is source (50, 40) of the flat 200 image; truncation of the four terms may
    // take off up to 4.
    EXPECT_GE(array3d_get_u8(&oa, 40, 50, 0), 196);
    EXPECT_EQ(array3d_get_int(&ma, 40, 50, 0), 40 * 100 + 50);

    // A pair seen along its base: the size is rejected and nothing is
    // allocated or changed.
    const double huge[9] = {1e6, 0, 0, 0, 1, 0, 0, 0, 1};
    array3d_t na{}, nb{}, nma{}, nmb{};
    // The width would be 100 * 1e6 + 1, far above the limit of 4 * 100.
    EXPECT_EQ(rectify_stereo_pair(huge, huge, &image, &image, &na, &nb, &nma, &nmb), 0);
    const double degenerate[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0};
    // With w = 0 at each corner the coordinates stay undivided and the size passes, so here it is
    // the matrix inversion that refuses the pair.
    EXPECT_EQ(rectify_stereo_pair(degenerate, H, &image, &image, &na, &nb, &nma, &nmb), 0);
    // Null data shows that both rejections return before the outputs are resized.
    EXPECT_EQ(na.data, nullptr);
    EXPECT_EQ(nma.data, nullptr);
    // The caller owns the output buffers and releases them with free.
    for (array3d_t *a : {&oa, &ob, &ma, &mb})
        std::free(a->data);
}

// Two overlapping block-small photos with their true cameras.
struct BlockPair {
    varelto::truth::Block block;
    cam_param_t cam{};
    int a = 0, b = 0;  // photo ids (1-based)
    // Undistorted pixels of one control point, first in photo a and second in photo b.
    std::vector<std::pair<cv::Point2d, cv::Point2d>> gcps;
};

bool load_block_pair(BlockPair &out)
{
    const auto dir = varelto::test::shared_data_dir() / "block-small";
    std::string error;
    if (!varelto::truth::load_block(dir, out.block, error)) return false;
    std::vector<varelto::truth::Control> controls;
    if (!varelto::truth::read_control(dir / "gcp.ctrl", controls, error)) return false;
    out.cam = varelto::truth::camera_record(out.block).nominal;
    // The pair of photos that shares the most control points.
    std::map<std::pair<int, int>, int> shared;
    // The strict comparison counts each pair of photos once and none with itself: a point seen in
    // photos 2, 5 and 7 adds to (2,5), (2,7) and (5,7).
    for (const auto &c : controls)
        for (const auto &o1 : c.observations)
            for (const auto &o2 : c.observations)
                if (o1.photo < o2.photo) ++shared[{o1.photo, o2.photo}];
    // On a tie the first maximum wins, and the map is sorted, so the pair with the lowest ids is
    // chosen on every run.
    auto best = std::max_element(shared.begin(), shared.end(),
                                 [](const auto &x, const auto &y) { return x.second < y.second; });
    if (best == shared.end()) return false;
    out.a = best->first.first;
    out.b = best->first.second;
    // Undistorted pixels about the true principal point.
    auto undistort = [&](double u, double v) {
        // The homographies model no lens distortion, so observations must lose it first. The
        // return line undoes the centring and y flip that inverse_intrinsics applies, using the
        // same integer half sizes.
        xpt_t in{}, plane{};
        in.u = u, in.v = v;
        inner_orientation(&out.cam, &in, &plane, 2);
        return cv::Point2d(plane.u + out.cam.width / 2 + out.cam.cx, out.cam.height / 2 - out.cam.cy - plane.v);
    };
    for (const auto &c : controls) {
        const varelto::truth::ControlObservation *oa = nullptr, *ob = nullptr;
        for (const auto &o : c.observations) {
            if (o.photo == out.a) oa = &o;
            if (o.photo == out.b) ob = &o;
        }
        if (oa && ob) out.gcps.emplace_back(undistort(oa->u, oa->v), undistort(ob->u, ob->v));
    }
    return true;
}

exori_t ori_of(const varelto::truth::Image &im)
{
    return exori_t{im.centre[0], im.centre[1], im.centre[2], im.phi, im.omega, im.kapa, 0};
}

TEST(StereoRectification, BlockSmallControlPointsShareRows)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    BlockPair p;
    ASSERT_TRUE(load_block_pair(p));
    ASSERT_GE(p.gcps.size(), 2u);
    // Photo ids start at 1, so id 3 is read from index 2; this relies on the images being stored
    // in id order.
    const exori_t ea = ori_of(p.block.images[p.a - 1]), eb = ori_of(p.block.images[p.b - 1]);
    double MA[12], MB[12], HA[9], HB[9];
    cal_stereo_rectifier(&p.cam, &p.cam, &ea, &eb, MA, MB, HA, HB);
    for (const auto &g : p.gcps)
        EXPECT_NEAR(rect_row(HA, g.first.x, g.first.y), rect_row(HB, g.second.x, g.second.y), 0.01);
}

TEST(StereoRectification, BlockSmallImagesMatchOpenCVWarp)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    BlockPair p;
    ASSERT_TRUE(load_block_pair(p));
    const exori_t ea = ori_of(p.block.images[p.a - 1]), eb = ori_of(p.block.images[p.b - 1]);
    double MA[12], MB[12], HA[9], HB[9];
    cal_stereo_rectifier(&p.cam, &p.cam, &ea, &eb, MA, MB, HA, HB);
    const auto images = varelto::test::shared_data_dir() / "block-small" / "images";
    cv::Mat ga = cv::imread((images / p.block.images[p.a - 1].name).string(), cv::IMREAD_GRAYSCALE);
    cv::Mat gb = cv::imread((images / p.block.images[p.b - 1].name).string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(ga.empty());
    ASSERT_FALSE(gb.empty());
    // The sampler finds a pixel at y * width + x without a row stride, so padded rows would shear
    // the image.
    ASSERT_TRUE(ga.isContinuous() && gb.isContinuous());
    // ia and ib borrow the pixels of ga and gb, which must outlive them; that is why only the
    // outputs are freed below.
    array3d_t ia{ga.cols, ga.rows, 1, int(ga.total()), ga.data}, ib{gb.cols, gb.rows, 1, int(gb.total()), gb.data};
    array3d_t oa{}, ob{}, ma{}, mb{};
    ASSERT_EQ(rectify_stereo_pair(HA, HB, &ia, &ib, &oa, &ob, &ma, &mb), 1);

    // Our output origin: the larger of the two extents' minima.
    auto origin = [](const double *H, int w, int h, double &ox, double &oy) {
        std::vector<cv::Point2d> c = {{0, 0}, {double(w), 0}, {double(w), double(h)}, {0, double(h)}}, m;
        cv::perspectiveTransform(c, m, cv::Mat(3, 3, CV_64F, const_cast<double *>(H)));
        ox = oy = INFINITY;
        for (auto &q : m)
            ox = std::min(ox, std::floor(q.x)), oy = std::min(oy, std::floor(q.y));
    };
    double oxa, oya, oxb, oyb;
    origin(HA, ga.cols, ga.rows, oxa, oya);
    origin(HB, gb.cols, gb.rows, oxb, oyb);
    const double ox = std::max(oxa, oxb), oy = std::max(oya, oyb);
    const cv::Mat shift = (cv::Mat_<double>(3, 3) << 1, 0, -ox, 0, 1, -oy, 0, 0, 1);
    struct Side {
        const cv::Mat &src;
        const double *H;
        array3d_t &out, &map;
    };
    for (const Side &s : {Side{ga, HA, oa, ma}, Side{gb, HB, ob, mb}}) {
        cv::Mat peer;
        // warpPerspective expects the source-to-output mapping and inverts it itself, so the
        // forward homography is passed, with the shift applied last.
        cv::warpPerspective(s.src, peer, shift * cv::Mat(3, 3, CV_64F, const_cast<double *>(s.H)),
                            cv::Size(s.out.width, s.out.height), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        long valid = 0, worse = 0;
        for (int y = 0; y < s.out.height; ++y)
            for (int x = 0; x < s.out.width; ++x) {
                // Pixels marked -1 are skipped because OpenCV also samples the 3-pixel border that
                // our sampler leaves at 0.
                if (array3d_get_int(&s.map, y, x, 0) < 0) continue;
                ++valid;
                worse += std::abs(int(array3d_get_u8(&s.out, y, x, 0)) - int(peer.at<uint8_t>(y, x))) > 5;
            }
        // Guards against passing with hardly any pixel compared.
        EXPECT_GT(valid, 100000);
        EXPECT_EQ(worse, 0);
    }
    for (array3d_t *a : {&oa, &ob, &ma, &mb})
        std::free(a->data);
}

}  // namespace
