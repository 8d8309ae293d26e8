/*
 * Exercises the border, reduce, expand, Laplacian and weight-division routines, first on images
 * small enough to work out by hand, then on a photo. The photo results are compared with OpenCV,
 * or with the photo itself after a pyramid is built and collapsed again. The routines fill targets
 * that the caller has sized, so the tests size each target first; the Laplacian builder is the
 * exception and allocates its own levels. Hand-worked results are compared exactly or to float
 * rounding, photos to 1e-3 per sample.
 */
#include "pyramid.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "test_photos.h"

using namespace varelto::img;
using varelto::img::test::Owned;

namespace {

// Samples are interleaved by channel, row after row. `values` may be shorter than the image but
// must not exceed w * h * cn, since nothing bounds the copy.
Owned<Matf> *make(Owned<Matf> &m, int w, int h, int cn, std::vector<float> values = {})
{
    MatfReset(m.get(), w, h, cn);
    for (size_t i = 0; i < values.size(); ++i) m->data[i] = values[i];
    return &m;
}

// The largest difference over all samples and channels, so one wrong border pixel fails a test
// that a mean would let pass.
double max_abs_diff(const cv::Mat &a, const cv::Mat &b)
{
    return cv::norm(a, b, cv::NORM_INF);
}

// The crop must lie inside the photo, or OpenCV throws. Conversion does not rescale, so tolerances
// are in the photo's own sample units.
cv::Mat photo_float(int width, int height)
{
    cv::Mat photo = varelto::img::test::load_photo("block-small", "IMG_0005.JPG");
    cv::Mat f;
    photo(cv::Rect(0, 0, width, height)).convertTo(f, CV_32FC3);
    return f;
}

}  // namespace

TEST(Pyramid, BorderIndex)
{
    struct Case {
        int p, len, rule, expected;
    };
    // Far positions fold more than once: -9 in 3 with the reflect rule goes to 8, then -3, then 2.
    // Length 1 needs its early return, as mirroring would swing between -7 and 7 for ever.
    const Case cases[] = {
        {-1, 5, kBorderReflect, 0}, {5, 5, kBorderReflect, 4}, {-1, 5, kBorderMirror, 1}, {5, 5, kBorderMirror, 3},
        {-3, 2, kBorderMirror, 1},  {-2, 5, kBorderReflect, 1}, {6, 5, kBorderMirror, 2}, {3, 5, kBorderMirror, 3},
        {-7, 1, kBorderMirror, 0},  {9, 1, kBorderReflect, 0},  {-9, 3, kBorderReflect, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(border_index(c.p, c.len, c.rule), c.expected) << c.p << " in " << c.len << " rule " << c.rule;
}

TEST(Pyramid, Borders)
{
    Owned<Matf> row, out;
    make(row, 3, 1, 1, {1, 2, 3});
    make(out, 7, 1, 1);
    ASSERT_TRUE(make_border(row.m, out.m, 0, 2, kBorderReflect));
    // Positions -2, -1 map to 1, 0 on the left and 3, 4 to 2, 1 on the right.
    EXPECT_EQ(std::vector<float>(out->data, out->data + 7), (std::vector<float>{2, 1, 1, 2, 3, 3, 2}));

    // Corners take the pixel at the mapped column and row; two channels.
    Owned<Matf> src, big;
    make(src, 2, 2, 2, {1, 10, 2, 20, 3, 30, 4, 40});
    make(big, 4, 4, 2);
    ASSERT_TRUE(make_border(src.m, big.m, 1, 1, kBorderMirror));
    EXPECT_EQ(big->data[0], 4.f);  // (-1, -1) -> (1, 1)
    EXPECT_EQ(big->data[1], 40.f);
    EXPECT_EQ(big->data[(3 * 4 + 3) * 2], 1.f);  // (2, 2) -> (0, 0)
    const float fill[2] = {-1.f, -2.f};
    ASSERT_TRUE(make_constant_border(src.m, big.m, 1, 1, fill));
    EXPECT_EQ(big->data[0], -1.f);
    EXPECT_EQ(big->data[1], -2.f);
    EXPECT_EQ(big->data[(1 * 4 + 1) * 2], 1.f);
    // Row 2, column 3 lies just right of the block, which covers columns 1 and 2, so its second
    // channel takes the second fill value.
    EXPECT_EQ(big->data[(2 * 4 + 3) * 2 + 1], -2.f);

    Owned<Matf> too_small;
    make(too_small, 3, 3, 2);
    // Two rows placed at row 2 would end at row 4 of a target 3 high.
    EXPECT_FALSE(make_border(src.m, too_small.m, 2, 0, kBorderMirror));
}

TEST(Pyramid, ReduceAndExpandSmallCases)
{
    Owned<Matf> pair, half;
    make(pair, 2, 1, 1, {10, 30});
    make(half, 1, 1, 1);
    ASSERT_TRUE(pyramid_reduce(pair.m, half.m, kBorderMirror));
    // Mirrored taps read 10 30 10 30 10: 60 + 240 + 20 = 320, times 16 for the single repeated
    // row, over 256 gives 20.
    EXPECT_FLOAT_EQ(half->data[0], 20.f);

    Owned<Matf> flat, flat_half;
    make(flat, 7, 5, 3, std::vector<float>(7 * 5 * 3, 77.f));
    make(flat_half, 4, 3, 3);
    ASSERT_TRUE(pyramid_reduce(flat.m, flat_half.m, kBorderReflect));
    // The weights sum to 256 at border and interior pixels alike, so a flat image must stay flat.
    for (int i = 0; i < 4 * 3 * 3; ++i) EXPECT_FLOAT_EQ(flat_half->data[i], 77.f);

    Owned<Matf> one, two;
    make(one, 1, 1, 1, {5});
    make(two, 2, 2, 1);
    ASSERT_TRUE(pyramid_expand(one.m, two.m));
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(two->data[i], 5.f);

    const float a = 8, b = 24;
    Owned<Matf> ab, four;
    make(ab, 2, 1, 1, {a, b});
    make(four, 4, 2, 1);
    ASSERT_TRUE(pyramid_expand(ab.m, four.m));
    // The left neighbour of the first sample is mirrored to b, the right neighbour of the last is
    // repeated as b. The values are 12, 16, 22 and 24.
    const float expected[4] = {(6 * a + 2 * b) / 8, (a + b) / 2, (a + 7 * b) / 8, b};
    for (int x = 0; x < 4; ++x) {
        EXPECT_FLOAT_EQ(four->data[x], expected[x]);
        EXPECT_FLOAT_EQ(four->data[4 + x], expected[x]);
    }
    // Odd target: the last odd column is dropped, the last row is an even row.
    Owned<Matf> odd;
    make(odd, 3, 1, 1);
    ASSERT_TRUE(pyramid_expand(ab.m, odd.m));
    EXPECT_FLOAT_EQ(odd->data[2], (a + 7 * b) / 8);
    Owned<Matf> column, column_up;
    make(column, 1, 2, 1, {a, b});
    make(column_up, 2, 3, 1);
    ASSERT_TRUE(pyramid_expand(column.m, column_up.m));
    EXPECT_FLOAT_EQ(column_up->data[4], (a + 7 * b) / 8);

    Owned<Matf> wrong;
    // Width 5 is neither 4 nor 3 for the expansion, nor 1 for the reduction.
    make(wrong, 5, 2, 1);
    EXPECT_FALSE(pyramid_expand(ab.m, wrong.m));
    EXPECT_FALSE(pyramid_reduce(ab.m, wrong.m, kBorderMirror));
}

// OpenCV's pyrDown and pyrUp use the same kernels with the mirror rule, so a
// real photo must come out the same (odd and even sizes).
TEST(Pyramid, ReduceAndExpandMatchOpenCV)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    for (cv::Size size : {cv::Size(640, 480), cv::Size(333, 257)}) {
        cv::Mat f = photo_float(size.width, size.height);
        Owned<Matf> src, down, up;
        varelto::img::test::to_matf(f, src.m);
        make(down, (size.width + 1) / 2, (size.height + 1) / 2, 3);
        ASSERT_TRUE(pyramid_reduce(src.m, down.m, kBorderMirror));
        cv::Mat cv_down;
        cv::pyrDown(f, cv_down, cv::Size((size.width + 1) / 2, (size.height + 1) / 2), cv::BORDER_REFLECT_101);
        EXPECT_LT(max_abs_diff(varelto::img::test::to_cv(down.m), cv_down), 1e-3) << size;

        // Doubling the reduced size gives 334 x 258 for the odd photo, so this checks the full
        // even target and not the original size.
        make(up, 2 * down->width, 2 * down->height, 3);
        ASSERT_TRUE(pyramid_expand(down.m, up.m));
        cv::Mat cv_up;
        cv::pyrUp(cv_down, cv_up, cv::Size(2 * down->width, 2 * down->height));
        EXPECT_LT(max_abs_diff(varelto::img::test::to_cv(up.m), cv_up), 1e-3) << size;
    }
}

TEST(Pyramid, LaplacianCollapsesToTheImage)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    for (int levels : {1, 5}) {
        cv::Mat f = photo_float(1000, 750);  // odd sizes from the third level on
        Owned<Matf> img;
        varelto::img::test::to_matf(f, img.m);
        // The records must start empty, because the builder releases whatever buffer each one
        // holds before storing a level.
        std::vector<Matf> pyr(static_cast<size_t>(levels) + 1, Matf{});
        ASSERT_TRUE(laplacian_pyramid(img.m, levels, pyr.data()));
        int w = 1000, h = 750;
        for (int i = 0; i <= levels; ++i) {
            EXPECT_EQ(pyr[i].width, w);
            EXPECT_EQ(pyr[i].height, h);
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
        // Collapsing must run from coarse to fine: level i has to be a complete Gaussian level
        // before it is expanded into level i - 1.
        for (int i = levels; i >= 1; --i) {
            Owned<Matf> up;
            make(up, pyr[i - 1].width, pyr[i - 1].height, 3);
            ASSERT_TRUE(pyramid_expand(pyr[i], up.m));
            for (size_t k = 0; k < size_t(up->width) * up->height * 3; ++k) pyr[i - 1].data[k] += up->data[k];
        }
        EXPECT_LT(max_abs_diff(varelto::img::test::to_cv(pyr[0]), f), 1e-3) << levels << " levels";
        for (Matf &m : pyr) std::free(m.data);
    }
    Owned<Matf> tiny, copy;
    make(tiny, 1, 1, 1, {3});
    ASSERT_TRUE(laplacian_pyramid(tiny.m, 0, &copy.m));
    EXPECT_EQ(copy->data[0], 3.f);
}

TEST(Pyramid, NormalizeByWeight)
{
    Owned<Matf> w, v;
    make(w, 3, 1, 1, {1.f, 0.5f, 0.f});
    make(v, 3, 1, 1, {255.f, 10.f, 0.f});
    ASSERT_TRUE(normalize_by_weight(w.m, v.m));
    EXPECT_EQ(v->data[0], 255.f);
    // 10 / 0.50001 is about 19.9996, which rounds to 20; the small addend also keeps the zero
    // weight below from dividing by zero.
    EXPECT_EQ(v->data[1], 20.f);
    EXPECT_EQ(v->data[2], 0.f);
    Owned<Matf> other;
    make(other, 2, 1, 1);
    EXPECT_FALSE(normalize_by_weight(other.m, v.m));
}
