// The whole dense matching of a project in one call: the multi-view scene,
// the depth options, the reference views, the final depth maps (reused from
// the depth cache or estimated), the tile grid, and the fusion into the
// tiles' dense points. It writes nothing itself; estimation and fusion do.
#pragma once

#include "vexa/records.h"

namespace varelto::mvs {

// 1 when dense points were fused and the run was not cancelled, else 0.
// Exhausted memory escapes as std::bad_alloc (vexa_gen_dense catches it).
int gen_dense(vexa_t *ctx);

// Advances the engine progress by one step; nothing for null.
void step_progress(vexa_t *ctx);

}  // namespace varelto::mvs
