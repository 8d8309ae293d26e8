/*
 * Joins pairwise feature matches into tie points that span several photos. For each match,
 * merge_pair looks up both features in the per-photo maps, then creates a point or extends the one
 * already found, and records its id in the maps. Later pairs meet the same map entries, which is
 * how a track grows from photo to photo. get_pair_numx reads the same maps and merged counts to
 * measure how strongly two photos are already linked, while unique_right_matches filters raw
 * matches and touches no shared state.
 */
#include "track_merge.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <unordered_set>
#include <vector>

#include "core/util/mutex_lock.h"

namespace varelto {

// The position comes from pointer distance within ctx->pht. Maps and merged counts are indexed by
// this position, whereas pairs and observations carry photo ids, so the two must not be mixed.
int32_t track_photo_position(vexa_t *ctx, int32_t id)
{
    const pht_t *p = vexa_get_pht(ctx, id);
    return p ? static_cast<int32_t>(p - ctx->pht) : -1;
}

xpt_t track_observation(int32_t feature, int32_t photo_id, double u, double v)
{
    xpt_t x{};
    x.id = feature;
    x.iphoto = photo_id;
    x.u = u;
    x.v = v;
    return x;
}

int32_t track_new_point(vexa_t *ctx, const mpt_t &m)
{
    wpt_t w{};
    w.type = 5;
    w.code = -1;
    // The casts bring a signed colour byte back to 0..255: 200 held as -56 becomes 200 again.
    w.red = static_cast<uint8_t>(m.red);
    w.green = static_cast<uint8_t>(m.green);
    w.blue = static_cast<uint8_t>(m.blue);
    return vexa_insert_wpt(ctx, &w);
}

namespace {

// The map entry of feature `id` (1-based) of a photo, or null outside it.
int32_t *map_entry(vexa_t *ctx, int32_t **maps, int32_t photo, int32_t id)
{
    if (photo < 0 || !maps[photo] || id < 1) return nullptr;
    const pht_t &p = ctx->pht[photo];
    // Each map must have at least this many entries. With nfeat and nf both 400, id 400 gives
    // entry 399 and id 401 gives null.
    const int32_t length = std::max({ctx->featcfg.nfeat, p.nf, 1});
    return id <= length ? &maps[photo][id - 1] : nullptr;
}

bool add_observation(vexa_t *ctx, int32_t point, xpt_t x)
{
    return vexa_add_xpt2wpt(vexa_get_wpt(ctx, point), &x) == 1;
}

}  // namespace

void merge_pair(vexa_t *ctx, int32_t **maps, int32_t *merged, const pair_t *pair, int32_t n, const mpt_t *matches)
{
    if (!ctx || !maps || !merged || !pair || !matches) return;
    const int32_t L = track_photo_position(ctx, pair->left), R = track_photo_position(ctx, pair->right);
    if (L < 0 || R < 0) return;
    for (int32_t k = 0; k < n; ++k) {
        const mpt_t &m = matches[k];
        int32_t *a = map_entry(ctx, maps, L, m.left);
        int32_t *b = map_entry(ctx, maps, R, m.right);
        if (!a || !b) continue;  // a feature id outside the photo's list
        const xpt_t left = track_observation(m.left, pair->left, m.u1, m.v1);
        const xpt_t right = track_observation(m.right, pair->right, m.u2, m.v2);
        // Zero means unmapped. Two unmapped features start a new point; if one is mapped, the
        // other joins its point.
        if (*a == 0 && *b == 0) {
            const int32_t id = track_new_point(ctx, m);
            // Without a new point both entries stay 0, so a later match can still map these
            // features.
            if (id == 0) continue;
            add_observation(ctx, id, left);
            add_observation(ctx, id, right);
            *a = *b = id;
            ++merged[L];
            ++merged[R];
        } else if (*a == 0) {
            add_observation(ctx, *b, left);
            *a = *b;
            ++merged[L];
        } else {
            // This branch also handles two mapped features. The right entry then moves to the left
            // feature's point and merged[R] rises once more, so remapping one feature twice adds
            // 2.
            add_observation(ctx, *a, right);
            *b = *a;
            ++merged[R];
        }
    }
}

int32_t get_pair_numx(vexa_t *ctx, int32_t **maps, const int32_t *merged, const pair_t *pair)
{
    if (!ctx || !maps || !merged || !pair) return 0;
    const int32_t L = track_photo_position(ctx, pair->left), R = track_photo_position(ctx, pair->right);
    // The zero counts give a quick exit before the walk over the left photo's features.
    if (L < 0 || R < 0 || merged[L] == 0 || merged[R] == 0 || !maps[L]) return 0;
    int32_t count = 0;
    for (int32_t i = 0; i < ctx->pht[L].nf; ++i) {
        const int32_t *entry = map_entry(ctx, maps, L, i + 1);
        if (!entry || *entry == 0) continue;
        const wpt_t *w = vexa_get_wpt(ctx, *entry);
        if (!w) continue;
        // Observations store photo ids, hence the comparison with pair->right and not with R.
        for (int32_t j = 0; j < w->nxpt; ++j) count += w->xpt[j].iphoto == pair->right;
    }
    return count;
}

int32_t unique_right_matches(const fpt_t *, const fpt_t *, IndexMatch *matches, int32_t n)
{
    if (!matches || n <= 0) return 0;
    // The first match with a positive score claims its right feature; later
    // positive matches of that feature are removed.
    std::unordered_set<int32_t> claimed;
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i) {
        const IndexMatch m = matches[i];
        if (m.score < 0) continue;
        // A zero score neither claims a feature nor is blocked by a claim. Right features 5, 5, 3,
        // 3, 3 with scores 0.7, 0.9, 0, 0.8, 0.5 keep the first, third and fourth.
        if (m.score > 0 && !claimed.insert(m.right).second) continue;
        // kept never passes i, so packing does not overwrite an entry still to be read.
        matches[kept++] = m;
    }
    return kept;
}

}  // namespace varelto
