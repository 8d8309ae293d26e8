#include "mesh/least_squares/linear_lsq.h"
#include "mesh/testing/lsq_rows.h"

#include <gtest/gtest.h>

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace varelto::mvs::lsq_test {

struct Free {
    void operator()(linear_lsq *p) const { linear_lsq_free(p); }
};
using Problem = std::unique_ptr<linear_lsq, Free>;

Problem problem_of(const Rows &rows, double lower = -40, double upper = 40)
{
    int refused = 0;
    Problem p(rows.make(lower, upper, refused));
    EXPECT_EQ(refused, 0);
    return p;
}

// A line a + b t through 100 points, one of them 500 off when `outlier`.
Rows line_with_outlier(bool outlier, double huber)
{
    Rows r;
    r.n = 2;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 0.5);
    for (int k = 0; k < 100; ++k) {
        const double t = k / 10.0;
        double y = 2 + 0.5 * t + noise(rng);
        if (outlier && k == 37) y += 500;
        r.add({0, 1}, {1, t}, y, 1.0, huber);
    }
    return r;
}

TEST(LinearLsq, RefusalsChangeNothing)
{
    EXPECT_EQ(linear_lsq_new(0), nullptr);
    EXPECT_EQ(linear_lsq_new(-3), nullptr);
    Problem p(linear_lsq_new(2));
    ASSERT_TRUE(p);
    EXPECT_EQ(linear_lsq_set_bounds(p.get(), 0, 5, 3), 0);
    EXPECT_EQ(linear_lsq_set_bounds(p.get(), 2, -1, 1), 0);
    EXPECT_EQ(linear_lsq_set_bounds(nullptr, 0, -1, 1), 0);
    EXPECT_EQ(linear_lsq_set_bounds(p.get(), 0, -40, 40), 1);
    EXPECT_EQ(linear_lsq_set_bounds(p.get(), 1, 3, 4), 1);

    const int bad[2] = {0, 2};
    const int good[2] = {0, 1};
    const double a[2] = {1, 1};
    EXPECT_EQ(linear_lsq_add_residual(p.get(), 2, bad, a, 1, 1, 0), 0);
    EXPECT_EQ(linear_lsq_add_residual(p.get(), 0, good, a, 1, 1, 0), 0);
    EXPECT_EQ(linear_lsq_add_residual(p.get(), 2, nullptr, a, 1, 1, 0), 0);
    EXPECT_EQ(linear_lsq_add_residual(p.get(), 2, good, nullptr, 1, 1, 0), 0);
    EXPECT_EQ(linear_lsq_add_residual(p.get(), 2, good, a, 1, 0, 0), 0);
    EXPECT_EQ(linear_lsq_add_residual(p.get(), 2, good, a, 1, -1, 0), 0);
    EXPECT_EQ(linear_lsq_add_residual(nullptr, 2, good, a, 1, 1, 0), 0);
    // Nothing was added: with one residual x1 = 5 (x1 starts at 3, inside
    // its bounds: cost 2), the cost is that residual's alone.
    const int one = 1;
    ASSERT_EQ(linear_lsq_add_residual(p.get(), 1, &one, a, 5, 1, 0), 1);
    double x[2] = {9, 9}, c0 = -1, c1 = -1;
    int32_t it = -1;
    EXPECT_EQ(linear_lsq_solve(p.get(), 10, nullptr, &c0, &c1, &it), 0);
    EXPECT_EQ(linear_lsq_solve(nullptr, 10, x, &c0, &c1, &it), 0);
    EXPECT_EQ(c0, -1);
    EXPECT_EQ(linear_lsq_solve(p.get(), 10, x, &c0, &c1, &it), 1);
    EXPECT_DOUBLE_EQ(c0, 2);
    EXPECT_DOUBLE_EQ(c1, 0.5);
    EXPECT_EQ(x[1], 4);  // held at its upper bound
    EXPECT_EQ(x[0], 0);           // in no residual: stays
    linear_lsq_free(nullptr);
}

TEST(LinearLsq, WeightScalesTheResidualAndTheIterationLimitDefaults)
{
    // One variable, one residual sqrt(0.05) (x - 10): cost 0.5 * 0.05 * 100
    // at x = 0, the minimum at 10.
    Problem p(linear_lsq_new(1));
    const int i = 0;
    const double a = 1;
    ASSERT_EQ(linear_lsq_add_residual(p.get(), 1, &i, &a, 10, 0.05, 0), 1);
    double x = 0, c0 = 0, c1 = 0;
    int32_t it = 0;
    ASSERT_EQ(linear_lsq_solve(p.get(), 0, &x, &c0, &c1, &it), 1);
    EXPECT_NEAR(c0, 2.5, 1e-12);
    EXPECT_NEAR(c1, 0, 1e-12);
    EXPECT_NEAR(x, 10, 1e-6);
    EXPECT_GE(it, 2);  // the initial evaluation and at least one step

    // A robust fit needs several steps: the limit 0 allows as many as 100,
    // the limit 1 one (after the initial evaluation).
    int32_t limited = 0, zero = 0, hundred = 0;
    double out[2];
    auto fit = [&out](int limit, int32_t &iterations) {
        Rows r = line_with_outlier(true, 2);
        Problem p = problem_of(r);
        linear_lsq_solve(p.get(), limit, out, nullptr, nullptr, &iterations);
    };
    fit(1, limited);
    fit(0, zero);
    fit(100, hundred);
    EXPECT_EQ(limited, 2);
    EXPECT_GT(zero, 2);
    EXPECT_EQ(zero, hundred);
}

TEST(LinearLsq, RepeatedIndexEqualsTheMergedResidual)
{
    // 2 x0 + 3 x0 - x1 = 4 and x1 = 1 against 5 x0 - x1 = 4 and x1 = 1.
    const int repeated[3] = {0, 0, 1}, merged[2] = {0, 1}, one = 1;
    const double a_repeated[3] = {2, 3, -1}, a_merged[2] = {5, -1}, unit = 1;
    double x[2][2], cost[2][2];
    for (int k = 0; k < 2; ++k) {
        Problem p(linear_lsq_new(2));
        ASSERT_EQ(k == 0 ? linear_lsq_add_residual(p.get(), 3, repeated, a_repeated, 4, 2, 0)
                         : linear_lsq_add_residual(p.get(), 2, merged, a_merged, 4, 2, 0),
                  1);
        ASSERT_EQ(linear_lsq_add_residual(p.get(), 1, &one, &unit, 1, 1, 0), 1);
        ASSERT_EQ(linear_lsq_solve(p.get(), 50, x[k], &cost[k][0], &cost[k][1], nullptr), 1);
    }
    EXPECT_EQ(cost[0][0], cost[1][0]);
    EXPECT_NEAR(x[0][0], 1.0, 1e-9);
    EXPECT_NEAR(x[0][1], 1.0, 1e-9);
    EXPECT_NEAR(x[0][0], x[1][0], 1e-12);
    EXPECT_NEAR(x[0][1], x[1][1], 1e-12);
}

TEST(LinearLsq, SingularAndPinnedProblemsAreSolved)
{
    // Normal equations with no factor (x0 + x1 = 4 alone; a variable named
    // only with coefficient 0) and a variable pinned by equal bounds, each
    // beside an independent well-posed part (x2 = 3).
    struct Case {
        const char *name;
        std::vector<int> index;
        std::vector<double> coefficient;
        double lower0, upper0;  // bounds of x0
    };
    const Case cases[] = {
        {"rank deficient", {0, 1}, {1, 1}, -40, 40},
        {"zero coefficient", {0, 1}, {0, 1}, -40, 40},
        {"pinned", {0, 1}, {1, 1}, 1.5, 1.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Problem p(linear_lsq_new(3));
        ASSERT_EQ(linear_lsq_set_bounds(p.get(), 0, c.lower0, c.upper0), 1);
        ASSERT_EQ(linear_lsq_add_residual(p.get(), 2, c.index.data(), c.coefficient.data(), 4, 1, 0), 1);
        const int two = 2;
        const double one = 1;
        ASSERT_EQ(linear_lsq_add_residual(p.get(), 1, &two, &one, 3, 1, 0), 1);
        double x[3] = {9, 9, 9}, cost = -1;
        ASSERT_EQ(linear_lsq_solve(p.get(), 50, x, nullptr, &cost, nullptr), 1);
        EXPECT_NEAR(cost, 0, 1e-12);
        EXPECT_NEAR(c.coefficient[0] * x[0] + x[1], 4, 1e-6);
        EXPECT_NEAR(x[2], 3, 1e-9);
        if (c.coefficient[0] == 0) {
            EXPECT_EQ(x[0], 0);  // no residual moves it
        }
        if (c.lower0 == c.upper0) {
            EXPECT_EQ(x[0], 1.5);
        }
    }
}

TEST(LinearLsq, TwoTileLatticeEqualsTheNormalEquations)
{
    const Rows rows = two_tile_lattice(10, 400);
    Problem p = problem_of(rows);
    std::vector<double> x(static_cast<size_t>(rows.n));
    ASSERT_EQ(linear_lsq_solve(p.get(), 150, x.data(), nullptr, nullptr, nullptr), 1);

    Eigen::SparseMatrix<double> A;
    Eigen::VectorXd b;
    rows.system(A, b);
    const Eigen::SparseMatrix<double> N = A.transpose() * A;
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt(N);
    ASSERT_EQ(ldlt.info(), Eigen::Success);
    const Eigen::VectorXd expected = ldlt.solve(A.transpose() * b);
    ASSERT_LT(expected.cwiseAbs().maxCoeff(), 40);  // no bound active
    ASSERT_GT(expected.norm(), 1);
    const Eigen::Map<const Eigen::VectorXd> got(x.data(), rows.n);
    EXPECT_LT((got - expected).norm() / expected.norm(), 1e-8);
}

TEST(LinearLsq, BoundedSolutionMeetsTheOptimalityConditions)
{
    // Targets far beyond the bounds: many unknowns end on a bound.
    const Rows rows = two_tile_lattice(400, 400);
    Problem p = problem_of(rows);
    std::vector<double> x(static_cast<size_t>(rows.n));
    ASSERT_EQ(linear_lsq_solve(p.get(), 150, x.data(), nullptr, nullptr, nullptr), 1);
    const Eigen::VectorXd g = rows.gradient(x);
    int lower = 0, upper = 0;
    for (int i = 0; i < rows.n; ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(x[i], -40);
        ASSERT_LE(x[i], 40);
        if (x[i] >= 40 - 1e-9) {
            ++upper;
            EXPECT_LE(g[i], 1e-6);  // lowering the cost needs x above its bound
        } else if (x[i] <= -40 + 1e-9) {
            ++lower;
            EXPECT_GE(g[i], -1e-6);
        } else {
            EXPECT_LT(std::fabs(g[i]), 1e-6);
        }
    }
    EXPECT_GT(lower, 0);
    EXPECT_GT(upper, 0);
}

TEST(LinearLsq, HuberLossLimitsAGrossOutlier)
{
    auto fit = [](bool outlier, double huber, double out[2]) {
        Problem p = problem_of(line_with_outlier(outlier, huber));
        ASSERT_EQ(linear_lsq_solve(p.get(), 100, out, nullptr, nullptr, nullptr), 1);
    };
    double clean[2], plain[2], robust[2], clean_robust[2];
    fit(false, 0, clean);
    fit(true, 0, plain);
    fit(true, 2, robust);
    fit(false, 2, clean_robust);
    const double moved_plain = std::hypot(plain[0] - clean[0], plain[1] - clean[1]);
    const double moved_robust = std::hypot(robust[0] - clean_robust[0], robust[1] - clean_robust[1]);
    EXPECT_GT(moved_plain, 1);
    EXPECT_LT(moved_robust, 0.02 * moved_plain);
}

// The largest step x - clamp(x - g) of the projected gradient of the cost
// with its Huber losses: 0 at the minimum within [-bound, bound].
double projected_gradient(const Rows &rows, const std::vector<double> &x, double bound)
{
    std::vector<double> g(static_cast<size_t>(rows.n), 0.0);
    for (const Row &r : rows.rows) {
        const double w = std::sqrt(r.weight);
        double v = -w * r.target;
        for (size_t i = 0; i < r.index.size(); ++i) v += w * r.coefficient[i] * x[static_cast<size_t>(r.index[i])];
        const double h = w * r.huber, s = h > 0 && std::fabs(v) > h ? h / std::fabs(v) : 1.0;
        for (size_t i = 0; i < r.index.size(); ++i) g[static_cast<size_t>(r.index[i])] += s * v * w * r.coefficient[i];
    }
    double largest = 0;
    for (size_t i = 0; i < g.size(); ++i)
        largest = std::max(largest, std::fabs(std::clamp(x[i] - g[i], -bound, bound) - x[i]));
    return largest;
}

TEST(LinearLsq, CouplingsGiveTheSolutionOfPlainResiduals)
{
    // A gauge over two tiles, folded into the factor or kept
    // out of it; within the narrow bounds many unknowns end on one. The
    // coupled problem is solved to its exact minimum; the general solver on
    // the plain residuals stops at its cost tolerance, which leaves it up to
    // about 1e-4 short of it with a robust sample or bounds in play.
    const int tiles = 2;
    for (const double bound : {40.0, 0.5}) {
            SCOPED_TRACE(bound);
            std::vector<double> x[2];
            double cost[2] = {};
            Rows rows;
            for (int coupled = 0; coupled < 2; ++coupled) {
                rows = tile_row_lattice(tiles, 10, 300);
                rows.rows.back().huber = 2;  // one robust sample
                add_gauge(rows, tiles, coupled == 1);
                Problem p = problem_of(rows, -bound, bound);
                x[coupled].resize(static_cast<size_t>(rows.n));
                ASSERT_EQ(linear_lsq_solve(p.get(), 150, x[coupled].data(), nullptr, &cost[coupled], nullptr), 1);
            }
            double largest = 0, worst = 0, worst_mean = 0;
            int on_bound = 0;
            for (int p = 0; p < 2187; ++p) {
                double mean[2] = {};
                for (int t = 0; t < tiles; ++t) {
                    const size_t i = static_cast<size_t>(t * 2187 + p);
                    largest = std::max(largest, std::fabs(x[0][i]));
                    on_bound += std::fabs(x[0][i]) >= bound - 1e-9;
                    worst = std::max(worst, std::fabs(x[0][i] - x[1][i]));
                    for (int k = 0; k < 2; ++k) mean[k] += x[k][i] / tiles;
                }
                worst_mean = std::max(worst_mean, std::fabs(mean[0] - mean[1]));
            }
            EXPECT_GT(largest, 0.45);  // not the trivial solution
            EXPECT_EQ(on_bound > 0, bound < 40);
            EXPECT_LT(projected_gradient(rows, x[1], bound), 1e-9);
            EXPECT_LE(cost[1], cost[0] * (1 + 1e-12));
            EXPECT_NEAR(cost[1], cost[0], 1e-9 * cost[0]);
            EXPECT_LT(worst, 1e-4);
            EXPECT_LT(worst_mean, 1e-4);
        }
}

TEST(LinearLsq, ChannelsSolvedTogetherEqualEachSolvedAlone)
{
    // The three channels of a tile row have the same residuals but their
    // targets; here they also differ in what the steps hold: channel 1 has
    // narrow bounds that many unknowns end on, channel 2 robust samples of
    // which some end beyond their threshold. Solved in one problem they must
    // come out as each channel solved on its own.
    const int tiles = 3;
    for (const bool gauge : {false, true}) {
        SCOPED_TRACE(gauge ? "gauge as couplings" : "no gauge");
        Rows rows = tile_row_lattice(tiles, 10, 200);
        for (Row &r : rows.rows)
            if (r.index.size() > 2 && r.index[0] % 3 == 2) r.huber = 1.5;
        if (gauge) add_gauge(rows, tiles, true);
        auto bound = [](int channel) { return channel == 1 ? 0.3 : 40.0; };
        auto bounded = [&](const Rows &of, auto channel_of) {
            Problem p = problem_of(of);
            for (int i = 0; i < of.n; ++i)
                EXPECT_EQ(linear_lsq_set_bounds(p.get(), i, -bound(channel_of(i)), bound(channel_of(i))), 1);
            return p;
        };
        Problem all = bounded(rows, [](int i) { return i % 3; });
        std::vector<double> x(static_cast<size_t>(rows.n));
        ASSERT_EQ(linear_lsq_solve(all.get(), 150, x.data(), nullptr, nullptr, nullptr), 1);

        int held = 0, beyond = 0;
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE(c);
            Rows alone;
            alone.n = rows.n / 3;
            for (const Row &r : rows.rows) {
                if (r.index[0] % 3 != c) continue;
                Row local = r;
                for (int &i : local.index) i /= 3;
                alone.rows.push_back(local);
            }
            Problem p = bounded(alone, [c](int) { return c; });
            std::vector<double> y(static_cast<size_t>(alone.n));
            ASSERT_EQ(linear_lsq_solve(p.get(), 150, y.data(), nullptr, nullptr, nullptr), 1);
            double worst = 0;
            for (int i = 0; i < alone.n; ++i) {
                worst = std::max(worst, std::fabs(x[static_cast<size_t>(3 * i + c)] - y[static_cast<size_t>(i)]));
                held += c == 1 && std::fabs(y[static_cast<size_t>(i)]) >= bound(1) - 1e-12;
            }
            EXPECT_EQ(worst, 0);
            if (c == 2)
                for (const Row &r : alone.rows) {
                    if (r.huber == 0) continue;
                    double v = -r.target;
                    for (size_t e = 0; e < r.index.size(); ++e)
                        v += r.coefficient[e] * y[static_cast<size_t>(r.index[e])];
                    beyond += std::fabs(v) > r.huber;
                }
        }
        EXPECT_GT(held, 0);    // the channels' steps differ in held unknowns
        EXPECT_GT(beyond, 0);  // and in samples beyond their threshold
    }
}

TEST(LinearLsq, ZeroCoefficientsChangeNothing)
{
    // The lattice's samples on the faces between tiles give half their
    // corners weight zero; one residual more names a variable of another
    // channel with weight zero before its own, and one names only zero
    // coefficients. Left out of the factor and of the parts, zeros must
    // leave the solution as it is without them, to the bit, and the cost but
    // for the last residual's constant. On one part (a channel of a tile
    // row) and on several: the three channels, and a fourth part with the
    // first channel's residuals but one coefficient, which must not be
    // solved with their factor.
    for (const bool parts : {false, true}) {
        SCOPED_TRACE(parts ? "parts" : "one part");
        Rows with = tile_row_lattice(2, 10, 200);
        for (Row &r : with.rows)
            if (r.index.size() > 2) r.huber = 4;
        if (!parts) {
            std::erase_if(with.rows, [](const Row &r) { return r.index[0] % 3 != 0; });
            for (Row &r : with.rows)
                for (int &i : r.index) i /= 3;
            with.n /= 3;
        } else {
            const int n = with.n;
            std::vector<Row> odd;
            for (const Row &r : with.rows)
                if (r.index[0] % 3 == 0) {
                    Row o = r;
                    for (int &i : o.index) i = n + i / 3;
                    odd.push_back(o);
                }
            odd[1].coefficient[1] = -0.5;
            with.rows.insert(with.rows.end(), odd.begin(), odd.end());
            with.n += n / 3;
        }
        with.add({1, 0}, {0.0, 1.0}, 3.0, 2.0);
        with.add({0, 1}, {0.0, 0.0}, 3.0, 2.0);
        int zeros = 0;
        Rows without = with;
        without.rows.pop_back();
        for (Row &r : without.rows)
            for (size_t e = r.index.size(); e-- > 0;)
                if (r.coefficient[e] == 0) {
                    r.index.erase(r.index.begin() + static_cast<std::ptrdiff_t>(e));
                    r.coefficient.erase(r.coefficient.begin() + static_cast<std::ptrdiff_t>(e));
                    ++zeros;
                }
        ASSERT_GT(zeros, 1000);

        std::vector<double> x(static_cast<size_t>(with.n)), y(x.size());
        double cost[2][2];
        Problem p = problem_of(with), q = problem_of(without);
        ASSERT_EQ(linear_lsq_solve(p.get(), 150, x.data(), &cost[0][0], &cost[0][1], nullptr), 1);
        ASSERT_EQ(linear_lsq_solve(q.get(), 150, y.data(), &cost[1][0], &cost[1][1], nullptr), 1);
        EXPECT_EQ(x, y);
        for (int at = 0; at < 2; ++at) EXPECT_NEAR(cost[0][at], cost[1][at] + 0.5 * 2.0 * 9.0, 1e-9 * cost[1][at]);

        if (parts) {
            // The fourth part alone.
            Rows odd;
            const int from = with.n / 4 * 3;
            odd.n = with.n - from;
            for (const Row &r : with.rows)
                if (r.index[0] >= from) {
                    Row o = r;
                    for (int &i : o.index) i -= from;
                    odd.rows.push_back(o);
                }
            Problem alone = problem_of(odd);
            std::vector<double> z(static_cast<size_t>(odd.n));
            ASSERT_EQ(linear_lsq_solve(alone.get(), 150, z.data(), nullptr, nullptr, nullptr), 1);
            EXPECT_TRUE(std::equal(z.begin(), z.end(), x.begin() + from));
        }
    }
}

}  // namespace varelto::mvs::lsq_test
