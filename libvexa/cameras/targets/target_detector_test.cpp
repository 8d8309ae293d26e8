// Target detectors: the ellipse fit, rendered photos of coded targets and of
// the calibration board (checked against the imaged discs' true ellipses and
// OpenCV's fitEllipse on the same discs), and photos without ring targets.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ellipse_fit.h"
#include "targets/target_render.h"
#include "test_support.h"
#include "vexa.h"

namespace {

using namespace varelto::test;
using varelto::targets::EllipseFit;
using varelto::targets::Point;

// Exercises the ellipse fit, the coded-target reader, the plain detector and the selection step,
// mostly on synthetic photos whose true discs are known. The rendered tests build a Scene, render
// it with a fixed seed and run a detector, whose heap array Detected copies and frees. Photos of
// coded targets and of the board then go through score_photo, which compares detections with the
// projected discs, runs OpenCV on the same discs as a yardstick and adds up a Score. The other
// tests check the codes or the selected records directly.
constexpr double kPi = 3.14159265358979323846;

TEST(TargetEllipse, FitRecoversEllipseAndDropsOutlier)
{
    std::vector<Point> pts;
    const double cx = 40.3, cy = 17.9, a = 12, b = 7, angle = 0.6;
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 0.02);
    for (int k = 0; k < 90; ++k) {
        // Ninety points at 4° steps of the ellipse's parameter, then turned by angle and moved to
        // the centre.
        const double t = 2 * kPi * k / 90, x = a * std::cos(t), y = b * std::sin(t);
        pts.push_back({cx + std::cos(angle) * x - std::sin(angle) * y + noise(rng),
                       cy + std::sin(angle) * x + std::cos(angle) * y + noise(rng)});
    }
    // Three pixels is 150 times the noise's standard deviation, so a fit that kept this point
    // could hardly meet the 0.01 px tolerances below.
    pts[10].x += 3;  // one stray edge point
    EllipseFit fit;
    ASSERT_TRUE(varelto::targets::fit_ellipse(pts, fit));
    EXPECT_NEAR(fit.ellipse.cx, cx, 0.01);
    EXPECT_NEAR(fit.ellipse.cy, cy, 0.01);
    EXPECT_NEAR(fit.ellipse.a, a, 0.01);
    EXPECT_NEAR(fit.ellipse.b, b, 0.01);
    // An ellipse turned by half a turn is the same ellipse, so the difference is taken modulo pi:
    // a fitted angle of 0.6 - pi passes as well.
    EXPECT_NEAR(std::remainder(fit.ellipse.angle - angle, kPi), 0, 0.005);
    // All points but the stray one must remain in the fit; dropping good points would fail here
    // too.
    EXPECT_EQ(fit.used, 89);
    EXPECT_LT(fit.rms, 0.04);

    // Collinear points give no ellipse; too few points neither.
    std::vector<Point> line;
    for (int k = 0; k < 10; ++k) line.push_back({double(k), 2.0 * k});
    EXPECT_FALSE(varelto::targets::fit_ellipse(line, fit));
    // A general ellipse has five unknowns, so three points cannot fix one.
    EXPECT_FALSE(varelto::targets::fit_ellipse({{0, 0}, {1, 0}, {0, 1}}, fit));
}

struct Detected {
    std::vector<target_t> t;
    void take(target_t *p, int n)
    {
        t.assign(p, p + n);
        safe_free(p);
    }
};

// OpenCV's ellipse of the disc: contours of the image thresholded halfway
// between the disc and its gap, around the true centre.
bool opencv_centre(const std::vector<uint8_t> &grey, int w, int h, const ImagedDisc &d, int level, double &u, double &v)
{
    // The window reaches half as far again as d.a, plus 2 px: a d.a of 10 gives r = 17 and a
    // window 35 px square. Intersecting it with the image matters because OpenCV throws on a
    // region that sticks out.
    const int r = int(std::ceil(1.5 * d.a)) + 2;
    const cv::Rect roi = cv::Rect(int(d.u) - r, int(d.v) - r, 2 * r + 1, 2 * r + 1) & cv::Rect(0, 0, w, h);
    cv::Mat img(h, w, CV_8U, const_cast<uint8_t *>(grey.data())), bin;
    cv::threshold(img(roi), bin, level, 255, cv::THRESH_BINARY);
    std::vector<std::vector<cv::Point>> contours;
    // Only outermost contours are wanted, so holes inside the disc give no candidates. Their
    // points count from the window's corner, which is why roi.x and roi.y are added back below.
    cv::findContours(bin, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    double best = 1e9;
    for (const auto &c : contours) {
        // fitEllipse throws on fewer than five points, so tiny specks have to be skipped first.
        if (c.size() < 6) continue;
        const cv::RotatedRect e = cv::fitEllipse(c);
        // OpenCV's pixel centres lie on integers.
        const double cu = e.center.x + roi.x + 0.5, cv_ = e.center.y + roi.y + 0.5;
        const double dist = std::hypot(cu - d.u, cv_ - d.v);
        // u and v are written as soon as a first contour is fitted, even if it ends up too far
        // away, so the caller may use them only when the result is true.
        if (dist < best) best = dist, u = cu, v = cv_;
    }
    return best < 3;
}

// Running totals that can span several photos. The squared errors are kept as sums and divided
// only in report(): sum2 by found and cv_sum2 by cv_n, since the two detectors may succeed on
// different numbers of discs.
struct Score {
    int truth = 0, found = 0, wrong_code = 0, false_code = 0;
    double worst = 0, sum2 = 0, cv_sum2 = 0, cv_worst = 0;
    int cv_n = 0;
};

// Matches detections to the true discs (nearest within 3 px).
void score_photo(const Scene &s, const std::vector<uint8_t> &grey, const std::vector<target_t> &found, Score &sc)
{
    // Marks detections that lie on some true target, so that the last loop can tell codes read
    // from empty ground.
    std::vector<char> used(found.size(), 0);
    for (const PlaneTarget &t : s.targets) {
        const ImagedDisc d = imaged_disc(s.H, t);
        int best = -1;
        double bd = 3;
        for (size_t k = 0; k < found.size(); ++k) {
            const double dist = std::hypot(found[k].u - d.u, found[k].v - d.v);
            if (dist < bd) bd = dist, best = int(k);
        }
        // This has to come before the in_view test: a target cut by the photo's edge is not
        // demanded, but a detection on it must not count as a false code either.
        if (best >= 0) used[size_t(best)] = 1;
        if (!in_view(s, t)) continue;
        ++sc.truth;
        if (best < 0) std::printf("missed %.1f,%.1f a=%.1f b=%.1f code %d\n", d.u, d.v, d.a, d.b, t.code);
        double u, v;
        // The threshold level is the midpoint between the scene's bright and dark values.
        if (opencv_centre(grey, s.width, s.height, d, (s.bright + s.dark) / 2, u, v)) {
            const double e = std::hypot(u - d.u, v - d.v);
            sc.cv_sum2 += e * e, sc.cv_worst = std::max(sc.cv_worst, e), ++sc.cv_n;
        }
        // The OpenCV score is taken before this exit, so discs our detector missed still count in
        // the comparison.
        if (best < 0) continue;
        ++sc.found;
        sc.worst = std::max(sc.worst, bd);
        sc.sum2 += bd * bd;
        // Any difference counts, so a ring that came back unreadable (-1) is a wrong code here,
        // not just a different positive one.
        if (found[size_t(best)].code != t.code) {
            ++sc.wrong_code;
            ADD_FAILURE() << "code " << found[size_t(best)].code << " for " << t.code << " at " << d.u << "," << d.v;
        }
    }
    // Unmatched detections with code 0 or -1 are tolerated; only a positive code where no target
    // stands is an error.
    for (size_t k = 0; k < found.size(); ++k)
        if (!used[k] && found[k].code > 0) ++sc.false_code;
}

void report(const char *what, const Score &sc)
{
    std::printf("%s: %d of %d found, centre RMS %.3f px (worst %.3f); OpenCV fitEllipse RMS %.3f px (worst %.3f, %d)\n",
                what, sc.found, sc.truth, std::sqrt(sc.sum2 / std::max(sc.found, 1)), sc.worst,
                std::sqrt(sc.cv_sum2 / std::max(sc.cv_n, 1)), sc.cv_worst, sc.cv_n);
}

// Photos of coded targets, 30-90 px across with their ring, on a plane
// tilted up to 45°.
void coded_photos(int bitnum, Score &sc)
{
    codes_t ring{};
    codes_init(&ring, 2 * bitnum);
    // The codes are copied because codes_final below ends the use of the list. The 0 added
    // afterwards mixes in targets that must be reported without a code.
    std::vector<int> codes(ring.codes, ring.codes + ring.count - 1);  // not the full ring
    codes.push_back(0);
    codes_final(&ring);
    std::mt19937 rng(100 + bitnum);
    std::uniform_real_distribution<double> uni(0, 1);
    code_reader_t *reader = code_reader_create(bitnum);
    // In a helper a failed ASSERT only leaves the helper. The calling test goes on, and its check
    // for at least 100 true targets then fails as well.
    ASSERT_NE(reader, nullptr);
    size_t next = 0;
    for (int photo = 0; photo < 10; ++photo) {
        Scene s;
        s.width = 640, s.height = 480;
        s.background = photo % 2 ? 200 : 110;
        // Ten photos cover 0° to 45° in steps of 5°.
        const double tilt = (kPi / 4) * photo / 9.0;
        s.H = plane_camera(s.width, s.height, 700, 0, 0, 700, tilt, 2 * kPi * uni(rng), 2 * kPi * uni(rng));
        // A 4 x 3 grid of targets of mixed sizes, 130 by 120 mm apart (about
        // a pixel per millimetre in the middle of the photo).
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 4; ++i) {
                PlaneTarget t;
                t.x = 130.0 * (i - 1.5), t.y = 120.0 * (j - 1);
                t.r = 7 + 11 * uni(rng);  // 30..90 px across the ring's outside (4.8 r)
                t.sectors = 2 * bitnum;
                // next runs on across photos, so the 120 targets step through the whole list, code
                // 0 included, instead of starting over with each photo.
                t.code = codes[next++ % codes.size()];
                t.pattern = unsigned(t.code);
                // A random starting angle for every ring checks that the code does not depend on
                // which sector is met first.
                t.phase = 2 * kPi * uni(rng);
                s.targets.push_back(t);
            }
        RenderOptions o;
        o.seed = unsigned(photo + 7 * bitnum);
        const std::vector<uint8_t> grey = render(s, o);
        target_t *out = nullptr;
        Detected d;
        d.take(out, code_reader_read(reader, s.width, s.height, grey.data(), &out));
        score_photo(s, grey, d.t, sc);
    }
    code_reader_free(reader);
}

TEST(TargetDetect, CodedTargetsOnRenderedPhotos)
{
    for (int bitnum : {3, 4}) {
        Score sc;
        coded_photos(bitnum, sc);
        report(bitnum == 3 ? "bitnum 3" : "bitnum 4", sc);
        EXPECT_GE(sc.truth, 100);  // most targets lie wholly in their photos
        // The bound is rounded up: with 110 targets in view, 109 have to be found, so one miss
        // passes and two fail.
        EXPECT_GE(sc.found, int(std::ceil(0.99 * sc.truth))) << "bitnum " << bitnum;
        EXPECT_LE(sc.worst, 0.2) << "bitnum " << bitnum;
        EXPECT_EQ(sc.wrong_code, 0);
        EXPECT_EQ(sc.false_code, 0);
    }
}

TEST(TargetDetect, BlotsOnRingsGiveNoWrongCode)
{
    // A bright or dark blot of five pixels on each ring (under half the disc
    // radius, so it cannot fill a sector) leaves the code right or makes the
    // ring unreadable, never another code.
    codes_t ring{};
    codes_init(&ring, 8);
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> uni(0, 1);
    code_reader_t *reader = code_reader_create(4);
    int read = 0, unreadable = 0;
    for (int photo = 0; photo < 4; ++photo) {
        Scene s;
        s.width = 480, s.height = 360;
        s.H = plane_camera(s.width, s.height, 500, 0, 0, 500, 0.1 * photo, uni(rng) * 6, 0.0);
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 4; ++i) {
                PlaneTarget t;
                t.x = 100.0 * (i - 1.5), t.y = 95.0 * (j - 1), t.r = 12;
                t.sectors = 8;
                // The index runs from 0 to 47 over the four photos and wraps within the list
                // without its last code.
                t.code = ring.codes[size_t(photo * 12 + j * 4 + i) % size_t(ring.count - 1)];
                t.pattern = unsigned(t.code);
                s.targets.push_back(t);
            }
        RenderOptions o;
        o.seed = unsigned(300 + photo);
        std::vector<uint8_t> grey = render(s, o);
        for (const PlaneTarget &t : s.targets) {
            // The blot's centre lies 1.7 to 2.3 disc radii from the target's centre, at a random
            // angle; with t.r = 12 that is 20.4 to 27.6 units on the plane.
            const double a = 2 * kPi * uni(rng), rho = 1.7 + 0.6 * uni(rng);
            double u, v;
            // The position is chosen on the plane and projected, so the blot lands on the imaged
            // ring even in the tilted photos.
            s.H.map(t.x + rho * t.r * std::cos(a), t.y + rho * t.r * std::sin(a), u, v);
            const uint8_t level = uni(rng) < 0.5 ? s.bright : s.dark;
            for (int y = int(v) - 2; y <= int(v) + 2; ++y)
                for (int x = int(u) - 2; x <= int(u) + 2; ++x) grey[size_t(y) * s.width + x] = level;
        }
        target_t *out = nullptr;
        Detected d;
        d.take(out, code_reader_read(reader, s.width, s.height, grey.data(), &out));
        for (const target_t &t : d.t) {
            // Code 0 is passed over without counting and a negative code counts as unreadable.
            // Only positive codes have to agree with the truth.
            if (t.code <= 0) {
                unreadable += t.code < 0;
                continue;
            }
            const PlaneTarget *truth = nullptr;
            for (const PlaneTarget &p : s.targets) {
                const ImagedDisc disc = imaged_disc(s.H, p);
                if (std::hypot(disc.u - t.u, disc.v - t.v) < 3) truth = &p;
            }
            // A positive code more than 3 px from all the targets was read from something else,
            // and the test stops there.
            ASSERT_NE(truth, nullptr) << t.u << "," << t.v;
            EXPECT_EQ(t.code, truth->code) << t.u << "," << t.v;
            ++read;
        }
    }
    std::printf("blotted rings: %d read right, %d unreadable\n", read, unreadable);
    // Of the 48 rings more than 40 must be reported one way or the other; otherwise a detector
    // that finds almost nothing would pass.
    EXPECT_GT(read + unreadable, 40);
    code_reader_free(reader);
    codes_final(&ring);
}

TEST(TargetDetect, CalibrationBoardFromEightPoses)
{
    const int w = 1280, h = 960;
    for (int pose = 0; pose < 8; ++pose) {
        // The tilt rises from 0.08 to 0.43 rad while its axis turns by 45° per pose and the spin
        // goes from -0.35 to 0.35 rad.
        const double tilt = 0.08 + 0.05 * pose, axis = pose * kPi / 4, spin = 0.1 * pose - 0.35;
        Scene s = board_scene(w, h, plane_camera(w, h, 1000, 72, 36, 560, tilt, axis, spin));
        RenderOptions o;
        o.seed = unsigned(40 + pose);
        const std::vector<uint8_t> grey = render(s, o);
        target_t *out = nullptr;
        Detected d;
        const int n = target_detect(grey.data(), w, h, &out, 64, 32, 1);
        // target_select thins the array in place and returns how many records it kept, so its
        // result, not n, is the length to copy.
        d.take(out, target_select(n, out));
        Score sc;
        score_photo(s, grey, d.t, sc);
        EXPECT_EQ(sc.truth, 252) << "pose " << pose;  // the whole board in view
        EXPECT_EQ(sc.found, 252) << "pose " << pose;
        EXPECT_LE(sc.worst, 0.2) << "pose " << pose;
        EXPECT_EQ(sc.false_code, 0) << "pose " << pose;
        int coded = 0;
        // Just the four coded targets may carry a positive code. Wrong values need no check here,
        // as score_photo reports each of them as a failure itself.
        for (const target_t &t : d.t) coded += t.code > 0;
        EXPECT_EQ(coded, 4) << "pose " << pose;
        if (pose == 7) report("board", sc);
    }
}

TEST(TargetDetect, NoCodesInAerialPhotos)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto dir = shared_data_dir() / "block-small" / "images";
    code_reader_t *r3 = code_reader_create(3), *r4 = code_reader_create(4);
    const auto start = std::chrono::steady_clock::now();
    int photos = 0, targets = 0;
    for (int i = 1; i <= 28; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        Mat m{};
        vexa_init_image(&m);
        ASSERT_EQ(vexa_load_image(&m, (dir / name).string().c_str()), 1) << name;
        std::vector<uint8_t> grey(size_t(m.width) * m.height);
        ASSERT_EQ(vexa_get_image_gray8(&m, grey.data()), 1);
        // Both readers see the same grey pixels, so each photo is loaded once and tested for
        // six-sector and eight-sector rings.
        for (code_reader_t *r : {r3, r4}) {
            target_t *out = nullptr;
            const int n = code_reader_read(r, m.width, m.height, grey.data(), &out);
            targets += n;
            // Circular things in the scene may be detected, but none may carry a positive code.
            for (int k = 0; k < n; ++k) EXPECT_LE(out[k].code, 0) << name << " at " << out[k].u << "," << out[k].v;
            safe_free(out);
        }
        vexa_free_image(&m);
        ++photos;
    }
    std::printf("%d photos, %d uncoded circular targets, %.1f s\n", photos, targets,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    code_reader_free(r3);
    code_reader_free(r4);
}

TEST(TargetDetect, BadArgumentsAndSelection)
{
    // A non-null junk value, never dereferenced, so that the NULL check below proves the call
    // itself resets the pointer.
    target_t *out = reinterpret_cast<target_t *>(16);
    const std::vector<uint8_t> grey(64 * 64, 128);
    EXPECT_EQ(target_detect(nullptr, 64, 64, &out, 64, 32, 1), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(target_detect(grey.data(), 0, 64, &out, 64, 32, 1), 0);
    EXPECT_EQ(code_reader_create(1), nullptr);
    EXPECT_EQ(code_reader_create(9), nullptr);
    code_reader_t *r = code_reader_create(3);
    EXPECT_EQ(code_reader_read(r, 64, 64, grey.data(), &out), 0);  // flat image
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(code_reader_read(nullptr, 64, 64, grey.data(), &out), 0);
    code_reader_free(r);
    code_reader_free(nullptr);

    // A blob inside a bigger target's ring goes; of two equal detections
    // the weaker goes, at equal quality the later; distant ones all stay.
    auto rec = [](double u, double v, double a, double q) {
        target_t t{};
        t.u = u, t.v = v, t.a = a, t.b = a, t.quality = q;
        return t;
    };
    // Records 0 and 2 nearly coincide and the better one, 0.7, stays. Record 1 is 17.5 px from it,
    // inside its ring zone, and goes despite its quality of 0.9. One of the twins at 300 goes, the
    // one at 500 stands alone, and the NaN record is dropped, leaving three.
    std::vector<target_t> t = {rec(100, 100, 10, 0.5), rec(118, 100, 3, 0.9), rec(100.5, 100, 10.2, 0.7),
                               rec(300, 300, 10, 0.5), rec(300, 300, 10, 0.5), rec(500, 100, 5, 0.1),
                               rec(NAN, 100, 5, 0.9)};
    // The survivors are moved to the front of the array and keep their original order.
    ASSERT_EQ(target_select(int(t.size()), t.data()), 3);
    EXPECT_EQ(t[0].u, 100.5);
    EXPECT_EQ(t[1].u, 300);
    EXPECT_EQ(t[2].u, 500);
    EXPECT_EQ(target_select(0, t.data()), 0);
}

}  // namespace
