/*
 * Compares the grey-image helpers with OpenCV where it has an equivalent, and with small cases
 * worked by hand elsewhere. The Otsu tests fill a histogram, take the threshold from it and accept
 * a different answer from OpenCV only if both split the greys equally well. The rest covers
 * gradients, smoothing, the tile grid and the local threshold map, including sizes and tile counts
 * that must be refused.
 */
#include "targets/thresholds.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "img.h"
#include "test_photos.h"

using namespace varelto::img;

namespace {

// Between-class variance of threshold t, in long double, to recognise ties.
long double variance_at(const double *p, int t)
{
    // w is the weight of the greys up to t, m their first moment and mt that of the whole
    // histogram. The masses must add up to 1, since 1 - w is used as the weight of the upper
    // class.
    long double w = 0, m = 0, mt = 0;
    for (int i = 0; i < 256; ++i) mt += i * (long double)p[i];
    for (int i = 0; i <= t; ++i) w += p[i], m += i * (long double)p[i];
    // One class is empty, so there is no split, and the divisions below would be by zero.
    if (w <= 0 || w >= 1) return 0;
    // Difference of the two class means. With half the mass at 50 and half at 200, t = 50 gives
    // 200 - 50 = 150 and a variance of 5625. Every t up to 199 gives the same, which is how ties
    // arise.
    const long double d = (mt - m) / (1 - w) - m / w;
    return w * (1 - w) * d * d;
}

// Our threshold against OpenCV's Otsu threshold on one grey image: equal, or
// both of the same variance (a tie, where ours is the smaller t).
void expect_otsu_like_opencv(const cv::Mat &grey, const std::string &what)
{
    std::vector<double> hist(256);
    double *h = hist.data();
    // grey is read as one unbroken block, so its rows must be stored without gaps. A failed ASSERT
    // leaves only this helper; the calling loop goes on with its next image.
    ASSERT_EQ(histogram_count(grey.data, grey.cols, grey.rows, &h), 1);
    const int ours = find_threshold(hist.data());
    cv::Mat dst;
    // With THRESH_OTSU the passed threshold of 0 is ignored and the one chosen by OpenCV is
    // returned.
    const int theirs = int(cv::threshold(grey, dst, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU));
    if (ours == theirs) return;
    const long double vo = variance_at(h, ours), vt = variance_at(h, theirs);
    EXPECT_NEAR(double(vo), double(vt), 1e-9 * double(vt)) << what << ": ours " << ours << " opencv " << theirs;
    EXPECT_LT(ours, theirs) << what;
}

}  // namespace

TEST(Thresholds, OtsuEqualsOpenCVOnRandomImages)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 1000; ++i) {
        // Sides from 8 to 67 pixels.
        const int w = 8 + int(rng() % 60), h = 8 + int(rng() % 60);
        cv::Mat grey(h, w, CV_8U);
        // Two or three grey populations of random spread, or plain uniform.
        const int kind = int(rng() % 3);
        std::normal_distribution<double> mode[3] = {std::normal_distribution<double>(rng() % 256, 1 + rng() % 40),
                                                    std::normal_distribution<double>(rng() % 256, 1 + rng() % 40),
                                                    std::normal_distribution<double>(rng() % 256, 1 + rng() % 40)};
        for (int k = 0; k < w * h; ++k) {
            // kind 1 picks between the first two populations for each pixel and kind 2 among all
            // three.
            double v = kind == 0 ? double(rng() % 256) : mode[rng() % (kind + 1)](rng);
            // Clamping before the cast piles stray values up at 0 and 255 instead of wrapping them
            // round. The L suffixes match the long from lround, as std::clamp needs a single type.
            grey.data[k] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
        }
        expect_otsu_like_opencv(grey, "image " + std::to_string(i));
    }
}

TEST(Thresholds, OtsuEqualsOpenCVOnPhotos)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    for (const char *name : {"IMG_0001.JPG", "IMG_0007.JPG", "IMG_0013.JPG", "IMG_0020.JPG"}) {
        cv::Mat photo = varelto::img::test::load_photo("block-small", name), grey;
        // cvtColor throws on an empty image, so a photo that failed to load has to stop the test
        // first.
        ASSERT_FALSE(photo.empty()) << name;
        cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
        expect_otsu_like_opencv(grey, name);
    }
}

TEST(Thresholds, HistogramCases)
{
    struct Case {
        std::vector<std::pair<int, double>> mass;
        int threshold;
    };
    // A threshold is the highest grey of the dark class, so 10 and 11 against 240 give 11; -1
    // means there are not two classes to separate.
    const Case cases[] = {
        {{{77, 1.0}}, -1},                       // one spike
        {{}, -1},                                // empty
        {{{50, 0.5}, {200, 0.5}}, 50},           // two equal spikes: the dark one's value
        {{{10, 0.25}, {11, 0.25}, {240, 0.5}}, 11},
        {{{0, 0.5}, {255, 0.5}}, 0},
    };
    for (const Case &c : cases) {
        std::vector<double> hist(256, 0.0);
        for (auto [value, mass] : c.mass) hist[value] = mass;
        EXPECT_EQ(find_threshold(hist.data()), c.threshold);
        double *h = hist.data();
        EXPECT_EQ(find_trough(&h), c.threshold);
    }

    // A tile of one grey value has no threshold; a two-valued one splits.
    std::vector<uint8_t> tile(12, 90);
    EXPECT_EQ(tile_otsu_threshold(4, 3, tile.data()), -1);
    tile[5] = 140;
    EXPECT_EQ(tile_otsu_threshold(4, 3, tile.data()), 90);
    std::vector<int32_t> values = {30, 30, 31, 200, 201, 30};
    Ellipse samples{};
    samples.npts = int32_t(values.size());
    // The record only borrows the vector's memory, so values must outlive the call and nothing is
    // freed.
    samples.values = values.data();
    EXPECT_EQ(outline_otsu_threshold(&samples), 31);
}

TEST(Thresholds, GradientOfRamp)
{
    const uint8_t ramp[8] = {0, 10, 20, 30, 0, 10, 20, 30};
    int16_t h[8], v[8];
    uint16_t m[8];
    ASSERT_EQ(gradient_image(ramp, 4, 2, h, v, m), 1);
    // Inner differences span two pixels and are not halved: 20 - 0 = 20. At either end only one
    // neighbour exists, which gives 10.
    EXPECT_EQ(std::vector<int16_t>(h, h + 4), (std::vector<int16_t>{10, 20, 20, 10}));
    EXPECT_EQ(std::vector<int16_t>(v, v + 4), (std::vector<int16_t>{0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint16_t>(m + 4, m + 8), (std::vector<uint16_t>{10, 20, 20, 10}));
    const uint8_t diagonal[4] = {0, 3, 4, 7};  // h = 3, v = 4 everywhere: magnitude 5
    ASSERT_EQ(gradient_image(diagonal, 2, 2, h, v, m), 1);
    EXPECT_EQ(m[0], 5);
    // One column has no horizontal neighbour to subtract, so the call must fail.
    EXPECT_EQ(gradient_image(ramp, 1, 8, h, v, m), 0);
}

TEST(Thresholds, SmoothingKeepsFrame)
{
    std::mt19937 rng(3);
    // An image 4 pixels wide or high has no pixel two steps from every side, so all of it must
    // come back unchanged.
    for (auto [w, h] : {std::pair{40, 30}, std::pair{4, 30}, std::pair{30, 4}}) {
        std::vector<uint8_t> src(size_t(w) * h), dst(src.size());
        for (uint8_t &v : src) v = uint8_t(rng());
        ASSERT_EQ(smooth_image(src.data(), w, h, dst.data()), 1);
        cv::Mat blurred;
        cv::Mat s(h, w, CV_8U, src.data());
        cv::Mat sf;
        // Blurring in double keeps OpenCV from rounding, so the floor can be checked.
        s.convertTo(sf, CV_64F);
        // The border mode has no effect on the result: only pixels at least 2 from the edge are
        // compared, and the kernel reaches no farther.
        cv::GaussianBlur(sf, blurred, cv::Size(5, 5), 1.0, 1.0, cv::BORDER_REPLICATE);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t got = dst[size_t(y) * w + x];
                if (x < 2 || y < 2 || x >= w - 2 || y >= h - 2) {
                    ASSERT_EQ(got, src[size_t(y) * w + x]) << x << "," << y;
                } else {  // the floor of the weighted sum
                    // If got is the floor, the exact sum lies between got and got + 1, thus within
                    // 0.5 of the middle.
                    ASSERT_NEAR(got + 0.5, blurred.at<double>(y, x), 0.5 + 1e-9) << x << "," << y;
                }
            }
    }
    // A constant image stays constant.
    std::vector<uint8_t> flat(100, 173), out(100);
    // Weights adding up to slightly less than 1 would make the floor 172 here.
    smooth_image(flat.data(), 10, 10, out.data());
    EXPECT_EQ(out, flat);
}

TEST(Thresholds, TileGrid)
{
    struct Case {
        int width, height, tiles;
        TileGrid grid;
    };
    // In the first case 100 / 3 = 33, and three tiles cover 99 columns, so a fourth one holds the
    // last column. The height divides evenly and needs no extra row of tiles.
    const Case cases[] = {
        {100, 90, 3, {33, 30, 4, 3, 1, 30}},
        {640, 480, 4, {160, 120, 4, 4, 160, 120}},
        {7, 5, 5, {1, 1, 7, 5, 1, 1}},
    };
    for (const Case &c : cases) {
        TileGrid g{};
        ASSERT_TRUE(tile_grid(c.width, c.height, c.tiles, &g));
        EXPECT_EQ(std::vector<int>({g.tile_width, g.tile_height, g.across, g.down, g.last_width, g.last_height}),
                  std::vector<int>({c.grid.tile_width, c.grid.tile_height, c.grid.across, c.grid.down,
                                    c.grid.last_width, c.grid.last_height}));
    }
    TileGrid g{};
    // 6 is more than the shorter side of 5 and would give tiles of no height.
    for (int tiles : {0, -1, 6}) EXPECT_FALSE(tile_grid(7, 5, tiles, &g)) << tiles;
}

TEST(Thresholds, LocalThresholdFollowsTiles)
{
    // A dark stripe in each half, the right half brighter throughout: each
    // half keeps its own split. Rows 0 and 16 hold a few mid-grey stripe
    // pixels, so that the dark class of every tile reaches above the stripe.
    const int w = 64, h = 32;
    // The right stripe at 150 is brighter than the left background at 120, yet must come out as 1
    // and the background as 0, so no single threshold for the whole image could pass.
    auto value = [](int x, int y) {
        const bool left = x < 32, stripe = left ? (x >= 4 && x < 12) : (x >= 52 && x < 60);
        if (!stripe) return left ? 120 : 250;
        if (y == 0 || y == 16) return left ? 40 : 175;
        return left ? 10 : 150;
    };
    std::vector<uint8_t> img(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img[size_t(y) * w + x] = uint8_t(value(x, y));
    // 7 is neither of the two results, so a pixel that was never written fails the comparison.
    std::vector<int32_t> map(img.size(), 7);
    ASSERT_TRUE(local_threshold_map(w, h, img.data(), map.data(), 2));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int v = value(x, y);
            // These greys sit at the tiles' own split values, where interpolation between tiles
            // could decide either way.
            if (v == 40 || v == 175) continue;
            ASSERT_EQ(map[size_t(y) * w + x], (v == 10 || v == 150) ? 1 : 0) << x << "," << y;
        }
    std::vector<int32_t> untouched = map;
    EXPECT_FALSE(local_threshold_map(w, h, img.data(), map.data(), 0));
    // 33 is one more than the shorter side of 32.
    EXPECT_FALSE(local_threshold_map(w, h, img.data(), map.data(), 33));
    EXPECT_EQ(map, untouched);
}
