// Tie points with their observations, the tie-point index, the photos'
// visibility lists, control-point definitions and scale bars.

#include "vexa/records.h"

#include "core/util/mutex_lock.h"
#include "record_array.h"
#include "tie_point_capacity.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using varelto::grow_twice_plus_one;
using varelto::resize_records;

// Order is kept and the block is not shrunk. Whatever the erased record owns must be released
// beforehand, since its pointers are overwritten here.
template <class T>
void erase_at(T *array, int &count, int pos)
{
    std::memmove(&array[pos], &array[pos + 1], sizeof(T) * (count - pos - 1));
    --count;
}

// Takes one point id out of the visibility lists of the photos it is seen in.
void drop_from_vis(vexa_t *ctx, const wpt_t &w)
{
    for (int j = 0; j < w.nxpt; ++j) {
        pht_t *pht = vexa_get_pht(ctx, w.xpt[j].iphoto);
        if (!pht) continue;
        for (int k = 0; k < pht->nvis; ++k) {
            if (pht->vis[k] != w.id) continue;
            // One entry goes per observation. A point with two observations in one photo, which
            // bulk adding permits, has two entries after vexa_update_vis, and the outer loop comes
            // round twice to take both.
            erase_at(pht->vis, pht->nvis, k);
            break;
        }
    }
}

// Resetting the count and capacity with the pointer leaves a record that is still usable, with no
// observations, as vexa_merge_wpt needs for the point it empties.
void release_xpt(wpt_t &w)
{
    safe_free(w.xpt);
    w.xpt = nullptr;
    w.nxpt = 0;
    w.xcap = 0;
}

bool shares_photo(const wpt_t &a, const wpt_t &b)
{
    for (int i = 0; i < a.nxpt; ++i)
        for (int j = 0; j < b.nxpt; ++j)
            if (a.xpt[i].iphoto == b.xpt[j].iphoto) return true;
    return false;
}

}  // namespace

extern "C" {

// Fills windex so that windex[id - 1] is the point's position in wpt, or -1 if no point has that
// id. Failure is silent: windex_valid stays 0 and vexa_get_wpt walks the array instead.
void vexa_build_windex(vexa_t *ctx)
{
    if (!ctx || ctx->windex_valid) return;
    // Ids too sparse for an index: lookups fall back to a walk.
    if (!varelto::id_index_fits(ctx->last_wpt, ctx->nwpt)) return;
    if (ctx->cap_windex < ctx->last_wpt) {
        if (!resize_records(ctx->windex, ctx->last_wpt)) return;
        ctx->cap_windex = ctx->last_wpt;
    }
    // Ids of removed points keep a slot, so each slot is first set to -1. Points 1 and 3 with last
    // id 3 give 0, -1, 1.
    for (int i = 0; i < ctx->last_wpt; ++i) ctx->windex[i] = -1;
    for (int i = 0; i < ctx->nwpt; ++i) {
        const int id = ctx->wpt[i].id;
        if (id >= 1 && id <= ctx->last_wpt) ctx->windex[id - 1] = i;
    }
    ctx->windex_valid = 1;
}

// A lookup may build the index and so write to the context. The returned pointer goes stale when
// an insertion moves the array or a removal shifts it.
wpt_t *vexa_get_wpt(vexa_t *ctx, int id)
{
    if (!ctx || id < 1 || id > ctx->last_wpt) return nullptr;
    vexa_build_windex(ctx);
    if (!ctx->windex_valid) {
        for (int i = 0; i < ctx->nwpt; ++i)
            if (ctx->wpt[i].id == id) return &ctx->wpt[i];
        return nullptr;
    }
    const int pos = ctx->windex[id - 1];
    return pos >= 0 && pos < ctx->nwpt ? &ctx->wpt[pos] : nullptr;
}

// Stores a copy and returns its new id, or 0 on failure. Observations in the caller's record are
// not taken over: its xpt fields are cleared, so a caller that owns such a block must keep its own
// pointer to it. Add observations to the stored point afterwards.
int vexa_insert_wpt(vexa_t *ctx, wpt_t *wpt)
{
    if (!ctx || !wpt) return 0;
    // Growth, id and position are settled under one lock, so parallel insertions cannot share an
    // id or a slot.
    varelto::MutexLock lock(ctx->wpt_lock);
    if (!grow_twice_plus_one(ctx->wpt, ctx->nwpt, ctx->cap_wpt)) return 0;
    const int id = ctx->last_wpt + 1;
    wpt->id = id;
    wpt->xpt = nullptr;
    wpt->nxpt = 0;
    wpt->xcap = 0;
    const int pos = ctx->nwpt;
    ctx->wpt[ctx->nwpt++] = *wpt;
    ctx->last_wpt = id;

    // Track building inserts and looks up alternately: keep a valid index
    // valid instead of rebuilding it on the next lookup.
    if (ctx->windex_valid) {
        // With capacity 1, inserting id 2 grows the index to 3, and inserting id 3 grows it to 7.
        // Doubling keeps the cost per insertion low, and the 64-bit sum cannot overflow. Slots
        // past last_wpt stay unset, but vexa_get_wpt rejects such ids first.
        if (id >= ctx->cap_windex) {
            int64_t wanted = 2 * static_cast<int64_t>(ctx->cap_windex) + 1;
            if (wanted < id) wanted = id;
            if (resize_records(ctx->windex, wanted)) {
                ctx->cap_windex = static_cast<int32_t>(wanted);
            } else {
                // The point is already stored, so its id is still returned. Only the index is
                // given up, and the next lookup tries to rebuild it.
                ctx->windex_valid = 0;
                return id;
            }
        }
        ctx->windex[id - 1] = pos;
    }
    return id;
}

// Returns the capacity now held, which may exceed n since this never shrinks the array, or 0 on
// failure.
int vexa_reserve_wpt(vexa_t *ctx, int n)
{
    if (!ctx) return 0;
    varelto::MutexLock lock(ctx->wpt_lock);
    if (ctx->cap_wpt < n) {
        if (!resize_records(ctx->wpt, n)) return 0;
        ctx->cap_wpt = n;
    }
    return ctx->cap_wpt;
}

// Moves b's observations to a and returns 1, or returns 0 with both points unchanged. Points seen
// in a common photo are refused, because the result would have two observations there. Point b
// stays in the array without observations, so positions and the index hold. Visibility lists are
// not touched; vexa_update_vis rebuilds them.
int vexa_merge_wpt(vexa_t *ctx, int a, int b)
{
    if (!ctx || a == b) return 0;
    varelto::MutexLock lock(ctx->wpt_lock);
    wpt_t *pa = vexa_get_wpt(ctx, a);
    wpt_t *pb = vexa_get_wpt(ctx, b);
    if (!pa || !pb || shares_photo(*pa, *pb)) return 0;

    const int64_t total = static_cast<int64_t>(pa->nxpt) + pb->nxpt;
    // All the room is made before the first observation moves, so a failed allocation cannot leave
    // a half-done merge.
    if (pa->xcap < total) {
        if (!resize_records(pa->xpt, total)) return 0;
        pa->xcap = static_cast<int>(total);
    }
    // Each moved observation is sorted in by photo id, so that a list sorted
    // by photo stays sorted.
    for (int j = 0; j < pb->nxpt; ++j) {
        // Merging photos 5, 1 into 2, 9 gives 2, 5, 9 after the first step and 1, 2, 5, 9 after
        // the second.
        xpt_t moved = pb->xpt[j];
        moved.iw = pa->id;
        int k = pa->nxpt;
        while (k > 0 && pa->xpt[k - 1].iphoto > moved.iphoto) {
            pa->xpt[k] = pa->xpt[k - 1];
            --k;
        }
        pa->xpt[k] = moved;
        ++pa->nxpt;
    }
    release_xpt(*pb);
    return 1;
}

int vexa_remove_wpt(vexa_t *ctx, int id)
{
    wpt_t *w = vexa_get_wpt(ctx, id);
    if (!w) return 0;
    // The visibility lists are found through the observations, so this has to run before they are
    // released.
    drop_from_vis(ctx, *w);
    release_xpt(*w);
    erase_at(ctx->wpt, ctx->nwpt, static_cast<int>(w - ctx->wpt));
    // Points behind the gap have moved down by one, so their indexed positions are out of date.
    // last_wpt is kept, so the id is not given again.
    ctx->windex_valid = 0;
    return 1;
}

// Returns 0 only for a null context; having nothing to remove counts as success.
int vexa_remove_wpts(vexa_t *ctx, int n, const int *ids)
{
    if (!ctx) return 0;
    if (n <= 0 || !ids || ctx->nwpt == 0) return 1;
    // Points are marked by position first and removed afterwards, so the array stands still during
    // the lookups and repeated or unknown ids do no harm. One pass then closes all gaps, where
    // single removals would each shift the tail.
    std::vector<uint8_t> marked(static_cast<size_t>(ctx->nwpt), 0);
    for (int i = 0; i < n; ++i) {
        wpt_t *w = vexa_get_wpt(ctx, ids[i]);
        if (w) marked[static_cast<size_t>(w - ctx->wpt)] = 1;
    }
    int kept = 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        if (marked[static_cast<size_t>(i)]) {
            drop_from_vis(ctx, ctx->wpt[i]);
            release_xpt(ctx->wpt[i]);
        } else {
            ctx->wpt[kept++] = ctx->wpt[i];
        }
    }
    ctx->nwpt = kept;
    ctx->windex_valid = 0;
    return 1;
}

// Unlike the removals, this also resets the last id, so the next point inserted gets id 1 again.
// The photos' visibility lists are not changed.
void vexa_clear_wpt(vexa_t *ctx)
{
    if (!ctx) return;
    for (int i = 0; i < ctx->nwpt; ++i) safe_free(ctx->wpt[i].xpt);
    safe_free(ctx->wpt);
    safe_free(ctx->windex);
    ctx->wpt = nullptr;
    ctx->windex = nullptr;
    ctx->nwpt = 0;
    ctx->cap_wpt = 0;
    ctx->last_wpt = 0;
    ctx->cap_windex = 0;
    ctx->windex_valid = 0;
}

void vexa_clear_ghost_wpt(vexa_t *ctx)
{
    if (!ctx) return;
    varelto::MutexLock lock(ctx->wpt_lock);
    int kept = 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        wpt_t &w = ctx->wpt[i];
        // Types 3 and 4 stay even without observations; other points must be seen at least once.
        if (w.type == 3 || w.type == 4 || w.nxpt > 0) {
            ctx->wpt[kept++] = w;
        } else {
            // A point with no observations can still own a block, since removing observations one
            // by one doesn't free it.
            release_xpt(w);
        }
    }
    ctx->nwpt = kept;
    ctx->windex_valid = 0;
}

xpt_t *vexa_get_xpt(wpt_t *wpt, int iphoto)
{
    if (!wpt) return nullptr;
    for (int j = 0; j < wpt->nxpt; ++j)
        if (wpt->xpt[j].iphoto == iphoto) return &wpt->xpt[j];
    return nullptr;
}

// Refuses a second observation in the same photo. The owner's id is written to the caller's record
// as well as to the copy. No context is passed, so the photo's visibility list doesn't learn of
// the addition until vexa_update_vis runs.
int vexa_add_xpt2wpt(wpt_t *wpt, xpt_t *xpt)
{
    if (!wpt || !xpt || wpt->nxpt < 0 || wpt->nxpt > wpt->xcap) return 0;
    if (vexa_get_xpt(wpt, xpt->iphoto)) return 0;
    if (!grow_twice_plus_one(wpt->xpt, wpt->nxpt, wpt->xcap)) return 0;
    xpt->iw = wpt->id;
    wpt->xpt[wpt->nxpt++] = *xpt;
    return 1;
}

// Appends without looking for photos already present, so the caller answers for duplicates. Room
// is made once, to the exact total.
int vexa_add_xpts2wpt(wpt_t *wpt, int n, xpt_t *xpts)
{
    if (!wpt || wpt->nxpt < 0 || wpt->nxpt > wpt->xcap) return 0;
    if (n <= 0) return 1;
    if (!xpts) return 0;
    const int64_t total = static_cast<int64_t>(wpt->nxpt) + n;
    if (wpt->xcap < total) {
        if (!resize_records(wpt->xpt, total)) return 0;
        wpt->xcap = static_cast<int>(total);
    }
    for (int i = 0; i < n; ++i) {
        xpts[i].iw = wpt->id;
        wpt->xpt[wpt->nxpt++] = xpts[i];
    }
    return 1;
}

int vexa_remove_xpt2wpt(wpt_t *wpt, int iphoto)
{
    xpt_t *x = vexa_get_xpt(wpt, iphoto);
    if (!x) return 0;
    erase_at(wpt->xpt, wpt->nxpt, static_cast<int>(x - wpt->xpt));
    return 1;
}

// Rebuilds the visibility lists in two walks over the points: the first counts entries per photo
// to size the lists, the second fills them in point order.
void vexa_update_vis(vexa_t *ctx)
{
    if (!ctx) return;
    for (int i = 0; i < ctx->npht; ++i) ctx->pht[i].nvis = 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        for (int j = 0; j < w.nxpt; ++j)
            if (pht_t *pht = vexa_get_pht(ctx, w.xpt[j].iphoto)) ++pht->nvis;
    }
    // A photo whose list cannot be allocated is left with an empty list.
    std::vector<uint8_t> usable(static_cast<size_t>(ctx->npht), 1);
    for (int i = 0; i < ctx->npht; ++i) {
        pht_t &pht = ctx->pht[i];
        if (!resize_records(pht.vis, pht.nvis)) {
            safe_free(pht.vis);
            pht.vis = nullptr;
            usable[static_cast<size_t>(i)] = 0;
        }
        // From here nvis serves as the write position. The second walk applies the same photo test
        // as the first, so it writes as many ids as were counted.
        pht.nvis = 0;
    }
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        for (int j = 0; j < w.nxpt; ++j) {
            pht_t *pht = vexa_get_pht(ctx, w.xpt[j].iphoto);
            if (!pht || !usable[static_cast<size_t>(pht - ctx->pht)]) continue;
            pht->vis[pht->nvis++] = w.id;
        }
    }
}

// Adds a definition or overwrites the one with the same wid, and returns its position, or -1 on
// failure. Positions shift when an earlier definition is removed, so wid is the lasting key.
int vexa_insert_ctrl(vexa_t *ctx, int wid, const char *name, int type, double x, double y, double z)
{
    if (!ctx) return -1;
    if (!name) name = "";
    const size_t len = std::strlen(name);
    // A name as long as the field would leave no room for the terminating zero. It is refused
    // rather than cut short.
    if (len >= sizeof(ctrl_t::name)) {
        std::fprintf(stderr, "vexa_insert_ctrl: control point name longer than %zu bytes; not stored\n",
                     sizeof(ctrl_t::name) - 1);
        return -1;
    }
    int pos = -1;
    for (int i = 0; i < ctx->nctrl; ++i) {
        if (ctx->ctrl[i].wid == wid) {
            pos = i;
            break;
        }
    }
    if (pos < 0) {
        if (!resize_records(ctx->ctrl, static_cast<int64_t>(ctx->nctrl) + 1)) return -1;
        pos = ctx->nctrl++;
        std::memset(&ctx->ctrl[pos], 0, sizeof(ctrl_t));
    }
    ctrl_t &c = ctx->ctrl[pos];
    c.wid = wid;
    c.x = x;
    c.y = y;
    c.z = z;
    // The field is cleared first, so a shorter name replacing a longer one is terminated and
    // leaves no old tail.
    std::memset(c.name, 0, sizeof c.name);
    std::memcpy(c.name, name, len);
    c.type = type;
    return pos;
}

int vexa_remove_ctrl(vexa_t *ctx, int wid)
{
    if (!ctx) return 0;
    for (int i = 0; i < ctx->nctrl; ++i) {
        if (ctx->ctrl[i].wid != wid) continue;
        erase_at(ctx->ctrl, ctx->nctrl, i);
        return 1;
    }
    return 0;
}

int vexa_clear_ctrl(vexa_t *ctx)
{
    if (!ctx) return 0;
    safe_free(ctx->ctrl);
    ctx->ctrl = nullptr;
    ctx->nctrl = 0;
    return 1;
}

// Returns the new number of scale bars, not an index: the first bar gives 1 but is removed with
// index 0. A return of 0 means failure.
int vexa_insert_scale(vexa_t *ctx, int left, int right, double length)
{
    if (!ctx) return 0;
    if (!resize_records(ctx->scale, static_cast<int64_t>(ctx->nscale) + 1)) return 0;
    scale_t &s = ctx->scale[ctx->nscale++];
    s.left = left;
    s.right = right;
    s.length = length;
    return ctx->nscale;
}

int vexa_remove_scale(vexa_t *ctx, int index)
{
    if (!ctx || index < 0 || index >= ctx->nscale) return 0;
    erase_at(ctx->scale, ctx->nscale, index);
    return 1;
}

}  // extern "C"

namespace varelto {

// Cuts the array's spare capacity. If the reallocation fails, the old block and capacity stay in
// force. An empty array is skipped, which avoids asking for zero bytes.
void shrink_tie_points(vexa_t *ctx)
{
    MutexLock lock(ctx->wpt_lock);
    if (ctx->nwpt > 0 && ctx->cap_wpt > ctx->nwpt) {
        if (auto *w = static_cast<wpt_t *>(safe_realloc(ctx->wpt, sizeof(wpt_t) * static_cast<uint64_t>(ctx->nwpt)))) {
            ctx->wpt = w;
            ctx->cap_wpt = ctx->nwpt;
        }
    }
}

}  // namespace varelto
