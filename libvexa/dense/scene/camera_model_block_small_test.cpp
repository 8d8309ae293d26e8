// The scene camera against block-small's truth (true poses, the engine's
// pixel origin): the checkerboard targets in the undistorted photos sit where
// the scene camera projects them, the surface points land on the true
// camera's distortion-free projection, and rays give the points back.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "dense/scene/projection.h"
#include "dense/testing/block_small_scene.h"
#include "vexa/cameras.h"

namespace varelto::mvs {
namespace {

// The grey photo as it was taken (no correction).
cv::Mat raw_gray(const SceneImage &im)
{
    Mat image{};
    cv::Mat gray;
    if (vexa_load_image(&image, im.path)) {
        gray.create(image.height, image.width, CV_8UC1);
        if (!vexa_get_image_gray8(&image, gray.data)) gray.release();
    }
    vexa_free_image(&image);
    return gray;
}

// The grey undistorted photo of a scene image.
cv::Mat undistorted_gray(vexa_t *ctx, const SceneImage &im)
{
    Mat image{};
    cv::Mat gray;
    if (vexa_load_image(&image, im.path) && vexa_correct_image(ctx, im.photo_id, &image)) {
        gray.create(image.height, image.width, CV_8UC1);
        if (!vexa_get_image_gray8(&image, gray.data)) gray.release();
    }
    vexa_free_image(&image);
    return gray;
}

// The corner refinement on a target about ten pixels wide: quadrants of some
// five pixels leave room for a window of half-size 3 and no more (a larger
// one reaches the targets' outer edges and pulls the corner off); a one-pixel
// dead zone keeps the saddle's own pixels out of its sums. The photos carry
// sensor noise, in-camera sharpening and JPEG blocks: with that window, a
// Gaussian of 0.8 px before the refinement gives the refinement's lowest
// spread on the photos as taken against the exact observations, and the
// undistorted photos get the same smoothing. The refinement starts at the nearest pixel,
// not at the answer, so a refinement that does not move cannot pass.
constexpr int kCornerWindow = 3;
constexpr double kCornerSmoothing = 0.8;

cv::Point2f refine_corner(const cv::Mat &smoothed, const double *near)
{
    std::vector<cv::Point2f> corner{cv::Point2f(std::round(near[0]), std::round(near[1]))};
    cv::cornerSubPix(smoothed, corner, cv::Size(kCornerWindow, kCornerWindow), cv::Size(1, 1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 1e-4));
    return corner[0];
}

cv::Mat smoothed(const cv::Mat &gray)
{
    cv::Mat f, out;
    gray.convertTo(f, CV_32F);
    cv::GaussianBlur(f, out, cv::Size(0, 0), kCornerSmoothing);
    return out;
}

// Whether a position lies inside the photo. Undistortion can move a target
// that the camera saw at the frame's edge out of the corrected frame; such a
// target is in neither photo for the comparison.
bool inside_photo(const cv::Mat &gray, const double *at)
{
    return at[0] >= 0 && at[1] >= 0 && at[0] <= gray.cols - 1 && at[1] <= gray.rows - 1;
}

TEST(CameraModelBlockSmall, TargetsInTheUndistortedPhotos)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const test::BlockSmallScene *b = test::block_small_scene();
    ASSERT_TRUE(b);
    const Scene &scene = b->scene;
    ASSERT_EQ(scene.images.size(), 28u);
    std::vector<truth::Control> controls;
    std::string error;
    ASSERT_TRUE(truth::read_control(b->block.dir / "gcp.ctrl", controls, error)) << error;

    std::map<int, std::vector<const truth::Control *>> by_image;
    for (const truth::Control &c : controls)
        for (const truth::ControlObservation &o : c.observations) by_image[o.photo - 1].push_back(&c);

    // Offsets of the refined corners from the projections (undistorted
    // photos) and from the exact observations (photos as taken).
    double mean[2] = {0, 0}, square[2] = {0, 0}, square_off_centre = 0, raw_square[2] = {0, 0};
    int count = 0, outside = 0;
    for (const auto &[i, targets] : by_image) {
        ASSERT_LT(size_t(i), scene.images.size());
        const SceneImage &im = scene.images[size_t(i)];
        ASSERT_EQ(im.photo_id, i + 1);
        const cv::Mat gray = undistorted_gray(b->ctx.get(), im);
        const cv::Mat raw = raw_gray(im);
        ASSERT_FALSE(gray.empty()) << im.path;
        ASSERT_FALSE(raw.empty()) << im.path;
        const cv::Mat gray_smoothed = smoothed(gray), raw_smoothed = smoothed(raw);
        ViewCamera view, centred;
        make_view_camera(view, scene.cameras[size_t(im.camera_index)], im);
        centred = view;
        centred.io.cx = centred.io.cy = 0;  // what the principal point is worth
        for (const truth::Control *c : targets) {
            SCOPED_TRACE(c->name + " in " + std::to_string(i + 1));
            double px[2], off[2], distance;
            ASSERT_TRUE(view.project(c->X.data(), px, &distance));
            ASSERT_TRUE(centred.project(c->X.data(), off, &distance));
            const truth::ControlObservation *observed = nullptr;
            for (const truth::ControlObservation &o : c->observations)
                if (o.photo == i + 1) observed = &o;
            ASSERT_NE(observed, nullptr);
            const double t[2] = {observed->u - 0.5, observed->v - 0.5};
            if (!inside_photo(gray, px) || !inside_photo(raw, t)) {
                ++outside;
                continue;
            }
            const cv::Point2f corner = refine_corner(gray_smoothed, px);
            const double d[2] = {corner.x - px[0], corner.y - px[1]};
            EXPECT_LT(std::hypot(d[0], d[1]), 0.6);
            for (int k = 0; k < 2; ++k) mean[k] += d[k], square[k] += d[k] * d[k];
            square_off_centre += std::pow(std::hypot(corner.x - off[0], corner.y - off[1]), 2);
            const cv::Point2f rc = refine_corner(raw_smoothed, t);
            raw_square[0] += std::pow(rc.x - t[0], 2), raw_square[1] += std::pow(rc.y - t[1], 2);
            ++count;
        }
    }
    ASSERT_GT(count, 85);
    EXPECT_LE(outside, 2);
    for (int k = 0; k < 2; ++k) {
        mean[k] /= count;
        square[k] = std::sqrt(square[k] / count);
        EXPECT_LT(std::fabs(mean[k]), 0.05) << "axis " << k;
    }
    const double rms = std::hypot(square[0], square[1]);
    EXPECT_LT(rms, 0.15);
    // The refinement's own spread: the same refinement on the photos as taken,
    // against the targets' exact observations. The undistorted photos add
    // the resampling's blur to it and, were the camera model off, its error.
    const double floor = std::hypot(std::sqrt(raw_square[0] / count), std::sqrt(raw_square[1] / count));
    EXPECT_LT(floor, 0.14);
    const double added = std::sqrt(std::max(0.0, rms * rms - floor * floor));
    EXPECT_LT(added, 0.06);
    EXPECT_GT(std::sqrt(square_off_centre / count), 3.0);
    std::printf("targets: %d (%d outside the corrected photo), mean offset (%.3f, %.3f) px, rms (%.3f, %.3f) px, "
                "%.3f px; principal point at the centre: %.3f px; the photos as taken against the exact "
                "observations: %.3f px; added in quadrature: %.3f px\n",
                count, outside, mean[0], mean[1], square[0], square[1], rms, std::sqrt(square_off_centre / count),
                floor, added);
}

TEST(CameraModelBlockSmall, SurfacePointsAndRays)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const test::BlockSmallScene *b = test::block_small_scene();
    ASSERT_TRUE(b);
    const truth::Block &block = b->block;
    const truth::Camera &c = block.pixel;
    const std::vector<ViewCamera> views = make_view_cameras(b->scene);
    double worst_pixel = 0, worst_point = 0;
    int checked = 0;
    for (size_t i = 0; i < block.images.size(); ++i) {
        const truth::Image &im = block.images[i];
        for (size_t k = 0; k < block.points.size(); k += 5) {
            const truth::Point &p = block.points[k];
            const double X[3] = {p.x, p.y, p.z};
            const double d[3] = {X[0] - im.centre[0], X[1] - im.centre[1], X[2] - im.centre[2]};
            double cam[3];
            for (int r = 0; r < 3; ++r) cam[r] = im.R[3 * r] * d[0] + im.R[3 * r + 1] * d[1] + im.R[3 * r + 2] * d[2];
            // The true camera without distortion, origin moved to the centre of the top-left pixel.
            const double u = c.fx * cam[0] / cam[2] + c.cx - 0.5, v = c.fy * cam[1] / cam[2] + c.cy - 0.5;
            if (!(u > -200 && v > -200 && u < c.width + 200 && v < c.height + 200)) continue;
            double px[2], distance, back[3];
            ASSERT_TRUE(views[i].project(X, px, &distance));
            worst_pixel = std::max({worst_pixel, std::fabs(px[0] - u), std::fabs(px[1] - v)});
            ASSERT_TRUE(views[i].backproject(px, distance, back));
            worst_point = std::max(worst_point, std::hypot(back[0] - X[0], back[1] - X[1], back[2] - X[2]) / distance);
            ++checked;
        }
    }
    EXPECT_GT(checked, 50000);
    EXPECT_LT(worst_pixel, 1e-6);
    EXPECT_LT(worst_point, 1e-9);
}

}  // namespace
}  // namespace varelto::mvs
