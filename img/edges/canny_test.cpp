#include "edges/canny.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "img.h"

using namespace varelto::img;

namespace {

using Image = std::vector<uint8_t>;

Image run_canny(const Image &grey, int rows, int cols, double sigma = 1.0, int expect = 1)
{
    Image edge(grey.size(), 7);
    EXPECT_EQ(canny(grey.data(), rows, cols, edge.data(), sigma, 0.5, 0.8, nullptr, nullptr), expect);
    return edge;
}

Image vertical_step(int rows, int cols, int step_col)
{
    Image g(size_t(rows) * cols, 0);
    for (int r = 0; r < rows; ++r)
        for (int c = step_col; c < cols; ++c) g[size_t(r) * cols + c] = 255;
    return g;
}

// Synthetic discs and rectangles with their true edge pixels: the pixels
// whose centre lies within half a pixel of an outline.
struct Synthetic {
    cv::Mat grey;   // blurred (sigma 1) and noised (sigma 3 grey levels)
    cv::Mat truth;  // 255 on true edge pixels
};

struct Shape {
    bool disc;
    double cx, cy, r, w, h, angle;
    int level;

    // Signed distance of a point to the outline, negative inside.
    double distance(double px, double py) const
    {
        if (disc) return std::hypot(px - cx, py - cy) - r;
        const double c = std::cos(angle), s = std::sin(angle);
        const double u = std::fabs((px - cx) * c + (py - cy) * s) - w / 2;
        const double v = std::fabs(-(px - cx) * s + (py - cy) * c) - h / 2;
        if (u <= 0 && v <= 0) return std::max(u, v);
        return std::hypot(std::max(u, 0.0), std::max(v, 0.0));
    }
};

const Shape kShapes[] = {
    {true, 120.3, 130.6, 60.2, 0, 0, 0, 170},      {true, 380.7, 140.2, 45.5, 0, 0, 0, 40},
    {false, 140.4, 370.3, 0, 150.4, 90.7, 0, 190}, {false, 370.6, 380.1, 0, 120.4, 140.9, 0.5, 50},
    {true, 260.2, 260.8, 20.4, 0, 0, 0, 200},
};
constexpr int kGround = 110;

Synthetic synthetic_scene(int size, unsigned seed)
{
    static cv::Mat sharp, truth;  // the noise-free picture, rendered once (4 x 4 samples a pixel)
    if (sharp.empty()) {
        const int S = 4;
        sharp = cv::Mat(size, size, CV_32F);
        truth = cv::Mat(size, size, CV_8U, cv::Scalar(0));
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                double sum = 0;
                for (int sy = 0; sy < S; ++sy)
                    for (int sx = 0; sx < S; ++sx) {
                        const double px = x + (sx + 0.5) / S - 0.5, py = y + (sy + 0.5) / S - 0.5;
                        int level = kGround;
                        for (const Shape &s : kShapes)
                            if (s.distance(px, py) <= 0) level = s.level;
                        sum += level;
                    }
                sharp.at<float>(y, x) = float(sum / (S * S));
                for (const Shape &s : kShapes)
                    if (std::fabs(s.distance(x, y)) <= 0.5) truth.at<uint8_t>(y, x) = 255;
            }
    }
    cv::Mat fine;
    cv::GaussianBlur(sharp, fine, cv::Size(0, 0), 1.0);
    cv::Mat noise(size, size, CV_32F);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::NORMAL, 0, 3);
    cv::Mat grey;
    cv::Mat(fine + noise).convertTo(grey, CV_8U);
    return {grey, truth};
}

struct Score {
    double found, false_share;
};

// Share of true edge pixels with a detected edge within one pixel, and share
// of detected pixels farther than one pixel from every true edge pixel.
Score score(const cv::Mat &detected, const cv::Mat &truth)
{
    cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U), near_detected, near_truth;
    cv::dilate(detected, near_detected, kernel);
    cv::dilate(truth, near_truth, kernel);
    const double n_truth = cv::countNonZero(truth), n_detected = cv::countNonZero(detected);
    cv::Mat hit = truth & near_detected, stray = detected & ~near_truth;
    return {cv::countNonZero(hit) / n_truth, cv::countNonZero(stray) / std::max(1.0, n_detected)};
}

}  // namespace

TEST(Canny, SmoothingWindow)
{
    EXPECT_EQ(canny_window(1.0), 7);
    EXPECT_EQ(canny_window(0.5), 5);
}

TEST(Canny, ConstantImageHasNoEdge)
{
    const int rows = 12, cols = 15;
    Image grey(size_t(rows) * cols, 93);
    int16_t *dx = nullptr, *dy = nullptr;
    Image edge(grey.size(), 0);
    ASSERT_EQ(canny(grey.data(), rows, cols, edge.data(), 1.0, 0.5, 0.8, &dx, &dy), 1);
    for (size_t i = 0; i < grey.size(); ++i) {
        EXPECT_EQ(edge[i], 255);
        EXPECT_EQ(dx[i], 0);
        EXPECT_EQ(dy[i], 0);
    }
    std::free(dx);
    std::free(dy);

    // No candidate: the high threshold is 1.
    std::vector<int16_t> mag(grey.size(), 0);
    Image map(grey.size(), 0);
    int high = -1, low = -1;
    canny_hysteresis(mag.data(), map.data(), rows, cols, 0.5, 0.8, edge.data(), &high, &low);
    EXPECT_EQ(high, 1);
    EXPECT_EQ(low, 1);
}

TEST(Canny, VerticalStepGivesOneEdgePixelPerRow)
{
    const int rows = 20, cols = 30, step = 15;
    int16_t *dx = nullptr;
    Image grey = vertical_step(rows, cols, step), edge(grey.size());
    ASSERT_EQ(canny(grey.data(), rows, cols, edge.data(), 1.0, 0.5, 0.8, &dx, nullptr), 1);
    for (int r = 0; r < rows; ++r) {
        int count = 0, where = -1;
        for (int c = 0; c < cols; ++c)
            if (edge[size_t(r) * cols + c] == 0) ++count, where = c;
        if (r >= 1 && r <= rows - 3) {
            EXPECT_EQ(count, 1) << "row " << r;
            EXPECT_TRUE(where == step - 1 || where == step) << "row " << r << " column " << where;
        } else {
            EXPECT_EQ(count, 0) << "row " << r;
        }
    }
    // The derivative handed over is the smoothed grey x 90, not halved: beside
    // the step it exceeds half the jump of 255 x 90.
    const int16_t *row = dx + size_t(5) * cols;
    EXPECT_GT(*std::max_element(row, row + cols), 255 * 90 / 2);
    EXPECT_LE(*std::max_element(row, row + cols), 255 * 90);
    std::free(dx);
}

TEST(Canny, SmallImages)
{
    struct Case {
        int rows, cols, result;
    };
    // Three rows or columns or fewer hold no edge; below two nothing is run.
    for (Case c : {Case{3, 30, 1}, Case{30, 3, 1}, Case{2, 30, 1}, Case{1, 30, 0}, Case{30, 1, 0}}) {
        Image grey = vertical_step(c.rows, c.cols, c.cols / 2);
        if (c.cols < 8) {  // a horizontal step instead
            for (int r = 0; r < c.rows; ++r)
                for (int col = 0; col < c.cols; ++col) grey[size_t(r) * c.cols + col] = r >= c.rows / 2 ? 255 : 0;
        }
        Image edge = run_canny(grey, c.rows, c.cols, 1.0, c.result);
        for (uint8_t e : edge) EXPECT_EQ(e, 255) << c.rows << " x " << c.cols;
    }
}

TEST(Canny, HighThresholdFromCandidateMagnitudes)
{
    struct Case {
        std::vector<int16_t> magnitudes;
        int high, low;
        std::vector<int> edges;  // indexes into magnitudes
    };
    // Candidates sit in the middle row; the third case's top is 5, so the
    // threshold stops at 4; the last has one strong pixel and weak ones
    // beside it that are followed only above the low threshold.
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 8, 4, {4, 5, 6, 7, 8, 9}},
        {{1, 1, 1, 100}, 1, 1, {0, 1, 2, 3}},
        {{5, 5, 5, 5}, 4, 2, {0, 1, 2, 3}},
        {{1}, 1, 1, {0}},
        {{3, 3, 20, 6, 3, 9, 9, 9, 9, 9}, 9, 5, {2, 3, 5, 6, 7, 8, 9}},
    };
    for (const Case &c : cases) {
        const int cols = int(c.magnitudes.size()) + 2, rows = 3;
        std::vector<int16_t> mag(size_t(rows) * cols, 0);
        Image map(mag.size(), 0), edge(mag.size());
        for (size_t i = 0; i < c.magnitudes.size(); ++i) {
            mag[cols + 1 + i] = c.magnitudes[i];
            map[cols + 1 + i] = kCandidate;
        }
        int high = 0, low = 0;
        canny_hysteresis(mag.data(), map.data(), rows, cols, 0.5, 0.8, edge.data(), &high, &low);
        EXPECT_EQ(high, c.high);
        EXPECT_EQ(low, c.low);
        std::vector<int> edges;
        for (size_t i = 0; i < c.magnitudes.size(); ++i)
            if (edge[cols + 1 + i] == 0) edges.push_back(int(i));
        EXPECT_EQ(edges, c.edges) << "high " << high;
    }
}

TEST(Canny, AllocationFailureReturnsZero)
{
    const int rows = 40, cols = 40;
    Image grey = vertical_step(rows, cols, 20);
    for (int n = 1; n <= 8; ++n) {
        canny_fail_allocation(n);
        int16_t *dx = reinterpret_cast<int16_t *>(&n);
        Image edge(grey.size(), 0);
        EXPECT_EQ(canny(grey.data(), rows, cols, edge.data(), 1.0, 0.5, 0.8, &dx, nullptr), 0) << "allocation " << n;
        EXPECT_EQ(dx, reinterpret_cast<int16_t *>(&n));
        for (uint8_t e : edge) ASSERT_EQ(e, 255);
    }
    canny_fail_allocation(9);
    Image edge = run_canny(grey, rows, cols);
    canny_fail_allocation(0);
    EXPECT_EQ(std::count(edge.begin(), edge.end(), 0), rows - 3);
}

// Thresholds are quantiles of the suppression candidates' magnitudes. On
// these scenes almost every candidate is a noise maximum of the flat areas,
// so at the production fractions (0.5, 0.8) the strong set is mostly noise,
// about 97 % of the edge pixels, for OpenCV at the same fractions as well
// (within a point: its Sobel gradient smooths the noise a little more). Few
// false edges need the high threshold above 98 % of the candidates.
TEST(Canny, SyntheticShapesAgainstOpenCV)
{
    struct Case {
        double low_fraction, high_fraction, most_false, beside_opencv;
    };
    const Case cases[] = {{0.5, 0.8, 1.0, 0.01}, {0.5, 0.98, 0.03, 0}};
    for (unsigned seed : {1u, 2u}) {
        Synthetic s = synthetic_scene(512, seed);
        Image grey(s.grey.datastart, s.grey.dataend), edge(grey.size());
        // OpenCV on the same smoothing, thresholds at the same fractions of
        // its own candidates' magnitudes.
        cv::Mat blurred, gx, gy, mag, candidates;
        cv::GaussianBlur(s.grey, blurred, cv::Size(0, 0), 1.0);
        cv::Canny(blurred, candidates, 0, 0, 3, true);
        cv::Sobel(blurred, gx, CV_32F, 1, 0);
        cv::Sobel(blurred, gy, CV_32F, 0, 1);
        cv::magnitude(gx, gy, mag);
        std::vector<float> values;
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                if (candidates.at<uint8_t>(y, x)) values.push_back(mag.at<float>(y, x));
        std::sort(values.begin(), values.end());

        for (const Case &c : cases) {
            ASSERT_EQ(canny(grey.data(), 512, 512, edge.data(), 1.0, c.low_fraction, c.high_fraction, nullptr, nullptr),
                      1);
            cv::Mat ours(512, 512, CV_8U, edge.data());
            ours = ours == 0;
            const double high = values[size_t(c.high_fraction * values.size())];
            cv::Mat theirs;
            cv::Canny(blurred, theirs, c.low_fraction * high, high, 3, true);

            const Score a = score(ours, s.truth), b = score(theirs, s.truth);
            std::printf("canny seed %u fractions %.2f/%.2f: found %.4f false %.4f; opencv found %.4f false %.4f\n", seed,
                        c.low_fraction, c.high_fraction, a.found, a.false_share, b.found, b.false_share);
            EXPECT_GE(a.found, 0.97) << "seed " << seed << " high " << c.high_fraction;
            EXPECT_LE(a.false_share, c.most_false) << "seed " << seed << " high " << c.high_fraction;
            EXPECT_GE(a.found, b.found - 1e-9) << "seed " << seed << " high " << c.high_fraction;
            EXPECT_LE(a.false_share, b.false_share + c.beside_opencv + 1e-9) << "seed " << seed << " high " << c.high_fraction;
        }
    }
}

TEST(GaussianKernel, OuterProductOfOpenCVKernel)
{
    for (int size : {1, 3, 5, 7, 9, 15}) {
        for (double sigma : {0.6, 1.0, 2.5}) {
            std::vector<double> k(size_t(size) * size, -1);
            GetGaussianKernel(k.data(), size, sigma);
            cv::Mat g = cv::getGaussianKernel(size, sigma, CV_64F);
            cv::Mat outer = g * g.t();
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    EXPECT_NEAR(k[size_t(y) * size + x], outer.at<double>(y, x), 1e-14) << size << " " << sigma;
        }
    }
    double untouched = 5;
    GetGaussianKernel(&untouched, 0, 1.0);
    EXPECT_EQ(untouched, 5);
}
