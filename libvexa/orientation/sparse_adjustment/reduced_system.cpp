// The damped step of the own adjustments: the point blocks are eliminated
// (Schur complement) and the reduced photo system is solved by conjugate
// gradients preconditioned with the inverse 6 x 6 photo blocks; the reduced
// matrix is never formed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "mathlib/vexamath.h"
#include "orientation/sparse_adjustment/calib_normals.h"
#include "orientation/sparse_adjustment/normal_equations.h"
#include "orientation/sparse_adjustment/ordered_sum.h"

namespace varelto::sba {

namespace {

// Below these sizes a loop runs on the calling thread: a thread team costs
// more than the work.
constexpr int32_t kParallelBlocks = 512;
// Counted in vector elements, each costing one multiply-add. The block limit is lower because a
// single 6 x 6 block already takes 36 of them.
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
    // Each pass writes only its own yi, so the blocks can run in any order. y must not overlap x:
    // yi[0] is stored before the second row reads xi[0].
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

// The chunked sum keeps the conjugate gradient's step lengths and its stopping test independent of
// the thread count; a plain reduction could change the number of iterations from run to run.
double dot(size_t n, const double *x, const double *y)
{
    return varelto::orientation::ordered_sums<1>(int64_t(n), int64_t(kParallelElements),
                                                 [&](int64_t k, std::array<double, 1> &s) { s[0] += x[k] * y[k]; })[0];
}

// out = a x + y (out may be y).
void axpy(size_t n, const double *y, double a, const double *x, double *out)
{
#pragma omp parallel for schedule(static) if (n > kParallelElements)
    // Element k depends on element k of the inputs alone, so out may also be x; the update of the
    // search direction p relies on that.
    for (long k = 0; k < long(n); ++k)
        out[k] = a * x[k] + y[k];
}

// Adds the damping mu to the diagonal of each n x n block. The diagonal elements lie n + 1 apart,
// so for n = 3 they are elements 0, 4 and 8.
void add_to_diagonal(int32_t count, int n, double *blocks, double mu)
{
    for (int32_t i = 0; i < count; ++i)
        for (int k = 0; k < n; ++k)
            blocks[size_t(i) * size_t(n * n) + size_t(k * (n + 1))] += mu;
}

}  // namespace

// Sizes follow from the unknowns: 6 * na is 36 doubles per photo slot and 3 * nb is 9 per point.
// The buffers are taken once and reused by each trial step. A failed take leaves a null pointer,
// which makes the result false.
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
    // This product overwrites y, so it has to come before the group products, which add to it.
    // Points in a group have zeroed blocks in Vinv and get 0 here, then their whole value from
    // add_products.
    blocks_mul(n.npoint, 3, Vinv, x, y);
    n.bars.add_products(x, y);
}
}  // namespace

namespace {
// Block-Jacobi preconditioned conjugate gradients from x = 0: S(p, q) sets
// q = S p, M(r, z) sets z = M r; at most cap iterations, ended early when the
// squared residual falls below 1e-12.
template <class ApplyS, class ApplyM>
int conjugate_gradients(size_t na, int cap, ApplyS S, ApplyM M, const double *rhs, double *x, double *r, double *r1,
                        double *p, double *z, double *q)
{
    // With x = 0 the residual equals the right-hand side, and the first search direction is the
    // preconditioned residual.
    std::memcpy(r, rhs, sizeof(double) * na);
    M(r, p);
    std::memset(x, 0, sizeof(double) * na);
    int iterations = 0;
    for (;;) {
        S(p, q);
        // The first pass has written M r into p but not into z, and rho needs z.
        M(r, z);
        const double rho = dot(na, r, z);
        const double alpha = rho / dot(na, q, p);
        axpy(na, x, alpha, p, x);
        axpy(na, r, -alpha, q, r1);
        ++iterations;
        // The limit is absolute, not relative to rhs: it is met when the residual's norm drops
        // below 1e-6. A NaN residual fails the comparison, so such a run goes on to the cap.
        if (dot(na, r1, r1) < 1e-12)
            break;
        M(r1, z);
        // rho still belongs to the old residual r, so the factor is (r1 . z) / (r . z old), which
        // makes the new direction conjugate to the previous one. r may be replaced by r1 only
        // after r1 has been used here.
        axpy(na, z, dot(na, r1, z) / rho, p, p);
        std::memcpy(r, r1, sizeof(double) * na);
        if (iterations >= cap)
            break;
    }
    return iterations;
}
}  // namespace

// Solves S x = rhs from x = 0 and returns the iteration count; without photo slots x is left
// untouched. rhs must not be one of w.f, w.g, w.h or the solver's own vectors, since these are
// overwritten in each iteration.
int pcg_solve(const Normals &n, const double *Ustar, const double *Minv, const double *Vinv, const double *rhs,
              double *x, StepWork &w)
{
    const size_t na = 6 * size_t(n.nslot);
    if (na == 0)
        return 0;
    auto S = [&](const double *p, double *q) {
        // q = S p = U* p - W V*^-1 W' p
        block_mul_t(n.W, p, w.f);
        apply_point_inverse(n, Vinv, w.f, w.g);
        block_mul(n.W, w.g, w.h);
        blocks_mul(n.nslot, 6, Ustar, p, q);
        axpy(na, q, -1.0, w.h, q);
    };
    auto M = [&](const double *r, double *z) { blocks_mul(n.nslot, 6, Minv, r, z); };
    // In exact arithmetic na iterations are enough, hence the cap: 10 slots give 60 iterations, 20
    // slots give 100 rather than 120.
    return conjugate_gradients(na, int(std::min<size_t>(na, 100)), S, M, rhs, x, w.r, w.r1, w.p, w.z, w.q);
}

int damped_step(const Inputs &in, Normals &n, double mu, StepWork &w, double *da, double *db)
{
    const size_t na = 6 * size_t(n.nslot), nb = 3 * size_t(n.npoint);
    // The damping goes into copies. n.U and n.V stay undamped, so the next trial can start from
    // the same normal equations with another mu.
    std::memcpy(w.Ustar, n.U, sizeof(double) * 6 * na);
    add_to_diagonal(n.nslot, 6, w.Ustar, mu);
    std::memcpy(w.Minv, w.Ustar, sizeof(double) * 6 * na);
    blocks_invert(n.nslot, 6, w.Minv);
    // Without point unknowns the photo blocks are independent, so one product with the inverses
    // solves them exactly. db is not written in this case.
    if (!n.with_points) {
        blocks_mul(n.nslot, 6, w.Minv, n.ea, da);
        return 0;
    }
    std::memcpy(w.Vinv, n.V, sizeof(double) * 3 * nb);
    add_to_diagonal(n.npoint, 3, w.Vinv, mu);
    // The order matters: the groups are assembled from damped blocks that are not yet inverted,
    // and the members' blocks are zeroed only after the inversion. Zeroed earlier, they would be
    // singular and turn to NaN; left in place, they would count twice beside the group inverse.
    n.bars.invert(in, w.Vinv);
    blocks_invert(n.npoint, 3, w.Vinv);
    n.bars.clear_member_blocks(w.Vinv);
    apply_point_inverse(n, w.Vinv, n.eb, w.t);
    block_mul(n.W, w.t, w.rhs);
    axpy(na, n.ea, -1.0, w.rhs, w.rhs);
    const int iterations = pcg_solve(n, w.Ustar, w.Minv, w.Vinv, w.rhs, da, w);
    // Back substitution: db = V*^-1 (eb - W' da). w.t is free again because its first content has
    // already gone into rhs.
    block_mul_t(n.W, da, w.t);
    axpy(nb, n.eb, -1.0, w.t, w.t);
    apply_point_inverse(n, w.Vinv, w.t, db);
    return iterations;
}

// The decrease the linear model predicts for a step, up to a constant factor; gain_test uses only
// its sign. One unknown with da = 2, mu = 0.5 and ea = 3 adds 2 * (1 + 3) = 8.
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
    // A trial passes when the objective really fell and the model predicted a fall. From mu =
    // 1e-3, a pass lowers mu to 1e-4 and a rejection raises it to 1e-2; the floor of 1e-10 keeps
    // mu positive.
    if (std::isfinite(after.total) && before - after.objective > 0.0 && L > 0.0) {
        mu = std::fmax(0.1 * mu, 1e-10);
        return true;
    }
    mu *= 10.0;
    gave_up = mu > 1e30 || trial + 1 >= kMaxTrials;
    return false;
}

bool CalibStepWork::init(WorkArena &arena, const CalibNormals &c)
{
    // Unknowns are ordered cameras first, then photos. With 2 cameras, m = 4 and 3 photos, nc = 8
    // and nx = 26, and photo 1 starts at 8 + 6 = 14.
    const size_t m = size_t(c.free.m), nc = size_t(c.ncam) * m, nx = nc + 6 * size_t(c.nphoto);
    Ucc_star = arena.take<double>(size_t(c.ncam) * m * m);
    Ucc_inv = arena.take<double>(size_t(c.ncam) * m * m);
    hc = arena.take<double>(nc);
    x = arena.take<double>(nx), rhs = arena.take<double>(nx), r = arena.take<double>(nx);
    r1 = arena.take<double>(nx), p = arena.take<double>(nx), z = arena.take<double>(nx), q = arena.take<double>(nx);
    return Ucc_star && Ucc_inv && hc && x && rhs && r && r1 && p && z && q;
}

int damped_step_calib(const Inputs &in, Normals &n, const CalibNormals &c, double mu, StepWork &w,
                      CalibStepWork &cw, double *dc, double *da, double *db)
{
    const int m = c.free.m;
    const size_t nc = size_t(c.ncam) * size_t(m), na = 6 * size_t(n.nslot), nb = 3 * size_t(n.npoint);
    const size_t nx = nc + na;
    std::memcpy(w.Ustar, n.U, sizeof(double) * 6 * na);
    add_to_diagonal(n.nslot, 6, w.Ustar, mu);
    std::memcpy(w.Minv, w.Ustar, sizeof(double) * 6 * na);
    blocks_invert(n.nslot, 6, w.Minv);
    std::memcpy(w.Vinv, n.V, sizeof(double) * 3 * nb);
    add_to_diagonal(n.npoint, 3, w.Vinv, mu);
    n.bars.invert(in, w.Vinv);
    blocks_invert(n.npoint, 3, w.Vinv);
    n.bars.clear_member_blocks(w.Vinv);
    // With no free camera terms the camera blocks are skipped throughout, and the system shrinks
    // to the photo part.
    if (m > 0) {
        std::memcpy(cw.Ucc_star, c.Ucc, sizeof(double) * nc * size_t(m));
        add_to_diagonal(c.ncam, m, cw.Ucc_star, mu);
        std::memcpy(cw.Ucc_inv, cw.Ucc_star, sizeof(double) * nc * size_t(m));
        blocks_invert(c.ncam, m, cw.Ucc_inv);
    }
    // rhs = [ec; ea] - [Wc; W] V*^-1 eb
    apply_point_inverse(n, w.Vinv, n.eb, w.t);
    block_mul(n.W, w.t, w.rhs);
    axpy(na, n.ea, -1.0, w.rhs, cw.rhs + nc);
    if (m > 0) {
        block_mul(c.Wc, w.t, cw.hc);
        axpy(nc, c.ec, -1.0, cw.hc, cw.rhs);
    }
    auto S = [&](const double *p, double *q) {
        const double *pc = p, *pp = p + nc;
        double *qc = q, *qp = q + nc;
        // Both the photo and the camera part have to be in w.f before the point inverse is
        // applied, because the points couple photos with cameras as well.
        block_mul_t(n.W, pp, w.f);
        if (m > 0)
            block_mul_t(c.Wc, pc, w.f, true);
        apply_point_inverse(n, w.Vinv, w.f, w.g);
        block_mul(n.W, w.g, w.h);
        blocks_mul(n.nslot, 6, w.Ustar, pp, qp);
        axpy(na, qp, -1.0, w.h, qp);
        if (m == 0)
            return;
        block_mul(c.Wc, w.g, cw.hc);
        blocks_mul(c.ncam, m, cw.Ucc_star, pc, qc);
        axpy(nc, qc, -1.0, cw.hc, qc);
        // Ucp holds an m x 6 block per photo, applied once as it is and once transposed to keep S
        // symmetric. Photos may share a camera and then add into the same yc, so this loop runs on
        // one thread.
        for (int32_t i = 0; i < c.nphoto; ++i) {
            const int32_t cam = c.photo_cam[i];
            if (cam < 0)
                continue;
            const double *B = c.Ucp + size_t(i) * size_t(6 * m);
            const double *xp = pp + 6 * size_t(i), *xc = pc + size_t(cam) * size_t(m);
            double *yc = qc + size_t(cam) * size_t(m), *yp = qp + 6 * size_t(i);
            for (int a = 0; a < m; ++a)
                for (int b = 0; b < 6; ++b) {
                    yc[a] += B[6 * a + b] * xp[b];
                    yp[b] += B[6 * a + b] * xc[a];
                }
        }
    };
    // The preconditioner uses only the diagonal camera and photo blocks; the camera-photo coupling
    // and the point terms are left to the iterations.
    auto M = [&](const double *r, double *z) {
        if (m > 0)
            blocks_mul(c.ncam, m, cw.Ucc_inv, r, z);
        blocks_mul(n.nslot, 6, w.Minv, r + nc, z + nc);
    };
    const int iterations = nx == 0 ? 0
                                   : conjugate_gradients(nx, int(std::min<size_t>(nx, 100)), S, M, cw.rhs, cw.x,
                                                         cw.r, cw.r1, cw.p, cw.z, cw.q);
    if (nx == 0)
        std::memset(cw.x, 0, sizeof(double));
    if (m > 0)
        std::memcpy(dc, cw.x, sizeof(double) * nc);
    std::memcpy(da, cw.x + nc, sizeof(double) * na);
    // db = V*^-1 (eb - W' da - Wc' dc)
    block_mul_t(n.W, da, w.t);
    if (m > 0)
        block_mul_t(c.Wc, dc, w.t, true);
    axpy(nb, n.eb, -1.0, w.t, w.t);
    apply_point_inverse(n, w.Vinv, w.t, db);
    return iterations;
}

void point_inverse_block(const Normals &n, const StepWork &w, int32_t point, double *Q)
{
    const BarGroups &g = n.bars;
    // A grouped point's block in Vinv has been zeroed, so its part is read from the group's
    // inverse. In a group of three points (k = 9) the point at position 1 has at = 3, and its
    // diagonal is D[30], D[40] and D[50]. The result is valid only after a step has filled these
    // inverses.
    if (g.group && g.group[point] >= 0) {
        const int32_t grp = g.group[point];
        const size_t k = 3 * size_t(g.first[grp + 1] - g.first[grp]), at = 3 * size_t(g.position[point]);
        const double *D = g.dense + g.dense_first[grp];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                Q[3 * a + b] = D[(at + a) * k + at + b];
        return;
    }
    std::memcpy(Q, w.Vinv + 9 * size_t(point), sizeof(double) * 9);
}

}  // namespace varelto::sba
