#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "geometry/testing/pose_graph_fixture.h"
#include "similarity.h"
#include "vexa/geometry.h"

namespace {

struct GraphDeleter {
    void operator()(posegraph_t *g) const { posegraph_destroy(g); }
};
using GraphPtr = std::unique_ptr<posegraph_t, GraphDeleter>;

// GPS priors: no attitude, 5 cm horizontally, 10 cm in height.
constexpr double kPriorWeights[7] = {0, 0, 0, 400, 400, 100, 0};

double angle_diff(double a, double b) { return std::remainder(a - b, 2 * M_PI); }

TEST(PoseGraph, SelfTestOfPriorConvention) { EXPECT_EQ(vexa_test_robust_posegraph_priors(), 1); }

TEST(PoseGraph, VerticesAndEdges)
{
    posegraph_t *raw = nullptr;
    ASSERT_EQ(posegraph_new(&raw), 0);
    GraphPtr g(raw);
    const exori_t e3{3, 0, 0, 0, 0, 0.3, 9}, e1{1, 0, 0, 0, 0, 0.1, 9}, e2{2, 0, 0, 0, 0, 0.2, 9};
    EXPECT_EQ(posegraph_add_vertex(g.get(), 3, 0, &e3), 0);
    EXPECT_EQ(posegraph_add_vertex(g.get(), 1, 1, &e1), 0);
    EXPECT_EQ(posegraph_add_vertex(g.get(), 2, 0, &e2), 0);
    EXPECT_EQ(posegraph_get_vertexs(g.get(), nullptr, nullptr), 3);

    uint64_t ids[3];
    exori_t exts[3];
    ASSERT_EQ(posegraph_get_vertexs(g.get(), ids, exts), 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(ids[k], uint64_t(k + 1));
        EXPECT_EQ(exts[k].xs, k + 1);
        EXPECT_EQ(exts[k].rms, 9);
    }
    exori_t out;
    EXPECT_EQ(posegraph_get_vertex(g.get(), 2, &out), 1);
    EXPECT_EQ(out.kapa, 0.2);
    EXPECT_EQ(posegraph_get_vertex(g.get(), 4, &out), 0);

    const exori_t m{1, 0, 0, 0, 0, 0.1, 0};
    const double w[7] = {1, 1, 1, 1, 1, 1, 0};
    EXPECT_EQ(posegraph_add_edges(g.get(), 1, 2, &m), 0);
    EXPECT_EQ(posegraph_add_weighted_edges(g.get(), 2, 3, w, &m), 0);
    posegraph_add_prior_edge(g.get(), 3, 1, w, &m);
    EXPECT_NE(posegraph_add_edges(g.get(), 1, 7, &m), 0);  // no vertex 7
    EXPECT_NE(posegraph_add_weighted_edges(g.get(), 2, 2, w, &m), 0);  // a loop
    posegraph_add_prior_edge(g.get(), 9, 1, w, &m);
    ASSERT_EQ(g->edges->count, 3u);
    auto *first = static_cast<posegraph_edge_t *>(g->edges->items[0]);
    EXPECT_EQ(first->weights[0], 1000.0);
    EXPECT_EQ(first->weights[3], 100.0);
    EXPECT_EQ(first->weights[6], 0.0);
    EXPECT_EQ(first->prior, 0);
    EXPECT_EQ(static_cast<posegraph_edge_t *>(g->edges->items[2])->prior, 1);

    // An id given again updates its vertex (edges keep pointing at it).
    const exori_t moved{5, 5, 5, 0, 0, 0, 1};
    EXPECT_EQ(posegraph_add_vertex(g.get(), 2, 1, &moved), 0);
    EXPECT_EQ(posegraph_get_vertexs(g.get(), nullptr, nullptr), 3);
    EXPECT_EQ(first->second->ext.xs, 5);
    EXPECT_EQ(first->second->fixed, 1);

    posegraph_destroy(nullptr);
    EXPECT_EQ(posegraph_optimize(nullptr, 10), 0);
}

// Rotation and horizontal groups below the gate keep their weights while the
// height group is cut; costs follow the Huber rule.
TEST(PoseGraph, PriorWeightingIsPerGroup)
{
    struct Case {
        double r[7];
        double w[7];
        double cost;
        double w_after[7];
    };
    const Case cases[] = {
        {{0.01, 0, 0, 0.05, 0.05, 30, 0}, {100, 100, 100, 400, 400, 100, 0}, 0.01 + 2 + (5 * 300 - 6.25),
         {100, 100, 100, 400, 400, 100 * 2.5 / 300, 0}},
        {{0, 0, 0, 3, 4, 0, 2}, {1, 1, 1, 1, 1, 1, 0.5}, 5 * 5 - 6.25 + 2, {1, 1, 1, 0.5, 0.5, 1, 0.5}},
        {{0, 0, 0, 0, 2.5, 0, 0}, {0, 0, 0, 1, 1, 1, 0}, 6.25, {0, 0, 0, 1, 1, 1, 0}},  // at the gate: kept
    };
    for (const Case &c : cases) {
        double w[7];
        std::memcpy(w, c.w, sizeof(w));
        EXPECT_NEAR(varelto::geometry::prior_weighting(c.r, w), c.cost, 1e-9);
        for (int k = 0; k < 7; ++k) EXPECT_NEAR(w[k], c.w_after[k], 1e-12) << k;
    }
}

TEST(PoseGraph, FixedGraphAndExactMeasurementsDoNotMove)
{
    const auto block = varelto::test::make_block(2, 5, 3);
    const int n = int(block.truth.size());

    // Every vertex held: bit for bit unchanged.
    GraphPtr fixed(varelto::test::build_graph(block, kPriorWeights));
    for (int i = 0; i < n; ++i) posegraph_add_vertex(fixed.get(), uint64_t(i + 1), 1, &block.start[i]);
    std::vector<exori_t> before(2 * n), after(2 * n);
    posegraph_get_vertexs(fixed.get(), nullptr, before.data());
    EXPECT_EQ(posegraph_optimize(fixed.get(), 10), 1);
    posegraph_get_vertexs(fixed.get(), nullptr, after.data());
    EXPECT_EQ(std::memcmp(before.data(), after.data(), before.size() * sizeof(exori_t)), 0);

    // Free vertices whose measurements agree exactly: zero residuals, no move.
    posegraph_t *raw = nullptr;
    ASSERT_EQ(posegraph_new(&raw), 0);
    GraphPtr exact(raw);
    for (int i = 0; i < n; ++i) posegraph_add_vertex(exact.get(), uint64_t(i + 1), 0, &block.truth[i]);
    for (const auto &[i, j] : block.pairs) {
        sim3_t rel;
        seq_from_ext2(&block.truth[i], &block.truth[j], &rel);
        exori_t m{0, 0, 0, 0, 0, 0, 0};
        ext_from_sim3(&rel, &m);
        posegraph_add_edges(exact.get(), uint64_t(i + 1), uint64_t(j + 1), &m);
    }
    EXPECT_EQ(posegraph_optimize(exact.get(), 10), 1);
    std::vector<exori_t> got(n);
    posegraph_get_vertexs(exact.get(), nullptr, got.data());
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(got[i].xs, block.truth[i].xs, 1e-9);
        EXPECT_NEAR(got[i].zs, block.truth[i].zs, 1e-9);
        EXPECT_NEAR(angle_diff(got[i].kapa, block.truth[i].kapa), 0, 1e-12);
        EXPECT_NEAR(angle_diff(got[i].phi, block.truth[i].phi), 0, 1e-12);
    }
}

// Measurement weights matching the synthetic noise: relative rotations
// 0.2 mrad, relative translations 1 cm; GPS 2 cm horizontally, 4 cm in height.
constexpr double kRelativeWeights[7] = {2.5e7, 2.5e7, 2.5e7, 1e4, 1e4, 1e4, 0};
constexpr double kGpsWeights[7] = {0, 0, 0, 2500, 2500, 625, 0};

std::vector<exori_t> optimised_photos(const varelto::test::SyntheticBlock &block, int rounds)
{
    GraphPtr g(varelto::test::build_graph(block, kGpsWeights, kRelativeWeights));
    EXPECT_EQ(posegraph_optimize(g.get(), rounds), 1);
    std::vector<exori_t> out(block.truth.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(posegraph_get_vertex(g.get(), uint64_t(i + 1), &out[i]), 1);
    return out;
}

double rotation_between(const exori_t &a, const exori_t &b)
{
    sim3_t A, B, Ai, D;
    sim3_from_ext(&a, &A);
    sim3_from_ext(&b, &B);
    sim3_reverse(&A, &Ai);
    sim3_multiply(&Ai, &B, &D);
    double v[7];
    sim3_log(&D, v);
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

double distance_between(const exori_t &a, const exori_t &b)
{
    return std::sqrt((a.xs - b.xs) * (a.xs - b.xs) + (a.ys - b.ys) * (a.ys - b.ys) + (a.zs - b.zs) * (a.zs - b.zs));
}

// 20 photos in two strips, started 2 m and 0.02 rad off, with noisy relative
// edges and GPS priors of which one is 30 m too high: after 10 rounds every
// photo is back near the truth, the result hardly differs from the one
// without the bad height, and that height is down-weighted.
// Also in projected map coordinates (millions of metres), where a perturbed
// absolute position cannot hold the Jacobian step.
class PoseGraphOrigin : public testing::TestWithParam<double> {};

TEST_P(PoseGraphOrigin, RecoversChainWithGpsOutlier)
{
    auto block = varelto::test::make_block(2, 10, 17, 2e-4, 0.01, 0.02);
    const double origin = GetParam();
    for (auto *set : {&block.truth, &block.start, &block.gps})
        for (exori_t &e : *set) {
            e.xs += 0.1 * origin;
            e.ys += origin;
        }
    const auto clean = optimised_photos(block, 10);
    const int bad = 6;
    block.gps[bad].zs += 30.0;
    const auto robust = optimised_photos(block, 10);

    double worst_pos = 0, worst_rot = 0, worst_shift = 0;
    for (size_t i = 0; i < block.truth.size(); ++i) {
        worst_pos = std::max(worst_pos, distance_between(robust[i], block.truth[i]));
        worst_rot = std::max(worst_rot, rotation_between(robust[i], block.truth[i]));
        worst_shift = std::max(worst_shift, distance_between(robust[i], clean[i]));
    }
    EXPECT_LT(worst_pos, 0.1);
    EXPECT_LT(worst_rot, 1e-3);
    EXPECT_LT(worst_shift, 0.03);
    RecordProperty("worst_position_error_m", std::to_string(worst_pos));
    RecordProperty("worst_rotation_error_rad", std::to_string(worst_rot));

    // The outlier's prior at the result: height weight cut, horizontal kept.
    sim3_t Si, Sj, Z;
    sim3_from_ext(&robust[bad], &Si);
    sim3_from_ext(&block.gps[bad], &Sj);
    const exori_t identity{0, 0, 0, 0, 0, 0, 0};
    sim3_from_ext(&identity, &Z);
    double r[7], w[7];
    std::memcpy(w, kGpsWeights, sizeof(w));
    varelto::geometry::posegraph_edge_residual(Si, Sj, Z, true, r);
    varelto::geometry::prior_weighting(r, w);
    EXPECT_NEAR(r[5], -30.0, 0.1);
    EXPECT_LT(w[5], 0.01 * kGpsWeights[5]);
    EXPECT_EQ(w[3], kGpsWeights[3]);
    EXPECT_EQ(w[4], kGpsWeights[4]);
}

INSTANTIATE_TEST_SUITE_P(PoseGraph, PoseGraphOrigin, testing::Values(0.0, 5.5e6));

// Moving the whole problem into map coordinates changes nothing but the
// origin: the Jacobian steps must not round away against large coordinates.
TEST(PoseGraph, MapCoordinatesGiveTheSameResult)
{
    const auto local = varelto::test::make_block(2, 10, 31, 2e-4, 0.01, 0.02);
    auto shifted = local;
    const double east = 650000.0, north = 5500000.0;
    for (auto *set : {&shifted.truth, &shifted.start, &shifted.gps})
        for (exori_t &e : *set) {
            e.xs += east;
            e.ys += north;
        }
    const auto a = optimised_photos(local, 10);
    const auto b = optimised_photos(shifted, 10);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(b[i].xs - east, a[i].xs, 1e-4) << i;
        EXPECT_NEAR(b[i].ys - north, a[i].ys, 1e-4) << i;
        EXPECT_NEAR(b[i].zs, a[i].zs, 1e-4) << i;
        EXPECT_LT(rotation_between(a[i], b[i]), 1e-7) << i;
    }
}

// With exact relative edges the block is rigid, and the optimum is the
// least-squares fit of that rigid block to the GPS positions: it agrees with
// the closed-form alignment of the true block onto the GPS positions.
TEST(PoseGraph, AgreesWithClosedFormAlignment)
{
    const auto block = varelto::test::make_block(3, 6, 23, 0.0, 0.0, 0.02);
    const auto got = optimised_photos(block, 10);
    double scale = 0;
    exori_t T;
    ASSERT_EQ(sim3_from_exts(int(block.truth.size()), block.truth.data(), block.gps.data(), 0, &scale, &T), 1);
    sim3_t S;
    sim3_from_ext(&T, &S);
    S.scale = scale;
    for (size_t i = 0; i < got.size(); ++i) {
        const double p[3] = {block.truth[i].xs, block.truth[i].ys, block.truth[i].zs};
        double q[3];
        sim3_transform_point(q, &S, p);
        // The closed form weighs all axes alike and may scale; a few mm apart.
        EXPECT_NEAR(got[i].xs, q[0], 0.01);
        EXPECT_NEAR(got[i].ys, q[1], 0.01);
        EXPECT_NEAR(got[i].zs, q[2], 0.01);
    }
}

// Optimisations started on several threads at once are serialised: each
// gives exactly what it gives alone.
TEST(PoseGraph, ConcurrentOptimisationsDoNotInterfere)
{
    std::vector<varelto::test::SyntheticBlock> blocks;
    for (unsigned seed = 1; seed <= 4; ++seed) blocks.push_back(varelto::test::make_block(2, 6, seed));
    auto run = [&](int k, std::vector<exori_t> &out) {
        GraphPtr g(varelto::test::build_graph(blocks[k], kPriorWeights));
        posegraph_optimize(g.get(), 10);
        out.resize(posegraph_get_vertexs(g.get(), nullptr, nullptr));
        posegraph_get_vertexs(g.get(), nullptr, out.data());
    };
    std::vector<std::vector<exori_t>> alone(4), together(4);
    for (int k = 0; k < 4; ++k) run(k, alone[k]);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) threads.emplace_back(run, k, std::ref(together[k]));
    for (auto &t : threads) t.join();
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(alone[k].size(), together[k].size());
        EXPECT_EQ(std::memcmp(alone[k].data(), together[k].data(), alone[k].size() * sizeof(exori_t)), 0) << k;
    }
}

TEST(PoseAlignment, RecoversKnownSimilarity)
{
    const auto block = varelto::test::make_block(3, 4, 9);
    const exori_t T{100, -50, 20, 0.3, -0.2, 1.1, 0};
    const double scale = 1.7;
    sim3_t S;
    sim3_from_ext(&T, &S);
    S.scale = scale;
    std::vector<exori_t> moved(block.truth.size());
    for (size_t i = 0; i < moved.size(); ++i) sim3_transform_ext(&moved[i], &S, &block.truth[i]);
    double s = 0;
    exori_t out{0, 0, 0, 0, 0, 0, 5};
    ASSERT_EQ(sim3_from_exts(int(moved.size()), block.truth.data(), moved.data(), 0, &s, &out), 1);
    EXPECT_NEAR(s, scale, 1e-12);
    EXPECT_NEAR(out.xs, T.xs, 1e-8);
    EXPECT_NEAR(out.ys, T.ys, 1e-8);
    EXPECT_NEAR(out.zs, T.zs, 1e-8);
    EXPECT_NEAR(out.phi, T.phi, 1e-12);
    EXPECT_NEAR(out.omega, T.omega, 1e-12);
    EXPECT_NEAR(out.kapa, T.kapa, 1e-12);
    EXPECT_EQ(out.rms, 0);

    // Refusals leave the outputs alone.
    const exori_t same[2] = {{1, 2, 3, 0, 0, 0, 0}, {1, 2, 3, 0, 0, 0, 0}};
    s = -1;
    EXPECT_EQ(sim3_from_exts(2, same, same, 0, &s, &out), 0);
    EXPECT_EQ(sim3_from_exts(1, block.truth.data(), moved.data(), 0, &s, &out), 0);
    EXPECT_EQ(sim3_from_exts(3, nullptr, moved.data(), 0, &s, &out), 0);
    std::vector<exori_t> broken = moved;
    broken[2].ys = NAN;
    EXPECT_EQ(sim3_from_exts(int(moved.size()), block.truth.data(), broken.data(), 0, &s, &out), 0);
    EXPECT_EQ(s, -1);
}

// Photos on a straight line: the positions fix all but the turn about the
// line, which comes from the orientations when asked for.
TEST(PoseAlignment, CollinearPositionsTakeRotationFromOrientations)
{
    std::vector<exori_t> a, b;
    const exori_t T{10, 20, 30, 0.2, 0.1, 0.9, 0};
    sim3_t S;
    sim3_from_ext(&T, &S);
    S.scale = 2.0;
    for (int i = 0; i < 6; ++i) {
        a.push_back({5.0 * i, 0, 100, 0.01 * i, -0.02 * i, 0.5 + 0.1 * i, 0});
        exori_t m;
        sim3_transform_ext(&m, &S, &a.back());
        b.push_back(m);
    }
    double s = 0;
    exori_t with{}, without{};
    ASSERT_EQ(sim3_from_exts(6, a.data(), b.data(), 1, &s, &with), 1);
    EXPECT_NEAR(s, 2.0, 1e-12);
    EXPECT_NEAR(with.phi, T.phi, 1e-9);
    EXPECT_NEAR(with.omega, T.omega, 1e-9);
    EXPECT_NEAR(with.kapa, T.kapa, 1e-9);
    EXPECT_NEAR(with.xs, T.xs, 1e-7);
    EXPECT_NEAR(with.zs, T.zs, 1e-7);

    // Without the orientations the smallest turn of the line is taken: the
    // line still maps onto the line, but the rotation about it differs.
    ASSERT_EQ(sim3_from_exts(6, a.data(), b.data(), 0, &s, &without), 1);
    sim3_t W;
    sim3_from_ext(&without, &W);
    W.scale = s;
    double p[3], q[3];
    const double on_line[3] = {25, 0, 100};
    sim3_transform_point(p, &W, on_line);
    sim3_transform_point(q, &S, on_line);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], q[k], 1e-7);
    EXPECT_GT(std::fabs(without.kapa - T.kapa) + std::fabs(without.phi - T.phi) + std::fabs(without.omega - T.omega),
              1e-3);
}

}  // namespace
