// Relative orientation of one working pair with its check points and angle
// statistics, and the parallel stage over the working list.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <vector>

#include "geometry/estimators/two_view.h"
#include "orientation/log/ori_log.h"
#include "orientation/pairwise/dynamic_parallel.h"
#include "orientation/pairwise/pairwise.h"
#include "vexa/geometry.h"

namespace varelto::orientation {

namespace {

// Applies to matches only: with fewer consensus inliers the pair fails, while correspondences from
// tracks skip this test.
constexpr int kMinMatchInliers = 100;
constexpr double kMatchThreshold = 2.0;  // pixels
// The share of correspondences that must support a pose; with 200 of them, 130 are not enough
// because the comparison is strict.
constexpr double kPoseShare = 0.65;
constexpr double kMaxRayCos = 0.999999;
// Used twice: for each point against its own range, and for the whole pair against the lower
// quartile of the ranges.
constexpr double kMinBaseRatio = 0.02;
constexpr int kAngleBins = 121;  // quarter degrees; the last takes everything above
constexpr int kRefinements = 10;

// The largest change of a unit baseline component or an angle.
double pose_change(const exori_t &a, const exori_t &b)
{
    // Both baselines are scaled to unit length, so a change of length alone counts as no change.
    const double len_a = std::sqrt(a.xs * a.xs + a.ys * a.ys + a.zs * a.zs);
    const double len_b = std::sqrt(b.xs * b.xs + b.ys * b.ys + b.zs * b.zs);
    // A zero baseline has no direction, and the negated test also catches NaN. The returned 1.0 is
    // far above the 1e-10 at which the refinement stops, so such a pose never counts as settled.
    if (!(len_a > 0.0) || !(len_b > 0.0))
        return 1.0;
    return std::max({std::fabs(a.xs / len_a - b.xs / len_b), std::fabs(a.ys / len_a - b.ys / len_b),
                     std::fabs(a.zs / len_a - b.zs / len_b), std::fabs(a.phi - b.phi), std::fabs(a.omega - b.omega),
                     std::fabs(a.kapa - b.kapa)});
}

// Keeps the flagged correspondences, in order; their number.
int compact(ori_ro_buffers_t &b, int n)
{
    // Works in place: m never passes i, so no entry is overwritten before it is read. The flags
    // are not moved and still describe the old positions, so they must be refilled before they are
    // used again. Only the first m entries are meaningful afterwards.
    int m = 0;
    for (int i = 0; i < n; ++i)
        if (b.flags[size_t(i)]) {
            b.left[size_t(m)] = b.left[size_t(i)];
            b.right[size_t(m)] = b.right[size_t(i)];
            ++m;
        }
    return m;
}

// The camera without distortion, its principal point at the image centre:
// the frame of positions undistorted once (inner orientation mode 4), so that
// the repeated refinement and the intersections need not undistort again.
cam_param_t ideal_camera(const cam_param_t &cam)
{
    // Whatever is not cleared below, such as the focal lengths and the image size, carries over
    // from the real camera.
    cam_param_t ideal = cam;
    ideal.cx = ideal.cy = 0.0;
    ideal.p1 = ideal.p2 = ideal.k1 = ideal.k2 = ideal.k3 = ideal.k4 = 0.0;
    ideal.type = 0;
    return ideal;
}

// The output must already have room for n entries. The input stays distorted, because the pose
// from the pair's matrix and the extent of the check points still need the original positions.
void undistort_into(const cam_param_t &cam, const std::vector<xpt_t> &in, std::vector<xpt_t> &out, int n)
{
    for (int i = 0; i < n; ++i) {
        out[size_t(i)] = in[size_t(i)];
        inner_orientation(&cam, &in[size_t(i)], &out[size_t(i)], 4);
    }
}

double horizontal_distance(const exori_t &a, const exori_t &b)
{
    return std::hypot(a.xs - b.xs, a.ys - b.ys);
}

}  // namespace

// Returns 1 for a pose from the fundamental matrix, 2 for one from the essential matrix and 0 on
// failure. The steps are correspondences, starting pose, refinement from up to three starts, then
// check points. The refined pose and rms are written to the pair before the check points are
// judged, so a pair that fails there still carries them: go by the result or ncheck. Without a
// context, pair or camera it returns early and leaves the pair untouched.
int pair_relative_orientation(vexa_t *ctx, pair_t *pair, ori_ro_buffers_t *buffers, ori_pair_stats_t *stats)
{
    if (stats)
        stats->median_ang = stats->mean_ang = 0.0, stats->nkept = 0;
    if (!ctx || !pair)
        return 0;
    const pht_t *left = vexa_get_pht(ctx, pair->left);
    const pht_t *right = vexa_get_pht(ctx, pair->right);
    const cam_t *cam_left = left ? vexa_get_cam(ctx, left->icam) : nullptr;
    const cam_t *cam_right = right ? vexa_get_cam(ctx, right->icam) : nullptr;
    if (!cam_left || !cam_right)
        return 0;
    // Used only when the caller passes no buffers; the parallel stage hands in one set per thread
    // so that they are reused from pair to pair.
    ori_ro_buffers_t local;
    ori_ro_buffers_t &b = buffers ? *buffers : local;

    int pose = 0, short_base = 0, ncheck = 0, nfail = 0, n = 0;
    double base_ratio = -1.0, min_ang = 1e300, sum_ang = 0.0;
    int hist[kAngleBins] = {};
    int umin = 0, umax = 0, vmin = 0, vmax = 0;
    bool failed = false;
    exori_t ro{};
    double sample_F[9] = {0};  // the best seven-point sample's model, when the refit replaced it
    bool with_sample = false;

    // Correspondences: the pair's matches cut to a fundamental matrix's
    // inliers, else the shared tracks.
    const bool with_matches = stats && stats->nmatch > 0 && !stats->matches.empty();
    if (with_matches) {
        n = std::min(stats->nmatch, int(stats->matches.size()));
        b.reserve(n);
        for (int i = 0; i < n; ++i) {
            const mpt_t &m = stats->matches[size_t(i)];
            xpt_t &l = b.left[size_t(i)], &r = b.right[size_t(i)];
            // The buffers may hold the previous pair's observations, so each entry is reset before
            // it is filled.
            l = xpt_t{}, r = xpt_t{};
            l.id = m.left, l.iphoto = pair->left, l.u = m.u1, l.v = m.v1;
            r.id = m.right, r.iphoto = pair->right, r.u = m.u2, r.v = m.v2;
        }
        double F[9] = {0};
        const int inliers = geometry::fundamental_consensus(n, b.left.data(), b.right.data(), kMatchThreshold, F,
                                                            b.flags.data(), sample_F);
        // The matrix is stored even when too few inliers follow and the pair fails. The pose step
        // below reads it back from the pair.
        if (inliers > 0) {
            set_pair_matrix(*pair, PairMatrix::fundamental, F);
            // Equal bytes mean that the sample's model was kept as it is, and starting from it
            // again would add nothing.
            with_sample = std::memcmp(F, sample_F, sizeof F) != 0;
        }
        if (inliers < kMinMatchInliers)
            failed = true;
        else
            n = compact(b, n);
    } else {
        // No matrix is fitted on this path: the pose needs one that the pair already holds,
        // otherwise pose stays 0 and the pair fails.
        n = track_correspondences(ctx, *left, pair->right, b);
    }
    // The tolerance is 0.2 % of the longer image side, so 8 pixels for a photo 4000 pixels wide.
    const double tol = 0.002 * std::max(left->width, left->height);

    // Pose from the fundamental matrix, else from the essential matrix.
    if (!failed && n >= 4) {
        double M[9];
        if (pair_matrix_present(*pair, PairMatrix::fundamental)) {
            pair_matrix(*pair, PairMatrix::fundamental, M);
            // The flags still hold the consensus inliers or an earlier pair's values, and
            // compact() later keeps whatever is set here.
            std::fill(b.flags.begin(), b.flags.begin() + n, uint8_t(0));
            if (fund2ext(&cam_left->calib, &cam_right->calib, M, n, b.left.data(), b.right.data(), &ro,
                         b.flags.data()) > kPoseShare * n)
                pose = 1;
        }
        // Tried when the fundamental matrix is absent or its pose had too little support; the
        // flags and the pose of that attempt are discarded first.
        if (!pose && pair_matrix_present(*pair, PairMatrix::essential)) {
            pair_matrix(*pair, PairMatrix::essential, M);
            std::fill(b.flags.begin(), b.flags.begin() + n, uint8_t(0));
            ro = exori_t{};
            if (essential2ext(&cam_left->calib, &cam_right->calib, M, n, b.left.data(), b.right.data(), &ro,
                              b.flags.data()) > kPoseShare * n)
                pose = 2;
        }
    }
    failed = failed || !pose;

    double base = 0.0;
    if (!failed) {
        // From here on only the m correspondences that support the pose are used; n keeps the
        // earlier count for the log.
        const int m = compact(b, n);
        const cam_param_t ideal_left = ideal_camera(cam_left->calib), ideal_right = ideal_camera(cam_right->calib);
        undistort_into(cam_left->calib, b.left, b.left_ideal, m);
        undistort_into(cam_right->calib, b.right, b.right_ideal, m);
        // The refinement stops as soon as the residual falls below its
        // threshold (about a pixel), often after one step: it is repeated
        // until the pose settles. It may also hand the baseline back reversed
        // (its elevation is kept within a quarter turn): the sign of the start,
        // which puts the points in front of both photos, is kept.
        auto refine = [&](exori_t &pose, double &sigma) {
            // Starting at 1 lets the loop run; any other status ends it and is returned. The pose
            // and sigma are updated in place, so sigma belongs to the last round.
            int refined = 1;
            for (int round = 0; round < kRefinements && refined == 1; ++round) {
                const exori_t before = pose;
                refined = relative_orientation(&ideal_left, &ideal_right, &pose, m, b.left_ideal.data(),
                                               b.right_ideal.data(), &sigma);
                // A negative dot product means that the baseline turned by more than a right
                // angle: from (1, 0, 0) to (-0.99, 0.1, 0) gives -0.99, and the result is negated
                // to (0.99, -0.1, 0).
                if (pose.xs * before.xs + pose.ys * before.ys + pose.zs * before.zs < 0.0)
                    pose.xs = -pose.xs, pose.ys = -pose.ys, pose.zs = -pose.zs;
                if (pose_change(before, pose) < 1e-10)
                    break;
            }
            return refined;
        };
        double sigma = 0.0;
        int refined = refine(ro, sigma);
        // On nearly flat ground the refinement has a second minimum close to
        // the true pose, and which one it reaches depends on its start. Two
        // more starts are refined as well and the closest fit wins: the
        // best seven-point sample's model, when the refit on its inliers
        // replaced it, and the eight-point fit over the undistorted positions,
        // which the pair's matrix (fitted to the distorted ones) cannot give.
        auto try_start = [&](exori_t start) {
            double start_sigma = 0.0;
            // A new start wins only with a strictly smaller sigma, so a tie keeps the earlier
            // pose. If nothing has succeeded so far, any successful start is taken, which can
            // rescue a pair whose first refinement failed.
            if (refine(start, start_sigma) == 1 && (refined < 1 || start_sigma < sigma))
                ro = start, sigma = start_sigma, refined = 1;
        };
        exori_t alt{};
        // The sample's model belongs to the distorted positions and goes with the real
        // calibrations, whereas Fi below goes with the ideal ones. No flags are requested, so all
        // starts are refined on the same m points and their sigmas stay comparable.
        if (with_sample && fund2ext(&cam_left->calib, &cam_right->calib, sample_F, m, b.left.data(), b.right.data(),
                                    &alt, nullptr) > kPoseShare * m)
            try_start(alt);
        double Fi[9];
        alt = exori_t{};
        // The linear fit needs at least eight correspondences.
        if (m > 7 && getflsq(m, b.left_ideal.data(), b.right_ideal.data(), nullptr, Fi) &&
            fund2ext(&ideal_left, &ideal_right, Fi, m, b.left_ideal.data(), b.right_ideal.data(), &alt, nullptr) >
                kPoseShare * m)
            try_start(alt);
        if (refined < 1) {
            failed = true;
        } else {
            base = std::sqrt(ro.xs * ro.xs + ro.ys * ro.ys + ro.zs * ro.zs);
            // The scale of a relative pose is free, so the baseline becomes the unit of all ranges
            // below. A zero baseline stays zero and is caught by the short-base test.
            if (base > 0.0)
                ro.xs /= base, ro.ys /= base, ro.zs /= base;
            base = std::sqrt(ro.xs * ro.xs + ro.ys * ro.ys + ro.zs * ro.zs);
            pair->xs = ro.xs, pair->ys = ro.ys, pair->zs = ro.zs;
            pair->phi = ro.phi, pair->omega = ro.omega, pair->kapa = ro.kapa;
            pair->rms = sigma;

            // Check points: intersected within the tolerance, with a baseline
            // of at least 2 % of their range.
            const cam_param_t cams[2] = {ideal_left, ideal_right};
            // The left camera sits at the origin without rotation, so ro places the right one in
            // its frame and r1 is simply the distance of the point from the origin.
            const exori_t exts[2] = {exori_t{}, ro};
            std::vector<double> depths;
            depths.reserve(size_t(m));
            for (int i = 0; i < m; ++i) {
                xpt_t obs[2] = {b.left_ideal[size_t(i)], b.right_ideal[size_t(i)]};
                wpt_t p{};
                double sigma_point = 0.0;
                // The negated comparison also rejects a sigma that is NaN.
                if (!fore_intersection(2, cams, exts, obs, &p, kMaxRayCos, &sigma_point) || !(sigma_point < tol)) {
                    ++nfail;
                    continue;
                }
                const double r1 = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
                const double r2 = std::sqrt((p.x - ro.xs) * (p.x - ro.xs) + (p.y - ro.ys) * (p.y - ro.ys) +
                                            (p.z - ro.zs) * (p.z - ro.zs));
                // A point on a camera centre would make the cosine below divide by zero.
                if (!(r1 > 1e-9 && r2 > 1e-9))
                    continue;
                const double range = 0.5 * (r1 + r2);
                // Recorded before the baseline test, so that far points still weigh in the
                // quartile that judges the whole pair.
                depths.push_back(range);
                // Law of cosines at the point: with a base of 1 and both ranges 5, the cosine is
                // 49 / 50, the angle about 11.48 degrees and the bin 45. The clamp keeps rounding
                // from pushing the value outside the domain of acos.
                const double c = std::clamp((r1 * r1 + r2 * r2 - base * base) / (2.0 * r1 * r2), -1.0, 1.0);
                const double angle = std::acos(c) * 180.0 / M_PI;
                // With a unit baseline this drops points farther than 50 baselines; they count
                // neither as check points nor as failures.
                if (base < kMinBaseRatio * range)
                    continue;
                const int u = int(b.left[size_t(i)].u), v = int(b.left[size_t(i)].v);
                if (ncheck == 0)
                    umin = umax = u, vmin = vmax = v;
                umin = std::min(umin, u), umax = std::max(umax, u);
                vmin = std::min(vmin, v), vmax = std::max(vmax, v);
                if (with_matches) {
                    // The kept matches overwrite the front of the same list, which is possible
                    // because the observations were copied to the buffers beforehand. Only the two
                    // ids are written, so the positions in these entries do not belong to them.
                    mpt_t &kept = stats->matches[size_t(stats->nkept++)];
                    kept.left = b.left[size_t(i)].id;
                    kept.right = b.right[size_t(i)].id;
                }
                ++ncheck;
                min_ang = std::min(min_ang, angle);
                sum_ang += angle;
                ++hist[std::min(int(std::floor(4.0 * angle)), kAngleBins - 1)];
            }

            if (depths.empty()) {
                short_base = 1;
            } else {
                // Takes the lower quartile without a full sort: of 8 ranges, q is 2 and the third
                // smallest is used.
                const size_t q = depths.size() / 4;
                std::nth_element(depths.begin(), depths.begin() + std::ptrdiff_t(q), depths.end());
                const double d25 = depths[q];
                if (d25 > 1e-12)
                    base_ratio = base / d25;
                // A vanishing quartile leaves base_ratio at -1 for the log and still marks the
                // base as short.
                short_base = base < 1e-12 || d25 < 1e-12 || base_ratio < kMinBaseRatio ? 1 : 0;
            }
            failed = short_base || ncheck == 0;
        }
    }

    int disp = 0, overlap = 0, result = 0;
    if (!failed) {
        result = pose;
        // Measures how level the unit baseline is: z = 0 gives 1000, z = 0.5 gives 750 / 1.25 =
        // 600 and a vertical baseline gives 0.
        const double z = ro.zs;
        // Rounded: a level baseline gives 1000 also with a trace of height.
        disp = int(std::lround((1.0 - z * z) * 1000.0 / (1.0 + z * z)));
        // Area of the box around the check points in the left photo, in square pixels; a single
        // point gives 0.
        overlap = (umax - umin) * (vmax - vmin);
        if (stats) {
            stats->mean_ang = sum_ang / ncheck;
            // The median is the middle of the bin where the running count reaches half, rounded
            // up: with 5 points, the third. Bin 45 gives 11.375 degrees, and the last bin gives
            // 30.125 however large the angles in it are.
            const int half = (ncheck + 1) / 2;
            for (int k = 0, run = 0; k < kAngleBins; ++k)
                if ((run += hist[k]) >= half) {
                    stats->median_ang = (k + 0.5) / 4.0;
                    break;
                }
        }
    } else {
        // A pair with a short base may have counted check points, which must not outlive the
        // failure.
        ncheck = 0;
        if (stats)
            stats->median_ang = stats->mean_ang = 0.0, stats->nkept = 0;
    }
    pair->ncheck = ncheck;
    pair->disp = disp;
    pair->overlap = overlap;
    ori_log("[ORI] RO left=%d right=%d nfeat=%d nxpt=%d pose=%d short_base=%d base_ratio=%.4f ncheck=%d nfail=%d "
            "overlap=%d disp=%d gps_d=%.3f min_ang=%.2f mean_ang=%.2f\n",
            pair->left, pair->right, pair->nfeat, n, pose, short_base, base_ratio, ncheck, nfail, overlap, disp,
            horizontal_distance(left->pos, right->pos), ncheck ? min_ang : -1.0, ncheck ? sum_ang / ncheck : -1.0);
    return result;
}

// Orients the list in place; stats is optional and is matched to the list by index. Every pair is
// handled by one thread, which works with its own buffers and counters, so locks are needed only
// for the progress and the final sums.
PairwiseSummary pairwise_relative_orientation(vexa_t *ctx, pair_t *list, int count,
                                              std::vector<ori_pair_stats_t> *stats, int min_track, int cap_hint,
                                              int threads)
{
    PairwiseSummary total;
    if (!ctx || !list || count <= 0)
        return total;
    // Lookups run on several threads: build the indices now.
    vexa_build_pindex(ctx);
    vexa_build_windex(ctx);

    const int team = team_size(count, threads);
    std::vector<ori_ro_buffers_t> buffers;
    buffers.reserve(size_t(team));
    for (int t = 0; t < team; ++t)
        buffers.emplace_back(cap_hint);
    std::vector<PairwiseSummary> counters(static_cast<size_t>(team));
    std::mutex sum_lock;

    auto orient = [&](int t, int i) {
        pair_t &pair = list[i];
        PairwiseSummary &s = counters[size_t(t)];
        // After a cancellation the remaining pairs are still handed out, but each is only counted
        // as skipped and stepped in the progress. A skipped pair keeps its earlier results.
        if (vexa_prog_cancelled(ctx) || pair.ncoin < min_track) {
            ++s.skip;
        } else {
            ++s.tried;
            ori_pair_stats_t *st = stats && i < int(stats->size()) ? &(*stats)[size_t(i)] : nullptr;
            const int result = pair_relative_orientation(ctx, &pair, &buffers[size_t(t)], st);
            if (result) {
                ++s.pose_ok;
                s.tri_killed += pair.ncheck == 0;
            }
            const int c = pair.ncheck;
            // The limits must agree with the labels in log_pairwise_summary: 31 check points fall
            // in bucket 2, and 32 in bucket 3.
            ++s.buckets[c == 0 ? 0 : c < 10 ? 1 : c < 32 ? 2 : c < 100 ? 3 : 4];
            s.max_ncheck = std::max(s.max_ncheck, c);
        }
        std::lock_guard<std::mutex> lock(pairwise_progress_lock());
        vexa_step_prog(ctx, nullptr);
    };
    // Runs once per thread when no pairs are left for it. The threads are joined before
    // for_each_dynamic returns, so the total can then be read without the lock.
    auto merge = [&](int t) {
        const PairwiseSummary &s = counters[size_t(t)];
        std::lock_guard<std::mutex> lock(sum_lock);
        total.skip += s.skip, total.tried += s.tried, total.pose_ok += s.pose_ok;
        total.tri_killed += s.tri_killed;
        total.max_ncheck = std::max(total.max_ncheck, s.max_ncheck);
        for (int k = 0; k < 5; ++k)
            total.buckets[k] += s.buckets[k];
    };
    for_each_dynamic(count, team, orient, merge);
    return total;
}

void log_pairwise_summary(const pair_t *list, int count, const PairwiseSummary &s, int min_track)
{
    ori_log("[ORI] RO summary skip=%d tried=%d pose_ok=%d tri_killed=%d max_ncheck=%d\n", s.skip, s.tried, s.pose_ok,
            s.tri_killed, s.max_ncheck);
    ori_log("[ORI] RO ncheck buckets 0=%d 1-9=%d 10-31=%d 32-99=%d 100+=%d\n", s.buckets[0], s.buckets[1],
            s.buckets[2], s.buckets[3], s.buckets[4]);
    if (!list || count <= 0)
        return;
    std::vector<int> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    // Sorts indices so that the caller's list keeps its order; pairs with equal ncheck stay in
    // list order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return list[a].ncheck > list[b].ncheck; });
    ori_log("[ORI] RO top by ncheck:\n");
    int shown = 0;
    for (int i : order) {
        if (shown >= 20)
            break;
        const pair_t &p = list[i];
        // Pairs below the track limit were skipped by the stage, so their ncheck is not a result
        // of this run; they do not use up one of the 20 places.
        if (p.ncoin < min_track)
            continue;
        ori_log("[ORI]   left=%d right=%d ntrack=%d nfeat=%d ncheck=%d overlap=%d disp=%d\n", p.left, p.right, p.ncoin,
                p.nfeat, p.ncheck, p.overlap, p.disp);
        ++shown;
    }
}

}  // namespace varelto::orientation
