// Homographies between two photos: the four-point solution with its sample
// test, the deterministic consensus estimator (single-precision scoring), the
// normalised least-squares fit and the analytic decomposition into the
// relative pose of photo 2.
#include <cmath>
#include <vector>

#include "two_view.h"
#include "vexa/geometry.h"
#include "vexamath.h"

using namespace varelto::geometry;

namespace {

constexpr double kDoubleEps = 2.220446049250313e-16;

// Twice the signed area of the triangle: its sign tells the turning direction, and (0,0), (1,0),
// (0,1) gives +1.
inline double det3_points(const v2_t &a, const v2_t &b, const v2_t &c)
{
    // det of rows (x, y, 1)
    return a.x * (b.y - c.y) - a.y * (b.x - c.x) + (b.x * c.y - b.y * c.x);
}

// The single-precision transfer error of one correspondence; H[8] is taken
// as 1.
inline bool homography_inlier(const double *H, const xpt_t &o1, const xpt_t &o2, double threshold2)
{
    const double u1 = o1.u, v1 = o1.v;
    // A zero denominator makes w infinite, and the error then ends up infinite or NaN. The
    // comparison below is false for both, so such a point counts as an outlier without a separate
    // test.
    const float w = float(1.0 / (H[6] * u1 + H[7] * v1 + 1.0));
    const float dx = float((H[0] * u1 + H[1] * v1 + H[2]) * double(w) - o2.u);
    const float dy = float((H[3] * u1 + H[4] * v1 + H[5]) * double(w) - o2.v);
    const float e = dx * dx + dy * dy;
    return threshold2 > double(e);
}

// Zero counts as positive, so a term multiplied by this sign is never cancelled.
inline double sign_of(double v) { return v >= 0.0 ? 1.0 : -1.0; }

}  // namespace

extern "C" {

int check_homography_sample(const v2_t *pts1, const v2_t *pts2, int k)
{
    if (has_coincident_points(pts1, k) || has_coincident_points(pts2, k) || has_collinear_with_last(pts1, k) ||
        has_collinear_with_last(pts2, k))
        return 0;
    if (k != 4) return 1;
    // Four points seen from the front of a plane keep the turning direction of all their triples,
    // or reverse all of them in a mirrored view. Unit square corners (0,0), (1,0), (1,1), (0,1)
    // with the last two exchanged in photo 2 flip two triples of four, so that sample is refused.
    constexpr int kTriples[4][3] = {{0, 1, 2}, {1, 2, 3}, {0, 2, 3}, {0, 1, 3}};
    int flipped = 0;
    for (const auto &t : kTriples) {
        const double d2 = det3_points(pts2[t[0]], pts2[t[1]], pts2[t[2]]);
        const double d1 = det3_points(pts1[t[0]], pts1[t[1]], pts1[t[2]]);
        if (d2 * d1 < 0.0) ++flipped;
    }
    return (flipped == 0 || flipped == 4) ? 1 : 0;
}

// Solves the homogeneous system on normalised points and returns H with H[8] = 1, the scale that
// homography_inlier relies on. On a refusal H is not written.
int four_point_homography(const v2_t *pts1, const v2_t *pts2, double *H)
{
    double cx1 = 0, cy1 = 0, cx2 = 0, cy2 = 0;
    for (int i = 0; i < 4; ++i) cx1 += pts1[i].x, cy1 += pts1[i].y, cx2 += pts2[i].x, cy2 += pts2[i].y;
    cx1 /= 4, cy1 /= 4, cx2 /= 4, cy2 /= 4;
    double sx1 = 0, sy1 = 0, sx2 = 0, sy2 = 0;
    for (int i = 0; i < 4; ++i) {
        sx1 += std::fabs(pts1[i].x - cx1), sy1 += std::fabs(pts1[i].y - cy1);
        sx2 += std::fabs(pts2[i].x - cx2), sy2 += std::fabs(pts2[i].y - cy2);
    }
    // No spread along one axis in either photo would mean dividing by zero. Otherwise each axis is
    // scaled to a mean absolute deviation of 1: x values 0, 0, 10, 10 have centre 5 and sum 20, so
    // a1 = 0.2 maps them to -1 and 1.
    if (sx2 < kDoubleEps || sy2 < kDoubleEps || sx1 < kDoubleEps || sy1 < kDoubleEps) return 0;
    const double a1 = 4.0 / sx1, b1 = 4.0 / sy1, a2 = 4.0 / sx2, b2 = 4.0 / sy2;

    double N[81] = {};
    for (int i = 0; i < 4; ++i) {
        const double x1 = (pts1[i].x - cx1) * a1, y1 = (pts1[i].y - cy1) * b1;
        const double x2 = (pts2[i].x - cx2) * a2, y2 = (pts2[i].y - cy2) * b2;
        // Each correspondence gives two equations r h = 0, obtained by multiplying out the
        // denominator. Four points give eight equations for nine elements, which leaves h
        // determined up to scale as the null direction of N.
        const double r1[9] = {0, 0, 0, x1, y1, 1, -y2 * x1, -y2 * y1, -y2};
        const double r2[9] = {x1, y1, 1, 0, 0, 0, -x2 * x1, -x2 * y1, -x2};
        ata(r1, 9, N);
        ata(r2, 9, N);
    }
    double h[9];
    if (!solve_eigen(N, h, nullptr, 9)) return 0;
    const double T1[9] = {a1, 0, -a1 * cx1, 0, b1, -b1 * cy1, 0, 0, 1};
    // The inverse of photo 2's normalisation, written out directly; T2i h T1 brings the solution
    // back to pixels.
    const double T2i[9] = {1.0 / a2, 0, cx2, 0, 1.0 / b2, cy2, 0, 0, 1};
    double tmp[9];
    matrix_mult(T2i, h, tmp, 3, 3, 3);
    matrix_mult(tmp, T1, H, 3, 3, 3);
    const double h8 = H[8];
    for (int i = 0; i < 9; ++i) H[i] /= h8;
    return 1;
}

int gethnpt(int n, const xpt_t *obs1, const xpt_t *obs2, double spare, double threshold, double *H, uint8_t *mask)
{
    (void)spare;
    // Seeding from the correspondences themselves makes equal input give equal samples and so an
    // equal result.
    const uint64_t seed = hash_correspondences(n, obs1, obs2);
    if (n < 4) return 0;
    const double threshold2 = threshold * threshold;
    Xorshift64Star gen(seed);

    int best = 0;
    uint64_t budget = 100;
    // The budget is replaced whenever a better model is found, according to its inlier share, and
    // the loop never exceeds 1024 rounds. A round without a usable sample still counts, so
    // degenerate data cannot keep it running.
    for (uint64_t iter = 0; iter < budget && iter < 1024; ++iter) {
        v2_t s1[4], s2[4];
        bool usable = false;
        for (int attempt = 0; attempt < 16 && !usable; ++attempt) {
            for (int k = 0; k < 4; ++k) {
                // The same index can be drawn twice; the coincidence check in
                // check_homography_sample then refuses the sample and another is drawn.
                const int i = gen.draw(n);
                s1[k] = v2_new(obs1[i].u, obs1[i].v);
                s2[k] = v2_new(obs2[i].u, obs2[i].v);
            }
            usable = check_homography_sample(s1, s2, 4) != 0;
        }
        if (!usable) continue;
        double Hs[9];
        if (!four_point_homography(s1, s2, Hs)) continue;
        int k = 0;
        for (int i = 0; i < n; ++i)
            if (homography_inlier(Hs, obs1[i], obs2[i], threshold2)) ++k;
        // The four sample points fit their own model anyway, so at least a fifth is required and n
        // = 4 always returns 0. A tie keeps the earlier model.
        if (k > 4 && k > best) {
            best = k;
            for (int i = 0; i < 9; ++i) H[i] = Hs[i];
            budget = ransac_budget(double(k) / double(n), 4);
        }
    }
    if (mask && n > 0)
        for (int i = 0; i < n; ++i) mask[i] = homography_inlier(H, obs1[i], obs2[i], threshold2) ? 1 : 0;
    return best;
}

void gethlsq(int n, const xpt_t *obs1, const xpt_t *obs2, const uint8_t *mask, double *H)
{
    // Four selected correspondences are the least that determine a
    // homography; with fewer the output is left alone.
    int selected = 0;
    for (int i = 0; i < n; ++i)
        if (!mask || mask[i]) ++selected;
    if (selected < 4) return;

    std::vector<v2_t> p1(static_cast<size_t>(n)), p2(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        p1[size_t(i)] = v2_new(obs1[i].u, obs1[i].v);
        p2[size_t(i)] = v2_new(obs2[i].u, obs2[i].v);
    }
    double T1[9], T2[9];
    // All n points are normalised, masked ones included, so that index i stays common to the
    // points and the mask. Only the selected ones enter the equations.
    normalize_v2(p1.data(), n, T1);
    normalize_v2(p2.data(), n, T2);

    double N[64] = {}, U[8] = {};
    for (int i = 0; i < n; ++i) {
        if (mask && !mask[i]) continue;
        const double x1 = p1[size_t(i)].x, y1 = p1[size_t(i)].y, x2 = p2[size_t(i)].x, y2 = p2[size_t(i)].y;
        // With h[8] fixed at 1 the system is no longer homogeneous: x2 and y2 move to the
        // right-hand side and eight unknowns remain.
        const double r1[8] = {x1, y1, 1, 0, 0, 0, -x1 * x2, -y1 * x2};
        const double r2[8] = {0, 0, 0, x1, y1, 1, -x1 * y2, -y1 * y2};
        nrml_full(r1, 8, x2, N, U);
        nrml_full(r2, 8, y2, N, U);
    }
    double h[9];
    if (!solve_lsq_full(N, U, h, 8, 8, nullptr)) return;
    h[8] = 1.0;
    double T2i[9];
    // matrix_invert works in place, so it is given a copy of T2.
    for (int i = 0; i < 9; ++i) T2i[i] = T2[i];
    matrix_invert(T2i, 3, nullptr, nullptr);
    double tmp[9], R[9];
    matrix_mult(T2i, h, tmp, 3, 3, 3);
    matrix_mult(tmp, T1, R, 3, 3, 3);
    for (int i = 0; i < 9; ++i) H[i] = R[i] / R[8];
}

// Removes the cameras from H, scales it to the form R + t n^T and derives two plane normals from S
// = Hn^T Hn - I. Each normal gives a rotation and a translation, and the points choose among the
// resulting poses. For Hn = diag(1, 1, 2), S = diag(0, 0, 3), nu = 4, rho = 3 and tau = 1, so ta =
// (0, 0, 1) and Ra is the identity.
int hom2ext(const cam_param_t *cam1, const cam_param_t *cam2, const double *H, int n, const xpt_t *obs1,
            const xpt_t *obs2, exori_t *ext, uint8_t *mask)
{
    double K1[9], K2i[9], tmp[9], Hn[9];
    camera_matrix(*cam1, false, K1);
    camera_matrix_inverse(*cam2, false, K2i);
    matrix_mult(K2i, H, tmp, 3, 3, 3);
    matrix_mult(tmp, K1, Hn, 3, 3, 3);

    double A[9], U[9], Vt[9];
    for (int i = 0; i < 9; ++i) A[i] = Hn[i];
    svd(A, 3, 3, U, Vt);
    // The middle singular value of R + t n^T is 1, so dividing by it fixes the scale of H. The
    // decomposition overwrites A, hence the copy of Hn.
    const double s2 = A[4];
    for (double &v : Hn) v /= s2;

    double S[9];
    matrix_transpose_product(3, 3, 3, 3, Hn, Hn, S);
    S[0] -= 1.0, S[4] -= 1.0, S[8] -= 1.0;
    // S vanishes when Hn is a pure rotation: without a baseline there is no direction to recover,
    // and ext is left alone.
    if (matrix_norm_inf(S, 3, 3) < 0.001) return 0;

    const double s11 = S[0], s12 = S[1], s13 = S[2], s21 = S[3], s22 = S[4], s23 = S[5], s31 = S[6], s32 = S[7],
                 s33 = S[8];
    const double M11 = s23 * s32 - s22 * s33, M22 = s31 * s13 - s33 * s11, M33 = s21 * s12 - s22 * s11;
    const double r11 = std::sqrt(M11), r22 = std::sqrt(M22), r33 = std::sqrt(M33);
    const double sa = sign_of(s31 * s12 - s11 * s32), sb = sign_of(s31 * s22 - s21 * s32),
                 sc = sign_of(s31 * s23 - s21 * s33);

    int i;
    // Picks the diagonal element of largest magnitude, which keeps the normals away from a zero
    // length. For 0.1, -0.5, 0.3 this is i = 1.
    if (std::fabs(s22) <= std::fabs(s11))
        i = std::fabs(s33) <= std::fabs(s11) ? 0 : 2;
    else
        i = std::fabs(s33) > std::fabs(s22) ? 2 : 1;

    double na[3], nb[3], sii;
    if (i == 0) {
        na[0] = s11, na[1] = s12 + r33, na[2] = s13 + sa * r22;
        nb[0] = s11, nb[1] = s12 - r33, nb[2] = s13 - sa * r22;
        sii = s11;
    } else if (i == 1) {
        na[0] = s12 + r33, na[1] = s22, na[2] = s23 - sb * r11;
        nb[0] = s12 - r33, nb[1] = s22, nb[2] = s23 + sb * r11;
        sii = s22;
    } else {
        na[0] = s13 + sc * r22, na[1] = s23 + r11, na[2] = s33;
        nb[0] = s13 - sc * r22, nb[1] = s23 - r11, nb[2] = s33;
        sii = s33;
    }
    const double la = vector_norm(na), lb = vector_norm(nb);
    for (int k = 0; k < 3; ++k) na[k] /= la, nb[k] /= lb;

    const double tr = s11 + s22 + s33;
    const double nu = 2.0 * std::sqrt(1.0 + tr - M11 - M22 - M33);
    const double rho = std::sqrt(2.0 + tr + nu) * sign_of(sii);
    const double tau = std::sqrt(2.0 + tr - nu);
    double ta[3], tb[3];
    for (int k = 0; k < 3; ++k) {
        ta[k] = (tau / 2.0) * (rho * nb[k] - tau * na[k]);
        tb[k] = (tau / 2.0) * (rho * na[k] - tau * nb[k]);
    }
    double Ra[9], Rb[9], Ia[9], Ib[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const double id = r == c ? 1.0 : 0.0;
            // Hn = R (I + t n^T) with t in photo 1's frame, and nu / 2 is 1 + n^T t. The matrix
            // built here is therefore the inverse of the bracket, and Hn times it leaves the
            // rotation.
            Ia[r * 3 + c] = id - (2.0 / nu) * ta[r] * na[c];
            Ib[r * 3 + c] = id - (2.0 / nu) * tb[r] * nb[c];
        }
    matrix_mult(Hn, Ia, Ra, 3, 3, 3);
    matrix_mult(Hn, Ib, Rb, 3, 3, 3);
    double ua[3], ub[3];
    matrix_product331(Ra, ta, ua);
    matrix_product331(Rb, tb, ub);

    double Rs[4][9], ts[4][3];
    // Each rotation must stay with its own translation, taken with both signs: entries 0 and 1
    // belong to Ra, 2 and 3 to Rb.
    for (int k = 0; k < 9; ++k) Rs[0][k] = Rs[1][k] = Ra[k], Rs[2][k] = Rs[3][k] = Rb[k];
    for (int k = 0; k < 3; ++k) ts[0][k] = ua[k], ts[1][k] = -ua[k], ts[2][k] = ub[k], ts[3][k] = -ub[k];
    return choose_relative_pose(cam1, cam2, Rs, ts, n, obs1, obs2, ext, mask);
}

}  // extern "C"
