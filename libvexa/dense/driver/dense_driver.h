// The whole dense matching of a project in one call: the multi-view scene,
// the depth options, the reference views, the final depth maps (reused from
// the depth cache or estimated), the tile grid, and the fusion into the
// tiles' dense points. It writes nothing itself; estimation and fusion do.
#pragma once

#include "dense/fusion/depth_fusion.h"
#include "dense/options/depth_options.h"
#include "vexa/records.h"

namespace varelto::mvs {

// 1 when dense points were fused and the run was not cancelled, else 0.
// Exhausted memory escapes as std::bad_alloc (vexa_gen_dense catches it).
int gen_dense(vexa_t *ctx);

// The fusion settings of a dense run: the project's minimum image count (at
// least 2) as the support, the configured fusion neighbours (32 when not
// positive), a view cache two views larger (at least 4).
FusionOptions dense_fusion_options(const vexa_t *ctx, const DepthOptions &options);

// Advances the engine progress by one step; nothing for null.
void step_progress(vexa_t *ctx);

}  // namespace varelto::mvs
