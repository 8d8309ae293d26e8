// The working pair list from the tracks, the pair geometry estimated from the
// tracks, and the pair matches read into the working list.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <vector>

#include "orientation/log/ori_log.h"
#include "orientation/pairwise/dynamic_parallel.h"
#include "orientation/pairwise/pairwise.h"
#include "vexa/geometry.h"
#include "vexa/store.h"

namespace varelto::orientation {

namespace {

// The nine fields of one matrix, in order.
template <class Pair>
auto matrix_fields(Pair &pair, PairMatrix which)
{
    using D = std::conditional_t<std::is_const_v<Pair>, const double *, double *>;
    // The constness of Pair decides the pointer type, so one table of fields serves both the
    // readers and set_pair_matrix, and a const pair cannot be written through it. The default
    // branch stands for the essential matrix, which also guarantees a return on every path.
    switch (which) {
    case PairMatrix::fundamental:
        return std::array<D, 9>{&pair.f1, &pair.f2, &pair.f3, &pair.f4, &pair.f5, &pair.f6, &pair.f7, &pair.f8,
                                &pair.f9};
    case PairMatrix::homography:
        return std::array<D, 9>{&pair.h1, &pair.h2, &pair.h3, &pair.h4, &pair.h5, &pair.h6, &pair.h7, &pair.h8,
                                &pair.h9};
    default:
        return std::array<D, 9>{&pair.e1, &pair.e2, &pair.e3, &pair.e4, &pair.e5, &pair.e6, &pair.e7, &pair.e8,
                                &pair.e9};
    }
}

// Fewest shared tracks for an estimate. It is tested against a photo's nvis, a pair's ncoin and
// finally the number of correspondences actually found, since lookups can drop some.
constexpr int kMinTrackGeometry = 50;

// Bounding-box share of the photo area of the flagged positions; 0 with
// fewer than 40 of them.
double inlier_coverage(const std::vector<xpt_t> &obs, const std::vector<uint8_t> &flags, int n, int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0.0;
    // The extremes start inverted so that the first flagged position replaces all four. With fewer
    // than 40 positions they are never used.
    double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
    int used = 0;
    for (int i = 0; i < n; ++i) {
        if (!flags[size_t(i)])
            continue;
        ++used;
        umin = std::min(umin, obs[size_t(i)].u), umax = std::max(umax, obs[size_t(i)].u);
        vmin = std::min(vmin, obs[size_t(i)].v), vmax = std::max(vmax, obs[size_t(i)].v);
    }
    if (used < 40)
        return 0.0;
    // A box of 2000 x 1500 pixels in a 4000 x 3000 photo gives 0.25.
    return (umax - umin) * (vmax - vmin) / (double(width) * double(height));
}

}  // namespace

// The observations of the left and right photo of every track the left photo
// sees and the right photo shares.
int track_correspondences(vexa_t *ctx, const pht_t &left, int right_id, ori_ro_buffers_t &buffers)
{
    // The result cannot exceed nvis, so growing the buffers once here keeps every write below in
    // range.
    buffers.reserve(left.nvis);
    int n = 0;
    for (int k = 0; k < left.nvis; ++k) {
        wpt_t *w = vexa_get_wpt(ctx, left.vis[k]);
        if (!w)
            continue;
        const xpt_t *l = vexa_get_xpt(w, left.id);
        const xpt_t *r = vexa_get_xpt(w, right_id);
        // A track missing in either photo is skipped without leaving a gap: entry i of left and
        // entry i of right belong to the same track.
        if (!l || !r)
            continue;
        buffers.left[size_t(n)] = *l;
        buffers.right[size_t(n)] = *r;
        ++n;
    }
    return n;
}

// The five vectors keep one common size, cap, so an index valid for one is valid for all. A
// smaller request changes nothing, which lets a thread reuse its buffers from pair to pair.
void ori_ro_buffers_t::reserve(int capacity)
{
    if (capacity <= cap)
        return;
    cap = capacity;
    left.resize(size_t(cap));
    right.resize(size_t(cap));
    left_ideal.resize(size_t(cap));
    right_ideal.resize(size_t(cap));
    flags.resize(size_t(cap));
}

void pair_matrix(const pair_t &pair, PairMatrix which, double *m)
{
    const auto fields = matrix_fields(pair, which);
    for (int i = 0; i < 9; ++i)
        m[i] = *fields[size_t(i)];
}

void set_pair_matrix(pair_t &pair, PairMatrix which, const double *m)
{
    const auto fields = matrix_fields(pair, which);
    for (int i = 0; i < 9; ++i)
        *fields[size_t(i)] = m[i];
}

bool pair_matrix_present(const pair_t &pair, PairMatrix which)
{
    for (const double *f : matrix_fields(pair, which))
        if (std::fabs(*f) > 1e-12)
            return true;
    return false;
}

ProjectPairIndex::ProjectPairIndex(const vexa_t *ctx) : ctx_(ctx)
{
    // Without a context or a pair array the index is empty, and both lookups then return null.
    const int n = ctx && ctx->pair ? ctx->npair : 0;
    order_.resize(size_t(std::max(n, 0)));
    std::iota(order_.begin(), order_.end(), 0);
    // Usually sorted already; a stable sort keeps the first of duplicates first.
    std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
        const pair_t &x = ctx->pair[a], &y = ctx->pair[b];
        return x.left != y.left ? x.left < y.left : x.right < y.right;
    });
}

const pair_t *ProjectPairIndex::find(int left, int right) const
{
    // The searched value 0 is a dummy; the comparison takes the wanted ids from the capture. The
    // search yields the first position not below (left, right), so equality still has to be tested
    // afterwards.
    auto it = std::lower_bound(order_.begin(), order_.end(), 0, [&](int pos, int) {
        const pair_t &p = ctx_->pair[pos];
        return p.left != left ? p.left < left : p.right < right;
    });
    if (it == order_.end())
        return nullptr;
    const pair_t &p = ctx_->pair[*it];
    return p.left == left && p.right == right ? &p : nullptr;
}

// The pair found may name the photos the other way round, so a caller using its direction must
// look at left and right.
const pair_t *ProjectPairIndex::find_either(int a, int b) const
{
    const pair_t *p = find(a, b);
    return p ? p : find(b, a);
}

int build_track_pairs(vexa_t *ctx, std::vector<pair_t> &list)
{
    list.clear();
    if (!ctx)
        return 0;
    // A track with n observations links n(n-1)/2 pairs, so 4 observations give 6. The sum is kept
    // in 64 bits to be compared with INT_MAX before any memory is reserved; it is an upper bound,
    // as two observations in one photo add no key.
    int64_t total = 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        const int64_t n = ctx->wpt[i].nxpt;
        if (n >= 2)
            total += n * (n - 1) / 2;
    }
    if (total <= 0 || total > INT_MAX)
        return 0;

    // One key (smaller id, larger id) per two observations of a track.
    std::vector<uint64_t> keys;
    keys.reserve(size_t(total));
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        if (w.nxpt < 2)
            continue;
        for (int a = 0; a < w.nxpt; ++a)
            for (int b = a + 1; b < w.nxpt; ++b) {
                const int p = w.xpt[a].iphoto, q = w.xpt[b].iphoto;
                if (p == q)
                    continue;
                // With the smaller id in the upper half, plain integer order is order by left,
                // then right. Ids 7 and 3 give 3 << 32 | 7 whichever comes first in the track.
                const uint32_t lo = uint32_t(std::min(p, q)), hi = uint32_t(std::max(p, q));
                keys.push_back(uint64_t(lo) << 32 | hi);
            }
    }
    std::sort(keys.begin(), keys.end());

    const ProjectPairIndex project(ctx);
    // Equal keys are now neighbours, and the length of a run becomes ncoin. Keys (1,2), (1,2),
    // (1,3) give two entries with ncoin 2 and 1. The list comes out sorted, which
    // read_working_pair_matches relies on for its binary search.
    for (size_t i = 0; i < keys.size();) {
        size_t j = i;
        while (j < keys.size() && keys[j] == keys[i])
            ++j;
        pair_t entry{};
        const int left = int(keys[i] >> 32), right = int(keys[i] & 0xffffffffu);
        // Only a project pair that already has the smaller id on the left is adopted, because its
        // matrices depend on the order of the photos. Otherwise the entry stays zeroed apart from
        // the fields set below.
        if (const pair_t *p = project.find(left, right))
            entry = *p;
        entry.left = left;
        entry.right = right;
        entry.ncoin = int(j - i);
        entry.ncheck = entry.disp = entry.overlap = 0;
        list.push_back(entry);
        i = j;
    }
    return int(list.size());
}

int estimate_track_pair_geometry(vexa_t *ctx, pair_t *list, int count)
{
    if (!ctx || !list || count <= 0)
        return 0;
    // A pair cannot share 50 tracks unless a photo sees that many, so this avoids building the
    // indices for nothing.
    bool seen = false;
    for (int i = 0; i < ctx->npht && !seen; ++i)
        seen = ctx->pht[i].nvis >= kMinTrackGeometry;
    if (!seen)
        return 0;

    // Lookups below run on several threads: build the indices now.
    vexa_build_pindex(ctx);
    vexa_build_windex(ctx);

    std::vector<int> eligible;
    for (int i = 0; i < count; ++i)
        if (list[i].ncoin >= kMinTrackGeometry && vexa_get_pht(ctx, list[i].left) && vexa_get_pht(ctx, list[i].right))
            eligible.push_back(i);
    // The strongest pairs come first in the greedy choice below; equal counts keep their list
    // order, so the selection is repeatable.
    std::stable_sort(eligible.begin(), eligible.end(), [&](int a, int b) { return list[a].ncoin > list[b].ncoin; });

    // A few pairs per photo: first those that connect a photo with fewer than
    // two pairs, then the rest, up to eight pairs per photo.
    const size_t limit = std::min(eligible.size(), size_t(4) * size_t(std::max(ctx->npht, 0)));
    // Indexed directly by photo id, hence sized by the highest id and not by the number of photos.
    std::vector<int> degree(static_cast<size_t>(std::max(ctx->last_pht, 0)) + 1, 0);
    std::vector<uint8_t> taken(eligible.size(), 0);
    std::vector<int> selected;
    auto deg = [&](int id) -> int & { return degree[size_t(id)]; };
    for (int pass = 0; pass < 2; ++pass)
        for (size_t k = 0; k < eligible.size() && selected.size() < limit; ++k) {
            if (taken[k])
                continue;
            const pair_t &p = list[eligible[k]];
            const int dl = deg(p.left), dr = deg(p.right);
            // The first pass passes over a pair only if both photos already have two: degrees 5
            // and 1 are accepted, 2 and 2 wait for the second pass. Eight pairs per photo with two
            // photos per pair is also where the limit of four times the photo count comes from.
            if (dl >= 8 || dr >= 8 || (pass == 0 && dl >= 2 && dr >= 2))
                continue;
            taken[k] = 1;
            ++deg(p.left), ++deg(p.right);
            selected.push_back(eligible[k]);
        }

    const int nsel = int(selected.size());
    const int threads = team_size(nsel, 0);
    // One slot per thread, indexed by t below, so neither buffers nor counters need a lock.
    std::vector<ori_ro_buffers_t> buffers(static_cast<size_t>(threads));
    std::vector<std::vector<uint8_t>> hmasks(static_cast<size_t>(threads));
    std::vector<int> nfund(static_cast<size_t>(threads), 0), nhomo(static_cast<size_t>(threads), 0);
    vexa_begin_prog(ctx, nsel, "Estimating track pair geometry...");
    for_each_dynamic(nsel, threads, [&](int t, int k) {
        // A list position is selected at most once, so no two threads write the same pair.
        pair_t &pair = list[selected[size_t(k)]];
        // Pairs that already have a fundamental matrix were still selected and counted in the
        // degrees; they are only passed over here.
        if (!vexa_prog_cancelled(ctx) && !pair_matrix_present(pair, PairMatrix::fundamental)) {
            const pht_t *left = vexa_get_pht(ctx, pair.left);
            const pht_t *right = vexa_get_pht(ctx, pair.right);
            ori_ro_buffers_t &b = buffers[size_t(t)];
            const int n = track_correspondences(ctx, *left, pair.right, b);
            if (n >= kMinTrackGeometry) {
                // The tolerance is 0.002 of the mean of width and height of the left photo: 6000 x
                // 4000 gives 10 pixels.
                const double thr = (left->width + left->height) * 0.002 / 2.0;
                // At least 65 percent of the correspondences and never fewer than 40: n = 50 needs
                // 40, n = 101 needs 66.
                const int need = std::max(40, int(std::ceil(0.65 * n)));
                double F[9] = {0}, H[9] = {0};
                std::vector<uint8_t> &hmask = hmasks[size_t(t)];
                hmask.resize(std::max(hmask.size(), size_t(n)));
                const int nf = getfnpt(n, b.left.data(), b.right.data(), 0.65, thr, F, b.flags.data());
                const double cov_left = inlier_coverage(b.left, b.flags, n, left->width, left->height);
                const double cov_right = inlier_coverage(b.right, b.flags, n, right->width, right->height);
                const int nh = gethnpt(n, b.left.data(), b.right.data(), 0.65, thr, H, hmask.data());
                // The two matrices are accepted independently, so a pair may get a homography
                // alone. The fundamental matrix must also have inliers spread over 8 percent of
                // both photos, because a small cluster determines it poorly.
                if (nh >= need) {
                    set_pair_matrix(pair, PairMatrix::homography, H);
                    ++nhomo[size_t(t)];
                }
                if (nf >= need && cov_left >= 0.08 && cov_right >= 0.08) {
                    set_pair_matrix(pair, PairMatrix::fundamental, F);
                    ++nfund[size_t(t)];
                }
            }
        }
        // The progress is shared by the threads, so steps are serialised. Skipped and cancelled
        // pairs step too, which brings the count to nsel.
        std::lock_guard<std::mutex> lock(pairwise_progress_lock());
        vexa_step_prog(ctx, nullptr);
    });
    vexa_end_prog(ctx);

    const int fund = std::accumulate(nfund.begin(), nfund.end(), 0);
    const int homo = std::accumulate(nhomo.begin(), nhomo.end(), 0);
    ori_log("[ORI] track geometry: pairs=%d eligible=%d selected=%d estimated_fund=%d estimated_homo=%d\n", count,
            int(eligible.size()), nsel, fund, homo);
    return fund;
}

int read_working_pair_matches(vexa_t *ctx, const pair_t *list, int count, std::vector<ori_pair_stats_t> &stats)
{
    // Sized before any return, so that entry i of the statistics matches entry i of the list even
    // when no match can be read.
    stats.clear();
    stats.resize(size_t(std::max(count, 0)));
    if (!ctx)
        return 0;
    int maxnx = 0;
    for (int i = 0; i < ctx->npht; ++i)
        maxnx = std::max(maxnx, ctx->pht[i].nvis);
    // Opening the store is the last condition, so it is opened only when there is something to
    // read, and each path past this point reaches the closing call.
    if (!list || count <= 0 || ctx->npair <= 0 || !vexa_begin_import_match(ctx))
        return maxnx;
    auto key_less = [](const pair_t &p, int left, int right) {
        return p.left != left ? p.left < left : p.right < right;
    };
    match_t *buffer = nullptr;
    int capacity = 0;
    for (int pos = 0; pos < ctx->npair; ++pos) {
        const pair_t &project = ctx->pair[pos];
        // Working entries have the smaller id on the left, so the project pair is looked up in
        // that order and its matches are turned below if needed.
        const bool turned = project.left > project.right;
        const int left = turned ? project.right : project.left, right = turned ? project.left : project.right;
        const pair_t *entry = std::lower_bound(list, list + count, 0, [&](const pair_t &p, int) {
            return key_less(p, left, right);
        });
        // A project pair whose photos share no track has no working entry; its matches are not
        // read.
        if (entry == list + count || entry->left != left || entry->right != right)
            continue;
        // The buffer and its capacity are handed over by address and reused for the next pair; the
        // matches are copied out, and the buffer is released once after the loop.
        const int n = vexa_import_match(ctx, pos, &buffer, &capacity);
        ori_pair_stats_t &s = stats[size_t(entry - list)];
        s.matches.assign(buffer, buffer + std::max(n, 0));
        if (turned)
            for (mpt_t &m : s.matches) {
                std::swap(m.left, m.right);
                std::swap(m.u1, m.u2);
                std::swap(m.v1, m.v2);
            }
        s.nmatch = int(s.matches.size());
        maxnx = std::max(maxnx, s.nmatch);
    }
    safe_free(buffer);
    vexa_end_import_match(ctx);
    return maxnx;
}

}  // namespace varelto::orientation
