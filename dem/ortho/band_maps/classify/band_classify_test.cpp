#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "dem.h"
#include "testing/band_references.h"
#include "testing/band_sources.h"

namespace varelto::dem {
namespace {

using test::hand_layer;
using test::Workspace;

constexpr float kClassNoData = -9999;

std::vector<int> class_sizes(const ndvi_t &ws, int n)
{
    std::vector<int> size(size_t(n) + 1, 0);
    for (int i = 0; i < ws.map.width * ws.map.height; ++i) ++size[ws.map.data[i]];
    return size;
}

// Class numbers never decrease with the value (ties aside).
void expect_ordered(const ndvi_t &ws, const ndvi_layer_t *L)
{
    std::vector<std::pair<float, int>> vc;
    for (int i = 0; i < L->width * L->height; ++i)
        if (ws.map.data[i]) vc.push_back({L->raster.data[i], ws.map.data[i]});
    std::sort(vc.begin(), vc.end());
    for (size_t i = 1; i < vc.size(); ++i)
        if (vc[i].first > vc[i - 1].first) {
            ASSERT_GE(vc[i].second, vc[i - 1].second) << vc[i].first;
        }
}

TEST(BandClassify, EqualIntervals)
{
    Workspace w;
    ndvi_layer_t *L = hand_layer(w.ws, {0.0f, 0.25f, 0.5f, 0.74f, 1.0f, kClassNoData, 0.3f, 0.9f}, 4, 2, kClassNoData, 0, 0, 0.5);
    ASSERT_NE(ndvi_generate_map(&w.ws, L, 4, 0), 0);
    EXPECT_EQ(w.ws.method, 0);
    EXPECT_EQ(w.ws.nclass, 5);
    const uint8_t want[] = {1, 2, 3, 3, 4, 0, 2, 4};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(w.ws.map.data[i], want[i]) << i;
    EXPECT_EQ(w.ws.classes[3].min, 0.5f);
    EXPECT_EQ(w.ws.classes[3].max, 0.75f);
    EXPECT_EQ(w.ws.classes[0].min, kClassNoData);
    EXPECT_EQ(w.ws.classes[0].area, 0.25f);  // one no-data cell
    EXPECT_EQ(w.ws.classes[3].area, 0.5f);
    // Colours from the ramp at i / n; class 0 takes the ramp's start.
    EXPECT_EQ(w.ws.classes[0].b, 255);
    EXPECT_EQ(w.ws.classes[2].g, 255);
    EXPECT_EQ(w.ws.classes[2].r, 0);
    EXPECT_EQ(w.ws.classes[4].r, 255);

    // Class sizes equal the counts of a sorted copy between the bounds.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(600);
    for (float &x : v) x = u(rng);
    L = hand_layer(w.ws, v, 30, 20);
    for (int n : {5, 255}) {
        ASSERT_NE(ndvi_generate_map(&w.ws, L, n, 0), 0);
        std::vector<float> s = v;
        std::sort(s.begin(), s.end());
        const auto size = class_sizes(w.ws, n);
        const float d = (L->max - L->min) / n;
        for (int c = 1; c <= n; ++c) {
            const double lo = c == 1 ? -1e9 : double(L->min) + (c - 1) * double(d);
            const double hi = c == n ? 1e9 : double(L->min) + c * double(d);
            const long count = std::count_if(s.begin(), s.end(), [&](float x) { return x >= lo && x < hi; });
            ASSERT_EQ(size[c], count) << n << " classes, class " << c;
        }
        expect_ordered(w.ws, L);
    }
}

TEST(BandClassify, EqualCountsFollowTheSortedValues)
{
    Workspace w;
    // 10 cells, 3 classes: 3, 3 and the remaining 4.
    ndvi_layer_t *L = hand_layer(w.ws, {9, 1, 8, 2, 7, 3, 6, 4, 5, 0, kClassNoData, kClassNoData}, 6, 2);
    ASSERT_EQ(ndvi_generate_map(&w.ws, L, 3, 1), 1);
    EXPECT_EQ(class_sizes(w.ws, 3), (std::vector<int>{2, 3, 3, 4}));
    const uint8_t want[] = {3, 1, 3, 1, 3, 2, 3, 2, 2, 1, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(w.ws.map.data[i], want[i]) << i;
    EXPECT_EQ(w.ws.classes[1].min, 0.f);
    EXPECT_EQ(w.ws.classes[1].max, 2.f);
    EXPECT_EQ(w.ws.classes[2].min, 2.f);
    EXPECT_EQ(w.ws.classes[3].max, 9.f);
    EXPECT_EQ(w.ws.classes[0].area, 2.f);

    // Many cells with duplicates: sizes per = N / n, the last the rest, and
    // the classes cut the sorted values at those ranks. (Distinct values lie
    // further apart than a 256th of the range, so no bucket that is split by
    // position holds two of them.)
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> u(0, 99);
    std::vector<float> v(120 * 90);
    for (float &x : v) x = u(rng) == 0 ? kClassNoData : float(u(rng)) * 0.37f;
    L = hand_layer(w.ws, v, 120, 90);
    std::vector<float> s;
    for (float x : v)
        if (x != kClassNoData) s.push_back(x);
    std::sort(s.begin(), s.end());
    const int N = int(s.size());
    for (int n : {5, 255}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(ndvi_generate_map(&w.ws, L, n, 1), 1);
        const auto size = class_sizes(w.ws, n);
        for (int c = 1; c < n; ++c) ASSERT_EQ(size[c], N / n) << c;
        EXPECT_EQ(size[n], N - (n - 1) * (N / n));
        // Cells of class c hold exactly the values of ranks [(c-1) per, c per).
        std::vector<std::vector<float>> got(size_t(n) + 1);
        for (size_t i = 0; i < v.size(); ++i) got[w.ws.map.data[i]].push_back(v[i]);
        for (int c = 1; c <= n; ++c) {
            std::sort(got[c].begin(), got[c].end());
            const auto from = s.begin() + (c - 1) * (N / n);
            ASSERT_TRUE(std::equal(got[c].begin(), got[c].end(), from)) << "class " << c;
            EXPECT_EQ(w.ws.classes[c].max, got[c].back());
        }
    }
}

TEST(BandClassify, KMeansAgainstOpenCv)
{
    // Three well separated groups and a spread of noise.
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0, 1);
    std::vector<float> v;
    for (int i = 0; i < 2400; ++i) {
        const int k = i % 4;
        v.push_back(k == 3 ? float(i % 97) * 0.3f : (k * 10.0f + g(rng)));
    }
    Workspace w;
    ndvi_layer_t *L = hand_layer(w.ws, v, 60, 40);
    for (int n : {3, 5}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(ndvi_generate_map(&w.ws, L, n, 2), 1);
        EXPECT_EQ(std::count(w.ws.map.data, w.ws.map.data + v.size(), 0), 0);
        std::vector<double> mean;
        const double ours = test::within_class_squares(v, w.ws.map.data, n, &mean);
        double previous = -1e30;
        for (int c = 1; c <= n; ++c) {
            if (std::isnan(mean[c])) continue;
            EXPECT_GT(mean[c], previous);  // ascending by mean
            previous = mean[c];
            EXPECT_LE(w.ws.classes[c].min, w.ws.classes[c].max);
        }
        const double theirs = test::opencv_kmeans_squares(v, n);
        EXPECT_LE(ours, 1.01 * theirs + 1e-9) << "ours " << ours << ", OpenCV " << theirs;
    }
}

TEST(BandClassify, NaNConstantAndDegenerateLayers)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Workspace w;
    // NaN cells count as no data in every method.
    ndvi_layer_t *L = hand_layer(w.ws, {0.1f, nan, 0.5f, 0.9f, nan, 0.3f}, 3, 2);
    for (int method : {0, 1, 2}) {
        SCOPED_TRACE(method);
        ASSERT_EQ(ndvi_generate_map(&w.ws, L, 2, method), 1);
        EXPECT_EQ(w.ws.map.data[1], 0);
        EXPECT_EQ(w.ws.map.data[4], 0);
        EXPECT_EQ(w.ws.classes[0].area, 2.f);
        EXPECT_EQ(w.ws.map.data[0], 1);
        EXPECT_EQ(w.ws.map.data[3], 2);
    }
    // A constant layer: equal intervals put everything in class 1; equal
    // counts split the equal values by position.
    L = hand_layer(w.ws, std::vector<float>(7, 4.f), 7, 1);
    ASSERT_EQ(ndvi_generate_map(&w.ws, L, 3, 0), 1);
    EXPECT_EQ(class_sizes(w.ws, 3), (std::vector<int>{0, 7, 0, 0}));
    ASSERT_EQ(ndvi_generate_map(&w.ws, L, 3, 1), 1);
    EXPECT_EQ(class_sizes(w.ws, 3), (std::vector<int>{0, 2, 2, 3}));
    // Fewer cells than classes: one cell per class while they last.
    L = hand_layer(w.ws, {3, 1}, 2, 1);
    ASSERT_EQ(ndvi_generate_map(&w.ws, L, 4, 1), 1);
    EXPECT_EQ(class_sizes(w.ws, 4), (std::vector<int>{0, 1, 1, 0, 0}));
    EXPECT_EQ(w.ws.map.data[0], 2);
    // k-means needs two valid cells; an unknown method leaves the map at 0.
    L = hand_layer(w.ws, {3, kClassNoData}, 2, 1);
    EXPECT_EQ(ndvi_generate_map(&w.ws, L, 2, 2), 0);
    EXPECT_EQ(class_sizes(w.ws, 2)[0], 2);
    L = hand_layer(w.ws, {3, 4}, 2, 1);
    EXPECT_NE(ndvi_generate_map(&w.ws, L, 2, 3), 0);
    EXPECT_EQ(class_sizes(w.ws, 2)[0], 2);
    // A layer without cells changes nothing.
    ndvi_layer_t *before = w.ws.map_layer;
    ndvi_add_layer(&w.ws, "empty", "nir", 0);
    EXPECT_EQ(ndvi_generate_map(&w.ws, w.ws.layers[w.ws.nlayer - 1], 2, 0), 0);
    EXPECT_EQ(w.ws.map_layer, before);
}

}  // namespace
}  // namespace varelto::dem
