// Relative pose of calibrated photos through the essential matrix: the
// five-point minimal solver (null space, ten cubic constraints, Gauss-Jordan
// reduction, action matrix), its random-sampling consensus over pixel
// correspondences, and the decomposition of an essential matrix into the
// pose of photo 2 in photo 1's frame.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "two_view.h"
#include "core/util/random15.h"
#include "vexa/geometry.h"
#include "vexamath.h"

namespace varelto::geometry {

// Builds the row-major K that takes a camera-frame point (X, Y, Z), seen along -z with y up, to
// homogeneous pixels. For (X, Y, -1) the result is (w2 + fx X, h2 - fy Y, 1). cx, cy and the
// distortion do not enter, and there is no fallback for a zero focal length.
void camera_matrix(const cam_param_t &cam, bool integer_halves, double *K)
{
    // For a width of 4001 the integer half is 2000 and the exact one 2000.5. K and its inverse
    // must be built with the same choice.
    const double w2 = integer_halves ? double(cam.width / 2) : cam.width / 2.0;
    const double h2 = integer_halves ? double(cam.height / 2) : cam.height / 2.0;
    const double k[9] = {cam.fx, 0.0, -w2, 0.0, -cam.fy, -h2, 0.0, 0.0, -1.0};
    for (int i = 0; i < 9; ++i) K[i] = k[i];
}

// Closed-form inverse of camera_matrix; fx and fy must be nonzero. A pixel (u, v, 1) becomes ((u -
// w2) / fx, (h2 - v) / fy, -1), a viewing direction in the camera frame.
void camera_matrix_inverse(const cam_param_t &cam, bool integer_halves, double *Kinv)
{
    const double w2 = integer_halves ? double(cam.width / 2) : cam.width / 2.0;
    const double h2 = integer_halves ? double(cam.height / 2) : cam.height / 2.0;
    const double k[9] = {1.0 / cam.fx, 0.0, -w2 / cam.fx, 0.0, -1.0 / cam.fy, h2 / cam.fy, 0.0, 0.0, -1.0};
    for (int i = 0; i < 9; ++i) Kinv[i] = k[i];
}

namespace {

// M = R^-1 (as the general inverse of a copy) and B = -M t.
void pose_inverse(const double *R, const double *t, double *M, double *B)
{
    // With x2 = R x1 + t, the inverse x1 = M x2 + B gives the rotation and the position of photo 2
    // in photo 1's frame. The inversion works in place, so R is copied first.
    for (int i = 0; i < 9; ++i) M[i] = R[i];
    matrix_invert(M, 3, nullptr, nullptr);
    double Mt[3];
    matrix_product331(M, t, Mt);
    for (int i = 0; i < 3; ++i) B[i] = -Mt[i];
}

}  // namespace

// Tries the four (R, t) candidates and keeps the one under which the most correspondences pass
// test_intersection. Returns that number. When it is 0, ext and mask are left untouched; otherwise
// the position and angles of ext are set, but not its rms.
int choose_relative_pose(const cam_param_t *cam1, const cam_param_t *cam2, const double R[4][9],
                         const double t[4][3], int n, const xpt_t *obs1, const xpt_t *obs2, exori_t *ext,
                         unsigned char *mask)
{
    int best = 0, chosen = -1;
    for (int k = 0; k < 4; ++k) {
        double M[9], B[3];
        pose_inverse(R[k], t[k], M, B);
        int count = 0;
        for (int i = 0; i < n; ++i)
            if (test_intersection(cam1, cam2, M, B, &obs1[i], &obs2[i])) ++count;
        // The strict comparison, starting from 0, means that a candidate without a passing pair is
        // never chosen and that the earlier one wins a tie.
        if (count > best) {
            best = count;
            chosen = k;
            ext->xs = B[0], ext->ys = B[1], ext->zs = B[2];
            rotation_angles(M, &ext->phi, &ext->omega, &ext->kapa);
        }
    }
    // The counting loop keeps no flags per pair, so the winner is tested once more to fill the
    // mask.
    if (chosen >= 0 && mask) {
        double M[9], B[3];
        pose_inverse(R[chosen], t[chosen], M, B);
        for (int i = 0; i < n; ++i) mask[i] = 0;
        for (int i = 0; i < n; ++i)
            if (test_intersection(cam1, cam2, M, B, &obs1[i], &obs2[i])) mask[i] = 1;
    }
    return best;
}

// Splits E = U S Vt into the two rotations U W Vt and U W^T Vt and the translation direction, then
// lets the correspondences decide. E fixes neither the length nor the sign of the translation, so
// the resulting baseline has length 1 and both signs are tried.
int essential_to_relative_pose(const cam_param_t *cam1, const cam_param_t *cam2, const double *E, int n,
                               const xpt_t *obs1, const xpt_t *obs2, exori_t *ext, unsigned char *mask)
{
    double A[9], U[9], Vt[9];
    for (int i = 0; i < 9; ++i) A[i] = E[i];
    // A non-finite E has no decomposition (and no correspondence in front).
    if (!svd(A, 3, 3, U, Vt)) return 0;
    const double W[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    const double Wt[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    double R1[9], R2[9], tmp[9];
    matrix_mult(U, W, tmp, 3, 3, 3);
    matrix_mult(tmp, Vt, R1, 3, 3, 3);
    matrix_mult(U, Wt, tmp, 3, 3, 3);
    matrix_mult(tmp, Vt, R2, 3, 3, 3);
    // E is known only up to sign, so a product may come out as a reflection. Negating a 3x3 matrix
    // flips the sign of its determinant and turns it into a proper rotation.
    if (matrix_det33(R1) < 0.0) matrix_scale(3, 3, R1, -1.0, R1);
    if (matrix_det33(R2) < 0.0) matrix_scale(3, 3, R2, -1.0, R2);
    // The third column of U belongs to the smallest singular value, which is zero for an essential
    // matrix; it is the direction t with t^T E = 0.
    const double t[3] = {U[2], U[5], U[8]};
    double Rs[4][9], ts[4][3];
    // The candidates are (R1, t), (R1, -t), (R2, t) and (R2, -t).
    for (int i = 0; i < 9; ++i) Rs[0][i] = Rs[1][i] = R1[i], Rs[2][i] = Rs[3][i] = R2[i];
    for (int i = 0; i < 3; ++i) ts[0][i] = ts[2][i] = t[i], ts[1][i] = ts[3][i] = -t[i];
    return choose_relative_pose(cam1, cam2, Rs, ts, n, obs1, obs2, ext, mask);
}

}  // namespace varelto::geometry

using namespace varelto::geometry;

namespace {

// Columns of the constraint matrix: the ten cubic monomials, then the basis
// b = (x^2, xy, y^2, xz, yz, z^2, x, y, z, 1), as poly3_t indices.
constexpr int kColumn[20] = {17, 10, 12, 18, 11, 16, 13, 14, 15, 19, 7, 4, 8, 5, 6, 9, 1, 2, 3, 0};

// The squared two-sided epipolar distance of one pixel pair under F.
inline double epipolar_distance2(const double *F, const v2_t &p1, const v2_t &p2)
{
    // l2 = F p1 is the epipolar line of p1 in photo 2; l1 below uses F transposed and is the line
    // of p2 in photo 1.
    const double l2[3] = {F[0] * p1.x + F[1] * p1.y + F[2], F[3] * p1.x + F[4] * p1.y + F[5],
                          F[6] * p1.x + F[7] * p1.y + F[8]};
    const double l1[3] = {F[0] * p2.x + F[3] * p2.y + F[6], F[1] * p2.x + F[4] * p2.y + F[7],
                          F[2] * p2.x + F[5] * p2.y + F[8]};
    // r = p2^T F p1 is the same for both photos; dividing r^2 by the squared normal of each line
    // gives the squared distance there. With lines v = const, a pair on rows 20 and 21 has r = -1
    // and scores 1 + 1 = 2.
    const double r = p2.x * l2[0] + p2.y * l2[1] + l2[2];
    return r * r * (1.0 / (l1[0] * l1[0] + l1[1] * l1[1]) + 1.0 / (l2[0] * l2[0] + l2[1] * l2[1]));
}

}  // namespace

extern "C" {

// Writes four 9-vectors X, Y, Z, W that span the matrices E satisfying p2^T E p1 = 0 for the first
// five pairs. Pairs beyond the fifth are not read. With n below 5 the basis stays as it was.
void compute_nullspace_basis(int n, const v2_t *pts1, const v2_t *pts2, double *basis)
{
    if (n <= 4) {
        std::fprintf(stderr, "[compute_nullspace_basis] n must be >= 5\n");
        return;
    }
    const int m = n > 9 ? n : 9;
    std::vector<double> A(size_t(m) * m, 0.0), work(size_t(m) * m, 0.0);
    for (int i = 0; i < 5; ++i) {
        const double x1 = pts1[i].x, y1 = pts1[i].y, x2 = pts2[i].x, y2 = pts2[i].y;
        // One epipolar equation, written as the coefficients of the nine entries of E in row-major
        // order.
        const double row[9] = {x1 * x2, y1 * x2, x2, x1 * y2, y1 * y2, y2, x1, y1, 1.0};
        for (int j = 0; j < 9; ++j) A[size_t(i) * 9 + j] = row[j];
    }
    double Vt[81];
    // Non-finite input has no decomposition: the basis becomes non-finite too.
    if (!svd(A.data(), 5, 9, work.data(), Vt))
        for (double &v : Vt) v = std::numeric_limits<double>::quiet_NaN();
    // Five equations in nine unknowns leave a null space of dimension four: the last four rows of
    // Vt, numbers 5 to 8.
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 9; ++j) basis[k * 9 + j] = Vt[(5 + k) * 9 + j];
}

// Writes E = x X + y Y + z Z + W with unknown x, y, z and expands the conditions for an essential
// matrix into ten cubic polynomials: nine from the trace identity, one from det(E) = 0. The factor
// of W is fixed at 1 because the scale of E is free.
void compute_constraint_matrix(const double *basis, poly3_t *constraints)
{
    const double *X = basis, *Y = basis + 9, *Z = basis + 18, *W = basis + 27;
    poly3_t e[9];
    for (int k = 0; k < 9; ++k) e[k] = poly3_new(X[k], Y[k], Z[k], W[k]);

    // E E^T (quadratic entries).
    poly3_t eet[9];
    // The entries of E are linear, so mult11 makes quadratics here, and mult21 below raises them
    // to cubics.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            eet[i * 3 + j] = poly3_add3(poly3_mult11(e[i * 3 + 0], e[j * 3 + 0]), poly3_mult11(e[i * 3 + 1], e[j * 3 + 1]),
                                        poly3_mult11(e[i * 3 + 2], e[j * 3 + 2]));
    const poly3_t half_trace = poly3_scale(poly3_add3(eet[0], eet[4], eet[8]), 0.5);

    // E E^T E - 1/2 trace(E E^T) E.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const poly3_t eete = poly3_add3(poly3_mult21(eet[i * 3 + 0], e[0 * 3 + j]),
                                            poly3_mult21(eet[i * 3 + 1], e[1 * 3 + j]),
                                            poly3_mult21(eet[i * 3 + 2], e[2 * 3 + j]));
            constraints[i * 3 + j] = poly3_sub(eete, poly3_mult(half_trace, e[i * 3 + j]));
        }

    // det(E) by the first row's cofactors.
    const poly3_t c0 = poly3_sub(poly3_mult11(e[4], e[8]), poly3_mult11(e[5], e[7]));
    // The minus sign of this cofactor is already in the order of its terms, so the determinant is
    // a plain sum.
    const poly3_t c1 = poly3_sub(poly3_mult11(e[5], e[6]), poly3_mult11(e[3], e[8]));
    const poly3_t c2 = poly3_sub(poly3_mult11(e[3], e[7]), poly3_mult11(e[4], e[6]));
    constraints[9] = poly3_add3(poly3_mult21(c0, e[0]), poly3_mult21(c1, e[1]), poly3_mult21(c2, e[2]));
}

// Brings the ten constraints to the form [I | B]. Row i then reads: cubic monomial i plus B[i]
// times the basis b equals zero, so each cubic can be replaced by terms of lower degree.
void reduce_constraint_matrix(const poly3_t *constraints, double *B)
{
    double A[10][20];
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 20; ++j) A[i][j] = poly3_get(constraints[i], kColumn[j]);

    double scratch[20];
    // Forward pass, no row exchanges: a zero pivot is not detected.
    for (int i = 0; i < 10; ++i) {
        // The whole row is scaled so that its pivot becomes 1; the entries A[r][i] can then serve
        // directly as elimination factors.
        matrix_scale(1, 20, A[i], 1.0 / A[i][i], A[i]);
        for (int r = i + 1; r < 10; ++r) {
            matrix_scale(1, 20, A[i], A[r][i], scratch);
            matrix_diff(1, 20, 1, 20, A[r], scratch, A[r]);
        }
    }
    // Backward pass.
    for (int p = 9; p >= 1; --p)
        for (int r = 0; r < p; ++r) {
            matrix_scale(1, 20, A[p], A[r][p], scratch);
            matrix_diff(1, 20, 1, 20, A[r], scratch, A[r]);
        }
    // The left half is now the identity; only the right half carries information.
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) B[i * 10 + j] = A[i][10 + j];
}

// Turns five normalised pairs into ten candidate matrices, nine numbers each, in Es. The
// polynomial system becomes an eigenvalue problem: at a solution, multiplying the basis b by x
// equals applying M to it, so b is an eigenvector of M. With n below 5, count and Es are not
// written.
void generate_Ematrix_hypotheses(int n, const v2_t *pts1, const v2_t *pts2, int *count, double *Es)
{
    if (n <= 4) {
        std::fprintf(stderr, "[generate_Ematrix_hypotheses] n must be >= 5\n");
        return;
    }
    double basis[36];
    compute_nullspace_basis(n, pts1, pts2, basis);
    poly3_t constraints[10];
    compute_constraint_matrix(basis, constraints);
    double B[100];
    reduce_constraint_matrix(constraints, B);

    // Multiplication by x on the basis b.
    double M[100] = {};
    // These rows of B belong to the cubics that arise as x times the six quadratics of b. The sign
    // is negative because the reduced row has the cubic and B b on the same side.
    constexpr int kRows[6] = {0, 1, 2, 4, 5, 7};
    for (int r = 0; r < 6; ++r)
        for (int j = 0; j < 10; ++j) M[r * 10 + j] = -B[kRows[r] * 10 + j];
    // The other products stay inside the basis: x * x is b[0], x * y is b[1], x * z is b[3] and x
    // * 1 is b[6].
    M[6 * 10 + 0] = 1.0;
    M[7 * 10 + 1] = 1.0;
    M[8 * 10 + 3] = 1.0;
    M[9 * 10 + 6] = 1.0;

    // A zero pivot above leaves non-finite numbers in M, which the
    // eigen-solver refuses without writing V: the hypotheses must then come
    // out non-finite (and score nothing), not from uninitialised memory.
    double V[100];
    if (!matrix_eigen(M, 10, V))
        for (double &v : V) v = std::numeric_limits<double>::quiet_NaN();
    const double *X = basis, *Y = basis + 9, *Z = basis + 18, *W = basis + 27;
    for (int k = 0; k < 10; ++k) {
        const double *v = V + k * 10;
        // An eigenvector is b up to a factor. Its last element stands for the monomial 1, so
        // dividing by it recovers x, y and z.
        const double x = v[6] / v[9], y = v[7] / v[9], z = v[8] / v[9];
        double *E = Es + k * 9;
        double tmp[9];
        matrix_scale(3, 3, X, x, E);
        matrix_scale(3, 3, Y, y, tmp);
        matrix_sum(3, 3, 3, 3, E, tmp, E);
        matrix_scale(3, 3, Z, z, tmp);
        matrix_sum(3, 3, 3, 3, E, tmp, E);
        matrix_sum(3, 3, 3, 3, E, W, E);
        // E has no scale of its own, so it is normalised to E[8] = 1.
        const double e8 = E[8];
        for (int i = 0; i < 9; ++i) E[i] /= e8;
    }
    *count = 10;
}

// Counts the pairs whose summed squared distances lie strictly below threshold2. The mask is
// optional. An F of NaNs fails every comparison and counts 0, which is how degenerate hypotheses
// drop out.
int count_epipolar_inliers(int n, const v2_t *px1, const v2_t *px2, double threshold2, const double *F,
                           uint8_t *mask)
{
    if (mask)
        for (int i = 0; i < n; ++i) mask[i] = 0;
    int count = 0;
    for (int i = 0; i < n; ++i)
        if (threshold2 > epipolar_distance2(F, px1[i], px2[i])) {
            ++count;
            if (mask) mask[i] = 1;
        }
    return count;
}

// Searches by random sampling for the E with the most inliers and returns their number. On 0, E
// and mask are not written. The threshold is in pixels and is compared, squared, with the sum over
// both photos.
int getenpt(int n, const xpt_t *obs1, const xpt_t *obs2, const cam_param_t *cam1, const cam_param_t *cam2,
            double spare, double threshold, double *E, uint8_t *mask)
{
    (void)spare;
    if (cam1->fx * cam1->fy == 0.0 || cam2->fx * cam2->fy == 0.0) return 0;
    if (n <= 0) return 0;

    // K^-1 with the principal point at the image centre (integer halves) and
    // the sign flipped so that the third component is +1.
    auto inverse = [](const cam_param_t &c, double *Ki) {
        const double w2 = double(c.width / 2), h2 = double(c.height / 2);
        // This is camera_matrix_inverse with integer halves times -1. The sign flip occurs in both
        // photos and cancels in p2^T E p1, so the same E fits either convention.
        const double k[9] = {-1.0 / c.fx, 0.0, w2 / c.fx, 0.0, 1.0 / c.fy, -h2 / c.fy, 0.0, 0.0, 1.0};
        for (int i = 0; i < 9; ++i) Ki[i] = k[i];
    };
    double K1i[9], K2i[9];
    inverse(*cam1, K1i);
    inverse(*cam2, K2i);

    const size_t count_n = size_t(n);
    // The solver works on normalised points, the score on pixels, so both are kept.
    std::vector<v2_t> px1(count_n), px2(count_n), nm1(count_n), nm2(count_n);
    for (int i = 0; i < n; ++i) {
        px1[size_t(i)] = v2_new(obs1[i].u, obs1[i].v);
        px2[size_t(i)] = v2_new(obs2[i].u, obs2[i].v);
        const double p1[3] = {obs1[i].u, obs1[i].v, 1.0}, p2[3] = {obs2[i].u, obs2[i].v, 1.0};
        double q1[3], q2[3];
        matrix_product331(K1i, p1, q1);
        matrix_product331(K2i, p2, q2);
        nm1[size_t(i)] = v2_new(q1[0], q1[1]);
        nm2[size_t(i)] = v2_new(q2[0], q2[1]);
    }
    const double threshold2 = threshold * threshold;
    // Seeded from the correspondences on a generator of its own: the same
    // pair gives the same model in every run and on any thread.
    varelto::Random15 rng(uint32_t(hash_correspondences(n, obs1, obs2)));

    // F = K2^-T E K1^-1 for the pixel-space score.
    double K2iT[9];
    matrix_transpose(K2i, K2iT, 3, 3);

    double bestE[9] = {};
    int best = 0;
    uint64_t budget = 100;
    for (uint64_t iter = 0; iter < budget && iter < 1024; ++iter) {
        // Five pairs fit a sample by construction and prove nothing, so with n below 6 no sample
        // is drawn and the result is 0.
        if (n < 6) continue;
        int idx[5];
        // Draws five different indices, repeating a draw that is already taken. This ends because
        // n is at least 6 here.
        for (int k = 0; k < 5; ++k) {
            bool repeat;
            do {
                idx[k] = rng() % n;
                repeat = false;
                for (int j = 0; j < k; ++j) repeat = repeat || idx[j] == idx[k];
            } while (repeat);
        }
        v2_t s1[5], s2[5];
        int same = 0;
        for (int k = 0; k < 5; ++k) {
            s1[k] = nm1[size_t(idx[k])];
            s2[k] = nm2[size_t(idx[k])];
            if (s1[k].x == s2[k].x && s1[k].y == s2[k].y) ++same;
        }
        // A sample with three or more pairs at the same normalised position in both photos is
        // skipped, but still uses up an iteration.
        if (same >= 3) continue;

        int count = 0;
        double Es[90];
        generate_Ematrix_hypotheses(5, s1, s2, &count, Es);
        for (int h = 0; h < count; ++h) {
            double tmp[9], F[9];
            matrix_mult(K2iT, Es + h * 9, tmp, 3, 3, 3);
            matrix_mult(tmp, K1i, F, 3, 3, 3);
            const int k = count_epipolar_inliers(n, px1.data(), px2.data(), threshold2, F, nullptr);
            // More than five inliers means support from outside the sample.
            if (k > 5 && k > best) {
                best = k;
                for (int i = 0; i < 9; ++i) bestE[i] = Es[h * 9 + i];
                // Each improvement resets the budget from the inlier ratio: a ratio of 1 gives 0
                // and ends the search, 0.7 gives 77, and 0.5 gives more than the fixed limit of
                // 1024, which then applies.
                budget = ransac_budget(double(k) / double(n), 8);
            }
        }
    }
    if (best > 0) {
        if (mask) {
            // No mask was kept during the search, so F is rebuilt from the winner and scored
            // again.
            double tmp[9], F[9];
            matrix_mult(K2iT, bestE, tmp, 3, 3, 3);
            matrix_mult(tmp, K1i, F, 3, 3, 3);
            count_epipolar_inliers(n, px1.data(), px2.data(), threshold2, F, mask);
        }
        for (int i = 0; i < 9; ++i) E[i] = bestE[i];
    }
    return best;
}

int essential2ext(const cam_param_t *cam1, const cam_param_t *cam2, const double *E, int n, const xpt_t *obs1,
                  const xpt_t *obs2, exori_t *ext, uint8_t *mask)
{
    // E may have any scale or sign, since the decomposition uses only its singular vectors and
    // tries both directions of t.
    return essential_to_relative_pose(cam1, cam2, E, n, obs1, obs2, ext, mask);
}

}  // extern "C"
