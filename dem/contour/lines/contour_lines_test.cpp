/*
 * Exercises the merging, thinning and smoothing of contour lines on small hand-made tiles. Each
 * case builds a one-level tile from lists of points, runs one operation on it in place, and reads
 * the lines back as plain vectors to compare with the expected ones. Merging and thinning are
 * compared exactly, since they only drop or copy points; smoothed heights are checked within a
 * tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dem.h"

namespace varelto::dem {
namespace {

using Line = std::vector<std::pair<double, double>>;

// One level of lines in a tile of its own.
struct OneLevel {
    contour_tile_t tile{};
    // Lines are inserted in the given order, which the merge cases depend on. Level 10.0 is the
    // only one, so lines() can read levels[0].
    explicit OneLevel(const std::vector<Line> &lines)
    {
        contour_level_t *level = contour_insert_level(&tile, 10.0);
        for (const Line &l : lines) {
            contour_item_t *item = contour_insert_item(level, 1);
            for (auto [x, y] : l) contour_insert_point(item, x, y);
        }
    }
    // Frees what the inserts allocated, also when an operation has changed the number of lines.
    ~OneLevel() { vexa_free_contour_tile(&tile); }
    // Returns copies, so the result stays valid after the tile is changed or gone.
    std::vector<Line> lines() const
    {
        std::vector<Line> out;
        const contour_level_t &level = tile.levels[0];
        for (int j = 0; j < level.nitem; ++j) {
            Line l;
            for (int k = 0; k < level.items[j].npoint; ++k) l.emplace_back(level.items[j].x[k], level.items[j].y[k]);
            out.push_back(l);
        }
        return out;
    }
};

TEST(ContourMerge, JoinsEndsToStartsOnlyWithinTheThreshold)
{
    const Line A{{0, 0}, {1, 0}}, B{{1, 0}, {2, 0}}, C{{2, 0}, {3, 0}};
    const Line ABC{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    struct Case {
        const char *what;
        std::vector<Line> in;
        double threshold;
        std::vector<Line> out;
    };
    // The gap of 0.5 has the square 0.25: above 0.49 squared, 0.2401, and equal to 0.5 squared,
    // which still joins. The joined line then goes from 1 to 2, because the start of the appended
    // line at 1.5 is dropped. In the nearest-start case the line ends at 3 after the join, 1.8
    // away from the remaining start, so it stops there.
    const Case cases[] = {
        {"chain in order", {A, B, C}, 0, {ABC}},
        {"chain reversed", {C, B, A}, 0, {ABC}},
        {"chain shuffled", {B, C, A}, 0, {ABC}},
        {"head to head is never joined", {{{0, 0}, {1, 0}}, {{2, 0}, {1, 0}}}, 0, {{{0, 0}, {1, 0}}, {{2, 0}, {1, 0}}}},
        {"a gap beyond the threshold", {{{0, 0}, {1, 0}}, {{1.5, 0}, {2, 0}}}, 0.49, {{{0, 0}, {1, 0}}, {{1.5, 0}, {2, 0}}}},
        {"a gap within the threshold", {{{0, 0}, {1, 0}}, {{1.5, 0}, {2, 0}}}, 0.5, {{{0, 0}, {1, 0}, {2, 0}}}},
        {"the nearest start wins", {{{0, 0}, {1, 0}}, {{1.2, 0}, {5, 0}}, {{1.1, 0}, {3, 0}}}, 1,
         {{{0, 0}, {1, 0}, {3, 0}}, {{1.2, 0}, {5, 0}}}},
        {"a closed ring stays one line", {{{0, 0}, {1, 0}, {0, 1}, {0, 0}}}, 0, {{{0, 0}, {1, 0}, {0, 1}, {0, 0}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OneLevel t(c.in);
        // The return value is the number of levels, not of lines.
        EXPECT_EQ(contour_merge(&t.tile, c.threshold), 1);
        EXPECT_EQ(t.lines(), c.out);
    }
}

// A separate version of the distance, with a true root, so that the check does not lean on the
// code it checks.
double segment_distance(double px, double py, double ax, double ay, double bx, double by)
{
    const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
    t = std::fmax(0, std::fmin(1, t));
    return std::hypot(px - ax - t * dx, py - ay - t * dy);
}

TEST(ContourSimplify, ThinsWithinTheToleranceAndKeepsTheEnds)
{
    Line straight;
    // Steps of 0.5 and 0.25 are exact in binary, so the points lie on the chord without rounding.
    for (int i = 0; i < 100; ++i) straight.emplace_back(i * 0.5, 2 + i * 0.25);
    struct Case {
        const char *what;
        Line in;
        double tolerance;
        Line out;
    };
    // A corner 0.5 off the chord has the square 0.25, above 0.4 squared, 0.16, and stays; one 0.3
    // off has 0.09 and goes. In the zero case the duplicate survives the radial pass and falls in
    // the second, where its distance to the chord from (0, 0) to (2, 0) is 0. The point (2.2, 2.0)
    // is only 0.2 from the kept (2, 2).
    const Case cases[] = {
        {"a straight line keeps its ends", straight, 0.01, {straight.front(), straight.back()}},
        {"tolerance 0 drops only points on the chord", {{0, 0}, {0, 0}, {1, 0}, {2, 0}, {2, 1}}, 0,
         {{0, 0}, {2, 0}, {2, 1}}},
        {"a corner above the tolerance stays", {{0, 0}, {1, 0.5}, {2, 0}}, 0.4, {{0, 0}, {1, 0.5}, {2, 0}}},
        {"a corner within the tolerance goes", {{0, 0}, {1, 0.3}, {2, 0}}, 0.4, {{0, 0}, {2, 0}}},
        {"a point near the last kept one goes", {{0, 0}, {2, 2}, {2.2, 2.0}, {4, 0}}, 0.5, {{0, 0}, {2, 2}, {4, 0}}},
        {"the last point always stays", {{0, 0}, {3, 0}, {3.1, 0}}, 0.5, {{0, 0}, {3.1, 0}}},
        {"one point stays", {{4, 4}}, 1, {{4, 4}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OneLevel t({c.in});
        contour_simpilify(&t.tile, c.tolerance);
        EXPECT_EQ(t.lines()[0], c.out);
    }

    // A wiggly line: every original point lies within 2 x tolerance of the
    // thinned line.
    Line wiggle;
    for (int i = 0; i < 400; ++i) wiggle.emplace_back(i * 0.1, std::sin(i * 0.05) * 3 + 0.2 * std::sin(i * 1.3));
    for (double tol : {0.05, 0.3, 1.0}) {
        OneLevel t({wiggle});
        contour_simpilify(&t.tile, tol);
        const Line kept = t.lines()[0];
        EXPECT_LT(kept.size(), wiggle.size());
        EXPECT_EQ(kept.front(), wiggle.front());
        EXPECT_EQ(kept.back(), wiggle.back());
        for (auto [x, y] : wiggle) {
            double best = 1e300;
            for (size_t k = 0; k + 1 < kept.size(); ++k)
                best = std::fmin(best, segment_distance(x, y, kept[k].first, kept[k].second, kept[k + 1].first,
                                                        kept[k + 1].second));
            // The factor 2 adds up both passes: a dropped point lies within the tolerance of a
            // point kept by the radial pass, and that one within the tolerance of the thinned
            // line.
            EXPECT_LE(best, 2 * tol) << x;
        }
    }
}

TEST(ContourSmooth, ReplacesInnerYByTheLocalFitAndKeepsTheRest)
{
    // A spike on a flat line: the fit around it (offset held at the spike)
    // flattens into the window's mean, 1/11; the five points at either end
    // and every x stay.
    const auto spike = [](int n, int at) {
        Line l;
        for (int i = 0; i < n; ++i) l.emplace_back(i * 0.5, i == at ? 1.0 : 0.0);
        return l;
    };
    Line flat;
    for (int i = 0; i < 20; ++i) flat.emplace_back(i, 4.0);
    const Line ten = spike(10, 5), eleven = spike(11, 5), long_line = spike(31, 15);
    // One point below the window size, exactly at it and well above it, plus a level line.
    OneLevel t({long_line, flat, ten, eleven});
    EXPECT_EQ(contour_smooth(&t.tile, 1.0), &t.tile);
    const auto lines = t.lines();
    for (size_t i = 0; i < long_line.size(); ++i) {
        EXPECT_EQ(lines[0][i].first, long_line[i].first);
        // Written as i + 5 so that the unsigned size is never subtracted from.
        if (i < 5 || i + 5 >= long_line.size()) EXPECT_EQ(lines[0][i].second, long_line[i].second) << i;
    }
    // With the offset held at 1, the best fit is a very wide curve of amplitude near -10/11, and 1
    // - 10/11 = 1/11.
    EXPECT_NEAR(lines[0][15].second, 1.0 / 11, 0.01);
    for (size_t i = 0; i < flat.size(); ++i) {  // a level window keeps its y (to the fit's tolerance)
        EXPECT_EQ(lines[1][i].first, flat[i].first);
        EXPECT_NEAR(lines[1][i].second, flat[i].second, 1e-8);
    }
    // Ten points hold no full window, so the line must come back unchanged, spike included.
    EXPECT_EQ(lines[2], ten);
    // Eleven points hold exactly one window, centred on index 5, so only that y may change.
    for (size_t i = 0; i < eleven.size(); ++i)
        if (i != 5) EXPECT_EQ(lines[3][i], eleven[i]) << i;
    EXPECT_NEAR(lines[3][5].second, 1.0 / 11, 0.01);

    // The error scales the residuals only.
    OneLevel a({long_line}), b({long_line});
    contour_smooth(&a.tile, 1.0);
    contour_smooth(&b.tile, 7.0);
    // Near and not equal, because the scaled residuals round differently and the fits may stop at
    // slightly different points.
    for (size_t i = 0; i < long_line.size(); ++i) EXPECT_NEAR(a.lines()[0][i].second, b.lines()[0][i].second, 1e-6);
}

}  // namespace
}  // namespace varelto::dem
