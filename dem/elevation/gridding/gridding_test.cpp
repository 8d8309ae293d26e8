#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gridding.h"

namespace varelto::dem {
namespace {

struct Points {
    std::vector<double> x, y, z;
    void add(double a, double b, double c)
    {
        x.push_back(a);
        y.push_back(b);
        z.push_back(c);
    }
};

dsm_tile_t small_tile(int n, double cell)
{
    dsm_tile_t t{};
    t.cell = cell;
    t.nx = t.ny = n;
    return t;
}

const GridParams kParams{1.0, 4.0, 16, 4, 2.0, -32768.0};

TEST(Gridding, InverseDistanceCases)
{
    struct Case {
        std::string name;
        Points pts;
        double expected;
    };
    std::vector<Case> cases;
    // Cell (0, 0) of a 1 m grid has its centre at (0.5, 0.5).
    {
        Case c{"three points within the radius", {}, -32768.0};
        c.pts.add(1.5, 0.5, 1);
        c.pts.add(0.5, 1.5, 2);
        c.pts.add(2.5, 2.5, 3);
        cases.push_back(c);
    }
    {
        // Four points: weights 1/d^2 = 1, 1, 1/4, 1/8.
        Case c{"four points within the radius", {}, (1 * 1 + 2 * 1 + 3 * 0.25 + 4 * 0.125) / (1 + 1 + 0.25 + 0.125)};
        c.pts.add(1.5, 0.5, 1);
        c.pts.add(0.5, 1.5, 2);
        c.pts.add(2.5, 0.5, 3);
        c.pts.add(2.5, 2.5, 4);
        cases.push_back(c);
    }
    {
        Case c{"a point at the centre", {}, 7.0};
        c.pts.add(0.5, 0.5, 7);
        c.pts.add(1.5, 0.5, 1);
        c.pts.add(0.5, 1.5, 2);
        c.pts.add(2.5, 0.5, 3);
        cases.push_back(c);
    }
    {
        // The fifth point lies beyond the largest radius.
        Case c{"a point beyond the radius", {}, -32768.0};
        c.pts.add(1.5, 0.5, 1);
        c.pts.add(0.5, 1.5, 2);
        c.pts.add(2.5, 0.5, 3);
        c.pts.add(4.6, 0.5, 4);
        cases.push_back(c);
    }
    const dsm_tile_t tile = small_tile(4, 1.0);
    for (const Case &c : cases) {
        std::vector<float> h(16);
        grid_points(c.pts.x.data(), c.pts.y.data(), c.pts.z.data(), nullptr, static_cast<int>(c.pts.x.size()), 1,
                    kParams, tile, h.data());
        EXPECT_NEAR(h[0], c.expected, 1e-5) << c.name;
    }
}

// Of many points only the 16 nearest count, and labels of 0 drop points.
TEST(Gridding, InverseDistanceKeepsTheNearestSixteen)
{
    Points p;
    std::vector<int> labels;
    for (int k = 0; k < 16; ++k) {
        p.add(0.5 + 0.3 * std::cos(k), 0.5 + 0.3 * std::sin(k), 10);
        labels.push_back(2);
    }
    for (int k = 0; k < 30; ++k) {
        p.add(0.5 + 0.9 * std::cos(k), 0.5 + 0.9 * std::sin(k), 50);
        labels.push_back(2);
    }
    p.add(0.5, 0.5, 99);
    labels.push_back(0);
    std::vector<float> h(16);
    grid_points(p.x.data(), p.y.data(), p.z.data(), labels.data(), static_cast<int>(labels.size()), 1, kParams,
                small_tile(4, 1.0), h.data());
    EXPECT_FLOAT_EQ(h[0], 10.0f);
}

// The plain search the gridding must match to the bit: buckets of the
// given size as linked lists (each from the highest index down), a radius
// doubling from the bucket size while fewer than 16 points are found, the
// 16 nearest kept in the order met.
std::vector<float> doubling_search_heights(const Points &p, const GridParams &g, const dsm_tile_t &tile)
{
    const int n = static_cast<int>(p.x.size());
    double x0 = p.x[0], x1 = x0, y0 = p.y[0], y1 = y0;
    for (int i = 0; i < n; ++i) {
        x0 = std::min(x0, p.x[i]), x1 = std::max(x1, p.x[i]);
        y0 = std::min(y0, p.y[i]), y1 = std::max(y1, p.y[i]);
    }
    const long nbx = static_cast<long>(std::floor((x1 - x0) / g.bucket)) + 1;
    const long nby = static_cast<long>(std::floor((y1 - y0) / g.bucket)) + 1;
    std::vector<int> heads(static_cast<size_t>(nbx * nby), -1), next(static_cast<size_t>(n), -1);
    for (int i = 0; i < n; ++i) {
        const long b = static_cast<long>(std::floor((p.x[i] - x0) / g.bucket)) +
                       static_cast<long>(std::floor((p.y[i] - y0) / g.bucket)) * nbx;
        next[static_cast<size_t>(i)] = heads[static_cast<size_t>(b)];
        heads[static_cast<size_t>(b)] = i;
    }
    const auto clamp = [](double v, long m) { return static_cast<long>(std::max(0.0, std::min(double(m - 1), std::floor(v)))); };
    std::vector<float> out(static_cast<size_t>(tile.nx) * tile.ny, static_cast<float>(g.nodata));
    for (int j = 0; j < tile.ny; ++j)
        for (int i = 0; i < tile.nx; ++i) {
            const double cx = tile.x0 + (i + 0.5) * tile.cell, cy = tile.y0 + (j + 0.5) * tile.cell;
            std::vector<std::pair<double, double>> best;
            for (double r = std::min(g.radius, g.bucket);; r = std::min(g.radius, 2 * r)) {
                best.clear();
                for (long by = clamp((cy - r - y0) / g.bucket, nby); by <= clamp((cy + r - y0) / g.bucket, nby); ++by)
                    for (long bx = clamp((cx - r - x0) / g.bucket, nbx); bx <= clamp((cx + r - x0) / g.bucket, nbx); ++bx)
                        for (int q = heads[static_cast<size_t>(bx + by * nbx)]; q >= 0; q = next[static_cast<size_t>(q)]) {
                            const double dx = p.x[q] - cx, dy = p.y[q] - cy, d2 = dx * dx + dy * dy;
                            if (d2 > r * r) continue;
                            auto at = std::upper_bound(best.begin(), best.end(), d2,
                                                       [](double v, const std::pair<double, double> &e) { return v < e.first; });
                            best.insert(at, {d2, p.z[q]});
                            if (best.size() > 16) best.pop_back();
                        }
                if (best.size() >= 16 || r >= g.radius) break;
            }
            if (best.size() < 4) continue;
            double v = best[0].second;
            if (best[0].first >= 2.220446049250313e-16) {
                double num = 0, den = 0;
                for (const auto &[d2, z] : best) {
                    const double w = 1.0 / d2;
                    num += w * z;
                    den += w;
                }
                v = num / den;
            }
            out[static_cast<size_t>(i) + static_cast<size_t>(j) * tile.nx] = static_cast<float>(v);
        }
    return out;
}

// The search by rings of buckets and their cells gives the plain search's
// heights to the bit: on scattered points, on a lattice where many points
// lie at equal distances (ties decided by the bucket order), and with
// clusters and empty ground between them where the radius must grow.
TEST(Gridding, InverseDistanceMatchesThePlainSearchToTheBit)
{
    struct Case {
        std::string name;
        Points pts;
    };
    std::vector<Case> cases(3);
    cases[0].name = "scattered";
    cases[1].name = "lattice";
    cases[2].name = "clusters";
    uint32_t seed = 12345;
    const auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / double(1 << 24);
    };
    for (int k = 0; k < 3000; ++k) cases[0].pts.add(40 * rnd(), 40 * rnd(), 100 * rnd());
    for (int a = 0; a < 60; ++a)
        for (int b = 0; b < 60; ++b) cases[1].pts.add(0.5 + a * 0.5, 0.5 + b * 0.5, (a * 7 + b * 13) % 17);
    for (int c = 0; c < 5; ++c) {
        const double ox = 40 * rnd(), oy = 40 * rnd();
        for (int k = 0; k < 200; ++k) cases[2].pts.add(ox + 2 * rnd(), oy + 2 * rnd(), 10 * c + rnd());
    }
    dsm_tile_t tile = small_tile(48, 0.9);
    tile.x0 = tile.y0 = -1.3;
    const GridParams params{3.0, 24.0, 16, 4, 2.0, -32768.0};
    for (const Case &c : cases) {
        std::vector<float> h(tile.nx * static_cast<size_t>(tile.ny));
        grid_points(c.pts.x.data(), c.pts.y.data(), c.pts.z.data(), nullptr, static_cast<int>(c.pts.x.size()), 1,
                    params, tile, h.data());
        const std::vector<float> expected = doubling_search_heights(c.pts, params, tile);
        int differ = 0;
        for (size_t k = 0; k < h.size(); ++k) differ += std::memcmp(&h[k], &expected[k], sizeof(float)) != 0;
        EXPECT_EQ(differ, 0) << c.name;
    }
}

TEST(Gridding, CellMethodsOnDesignedCells)
{
    Points p;
    p.add(0.2, 0.2, 10);
    p.add(0.7, 0.9, 14);
    p.add(1.5, 0.5, -3);
    p.add(9.5, 0.5, 100);  // outside the tile
    const dsm_tile_t tile = small_tile(2, 1.0);
    struct Case {
        int method;
        float c00, c10, c01;
    } cases[] = {{2, 10, -3, -32768}, {3, 14, -3, -32768}, {4, 12, -3, -32768}};
    for (const Case &c : cases) {
        std::vector<float> h(4);
        grid_points(p.x.data(), p.y.data(), p.z.data(), nullptr, 4, c.method, kParams, tile, h.data());
        EXPECT_EQ(h[0], c.c00) << c.method;
        EXPECT_EQ(h[1], c.c10) << c.method;
        EXPECT_EQ(h[2], c.c01) << c.method;
    }
}

// A window of 5s with holes punched in.
struct Window {
    int w, h;
    std::vector<float> v;
    Window(int w_, int h_, float fill = 5) : w(w_), h(h_), v(static_cast<size_t>(w_) * h_, fill) {}
    void hole(int x0, int y0, int x1, int y1)
    {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) v[static_cast<size_t>(x + y * w)] = -32768;
    }
    float at(int x, int y) const { return v[static_cast<size_t>(x + y * w)]; }
};

TEST(HoleFilling, Cases)
{
    struct Case {
        std::string name;
        int x0, y0, x1, y1;  // the hole, inclusive
        int radius;
        int filled;
    } cases[] = {
        {"one cell among eight 5s", 5, 5, 5, 5, 1, 1},
        {"touching the border", 0, 4, 2, 6, 4, 0},
        {"2r cells wide", 4, 5, 9, 5, 3, 0},
        {"2r - 1 cells wide", 4, 5, 8, 5, 3, 5},
    };
    for (const Case &c : cases) {
        Window src(16, 16);
        src.hole(c.x0, c.y0, c.x1, c.y1);
        Window dst(16, 16, 0);
        EXPECT_EQ(dsm_fill_enclosed_holes(src.v.data(), 16, 16, c.radius, -32768, dst.v.data()), c.filled) << c.name;
        if (c.filled > 0) {
            EXPECT_FLOAT_EQ(dst.at(c.x0, c.y0), 5.0f) << c.name;
        } else {
            EXPECT_EQ(dst.v, src.v) << c.name;
        }
    }
}

TEST(HoleFilling, BadArguments)
{
    std::vector<float> a(16, 1), b(16);
    EXPECT_EQ(dsm_fill_enclosed_holes(a.data(), 4, 4, 0, -32768, b.data()), -1);
    EXPECT_EQ(dsm_fill_enclosed_holes(a.data(), 4, 4, 257, -32768, b.data()), -1);
    EXPECT_EQ(dsm_fill_enclosed_holes(a.data(), 4, 4, 1, -32768, a.data()), -1);
    EXPECT_EQ(dsm_fill_enclosed_holes(nullptr, 4, 4, 1, -32768, b.data()), -1);
    EXPECT_EQ(dsm_fill_enclosed_holes(a.data(), 0, 4, 1, -32768, b.data()), -1);
    EXPECT_EQ(dsm_fill_enclosed_holes(a.data(), 65536, 65536, 1, -32768, b.data()), -1);
}

// A NaN counts as a hole; a sloped surround gives the weighted mean.
TEST(HoleFilling, NanHoleOnASlope)
{
    Window src(9, 9);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) src.v[static_cast<size_t>(x + 9 * y)] = static_cast<float>(x);
    src.v[4 + 9 * 4] = std::nanf("");
    Window dst(9, 9, 0);
    EXPECT_EQ(dsm_fill_enclosed_holes(src.v.data(), 9, 9, 2, -32768, dst.v.data()), 1);
    EXPECT_NEAR(dst.at(4, 4), 4.0f, 1e-5);
}

}  // namespace
}  // namespace varelto::dem

namespace varelto::dem {
namespace {

// The rule written out plainly: the 8-connected hole regions, each filled
// when it touches no border, spans at most 2r - 1 cells either way and every
// cell has three boundary cells within r (the boundary in index order).
std::vector<float> plainly_filled(const std::vector<float> &src, int w, int h, int r)
{
    const auto hole = [&](int k) { return !std::isfinite(src[k]) || src[k] <= -32768; };
    std::vector<float> out = src;
    std::vector<int> label(src.size(), -1);
    for (int seed = 0; seed < w * h; ++seed) {
        if (!hole(seed) || label[seed] >= 0) continue;
        std::vector<int> region{seed}, boundary;
        label[seed] = seed;
        for (size_t q = 0; q < region.size(); ++q)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int x = region[q] % w + dx, y = region[q] / w + dy;
                    if ((!dx && !dy) || x < 0 || y < 0 || x >= w || y >= h) continue;
                    const int k = x + y * w;
                    if (!hole(k)) {
                        boundary.push_back(k);
                    } else if (label[k] < 0) {
                        label[k] = seed;
                        region.push_back(k);
                    }
                }
        int x0 = w, x1 = -1, y0 = h, y1 = -1;
        for (int c : region) {
            x0 = std::min(x0, c % w), x1 = std::max(x1, c % w);
            y0 = std::min(y0, c / w), y1 = std::max(y1, c / w);
        }
        if (x0 == 0 || y0 == 0 || x1 == w - 1 || y1 == h - 1 || x1 - x0 + 1 > 2 * r - 1 || y1 - y0 + 1 > 2 * r - 1)
            continue;
        std::sort(boundary.begin(), boundary.end());
        boundary.erase(std::unique(boundary.begin(), boundary.end()), boundary.end());
        std::vector<std::pair<int, float>> values;
        for (int c : region) {
            double num = 0, den = 0;
            int used = 0;
            for (int b : boundary) {
                const int dx = b % w - c % w, dy = b / w - c / w, d2 = dx * dx + dy * dy;
                if (d2 > r * r) continue;
                const double weight = 1.0 / static_cast<double>(d2);
                num += weight * src[b];
                den += weight;
                ++used;
            }
            if (used < 3) break;
            values.emplace_back(c, static_cast<float>(num / den));
        }
        if (values.size() == region.size())
            for (const auto &[c, v] : values) out[c] = v;
    }
    return out;
}

// Random hole fields, sparse to dense: small enclosed regions, regions that
// touch the border, runs wider than the limit and regions that reach one
// only through a diagonal far from where they start, on any number of
// workers: each cell as the plain rule gives it, to the bit. Some fields lie
// inside a frame without data (a tile at the product's edge), against one
// side of the window or none.
TEST(HoleFilling, RandomFieldsAsThePlainRule)
{
    const struct {
        int w, h, radius;
        double holes;                  // share of the field's cells that are holes
        int left, top, right, bottom;  // cells without data around the field
    } cases[] = {{64, 48, 3, 0.2, 0, 0, 0, 0},   {64, 48, 3, 0.4, 0, 0, 0, 0},   {61, 67, 2, 0.3, 0, 0, 0, 0},
                 {50, 50, 5, 0.5, 0, 0, 0, 0},   {40, 40, 1, 0.1, 0, 0, 0, 0},   {90, 80, 3, 0.3, 17, 9, 6, 21},
                 {70, 60, 2, 0.25, 1, 1, 1, 1},  {70, 60, 4, 0.3, 0, 12, 25, 0}, {66, 50, 3, 0.35, 30, 0, 0, 8}};
    uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / double(1 << 24);
    };
    for (const auto &c : cases) {
        std::vector<float> src(static_cast<size_t>(c.w) * c.h);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const bool field = x >= c.left && y >= c.top && x < c.w - c.right && y < c.h - c.bottom;
                src[static_cast<size_t>(x) + static_cast<size_t>(y) * c.w] =
                    !field || next() < c.holes ? (next() < 0.1 ? std::nanf("") : -32768.0f) : float(100 * next());
            }
        const std::vector<float> want = plainly_filled(src, c.w, c.h, c.radius);
        std::vector<float> got(src.size(), 0);
        const int filled = dsm_fill_enclosed_holes(src.data(), c.w, c.h, c.radius, -32768, got.data());
        int changed = 0;
        for (size_t k = 0; k < src.size(); ++k) {
            changed += std::memcmp(&src[k], &want[k], sizeof(float)) != 0;
            ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(float)), 0)
                << c.w << " x " << c.h << ", r " << c.radius << ": cell " << k % c.w << ", " << k / c.w;
        }
        EXPECT_EQ(filled, changed);
        EXPECT_GT(filled, 0) << c.w << " x " << c.h << ", r " << c.radius;
    }
    // A window without data: nothing to fill, everything copied.
    std::vector<float> empty(30 * 20, -32768.0f), out(empty.size(), 0);
    empty[7] = std::nanf("");
    EXPECT_EQ(dsm_fill_enclosed_holes(empty.data(), 30, 20, 3, -32768, out.data()), 0);
    EXPECT_EQ(std::memcmp(out.data(), empty.data(), out.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace varelto::dem
