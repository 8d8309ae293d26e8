// The sweep that rebuilds the matched tie points from every stored pair.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <numeric>
#include <vector>

#include "core/util/mutex_lock.h"
#include "core/records/tie_point_capacity.h"
#include "core/store/save_generation.h"
#include "track_merge.h"
#include "vexa/features.h"
#include "vexa/runtime.h"

namespace varelto {

namespace {

// Tie points are built by taking pairs from most matches to fewest and joining the features each
// match links. merge_sift_match picks and sorts the pairs, MatchReader prefetches their records
// through merge_sift_match_read, and merge_one applies one pair at a time. PointMaps is the state
// they share: for each photo position and feature it holds the id of the owning point, 0 for none,
// and it must change together with the observations in ctx. Saving comes after the reader has
// closed.
constexpr int32_t kReadSlots = 8;
constexpr int32_t kReadMatches = 2;

// Reader callback: the matches of pair (key - 1), at most its nfeat records
// (the receiving buffer is sized by nfeat).
int32_t merge_sift_match_read(fast_io_t *io, fast_io_slot_t *slot, fast_io_req_t *req)
{
    // Set before the checks, so a rejected request or a failed read leaves an empty slot.
    slot->len = 0;
    if (!req || req->kind != kReadMatches) return 0;
    vexa_t *ctx = io->ctx;
    const int32_t index = req->key - 1;
    if (index < 0 || index >= ctx->npair) return 0;
    match_t *array = nullptr;
    int capacity = 0;
    const int n = std::min(vexa_import_match(ctx, index, &array, &capacity), ctx->pair[index].nfeat);
    int32_t got = 0;
    if (n > 0 && array && fast_io_slot_reserve(slot, static_cast<int32_t>(n * sizeof(mpt_t)))) {
        std::memcpy(slot->data, array, static_cast<size_t>(n) * sizeof(mpt_t));
        slot->len = static_cast<int32_t>(n * sizeof(mpt_t));
        got = n;
    }
    // Released here whether or not the records were copied, since the slot holds its own copy.
    safe_free(array);
    return got;
}

// Owns the point maps of one sweep.
struct PointMaps {
    // The outer index is the photo's position in ctx->pht, not its id. Each map covers the larger
    // of the configured feature limit and the photo's own count.
    explicit PointMaps(vexa_t *ctx) : maps(static_cast<size_t>(ctx->npht))
    {
        for (int32_t i = 0; i < ctx->npht; ++i)
            maps[static_cast<size_t>(i)].assign(
                static_cast<size_t>(std::max({ctx->featcfg.nfeat, ctx->pht[i].nf, 1})), 0);
    }
    // Feature numbers start at 1: a map of 3 entries accepts 1 to 3 and gives null for 0 or 4. The
    // maps are not resized after construction, so merge_one can hold two entries while it writes
    // others.
    int32_t *entry(vexa_t *ctx, int32_t photo, int32_t feature)
    {
        if (photo < 0 || photo >= ctx->npht || feature < 1) return nullptr;
        auto &m = maps[static_cast<size_t>(photo)];
        return static_cast<size_t>(feature) <= m.size() ? &m[static_cast<size_t>(feature - 1)] : nullptr;
    }
    std::vector<std::vector<int32_t>> maps;
};

// Joining two points that see the same photo would give one point two observations there, so
// merge_one refuses such a match.
bool share_photo(const wpt_t *a, const wpt_t *b)
{
    for (int i = 0; i < a->nxpt; ++i)
        for (int j = 0; j < b->nxpt; ++j)
            if (a->xpt[i].iphoto == b->xpt[j].iphoto) return true;
    return false;
}

struct Counters {
    long long merged_components = 0;
    long long conflicting_edges = 0;
};

// A match has four cases: both features owned, only the left, only the right, or neither. If 1:5
// (photo:feature) matches 2:7 and neither is owned, a new point takes both; a later match of 2:7
// with 3:2 finds that point through the map and adds 3:2 to it.
void merge_one(vexa_t *ctx, PointMaps &maps, const pair_t &pair, const mpt_t *matches, int32_t n, Counters &c)
{
    const int32_t L = track_photo_position(ctx, pair.left), R = track_photo_position(ctx, pair.right);
    if (L < 0 || R < 0) return;
    for (int32_t k = 0; k < n; ++k) {
        const mpt_t &mt = matches[k];
        int32_t *a = maps.entry(ctx, L, mt.left);
        int32_t *b = maps.entry(ctx, R, mt.right);
        if (!a || !b) continue;
        xpt_t left = track_observation(mt.left, pair.left, mt.u1, mt.v1);
        xpt_t right = track_observation(mt.right, pair.right, mt.u2, mt.v2);
        // Copied by value because the merge loop below overwrites map entries, *b among them.
        const int32_t m = *a, nn = *b;
        if (m != 0 && nn != 0) {
            if (m == nn) continue;
            wpt_t *wm = vexa_get_wpt(ctx, m);
            wpt_t *wn = vexa_get_wpt(ctx, nn);
            if (!wm || !wn) continue;
            // The points already built stand and this match is dropped. As pairs with more matches
            // come first, their joins win over those of weaker pairs.
            if (share_photo(wm, wn)) {
                ++c.conflicting_edges;
                continue;
            }
            for (int i = 0; i < wn->nxpt; ++i) {
                xpt_t x = wn->xpt[i];
                const int32_t photo = track_photo_position(ctx, x.iphoto);
                if (photo < 0) continue;
                vexa_add_xpt2wpt(wm, &x);
                // Every moved feature is redirected, not just the one in this match. If point 9
                // holds features in photos 3 and 6 and joins point 4, both entries change from 9
                // to 4; one left at 9 would lead later matches to an emptied point.
                if (int32_t *e = maps.entry(ctx, photo, x.id)) *e = m;
            }
            safe_free(wn->xpt);
            wn->xpt = nullptr;
            wn->nxpt = wn->xcap = 0;
            ++c.merged_components;
        } else if (m != 0) {
            // The entry is set only when the observation was added; otherwise it stays 0 and a
            // later match can still place the feature.
            if (vexa_add_xpt2wpt(vexa_get_wpt(ctx, m), &right) == 1) *b = m;
        } else if (nn != 0) {
            if (vexa_add_xpt2wpt(vexa_get_wpt(ctx, nn), &left) == 1) *a = nn;
        } else {
            const int32_t id = track_new_point(ctx, mt);
            if (id == 0) continue;
            wpt_t *pw = vexa_get_wpt(ctx, id);
            vexa_add_xpt2wpt(pw, &left);
            vexa_add_xpt2wpt(pw, &right);
            *a = *b = id;
        }
    }
}

// The progress phase, the match store and the prefetching reader of one
// sweep, closed in reverse order on every path.
struct MatchReader {
    MatchReader(vexa_t *c, int32_t pairs) : ctx(c)
    {
        vexa_begin_prog(ctx, pairs, "Merging matched points...");
        vexa_begin_import_match(ctx);
        fast_io_begin(&io, ctx, kReadSlots, 0, merge_sift_match_read, nullptr);
    }
    ~MatchReader()
    {
        // The read callback imports from the match store, so the reader has to end before the
        // store is closed.
        fast_io_read_clear(&io);
        fast_io_end(&io);
        vexa_end_import_match(ctx);
        vexa_end_prog(ctx);
    }
    MatchReader(const MatchReader &) = delete;
    MatchReader &operator=(const MatchReader &) = delete;
    vexa_t *ctx;
    fast_io_t io{};
};

// pairs holds positions in ctx->pair; null stands for the first n pairs. Positions out of range
// are dropped.
int32_t merge_sift_match(vexa_t *ctx, int32_t n, const int32_t *pairs)
{
    // The tie points and the pair list are one save.
    SaveScope save_scope(ctx);
    std::vector<int32_t> order;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t index = pairs ? pairs[i] : i;
        if (index >= 0 && index < ctx->npair) order.push_back(index);
    }
    long long total = 0;
    for (int32_t index : order) total += std::max(ctx->pair[index].nfeat, 0);
    // Half the matches serves as the estimate of new points: 1000 existing points and 50000
    // matches reserve 26000. The sum is 64-bit and capped before it narrows to int.
    vexa_reserve_wpt(ctx, static_cast<int>(std::min<long long>(ctx->nwpt + total / 2, INT32_MAX)));
    vexa_build_windex(ctx);
    // Stable, so pairs with equal counts keep the caller's order.
    std::stable_sort(order.begin(), order.end(),
                     [ctx](int32_t a, int32_t b) { return ctx->pair[a].nfeat > ctx->pair[b].nfeat; });
    // Relies on the descending order: counts 90, 40 and 12 with nmatch 15 keep the first two
    // pairs.
    const auto first_short = std::find_if(order.begin(), order.end(), [ctx](int32_t i) {
        return ctx->pair[i].nfeat < ctx->featcfg.nmatch;
    });
    order.erase(first_short, order.end());

    Counters counters;
    if (!order.empty()) {
        PointMaps maps(ctx);
        MatchReader reader(ctx, static_cast<int32_t>(order.size()));
        fast_io_t &io = reader.io;
        std::vector<int32_t> keys(order.size());
        for (size_t i = 0; i < order.size(); ++i) keys[i] = order[i] + 1;
        // Requests are queued in the order in which the loop below collects them.
        fast_io_read_add(&io, kReadMatches, static_cast<int32_t>(keys.size()), keys.data());
        std::vector<mpt_t> buffer;
        for (int32_t index : order) {
            const pair_t pair = ctx->pair[index];
            buffer.resize(static_cast<size_t>(std::max(pair.nfeat, 1)));
            const int32_t bytes = fast_io_read_get(&io, index + 1, buffer.data());
            const int32_t got = bytes / static_cast<int32_t>(sizeof(mpt_t));
            merge_one(ctx, maps, pair, buffer.data(), got, counters);
            vexa_step_prog(ctx, nullptr);
            // Cancelling ends only the sweep; what has been merged so far is still saved below.
            if (vexa_prog_cancelled(ctx)) break;
        }
    }
    vexa_clear_ghost_wpt(ctx);
    std::fprintf(stderr, "track merge: merged_components=%lld rejected_conflicting_edges=%lld tracks=%d\n",
                 counters.merged_components, counters.conflicting_edges, ctx->nwpt);
    shrink_tie_points(ctx);
    vexa_update_vis(ctx);
    const int written = vexa_export_wpt(ctx);
    if (ctx->edition == 2) return vexa_export_pair(ctx);
    return written;
}

}  // namespace

}  // namespace varelto

int32_t vexa_merge_sift_match(vexa_t *ctx, int32_t n, int32_t *pairs)
{
    // Exceptions end here as a return of 0. Unwinding still runs the destructors, so the reader
    // and the match store are closed.
    if (!ctx) return 0;
    try {
        return varelto::merge_sift_match(ctx, n, pairs);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexa_merge_sift_match: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vexa_merge_sift_match: unexpected failure\n");
    }
    return 0;
}
