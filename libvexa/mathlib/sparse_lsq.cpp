// Block-sparse least squares with Levenberg damping.
//
// The residuals are accumulated into the normal equations H = J^T W J and
// g = J^T W r block by block (diagonal blocks in one array, off-diagonal
// blocks of the upper triangle in a hash map). An optimisation assembles H
// once as a sparse upper-triangular matrix, analyses its pattern once and
// factorises H + lambda D (D = H's floored diagonal) with a simplicial LDL^T
// for each damping it tries. Steps are judged by the caller's true cost.
// The damping follows Nielsen's schedule: a rejected step multiplies it by a
// growing factor, an accepted one lowers it by the gain ratio; it is kept in
// the state, so the next linearisation starts where this one ended.
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "vexamath.h"

namespace {

constexpr int kMaxBlockSize = 64;

struct SparseSystem {
    int bs = 0;
    int nb = 0;
    std::vector<double> diag;                       // nb blocks of bs x bs, row-major
    std::unordered_map<uint64_t, size_t> offdiag;   // (i << 32 | j), i < j -> offset into upper
    std::vector<double> upper;                      // off-diagonal blocks, bs x bs each, row-major
    std::vector<double> g;                          // J^T W r

    void clear()
    {
        std::fill(diag.begin(), diag.end(), 0.0);
        offdiag.clear();
        upper.clear();
        std::fill(g.begin(), g.end(), 0.0);
    }

    double *diag_block(int i) { return diag.data() + size_t(i) * bs * bs; }

    double *upper_block(int i, int j)
    {
        const uint64_t key = (uint64_t(uint32_t(i)) << 32) | uint32_t(j);
        auto it = offdiag.find(key);
        if (it != offdiag.end()) return upper.data() + it->second;
        const size_t offset = upper.size();
        upper.resize(offset + size_t(bs) * bs, 0.0);
        offdiag.emplace(key, offset);
        return upper.data() + offset;
    }
};

SparseSystem *sys(sparse_lsq_t *state) { return static_cast<SparseSystem *>(state->impl); }

bool all_finite(const double *v, int n)
{
    for (int k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

// out += A^T diag(w) B for bs x bs row-major A and B.
void add_atwb(double *out, const double *A, const double *w, const double *B, int bs)
{
    for (int r = 0; r < bs; ++r) {
        if (w[r] == 0.0) continue;
        const double *a = A + r * bs;
        const double *b = B + r * bs;
        for (int p = 0; p < bs; ++p) {
            const double ap = a[p] * w[r];
            if (ap == 0.0) continue;
            double *row = out + p * bs;
            for (int q = 0; q < bs; ++q) row[q] += ap * b[q];
        }
    }
}

// out += A^T diag(w) r.
void add_atwr(double *out, const double *A, const double *w, const double *r, int bs)
{
    for (int k = 0; k < bs; ++k) {
        const double wr = w[k] * r[k];
        if (wr == 0.0) continue;
        const double *a = A + k * bs;
        for (int p = 0; p < bs; ++p) out[p] += a[p] * wr;
    }
}

using SpMat = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// H as a sparse matrix holding its upper triangle, with every diagonal entry
// present (so the damping always has a place to go).
SpMat assemble_upper(const SparseSystem &s)
{
    const int bs = s.bs;
    const long n = long(s.nb) * bs;
    std::vector<Eigen::Triplet<double, int>> triplets;
    triplets.reserve(size_t(s.nb) * bs * (bs + 1) / 2 + s.upper.size());
    for (int b = 0; b < s.nb; ++b) {
        const double *blk = s.diag.data() + size_t(b) * bs * bs;
        for (int r = 0; r < bs; ++r)
            for (int c = r; c < bs; ++c) triplets.emplace_back(b * bs + r, b * bs + c, blk[r * bs + c]);
    }
    for (const auto &[key, offset] : s.offdiag) {
        const int i = int(key >> 32), j = int(key & 0xffffffffu);
        const double *blk = s.upper.data() + offset;
        for (int r = 0; r < bs; ++r)
            for (int c = 0; c < bs; ++c)
                if (blk[r * bs + c] != 0.0) triplets.emplace_back(i * bs + r, j * bs + c, blk[r * bs + c]);
    }
    SpMat H(n, n);
    H.setFromTriplets(triplets.begin(), triplets.end());
    H.makeCompressed();
    return H;
}

}  // namespace

extern "C" {

int sparse_lsq_init(sparse_lsq_t *state, int block_size, int blocks)
{
    if (!state) return 0;
    std::memset(state, 0, sizeof(*state));
    if (block_size < 1 || block_size > kMaxBlockSize || blocks < 0) return 0;
    if (long(blocks) * block_size > 0x7fffffffL / 2) return 0;  // indices of the sparse matrix are int
    try {
        auto *s = new SparseSystem;
        s->bs = block_size;
        s->nb = blocks;
        s->diag.assign(size_t(blocks) * block_size * block_size, 0.0);
        s->g.assign(size_t(blocks) * block_size, 0.0);
        state->x = new double[size_t(blocks) * block_size + 1]();
        state->impl = s;
    } catch (const std::bad_alloc &) {
        sparse_lsq_free(state);
        return 0;
    }
    state->block_size = block_size;
    state->blocks = blocks;
    return 1;
}

void sparse_lsq_reset(sparse_lsq_t *state)
{
    if (!state || !state->impl) return;
    sys(state)->clear();
    state->residuals = 0;
}

int sparse_lsq_add(sparse_lsq_t *state, int i, int j, const double *Ji, const double *Jj, const double *residual,
                   const double *weights)
{
    if (!state || !state->impl || !residual || !weights) return 0;
    SparseSystem &s = *sys(state);
    const int bs = s.bs;
    if (i < -1 || i >= s.nb || j < -1 || j >= s.nb) return 0;
    if ((i >= 0 && !Ji) || (j >= 0 && !Jj)) return 0;
    if (!all_finite(residual, bs) || !all_finite(weights, bs)) return 0;
    for (int k = 0; k < bs; ++k)
        if (weights[k] < 0.0) return 0;
    if ((i >= 0 && !all_finite(Ji, bs * bs)) || (j >= 0 && !all_finite(Jj, bs * bs))) return 0;

    try {
        if (i >= 0 && i == j) {
            // Both ends on one block: the residual's derivative is the sum.
            std::vector<double> J(size_t(bs) * bs);
            for (int k = 0; k < bs * bs; ++k) J[k] = Ji[k] + Jj[k];
            add_atwb(s.diag_block(i), J.data(), weights, J.data(), bs);
            add_atwr(s.g.data() + size_t(i) * bs, J.data(), weights, residual, bs);
        } else {
            if (i >= 0 && j >= 0) {
                // Only the upper triangle is kept: block (min, max).
                if (i < j)
                    add_atwb(s.upper_block(i, j), Ji, weights, Jj, bs);
                else
                    add_atwb(s.upper_block(j, i), Jj, weights, Ji, bs);
            }
            if (i >= 0) {
                add_atwb(s.diag_block(i), Ji, weights, Ji, bs);
                add_atwr(s.g.data() + size_t(i) * bs, Ji, weights, residual, bs);
            }
            if (j >= 0) {
                add_atwb(s.diag_block(j), Jj, weights, Jj, bs);
                add_atwr(s.g.data() + size_t(j) * bs, Jj, weights, residual, bs);
            }
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    ++state->residuals;
    return 1;
}

int sparse_lsq_levenberg_optimize(sparse_lsq_t *state, double tolerance, int max_attempts, sparse_lsq_cost_fn cost)
{
    if (!state || !state->impl || !cost) return 0;
    SparseSystem &s = *sys(state);
    const long n = long(s.nb) * s.bs;
    double *x = state->x;
    std::fill(x, x + n, 0.0);
    state->attempts = 0;

    const double f0 = cost(x);
    state->cost = f0;
    if (!std::isfinite(f0)) return 0;
    if (n == 0) return 1;
    if (!(tolerance >= 0.0)) tolerance = 0.0;
    if (max_attempts < 1) max_attempts = 1;

    double gmax = 0.0;
    for (double v : s.g) gmax = std::max(gmax, std::fabs(v));
    if (f0 <= tolerance || gmax <= tolerance) return 1;  // already at the minimum

    try {
        SpMat H = assemble_upper(s);
        // Where the diagonal entries sit in the value array (each column's last
        // stored entry, as only the upper triangle is stored).
        std::vector<int> diag_pos(n);
        double hmax = 0.0;
        for (long c = 0; c < n; ++c) {
            diag_pos[c] = H.outerIndexPtr()[c + 1] - 1;
            hmax = std::max(hmax, H.valuePtr()[diag_pos[c]]);
        }
        if (!std::isfinite(hmax)) return 0;
        // Damping in the metric of H's own diagonal (Marquardt's scaling), so
        // that parameters of very different stiffness are damped alike; a
        // floor keeps columns without information (a zero diagonal) regular.
        std::vector<double> damp(n);
        const double floor = 1e-9 * (hmax > 0.0 ? hmax : 1.0);
        for (long c = 0; c < n; ++c) damp[c] = std::max(H.valuePtr()[diag_pos[c]], floor);
        if (!(state->lambda > 0.0) || !std::isfinite(state->lambda)) state->lambda = 1e-3;

        const Eigen::Map<const Eigen::VectorXd> g(s.g.data(), n);
        Eigen::SimplicialLDLT<SpMat, Eigen::Upper, Eigen::AMDOrdering<int>> solver;
        solver.analyzePattern(H);
        SpMat A = H;
        double nu = 2.0;
        for (int attempt = 0; attempt < max_attempts; ++attempt) {
            const double lambda = state->lambda;
            ++state->attempts;
            std::copy(H.valuePtr(), H.valuePtr() + H.nonZeros(), A.valuePtr());
            for (long c = 0; c < n; ++c) A.valuePtr()[diag_pos[c]] += lambda * damp[c];
            solver.factorize(A);
            Eigen::VectorXd dx;
            bool ok = solver.info() == Eigen::Success;
            if (ok) {
                dx = solver.solve(-g);
                ok = solver.info() == Eigen::Success && dx.allFinite();
            }
            if (ok) {
                // F(0) - model(dx) = dx^T (lambda D dx - g) > 0
                double predicted = -dx.dot(g);
                for (long c = 0; c < n; ++c) predicted += lambda * damp[c] * dx[c] * dx[c];
                if (attempt == 0 && (dx.norm() <= tolerance || predicted <= tolerance * f0)) return 1;
                std::copy(dx.data(), dx.data() + n, x);
                const double f = cost(x);
                if (std::isfinite(f) && f < f0) {
                    const double rho = predicted > 0.0 ? (f0 - f) / predicted : 1.0;
                    const double t = 2.0 * rho - 1.0;
                    state->lambda = lambda * std::max(1.0 / 3.0, 1.0 - t * t * t);
                    state->cost = f;
                    return 1;
                }
            }
            state->lambda = lambda * nu;
            nu *= 2.0;
        }
    } catch (const std::bad_alloc &) {
    }
    std::fill(x, x + n, 0.0);
    return 0;
}

void sparse_lsq_free(sparse_lsq_t *state)
{
    if (!state) return;
    delete sys(state);
    delete[] state->x;
    std::memset(state, 0, sizeof(*state));
}

}  // extern "C"
