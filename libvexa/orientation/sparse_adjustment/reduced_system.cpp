// The damped step of the own adjustments: the point blocks are eliminated
// (Schur complement) and the reduced photo system is solved by conjugate
// gradients preconditioned with the inverse 6 x 6 photo blocks; the reduced
// matrix is never formed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "mathlib/vexamath.h"
#include "orientation/sparse_adjustment/normal_equations.h"

namespace varelto::sba {

namespace {

// Below these sizes a loop runs on the calling thread: a thread team costs
// more than the work.
constexpr int32_t kParallelBlocks = 512;
constexpr size_t kParallelElements = 16384;

// Inverts every n x n block in place; a singular block becomes NaN so that
// the evaluation that follows is not finite.
void blocks_invert(int32_t count, int n, double *blocks)
{
#pragma omp parallel for schedule(static) if (count > kParallelBlocks)
    for (int32_t i = 0; i < count; ++i) {
        double *B = blocks + size_t(i) * size_t(n * n);
        if (!matrix_symmetric_invert(B, n))
            std::fill(B, B + n * n, std::numeric_limits<double>::quiet_NaN());
    }
}

// y_i = B_i x_i, or y_i += B_i x_i.
void blocks_mul(int32_t count, int n, const double *blocks, const double *x, double *y, bool accumulate = false)
{
#pragma omp parallel for schedule(static) if (count > kParallelBlocks)
    for (int32_t i = 0; i < count; ++i) {
        const double *B = blocks + size_t(i) * size_t(n * n);
        const double *xi = x + size_t(i) * n;
        double *yi = y + size_t(i) * n;
        for (int a = 0; a < n; ++a) {
            double s = 0.0;
            for (int b = 0; b < n; ++b)
                s += B[a * n + b] * xi[b];
            yi[a] = accumulate ? yi[a] + s : s;
        }
    }
}

double dot(size_t n, const double *x, const double *y)
{
    double s = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : s) if (n > kParallelElements)
    for (long k = 0; k < long(n); ++k)
        s += x[k] * y[k];
    return s;
}

// out = a x + y (out may be y).
void axpy(size_t n, const double *y, double a, const double *x, double *out)
{
#pragma omp parallel for schedule(static) if (n > kParallelElements)
    for (long k = 0; k < long(n); ++k)
        out[k] = a * x[k] + y[k];
}

void add_to_diagonal(int32_t count, int n, double *blocks, double mu)
{
    for (int32_t i = 0; i < count; ++i)
        for (int k = 0; k < n; ++k)
            blocks[size_t(i) * size_t(n * n) + size_t(k * (n + 1))] += mu;
}

}  // namespace

bool StepWork::init(WorkArena &arena, int32_t nslot, int32_t npoint)
{
    const size_t na = 6 * size_t(nslot), nb = 3 * size_t(npoint);
    Ustar = arena.take<double>(6 * na);
    Minv = arena.take<double>(6 * na);
    Vinv = arena.take<double>(3 * nb);
    t = arena.take<double>(nb), g = arena.take<double>(nb), f = arena.take<double>(nb);
    rhs = arena.take<double>(na), r = arena.take<double>(na), r1 = arena.take<double>(na);
    p = arena.take<double>(na), z = arena.take<double>(na), q = arena.take<double>(na), h = arena.take<double>(na);
    return Ustar && Minv && Vinv && t && g && f && rhs && r && r1 && p && z && q && h;
}

namespace {
// y = V*^-1 x: the point blocks, then the coupled groups.
void apply_point_inverse(const Normals &n, const double *Vinv, const double *x, double *y)
{
    blocks_mul(n.npoint, 3, Vinv, x, y);
    n.bars.add_products(x, y);
}
}  // namespace

int pcg_solve(const Normals &n, const double *Ustar, const double *Minv, const double *Vinv, const double *rhs,
              double *x, StepWork &w)
{
    const size_t na = 6 * size_t(n.nslot);
    if (na == 0)
        return 0;
    const int cap = int(std::min<size_t>(na, 100));
    std::memcpy(w.r, rhs, sizeof(double) * na);
    blocks_mul(n.nslot, 6, Minv, w.r, w.p);
    std::memset(x, 0, sizeof(double) * na);
    block_mul_t(n.W, w.p, w.f);
    int iterations = 0;
    for (;;) {
        // q = S p = U* p - W V*^-1 W' p
        apply_point_inverse(n, Vinv, w.f, w.g);
        block_mul(n.W, w.g, w.h);
        blocks_mul(n.nslot, 6, Ustar, w.p, w.q);
        axpy(na, w.q, -1.0, w.h, w.q);
        blocks_mul(n.nslot, 6, Minv, w.r, w.z);
        const double rho = dot(na, w.r, w.z);
        const double alpha = rho / dot(na, w.q, w.p);
        axpy(na, x, alpha, w.p, x);
        axpy(na, w.r, -alpha, w.q, w.r1);
        ++iterations;
        if (dot(na, w.r1, w.r1) < 1e-12)
            break;
        blocks_mul(n.nslot, 6, Minv, w.r1, w.z);
        axpy(na, w.z, dot(na, w.r1, w.z) / rho, w.p, w.p);
        std::memcpy(w.r, w.r1, sizeof(double) * na);
        if (iterations >= cap)
            break;
        block_mul_t(n.W, w.p, w.f);
    }
    return iterations;
}

int damped_step(const Inputs &in, Normals &n, double mu, StepWork &w, double *da, double *db)
{
    const size_t na = 6 * size_t(n.nslot), nb = 3 * size_t(n.npoint);
    std::memcpy(w.Ustar, n.U, sizeof(double) * 6 * na);
    add_to_diagonal(n.nslot, 6, w.Ustar, mu);
    std::memcpy(w.Minv, w.Ustar, sizeof(double) * 6 * na);
    blocks_invert(n.nslot, 6, w.Minv);
    if (!n.with_points) {
        blocks_mul(n.nslot, 6, w.Minv, n.ea, da);
        return 0;
    }
    std::memcpy(w.Vinv, n.V, sizeof(double) * 3 * nb);
    add_to_diagonal(n.npoint, 3, w.Vinv, mu);
    n.bars.invert(in, w.Vinv);
    blocks_invert(n.npoint, 3, w.Vinv);
    n.bars.clear_member_blocks(w.Vinv);
    apply_point_inverse(n, w.Vinv, n.eb, w.t);
    block_mul(n.W, w.t, w.rhs);
    axpy(na, n.ea, -1.0, w.rhs, w.rhs);
    const int iterations = pcg_solve(n, w.Ustar, w.Minv, w.Vinv, w.rhs, da, w);
    block_mul_t(n.W, da, w.t);
    axpy(nb, n.eb, -1.0, w.t, w.t);
    apply_point_inverse(n, w.Vinv, w.t, db);
    return iterations;
}

double model_gain(const Normals &n, double mu, const double *da, const double *db)
{
    double L = 0.0;
    for (size_t k = 0; k < 6 * size_t(n.nslot); ++k)
        L += da[k] * (mu * da[k] + n.ea[k]);
    if (n.with_points)
        for (size_t k = 0; k < 3 * size_t(n.npoint); ++k)
            L += db[k] * (mu * db[k] + n.eb[k]);
    return L;
}

bool gain_test(double before, const Evaluation &after, double L, int trial, double &mu, bool &gave_up)
{
    gave_up = false;
    if (std::isfinite(after.total) && before - after.objective > 0.0 && L > 0.0) {
        mu = std::fmax(0.1 * mu, 1e-10);
        return true;
    }
    mu *= 10.0;
    gave_up = mu > 1e30 || trial + 1 >= kMaxTrials;
    return false;
}

}  // namespace varelto::sba
