// The choice of a seed pair: its score, the check against a third photo and
// the passes over the working list.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "orientation/log/ori_log.h"
#include "orientation/resection/single_orientation.h"
#include "orientation/seeds/seeds.h"
#include "vexa/geometry.h"

namespace varelto::orientation {

namespace {

constexpr int kStrongChecks = 100;
// Cosine of 5 degrees. The cosine falls as the angle grows, so an upper bound on it is a lower
// bound on the angle between rays.
constexpr double kMaxCos5Deg = 0.996194698;
constexpr int kThirdCandidates = 5;
constexpr int kListed = 32;

bool oriented(vexa_t *ctx, int id)
{
    const pht_t *p = vexa_get_pht(ctx, id);
    return p && p->scale > 0;
}

bool both_with_pos(vexa_t *ctx, const pair_t &pair)
{
    const pht_t *l = vexa_get_pht(ctx, pair.left), *r = vexa_get_pht(ctx, pair.right);
    return l && r && is_valid_pos(&l->pos) && is_valid_pos(&r->pos);
}

// Rises linearly to 1 at 5 degrees and falls slowly beyond: 1 gives 0.25, 3 gives 0.625, 5 gives 1
// and 20 gives 0.5. It is meant for 1 degree and above, which seed_pair_score ensures.
double angle_factor(double median_ang)
{
    return median_ang <= 5.0 ? 0.25 + 0.75 * (median_ang - 1.0) / 4.0 : 1.0 / (1.0 + (median_ang - 5.0) / 15.0);
}

// A third photo's check: its resection from the points the pair intersects.
struct ThirdView {
    int id = 0, shared = 0, kept = 0, inliers = 0, cells = 0;
    double ratio = 0.0, coverage = 0.0, rms = 0.0, score = -1.0;
    bool passed = false;
};

// Intersects the tracks common to the three photos in the pair's model frame, then resects the
// third photo from those points by RANSAC and refits it on the inliers. Points and poses are local
// copies, so a rejected pair leaves no trace in the reconstruction. An early return keeps passed
// false and the figures gathered so far, which the caller logs.
ThirdView check_third(vexa_t *ctx, const pair_t &pair, const pht_t &left, const cam_param_t &cam_left,
                      const cam_param_t &cam_right, int id, int shared)
{
    ThirdView v;
    v.id = id, v.shared = shared;
    const pht_t *third = vexa_get_pht(ctx, id);
    const cam_t *cam = third ? vexa_get_cam(ctx, third->icam) : nullptr;
    if (!cam)
        return v;
    // Tolerance in pixels, 0.2 percent of the longer side: 12 for a side of 6000.
    const double tol3 = 0.002 * std::max(third->width, third->height);
    const cam_param_t cams[2] = {cam_left, cam_right};
    exori_t exts[2] = {exori_t{}, exori_t{}};
    exts[1].xs = pair.xs, exts[1].ys = pair.ys, exts[1].zs = pair.zs;
    exts[1].phi = pair.phi, exts[1].omega = pair.omega, exts[1].kapa = pair.kapa;
    std::vector<xpt_t> obs;
    std::vector<wpt_t> pts;
    for (int k = 0; k < left.nvis; ++k) {
        const wpt_t *w = vexa_get_wpt(ctx, left.vis[k]);
        if (!w)
            continue;
        const xpt_t *l = vexa_get_xpt(const_cast<wpt_t *>(w), pair.left);
        const xpt_t *r = vexa_get_xpt(const_cast<wpt_t *>(w), pair.right);
        const xpt_t *t = vexa_get_xpt(const_cast<wpt_t *>(w), id);
        if (!l || !r || !t)
            continue;
        xpt_t rays[2] = {*l, *r};
        wpt_t p{};
        double sigma = 0.0;
        // Written as a negation so that a NaN sigma drops the point too.
        if (!fore_intersection(2, cams, exts, rays, &p, kMaxCos5Deg, &sigma) || !(sigma < tol3))
            continue;
        p.id = w->id;
        pts.push_back(p);
        obs.push_back(*t);
    }
    v.kept = int(pts.size());
    if (v.kept <= 9)
        return v;
    exori_t ext{};
    std::vector<uint8_t> mask(static_cast<size_t>(v.kept), 0);
    // The pair's frame has its own origin and scale, where a POS position would mean nothing;
    // hence the null and the zeros.
    v.inliers = absolute_orientation_ransac_pos(&cam->calib, &ext, v.kept, obs.data(), pts.data(), tol3, mask.data(),
                                                nullptr, 0.0, 0.0, 0.0);
    // Marks left by a failed RANSAC must not count in the grid below.
    if (v.inliers <= 0)
        std::fill(mask.begin(), mask.end(), uint8_t(0)), v.inliers = 0;
    v.cells = grid_coverage_4x4(obs.data(), mask.data(), v.kept, third->width, third->height, &v.coverage);
    v.ratio = double(v.inliers) / v.kept;
    // At least 48 inliers and half the points are needed: 50 of 90 passes, 50 of 110 does not.
    // They must also spread, by bounding box or by occupied cells.
    if (v.inliers < 48 || v.ratio < 0.5 || !(v.coverage >= 0.05 || v.cells > 3))
        return v;
    std::vector<xpt_t> obs_in;
    std::vector<wpt_t> pts_in;
    for (int i = 0; i < v.kept; ++i)
        if (mask[size_t(i)])
            obs_in.push_back(obs[size_t(i)]), pts_in.push_back(pts[size_t(i)]);
    double rms = 0.0;
    if (int(obs_in.size()) <= 9 ||
        !absolute_orientation(&cam->calib, &ext, int(obs_in.size()), obs_in.data(), pts_in.data(), &rms) ||
        !std::isfinite(rms))
        return v;
    v.rms = rms;
    v.passed = true;
    // For example, coverage 0.25, 80 inliers of 100 and rms 1 give 0.5 * 80 * 0.8 / 2 = 16. The
    // floor of 0.01 keeps the root at 0.1 or more.
    v.score = std::sqrt(std::max(v.coverage, 0.01)) * v.inliers * v.ratio / (rms * rms + 1.0);
    return v;
}

}  // namespace

// The result is indexed by photo id, hence the extra entry; ids outside the range are skipped and
// a null list gives zeros.
std::vector<int> count_strong_pairs(const vexa_t *ctx, const pair_t *list, int count)
{
    std::vector<int> strong(static_cast<size_t>(ctx ? std::max(ctx->last_pht, 0) : 0) + 1, 0);
    for (int i = 0; list && i < count; ++i) {
        const pair_t &p = list[i];
        if (p.ncheck < kStrongChecks)
            continue;
        for (int id : {p.left, p.right})
            if (id >= 0 && id < int(strong.size()))
                ++strong[size_t(id)];
    }
    return strong;
}

// Returns -1 for a pair that misses a gate, otherwise a product of factors in which a single poor
// one pulls the whole score down.
double seed_pair_score(vexa_t *ctx, const pair_t &pair, const ori_pair_stats_t *stats, const std::vector<int> *strong)
{
    const pht_t *left = ctx ? vexa_get_pht(ctx, pair.left) : nullptr;
    const pht_t *right = ctx ? vexa_get_pht(ctx, pair.right) : nullptr;
    if (!left || !right || left->width <= 0 || left->height <= 0)
        return -1.0;
    // The median test is negated so that a NaN fails; it also keeps angle_factor at 1 degree or
    // more.
    if (pair.nfeat < 100 || !stats || stats->nmatch < 100 || stats->nkept < 100 || !(stats->median_ang >= 1.0))
        return -1.0;
    if (pair.ncheck < kStrongChecks || pair.ncoin < 1 || double(pair.ncheck) / pair.ncoin < 0.25)
        return -1.0;
    const double ov = double(pair.overlap) / (double(left->width) * double(left->height));
    if (!(ov >= 0.05))
        return -1.0;
    auto strong_of = [&](int id) {
        // A missing count stands as 1, so without the table every pair gets the same factor, about
        // 1.14.
        return strong && id >= 0 && id < int(strong->size()) ? (*strong)[size_t(id)] : 1;
    };
    const double ratio = double(pair.ncheck) / pair.ncoin;
    // With ov 0.64, 200 checks of 400, median 5 degrees, disp 200, rms 1 and a lower strong count
    // of 1, this is 0.8 * 200 * 0.5 / 2 * 1.14, about 45.5. The smaller strong count decides, so a
    // well-connected photo cannot hide a poorly connected partner.
    return std::sqrt(std::min(1.0, ov)) * pair.ncheck * ratio * angle_factor(stats->median_ang) *
           (0.7 + 0.3 * std::min(1.0, pair.disp / 200.0)) / (pair.rms * pair.rms + 1.0) *
           (1.0 + 0.2 * std::log(std::min(strong_of(pair.left), strong_of(pair.right)) + 1.0));
}

// Tests the pair by whether a third photo fits the points it intersects; the best such score is
// returned, or -1 if none passes. check is reset first, so it holds defaults after a refusal.
double validate_seed_triplet(vexa_t *ctx, const pair_t &pair, seed_check_t *check)
{
    if (check)
        *check = seed_check_t{};
    const pht_t *left = ctx ? vexa_get_pht(ctx, pair.left) : nullptr;
    const pht_t *right = ctx ? vexa_get_pht(ctx, pair.right) : nullptr;
    const cam_t *cam_left = left ? vexa_get_cam(ctx, left->icam) : nullptr;
    const cam_t *cam_right = right ? vexa_get_cam(ctx, right->icam) : nullptr;
    if (!cam_left || !cam_right || pair.ncheck < kStrongChecks)
        return -1.0;

    // Photos that observe the pair's shared tracks and are matched with one
    // of its photos.
    std::vector<int> shared(static_cast<size_t>(std::max(ctx->last_pht, 0)) + 1, 0);
    for (int k = 0; k < left->nvis; ++k) {
        wpt_t *w = vexa_get_wpt(ctx, left->vis[k]);
        if (!w || !vexa_get_xpt(w, pair.right))
            continue;
        for (int j = 0; j < w->nxpt; ++j) {
            const int id = w->xpt[j].iphoto;
            if (id != pair.left && id != pair.right && id >= 1 && id < int(shared.size()))
                ++shared[size_t(id)];
        }
    }
    const ProjectPairIndex project(ctx);
    // Shared tracks alone do not qualify a photo; it also needs a direct pair with at least 50
    // features and a fundamental or essential matrix.
    auto matched = [&](int a, int b) {
        const pair_t *p = project.find_either(a, b);
        return p && p->nfeat >= 50 &&
               (pair_matrix_present(*p, PairMatrix::fundamental) || pair_matrix_present(*p, PairMatrix::essential));
    };
    std::vector<std::pair<int, int>> candidates;  // (shared, id)
    for (int id = 1; id < int(shared.size()); ++id)
        if (shared[size_t(id)] > 0 && (matched(id, pair.left) || matched(id, pair.right)))
            candidates.emplace_back(shared[size_t(id)], id);
    // Most shared tracks first; the id breaks ties, so the choice of five is the same on each run.
    std::sort(candidates.begin(), candidates.end(),
              [](const auto &a, const auto &b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    if (candidates.size() > size_t(kThirdCandidates))
        candidates.resize(size_t(kThirdCandidates));

    ThirdView best;
    int aligned = 0;
    for (const auto &[count, id] : candidates) {
        // check_third needs 10 points and cannot keep more than are shared.
        if (count < 10)
            continue;
        const ThirdView v = check_third(ctx, pair, *left, cam_left->calib, cam_right->calib, id, count);
        if (v.kept <= 9)
            continue;
        bool is_best = false;
        if (v.passed) {
            ++aligned;
            is_best = best.score < 0.0 || v.score > best.score || (v.score == best.score && v.inliers > best.inliers);
            if (is_best)
                best = v;
        }
        ori_log("[ORI] seed validate left=%d right=%d third=%d shared=%d p3p=%d/%d ratio=%.3f coverage=%.3f "
                "cells=%d rms=%.4f %s\n",
                pair.left, pair.right, id, v.shared, v.inliers, v.kept, v.ratio, v.coverage, v.cells, v.rms,
                is_best ? "pass" : "fail");
    }
    if (!best.passed)
        return -1.0;
    if (check) {
        check->third = best.id, check->n_aligned = aligned, check->shared = best.kept;
        check->inliers = best.inliers, check->cells = best.cells, check->ratio = best.ratio;
        check->coverage = best.coverage, check->rms = best.rms;
    }
    return best.score;
}

// Returns a position in list or -1. used is also an output: pairs touching an oriented photo are
// marked there for good, while the chosen pair is left unmarked.
int select_seed(vexa_t *ctx, const pair_t *list, int count, std::vector<uint8_t> &used,
                const std::vector<ori_pair_stats_t> *stats, const std::vector<int> *strong)
{
    if (!ctx || !list || count <= 0)
        return -1;
    if (int(used.size()) < count)
        used.resize(size_t(count), 0);

    // One pass: the best pair at the gate and the 32 best scores.
    struct Pass {
        int best = -1, candidates = 0;
        std::vector<std::pair<double, int>> listed;  // (score, position)
    };
    auto pass = [&](double gate, bool need_pos) {
        Pass p;
        double best_score = -1.0;
        for (int i = 0; i < count; ++i) {
            if (used[size_t(i)])
                continue;
            const pair_t &pair = list[i];
            if (oriented(ctx, pair.left) || oriented(ctx, pair.right)) {
                used[size_t(i)] = 1;
                continue;
            }
            if (need_pos && !both_with_pos(ctx, pair))
                continue;
            const ori_pair_stats_t *st = stats && i < int(stats->size()) ? &(*stats)[size_t(i)] : nullptr;
            if (!st || st->median_ang < gate)
                continue;
            const double score = seed_pair_score(ctx, pair, st, strong);
            if (score < 0.0)
                continue;
            ++p.candidates;
            if (score > best_score)
                best_score = score, p.best = i;
            p.listed.emplace_back(score, i);
        }
        std::stable_sort(p.listed.begin(), p.listed.end(),
                         [](const auto &a, const auto &b) { return a.first > b.first; });
        if (p.listed.size() > size_t(kListed))
            p.listed.resize(size_t(kListed));
        return p;
    };

    // A later island: the best pair with POS on both photos.
    if (ctx->norient > 0)
        return ctx->poscfg.usepos ? pass(1.0, true).best : -1;

    int first_best = -1;
    // A gate is a lower bound, so each relaxed pass sees the wider pairs again. The first gate
    // with a validated pair wins, even if a lower one held a better score.
    const double gates[3] = {16.0, 8.0, 4.0};
    for (int g = 0; g < 3; ++g) {
        const Pass p = pass(gates[g], false);
        if (g == 0)
            first_best = p.best;
        ori_log("[ORI] seed angle gate: min=%.1f candidates=%d best=%d\n", gates[g], p.candidates, p.best);
        int chosen = -1;
        double chosen_score = -1.0;
        seed_check_t chosen_check;
        for (const auto &[score, pos] : p.listed) {
            seed_check_t check;
            if (validate_seed_triplet(ctx, list[pos], &check) < 0.0)
                continue;
            // Up to three further aligned photos add 15 percent each, and a lower inlier ratio
            // takes a little off: score 40 with n_aligned 3 and ratio 0.8 gives 1.3 * 40 * 0.95 =
            // 49.4. This can change the listed order, so the loop validates every entry instead of
            // stopping at the first success.
            const double adjusted =
                (1.0 + 0.15 * std::min(check.n_aligned - 1, 3)) * score * (0.25 * check.ratio + 0.75);
            if (adjusted > chosen_score)
                chosen = pos, chosen_score = adjusted, chosen_check = check;
        }
        if (chosen >= 0) {
            const seed_check_t &c = chosen_check;
            ori_log("[ORI] seed triplet selected min_angle=%.1f left=%d right=%d n_aligned=%d third=%d inlier=%d/%d "
                    "ratio=%.3f coverage=%.3f cells=%d rms=%.4f\n",
                    gates[g], list[chosen].left, list[chosen].right, c.n_aligned, c.third, c.inliers, c.shared,
                    c.ratio, c.coverage, c.cells, c.rms);
            return chosen;
        }
        if (g < 2)
            ori_log("[ORI] no stable seed at %.1f deg; relaxing angle gate\n", gates[g]);
    }
    if (first_best >= 0)
        ori_log("[ORI] seed triplet validation failed after relaxation; using 16-degree pair-only fallback\n");
    // Best pair of the 16-degree pass without a third photo's support; -1 when that pass had none,
    // even if the lower gates had candidates.
    return first_best;
}

}  // namespace varelto::orientation
