// The context's list of photo pairs, kept sorted by (left, right). Changes
// from matching threads are serialised by the context's point lock; clearing
// and rebuilding from coded points run while no other thread uses the list.

#include "vexa/orientation.h"

#include "core/records/record_array.h"
#include "core/util/mutex_lock.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Where (left, right) is or belongs. Scans back from the end, because pairs
// usually arrive in ascending order. found is set when the pair is listed.
int locate(const vexa_t *ctx, int left, int right, bool &found)
{
    found = false;
    int i = ctx->npair - 1;
    for (; i >= 0 && ctx->pair[i].left >= left; --i) {
        const pair_t &p = ctx->pair[i];
        if (p.left == left && p.right == right) {
            found = true;
            return i;
        }
        if (p.left == left && p.right < right) break;
    }
    return i + 1;
}

// Opens a zeroed record at pos (capacity grows one record at a time); null
// when the array cannot grow.
pair_t *open_slot(vexa_t *ctx, int pos)
{
    if (ctx->npair >= ctx->cap_pair) {
        const int64_t wanted = static_cast<int64_t>(ctx->npair) + 1;
        if (!varelto::resize_records(ctx->pair, wanted)) return nullptr;
        ctx->cap_pair = static_cast<int32_t>(wanted);
    }
    std::memmove(&ctx->pair[pos + 1], &ctx->pair[pos], sizeof(pair_t) * (ctx->npair - pos));
    ++ctx->npair;
    pair_t *p = &ctx->pair[pos];
    std::memset(p, 0, sizeof *p);
    return p;
}

}  // namespace

extern "C" {

int32_t vexa_insert_pair(vexa_t *ctx, int32_t left, int32_t right, int32_t overlap)
{
    if (!ctx || left == right) return -1;
    varelto::MutexLock lock(ctx->wpt_lock);
    bool found = false;
    const int pos = locate(ctx, left, right, found);
    if (found) return pos;
    pair_t *p = open_slot(ctx, pos);
    if (!p) return -1;
    p->left = left;
    p->right = right;
    p->overlap = overlap;
    return pos;
}

int32_t vexa_insert_pair_test(vexa_t *ctx, int32_t left, int32_t right, int32_t score)
{
    if (!ctx || left == right) return -1;
    varelto::MutexLock lock(ctx->wpt_lock);
    bool found = false;
    const int pos = locate(ctx, left, right, found);
    if (found) {
        // Root mean square of the two scores, truncated.
        pair_t &p = ctx->pair[pos];
        const int64_t sum = static_cast<int64_t>(score) * score + static_cast<int64_t>(p.ntest) * p.ntest;
        p.ntest = static_cast<int>(std::sqrt(static_cast<double>(sum / 2)));
        return -1;
    }
    pair_t *p = open_slot(ctx, pos);
    if (!p) return -1;
    p->left = left;
    p->right = right;
    p->ntest = score;
    return pos;
}

void vexa_remove_pair(vexa_t *ctx, int32_t a, int32_t b)
{
    if (!ctx) return;
    varelto::MutexLock lock(ctx->wpt_lock);
    for (int i = 0; i < ctx->npair; ++i) {
        const pair_t &p = ctx->pair[i];
        if ((p.left == a && p.right == b) || (p.left == b && p.right == a)) {
            std::memmove(&ctx->pair[i], &ctx->pair[i + 1], sizeof(pair_t) * (ctx->npair - i - 1));
            --ctx->npair;
            return;
        }
    }
}

void vexa_reserve_pair(vexa_t *ctx, int32_t n)
{
    if (!ctx || n <= 0) return;
    varelto::MutexLock lock(ctx->wpt_lock);
    if (ctx->cap_pair >= n) return;
    if (!varelto::resize_records(ctx->pair, n)) return;
    std::memset(&ctx->pair[ctx->cap_pair], 0, sizeof(pair_t) * (n - ctx->cap_pair));
    ctx->cap_pair = n;
}

void vexa_clear_pair(vexa_t *ctx)
{
    if (!ctx) return;
    safe_free(ctx->pair);
    ctx->pair = nullptr;
    ctx->npair = 0;
    ctx->cap_pair = 0;
}

int32_t vexa_gen_pair_code(vexa_t *ctx)
{
    if (!ctx) return 0;
    vexa_clear_pair(ctx);
    for (int w = 0; w < ctx->nwpt; ++w) {
        const wpt_t &pt = ctx->wpt[w];
        if (pt.code <= 0) continue;
        for (int i = 0; i < pt.nxpt; ++i) {
            for (int j = i + 1; j < pt.nxpt; ++j) {
                const int a = pt.xpt[i].iphoto;
                const int b = pt.xpt[j].iphoto;
                if (a == b) continue;
                const int pos = vexa_insert_pair(ctx, a < b ? a : b, a < b ? b : a, 0);
                if (pos >= 0) ++ctx->pair[pos].ncoin;
            }
        }
    }
    return ctx->npair;
}

}  // extern "C"
