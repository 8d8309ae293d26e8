// Stand-ins for product stages of subsystems that are not built yet.
#pragma once

#include "dem.h"

namespace varelto::dem {

// The engine's "STAGE_UNAVAILABLE function=... reason=not_available" line on
// stderr, and the cancel flag of `ctx` (when given) set.
void stage_unavailable(vexa_t *ctx, const char *function);

}  // namespace varelto::dem
