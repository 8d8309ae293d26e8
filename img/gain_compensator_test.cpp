/*
 * Checks the gain compensator against hand-worked numbers, a separate double-precision solution
 * and OpenCV. The usual path is start, one step for each pair i <= j, then end, which turns the
 * gathered counts and means into gains. The statistics live in the record only between start and
 * end, so tests that read or plant them do so in that window. Apply needs nothing but the gains,
 * which lets its test write them by hand. The remaining tests cover refused calls and bit-exact
 * gathering.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>

#include "img.h"
#include "test_photos.h"

using varelto::img::test::load_photo;
using varelto::img::test::Owned;
using varelto::img::test::OwnedMat;
using varelto::img::test::to_mask;

namespace {

// Starts as a zero-filled record, which step and end refuse until start has run. The destructor
// releases the buffers also when a failed ASSERT leaves the test early, or when end was never
// called.
struct Compensator {
    GainCompensator g{};
    ~Compensator() { gain_compensator_free(&g); }
    GainCompensator *get() { return &g; }
};

// Solves the stated statistics directly (start, fill, end).
std::vector<double> gains_from_statistics(const std::vector<int> &counts, const std::vector<double> &means, int n)
{
    Compensator c;
    EXPECT_EQ(gain_compensator_init_start(c.get(), n), 1);
    // i is a flat index here: both tables are row-major n x n, and cell i * n + j holds the mean
    // of image i over its overlap with j. The caller's vectors need n * n entries.
    for (int i = 0; i < n * n; ++i) {
        c.g.overlap_counts.data[i] = counts[i];
        c.g.overlap_means.data[i] = means[i];
    }
    EXPECT_EQ(gain_compensator_init_end(c.get()), 1);
    EXPECT_EQ(c.g.overlap_counts.data, nullptr);
    // The gains are copied out because c frees them on return.
    return std::vector<double>(c.g.gains.data, c.g.gains.data + n);
}

// An independent solution of the normal equations of
//   sum N(i,j) (0.01 (g_i I(i,j) - g_j I(j,i))^2 + 100 (1 - g_i)^2),
// from statistics gathered here with OpenCV.
std::vector<double> reference_gains(const std::vector<cv::Mat> &images, const std::vector<cv::Mat> &masks,
                                    const std::vector<cv::Point> &corners)
{
    const int n = static_cast<int>(images.size());
    cv::Mat_<double> N(n, n, 0.0), I(n, n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) {
            cv::Rect ri(corners[i], images[i].size()), rj(corners[j], images[j].size());
            cv::Rect roi = ri & rj;
            // A pair without overlap leaves its cells at 0 and so adds nothing to the equations.
            if (roi.empty()) continue;
            // Subtracting an image's corner turns the common-frame rectangle into that image's own
            // coordinates, so a(y, x) and b(y, x) show the same place.
            cv::Mat a = images[i](roi - corners[i]), b = images[j](roi - corners[j]);
            cv::Mat both = masks[i](roi - corners[i]) & masks[j](roi - corners[j]);
            double count = 0, si = 0, sj = 0;
            for (int y = 0; y < roi.height; ++y)
                for (int x = 0; x < roi.width; ++x) {
                    if (!both.at<uint8_t>(y, x)) continue;
                    ++count;
                    si += cv::norm(cv::Vec3d(a.at<cv::Vec3b>(y, x)));
                    sj += cv::norm(cv::Vec3d(b.at<cv::Vec3b>(y, x)));
                }
            // A rectangle whose pixels are all masked out would divide by zero; counted as one
            // pixel with means of 0, it adds only to the pull towards gain 1.
            count = std::max(1.0, count);
            N(i, j) = N(j, i) = count;
            I(i, j) = si / count;
            I(j, i) = sj / count;
        }
    // Row i is the derivative by g_i, set to zero, with its common factor 2 dropped. The sum runs
    // over ordered pairs, so the difference of i and j occurs twice, as (i, j) and (j, i), hence
    // the 2 * 0.01; the prior of g_i occurs once for each j.
    cv::Mat_<double> A(n, n, 0.0), b(n, 1, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            b(i) += 100 * N(i, j);
            A(i, i) += 100 * N(i, j);
            // An image's difference to itself is zero for any gain, so the diagonal pair counts
            // only through the prior, which is already added.
            if (j == i) continue;
            A(i, i) += 2 * 0.01 * I(i, j) * I(i, j) * N(i, j);
            A(i, j) -= 2 * 0.01 * I(i, j) * I(j, i) * N(i, j);
        }
    cv::Mat_<double> g;
    cv::solve(A, b, g, cv::DECOMP_LU);
    return std::vector<double>(g.begin(), g.end());
}

struct Block {
    std::vector<cv::Mat> images, masks;
    std::vector<cv::Point> corners;
};

// Two overlapping crops of one photo, the second darkened to 80 %.
Block darkened_pair()
{
    // The overlap is x 350 .. 599 and y 200 .. 499 of the photo, 250 x 300 = 75000 pixels of equal
    // content, so the brightness factor is what sets the two apart. The second crop ends at column
    // 1000 and row 750, and the photo must be at least that large.
    Block b;
    cv::Mat photo = load_photo("block-small", "IMG_0009.JPG");
    cv::Mat first = photo(cv::Rect(0, 0, 600, 500)).clone();
    cv::Mat second;
    photo(cv::Rect(350, 200, 650, 550)).convertTo(second, CV_8UC3, 0.8);
    b.images = {first, second};
    b.corners = {{0, 0}, {350, 200}};
    cv::Mat m1(first.size(), CV_8U, cv::Scalar(255)), m2(second.size(), CV_8U, cv::Scalar(255));
    // The gap lies at the second crop's top-left corner, inside the overlap, and takes 1600 of the
    // 75000 common pixels out of the count.
    m2(cv::Rect(0, 0, 40, 40)).setTo(0);  // a gap in one mask
    b.masks = {m1, m2};
    return b;
}

}  // namespace

TEST(GainCompensator, WorkedExample)
{
    // Traced through the equations: each right side is 100 * 11000 = 1100000. The diagonal is
    // 1100000 + 0.02 * 100 * 100 * 1000 = 1300000 for image 0 and 1342000 for image 1, and the
    // coupling is -0.02 * 100 * 110 * 1000 = -220000. Solving gives 1.0130 and 0.9857, which
    // brings the means 100 and 110 closer, to 101.3 and 108.4.
    const std::vector<double> g = gains_from_statistics({10000, 1000, 1000, 10000}, {0, 100, 110, 0}, 2);
    EXPECT_NEAR(g[0], 1.0130, 5e-5);
    EXPECT_NEAR(g[1], 0.9857, 5e-5);
    EXPECT_NEAR(g[0] * 100, 101.3, 0.01);
    EXPECT_NEAR(g[1] * 110, 108.4, 0.05);
    // Alone with itself an image keeps gain 1; one never gathered at all too.
    const std::vector<double> lone = gains_from_statistics({500, 0, 0, 0}, {0, 0, 0, 0}, 2);
    // Image 0 has only its own 500 pixels, so the equation is 50000 g = 50000. Image 1 has a row
    // of zeros, which fixes no gain by itself; the compensator has to supply the 1.
    EXPECT_DOUBLE_EQ(lone[0], 1.0);
    EXPECT_DOUBLE_EQ(lone[1], 1.0);
}

TEST(GainCompensator, IdenticalImagesKeepGainOne)
{
    cv::Mat img(20, 30, CV_8UC3);
    cv::randu(img, 0, 255);
    // One image serves as both partners at the same corner, so the two overlap means are equal and
    // gain 1 brings both the difference and the prior to zero.
    OwnedMat m(img);
    Owned<Matb> mask;
    to_mask(cv::Mat(img.size(), CV_8U, cv::Scalar(255)), mask.m);
    Compensator c;
    ASSERT_EQ(gain_compensator_init_start(c.get(), 2), 1);
    for (auto [i, j] : {std::pair{0u, 0u}, {0u, 1u}, {1u, 1u}})
        ASSERT_EQ(gain_compensator_init_step(c.get(), i, j, {0, 0}, m.get(), mask.get(), {0, 0}, m.get(), mask.get()), 1);
    // Cell 1 is the pair (0, 1), with all 30 x 20 pixels in common. It has to be read before end,
    // which releases the counts.
    EXPECT_EQ(c.g.overlap_counts.data[1], 600);
    ASSERT_EQ(gain_compensator_init_end(c.get()), 1);
    EXPECT_NEAR(c.g.gains.data[0], 1.0, 1e-12);
    EXPECT_NEAR(c.g.gains.data[1], 1.0, 1e-12);
}

// On real crops the gains equal an independent solution of the same normal
// equations, and OpenCV's gain compensator (the same model) to its single
// precision.
TEST(GainCompensator, RealCropsMatchIndependentSolutions)
{
    // Comes before darkened_pair, which crops the photo without checking that it was loaded.
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    Block blk = darkened_pair();
    const std::vector<double> expected = reference_gains(blk.images, blk.masks, blk.corners);

    std::vector<OwnedMat> imgs;
    imgs.reserve(2);
    std::vector<Owned<Matb>> masks(2);
    for (int i = 0; i < 2; ++i) {
        imgs.emplace_back(blk.images[i]);
        to_mask(blk.masks[i], masks[i].m);
    }
    Compensator c;
    ASSERT_EQ(gain_compensator_init_start(c.get(), 2), 1);
    for (uint32_t i = 0; i < 2; ++i)
        for (uint32_t j = i; j < 2; ++j)
            ASSERT_EQ(gain_compensator_init_step(c.get(), i, j, {blk.corners[i].x, blk.corners[i].y}, imgs[i].get(),
                                                 masks[i].get(), {blk.corners[j].x, blk.corners[j].y},
                                                 imgs[j].get(), masks[j].get()),
                      1);
    ASSERT_EQ(gain_compensator_init_end(c.get()), 1);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(c.g.gains.data[i], expected[i], 1e-9);
    // The prior pulls both gains towards 1: the ratio is well short of 1 / 0.8.
    EXPECT_GT(c.g.gains.data[1] / c.g.gains.data[0], 1.05);
    EXPECT_LT(c.g.gains.data[1] / c.g.gains.data[0], 1.25);

    cv::detail::GainCompensator opencv;
    std::vector<cv::UMat> uimgs(2);
    std::vector<std::pair<cv::UMat, uchar>> umasks(2);
    for (int i = 0; i < 2; ++i) {
        blk.images[i].copyTo(uimgs[i]);
        blk.masks[i].copyTo(umasks[i].first);
        umasks[i].second = 255;
    }
    opencv.feed(blk.corners, uimgs, umasks);
    std::vector<double> theirs = opencv.gains();  // solved in single precision
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(c.g.gains.data[i], theirs[i], 1e-6);

    // The one-call form gathers the same pairs and prints the gains.
    std::vector<ImgPoint> corners = {{0, 0}, {350, 200}};
    // Copying a record copies its data pointer, not the pixels. The buffers still belong to imgs
    // and masks, which must outlive the call.
    std::vector<Mat> records = {imgs[0].m, imgs[1].m};
    std::vector<Matb> mask_records = {masks[0].m, masks[1].m};
    Compensator once;
    // The capture wraps just the one-call form, so the printed text can be compared whole: each
    // gain with six decimals and a tab, then a newline.
    testing::internal::CaptureStdout();
    ASSERT_EQ(gain_compensator_init(once.get(), 2, corners.data(), records.data(), mask_records.data()), 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(once.g.gains.data[i], expected[i], 1e-9);
    char line[64];
    std::snprintf(line, sizeof line, "%f\t%f\t\n", once.g.gains.data[0], once.g.gains.data[1]);
    EXPECT_EQ(printed, line);
}

TEST(GainCompensator, ApplyRoundsAndClamps)
{
    struct Case {
        double gain;
        int depth;
        int in, out;
    };
    // By floor(v * gain + 0.5): 300 clamps to 255, 1.5 rounds up to 2, 75000 clamps to 65535, and
    // 900.9 becomes 901. Depth is the number of bytes per sample and so selects the clamp.
    const Case cases[] = {
        {1.5, 1, 200, 255}, {1.5, 1, 100, 150}, {0.5, 1, 3, 2}, {1.5, 2, 50000, 65535}, {0.9, 2, 1001, 901},
    };
    for (const Case &c : cases) {
        Compensator g;
        ASSERT_EQ(gain_compensator_init_start(g.get(), 1), 1);
        // Start alone has allocated the single gain, so it can be set directly, without gathering
        // or solving.
        g.g.gains.data[0] = c.gain;
        OwnedMat img;
        ASSERT_EQ(MatReset(img.get(), 1, 1, 1, c.depth), 1);
        uint16_t v = static_cast<uint16_t>(c.in);
        if (c.depth == 1)
            img->data[0] = static_cast<uint8_t>(c.in);
        else
            std::memcpy(img->data, &v, 2);
        ASSERT_EQ(gain_compensator_apply(g.get(), 0, img.get()), 1);
        // A 16-bit sample goes in and out through memcpy because the buffer is addressed as bytes.
        // It is read back before the refused calls below.
        int got = c.depth == 1 ? img->data[0] : (std::memcpy(&v, img->data, 2), v);
        EXPECT_EQ(got, c.out) << c.gain << " x " << c.in;
        EXPECT_EQ(gain_compensator_apply(g.get(), 1, img.get()), 0);  // no such image
        EXPECT_EQ(gain_compensator_apply(g.get(), -1, img.get()), 0);
    }
}

TEST(GainCompensator, Refusals)
{
    Compensator c;
    OwnedMat colour(cv::Mat(8, 8, CV_8UC3, cv::Scalar(9))), grey(cv::Mat(8, 8, CV_8UC1, cv::Scalar(9)));
    Owned<Matb> mask, wrong;
    to_mask(cv::Mat(8, 8, CV_8U, cv::Scalar(255)), mask.m);
    // Seven rows instead of eight, so only the height disagrees with the images.
    to_mask(cv::Mat(7, 8, CV_8U, cv::Scalar(255)), wrong.m);
    EXPECT_EQ(gain_compensator_init_step(c.get(), 0, 0, {0, 0}, colour.get(), mask.get(), {0, 0}, colour.get(),
                                         mask.get()),
              0);  // not started
    EXPECT_EQ(gain_compensator_init_start(c.get(), 0), 0);
    ASSERT_EQ(gain_compensator_init_start(c.get(), 2), 1);
    // With two images the valid indices are 0 and 1, so j = 2 is the first one refused.
    EXPECT_EQ(gain_compensator_init_step(c.get(), 0, 2, {0, 0}, colour.get(), mask.get(), {0, 0}, colour.get(),
                                         mask.get()),
              0);
    EXPECT_EQ(gain_compensator_init_step(c.get(), 0, 1, {0, 0}, colour.get(), wrong.get(), {0, 0}, colour.get(),
                                         mask.get()),
              0);
    // Image j is read with image i's layout: a grey j beside a colour i is refused.
    EXPECT_EQ(gain_compensator_init_step(c.get(), 0, 1, {0, 0}, colour.get(), mask.get(), {0, 0}, grey.get(),
                                         mask.get()),
              0);
    EXPECT_EQ(gain_compensator_init_step(c.get(), 0, 1, {0, 0}, colour.get(), mask.get(), {100, 0}, colour.get(),
                                         mask.get()),
              1);  // no overlap: nothing gathered
    // Cell 1 is the pair (0, 1), which the refused calls above also named, so the zero shows that
    // they left no trace either.
    EXPECT_EQ(c.g.overlap_counts.data[1], 0);
    EXPECT_EQ(gain_compensator_init_end(c.get()), 1);  // both images left alone: gains 1
    EXPECT_DOUBLE_EQ(c.g.gains.data[0], 1.0);
    EXPECT_EQ(gain_compensator_init_end(c.get()), 0);  // statistics already released
}

// The gathered means are the plain sums, pixel by pixel in row order, of
// each pixel's length in double precision, to the bit: for every sample size
// and channel count the gathering reads, with holes in both masks, an image
// against itself and against a shifted neighbour.
TEST(GainCompensator, MeansAreThePlainRowOrderSumsToTheBit)
{
    struct Case {
        int type;
    };
    const Case cases[] = {{CV_8UC1}, {CV_8UC2}, {CV_8UC3}, {CV_8UC4}, {CV_16UC1}, {CV_16UC3}, {CV_16UC4}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.type);
        // The generator restarts for each type, so a failing case repeats with the same pixels and
        // masks.
        cv::RNG rng(7);
        std::vector<cv::Mat> images(2), masks(2);
        std::vector<OwnedMat> imgs;
        std::vector<Owned<Matb>> owned_masks(2);
        for (int k = 0; k < 2; ++k) {
            // Image 0 is 53 x 37 and image 1 is 49 x 42 pixels; differing widths expose a row
            // offset computed with the wrong image's width.
            images[k].create(37 + 5 * k, 53 - 4 * k, tc.type);
            rng.fill(images[k], cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(tc.type) == CV_16U ? 65536 : 256);
            masks[k].create(images[k].size(), CV_8U);
            rng.fill(masks[k], cv::RNG::UNIFORM, 0, 4);  // about a quarter are holes
            imgs.emplace_back(images[k]);
            to_mask(masks[k], owned_masks[k].m);
        }
        // The overlap is x 11 .. 52 and y 0 .. 35. It begins at (11, 0) in image 0 but at (0, 6)
        // in image 1, so each image must be read with its own offset.
        const cv::Point corners[2] = {{0, 0}, {11, -6}};
        // End is never called here, so the statistics stay readable; the destructor releases them.
        Compensator c;
        ASSERT_EQ(gain_compensator_init_start(c.get(), 2), 1);
        for (uint32_t i = 0; i < 2; ++i)
            for (uint32_t j = i; j < 2; ++j)
                ASSERT_EQ(gain_compensator_init_step(c.get(), i, j, {corners[i].x, corners[i].y}, imgs[i].get(),
                                                     owned_masks[i].get(), {corners[j].x, corners[j].y},
                                                     imgs[j].get(), owned_masks[j].get()),
                          1);
        // The sum of squares is exact: four 16-bit samples give at most 4 * 65535 * 65535, about
        // 1.7e10, far below the 2^53 up to which a double holds every whole number. Rounding
        // enters only with the root and the running sums.
        const auto length = [&](int k, int x, int y) {
            const int cn = images[k].channels();
            double sum = 0;
            for (int ch = 0; ch < cn; ++ch) {
                const double v = CV_MAT_DEPTH(tc.type) == CV_16U ? images[k].ptr<uint16_t>(y)[x * cn + ch]
                                                                 : images[k].ptr<uint8_t>(y)[x * cn + ch];
                sum += v * v;
            }
            return std::sqrt(sum);
        };
        for (int i = 0; i < 2; ++i)
            for (int j = i; j < 2; ++j) {
                const cv::Rect roi = cv::Rect(corners[i], images[i].size()) & cv::Rect(corners[j], images[j].size());
                int count = 0;
                double si = 0, sj = 0;
                // Rows outside, columns inside: floating-point addition depends on its order, so
                // another traversal could change the last bits of the sums.
                for (int y = roi.y; y < roi.y + roi.height; ++y)
                    for (int x = roi.x; x < roi.x + roi.width; ++x) {
                        const int xi = x - corners[i].x, yi = y - corners[i].y;
                        const int xj = x - corners[j].x, yj = y - corners[j].y;
                        if (!masks[i].at<uint8_t>(yi, xi) || !masks[j].at<uint8_t>(yj, xj)) continue;
                        ++count;
                        si += length(i, xi, yi);
                        sj += length(j, xj, yj);
                    }
                EXPECT_EQ(c.g.overlap_counts.data[i * 2 + j], count);
                EXPECT_EQ(c.g.overlap_counts.data[j * 2 + i], count);
                // Compared with EXPECT_EQ on purpose, since a tolerance would hide a changed
                // summation order. A gathering that adds in partial sums or in single precision
                // can fail here even though its gains look right.
                EXPECT_EQ(c.g.overlap_means.data[i * 2 + j], si / count) << i << ", " << j;
                EXPECT_EQ(c.g.overlap_means.data[j * 2 + i], sj / count) << i << ", " << j;
            }
    }
}
