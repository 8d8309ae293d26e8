// Random matrices for the tests and benchmarks of vexamath.
#pragma once

#include <random>

#include <Eigen/Dense>

namespace varelto::math::test {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

inline RowMatrix random_matrix(std::mt19937 &rng, int m, int n)
{
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    RowMatrix a(m, n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            a(i, j) = d(rng);
    return a;
}

// A symmetric positive definite n x n matrix, as normal equations are.
inline RowMatrix random_spd(std::mt19937 &rng, int n)
{
    const RowMatrix a = random_matrix(rng, 2 * n, n);
    return a.transpose() * a + RowMatrix::Identity(n, n) * 0.1;
}

}  // namespace varelto::math::test
