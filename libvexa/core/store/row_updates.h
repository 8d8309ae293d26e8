// Internal helpers of the row updates shared with the folder-layout
// refreshers.
#pragma once

#include <sqlite3.h>

#include "vexa/store.h"

namespace varelto {

// Rewrites every column of the pair's photopair row (named by left and right)
// on `db`. False when the statement fails.
bool run_full_pair_update(sqlite3 *db, const pair_t &p);

// The update connection of the context (its slot of the track kind), or NULL.
inline sqlite3 *update_connection(const vexa_t *ctx)
{
    return ctx ? ctx->dat_db[VEXA_DAT_TRACK] : nullptr;
}

}  // namespace varelto
