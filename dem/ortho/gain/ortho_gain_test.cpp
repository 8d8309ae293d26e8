#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/testing/store_fixture.h"
#include "dem.h"
#include "ortho/gain/ortho_gain.h"
#include "testing/ortho_block.h"

namespace varelto::dem {
namespace {

TEST(OrthoGain, ReductionFactorFromLargestPhoto)
{
    const struct {
        int w, h, f;
    } cases[] = {{1024, 1024, 1}, {1025, 10, 2}, {6000, 4000, 8}, {300, 4100, 8}, {0, 0, 1}};
    for (const auto &c : cases) {
        varelto::test::Context ctx;
        pht_t a{}, b{};
        a.width = c.w;
        a.height = 10;
        b.width = 10;
        b.height = c.h;
        vexa_insert_pht(ctx.get(), &a);
        vexa_insert_pht(ctx.get(), &b);
        EXPECT_EQ(sdom_reduction_factor(ctx.get()), c.f) << c.w << " x " << c.h;
    }
}

// The reduction keeps the pixels on frame columns and rows that are
// multiples of f, also for corners left of or below the origin.
TEST(OrthoGain, DecimationKeepsFrameMultiples)
{
    const struct {
        int corner, f, width;
        std::vector<int> kept;  // frame columns kept
    } cases[] = {{0, 4, 10, {0, 4}}, {3, 4, 10, {4, 8}}, {-5, 4, 10, {-4, 0}}, {-8, 4, 9, {-8, -4}}, {-8, 4, 13, {-8, -4, 0}}, {2, 1, 3, {2, 3, 4}}};
    for (const auto &c : cases) {
        Mat m{};
        MatReset(&m, c.width, 8, 2, 1);
        Matb mask{};
        MatbReset(&mask, c.width, 8, 1);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < c.width; ++x) {
                m.data[(y * c.width + x) * 2] = uint8_t(c.corner + x + 100);  // its frame column
                m.data[(y * c.width + x) * 2 + 1] = uint8_t(y);
                mask.data[y * c.width + x] = uint8_t(c.corner + x + 100);
            }
        sdom_decimate_image(&m, c.f, c.corner, 0);
        sdom_decimate_mask(&mask, c.f, c.corner, 0);
        ASSERT_EQ(m.height, c.f > 1 ? 8 / c.f : 8);
        if (c.f > 1) {
            EXPECT_EQ(m.data[m.width * 2 + 1], c.f);  // row 1 is old row f
        }
        ASSERT_EQ(m.width, int(c.kept.size())) << c.corner << " / " << c.f;
        EXPECT_EQ(mask.width, m.width);
        for (size_t k = 0; k < c.kept.size(); ++k) {
            EXPECT_EQ(m.data[k * 2], c.kept[k] + 100);
            EXPECT_EQ(mask.data[k], c.kept[k] + 100);
        }
        std::free(m.data);
        std::free(mask.data);
    }
}

// The gains an independent solve of the compensator's normal equations
// gives from the overlaps of the (unreduced) single orthos.
std::vector<double> expected_gains(const dom_t &dom, const std::vector<std::vector<uint8_t>> &px,
                                   const std::vector<std::vector<uint8_t>> &masks)
{
    const int n = dom.nsdom;
    std::vector<double> N(n * n, 0), I(n * n, 0);
    auto corner = [&](int k, int axis) {
        const double o = axis ? dom.sdom[k].y0 - dom.y0 : dom.sdom[k].x0 - dom.x0;
        return int(std::floor(o / dom.cell + 0.5));
    };
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) {
            const single_dom_t &a = dom.sdom[i], &b = dom.sdom[j];
            double si = 0, sj = 0, c = 0;
            for (int y = 0; y < a.ny; ++y)
                for (int x = 0; x < a.nx; ++x) {
                    const int X = corner(i, 0) + x, Y = corner(i, 1) + y;
                    const int bx = X - corner(j, 0), by = Y - corner(j, 1);
                    if (bx < 0 || by < 0 || bx >= b.nx || by >= b.ny) continue;
                    const size_t ia = size_t(y) * a.nx + x, ib = size_t(by) * b.nx + bx;
                    if (!masks[i][ia] || !masks[j][ib]) continue;
                    auto len = [](const uint8_t *p) { return std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]); };
                    si += len(&px[i][ia * 3]);
                    sj += len(&px[j][ib * 3]);
                    ++c;
                }
            if (c == 0) continue;
            N[i * n + j] = N[j * n + i] = c;
            I[i * n + j] = si / c;
            I[j * n + i] = sj / c;
        }
    std::vector<double> A(n * n, 0), bvec(n, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            bvec[i] += 100 * N[i * n + j];
            A[i * n + i] += 100 * N[i * n + j];
            if (j != i) {
                A[i * n + i] += 0.02 * I[i * n + j] * I[i * n + j] * N[i * n + j];
                A[i * n + j] -= 0.02 * I[i * n + j] * I[j * n + i] * N[i * n + j];
            }
        }
    // Gaussian elimination with partial pivoting.
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(A[r * n + c]) > std::fabs(A[p * n + c])) p = r;
        for (int k = 0; k < n; ++k) std::swap(A[p * n + k], A[c * n + k]);
        std::swap(bvec[p], bvec[c]);
        for (int r = c + 1; r < n; ++r) {
            const double f = A[r * n + c] / A[c * n + c];
            for (int k = c; k < n; ++k) A[r * n + k] -= f * A[c * n + k];
            bvec[r] -= f * bvec[c];
        }
    }
    std::vector<double> g(n);
    for (int r = n - 1; r >= 0; --r) {
        double s = bvec[r];
        for (int k = r + 1; k < n; ++k) s -= A[r * n + k] * g[k];
        g[r] = s / A[r * n + r];
    }
    return g;
}

// The block's single orthos, stored (fatal failures end the calling test).
void store_single_orthos(test::OrthoBlock &b)
{
    ASSERT_TRUE(b.ok);
    vexa_t *ctx = b.ctx();
    ASSERT_EQ(vexa_gen_dom_info(ctx, &b.elev, &b.dom), 1);
    const double proj[9] = {b.dom.proj1, b.dom.proj2, b.dom.proj3, b.dom.proj4, b.dom.proj5,
                            b.dom.proj6, b.dom.proj7, b.dom.proj8, b.dom.proj9};
    double ro[12];
    proj_param_to_matrix(proj, ro);
    vexa_select_dommap(ctx, &b.dom, ro);
    ASSERT_EQ(vexa_export_dom(ctx, &b.dom), 1);
    vexa_single_dom(ctx, &b.dom, &b.elev, ro);
}

// One photo's copy 20 % darker: every stored single ortho is rewritten
// with the gain of the independent solve, and the seam step between the
// dark photo and its neighbours shrinks (partly: the gains are pulled to 1).
TEST(OrthoGain, EvensOutDarkerPhoto)
{
    test::OrthoBlock b({{-4, -3, 1.0}, {4, -3, 0.8}, {-4, 3, 1.0}, {4, 3, 1.0}});
    ASSERT_NO_FATAL_FAILURE(store_single_orthos(b));
    vexa_t *ctx = b.ctx();
    const int n = b.dom.nsdom;
    ASSERT_EQ(n, 4);
    auto read = [&](std::vector<std::vector<uint8_t>> &px, std::vector<std::vector<uint8_t>> *masks) {
        vexa_begin_import_single_dom(ctx);
        px.resize(n);
        if (masks) masks->resize(n);
        for (int k = 0; k < n; ++k) {
            const single_dom_t &s = b.dom.sdom[k];
            px[k].assign(size_t(s.nx) * s.ny * 3, 0);
            if (masks) (*masks)[k].assign(size_t(s.nx) * s.ny, 0);
            ASSERT_EQ(vexa_import_single_dom(ctx, &b.dom, k, px[k].data(), masks ? (*masks)[k].data() : nullptr), 1);
        }
    };
    std::vector<std::vector<uint8_t>> before, masks, after;
    read(before, &masks);
    const auto g = expected_gains(b.dom, before, masks);
    EXPECT_GT(g[1], 1.05);
    for (int k : {0, 2, 3}) EXPECT_LT(g[k], 1.0);

    vexa_gain_comp_sdom(ctx, &b.dom);
    read(after, nullptr);
    for (int k = 0; k < n; ++k) {
        size_t off = 0;
        for (size_t i = 0; i < before[k].size(); ++i) {
            const double v = std::floor(before[k][i] * g[k] + 0.5);
            const int e = int(std::min(255.0, v));
            // Gains agree to 1e-9: a sample may differ only where v * g lies
            // within that of a rounding edge.
            if (after[k][i] != e && std::fabs(before[k][i] * g[k] + 0.5 - v) > 1e-6) ++off;
        }
        EXPECT_EQ(off, 0u) << "photo " << k + 1;
    }
    // Seam step between photo 2 and photo 1 over their common pixels.
    auto step = [&](const std::vector<std::vector<uint8_t>> &px) {
        const single_dom_t &a = b.dom.sdom[0], &d = b.dom.sdom[1];
        const int dx = int(std::floor((d.x0 - a.x0) / b.dom.cell + 0.5)), dy = int(std::floor((d.y0 - a.y0) / b.dom.cell + 0.5));
        double sa = 0, sd = 0;
        long c = 0;
        for (int y = 0; y < d.ny; ++y)
            for (int x = 0; x < d.nx; ++x) {
                const int ax = x + dx, ay = y + dy;
                if (ax < 0 || ay < 0 || ax >= a.nx || ay >= a.ny) continue;
                const size_t ia = size_t(ay) * a.nx + ax, id = size_t(y) * d.nx + x;
                if (!masks[0][ia] || !masks[1][id]) continue;
                sa += px[0][ia * 3 + 1];
                sd += px[1][id * 3 + 1];
                ++c;
            }
        EXPECT_GT(c, 1000);
        return std::fabs(sa - sd) / c;
    };
    const double before_step = step(before), after_step = step(after);
    EXPECT_LT(after_step, 0.7 * before_step);
    EXPECT_GT(after_step, 0.0);
}

// The reduced single orthos kept between pairs give the same gains as
// reading them for every pair: with room for two, the photo a step started
// from leaves the cache while the step still reads it (the default room,
// for all, is EvensOutDarkerPhoto's).
TEST(OrthoGain, KeptReducedOrthosGiveTheGainsOfReadingEveryPair)
{
    auto compensated = [](size_t cache_bytes, std::vector<std::vector<uint8_t>> &px) {
        test::OrthoBlock b({{-4, -3, 1.0}, {4, -3, 0.8}, {-4, 3, 1.2}, {4, 3, 1.0}});
        ASSERT_NO_FATAL_FAILURE(store_single_orthos(b));
        vexa_t *ctx = b.ctx();
        ASSERT_EQ(b.dom.nsdom, 4);
        gain_comp_sdom(ctx, &b.dom, cache_bytes);
        vexa_begin_import_single_dom(ctx);
        px.resize(4);
        for (int k = 0; k < 4; ++k) {
            const single_dom_t &s = b.dom.sdom[k];
            px[k].assign(size_t(s.nx) * s.ny * 3, 0);
            ASSERT_EQ(vexa_import_single_dom(ctx, &b.dom, k, px[k].data(), nullptr), 1);
        }
        vexa_end_import_single_dom(ctx);
    };
    std::vector<std::vector<uint8_t>> uncached, two;
    ASSERT_NO_FATAL_FAILURE(compensated(0, uncached));
    size_t one = 0;
    for (const auto &p : uncached) one = std::max(one, p.size() + p.size() / 3);
    ASSERT_NO_FATAL_FAILURE(compensated(2 * one, two));
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(two[k] == uncached[k]) << "photo " << k + 1;
}

}  // namespace
}  // namespace varelto::dem
