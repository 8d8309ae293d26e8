#include "mesh/least_squares/linear_lsq.h"

#include <gtest/gtest.h>

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace varelto::mvs::lsq_test {

struct Free {
    void operator()(linear_lsq *p) const { linear_lsq_free(p); }
};
using Problem = std::unique_ptr<linear_lsq, Free>;

// The residuals as the test also hands them to Eigen.
struct Row {
    std::vector<int> index;
    std::vector<double> coefficient;
    double target = 0, weight = 1, huber = 0;
};

struct Rows {
    int n = 0;
    std::vector<Row> rows;

    void add(std::vector<int> index, std::vector<double> coefficient, double target, double weight,
             double huber = 0)
    {
        rows.push_back({std::move(index), std::move(coefficient), target, weight, huber});
    }
    Problem problem(double lower = -40, double upper = 40) const
    {
        Problem p(linear_lsq_new(n));
        for (int i = 0; i < n; ++i) EXPECT_EQ(linear_lsq_set_bounds(p.get(), i, lower, upper), 1);
        for (const Row &r : rows)
            EXPECT_EQ(linear_lsq_add_residual(p.get(), static_cast<int>(r.index.size()), r.index.data(),
                                              r.coefficient.data(), r.target, r.weight, r.huber),
                      1);
        return p;
    }
    // The weighted design matrix and right-hand side.
    void system(Eigen::SparseMatrix<double> &A, Eigen::VectorXd &b) const
    {
        std::vector<Eigen::Triplet<double>> t;
        b.resize(static_cast<Eigen::Index>(rows.size()));
        for (size_t r = 0; r < rows.size(); ++r) {
            const double g = std::sqrt(rows[r].weight);
            for (size_t i = 0; i < rows[r].index.size(); ++i)
                t.emplace_back(static_cast<int>(r), rows[r].index[i], g * rows[r].coefficient[i]);
            b[static_cast<Eigen::Index>(r)] = g * rows[r].target;
        }
        A.resize(static_cast<Eigen::Index>(rows.size()), n);
        A.setFromTriplets(t.begin(), t.end());
    }
    // Gradient of half the squared residuals at x (no loss).
    Eigen::VectorXd gradient(const std::vector<double> &x) const
    {
        Eigen::SparseMatrix<double> A;
        Eigen::VectorXd b;
        system(A, b);
        const Eigen::Map<const Eigen::VectorXd> X(x.data(), n);
        return A.transpose() * (A * X - b);
    }
};

// Two tiles of a 9 x 9 x 9 colour lattice with three channels: each unknown
// pulled to 0 (weight 0.05), tied to its +x, +y, +z neighbours (weight 2),
// and samples at random points of the face the two tiles share, naming
// the trilinear corners of the point on each side.
Rows two_tile_lattice(double target_scale, int samples)
{
    Rows r;
    r.n = 2 * 2187;
    auto node = [](int tile, int ix, int iy, int iz) { return tile * 729 + (ix * 9 + iy) * 9 + iz; };
    for (int tile = 0; tile < 2; ++tile)
        for (int ix = 0; ix < 9; ++ix)
            for (int iy = 0; iy < 9; ++iy)
                for (int iz = 0; iz < 9; ++iz)
                    for (int c = 0; c < 3; ++c) {
                        const int u = node(tile, ix, iy, iz) * 3 + c;
                        r.add({u}, {1.0}, 0, 0.05);
                        if (ix < 8) r.add({u, node(tile, ix + 1, iy, iz) * 3 + c}, {1, -1}, 0, 2.0);
                        if (iy < 8) r.add({u, node(tile, ix, iy + 1, iz) * 3 + c}, {1, -1}, 0, 2.0);
                        if (iz < 8) r.add({u, node(tile, ix, iy, iz + 1) * 3 + c}, {1, -1}, 0, 2.0);
                    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0, 1), target(-target_scale, target_scale);
    for (int s = 0; s < samples; ++s) {
        // A point of the face the tiles share: x = 8 in tile 0, x = 0 in
        // tile 1, the same y and z on both sides.
        const double y = unit(rng) * 8, z = unit(rng) * 8;
        const double p[2][3] = {{8, y, z}, {0, y, z}};
        const double t = target(rng);
        for (int c = 0; c < 3; ++c) {
            std::vector<int> index;
            std::vector<double> coefficient;
            for (int tile = 0; tile < 2; ++tile) {
                const int i[3] = {std::min(7, static_cast<int>(p[tile][0])), std::min(7, static_cast<int>(p[tile][1])),
                                  std::min(7, static_cast<int>(p[tile][2]))};
                for (int corner = 0; corner < 8; ++corner) {
                    double w = 1;
                    int at[3];
                    for (int a = 0; a < 3; ++a) {
                        const int bit = (corner >> a) & 1;
                        const double f = p[tile][a] - i[a];
                        w *= bit ? f : 1 - f;
                        at[a] = i[a] + bit;
                    }
                    index.push_back(node(tile, at[0], at[1], at[2]) * 3 + c);
                    coefficient.push_back(tile == 0 ? w : -w);
                }
            }
            r.add(index, coefficient, t * (c + 1) / 3.0, 1.0);
        }
    }
    return r;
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
        Problem p = r.problem();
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

TEST(LinearLsq, TwoTileLatticeEqualsTheNormalEquations)
{
    const Rows rows = two_tile_lattice(10, 400);
    Problem p = rows.problem();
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
    Problem p = rows.problem();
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
        Problem p = line_with_outlier(outlier, huber).problem();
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

}  // namespace varelto::mvs::lsq_test
