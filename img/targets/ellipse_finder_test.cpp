#include "targets/ellipse_finder.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "img.h"
#include "targets/target_render.h"

using namespace varelto::img;
namespace vt = varelto::test;

namespace {

// A w x h binary map from rows of text ('#' foreground).
std::vector<int32_t> binary_map(const std::vector<std::string> &rows)
{
    std::vector<int32_t> map;
    for (const std::string &r : rows)
        for (char c : r) map.push_back(c == '#' ? 1 : 0);
    return map;
}

struct Found {
    double x, y;
};

// Dark discs on a lighter plane, seen at a tilt: the rendered centres of the
// imaged discs (pixel-centre frame) and the picture.
struct TargetScene {
    std::vector<Found> truth;
    std::vector<uint8_t> pixels;
    int width, height;
};

TargetScene target_scene(double tilt, double axis, unsigned seed)
{
    vt::Scene s;
    s.width = 640;
    s.height = 480;
    s.H = vt::plane_camera(640, 480, 1000, 0, 0, 1000, tilt, axis, 0.2);
    s.background = 200;
    s.bright = 35;  // the disc (dark target)
    s.dark = 200;   // the gap around it, as the plane
    const double radius[4] = {10, 18, 28, 40};
    const double at[4][2] = {{-150, -110}, {150, -110}, {-150, 110}, {150, 110}};
    for (int i = 0; i < 4; ++i) {
        vt::PlaneTarget t;
        t.x = at[i][0];
        t.y = at[i][1];
        t.r = radius[i];
        s.targets.push_back(t);
    }
    TargetScene out;
    out.width = s.width;
    out.height = s.height;
    for (const vt::PlaneTarget &t : s.targets) {
        const vt::ImagedDisc d = vt::imaged_disc(s.H, t);
        out.truth.push_back({d.u - 0.5, d.v - 0.5});
    }
    vt::RenderOptions options;
    options.seed = seed;
    out.pixels = vt::render(s, options);
    return out;
}

double nearest(const std::vector<Found> &found, const Found &t)
{
    double best = 1e9;
    for (const Found &f : found) best = std::min(best, std::hypot(f.x - t.x, f.y - t.y));
    return best;
}

// The usual pipeline: Otsu binarisation, outer contours, least-squares fit.
std::vector<Found> opencv_targets(const TargetScene &s)
{
    cv::Mat grey(s.height, s.width, CV_8U, const_cast<uint8_t *>(s.pixels.data())), blurred, binary;
    cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 1.0);
    cv::threshold(blurred, binary, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    std::vector<Found> out;
    for (const auto &c : contours) {
        if (c.size() < 20) continue;
        const cv::RotatedRect r = cv::fitEllipse(c);
        out.push_back({r.center.x, r.center.y});
    }
    return out;
}

}  // namespace

TEST(EllipseFinder, RenderedTargets)
{
    double ours = 0, theirs = 0;
    int count = 0, beyond = 0;
    for (double tilt : {0.0, 0.4, 0.785}) {
        TargetScene s = target_scene(tilt, 0.6, 5 + unsigned(10 * tilt));
        Ellipse *found = nullptr;
        testing::internal::CaptureStdout();
        const int n = find_ellipse(s.pixels.data(), s.width, s.height, &found, 30, 1, 2);
        testing::internal::GetCapturedStdout();
        std::vector<Found> centres;
        for (int i = 0; i < n; ++i) {
            centres.push_back({found[i].x, found[i].y});
            EXPECT_EQ(found[i].values, nullptr);
            EXPECT_GE(found[i].a, found[i].b);
            std::free(found[i].pts);
        }
        std::free(found);
        const std::vector<Found> cv_centres = opencv_targets(s);
        for (const Found &t : s.truth) {
            const double e = nearest(centres, t);
            EXPECT_LE(e, 0.05) << "tilt " << tilt << " target at " << t.x << "," << t.y;
            beyond += e > 0.05;
            ours += e;
            theirs += nearest(cv_centres, t);
            ++count;
        }
    }
    std::printf("find_ellipse: mean centre error %.4f px, %d of %d centres beyond 0.05 px; OpenCV contours + "
                "fitEllipse %.4f px, ratio %.3f\n",
                ours / count, beyond, count, theirs / count, ours / theirs);
    EXPECT_LE(ours / count, 0.03);
}

TEST(EllipseFinder, OutlineGates)
{
    const int w = 40, h = 40;
    auto box = [&](int x0, int y0, int x1, int y1) {
        std::vector<int32_t> pts;
        for (int x = x0; x <= x1; ++x) pts.push_back(y0 * w + x), pts.push_back(y1 * w + x);
        for (int y = y0; y <= y1; ++y) pts.push_back(y * w + x0), pts.push_back(y * w + x1);
        return pts;
    };
    struct Case {
        int x0, y0, x1, y1;
        bool kept;
    };
    const Case cases[] = {
        {2, 10, 20, 20, false},  {3, 10, 20, 20, true},   {10, 3, 20, 20, true},  {10, 2, 20, 20, false},
        {10, 10, w - 4, 20, true}, {10, 10, w - 3, 20, false}, {10, 10, 20, h - 3, false},
        {5, 10, 35, 13, false},  // column span 30, row span 3: ratio 10
        {5, 10, 34, 13, true},   // span 29
        {10, 5, 13, 35, false},  // ratio 0.1
        {5, 10, 30, 10, false},  // one row
    };
    for (const Case &c : cases) {
        std::vector<int32_t> pts = box(c.x0, c.y0, c.x1, c.y1);
        EXPECT_EQ(outline_plausible(pts.data(), int(pts.size()), w, h), c.kept)
            << c.x0 << "," << c.y0 << " - " << c.x1 << "," << c.y1;
    }

    testing::internal::CaptureStdout();
    EXPECT_TRUE(fit_accepted(0.99, 1));
    EXPECT_FALSE(fit_accepted(1.00, 1));
    EXPECT_FALSE(fit_accepted(2.345, 2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rms=1.00\nrms=2.35\n");
}

TEST(EllipseFinder, TraceContours)
{
    // A filled block, a one-pixel speck and a diagonal line.
    std::vector<int32_t> map = binary_map({
        "..........",
        ".####.....",
        ".####...#.",
        ".####.....",
        "..........",
        ".....#....",
        "......#...",
        ".......#..",
        "..........",
    });
    const int w = 10, h = 9;
    Ellipse *records = nullptr;
    const int n = trace_contours(w, h, map.data(), &records);
    ASSERT_EQ(n, 1);
    // The block's outline: its ten boundary pixels, clockwise from the top left.
    EXPECT_EQ(records[0].npts, 10);
    EXPECT_EQ(records[0].pts[0], 1 * w + 1);
    EXPECT_EQ(records[0].pts[1], 1 * w + 2);
    EXPECT_EQ(map[2 * w + 2], 0);  // interior
    EXPECT_EQ(map[1 * w + 1], 2);
    EXPECT_EQ(map[2 * w + 8], 0);  // the speck is dropped
    // An open line has no closed outline: it is walked to its end and back,
    // cleared and dropped.
    EXPECT_EQ(map[5 * w + 5], 0);
    EXPECT_EQ(map[7 * w + 7], 0);
    for (int i = 0; i < n; ++i) std::free(records[i].pts);
    std::free(records);

    // Images of width or height 2 or less.
    std::vector<int32_t> small(2 * 5, 1);
    EXPECT_EQ(trace_contours(2, 5, small.data(), &records), 0);
    EXPECT_EQ(records, nullptr);
    std::vector<uint8_t> grey(10, 0);
    Ellipse *out = reinterpret_cast<Ellipse *>(&grey);
    EXPECT_EQ(find_ellipse(grey.data(), 5, 2, &out, 1, 1, 1), 0);
    EXPECT_EQ(out, nullptr);
}

TEST(EllipseFinder, RefineMovesOntoRidge)
{
    // A ridge along a column at x = 10.3: magnitude 100 - 40 (x - 10.3)^2.
    const int w = 20, h = 10;
    std::vector<uint16_t> mag(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) mag[size_t(y) * w + x] = uint16_t(std::max(0.0, 1000 - 400 * (x - 10.3) * (x - 10.3)));
    double xy[2];
    refine_edge_point(w, h, mag.data(), 10, 5, xy);
    EXPECT_NEAR(xy[0], 10.3, 0.01);
    EXPECT_EQ(xy[1], 5);
    // A pixel off the ridge: the neighbour's ridge point.
    refine_edge_point(w, h, mag.data(), 11, 5, xy);
    EXPECT_NEAR(xy[0], 10.3, 0.01);
    EXPECT_EQ(xy[1], 5);
    // Too far from the ridge: stays.
    refine_edge_point(w, h, mag.data(), 12, 5, xy);
    EXPECT_EQ(xy[0], 12);
    // At the image edge the missing neighbours repeat the centre.
    refine_edge_point(w, h, mag.data(), 0, 0, xy);
    EXPECT_EQ(xy[0], 0);
    EXPECT_EQ(xy[1], 0);

    // Ridges across the diagonals: the step runs across the ridge, onto its
    // nearest point.
    struct Diagonal {
        double nx, ny, offset;  // ridge where nx x + ny y = offset
        double x, y;            // its point nearest pixel (10, 10)
    };
    const Diagonal diagonals[] = {{1, 1, 20.4, 10.2, 10.2}, {1, -1, 0.4, 10.2, 9.8}, {1, 1, 19.7, 9.85, 9.85}};
    for (const Diagonal &d : diagonals) {
        std::vector<uint16_t> diag(size_t(w) * 20);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < w; ++x) {
                const double across = (d.nx * x + d.ny * y - d.offset) / std::sqrt(2.0);
                diag[size_t(y) * w + x] = uint16_t(std::max(0.0, 30000 - 4000 * across * across));
            }
        refine_edge_point(w, 20, diag.data(), 10, 10, xy);
        EXPECT_NEAR(xy[0], d.x, 0.01) << d.nx << "," << d.ny << " " << d.offset;
        EXPECT_NEAR(xy[1], d.y, 0.01) << d.nx << "," << d.ny << " " << d.offset;
    }
}
