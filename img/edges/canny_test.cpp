/*
 * Checks the edge detector from three sides: pictures whose answer is known by construction,
 * OpenCV as an independent detector, and a plain double-precision version of the suppression rule.
 * Most tests call canny() as a whole, while hysteresis, magnitude and suppression are also driven
 * directly with hand-made or random fields. Output buffers are often prefilled with a value that
 * would fail the check, so a pixel left unwritten shows up. The random fields come from fixed
 * seeds, and the hashed test depends on the exact sequence of draws. The allocation hook keeps its
 * state per thread and has to be switched off after use.
 */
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

// Runs canny without asking for the derivatives and checks its result code. The map starts at 7,
// which is neither an edge (0) nor a non-edge (255), so a caller that compares every pixel also
// finds the ones canny skipped.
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

// A disc uses cx, cy and r; a rectangle uses cx, cy, its full side lengths w and h, and its angle
// in radians. The fields of the other kind are left at 0.
struct Shape {
    bool disc;
    double cx, cy, r, w, h, angle;
    int level;

    // Signed distance of a point to the outline, negative inside.
    double distance(double px, double py) const
    {
        if (disc) return std::hypot(px - cx, py - cy) - r;
        // The point is turned into the rectangle's own axes, then u and v tell how far it lies
        // beyond the half sides. For w = 150.4, h = 90.7 and angle 0, a point 80.2 to the right of
        // the centre has u = 80.2 - 75.2 = 5 and v = -45.35, which makes the distance 5.
        const double c = std::cos(angle), s = std::sin(angle);
        const double u = std::fabs((px - cx) * c + (py - cy) * s) - w / 2;
        const double v = std::fabs(-(px - cx) * s + (py - cy) * c) - h / 2;
        // Inside, both values are negative and the nearest side is the one with the larger value.
        // Outside, a negative value must not add to the distance, so it is cut to 0 before the
        // hypotenuse; only near a corner do both count.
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

// The first call fixes the size of the cached picture, so later calls must pass the same size;
// only the noise depends on the seed. The returned truth shares its pixels with the cache and must
// be treated as read-only.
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
                        // Pixel centres lie on whole coordinates, so the four samples per axis
                        // fall at -0.375, -0.125, 0.125 and 0.375 around them. A pixel with 8 of
                        // its 16 samples in a disc of level 170 on the ground of 110 becomes 140.
                        const double px = x + (sx + 0.5) / S - 0.5, py = y + (sy + 0.5) / S - 0.5;
                        int level = kGround;
                        // Without a break, the last shape in the table that holds the sample
                        // decides its level.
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
    // Noise is added in floating point, so the sum is rounded and saturated to 8 bits just once,
    // in convertTo.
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
    // The 3 x 3 square reaches the diagonal neighbours too, so "within one pixel" means at most
    // one step in x and one in y.
    cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U), near_detected, near_truth;
    cv::dilate(detected, near_detected, kernel);
    cv::dilate(truth, near_truth, kernel);
    const double n_truth = cv::countNonZero(truth), n_detected = cv::countNonZero(detected);
    // Bitwise operators work as set operations here because the masks hold only 0 and 255.
    cv::Mat hit = truth & near_detected, stray = detected & ~near_truth;
    // An empty detection gives a false share of 0 rather than 0 / 0. The truth has no such guard
    // and must hold at least one edge pixel.
    return {cv::countNonZero(hit) / n_truth, cv::countNonZero(stray) / std::max(1.0, n_detected)};
}

}  // namespace

// By the window formula, sigma 1.0 gives 2 * 3 + 1 = 7 taps, and sigma 0.5 gives 2 * ceil(1.25) +
// 1 = 5.
TEST(Canny, SmoothingWindow)
{
    EXPECT_EQ(canny_window(1.0), 7);
    EXPECT_EQ(canny_window(0.5), 5);
}

TEST(Canny, ConstantImageHasNoEdge)
{
    const int rows = 12, cols = 15;
    Image grey(size_t(rows) * cols, 93);
    // canny allocates the derivative images it is asked for and the caller owns them, to be
    // released with std::free.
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
    // A map of zeros holds no kCandidate, so hysteresis has no magnitudes to take a quantile from.
    // Both thresholds start at -1 to show that they are written.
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
        // Suppression judges only rows 1 to rows - 3, so the first row and the last two stay
        // without an edge. The step lies midway between columns 14 and 15, and either of them is a
        // correct answer.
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
    // The full scale is 255 * 90 = 22950. A halved derivative could not pass 11475, which is why
    // the lower bound tells the two scales apart.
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
        // With so few columns a vertical step would leave hardly any picture on either side, so
        // the step runs across the rows. Even when canny returns 0 for a single row or column, the
        // map must be all 255.
        if (c.cols < 8) {  // a horizontal step instead
            for (int r = 0; r < c.rows; ++r)
                for (int col = 0; col < c.cols; ++col) grey[size_t(r) * c.cols + col] = r >= c.rows / 2 ? 255 : 0;
        }
        Image edge = run_canny(grey, c.rows, c.cols, 1.0, c.result);
        for (uint8_t e : edge) EXPECT_EQ(e, 255) << c.rows << " x " << c.cols;
    }
}

// The expected values pin down both comparisons. In the first case 0.8 of the ten candidates are
// at or below 8, so high is 8 and low is 0.5 * 8 = 4. Magnitudes 8, 9 and 10 are strong, since
// reaching high is enough; 5, 6 and 7 are followed from them, while 4 stays out because low must
// be exceeded. In the second case the ones count as strong themselves, as they equal high.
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
            // Offset cols + 1 is row 1, column 1, which leaves a one-pixel frame without
            // candidates around the row.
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
    // Each of the eight allocations fails in turn. The address of n serves as a non-null marker
    // that is never read through: after a failure dx must still hold it, and the map, started as
    // all edges, must be all 255.
    for (int n = 1; n <= 8; ++n) {
        canny_fail_allocation(n);
        int16_t *dx = reinterpret_cast<int16_t *>(&n);
        Image edge(grey.size(), 0);
        EXPECT_EQ(canny(grey.data(), rows, cols, edge.data(), 1.0, 0.5, 0.8, &dx, nullptr), 0) << "allocation " << n;
        EXPECT_EQ(dx, reinterpret_cast<int16_t *>(&n));
        for (uint8_t e : edge) ASSERT_EQ(e, 255);
    }
    // The ninth allocation is never reached, so this run succeeds. The hook is still armed
    // afterwards and must be cleared, or it could fail a later test on the same thread.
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
    // A limit of 1.0 on the false share cannot fail, so the first case is held only to OpenCV's
    // share plus 0.01. The second has a real limit of 3 % and may not exceed OpenCV at all.
    const Case cases[] = {{0.5, 0.8, 1.0, 0.01}, {0.5, 0.98, 0.03, 0}};
    for (unsigned seed : {1u, 2u}) {
        Synthetic s = synthetic_scene(512, seed);
        Image grey(s.grey.datastart, s.grey.dataend), edge(grey.size());
        // OpenCV on the same smoothing, thresholds at the same fractions of
        // its own candidates' magnitudes.
        cv::Mat blurred, gx, gy, mag, candidates;
        cv::GaussianBlur(s.grey, blurred, cv::Size(0, 0), 1.0);
        // Zero thresholds keep every local maximum with a gradient above 0, which gives OpenCV's
        // own suppression candidates. The Sobel and magnitude calls below repeat its 3 x 3
        // aperture and L2 norm to get their values.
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
            // score counts non-zero pixels as detected, while canny marks edges with 0, so the map
            // is inverted first.
            ours = ours == 0;
            // The fraction must stay below 1 or the index runs past the end; with 1000 candidates,
            // 0.98 picks index 980. The low threshold is then a fraction of this value, not a
            // second quantile, as in canny_hysteresis.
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
            // The column vector times its transpose holds g[y] * g[x] at (y, x), the
            // two-dimensional kernel that GetGaussianKernel should write row by row.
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

namespace {

// Draws of a fixed generator: std::mt19937's raw output is the same on every
// platform, unlike the standard distributions.
struct Draw {
    std::mt19937 gen;
    explicit Draw(unsigned seed) : gen(seed) {}
    // Both ends are included: draw(-4, 4) takes the raw number modulo 9 and adds -4. Each call
    // uses up one number of the generator, so adding or removing a call shifts all later draws.
    int operator()(int lo, int hi) { return lo + int(gen() % uint32_t(hi - lo + 1)); }
};

// The running hash goes in as h, which lets several buffers be chained into one value.
// Multiplication wraps modulo 2^64 by design, and 16-bit data is hashed in the machine's byte
// order.
uint64_t fnv1a(uint64_t h, const void *data, size_t bytes)
{
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// The suppression rule with the interpolated differences in double precision,
// kept as the reference for the exact integer comparison.
void reference_suppress(const int16_t *mag, const int16_t *dx, const int16_t *dy, int rows, int cols, uint8_t *map)
{
    // Pixels outside the loops, the first row and column and the last two of each, keep 0 here.
    // The comparison covers them, so canny_suppress must write them too.
    std::fill(map, map + size_t(rows) * cols, 0);
    const ptrdiff_t W = cols;
    for (int r = 1; r < rows - 2; ++r) {
        for (int c = 1; c < cols - 2; ++c) {
            const ptrdiff_t p = r * W + c;
            const int m = mag[p];
            if (m == 0) {
                map[p] = kNoEdge;
                continue;
            }
            const int gx = dx[p], gy = dy[p];
            // The x component changes sign and the y component does not; the difference formulas
            // below are written for that convention.
            const double xp = -gx / double(m), yp = gy / double(m);
            auto z = [&](ptrdiff_t d) { return double(mag[p + d]); };
            const double mm = m;
            double d1, d2;
            // The signs and the larger component select the two neighbours that the gradient line
            // passes between. In all eight branches d1 looks against the gradient and d2 along it,
            // each proportional to the interpolated magnitude minus m. For gx = 4, gy = 3, m = 5,
            // a left neighbour of 4 and an upper left one of 0, the interpolation gives 1, and d1
            // = (1 - 5) * 4 / 5 = -3.2.
            if (gx >= 0) {
                if (gy >= 0) {
                    if (gx >= gy) {
                        d1 = (mm - z(-1)) * xp + (z(-W - 1) - z(-1)) * yp;
                        d2 = (mm - z(+1)) * xp + (z(+W + 1) - z(+1)) * yp;
                    } else {
                        d1 = (z(-W) - z(-W - 1)) * xp + (z(-W) - mm) * yp;
                        d2 = (z(+W) - z(+W + 1)) * xp + (z(+W) - mm) * yp;
                    }
                } else {
                    if (gx >= -gy) {
                        d1 = (mm - z(-1)) * xp + (z(-1) - z(+W - 1)) * yp;
                        d2 = (mm - z(+1)) * xp + (z(+1) - z(-W + 1)) * yp;
                    } else {
                        d1 = (z(+W) - z(+W - 1)) * xp + (mm - z(+W)) * yp;
                        d2 = (z(-W) - z(-W + 1)) * xp + (mm - z(-W)) * yp;
                    }
                }
            } else {
                if (gy >= 0) {
                    if (-gx >= gy) {
                        d1 = (z(+1) - mm) * xp + (z(-W + 1) - z(+1)) * yp;
                        d2 = (z(-1) - mm) * xp + (z(+W - 1) - z(-1)) * yp;
                    } else {
                        d1 = (z(-W + 1) - z(-W)) * xp + (z(-W) - mm) * yp;
                        d2 = (z(+W - 1) - z(+W)) * xp + (z(+W) - mm) * yp;
                    }
                } else {
                    // On an exact diagonal either branch gives the same value in exact arithmetic,
                    // since only the diagonal neighbour keeps a weight.
                    if (-gx > -gy) {
                        d1 = (z(+1) - mm) * xp + (z(+1) - z(+W + 1)) * yp;
                        d2 = (z(-1) - mm) * xp + (z(-1) - z(-W - 1)) * yp;
                    } else {
                        d1 = (z(+W + 1) - z(+W)) * xp + (mm - z(+W)) * yp;
                        d2 = (z(-W - 1) - z(-W)) * xp + (mm - z(-W)) * yp;
                    }
                }
            }
            // For positive m a tie is allowed behind the pixel but not ahead of it, which thins
            // plateaus. In a row 3, 5, 5, 3 with gx > 0 and gy = 0, the first 5 has d2 = 0 and is
            // dropped; the second has d1 = 0 and d2 < 0 and stays.
            map[p] = (d1 <= 0 && d2 <= 0 && d2 != 0) ? kCandidate : kNoEdge;
        }
    }
}

}  // namespace

// Random fields where the interpolated differences often cancel exactly (small
// values: ties that rounding decides) and fields at the largest values.
TEST(Canny, SuppressionMatchesTheDivisionRule)
{
    struct Case {
        int largest_derivative, largest_magnitude;
        bool consistent;  // magnitudes from the derivatives, as canny makes them
        bool negative = false;  // magnitudes drawn from -largest on
    };
    // 22950 is 255 * 90, the largest derivative the detector produces. Where magnitudes are
    // computed from the derivatives, the magnitude limit is unused and stands at 0.
    const Case cases[] = {{1, 2, false},         {3, 4, false},          {3, 0, true},
                          {12, 0, true},         {40, 60, false},        {22950, 0, true},
                          {22950, 32767, false}, {3, 3, false, true},    {32767, 32767, false, true}};
    const int rows = 37, cols = 41;
    const size_t n = size_t(rows) * cols;
    Draw draw(77);
    for (const Case &c : cases) {
        for (int round = 0; round < 60; ++round) {
            std::vector<int16_t> dx(n), dy(n), mag(n);
            for (size_t i = 0; i < n; ++i) {
                dx[i] = int16_t(draw(-c.largest_derivative, c.largest_derivative));
                dy[i] = int16_t(draw(-c.largest_derivative, c.largest_derivative));
                mag[i] = int16_t(draw(c.negative ? -c.largest_magnitude : 0, c.largest_magnitude));
            }
            if (c.consistent) canny_magnitude(dx.data(), dy.data(), rows, cols, mag.data());
            Image expected(n), got(n, 7);
            reference_suppress(mag.data(), dx.data(), dy.data(), rows, cols, expected.data());
            canny_suppress(mag.data(), dx.data(), dy.data(), rows, cols, got.data());
            ASSERT_EQ(got, expected) << "derivatives to " << c.largest_derivative << ", round " << round;
        }
    }
}

// Edge maps and derivatives, hashed, as the detector gave them before it was
// made faster: plateaus and ties, noise, long outlines, tiny images, several
// windows and threshold fractions.
TEST(Canny, SameOutputsAsBefore)
{
    enum Kind { kNoise, kFlatNoise, kBlocks, kOutlines };
    struct Case {
        Kind kind;
        int rows, cols;
        double sigma, low, high;
        uint64_t hash;
    };
    const Case cases[] = {
        {kNoise, 64, 80, 1.0, 0.5, 0.8, 0x82ba5fceda18506d},
        {kNoise, 3, 5, 1.0, 0.5, 0.8, 0xcd828eedcbd21ab3},
        {kNoise, 5, 3, 0.5, 0.5, 0.8, 0xb8e3a5f47e8f64f0},
        {kNoise, 4, 4, 1.0, 0.5, 0.8, 0x50b71a7b45827ce9},
        {kFlatNoise, 57, 33, 0.5, 0.5, 0.8, 0xf405f499c0073547},
        {kFlatNoise, 57, 33, 1.0, 0.2, 0.95, 0x6aeaeaeae32ce638},
        {kBlocks, 96, 96, 1.0, 0.5, 0.8, 0x100f49dd6aedab93},
        {kBlocks, 96, 95, 1.7, 1.0, 1.0, 0x6d30869f77c701e1},
        {kBlocks, 31, 96, 0.5, 0.0, 0.0, 0x6f208ef0f1130af8},
        {kOutlines, 256, 256, 1.0, 0.5, 0.8, 0xf32031e544ed73},
        {kOutlines, 256, 256, 1.0, 0.3, 0.98, 0x48f8760f1322cd8d},
        {kOutlines, 200, 256, 2.2, 0.5, 0.8, 0x2d5cd35aa0eeed7},
        {kBlocks, 1024, 2048, 1.0, 0.5, 0.8, 0xa1fd85d9ce269525},  // images of several megabytes
    };
    // One generator serves all cases in order, so the pictures depend on every draw before them. A
    // new case belongs at the end of the table; inserted earlier, it would change the later
    // pictures and their hashes.
    Draw draw(1977);
    for (const Case &c : cases) {
        Image grey(size_t(c.rows) * c.cols);
        for (int r = 0; r < c.rows; ++r)
            for (int col = 0; col < c.cols; ++col) {
                int v = 0;
                switch (c.kind) {
                case kNoise: v = draw(0, 255); break;
                case kFlatNoise: v = 100 + draw(0, 2); break;
                case kBlocks: v = 0; break;
                case kOutlines: {
                    v = kGround;
                    for (const Shape &s : kShapes)
                        if (s.distance(col * 2.0, r * 2.0) <= 0) v = s.level;
                    v = std::clamp(v + draw(-4, 4), 0, 255);
                    break;
                }
                }
                grey[size_t(r) * c.cols + col] = uint8_t(v);
            }
        if (c.kind == kBlocks) {
            // Block counts are rounded up so that a partial block at the edge has a level too: 95
            // columns need 24 blocks, the last one 3 pixels wide. Levels are multiples of 60 from
            // 0 to 240, giving flat areas and equal steps.
            std::vector<int> levels(size_t((c.rows + 3) / 4) * ((c.cols + 3) / 4));
            for (int &l : levels) l = draw(0, 4) * 60;
            for (int r = 0; r < c.rows; ++r)
                for (int col = 0; col < c.cols; ++col)
                    grey[size_t(r) * c.cols + col] = uint8_t(levels[size_t(r / 4) * ((c.cols + 3) / 4) + col / 4]);
        }
        int16_t *dx = nullptr, *dy = nullptr;
        Image edge(grey.size(), 7);
        const int result = canny(grey.data(), c.rows, c.cols, edge.data(), c.sigma, c.low, c.high, &dx, &dy);
        ASSERT_EQ(result, 1);
        // The order edge map, dx, dy is part of the stored hashes, and a pixel left at 7 would
        // alter them as well.
        uint64_t h = fnv1a(0xcbf29ce484222325ull, edge.data(), edge.size());
        h = fnv1a(h, dx, grey.size() * sizeof(int16_t));
        h = fnv1a(h, dy, grey.size() * sizeof(int16_t));
        std::free(dx);
        std::free(dy);
        EXPECT_EQ(h, c.hash) << std::hex << "0x" << h << std::dec << " for " << c.rows << " x " << c.cols << " sigma "
                             << c.sigma << " edges " << std::count(edge.begin(), edge.end(), 0);
    }
}
