// vexamath against the same work done directly with Eigen.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "testing/test_matrices.h"
#include "vexamath.h"

using varelto::math::test::random_matrix;
using varelto::math::test::random_spd;
using varelto::math::test::RowMatrix;

namespace {

// The fixed seed 1 makes this run and the two Eigen SVD runs below decompose the same random
// values for a given n.
void BM_svd(benchmark::State &state)
{
    const int n = int(state.range(0));
    std::mt19937 rng(1);
    const RowMatrix a = random_matrix(rng, n, n);
    RowMatrix s(n, n), u(n, n), vt(n, n);
    for (auto _ : state) {
        // Restores the input before the call, in case it changes s; the copy sits in the timed
        // loop, so its cost is part of the result.
        s = a;
        benchmark::DoNotOptimize(svd(s.data(), n, n, u.data(), vt.data()));
    }
}
BENCHMARK(BM_svd)->Arg(3)->Arg(9)->Arg(50)->Arg(200);

void BM_eigen_jacobi_svd(benchmark::State &state)
{
    const int n = int(state.range(0));
    std::mt19937 rng(1);
    const Eigen::MatrixXd a = random_matrix(rng, n, n);
    for (auto _ : state) {
        // Built anew in the loop, so setting up Eigen's own storage is timed too, whereas BM_svd
        // allocates its outputs once beforehand.
        Eigen::JacobiSVD<Eigen::MatrixXd> s(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
        benchmark::DoNotOptimize(s.singularValues().data());
    }
}
BENCHMARK(BM_eigen_jacobi_svd)->Arg(3)->Arg(9)->Arg(50)->Arg(200);

void BM_eigen_bdc_svd(benchmark::State &state)
{
    const int n = int(state.range(0));
    std::mt19937 rng(1);
    const Eigen::MatrixXd a = random_matrix(rng, n, n);
    for (auto _ : state) {
        Eigen::BDCSVD<Eigen::MatrixXd> s(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
        benchmark::DoNotOptimize(s.singularValues().data());
    }
}
BENCHMARK(BM_eigen_bdc_svd)->Arg(200);

// Copies the upper triangle row by row, as n(n+1)/2 values: n = 3 gives a00 a01 a02 a11 a12 a22.
// Values below the diagonal are not read, so the input must be symmetric for nothing to be lost.
std::vector<double> packed(const RowMatrix &a)
{
    const int n = int(a.rows());
    std::vector<double> p;
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
            p.push_back(a(i, j));
    return p;
}

void BM_solve_lsq(benchmark::State &state)
{
    const int n = int(state.range(0));
    std::mt19937 rng(2);
    // Seed 2 and the order of the draws, matrix first and right side second, match the Eigen
    // solvers below, so that equal sizes give equal systems.
    const std::vector<double> N = packed(random_spd(rng, n));
    const RowMatrix U = random_matrix(rng, n, 1);
    std::vector<double> x(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(solve_lsq(N.data(), U.data(), x.data(), n, n, nullptr));
}
BENCHMARK(BM_solve_lsq)->Arg(6)->Arg(50)->Arg(500);

void BM_eigen_llt(benchmark::State &state)
{
    const int n = int(state.range(0));
    std::mt19937 rng(2);
    const Eigen::MatrixXd N = random_spd(rng, n);
    const Eigen::VectorXd U = random_matrix(rng, n, 1);
    Eigen::VectorXd x(n);
    for (auto _ : state) {
        // The factorisation is repeated with the solve in each pass, since llt() leaves N
        // unchanged and returns a new object.
        x = N.llt().solve(U);
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_eigen_llt)->Arg(6)->Arg(50)->Arg(500);

// With the size known at compile time Eigen keeps these matrices off the heap; the system matches
// the Arg(6) case above.
void BM_eigen_llt_fixed6(benchmark::State &state)
{
    std::mt19937 rng(2);
    const Eigen::Matrix<double, 6, 6> N = random_spd(rng, 6);
    const Eigen::Matrix<double, 6, 1> U = random_matrix(rng, 6, 1);
    Eigen::Matrix<double, 6, 1> x;
    for (auto _ : state) {
        x = N.llt().solve(U);
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_eigen_llt_fixed6);

// Accumulating 2n observation rows into packed normal equations.
void BM_pnrml(benchmark::State &state)
{
    const int n = int(state.range(0));
    std::mt19937 rng(3);
    const RowMatrix rows = random_matrix(rng, 2 * n, n);
    std::vector<double> N(size_t(n) * (n + 1) / 2), U(n);
    for (auto _ : state) {
        std::fill(N.begin(), N.end(), 0.0);
        // One timed pass covers 2n calls, 12 for n = 6. Handing over a row as a plain pointer
        // needs its n values to be contiguous, which holds for row-major storage.
        for (int i = 0; i < 2 * n; ++i)
            pnrml(rows.row(i).data(), n, 1.0, N.data(), U.data(), 0.5);
        benchmark::DoNotOptimize(N.data());
    }
}
BENCHMARK(BM_pnrml)->Arg(6)->Arg(50);

}  // namespace
