#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vexamath.h"

namespace {

// A linear least-squares problem in block form: residual e is
// A_e p_i + B_e p_j - c_e with weights w_e, where j may be a held block (-1)
// or equal to i.
struct LinearProblem {
    int bs = 0;
    int nb = 0;
    struct Residual {
        int i, j;
        std::vector<double> A, B, c, w;
    };
    std::vector<Residual> res;
    std::vector<double> p;  // current parameters

    std::vector<double> residual(const Residual &r, const double *dx) const
    {
        std::vector<double> out(bs);
        for (int k = 0; k < bs; ++k) {
            double v = -r.c[k];
            for (int q = 0; q < bs; ++q) {
                if (r.i >= 0) v += r.A[k * bs + q] * (p[r.i * bs + q] + (dx ? dx[r.i * bs + q] : 0.0));
                if (r.j >= 0) v += r.B[k * bs + q] * (p[r.j * bs + q] + (dx ? dx[r.j * bs + q] : 0.0));
            }
            out[k] = v;
        }
        return out;
    }

    double cost(const double *dx) const
    {
        double f = 0.0;
        for (const Residual &r : res) {
            const auto v = residual(r, dx);
            for (int k = 0; k < bs; ++k) f += r.w[k] * v[k] * v[k];
        }
        return f;
    }

    // The exact minimiser from the dense normal equations.
    Eigen::VectorXd dense_solution() const
    {
        const int n = nb * bs;
        Eigen::MatrixXd N = Eigen::MatrixXd::Zero(n, n);
        Eigen::VectorXd u = Eigen::VectorXd::Zero(n);
        for (const Residual &r : res) {
            Eigen::MatrixXd J = Eigen::MatrixXd::Zero(bs, n);
            for (int k = 0; k < bs; ++k)
                for (int q = 0; q < bs; ++q) {
                    if (r.i >= 0) J(k, r.i * bs + q) += r.A[k * bs + q];
                    if (r.j >= 0) J(k, r.j * bs + q) += r.B[k * bs + q];
                }
            const Eigen::Map<const Eigen::VectorXd> w(r.w.data(), bs), c(r.c.data(), bs);
            N += J.transpose() * w.asDiagonal() * J;
            u += J.transpose() * w.asDiagonal() * c;
        }
        return N.ldlt().solve(u);
    }
};

const LinearProblem *g_problem = nullptr;
double problem_cost(const double *dx) { return g_problem->cost(dx); }

LinearProblem random_problem(int bs, int nb, std::mt19937 &rng)
{
    std::normal_distribution<double> nd;
    std::uniform_real_distribution<double> wd(0.5, 5.0);
    LinearProblem pr;
    pr.bs = bs;
    pr.nb = nb;
    pr.p.assign(size_t(bs) * nb, 0.0);
    auto block = [&] {
        std::vector<double> m(size_t(bs) * bs);
        for (double &v : m) v = nd(rng);
        return m;
    };
    auto vec = [&](bool weights) {
        std::vector<double> v(bs);
        for (double &e : v) e = weights ? wd(rng) : 10.0 * nd(rng);
        return v;
    };
    for (int i = 0; i < nb; ++i) {
        pr.res.push_back({i, (i + 1) % nb, block(), block(), vec(false), vec(true)});  // a ring
        pr.res.push_back({i, -1, block(), {}, vec(false), vec(true)});               // tied to held values
    }
    pr.res.push_back({2, 2, block(), block(), vec(false), vec(true)});  // both ends on one block
    pr.res.push_back({-1, 1, {}, block(), vec(false), vec(true)});
    return pr;
}

// Repeated Levenberg steps, each on the system linearised at the current
// parameters, reach the dense least-squares solution (tolerance 0: run until
// no step lowers the cost any more).
TEST(SparseLsq, LevenbergStepsReachTheDenseSolution)
{
    std::mt19937 rng(7);
    for (auto [bs, nb] : {std::pair{7, 12}, {3, 40}, {1, 5}}) {
        LinearProblem pr = random_problem(bs, nb, rng);
        g_problem = &pr;
        const Eigen::VectorXd expected = pr.dense_solution();

        sparse_lsq_t lsq;
        ASSERT_EQ(sparse_lsq_init(&lsq, bs, nb), 1);
        const double start_cost = pr.cost(nullptr);
        int steps = 0;
        for (; steps < 100; ++steps) {
            sparse_lsq_reset(&lsq);
            for (const auto &r : pr.res) {
                const auto v = pr.residual(r, nullptr);
                ASSERT_EQ(sparse_lsq_add(&lsq, r.i, r.j, r.i >= 0 ? r.A.data() : nullptr,
                                         r.j >= 0 ? r.B.data() : nullptr, v.data(), r.w.data()),
                          1);
            }
            EXPECT_EQ(lsq.residuals, int(pr.res.size()));
            const double before = pr.cost(nullptr);
            if (!sparse_lsq_levenberg_optimize(&lsq, 0.0, 10, problem_cost)) break;
            double moved = 0.0;
            for (int k = 0; k < bs * nb; ++k) {
                pr.p[k] += lsq.x[k];
                moved += std::fabs(lsq.x[k]);
            }
            if (moved == 0.0) break;
            EXPECT_LT(pr.cost(nullptr), before);  // every accepted step lowers the cost
        }
        SCOPED_TRACE(testing::Message() << "bs=" << bs << " nb=" << nb << " steps=" << steps);
        EXPECT_LT(steps, 100);
        EXPECT_LT(pr.cost(nullptr), start_cost);
        // Judging steps by the cost resolves the minimum to about the square
        // root of the cost's rounding: parameters to ~1e-8, the cost to ~1e-15.
        const double reached = pr.cost(nullptr);
        std::vector<double> reached_p = pr.p;
        for (int k = 0; k < bs * nb; ++k) pr.p[k] = expected[k];
        const double optimum = pr.cost(nullptr);
        EXPECT_NEAR(reached, optimum, 1e-12 * optimum);
        for (int k = 0; k < bs * nb; ++k) EXPECT_NEAR(reached_p[k], expected[k], 1e-7 * (1 + std::fabs(expected[k])));
        sparse_lsq_free(&lsq);
        sparse_lsq_free(&lsq);  // harmless twice
    }
    g_problem = nullptr;
}

double rising_cost(const double *x)
{
    // Any move away from zero costs more: no increment can be accepted.
    return 1.0 + std::fabs(x[0]) + std::fabs(x[1]);
}

TEST(SparseLsq, RejectsIncrementsThatDoNotLowerTheCost)
{
    sparse_lsq_t lsq;
    ASSERT_EQ(sparse_lsq_init(&lsq, 2, 1), 1);
    const double J[4] = {1, 0, 0, 1}, r[2] = {3, -4}, w[2] = {1, 1};
    ASSERT_EQ(sparse_lsq_add(&lsq, 0, -1, J, nullptr, r, w), 1);
    EXPECT_EQ(sparse_lsq_levenberg_optimize(&lsq, 1e-12, 10, rising_cost), 0);
    EXPECT_EQ(lsq.attempts, 10);
    EXPECT_EQ(lsq.x[0], 0.0);
    EXPECT_EQ(lsq.x[1], 0.0);
    sparse_lsq_free(&lsq);
}

double zero_cost(const double *) { return 0.0; }
double nan_cost(const double *) { return std::numeric_limits<double>::quiet_NaN(); }

TEST(SparseLsq, EdgeCases)
{
    sparse_lsq_t lsq;
    // Bad sizes leave an empty state that frees cleanly.
    EXPECT_EQ(sparse_lsq_init(&lsq, 0, 3), 0);
    EXPECT_EQ(sparse_lsq_init(&lsq, 7, -1), 0);
    EXPECT_EQ(lsq.impl, nullptr);
    sparse_lsq_free(&lsq);
    EXPECT_EQ(sparse_lsq_init(nullptr, 7, 1), 0);

    // No blocks at all (every vertex held): nothing to solve, success.
    ASSERT_EQ(sparse_lsq_init(&lsq, 7, 0), 1);
    EXPECT_EQ(sparse_lsq_levenberg_optimize(&lsq, 1e-12, 10, zero_cost), 1);
    sparse_lsq_free(&lsq);

    ASSERT_EQ(sparse_lsq_init(&lsq, 2, 2), 1);
    const double J[4] = {1, 0, 0, 1}, r[2] = {1, 2}, w[2] = {1, 1};
    const double bad_w[2] = {1, -1}, nan_r[2] = {1, NAN};
    EXPECT_EQ(sparse_lsq_add(&lsq, 2, 0, J, J, r, w), 0);       // block out of range
    EXPECT_EQ(sparse_lsq_add(&lsq, -2, 0, J, J, r, w), 0);
    EXPECT_EQ(sparse_lsq_add(&lsq, 0, 1, J, nullptr, r, w), 0); // missing Jacobian
    EXPECT_EQ(sparse_lsq_add(&lsq, 0, 1, J, J, r, bad_w), 0);
    EXPECT_EQ(sparse_lsq_add(&lsq, 0, 1, J, J, nan_r, w), 0);
    EXPECT_EQ(lsq.residuals, 0);
    EXPECT_EQ(sparse_lsq_add(&lsq, -1, -1, nullptr, nullptr, r, w), 1);  // touches nothing

    // A zero system is already at its minimum: success with zero increments.
    EXPECT_EQ(sparse_lsq_levenberg_optimize(&lsq, 1e-12, 10, zero_cost), 1);
    EXPECT_EQ(lsq.x[0], 0.0);
    // A cost that is not finite fails.
    EXPECT_EQ(sparse_lsq_add(&lsq, 0, 1, J, J, r, w), 1);
    EXPECT_EQ(sparse_lsq_levenberg_optimize(&lsq, 1e-12, 10, nan_cost), 0);
    EXPECT_EQ(sparse_lsq_levenberg_optimize(&lsq, 1e-12, 10, nullptr), 0);
    sparse_lsq_free(&lsq);
}

}  // namespace
