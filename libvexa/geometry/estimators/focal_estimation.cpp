// Focal lengths of cameras that have none, from the fundamental matrices of
// the image pairs that use them: a closed-form self-calibration per pair
// (known principal points), collected over all pairs in parallel, the median
// written to the camera.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

constexpr int kMinMatches = 32;
// Both values describe the same camera, so the larger may exceed the smaller by at most a quarter.
constexpr double kMaxFocalRatio = 1.25;

// Rotation about z that brings the epipole e onto the x-z plane.
void epipole_rotation(const double *e, double *R, double *er)
{
    // For e = (3, 4, z) this gives c = 0.6, s = -0.8 and er = (5, 0, z): the y component vanishes
    // and x becomes the length of the old x and y.
    const double th = std::atan2(-e[1], e[0]);
    const double c = std::cos(th), s = std::sin(th);
    const double r[9] = {c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0};
    for (int i = 0; i < 9; ++i) R[i] = r[i];
    matrix_product331(R, e, er);
}

bool unknown_focal(const cam_t &c) { return c.nominal.fx == 0.0 || c.nominal.fy == 0.0; }

}  // namespace

extern "C" {

// Order for qsort. Returning the difference as an int would make 1100.2 and 1100.7 equal.
int compare_double(const void *a, const void *b)
{
    const double x = *static_cast<const double *>(a), y = *static_cast<const double *>(b);
    if (x < y) return -1;
    if (y < x) return 1;
    return 0;
}

// Expects F in pixels with x2^T F x1 = 0. f is written only when both squared focal lengths come
// out finite and positive; on a return of 0 it keeps its old values.
int focal_from_fundamental(const double *F, double c1x, double c1y, double c2x, double c2y, double *f)
{
    const double T1[9] = {1, 0, c1x, 0, 1, c1y, 0, 0, 1};
    const double T2t[9] = {1, 0, 0, 0, 1, 0, c2x, c2y, 1};
    double tmp[9], G[9];
    matrix_mult(T2t, F, tmp, 3, 3, 3);
    matrix_mult(tmp, T1, G, 3, 3, 3);

    double A[9], U[9], Vt[9], e1[3], e2[3];
    // svd overwrites its input and G is needed again below, hence the copy. The last row of Vt is
    // the null vector: the epipole in photo 1, then, from the transpose, the one in photo 2.
    for (int i = 0; i < 9; ++i) A[i] = G[i];
    if (!svd(A, 3, 3, U, Vt)) return 0;
    e1[0] = Vt[6], e1[1] = Vt[7], e1[2] = Vt[8];
    matrix_transpose(G, A, 3, 3);
    if (!svd(A, 3, 3, U, Vt)) return 0;
    e2[0] = Vt[6], e2[1] = Vt[7], e2[2] = Vt[8];
    if (std::fabs(e1[0]) < 1e-12 || std::fabs(e2[0]) < 1e-12) return 0;

    double R1[9], R2[9], e1r[3], e2r[3];
    epipole_rotation(e1, R1, e1r);
    epipole_rotation(e2, R2, e2r);
    double R1t[9], Gp[9];
    matrix_transpose(R1, R1t, 3, 3);
    matrix_mult(R2, G, tmp, 3, 3, 3);
    matrix_mult(tmp, R1t, Gp, 3, 3, 3);
    // Since Gp maps e1r to zero and e1r has no y, the third column is a multiple of the first.
    // This scaling makes the two equal, and the rows likewise, so the four upper-left entries are
    // enough below.
    const double D2[3] = {1.0 / e2r[2], 1.0, -1.0 / e2r[0]};
    const double D1[3] = {1.0 / e1r[2], 1.0, -1.0 / e1r[0]};
    double Gpp[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) Gpp[r * 3 + c] = D2[r] * Gp[r * 3 + c] * D1[c];
    const double a = Gpp[0], b = Gpp[1], c = Gpp[3], d = Gpp[4];
    const double f1sq = -a * c * e1r[0] * e1r[0] / (a * c * e1r[2] * e1r[2] + b * d);
    const double f2sq = -a * b * e2r[0] * e2r[0] / (a * b * e2r[2] * e2r[2] + c * d);
    // An epipole at infinity has a zero z, which makes the scales above infinite; such pairs end
    // here, as do those with a negative square.
    if (!(std::isfinite(f1sq) && std::isfinite(f2sq) && f1sq > 0.0 && f2sq > 0.0)) return 0;
    f[0] = std::sqrt(f1sq);
    f[1] = std::sqrt(f2sq);
    return 1;
}

int estimate_focal_lengths(vexa_t *ctx, const pair_t *pairs, int npairs, int mode)
{
    if (!ctx || !ctx->cam) return 1;
    bool any = false;
    for (int i = 0; i < ctx->ncam; ++i) any = any || unknown_focal(ctx->cam[i]);
    if (!any || !pairs || npairs <= 0) return 1;

    // A pair adds at most one candidate per camera, so npairs slots are enough, and the buffer is
    // reused for the next camera.
    std::vector<double> buffer(static_cast<size_t>(npairs));
    // Built here once: the lookups below run on many threads and must not
    // build the index concurrently.
    vexa_build_pindex(ctx);

    for (int ci = 0; ci < ctx->ncam; ++ci) {
        cam_t &cam = ctx->cam[ci];
        if (!unknown_focal(cam)) continue;
        int count = 0;
#pragma omp parallel for schedule(dynamic, 1)
        for (int k = 0; k < npairs; ++k) {
            const pair_t &pr = pairs[k];
            const pht_t *p1 = vexa_get_pht(ctx, pr.left);
            const pht_t *p2 = vexa_get_pht(ctx, pr.right);
            // Both photos must be on this camera: only then do f[0] and f[1] estimate one focal
            // length that can be averaged.
            if (!p1 || !p2 || p1->icam != cam.id || p2->icam != cam.id) continue;
            const int matches = mode == 0 ? pr.nfeat : pr.ncoin;
            if (matches < kMinMatches) continue;
            const double F[9] = {pr.f1, pr.f2, pr.f3, pr.f4, pr.f5, pr.f6, pr.f7, pr.f8, pr.f9};
            // The principal point offset has y pointing up, pixels have it pointing down: 2000 x
            // 1500 with an offset of (10, 5) gives (1010, 745).
            const double c1x = p1->width / 2.0 + cam.nominal.cx, c1y = p1->height / 2.0 - cam.nominal.cy;
            const double c2x = p2->width / 2.0 + cam.nominal.cx, c2y = p2->height / 2.0 - cam.nominal.cy;
            double f[2];
            if (!focal_from_fundamental(F, c1x, c1y, c2x, c2y, f)) continue;
            const double cand = std::sqrt(f[0] * f[1]);
            const double m = p1->width > p1->height ? p1->width : p1->height;
            const double ratio = f[0] > f[1] ? f[0] / f[1] : f[1] / f[0];
            if (cand < 0.2 * m || cand > 3.0 * m || ratio > kMaxFocalRatio) continue;
#pragma omp critical(vexa_focal_candidates)
            // Threads arrive in no fixed order; the sort below makes the result independent of it.
            buffer[size_t(count++)] = cand;
        }
        if (count > 0) {
            std::qsort(buffer.data(), size_t(count), sizeof(double), compare_double);
            // An even count takes the upper of the two middle values. Without candidates the
            // camera stays unknown.
            const double median = buffer[size_t(count / 2)];
            cam.nominal.fx = cam.nominal.fy = median;
            cam.calib.fx = cam.calib.fy = median;
        }
    }
    return 1;
}

int vexa_estimate_focal(vexa_t *ctx)
{
    if (!ctx) return 1;
    return estimate_focal_lengths(ctx, ctx->pair, ctx->npair, 0);
}

int vexa_estimate_focal_pairs(vexa_t *ctx, const pair_t *pairs, int npairs)
{
    return estimate_focal_lengths(ctx, pairs, npairs, 1);
}

}  // extern "C"
