// Seven-parameter similarity (scale, rotation, translation) between two
// coordinate frames from point correspondences: a closed form through a
// linear Cayley estimate of the rotation, iterative least squares from a
// starting value, and random sampling over the closed form.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "similarity_transform.h"
#include "core/util/random15.h"
#include "vexa/geometry.h"
#include "vexamath.h"

namespace {

struct Vec {
    double x, y, z;
};

Vec position(const wpt_t &p) { return {p.x, p.y, p.z}; }
Vec position(const exori_t &e) { return {e.xs, e.ys, e.zs}; }

Vec rotate(const double *R, const Vec &p)
{
    return {R[0] * p.x + R[1] * p.y + R[2] * p.z, R[3] * p.x + R[4] * p.y + R[5] * p.z,
            R[6] * p.x + R[7] * p.y + R[8] * p.z};
}

// Closed form on n correspondences; fixed_scale > 0 holds the scale there.
template <typename Point>
void direct(int n, const Point *src, const Point *dst, double fixed_scale, double *scale, exori_t *T)
{
    // Centring on the two centroids removes the translation, so scale and rotation can be found
    // first. n has to be positive; it is not checked here.
    Vec cs{0, 0, 0}, ct{0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const Vec a = position(src[i]), b = position(dst[i]);
        cs.x += a.x, cs.y += a.y, cs.z += a.z;
        ct.x += b.x, ct.y += b.y, ct.z += b.z;
    }
    cs.x /= n, cs.y /= n, cs.z /= n;
    ct.x /= n, ct.y /= n, ct.z /= n;

    double s = fixed_scale;
    // The ratio of the spreads about the centroids does not depend on the rotation. Targets twice
    // as far apart give sq = 4 sp and s = 2.
    if (!(fixed_scale > 0)) {
        double sp = 0, sq = 0;
        for (int i = 0; i < n; ++i) {
            const Vec a = position(src[i]), b = position(dst[i]);
            sp += (a.x - cs.x) * (a.x - cs.x) + (a.y - cs.y) * (a.y - cs.y) + (a.z - cs.z) * (a.z - cs.z);
            sq += (b.x - ct.x) * (b.x - ct.x) + (b.y - ct.y) * (b.y - ct.y) + (b.z - ct.z) * (b.z - ct.z);
        }
        s = std::sqrt(sq / sp);
    }

    // Cayley parameters (a, b, c) of R = (I - S)^-1 (I + S), from
    // q - s p = S (q + s p) for the centred points.
    double N[6] = {}, U[3] = {}, abc[3] = {};
    // From q = s R p follows (I - S) q = (I + S) s p, which is linear in a, b and c. With m = q +
    // s p and e = q - s p, a point adds one row per coordinate; the first reads e.x = -b m.z - c
    // m.y.
    for (int i = 0; i < n; ++i) {
        const Vec a = position(src[i]), b = position(dst[i]);
        const Vec p{a.x - cs.x, a.y - cs.y, a.z - cs.z}, q{b.x - ct.x, b.y - ct.y, b.z - ct.z};
        const Vec m{q.x + s * p.x, q.y + s * p.y, q.z + s * p.z};
        const Vec e{q.x - s * p.x, q.y - s * p.y, q.z - s * p.z};
        const double r1[3] = {0, -m.z, -m.y}, r2[3] = {-m.z, 0, m.x}, r3[3] = {m.y, m.x, 0};
        nrml(r1, 3, e.x, N, U);
        nrml(r2, 3, e.y, N, U);
        nrml(r3, 3, e.z, N, U);
    }
    solve_lsq(N, U, abc, 3, 3, nullptr);
    // The vector (a, b, c) has length tan(angle / 2), so it grows without bound towards a half
    // turn. A quarter turn about z has c = 1 and gives R[0] = 0, R[1] = -1.
    const double a = abc[0], b = abc[1], c = abc[2];
    double IminusS[9] = {1, c, b, -c, 1, a, -b, -a, 1};
    const double IplusS[9] = {1, -c, -b, c, 1, -a, b, a, 1};
    double R[9];
    matrix_invert(IminusS, 3, nullptr, nullptr);
    matrix_mult(IminusS, IplusS, R, 3, 3, 3);

    double phi, omega, kapa;
    // The caller receives angles, not R, so R is rebuilt from them before the translation is
    // computed and both belong to the same rotation.
    rotation_angles(R, &phi, &omega, &kapa);
    direction_cos(phi, omega, kapa, R);

    Vec t{0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const Vec r = rotate(R, position(src[i])), b = position(dst[i]);
        t.x += b.x - s * r.x, t.y += b.y - s * r.y, t.z += b.z - s * r.z;
    }
    // Fields of T outside these six keep what the caller had in them.
    T->xs = t.x / n, T->ys = t.y / n, T->zs = t.z / n;
    T->phi = phi, T->omega = omega, T->kapa = kapa;
    if (scale)
        *scale = s;
}

double wrap_angle(double a)
{
    constexpr double turn = 2 * std::numbers::pi;
    // Whole turns come off one at a time: 3.5 becomes about -2.783. NaN passes straight through,
    // but an infinite angle would not leave the loop.
    while (a > std::numbers::pi)
        a -= turn;
    while (a < -std::numbers::pi)
        a += turn;
    return a;
}

}  // namespace

namespace varelto::geometry {

uint32_t hash_point_pairs(int n, const wpt_t *src, const wpt_t *dst)
{
    // 64-bit FNV-1a over n and the coordinates' bits, folded to 32 bits.
    uint64_t h = 0xcbf29ce484222325ULL ^ uint64_t(int64_t(n));
    // Mixes in the bits, not the value, so 0.0 and -0.0 lead to different seeds.
    auto add = [&h](double v) {
        uint64_t w;
        std::memcpy(&w, &v, sizeof w);
        h = (h ^ w) * 0x100000001b3ULL;
    };
    // With a null array the hash depends on n alone.
    for (int i = 0; i < n && src && dst; ++i) {
        add(src[i].x), add(src[i].y), add(src[i].z);
        add(dst[i].x), add(dst[i].y), add(dst[i].z);
    }
    return uint32_t(h ^ (h >> 32));
}

// Fits three random pairs at a time, counts the pairs that agree and keeps the best sample's own
// fit, without refining it on the agreeing pairs. With no accepted sample it returns 0, zeroes
// scale and pose and leaves mask alone.
int cal_transform_ransac_seeded(uint32_t seed, int n, const wpt_t *src, const wpt_t *dst, double *scale,
                                exori_t *T, uint8_t *mask)
{
    exori_t best{};
    double best_scale = 0;
    int best_count = 0;
    // Scratch marks, copied to mask when a sample becomes the best. Fewer than three pairs leave
    // this null and skip the search.
    uint8_t *marks = n >= 3 ? static_cast<uint8_t *>(safe_malloc(uint64_t(n))) : nullptr;
    if (marks) {
        // Threshold: the mean spread of the targets about their centroid, over n.
        Vec ct{0, 0, 0};
        for (int i = 0; i < n; ++i)
            ct.x += dst[i].x, ct.y += dst[i].y, ct.z += dst[i].z;
        ct.x /= n, ct.y /= n, ct.z /= n;
        double spread = 0;
        for (int i = 0; i < n; ++i)
            spread += std::hypot(dst[i].x - ct.x, dst[i].y - ct.y, dst[i].z - ct.z);
        // Ten targets at a mean distance of 50 have spread 500 and threshold 500 / 100 = 5. The
        // double product keeps n * n from overflowing int.
        const double threshold = spread / (double(n) * n);

        varelto::Random15 rng(seed);
        // floor(log(1 - 0.99) / log(1 - 0.65^3)) samples.
        const int samples = int(std::floor(std::log(1 - 0.99) / std::log(1 - 0.65 * 0.65 * 0.65)));
        // The quotient is 4.605 / 0.321 = 14.3, so at most 14 samples are tried.
        for (int k = 0; k < samples; ++k) {
            int idx[3];
            for (int j = 0; j < 3; ++j) {
                bool repeated;
                do {
                    // A draw of 16384 with n = 10 gives index 5. Repeats are drawn again, which
                    // can end because n is at least 3 here.
                    idx[j] = std::min(n - 1, int(rng() / 32768.0 * n));
                    repeated = false;
                    for (int m = 0; m < j; ++m)
                        repeated = repeated || idx[m] == idx[j];
                } while (repeated);
            }
            const wpt_t s3[3] = {src[idx[0]], src[idx[1]], src[idx[2]]};
            const wpt_t d3[3] = {dst[idx[0]], dst[idx[1]], dst[idx[2]]};
            double s = 0;
            exori_t t{};
            direct(3, s3, d3, 0.0, &s, &t);

            double R[9];
            direction_cos(t.phi, t.omega, t.kapa, R);
            int count = 0;
            for (int i = 0; i < n; ++i) {
                const Vec r = rotate(R, position(src[i]));
                const double d = std::hypot(s * r.x + t.xs - dst[i].x, s * r.y + t.ys - dst[i].y,
                                            s * r.z + t.zs - dst[i].z);
                // A fit that came out as NaN has NaN distances, which fail this comparison and
                // leave the sample without support.
                marks[i] = d < threshold ? 1 : 0;
                count += marks[i];
            }
            // A pair beyond the three sampled ones has to agree, so n = 3 yields 0. Ties keep the
            // earlier sample.
            if (count > 3 && count > best_count) {
                best_count = count;
                best = t;
                best_scale = s;
                if (mask)
                    std::memcpy(mask, marks, size_t(n));
                // For n = 10 the search ends at 7 agreeing pairs, the first count above 6.5.
                if (count > 0.65 * n)
                    break;
            }
        }
        safe_free(marks);
    }
    if (T) {
        T->xs = best.xs, T->ys = best.ys, T->zs = best.zs;
        T->phi = best.phi, T->omega = best.omega, T->kapa = best.kapa;
    }
    if (scale)
        *scale = best_scale;
    return best_count;
}

}  // namespace varelto::geometry

extern "C" {

int cal_transform_direct(int n, const wpt_t *src, const wpt_t *dst, double *scale, exori_t *T)
{
    direct(n, src, dst, 0.0, scale, T);
    return 1;
}

int cal_transform_ext(int n, const exori_t *src, const exori_t *dst, double *scale, exori_t *T)
{
    direct(n, src, dst, 0.0, scale, T);
    return 1;
}

int cal_transform_ext_noscale(int n, const exori_t *src, const exori_t *dst, exori_t *T)
{
    direct(n, src, dst, 1.0, nullptr, T);
    return 1;
}

// Gauss-Newton starting from *scale and T, which therefore have to be set on entry. The work is
// done on local copies, so a return of 0 leaves both as they were.
int cal_transform(int n, const wpt_t *src, const wpt_t *dst, double *scale, exori_t *T)
{
    if (n < 3 || !src || !dst || !scale || !T)
        return 0;
    // The scale is carried as lambda^2 so that it stays positive.
    double lambda = std::sqrt(*scale);
    double ang[3] = {T->phi, T->omega, T->kapa};
    double t[3] = {T->xs, T->ys, T->zs};
    for (int iteration = 0; iteration < 50; ++iteration) {
        double R[9], dR[3][9];
        direction_cos(ang[0], ang[1], ang[2], R);
        varelto::geometry::rotation_derivatives(ang[0], ang[1], ang[2], dR[0], dR[1], dR[2]);
        const double s = lambda * lambda;
        double N[28] = {}, U[7] = {}, dx[7];
        double vv = 0;
        for (int i = 0; i < n; ++i) {
            const double P[3] = {src[i].x, src[i].y, src[i].z}, Q[3] = {dst[i].x, dst[i].y, dst[i].z};
            double RP[3], dRP[3][3];
            matrix_product331(R, P, RP);
            for (int a = 0; a < 3; ++a)
                matrix_product331(dR[a], P, dRP[a]);
            for (int k = 0; k < 3; ++k) {
                // The columns are three angles, three translations and lambda, the order in which
                // dx is read below. The derivative of lambda^2 RP gives the last one, 2 lambda RP.
                const double row[7] = {s * dRP[0][k], s * dRP[1][k], s * dRP[2][k], k == 0 ? 1.0 : 0.0,
                                       k == 1 ? 1.0 : 0.0,   k == 2 ? 1.0 : 0.0,   2 * lambda * RP[k]};
                const double l = Q[k] - s * RP[k] - t[k];
                nrml(row, 7, l, N, U);
                vv += l * l;
            }
        }
        const double sigma = std::sqrt(vv / n);
        solve_lsq(N, U, dx, 7, 7, nullptr);
        bool finite = std::isfinite(sigma);
        for (double d : dx)
            finite = finite && std::isfinite(d);
        // Has to come before the update, because wrap_angle would not return on an infinite step.
        if (!finite)
            return 0;
        lambda += dx[6];
        for (int a = 0; a < 3; ++a) {
            ang[a] = wrap_angle(ang[a] + dx[a]);
            t[a] += dx[3 + a];
        }
        // sigma belongs to the values before this step, which is already applied when the loop
        // ends. Where noise keeps sigma above the limit, all 50 iterations run and the result is
        // still 1.
        if (sigma < 1e-6)
            break;
    }
    T->xs = t[0], T->ys = t[1], T->zs = t[2];
    T->phi = ang[0], T->omega = ang[1], T->kapa = ang[2];
    *scale = lambda * lambda;
    return 1;
}

int cal_transform_ransac(int n, const wpt_t *src, const wpt_t *dst, double *scale, exori_t *T, uint8_t *mask)
{
    // Seeded from the points: the same input gives the same transform in
    // every run.
    return varelto::geometry::cal_transform_ransac_seeded(varelto::geometry::hash_point_pairs(n, src, dst), n, src,
                                                          dst, scale, T, mask);
}

}  // extern "C"
