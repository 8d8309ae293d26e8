/*
 * Tests the distance transform and the feather blender built on it. The transform is checked on
 * small masks worked out by hand and then against OpenCV. The blender tests follow the required
 * order of prepare, feed and blend, reading the weights between feeds because each feed overwrites
 * them. A last test covers the calls that must return 0, and one that lies outside the region yet
 * succeeds.
 */
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "img.h"
#include "test_photos.h"

using varelto::img::test::load_photo;
using varelto::img::test::Owned;
using varelto::img::test::OwnedMat;
using varelto::img::test::to_cv;
using varelto::img::test::to_mask;

namespace {

const float kCityBlock[2] = {1.f, 2.f};

// Runs the transform on an OpenCV mask. The target is sized first because the transform refuses a
// wrong size; the work grid starts empty and must come back two cells larger each way.
cv::Mat distances(const cv::Mat &mask)
{
    Owned<Matb> m;
    to_mask(mask, m.m);
    Owned<Matf> work, dist;
    MatfReset(dist.get(), mask.cols, mask.rows, 1);
    EXPECT_EQ(distanceTransform_3x3(m.get(), work.get(), dist.get(), kCityBlock), 1);
    EXPECT_EQ(work->width, mask.cols + 2);
    return to_cv(dist.m);
}

// Frees the blender's four buffers even when an ASSERT leaves a test early. After a blend the
// released pointers are null, which free ignores.
struct Feather {
    FeatherBlender b{};
    ~Feather()
    {
        for (Matf *m : {&b.accum, &b.distance_work, &b.weights, &b.weight_sum}) std::free(m->data);
    }
    FeatherBlender *get() { return &b; }
};

}  // namespace

TEST(DistanceTransform, SmallCases)
{
    cv::Mat mask(5, 7, CV_8U, cv::Scalar(255));
    mask.at<uint8_t>(2, 3) = 0;
    cv::Mat d = distances(mask);
    EXPECT_EQ(d.at<float>(2, 3), 0.f);
    EXPECT_EQ(d.at<float>(2, 4), 1.f);  // next along the row
    EXPECT_EQ(d.at<float>(1, 3), 1.f);
    EXPECT_EQ(d.at<float>(1, 4), 2.f);  // diagonal
    // Two rows and three columns from the zero pixel at (2, 3).
    EXPECT_EQ(d.at<float>(0, 0), 5.f);  // city block, the edge does not count

    cv::Mat zeros(4, 4, CV_8U, cv::Scalar(0));
    EXPECT_EQ(cv::norm(distances(zeros), cv::NORM_INF), 0.0);
    double lo;
    // The work border starts just under 8192 and steps only add to it, so a mask without zeros
    // cannot give less than 8191.
    cv::minMaxLoc(distances(cv::Mat(6, 6, CV_8U, cv::Scalar(1))), &lo);
    EXPECT_GE(lo, 8191.0);  // no zero pixel at all

    // The target must already have the mask's size.
    Owned<Matb> m;
    to_mask(mask, m.m);
    Owned<Matf> work, small;
    // 6 columns against the mask's 7.
    MatfReset(small.get(), 6, 5, 1);
    EXPECT_EQ(distanceTransform_3x3(m.get(), work.get(), small.get(), kCityBlock), 0);
}

// OpenCV's L1 distance transform with the 3x3 mask is the same city-block
// chamfer; compare on random masks and a thresholded photo.
TEST(DistanceTransform, MatchesOpenCV)
{
    // A fixed seed gives the same masks on every run: 97 x 131, 110 x 122 and 123 x 113, with
    // about 3% zero pixels.
    std::mt19937 rng(7);
    std::vector<cv::Mat> masks;
    for (int k = 0; k < 3; ++k) {
        cv::Mat m(97 + 13 * k, 131 - 9 * k, CV_8U);
        for (auto it = m.begin<uint8_t>(); it != m.end<uint8_t>(); ++it) *it = (rng() % 100) < 3 ? 0 : 255;
        masks.push_back(m);
    }
    // The photo is optional; without it only the random masks are compared.
    if (cv::Mat photo = load_photo("block-small", "IMG_0007.JPG"); !photo.empty()) {
        cv::Mat grey, bright;
        cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
        cv::threshold(grey, bright, 90, 255, cv::THRESH_BINARY);
        masks.push_back(bright);
    }
    for (const cv::Mat &m : masks) {
        cv::Mat reference;
        cv::distanceTransform(m, reference, cv::DIST_L1, 3, CV_32F);
        // Exact equality is fair because these distances are whole numbers of steps, which a float
        // holds exactly.
        EXPECT_EQ(cv::norm(distances(m), reference, cv::NORM_INF), 0.0) << m.size();
    }
}

TEST(FeatherBlender, WeightedMeanExample)
{
    // Image A (value 100) reaches the pixel with weight 0.5 (25 steps from its
    // mask's zero pixel), image B (value 200) with weight 1.
    const int w = 60;
    cv::Mat a(1, w, CV_8UC1, cv::Scalar(100)), b(1, w, CV_8UC1, cv::Scalar(200));
    cv::Mat ma(1, w, CV_8U, cv::Scalar(255)), mb(1, w, CV_8U, cv::Scalar(255));
    // The only zero is at column 0, so A's distance at column x is x. B's mask has no zero, so its
    // weight is 1 throughout.
    ma.at<uint8_t>(0, 0) = 0;
    Feather f;
    // Five columns and one row more than the images, to leave pixels that nothing reaches.
    Roi region{0, 0, w + 5, 2};
    ASSERT_EQ(feather_blender_prepare(f.get(), 1, &region), 1);
    EXPECT_FLOAT_EQ(f.b.feather_rate, 0.02f);
    OwnedMat ia(a), ib(b);
    Owned<Matb> ka, kb;
    to_mask(ma, ka.m);
    to_mask(mb, kb.m);
    ASSERT_EQ(feather_blender_feed(f.get(), ia.get(), ka.get(), {0, 0}), 1);
    EXPECT_FLOAT_EQ(f.b.weights.data[1], 0.02f);
    EXPECT_FLOAT_EQ(f.b.weights.data[25], 0.5f);
    // 55 steps would give 1.1, which is capped at 1.
    EXPECT_FLOAT_EQ(f.b.weights.data[55], 1.f);
    ASSERT_EQ(feather_blender_feed(f.get(), ib.get(), kb.get(), {0, 0}), 1);
    OwnedMat out;
    ASSERT_EQ(feather_blender_blend(f.get(), out.get(), 1), 1);
    ASSERT_EQ(out->width, w + 5);
    EXPECT_EQ(out->data[25], 167);  // floor((50 + 200) / 1.50001 + 0.5)
    EXPECT_EQ(out->data[0], 200);   // A has weight 0 there
    EXPECT_EQ(out->data[w + 2], 0);  // no image reaches it
    EXPECT_EQ(out->data[(w + 5) + 3], 0);
    EXPECT_EQ(f.b.accum.data, nullptr);  // released
}

TEST(FeatherBlender, PlacementAndSixteenBit)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    cv::Mat photo = load_photo("block-small", "IMG_0012.JPG");
    cv::Mat photo16;
    // 257 maps 255 to 65535, so the samples span the full 16-bit range.
    photo.convertTo(photo16, CV_16UC3, 257.0);
    // The whole photo at (-100, -60) into a 200 x 150 region: only the inside
    // part arrives; the feather weights of a full mask are 1 in the interior.
    Feather f;
    Roi region{0, 0, 200, 150};
    ASSERT_EQ(feather_blender_prepare(f.get(), 3, &region), 1);
    OwnedMat img(photo16);
    Owned<Matb> mask;
    to_mask(cv::Mat(photo.size(), CV_8U, cv::Scalar(255)), mask.m);
    ASSERT_EQ(feather_blender_feed(f.get(), img.get(), mask.get(), {-100, -60}), 1);
    OwnedMat out;
    ASSERT_EQ(feather_blender_blend(f.get(), out.get(), 2), 1);
    ASSERT_EQ(out->depth, 2);
    // Region pixel (0, 0) is photo pixel (100, 60), as the placement is (-100, -60).
    cv::Mat expected = photo16(cv::Rect(100, 60, 200, 150));
    cv::Mat diff;
    cv::absdiff(out.view(), expected, diff);
    EXPECT_LE(cv::norm(diff, cv::NORM_INF), 1.0);  // sums are rounded once
}

TEST(FeatherBlender, Refusals)
{
    Feather f;
    OwnedMat img(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1)));
    Owned<Matb> mask, wrong;
    to_mask(cv::Mat(4, 4, CV_8U, cv::Scalar(255)), mask.m);
    to_mask(cv::Mat(4, 5, CV_8U, cv::Scalar(255)), wrong.m);
    // The blender is still all zero, so it has no sum buffers.
    EXPECT_EQ(feather_blender_feed(f.get(), img.get(), mask.get(), {0, 0}), 0);  // not prepared
    Roi region{0, 0, 8, 8};
    ASSERT_EQ(feather_blender_prepare(f.get(), 3, &region), 1);
    // The mask is 5 columns wide and the image 4.
    EXPECT_EQ(feather_blender_feed(f.get(), img.get(), wrong.get(), {0, 0}), 0);
    OwnedMat grey(cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)));
    // One channel, where prepare was given three.
    EXPECT_EQ(feather_blender_feed(f.get(), grey.get(), mask.get(), {0, 0}), 0);
    // The right edge, INT32_MAX - 2 + 4, does not fit in 32 bits. Being outside counts as success.
    EXPECT_EQ(feather_blender_feed(f.get(), img.get(), mask.get(), {INT32_MAX - 2, 0}), 1);  // outside
    // Refused before anything is released.
    EXPECT_EQ(feather_blender_blend(f.get(), nullptr, 1), 0);
    Roi bad{0, 0, -1, 3};
    EXPECT_EQ(feather_blender_prepare(f.get(), 3, &bad), 0);
}
