// The slot rule of the tile pools, and the exported dense-point tile pool.

#include "densestore/points/tile_pool.h"

#include "vexa/densestore.h"

namespace varelto {
namespace {

bool listed(int32_t id, const int32_t *list, int n)
{
    for (int k = 0; k < n; ++k)
        if (list[k] == id) return true;
    return false;
}

}  // namespace

void hold_tile_slots(int32_t *slots, int nslots, const int32_t *wanted, int nwanted,
                     const std::function<void(int32_t)> &load, const std::function<void(int32_t)> &release)
{
    for (int s = 0; s < nslots; ++s)
        if (slots[s] && !listed(slots[s], wanted, nwanted)) {
            release(slots[s]);
            slots[s] = 0;
        }
    for (int k = 0; k < nwanted && k < nslots; ++k) {
        int found = -1;
        for (int s = k; s < nslots; ++s)
            if (slots[s] == wanted[k]) {
                found = s;
                break;
            }
        if (found >= 0) {
            slots[found] = slots[k];
        } else {
            if (slots[k]) {
                // There always is an empty slot after k (every id held is
                // wanted after k); should the list repeat an id after all,
                // the tile is released instead.
                int empty = -1;
                for (int s = k + 1; s < nslots && empty < 0; ++s)
                    if (!slots[s]) empty = s;
                if (empty >= 0) slots[empty] = slots[k];
                else release(slots[k]);
            }
            load(wanted[k]);
        }
        slots[k] = wanted[k];
    }
}

}  // namespace varelto

using namespace varelto;

extern "C" {

void read_dpt_pool(vexa_t *ctx, int32_t nslots, int32_t *slots, int32_t nwanted, const int32_t *wanted)
{
    if (!ctx || !slots || nslots < 1 || nwanted < 0 || nwanted > nslots || (nwanted > 0 && !wanted)) return;
    for (int32_t k = 0; k < nwanted; ++k)
        if (listed(wanted[k], wanted + k + 1, nwanted - k - 1)) return;
    hold_tile_slots(
        slots, nslots, wanted, nwanted, [ctx](int32_t id) { vexa_import_dpt(ctx, id - 1); },
        [ctx](int32_t id) { vexa_free_dpt(ctx, id - 1); });
}

void release_dpt_pool(vexa_t *ctx, int32_t nslots, const int32_t *slots)
{
    if (!ctx || !slots) return;
    for (int32_t s = 0; s < nslots; ++s)
        if (slots[s] > 0) vexa_free_dpt(ctx, slots[s] - 1);
}

}  // extern "C"
