// The bounded least squares of the seamless colour adjustment, on colour
// lattices of a row of tiles (2187 unknowns each):
// - two tiles without gauge, ours from the rows to the solution beside
//   Eigen's SimplicialLDLT on the normal equations of the same rows;
// - a row of 2 and of 14 tiles with the mean-zero gauge of the adjustment,
//   added as couplings (kept out of the factor) and as plain residuals
//   (folded into it), to show how the solve grows with the tiles.
// Both solvers run on one thread. Hand-run, never in CI:
// scripts/bench_lsq_peer.sh.
#include <benchmark/benchmark.h>

#include <Eigen/SparseCholesky>

#include "mesh/least_squares/linear_lsq.h"
#include "mesh/testing/lsq_rows.h"

namespace {

using varelto::mvs::lsq_test::add_gauge;
using varelto::mvs::lsq_test::Rows;
using varelto::mvs::lsq_test::tile_row_lattice;

double solve_ours(const Rows &rows)
{
    int refused = 0;
    linear_lsq *p = rows.make(-40, 40, refused);
    std::vector<double> x(static_cast<size_t>(rows.n));
    const int ok = linear_lsq_solve(p, 150, x.data(), nullptr, nullptr, nullptr);
    linear_lsq_free(p);
    return ok == 1 && refused == 0 ? x[0] : -1e300;
}

void BM_LinearLsqTwoTiles(benchmark::State &state)
{
    const Rows rows = tile_row_lattice(2, 10, 400);
    for (auto _ : state) benchmark::DoNotOptimize(solve_ours(rows));
}
BENCHMARK(BM_LinearLsqTwoTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SimplicialLdltTwoTiles(benchmark::State &state)
{
    const Rows rows = tile_row_lattice(2, 10, 400);
    for (auto _ : state) {
        Eigen::SparseMatrix<double> A;
        Eigen::VectorXd b;
        rows.system(A, b);
        const Eigen::SparseMatrix<double> N = A.transpose() * A;
        Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt(N);
        const Eigen::VectorXd x = ldlt.solve(A.transpose() * b);
        benchmark::DoNotOptimize(x[0]);
    }
}
BENCHMARK(BM_SimplicialLdltTwoTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: tiles, gauge as couplings (1) or plain residuals (0).
void BM_ColourGauge(benchmark::State &state)
{
    const int tiles = static_cast<int>(state.range(0));
    Rows rows = tile_row_lattice(tiles, 10, 400);
    for (varelto::mvs::lsq_test::Row &r : rows.rows) r.huber = r.index.size() > 2 ? 20 : 0;  // samples robust, as there
    add_gauge(rows, tiles, state.range(1) == 1);
    for (auto _ : state) benchmark::DoNotOptimize(solve_ours(rows));
}
BENCHMARK(BM_ColourGauge)
    ->Args({2, 1})
    ->Args({14, 1})
    ->Args({2, 0})
    ->Args({14, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
