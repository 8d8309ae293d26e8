// The fundamental matrix of a photo pair: composition from two orientations,
// decomposition into the relative pose, the seven-point minimal solver, the
// normalised eight-point fit, the deterministic consensus estimator (its best
// model refitted on its inliers) and the epipolar lines of a project photo's
// pixel in another photo.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "two_view.h"
#include "vexa/geometry.h"
#include "vexamath.h"

using namespace varelto::geometry;

namespace {

// Below this a last matrix element counts as zero and is not divided by.
constexpr double kDoubleEps = 2.220446049250313e-16;
// Tolerance for the degeneracy tests on drawn samples, far coarser than double rounding.
constexpr double kFloatEps = 1.1920928955078125e-7;

// det of the matrix with rows a, b, c (3-vectors).
inline double det_rows(const double *a, const double *b, const double *c)
{
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
           a[2] * (b[0] * c[1] - b[1] * c[0]);
}

// The row's product with the nine elements of F, taken row by row, is x2^T F x1. For p1 = (2, 3)
// and p2 = (5, 7) it is 10, 15, 5, 14, 21, 7, 2, 3, 1. Swapping the points would give the
// transposed F.
inline void epipolar_row(const v2_t &p1, const v2_t &p2, double *row)
{
    const double x1 = p1.x, y1 = p1.y, x2 = p2.x, y2 = p2.y;
    row[0] = x1 * x2, row[1] = y1 * x2, row[2] = x2;
    row[3] = x1 * y2, row[4] = y1 * y2, row[5] = y2;
    row[6] = x1, row[7] = y1, row[8] = 1.0;
}

// Copies the bit pattern, so the hash sees every change of a coordinate, even 0.0 against -0.0.
uint64_t double_bits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// How a model fits the correspondences: its inliers (squared Sampson
// distance strictly below threshold2) and their mean squared distance.
struct InlierFit {
    int inliers = 0;
    double mean = 0.0;
};

InlierFit inlier_fit(int n, const xpt_t *obs1, const xpt_t *obs2, const double *F, double threshold2,
                     uint8_t *mask = nullptr)
{
    InlierFit fit;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double e = sampson_error(&obs1[i], &obs2[i], F);
        // Written so that a NaN error compares false and the match counts as an outlier.
        const bool in = threshold2 > e;
        if (mask) mask[i] = in ? 1 : 0;
        if (in) ++fit.inliers, sum += e;
    }
    fit.mean = fit.inliers ? sum / fit.inliers : 0.0;
    return fit;
}

// Replaces the consensus model F by the normalised eight-point fit over its
// inliers when that fit keeps at least as many inliers and fits them at
// least as closely (mean squared Sampson distance); returns the inlier count
// of the model kept. A minimal sample's model bends with the noise of its
// seven points, which on flat aerial pairs moves the epipoles far enough to
// spoil the pose taken from it.
int refit_on_inliers(int n, const xpt_t *obs1, const xpt_t *obs2, double threshold2, double *F)
{
    std::vector<uint8_t> mask(size_t(n), 0);
    const InlierFit sample = inlier_fit(n, obs1, obs2, F, threshold2, mask.data());
    double R[9];
    // With seven inliers or fewer there is no fit, and the sample's model stays.
    if (!getflsq(n, obs1, obs2, mask.data(), R)) return sample.inliers;
    // Gives the refit the same scale as the seven-point models, last element 1. The Sampson
    // distance does not depend on the scale, so the comparison below is unaffected.
    if (const double r8 = R[8]; std::fabs(r8) > kDoubleEps)
        for (double &r : R) r /= r8;
    // getflsq returns 1 even when its decompositions failed and the result is NaN, so that has to
    // be caught here.
    for (double r : R)
        if (!std::isfinite(r)) return sample.inliers;
    const InlierFit refit = inlier_fit(n, obs1, obs2, R, threshold2);
    // Both conditions must hold. Against a sample model with 40 inliers and mean 0.30, a refit
    // with 42 and 0.35 is refused, while one with 40 and 0.30 is taken.
    if (refit.inliers < sample.inliers || refit.mean > sample.mean) return sample.inliers;
    std::memcpy(F, R, sizeof R);
    return refit.inliers;
}

}  // namespace

namespace varelto::geometry {

// Draws samples of seven matches, solves each for up to three models and keeps the one with most
// inliers. F is written only when a model is accepted; a return of 0 leaves it alone. Equal input
// gives equal output, because the generator is seeded from the matches themselves.
int seven_point_consensus(int n, const xpt_t *obs1, const xpt_t *obs2, double threshold, double *F)
{
    if (n < 7) return 0;
    const double threshold2 = threshold * threshold;
    Xorshift64Star gen(hash_correspondences(n, obs1, obs2));
    int best = 0;
    uint64_t budget = 100;
    // The budget is recomputed with each better model, and 4096 rounds is the ceiling whatever it
    // says. A round without a usable sample counts as well.
    for (uint64_t iter = 0; iter < budget && iter < 4096; ++iter) {
        v2_t s1[7], s2[7];
        bool usable = false;
        // The same index can be drawn twice; it then shows up as a coincident point and the whole
        // sample is drawn again.
        for (int attempt = 0; attempt < 49 && !usable; ++attempt) {
            for (int k = 0; k < 7; ++k) {
                const int i = gen.draw(n);
                s1[k] = v2_new(obs1[i].u, obs1[i].v);
                s2[k] = v2_new(obs2[i].u, obs2[i].v);
            }
            usable = !has_coincident_points(s1, 7) && !has_coincident_points(s2, 7) &&
                     !has_collinear_with_last(s1, 7) && !has_collinear_with_last(s2, 7);
        }
        if (!usable) continue;
        double Fs[27];
        const int m = seven_point_fundamental(7, s1, s2, Fs);
        // m can be 0 or -1 when the solver finds no model; the loop then does nothing.
        for (int h = 0; h < m; ++h) {
            const double *Fh = Fs + h * 9;
            int k = 0;
            for (int i = 0; i < n; ++i)
                if (threshold2 > sampson_error(&obs1[i], &obs2[i], Fh)) ++k;
            // The seven sample points fit their own model, so more than seven inliers are needed
            // as support. On a tie the earlier model stays.
            if (k > 7 && k > best) {
                best = k;
                for (int i = 0; i < 9; ++i) F[i] = Fh[i];
                budget = ransac_budget(double(k) / double(n), 8);
            }
        }
    }
    return best;
}

int fundamental_consensus(int n, const xpt_t *obs1, const xpt_t *obs2, double threshold, double *F, uint8_t *mask,
                          double *sample_F)
{
    if (n < 7) return 0;
    const double threshold2 = threshold * threshold;
    int best = seven_point_consensus(n, obs1, obs2, threshold, F);
    // Taken before the refit, so the caller can compare the sample's model with the final one.
    if (sample_F) std::memcpy(sample_F, F, 9 * sizeof(double));
    if (best > 0) best = refit_on_inliers(n, obs1, obs2, threshold2, F);
    // Computed again from the final F, since the refit can change which matches are inliers.
    if (mask)
        for (int i = 0; i < n; ++i) mask[i] = threshold2 > sampson_error(&obs1[i], &obs2[i], F) ? 1 : 0;
    return best;
}

}  // namespace varelto::geometry

extern "C" {

// Composes F so that x2^T F x1 = 0 for pixels x1 and x2 of the same ground point. The relative
// rotation is R = R2^T R1 and the translation t = R2^T (C1 - C2), both in the frame of the second
// camera.
void ext2fund(const cam_param_t *cam1, const cam_param_t *cam2, const exori_t *ext1, const exori_t *ext2,
              double *F)
{
    double R1[9], R2[9], R2t[9], R[9];
    direction_cos(ext1->phi, ext1->omega, ext1->kapa, R1);
    direction_cos(ext2->phi, ext2->omega, ext2->kapa, R2);
    matrix_transpose(R2, R2t, 3, 3);
    matrix_mult(R2t, R1, R, 3, 3, 3);
    // t = R2^T (-C2) - R (R1^T (-C1))
    const double mc1[3] = {-ext1->xs, -ext1->ys, -ext1->zs}, mc2[3] = {-ext2->xs, -ext2->ys, -ext2->zs};
    double R1t[9], a[3], b[3], c[3];
    matrix_transpose(R1, R1t, 3, 3);
    matrix_product331(R2t, mc2, a);
    matrix_product331(R1t, mc1, b);
    matrix_product331(R, b, c);
    const double t[3] = {a[0] - c[0], a[1] - c[1], a[2] - c[2]};
    // Cross-product matrix: tx v = t x v. With both rotations the identity and C2 - C1 = (1, 0,
    // 0), t is (-1, 0, 0) and E demands y1 = y2, as expected of a pure x shift.
    const double tx[9] = {0.0, -t[2], t[1], t[2], 0.0, -t[0], -t[1], t[0], 0.0};
    double E[9];
    matrix_mult(tx, R, E, 3, 3, 3);

    double K1i[9], K2i[9], K2iT[9], tmp[9];
    camera_matrix_inverse(*cam1, true, K1i);
    camera_matrix_inverse(*cam2, true, K2i);
    matrix_transpose(K2i, K2iT, 3, 3);
    matrix_mult(K2iT, E, tmp, 3, 3, 3);
    matrix_mult(tmp, K1i, F, 3, 3, 3);
}

// Undoes the camera matrices, E = K2^T F K1, and leaves the choice of pose to
// essential_to_relative_pose, whose result it returns. F has no scale, so the length of the
// baseline cannot be recovered from it.
int fund2ext(const cam_param_t *cam1, const cam_param_t *cam2, const double *F, int n, const xpt_t *obs1,
             const xpt_t *obs2, exori_t *ext, uint8_t *mask)
{
    double K1[9], K2[9], K2t[9], tmp[9], E[9];
    camera_matrix(*cam1, false, K1);
    camera_matrix(*cam2, false, K2);
    matrix_transpose(K2, K2t, 3, 3);
    matrix_mult(K2t, F, tmp, 3, 3, 3);
    matrix_mult(tmp, K1, E, 3, 3, 3);
    return essential_to_relative_pose(cam1, cam2, E, n, obs1, obs2, ext, mask);
}

// Real roots of a0 x^3 + a1 x^2 + a2 x + a3, highest power first. Returns their number, a double
// root counted once, or -1 when all coefficients are zero and every x is a root. Vanishing leading
// coefficients fall through to the quadratic and linear cases.
int solve_cubic(const double *coeffs, double *roots)
{
    const double a0 = coeffs[0], a1 = coeffs[1], a2 = coeffs[2], a3 = coeffs[3];
    roots[0] = roots[1] = roots[2] = 0.0;
    if (a0 != 0.0) {
        const double a = a1 / a0, b = a2 / a0, c = a3 / a0;
        const double Q = (a * a - 3.0 * b) / 9.0;
        const double R = (2.0 * a * a * a - 9.0 * a * b + 27.0 * c) / 54.0;
        const double D = Q * Q * Q - R * R;
        // Three distinct real roots, in no sorted order. For x^3 - 6x^2 + 11x - 6, Q = 1/3 and R =
        // 0, so theta is 90 degrees and the roots come out as 1, 3, 2.
        if (D > 0.0) {
            const double theta = std::acos(R / std::sqrt(Q * Q * Q));
            const double s = -2.0 * std::sqrt(Q);
            for (int k = 0; k < 3; ++k) roots[k] = s * std::cos(theta / 3.0 + k * 2.0 * M_PI / 3.0) - a / 3.0;
            return 3;
        }
        // A repeated root. x^3 - 3x + 2 has Q = R = 1, so r = 1 and the roots are -2 and the
        // double root 1.
        if (D == 0.0) {
            if (R >= 0.0) {
                const double r = std::pow(R, 1.0 / 3.0);
                roots[0] = -2.0 * r - a / 3.0;
                roots[1] = r - a / 3.0;
            } else {
                const double r = std::pow(-R, 1.0 / 3.0);
                roots[0] = 2.0 * r - a / 3.0;
                roots[1] = -r - a / 3.0;
            }
            // R = 0 means a triple root at -a/3; it is reported once.
            if (roots[0] == roots[1]) {
                roots[1] = 0.0;
                return 1;
            }
            return 2;
        }
        // One real root. D < 0 makes the square root positive, so e is not zero and Q / e is
        // defined. x^3 - 1 has Q = 0 and R = -0.5, giving e = 1 and the root 1.
        double e = std::pow(std::fabs(R) + std::sqrt(-D), 1.0 / 3.0);
        if (R > 0.0) e = -e;
        roots[0] = e + Q / e - a / 3.0;
        return 1;
    }
    if (a1 != 0.0) {
        const double d = a2 * a2 - 4.0 * a1 * a3;
        if (d < 0.0) return 0;
        const double s = std::sqrt(d);
        const double q1 = (s - a2) / 2.0, q2 = -(s + a2) / 2.0;
        // Uses the q of larger magnitude, which has no cancellation, and gets the other root from
        // q1 q2 = a1 a3. For x^2 - 3x + 2, q1 = 2 and q2 = 1, so the roots are 2 and 2 / 2 = 1.
        if (std::fabs(q1) > std::fabs(q2)) {
            roots[0] = q1 / a1;
            roots[1] = a3 / q1;
        } else {
            roots[0] = q2 / a1;
            roots[1] = a3 / q2;
        }
        return s > 0.0 ? 2 : 1;
    }
    if (a2 != 0.0) {
        roots[0] = -a3 / a2;
        return 1;
    }
    return a3 == 0.0 ? -1 : 0;
}

// Uses the first seven points only, whatever n is. Fs needs room for three matrices of nine; the
// return value is their number, with 0 or -1 passed on from the cubic.
int seven_point_fundamental(int n, const v2_t *pts1, const v2_t *pts2, double *Fs)
{
    if (n < 7) return 0;
    double A[81] = {}, U[81], Vt[81];
    for (int i = 0; i < 7; ++i) epipolar_row(pts1[i], pts2[i], A + i * 9);
    if (!svd(A, 7, 9, U, Vt)) return 0;  // non-finite points: no solution
    double F1[9], F2[9];
    // Seven equations leave a two-dimensional null space, the last two rows of Vt. Every
    // candidate, up to scale, is a mix of the two, and the zero determinant required of F fixes
    // lambda.
    for (int i = 0; i < 9; ++i) F1[i] = Vt[7 * 9 + i] - Vt[8 * 9 + i], F2[i] = Vt[8 * 9 + i];

    // det(lambda F1 + F2), multilinear in the rows.
    const double *a0 = F1, *a1 = F1 + 3, *a2 = F1 + 6, *b0 = F2, *b1 = F2 + 3, *b2 = F2 + 6;
    double c[4];
    c[0] = det_rows(a0, a1, a2);
    // The coefficient of lambda squared takes two rows from F1 and one from F2, in each of the
    // three places; c[2] is the reverse.
    c[1] = det_rows(a0, a1, b2) + det_rows(a0, b1, a2) + det_rows(b0, a1, a2);
    c[2] = det_rows(a0, b1, b2) + det_rows(b0, a1, b2) + det_rows(b0, b1, a2);
    c[3] = det_rows(b0, b1, b2);
    double roots[3];
    const int nroots = solve_cubic(c, roots);
    if (nroots < 1 || nroots > 3) return nroots;
    for (int r = 0; r < nroots; ++r) {
        double lambda = roots[r], mu = 1.0;
        double *F = Fs + r * 9;
        // Scales the model to a last element of 1 unless it is practically zero. With lambda = 2,
        // F1[8] = 0.1 and F2[8] = 0.3, s is 0.5, so mu = 2 and lambda = 4, and 4 * 0.1 + 2 * 0.3 =
        // 1.
        const double s = lambda * F1[8] + F2[8];
        if (std::fabs(s) > kDoubleEps) {
            mu = 1.0 / s;
            lambda *= mu;
            F[8] = 1.0;
        } else {
            F[8] = 0.0;
        }
        for (int i = 0; i < 8; ++i) F[i] = lambda * F1[i] + mu * F2[i];
    }
    return nroots;
}

int normalize_v2(v2_t *pts, int n, double *T)
{
    double cx = 0.0, cy = 0.0;
    for (int i = 0; i < n; ++i) cx += pts[i].x, cy += pts[i].y;
    cx /= n, cy /= n;
    double d = 0.0;
    for (int i = 0; i < n; ++i) d += std::hypot(pts[i].x - cx, pts[i].y - cy);
    d /= n;
    const double s = std::sqrt(2.0) / d;
    for (int i = 0; i < n; ++i) pts[i].x = s * pts[i].x - s * cx, pts[i].y = s * pts[i].y - s * cy;
    const double t[9] = {s, 0.0, -s * cx, 0.0, s, -s * cy, 0.0, 0.0, 1.0};
    for (int i = 0; i < 9; ++i) T[i] = t[i];
    return 1;
}

// A null mask selects every match. Returns 0 with F untouched when fewer than eight are selected
// or memory is short. A return of 1 does not promise finite values, so callers have to check F.
int getflsq(int n, const xpt_t *obs1, const xpt_t *obs2, const uint8_t *mask, double *F)
{
    if (n <= 7) return 0;
    auto *p1 = static_cast<v2_t *>(safe_malloc(uint64_t(n) * sizeof(v2_t)));
    auto *p2 = static_cast<v2_t *>(safe_malloc(uint64_t(n) * sizeof(v2_t)));
    if (!p1 || !p2) {
        safe_free(p1);
        safe_free(p2);
        return 0;
    }
    int k = 0;
    for (int i = 0; i < n; ++i)
        if (!mask || mask[i]) {
            p1[k] = v2_new(obs1[i].u, obs1[i].v);
            p2[k] = v2_new(obs2[i].u, obs2[i].v);
            ++k;
        }
    if (k <= 7) {
        safe_free(p1);
        safe_free(p2);
        return 0;
    }
    double T1[9], T2[9];
    // In raw pixels the products reach millions beside the constant 1, which would leave the
    // normal matrix badly conditioned.
    normalize_v2(p1, k, T1);
    normalize_v2(p2, k, T2);
    double N[81] = {};
    for (int i = 0; i < k; ++i) {
        double row[9];
        epipolar_row(p1[i], p2[i], row);
        ata(row, 9, N);
    }
    // A degenerate selection (all points of a photo at one place) makes the
    // normalised points non-finite; the decompositions then fail and the
    // non-finite values are passed on rather than uninitialised factors.
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    double U[81], Vt[81];
    if (!svd(N, 9, 9, U, Vt))
        for (double &v : Vt) v = kNaN;
    double Fp[9];
    // Last right singular vector, the one of the smallest singular value: the least-squares
    // solution of unit length.
    for (int i = 0; i < 9; ++i) Fp[i] = Vt[72 + i];

    // Nearest matrix of rank two.
    double S[9], Uf[9], Vf[9];
    for (int i = 0; i < 9; ++i) S[i] = Fp[i];
    if (!svd(S, 3, 3, Uf, Vf))
        for (int i = 0; i < 9; ++i) Uf[i] = Vf[i] = kNaN;
    // svd leaves the singular values on the diagonal of S. Dropping the third gives F a null
    // vector, without which the epipolar lines would not meet in one epipole.
    const double D[9] = {S[0], 0.0, 0.0, 0.0, S[4], 0.0, 0.0, 0.0, 0.0};
    double tmp[9];
    matrix_mult(Uf, D, tmp, 3, 3, 3);
    matrix_mult(tmp, Vf, Fp, 3, 3, 3);

    double T2t[9];
    matrix_transpose(T2, T2t, 3, 3);
    // Back to pixels: the fit holds for T1 x1 and T2 x2, so F = T2^T Fp T1.
    matrix_mult(T2t, Fp, tmp, 3, 3, 3);
    matrix_mult(tmp, T1, F, 3, 3, 3);
    safe_free(p1);
    safe_free(p2);
    return 1;
}

int has_coincident_points(const v2_t *pts, int k)
{
    for (int i = 0; i < k; ++i)
        for (int j = i + 1; j < k; ++j)
            if (std::fabs(pts[j].x - pts[i].x) < kFloatEps && std::fabs(pts[j].y - pts[i].y) <= kFloatEps) return 1;
    return 0;
}

// Tests only the triples that contain the last point; a line through three earlier points goes
// unnoticed. The cross product of the two differences is compared with a tolerance that grows with
// their size. (1, 1), (2, 2), (0, 0) gives 1 * 2 - 1 * 2 = 0 and returns 1.
int has_collinear_with_last(const v2_t *pts, int k)
{
    if (k < 3) return 0;
    const v2_t &L = pts[k - 1];
    for (int i = 1; i < k - 1; ++i) {
        const double d1x = pts[i].x - L.x, d1y = pts[i].y - L.y;
        for (int j = 0; j < i; ++j) {
            const double d2x = pts[j].x - L.x, d2y = pts[j].y - L.y;
            if (std::fabs(d2x * d1y - d2y * d1x) <=
                kFloatEps * (std::fabs(d1x) + std::fabs(d1y) + std::fabs(d2x) + std::fabs(d2y)))
                return 1;
        }
    }
    return 0;
}

// Squared residual over its squared gradient, a squared pixel distance, hence the comparison with
// threshold squared. If F demands y1 = y2 and the rows are 20 and 22, r is 2 and the result 4 / (1
// + 1) = 2.
double sampson_error(const xpt_t *o1, const xpt_t *o2, const double *F)
{
    const double u1 = o1->u, v1 = o1->v, u2 = o2->u, v2 = o2->v;
    const double a0 = F[0] * u1 + F[1] * v1 + F[2], a1 = F[3] * u1 + F[4] * v1 + F[5],
                 a2 = F[6] * u1 + F[7] * v1 + F[8];
    const double b0 = F[0] * u2 + F[3] * v2 + F[6], b1 = F[1] * u2 + F[4] * v2 + F[7];
    const double r = u2 * a0 + v2 * a1 + a2;
    return r * r / (a0 * a0 + a1 * a1 + b0 * b0 + b1 * b1);
}

// Seed for the consensus sampling. The order of the matches matters: the same set in another order
// gives another seed and possibly another model.
uint64_t hash_correspondences(int n, const xpt_t *obs1, const xpt_t *obs2)
{
    uint64_t h = 0xcbf29ce484222325ULL ^ uint64_t(int64_t(n));
    for (int i = 0; i < n; ++i) {
        const uint64_t words[4] = {double_bits(obs1[i].u), double_bits(obs1[i].v), double_bits(obs2[i].u),
                                   double_bits(obs2[i].v)};
        for (uint64_t w : words) h = (h ^ w) * 0x100000001b3ULL;
    }
    // A xorshift generator started at zero would stay at zero.
    return h == 0 ? 0x6a09e667f3bcc909ULL : h;
}

int getfnpt(int n, const xpt_t *obs1, const xpt_t *obs2, double spare, double threshold, double *F, uint8_t *mask)
{
    (void)spare;
    return varelto::geometry::fundamental_consensus(n, obs1, obs2, threshold, F, mask, nullptr);
}

// Distance in pixels to the epipolar line, checked in both photos and not squared. This is
// stricter than the Sampson test: rows 20 and 22 under y1 = y2 are 2 pixels off in each photo and
// fail a threshold of 1.5, while the Sampson value 2 is below 2.25.
int test_fund(const double *F, const xpt_t *obs1, const xpt_t *obs2, double threshold)
{
    const double x1[3] = {obs1->u, obs1->v, 1.0}, x2[3] = {obs2->u, obs2->v, 1.0};
    double l2[3], l1[3];
    matrix_product331(F, x1, l2);
    double Ft[9];
    matrix_transpose(F, Ft, 3, 3);
    matrix_product331(Ft, x2, l1);
    const double d2 = std::fabs(l2[0] * x2[0] + l2[1] * x2[1] + l2[2]) / std::sqrt(l2[0] * l2[0] + l2[1] * l2[1]);
    const double d1 = std::fabs(l1[0] * x1[0] + l1[1] * x1[1] + l1[2]) / std::sqrt(l1[0] * l1[0] + l1[1] * l1[1]);
    return (threshold > d2 && threshold > d1) ? 1 : 0;
}

// line2 is the epipolar line of pt in photo 2, line1 the matching line through pt in photo 1, each
// as a, b, c of ax + by + c = 0. Either output may be null. A return of 0 leaves both untouched.
int vexa_epipolar(vexa_t *ctx, int id1, int id2, const double *pt, double *line1, double *line2)
{
    if (!ctx || !pt) return 0;
    const pht_t *p1 = vexa_get_pht(ctx, id1);
    const pht_t *p2 = vexa_get_pht(ctx, id2);
    if (!p1 || !p2) return 0;
    auto camera_of = [ctx](const pht_t *p) -> const cam_t * {
        if (p->icam <= 0) return nullptr;
        for (int i = 0; i < ctx->ncam; ++i)
            if (ctx->cam[i].id == p->icam) return &ctx->cam[i];
        return nullptr;
    };
    const cam_t *c1 = camera_of(p1), *c2 = camera_of(p2);
    if (!c1 || !c2) return 0;

    double F[9];
    // Orientations are used when both photos have a nonzero scale; otherwise the matrix stored
    // with the pair has to serve.
    if (p1->scale != 0 && p2->scale != 0) {
        ext2fund(&c1->nominal, &c2->nominal, &p1->ori, &p2->ori, F);
    } else {
        bool found = false;
        for (int i = 0; i < ctx->npair && !found; ++i) {
            const pair_t &pr = ctx->pair[i];
            const double f[9] = {pr.f1, pr.f2, pr.f3, pr.f4, pr.f5, pr.f6, pr.f7, pr.f8, pr.f9};
            if (pr.left == id1 && pr.right == id2) {
                for (int k = 0; k < 9; ++k) F[k] = f[k];
                found = true;
            } else if (pr.left == id2 && pr.right == id1) {
                // The pair is stored the other way round; the transpose swaps the roles of the two
                // photos.
                matrix_transpose(f, F, 3, 3);
                found = true;
            }
        }
        if (!found) return 0;
    }
    const double x[3] = {pt[0], pt[1], 1.0};
    double l2[3];
    matrix_product331(F, x, l2);
    double p[3];
    // Picks a point on line2 where it crosses an axis, dividing by the larger coefficient. (3, 1,
    // -6) gives (2, 0). Any point on line2 other than the epipole leads back to the same line1.
    if (std::fabs(l2[0]) > std::fabs(l2[1]))
        p[0] = -l2[2] / l2[0], p[1] = 0.0, p[2] = 1.0;
    else
        p[0] = 0.0, p[1] = -l2[2] / l2[1], p[2] = 1.0;
    double Ft[9], l1[3];
    matrix_transpose(F, Ft, 3, 3);
    matrix_product331(Ft, p, l1);
    if (line1)
        for (int i = 0; i < 3; ++i) line1[i] = l1[i];
    if (line2)
        for (int i = 0; i < 3; ++i) line2[i] = l2[i];
    return 1;
}

}  // extern "C"
