// Least-squares problems of the colour-lattice kind, as rows that can be
// handed both to linear_lsq and to Eigen: the tests and the benchmark of the
// solver share them.
#pragma once

#include <Eigen/Sparse>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "mesh/least_squares/linear_lsq.h"

namespace varelto::mvs::lsq_test {

// Residuals as they are handed to linear_lsq and to Eigen.
struct Row {
    std::vector<int> index;
    std::vector<double> coefficient;
    double target = 0, weight = 1, huber = 0;
    bool coupling = false;  // added through linear_lsq_add_coupling
};

struct Rows {
    int n = 0;
    std::vector<Row> rows;

    void add(std::vector<int> index, std::vector<double> coefficient, double target, double weight,
             double huber = 0)
    {
        rows.push_back({std::move(index), std::move(coefficient), target, weight, huber});
    }
    // The problem with every unknown bounded; `refused` counts the calls
    // that did not take.
    linear_lsq *make(double lower, double upper, int &refused) const
    {
        linear_lsq *p = linear_lsq_new(n);
        for (int i = 0; i < n; ++i) refused += linear_lsq_set_bounds(p, i, lower, upper) != 1;
        for (const Row &r : rows)
            refused += (r.coupling ? linear_lsq_add_coupling(p, static_cast<int>(r.index.size()), r.index.data(),
                                                             r.coefficient.data(), r.target, r.weight)
                                   : linear_lsq_add_residual(p, static_cast<int>(r.index.size()), r.index.data(),
                                                             r.coefficient.data(), r.target, r.weight, r.huber)) != 1;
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

// A row of tiles, each a 9 x 9 x 9 colour lattice with three channels: each
// unknown pulled to 0 (weight 0.05), tied to its +x, +y, +z neighbours
// (weight 2), and samples at random points of the face each two neighbours
// share, naming the trilinear corners of the point on each side.
Rows tile_row_lattice(int tiles, double target_scale, int samples)
{
    Rows r;
    r.n = tiles * 2187;
    auto node = [](int tile, int ix, int iy, int iz) { return tile * 729 + (ix * 9 + iy) * 9 + iz; };
    for (int tile = 0; tile < tiles; ++tile)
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
    for (int left = 0; left + 1 < tiles; ++left)
    for (int s = 0; s < samples; ++s) {
        // A point of the face the tiles share: x = 8 on the left, x = 0 on
        // the right, the same y and z on both sides.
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
                    index.push_back(node(left + tile, at[0], at[1], at[2]) * 3 + c);
                    coefficient.push_back(tile == 0 ? w : -w);
                }
            }
            r.add(index, coefficient, t * (c + 1) / 3.0, 1.0);
        }
    }
    return r;
}

Rows two_tile_lattice(double target_scale, int samples)
{
    return tile_row_lattice(2, target_scale, samples);
}

// The mean of every unknown position over the tiles held at 0 (weight 1000),
// one residual per position spanning all tiles.
void add_gauge(Rows &r, int tiles, bool coupling)
{
    for (int p = 0; p < 2187; ++p) {
        Row g;
        for (int t = 0; t < tiles; ++t) {
            g.index.push_back(t * 2187 + p);
            g.coefficient.push_back(1.0 / tiles);
        }
        g.weight = 1000;
        g.coupling = coupling;
        r.rows.push_back(std::move(g));
    }
}

}  // namespace varelto::mvs::lsq_test
