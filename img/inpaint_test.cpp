/*
 * Checks the inpainting at two levels: the entry point inpaint, on synthetic images and a photo,
 * and the steps behind it (trimming, marking, the queue), called directly with inputs small enough
 * to count by hand. Tests that expect a fill to succeed go through inpainted, which works on
 * copies, so the result can be compared with the input. The refusals call inpaint themselves,
 * because inpainted expects a return of 1.
 */
#include "inpaint.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "img.h"
#include "test_photos.h"

using namespace varelto::img;
using varelto::img::test::load_photo;
using varelto::img::test::OwnedMat;

namespace {

// Inpaints a copy of an 8-bit colour image; returns the result and the trimmed mask.
cv::Mat inpainted(const cv::Mat &image, const cv::Mat &mask, int radius, cv::Mat *trimmed = nullptr)
{
    OwnedMat img(image), m(mask);
    EXPECT_EQ(inpaint(img.get(), m.get(), radius), 1);
    if (trimmed) *trimmed = m.view().clone();
    return img.view().clone();
}

// The centres of the n smoothest non-overlapping windows of a photo (lowest
// local standard deviation of the grey values), away from the border.
std::vector<cv::Point> smooth_spots(const cv::Mat &photo, int n, int window, int spacing)
{
    cv::Mat grey, mean, sq_mean;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    grey.convertTo(grey, CV_32F);
    cv::boxFilter(grey, mean, CV_32F, {window, window});
    cv::boxFilter(grey.mul(grey), sq_mean, CV_32F, {window, window});
    // Mean of squares minus square of the mean: the variance, lowest where the standard deviation
    // is. The grey values were made float so that their squares do not saturate at 255.
    cv::Mat var = sq_mean - mean.mul(mean);
    std::vector<cv::Point> spots;
    cv::Mat taken(photo.size(), CV_8U, cv::Scalar(0));
    cv::Rect inner(spacing, spacing, photo.cols - 2 * spacing, photo.rows - 2 * spacing);
    // All is blocked but the inner rectangle, so each spot stays clear of the edge and trimming
    // does not clear the hole placed on it.
    taken.setTo(255);
    taken(inner).setTo(0);
    // Each pick blocks a square around itself, so two spots differ by at least spacing in x or y.
    // The photo must have room for n of them, since the loop ends only at that count.
    while (static_cast<int>(spots.size()) < n) {
        cv::Point best;
        double lo;
        cv::minMaxLoc(var, &lo, nullptr, &best, nullptr, taken == 0);
        spots.push_back(best);
        cv::rectangle(taken, cv::Rect(best.x - spacing, best.y - spacing, 2 * spacing, 2 * spacing), 255, cv::FILLED);
    }
    return spots;
}

}  // namespace

// The holes lie where the surroundings predict the hidden pixels well, so the photo itself serves
// as the expected result.
TEST(Inpaint, HolesInSmoothRegionsOfAPhoto)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    cv::Mat photo = load_photo("block-small", "IMG_0001.JPG");
    ASSERT_FALSE(photo.empty());
    cv::Mat mask(photo.size(), CV_8U, cv::Scalar(0));
    for (cv::Point p : smooth_spots(photo, 12, 15, 20)) mask(cv::Rect(p.x - 2, p.y - 2, 5, 5)).setTo(255);
    const int holes = cv::countNonZero(mask);
    ASSERT_EQ(holes, 12 * 25);

    cv::Mat ours = inpainted(photo, mask, 3);
    cv::Mat diff;
    cv::absdiff(ours, photo, diff);
    const double mae = cv::mean(diff, mask)[0] / 3 + cv::mean(diff, mask)[1] / 3 + cv::mean(diff, mask)[2] / 3;
    EXPECT_LT(mae, 3.0);
    cv::Mat outside;
    cv::dilate(mask, outside, cv::Mat::ones(3, 3, CV_8U));  // the region is the mask and its neighbours
    EXPECT_EQ(cv::norm(ours, photo, cv::NORM_INF, outside == 0), 0.0);

    // OpenCV's Telea inpainting, the same fast-marching method, as a yardstick.
    cv::Mat telea;
    cv::inpaint(photo, mask, telea, 3, cv::INPAINT_TELEA);
    cv::absdiff(telea, photo, diff);
    const double telea_mae = (cv::mean(diff, mask)[0] + cv::mean(diff, mask)[1] + cv::mean(diff, mask)[2]) / 3;
    EXPECT_LT(mae, telea_mae + 1.0) << "ours " << mae << ", OpenCV " << telea_mae;
}

// The grid is 11 cells wide, so pixel (x, y) is at (y + 1) * 11 + (x + 1). Around the set pixel
// (4, 4), pixel (3, 4) lies in the 3x3 region, (2, 2) is a corner of the ring and (1, 1) is beyond
// both.
TEST(Inpaint, RegionAndFrontOfASinglePixel)
{
    std::vector<uint8_t> mask(9 * 8, 0), flags;
    mask[4 * 9 + 4] = 255;
    size_t region = 0, front = 0;
    mark_fill_region(mask.data(), 9, 8, flags, region, front);
    EXPECT_EQ(region, 9u);
    EXPECT_EQ(front, 16u);
    EXPECT_EQ(flags[(4 + 1) * 11 + (3 + 1)], kToFill);
    EXPECT_EQ(flags[(2 + 1) * 11 + (2 + 1)], kFront);
    EXPECT_EQ(flags[(1 + 1) * 11 + (1 + 1)], kKnown);
}

// Rectangles touching an edge are cleared whole, because each of their rows or columns is a run
// starting there.
TEST(Inpaint, BorderRunsAreTrimmed)
{
    struct Case {
        const char *what;
        cv::Rect hole;
        bool cleared;
    };
    const Case cases[] = {
        {"touches the left edge", {0, 3, 4, 3}, true},   {"touches the right edge", {8, 3, 4, 3}, true},
        {"touches the top edge", {4, 0, 3, 4}, true},    {"touches the bottom edge", {4, 6, 3, 4}, true},
        {"interior", {3, 3, 4, 3}, false},
    };
    for (const Case &c : cases) {
        cv::Mat mask(10, 12, CV_8U, cv::Scalar(0));
        mask(c.hole).setTo(255);
        cv::Mat img(10, 12, CV_8UC3, cv::Scalar(10, 20, 30));
        img(c.hole).setTo(cv::Scalar(200, 200, 200));
        cv::Mat trimmed;
        cv::Mat out = inpainted(img, mask, 3, &trimmed);
        if (c.cleared) {
            EXPECT_EQ(cv::countNonZero(trimmed), 0) << c.what;
            EXPECT_EQ(cv::norm(out, img, cv::NORM_INF), 0.0) << c.what;  // nothing filled
        } else {
            EXPECT_EQ(cv::countNonZero(trimmed), c.hole.area()) << c.what;
            // The hole was painted 200; an even surround has no gradient, so the fill gives
            // exactly the surrounding colour.
            EXPECT_EQ(out.at<cv::Vec3b>(4, 4), cv::Vec3b(10, 20, 30)) << c.what;
        }
    }
    // A column run from the first row stops at its first unmasked pixel.
    std::vector<uint8_t> m = {255, 0, 0, 255, 255, 0, 0, 255, 0};
    // Column 0 is cleared from the top through row 1, column 1 from the bottom up through row 1;
    // nothing is left for the row passes.
    trim_border_runs(m.data(), 3, 3);
    EXPECT_EQ(m, std::vector<uint8_t>(9, 0));
    std::vector<uint8_t> inner(5 * 5, 0);
    inner[2 * 5 + 2] = 255;
    trim_border_runs(inner.data(), 5, 5);
    EXPECT_EQ(inner[2 * 5 + 2], 255);
}

TEST(Inpaint, FirstRowAndColumnStayLastAreFilled)
{
    // Mask pixels next to the border make region pixels on it: those in the
    // first row and column keep their value, those in the last are filled.
    cv::Mat img(12, 12, CV_8UC3, cv::Scalar(100, 100, 100));
    img.row(0).setTo(cv::Scalar(7, 7, 7));
    img.col(0).setTo(cv::Scalar(7, 7, 7));
    img.row(11).setTo(cv::Scalar(7, 7, 7));
    img.col(11).setTo(cv::Scalar(7, 7, 7));
    cv::Mat mask(12, 12, CV_8U, cv::Scalar(0));
    // None of these pixels is on the border itself, so trimming keeps them. Only their 3x3
    // neighbourhoods reach it: row 1, column 5 covers columns 4 to 6 of row 0.
    mask.at<uint8_t>(1, 5) = mask.at<uint8_t>(5, 1) = mask.at<uint8_t>(10, 5) = mask.at<uint8_t>(5, 10) = 255;
    cv::Mat out = inpainted(img, mask, 3);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 5), cv::Vec3b(7, 7, 7));
    EXPECT_EQ(out.at<cv::Vec3b>(5, 0), cv::Vec3b(7, 7, 7));
    EXPECT_NE(out.at<cv::Vec3b>(11, 5), cv::Vec3b(7, 7, 7));
    EXPECT_NE(out.at<cv::Vec3b>(5, 11), cv::Vec3b(7, 7, 7));
}

// With radius 0 the sums stay empty and 0.5 is truncated to 0 in the whole 3x3 region, hence also
// at (3, 3).
TEST(Inpaint, RadiusZeroAndBrightSurroundings)
{
    cv::Mat img(9, 9, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::Mat mask(9, 9, CV_8U, cv::Scalar(0));
    mask.at<uint8_t>(4, 4) = 255;
    cv::Mat out = inpainted(img, mask, 0);
    EXPECT_EQ(out.at<cv::Vec3b>(4, 4), cv::Vec3b(0, 0, 0));  // no neighbour qualifies
    EXPECT_EQ(out.at<cv::Vec3b>(3, 3), cv::Vec3b(0, 0, 0));

    // Near white with a rising ramp: a fill can come out at 256, which must
    // stay white (255), never wrap to black.
    cv::Mat bright(24, 24, CV_8UC3);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) {
            // Runs from 246 to 255, capped from x + y = 18 on, so a value wrapped to 0 would
            // clearly miss the bound of 240.
            uint8_t v = static_cast<uint8_t>(std::min(255, 246 + (x + y) / 2));
            bright.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, 255);
        }
    cv::Mat holes(24, 24, CV_8U, cv::Scalar(0));
    holes(cv::Rect(14, 14, 6, 6)).setTo(255);
    holes(cv::Rect(5, 12, 3, 3)).setTo(255);
    cv::Mat filled = inpainted(bright, holes, 3);
    double lo;
    cv::minMaxLoc(filled.reshape(1), &lo);
    EXPECT_GE(lo, 240.0);
}

TEST(Inpaint, Refusals)
{
    cv::Mat img(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat small_mask(8, 7, CV_8U, cv::Scalar(255));
    OwnedMat a(img), m(small_mask);
    EXPECT_EQ(inpaint(a.get(), m.get(), 3), 0);
    EXPECT_EQ(cv::norm(a.view(), img, cv::NORM_INF), 0.0);
    // full is set everywhere, so trimming would clear all 64 pixels; the count at the end shows
    // that the checks ran first.
    OwnedMat grey(cv::Mat(8, 8, CV_8UC1, cv::Scalar(4))), full(cv::Mat(8, 8, CV_8U, cv::Scalar(255)));
    EXPECT_EQ(inpaint(grey.get(), full.get(), 3), 0);
    OwnedMat deep(cv::Mat(8, 8, CV_16UC3, cv::Scalar(4)));
    EXPECT_EQ(inpaint(deep.get(), full.get(), 3), 0);
    OwnedMat colour_mask(cv::Mat(8, 8, CV_8UC3, cv::Scalar(255)));
    EXPECT_EQ(inpaint(a.get(), colour_mask.get(), 3), 0);
    EXPECT_EQ(cv::countNonZero(full.view()), 64);  // a refused mask is not trimmed
}

// The fifth push is refused although its distance is the smallest: a full queue drops nothing to
// make room.
TEST(Inpaint, FrontQueueOrder)
{
    FrontQueue q(4);
    EXPECT_TRUE(q.push(1, 0, 2.f));
    EXPECT_TRUE(q.push(2, 0, 1.f));
    EXPECT_TRUE(q.push(3, 0, 2.f));  // after the equal distance
    EXPECT_TRUE(q.push(4, 0, 0.5f));
    EXPECT_FALSE(q.push(5, 0, 0.f));  // full
    int r, c;
    std::vector<int> order;
    while (q.pop(r, c)) order.push_back(r);
    EXPECT_EQ(order, (std::vector<int>{4, 2, 1, 3}));
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(q.push(6, 0, 9.f));  // popped elements are free again
    EXPECT_TRUE(q.pop(r, c));
    EXPECT_EQ(r, 6);
}
