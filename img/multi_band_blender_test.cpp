#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>

#include "img.h"
#include "test_photos.h"

using varelto::img::test::load_photo;
using varelto::img::test::Owned;
using varelto::img::test::OwnedMat;
using varelto::img::test::to_mask;

namespace {

// A blender that is always released, also when a test fails half way.
struct Blender {
    MultiBandBlender b{};
    explicit Blender(int bands) { multi_band_blender_setbands(&b, bands); }
    ~Blender() { multi_band_blender_blend(&b, nullptr, 1); }
    MultiBandBlender *operator->() { return &b; }
    MultiBandBlender *get() { return &b; }
};

cv::Mat full_mask(cv::Size size) { return cv::Mat(size, CV_8U, cv::Scalar(255)); }

struct Feed {
    cv::Mat image;
    cv::Mat mask;
    cv::Point tl;
};

cv::Mat blend(const std::vector<Feed> &feeds, Roi region, int bands, int bytes = 1)
{
    Blender b(bands);
    EXPECT_EQ(multi_band_blender_prepare(b.get(), feeds.at(0).image.channels(), &region), 1);
    for (const Feed &f : feeds) {
        OwnedMat img(f.image);
        Owned<Matb> mask;
        to_mask(f.mask, mask.m);
        EXPECT_EQ(multi_band_blender_feed(b.get(), img.get(), mask.get(), ImgPoint{f.tl.x, f.tl.y}), 1);
    }
    OwnedMat out;
    EXPECT_EQ(multi_band_blender_blend(b.get(), out.get(), bytes), 1);
    return out.view().clone();
}

}  // namespace

TEST(MultiBandBlender, BandsAndPaddedRegion)
{
    struct Case {
        int w, h, requested, bands, padded_w, padded_h;
    };
    const Case cases[] = {
        {4096, 4096, 5, 5, 4096, 4096}, {100, 50, 5, 5, 128, 64}, {3, 1, 5, 2, 4, 4},
        {1, 1, 5, 0, 1, 1},             {64, 64, 0, 0, 64, 64},   {64, 64, -2, 0, 64, 64},
    };
    for (const Case &c : cases) {
        Blender b(c.requested);
        Roi region{7, -3, c.w, c.h};
        ASSERT_EQ(multi_band_blender_prepare(b.get(), 3, &region), 1);
        EXPECT_EQ(b->bands, c.bands) << c.w << "x" << c.h;
        EXPECT_EQ(b->roi.x, 7);
        EXPECT_EQ(b->roi.width, c.padded_w);
        EXPECT_EQ(b->roi.height, c.padded_h);
        int w = c.padded_w, h = c.padded_h;
        for (int i = 0; i <= c.bands; ++i) {
            EXPECT_EQ(b->pyramid[i].width, w);
            EXPECT_EQ(b->level_weights[i].height, h);
            EXPECT_EQ(b->level_weights[i].channels, 1);
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
    }
    Blender b(5);
    Roi empty{0, 0, 0, 10};
    EXPECT_EQ(multi_band_blender_prepare(b.get(), 3, &empty), 0);
    Roi huge{0, 0, 1 << 16, 1 << 15};
    EXPECT_EQ(multi_band_blender_prepare(b.get(), 1, &huge), 0);
}

TEST(MultiBandBlender, ConstantImageComesBackUnchanged)
{
    cv::Mat constant(64, 128, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::Mat out = blend({{constant, full_mask(constant.size()), {0, 0}}}, Roi{0, 0, 128, 64}, 5);
    EXPECT_EQ(cv::norm(out, constant, cv::NORM_INF), 0.0);
    // No bands at all (a one-pixel region): a plain weighted mean.
    cv::Mat dot(1, 1, CV_8UC3, cv::Scalar(9, 8, 7));
    cv::Mat one = blend({{dot, full_mask(dot.size()), {0, 0}}}, Roi{0, 0, 1, 1}, 5);
    EXPECT_EQ(one.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 8, 7));
}

// The same photo fed twice through complementary masks comes back.
TEST(MultiBandBlender, PhotoBlendedWithItselfComesBack)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    cv::Mat photo = load_photo("block-small", "IMG_0010.JPG");
    ASSERT_FALSE(photo.empty());
    cv::Mat left(photo.size(), CV_8U, cv::Scalar(0)), right;
    left(cv::Rect(0, 0, photo.cols / 2, photo.rows)).setTo(255);
    cv::bitwise_not(left, right);

    // Whole images, and two overlapping crops placed at their offsets (the
    // second one also reaching beyond the region on the right).
    const int split = 520;
    cv::Mat a = photo(cv::Rect(0, 0, 600, photo.rows));
    cv::Mat b = photo(cv::Rect(400, 0, 600, photo.rows));
    cv::Mat ma(a.size(), CV_8U, cv::Scalar(0)), mb(b.size(), CV_8U, cv::Scalar(0));
    ma(cv::Rect(0, 0, split, a.rows)).setTo(255);
    mb(cv::Rect(split - 400, 0, b.cols - (split - 400), b.rows)).setTo(255);

    const std::vector<std::vector<Feed>> runs = {
        {{photo, left, {0, 0}}, {photo, right, {0, 0}}},
        {{a, ma, {0, 0}}, {b, mb, {400, 0}}},
    };
    for (const auto &feeds : runs) {
        cv::Mat out = blend(feeds, Roi{0, 0, photo.cols, photo.rows}, 5);
        ASSERT_EQ(out.size(), photo.size());
        cv::Mat diff;
        cv::absdiff(out, photo, diff);
        EXPECT_LE(cv::norm(diff, cv::NORM_INF), 3.0);
        EXPECT_LT(cv::mean(diff.reshape(1))[0], 0.5);
    }
}

// A sub-region of a larger frame: images placed partly outside it (negative
// corner) contribute only their inside part, exactly like the cut-out part.
TEST(MultiBandBlender, PartlyOutsideImagesContributeTheirInsidePart)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    cv::Mat photo = load_photo("block-small", "IMG_0011.JPG");
    const Roi region{100, 50, 300, 200};
    cv::Mat whole = blend({{photo, full_mask(photo.size()), {0, 0}}}, region, 4);
    // The region is padded to 304 x 208 (multiples of 2^4): the clipped image
    // is the padded part of the photo.
    cv::Mat inside = photo(cv::Rect(100, 50, 304, 208)).clone();
    cv::Mat cut = blend({{inside, full_mask(inside.size()), {100, 50}}}, region, 4);
    EXPECT_EQ(cv::norm(whole, cut, cv::NORM_INF), 0.0);
    cv::Mat diff;
    cv::absdiff(whole, photo(cv::Rect(100, 50, 300, 200)), diff);
    EXPECT_LE(cv::norm(diff, cv::NORM_INF), 3.0);
}

// Pyramids over the images' blocks only (a large destination with a few
// small images): the same samples as the whole destination's blend on every
// pixel of the images, zero far from them; a feed beyond the blocks is
// refused.
TEST(MultiBandBlender, PyramidsOverTheImagesBlocksBlendTheSame)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    cv::Mat photo = load_photo("block-small", "IMG_0012.JPG");
    ASSERT_FALSE(photo.empty());
    // Two overlapping crops with ragged masks, one reaching past the
    // region's right edge, in a region far larger than both.
    cv::Mat a = photo(cv::Rect(0, 0, 300, 220)), b = photo(cv::Rect(200, 100, 260, 240));
    cv::Mat ma(a.size(), CV_8U, cv::Scalar(255)), mb(b.size(), CV_8U, cv::Scalar(255));
    cv::circle(ma, {250, 180}, 60, cv::Scalar(0), -1);
    cv::circle(mb, {30, 40}, 50, cv::Scalar(0), -1);
    const Roi region{0, 0, 1500, 1200};
    const std::vector<Feed> feeds = {{a, ma, {333, 407}}, {b, mb, {1370, 520}}};
    const cv::Mat whole = blend(feeds, region, 5);

    Blender bl(5);
    const Roi rects[2] = {{333, 407, a.cols, a.rows}, {1370, 520, b.cols, b.rows}};
    ASSERT_EQ(multi_band_blender_prepare_for(bl.get(), 3, &region, rects, 2), 1);
    // The window: the two blocks' union on the 32-pixel grid, within the
    // padded region (1504 x 1216).
    EXPECT_EQ(bl->window.x, 224);
    EXPECT_EQ(bl->window.y, 288);
    EXPECT_EQ(bl->window.x + bl->window.width, 1504);
    EXPECT_EQ(bl->window.y + bl->window.height, 864);
    {
        // A feed outside the blocks changes nothing.
        OwnedMat img(a);
        Owned<Matb> mask;
        to_mask(ma, mask.m);
        EXPECT_EQ(multi_band_blender_feed(bl.get(), img.get(), mask.get(), ImgPoint{0, 0}), 0);
    }
    for (const Feed &f : feeds) {
        OwnedMat img(f.image);
        Owned<Matb> mask;
        to_mask(f.mask, mask.m);
        ASSERT_EQ(multi_band_blender_feed(bl.get(), img.get(), mask.get(), ImgPoint{f.tl.x, f.tl.y}), 1);
    }
    OwnedMat out;
    ASSERT_EQ(multi_band_blender_blend(bl.get(), out.get(), 1), 1);
    const cv::Mat windowed = out.view();
    ASSERT_EQ(windowed.size(), whole.size());
    for (const Roi &r : rects) {
        const cv::Rect inside = cv::Rect(r.x, r.y, r.width, r.height) & cv::Rect(0, 0, region.width, region.height);
        EXPECT_EQ(cv::norm(windowed(inside), whole(inside), cv::NORM_INF), 0.0);
    }
    EXPECT_EQ(cv::countNonZero(windowed(cv::Rect(0, 0, 200, 200)).reshape(1)), 0);
    // No rectangle inside the region: a blender that blends to zero.
    Blender none(5);
    const Roi outside{2000, 0, 50, 50};
    ASSERT_EQ(multi_band_blender_prepare_for(none.get(), 3, &region, &outside, 1), 1);
    OwnedMat empty;
    ASSERT_EQ(multi_band_blender_blend(none.get(), empty.get(), 1), 1);
    EXPECT_EQ(cv::countNonZero(empty.view().reshape(1)), 0);
}

TEST(MultiBandBlender, SixteenBitResultsAreClamped)
{
    // A hard step from 0 to 65535 overshoots on both sides in the Laplacian
    // levels; the result must clamp, not wrap.
    cv::Mat step(64, 64, CV_16UC1, cv::Scalar(0));
    step(cv::Rect(32, 0, 32, 64)).setTo(65535);
    cv::Mat out = blend({{step, full_mask(step.size()), {0, 0}}}, Roi{0, 0, 64, 64}, 5, 2);
    ASSERT_EQ(out.type(), CV_16UC1);
    EXPECT_LE(cv::norm(out(cv::Rect(0, 0, 30, 64)), cv::NORM_INF), 3.0);
    double lo;
    cv::minMaxLoc(out(cv::Rect(34, 0, 30, 64)), &lo);
    EXPECT_GE(lo, 65532.0);
    // The same accumulated levels read out as 8 bits clamp at 255.
    cv::Mat out8 = blend({{step, full_mask(step.size()), {0, 0}}}, Roi{0, 0, 64, 64}, 5, 1);
    EXPECT_EQ(out8.at<uint8_t>(10, 50), 255);
}

TEST(MultiBandBlender, EmptyBlendsAndRefusals)
{
    {
        Blender b(5);
        Roi region{0, 0, 40, 30};
        ASSERT_EQ(multi_band_blender_prepare(b.get(), 3, &region), 1);
        OwnedMat out;
        ASSERT_EQ(multi_band_blender_blend(b.get(), out.get(), 1), 1);
        EXPECT_EQ(out->width, 40);
        EXPECT_EQ(cv::norm(out.view(), cv::NORM_INF), 0.0);
        EXPECT_EQ(b->pyramid, nullptr);
        EXPECT_EQ(multi_band_blender_blend(b.get(), out.get(), 1), 0);  // not prepared any more
        // Prepared again without a new band request; a null target only releases.
        ASSERT_EQ(multi_band_blender_prepare(b.get(), 3, &region), 1);
        ASSERT_EQ(multi_band_blender_prepare(b.get(), 3, &region), 1);  // twice: no leak
        EXPECT_EQ(b->bands, 5);
        EXPECT_EQ(multi_band_blender_blend(b.get(), nullptr, 1), 1);
    }
    Blender b(3);
    OwnedMat img(cv::Mat(10, 10, CV_8UC3, cv::Scalar(1, 2, 3)));
    Owned<Matb> mask;
    to_mask(full_mask({10, 10}), mask.m);
    EXPECT_EQ(multi_band_blender_feed(b.get(), img.get(), mask.get(), {0, 0}), 0);  // not prepared
    Roi region{0, 0, 32, 32};
    ASSERT_EQ(multi_band_blender_prepare(b.get(), 3, &region), 1);
    Owned<Matb> small;
    to_mask(full_mask({9, 10}), small.m);
    EXPECT_EQ(multi_band_blender_feed(b.get(), img.get(), small.get(), {0, 0}), 0);
    OwnedMat grey(cv::Mat(10, 10, CV_8UC1, cv::Scalar(5)));
    EXPECT_EQ(multi_band_blender_feed(b.get(), grey.get(), mask.get(), {0, 0}), 0);
    EXPECT_EQ(multi_band_blender_feed(b.get(), img.get(), mask.get(), {500, 0}), 1);  // wholly outside
    OwnedMat wide;
    ASSERT_EQ(MatReset(wide.get(), 10, 10, 3, 4), 1);
    EXPECT_EQ(multi_band_blender_feed(b.get(), wide.get(), mask.get(), {0, 0}), 1);  // contributes nothing
    OwnedMat out;
    ASSERT_EQ(multi_band_blender_blend(b.get(), out.get(), 1), 1);
    EXPECT_EQ(cv::norm(out.view(), cv::NORM_INF), 0.0);
}

// An independent implementation of the same method: OpenCV's multi-band
// blender on two overlapping photos of the block. OpenCV accumulates each
// weighted level sample truncated to a 16-bit integer (on its own it is
// about 2 levels off the input where only one photo counts), so the mosaics
// can agree only to that precision.
TEST(MultiBandBlender, AgreesWithOpenCVOnAPhotoPair)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    cv::Mat p1 = load_photo("block-small", "IMG_0002.JPG");
    cv::Mat p2 = load_photo("block-small", "IMG_0003.JPG");
    const cv::Point tl2(300, 40);
    const cv::Size dst(p2.cols + tl2.x, p2.rows + tl2.y);
    const int seam = 650;
    cv::Mat m1(p1.size(), CV_8U, cv::Scalar(0)), m2(p2.size(), CV_8U, cv::Scalar(0));
    m1(cv::Rect(0, 0, seam, p1.rows)).setTo(255);
    m2(cv::Rect(seam - tl2.x, 0, p2.cols - (seam - tl2.x), p2.rows)).setTo(255);
    cv::Mat ours = blend({{p1, m1, {0, 0}}, {p2, m2, tl2}}, Roi{0, 0, dst.width, dst.height}, 5);

    cv::detail::MultiBandBlender reference(false, 5);
    reference.prepare(cv::Rect(0, 0, dst.width, dst.height));
    cv::Mat s1, s2;
    p1.convertTo(s1, CV_16SC3);
    p2.convertTo(s2, CV_16SC3);
    reference.feed(s1, m1, cv::Point(0, 0));
    reference.feed(s2, m2, tl2);
    cv::Mat theirs, covered;
    reference.blend(theirs, covered);
    theirs.convertTo(theirs, CV_8UC3);

    cv::Mat diff;
    cv::absdiff(ours, theirs, diff);
    EXPECT_LT(cv::mean(diff, covered)[0], 2.5);
    const cv::Rect seam_band(seam - 64, tl2.y, 128, p1.rows - tl2.y);
    EXPECT_LT(cv::mean(diff(seam_band))[0], 2.5);
    // Where only the first photo counts, ours returns it.
    const cv::Rect first_only(0, 0, 250, p1.rows);
    cv::absdiff(ours(first_only), p1(first_only), diff);
    EXPECT_LT(cv::mean(diff.reshape(1))[0], 0.5);
}
