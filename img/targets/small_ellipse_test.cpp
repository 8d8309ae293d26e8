#include "targets/small_ellipse.h"

#include <cmath>
#include <numbers>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "img.h"

using namespace varelto::img;

namespace {

// A dark image with a bright wedge seen from the image centre, between the
// angles from and to (radians, rows downward).
std::vector<uint8_t> wedge_image(int w, int h, double from, double to, uint8_t dark = 40, uint8_t bright = 200)
{
    std::vector<uint8_t> img(size_t(w) * h, dark);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double a = std::atan2(y - h / 2, x - w / 2);
            if (a < 0) a += 2 * std::numbers::pi;
            if (a >= from && a <= to) img[size_t(y) * w + x] = bright;
        }
    return img;
}

std::vector<Ellipse> marks_of(std::vector<uint8_t> &img, int w, int h, const Ellipse &e)
{
    Ellipse *out = reinterpret_cast<Ellipse *>(&img);
    const int n = find_small_ellipse(img.data(), w, h, &e, &out);
    std::vector<Ellipse> marks(out, out + n);
    if (n == 0) {
        EXPECT_EQ(out, nullptr);
    }
    std::free(out);
    return marks;
}

}  // namespace

TEST(SmallEllipse, SampleCountAndArcs)
{
    EXPECT_EQ(outline_sample_count(10, 10), 125);
    EXPECT_EQ(outline_sample_count(20, 10), 205);  // 80 + 125.7
    EXPECT_EQ(outline_sample_count(0, 10), 0);

    struct Case {
        double span;
        int s, e, n, count;
        std::vector<int> index, size;
    };
    const Case cases[] = {
        {0.6, 10, 30, 125, 1, {20}, {10}},
        {0.6000001, 10, 30, 125, 2, {15, 25}, {5, 5}},
        {0.2, 10, 30, 125, 0, {}, {}},
        {1.2, 10, 30, 125, 0, {}, {}},
        {0.3, 120, 130, 125, 1, {0}, {5}},  // an arc over the wrap of the samples
    };
    for (const Case &c : cases) {
        int index[2], size[2];
        const int m = arc_marks(c.span, c.s, c.e, c.n, index, size);
        ASSERT_EQ(m, c.count) << c.span;
        EXPECT_EQ(std::vector<int>(index, index + m), c.index) << c.span;
        EXPECT_EQ(std::vector<int>(size, size + m), c.size) << c.span;
    }
}

TEST(SmallEllipse, BrightArcsOnACircle)
{
    const int w = 200, h = 200;
    Ellipse e{};
    e.x = 100;
    e.y = 100;
    e.a = e.b = 40;
    struct Case {
        double from, to;
        int marks;
    };
    // Arcs of 0.4 and 0.9 radians; one of 1.5 is too long.
    for (Case c : {Case{1.0, 1.4, 1}, Case{3.0, 3.9, 2}, Case{4.0, 5.5, 0}}) {
        std::vector<uint8_t> img = wedge_image(w, h, c.from, c.to);
        std::vector<Ellipse> marks = marks_of(img, w, h, e);
        ASSERT_EQ(int(marks.size()), c.marks) << c.from;
        for (const Ellipse &m : marks) {
            double a = std::atan2(m.y - 100, m.x - 100);
            if (a < 0) a += 2 * std::numbers::pi;
            EXPECT_GE(a, c.from - 0.05);
            EXPECT_LE(a, c.to + 0.05);
            EXPECT_NEAR(std::hypot(m.x - 100, m.y - 100), 40, 1.5);
            EXPECT_EQ(m.a, m.b);
            EXPECT_GT(m.a, 0);
            EXPECT_EQ(m.pts, nullptr);
        }
        // Every sample is marked: 0 where bright, 255 where dark (a sample
        // equal to the threshold, the dark level here, counts as dark).
        int zeros = 0, whites = 0;
        for (uint8_t v : img) zeros += v == 0, whites += v == 255;
        EXPECT_GT(zeros, 0);
        EXPECT_GT(whites, 0);
    }
}

TEST(SmallEllipse, NothingBrightOrNoThreshold)
{
    const int w = 120, h = 120;
    Ellipse e{};
    e.x = 60;
    e.y = 60;
    e.a = 30;
    e.b = 20;
    e.angle = 0.4;
    // One grey value along the outline: no threshold, the image stays.
    std::vector<uint8_t> flat(size_t(w) * h, 90), copy = flat;
    EXPECT_TRUE(marks_of(flat, w, h, e).empty());
    EXPECT_EQ(flat, copy);
    // The interior is so bright that no sample passes 0.6 of its mean: no
    // record, every sample marked dark.
    std::vector<uint8_t> img = wedge_image(w, h, 1.0, 1.5, 50, 100);
    for (int y = 50; y < 70; ++y)
        for (int x = 45; x < 75; ++x) img[size_t(y) * w + x] = 255;
    EXPECT_TRUE(marks_of(img, w, h, e).empty());
    EXPECT_EQ(std::count(img.begin(), img.end(), 0), 0);
}

TEST(SmallEllipse, OutlineCrossingTheBorder)
{
    // The ellipse reaches past every side; samples off the image are skipped.
    const int w = 60, h = 50;
    for (auto [x, y] : {std::pair{2.0, 25.0}, std::pair{58.0, 25.0}, std::pair{30.0, 1.0}, std::pair{30.0, 48.0}}) {
        std::vector<uint8_t> img = wedge_image(w, h, 0.5, 1.0);
        Ellipse e{};
        e.x = x;
        e.y = y;
        e.a = 20;
        e.b = 12;
        e.angle = 0.3;
        marks_of(img, w, h, e);
    }
}
