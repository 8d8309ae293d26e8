#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dem.h"
#include "testing/band_sources.h"

namespace varelto::dem {
namespace {

using test::hand_layer;
using test::Workspace;

constexpr float kMaskNoData = -9999;

int count_of(const ndvi_t &ws, uint8_t v)
{
    int n = 0;
    for (int i = 0; i < ws.mask.width * ws.mask.height; ++i) n += ws.mask.data[i] == v;
    return n;
}

// A 6 x 5 layer at (10, 20) with cells of 2: values r * 10 + c, one
// no-data cell.
std::vector<float> grid_values()
{
    std::vector<float> v(30);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 6; ++c) v[r * 6 + c] = float(r * 10 + c);
    v[2 * 6 + 2] = kMaskNoData;
    return v;
}

TEST(BandMask, BoundsSelectionsAndRefusals)
{
    Workspace w;
    ndvi_layer_t *L = hand_layer(w.ws, grid_values(), 6, 5, kMaskNoData, 10, 20, 2);
    ndvi_mask_reset(&w.ws, L);
    EXPECT_EQ(count_of(w.ws, 0), 30);  // first row and column free too
    ASSERT_EQ(w.ws.bound.ncontour, 1);
    EXPECT_EQ(w.ws.bound.contours[0].npoint, 4);
    EXPECT_EQ(w.ws.bound.contours[0].points[2], 22);  // x0 + width x cell

    struct Step {
        const char *what;
        int (*run)(ndvi_t *, ndvi_layer_t *);
        int result;      // the operation's result
        int selected;    // mask cells of 1 afterwards
        int outside;     // mask cells of 255 afterwards
    };
    const Step steps[] = {
        // The rectangle bound marks the first row and column (their test
        // points lie on its edges).
        {"range 0..100", [](ndvi_t *ws, ndvi_layer_t *l) { return ndvi_mask_rangesegment(ws, l, 0, 100); }, 19, 19, 10},
        {"range = 33", [](ndvi_t *ws, ndvi_layer_t *l) { return ndvi_mask_rangesegment(ws, l, 33, 33); }, 1, 1, 10},
        {"range = 3, first row", [](ndvi_t *ws, ndvi_layer_t *l) { return ndvi_mask_rangesegment(ws, l, 3, 3); }, 0, 0, 10},
        {"stick tol 0", [](ndvi_t *ws, ndvi_layer_t *l) { const double p[2] = {17.5, 26.5}; return ndvi_mask_magicstick(ws, l, p, 0, 1); }, 1, 1, 10},
        {"stick adds", [](ndvi_t *ws, ndvi_layer_t *l) { const double p[2] = {21, 29}; return ndvi_mask_magicstick(ws, l, p, 1.5f, 0); }, 2, 3, 10},
        {"stick on selected", [](ndvi_t *ws, ndvi_layer_t *l) { const double p[2] = {21, 29}; return ndvi_mask_magicstick(ws, l, p, 99, 0); }, 0, 3, 10},
        {"stick on no data", [](ndvi_t *ws, ndvi_layer_t *l) { const double p[2] = {15, 25}; return ndvi_mask_magicstick(ws, l, p, 99, 0); }, 0, 3, 10},
        {"stick outside bound", [](ndvi_t *ws, ndvi_layer_t *l) { const double p[2] = {11, 25}; return ndvi_mask_magicstick(ws, l, p, 99, 0); }, 0, 3, 10},
        {"stick beside grid", [](ndvi_t *ws, ndvi_layer_t *l) { const double p[2] = {23, 25}; return ndvi_mask_magicstick(ws, l, p, 99, 0); }, 0, 3, 10},
        {"stick below grid", [](ndvi_t *ws, ndvi_layer_t *l) { const double p[2] = {15, 19.5}; return ndvi_mask_magicstick(ws, l, p, 99, 0); }, 0, 3, 10},
        {"stick replaces", [](ndvi_t *ws, ndvi_layer_t *l) { const double p[2] = {13, 23}; return ndvi_mask_magicstick(ws, l, p, 2.5f, 1); }, 3, 3, 10},
        {"triangle bound", [](ndvi_t *ws, ndvi_layer_t *l) { const double t[6] = {9, 19, 30, 19, 9, 40}; return ndvi_mask_set_bound(ws, l, 3, t); }, 1, 0, 0},
        {"reversed", [](ndvi_t *ws, ndvi_layer_t *) { return ndvi_mask_reverse_bound(ws); }, 1, 0, 30},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.run(&w.ws, L), s.result);
        EXPECT_EQ(count_of(w.ws, 1), s.selected);
        EXPECT_EQ(count_of(w.ws, 255), s.outside);
    }
}

TEST(BandMask, BoundPolygonLimitsTheSelection)
{
    Workspace w;
    ndvi_layer_t *L = hand_layer(w.ws, std::vector<float>(100, 1.f), 10, 10);
    // A triangle over the south-west half: corners on the diagonal lie on
    // its edge and count as outside.
    const double tri[6] = {-0.5, -0.5, 10.5, -0.5, -0.5, 10.5};
    ASSERT_EQ(ndvi_mask_set_bound(&w.ws, L, 3, tri), 1);
    int inside = 0;
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c) {
            const bool in = c + r < 10;
            inside += in;
            ASSERT_EQ(w.ws.mask.data[r * 10 + c], in ? 0 : 255) << c << "," << r;
        }
    // Cells are marked when taken from the fill stack, so a cell pushed by
    // two neighbours counts twice in the result; the mask holds each once.
    const double seed[2] = {0.5, 0.5};
    EXPECT_GE(ndvi_mask_magicstick(&w.ws, L, seed, 0.5f, 1), inside);
    EXPECT_EQ(count_of(w.ws, 1), inside);
    EXPECT_EQ(ndvi_mask_rangesegment(&w.ws, L, 0, 2), inside);
    // The rectangle minus the triangle: the other half, without the nine
    // corners on the diagonal.
    ASSERT_EQ(ndvi_mask_reverse_bound(&w.ws), 1);
    EXPECT_EQ(count_of(w.ws, 0), 100 - inside - 9);
    // A bound inside the layer reversed: the rectangle with a hole; every
    // contour counts alike, so the cells inside the hole stay free (inside
    // the outer contour).
    const double square[8] = {3.5, 3.5, 6.5, 3.5, 6.5, 6.5, 3.5, 6.5};
    ASSERT_EQ(ndvi_mask_set_bound(&w.ws, L, 4, square), 1);
    EXPECT_EQ(count_of(w.ws, 0), 9);
    ASSERT_EQ(ndvi_mask_reverse_bound(&w.ws), 1);
    EXPECT_EQ(w.ws.bound.ncontour, 2);
    EXPECT_EQ(count_of(w.ws, 0), 81);
}

TEST(BandMask, MagicStickEqualsFloodFill)
{
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(0, 10);
    const int W = 80, H = 60;
    std::vector<float> v(W * H);
    // Smooth bumps, so that regions of similar values are large.
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) v[r * W + c] = 5 + 3 * std::sin(c * 0.13f) * std::cos(r * 0.11f) + u(rng) * 0.2f;
    Workspace w;
    ndvi_layer_t *L = hand_layer(w.ws, v, W, H);
    const double bound[8] = {10.2, 5.2, 70.4, 8.8, 66.3, 55.1, 3.3, 50.6};
    ASSERT_EQ(ndvi_mask_set_bound(&w.ws, L, 4, bound), 1);
    const std::vector<uint8_t> outside(w.ws.mask.data, w.ws.mask.data + W * H);
    for (float tol : {0.37f, 0.91f, 1.73f}) {
        SCOPED_TRACE(tol);
        const int sc = 37, sr = 29;
        const double seed[2] = {sc + 0.5, sr + 0.5};
        ASSERT_GT(ndvi_mask_magicstick(&w.ws, L, seed, tol, 1), 0);
        // OpenCV: fixed range around the seed value, 8-connected, the cells
        // outside the bound blocked in the fill mask.
        cv::Mat img(H, W, CV_32F, v.data());
        cv::Mat mask = cv::Mat::zeros(H + 2, W + 2, CV_8U);
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) mask.at<uint8_t>(r + 1, c + 1) = outside[r * W + c] ? 1 : 0;
        // Strict |v - s| < tol against OpenCV's closed range: the same set
        // away from ties, which random values do not hit.
        cv::floodFill(img.clone(), mask, cv::Point(sc, sr), 0, nullptr, cv::Scalar(tol), cv::Scalar(tol),
                      8 | cv::FLOODFILL_FIXED_RANGE | cv::FLOODFILL_MASK_ONLY | (2 << 8));
        int differ = 0, filled = 0;
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                const bool theirs = mask.at<uint8_t>(r + 1, c + 1) == 2;
                filled += theirs;
                differ += theirs != (w.ws.mask.data[r * W + c] == 1);
            }
        EXPECT_EQ(differ, 0);
        EXPECT_GT(filled, 10);
    }
}

TEST(BandMask, HistogramCountsTheCellsInsideTheBound)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Workspace w;
    // Values 0..1 over a 5 x 4 grid (row 0 and column 0 fall outside the
    // rectangle bound), a NaN and a no-data cell.
    std::vector<float> v = {9, 9, 9, 9, 9, 9, 0.0f, 0.5f, 1.0f, 0.25f, 9, 0.5f, nan, kMaskNoData, 0.999f, 9, 0.0f, 0.0f, 1.0f, 0.75f};
    ndvi_layer_t *L = hand_layer(w.ws, v, 5, 4);
    L->max = 1;  // the 9s sit outside the bound; the range is 0..1
    double h[256];
    ASSERT_EQ(ndvi_generate_histo(&w.ws, L, h), 1);
    std::vector<double> want(256, 0.0);
    const float inside[] = {0.0f, 0.5f, 1.0f, 0.25f, 0.5f, 0.999f, 0.0f, 0.0f, 1.0f, 0.75f};
    for (float x : inside) want[std::min(255, int(std::floor(256.0 * x)))] += 1.0 / 10;
    for (int i = 0; i < 256; ++i) EXPECT_DOUBLE_EQ(h[i], want[i]) << i;
    EXPECT_DOUBLE_EQ(h[128], 0.2);  // 0.5
    EXPECT_DOUBLE_EQ(h[255], 0.3);  // 1.0 twice, 0.999
    EXPECT_EQ(count_of(w.ws, 255), 8);

    // One value: everything in bin 0. Nothing counted: all zero.
    ndvi_layer_t *K = hand_layer(w.ws, std::vector<float>(9, 2.f), 3, 3);
    ASSERT_EQ(ndvi_generate_histo(&w.ws, K, h), 1);
    EXPECT_EQ(h[0], 1.0);
    ndvi_layer_t *E = hand_layer(w.ws, {kMaskNoData, kMaskNoData, kMaskNoData, kMaskNoData}, 2, 2);
    ASSERT_EQ(ndvi_generate_histo(&w.ws, E, h), 1);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(h[i], 0.0);
}

}  // namespace
}  // namespace varelto::dem
