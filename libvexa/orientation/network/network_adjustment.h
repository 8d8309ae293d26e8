// The final bundle adjustment of an oriented block: one guarded attempt at a
// time, checked against the state before it and rolled back when rejected.
#pragma once

#include <cstdint>

#include "vexa/orientation.h"

namespace varelto::orientation {

// One attempt over the whole block with at most `budget` observations;
// refresh_flags (one byte per photo id) are the photos the selection
// favours. The main solver pass's non-zero result on success, else 0 (the
// block may have changed: the caller rolls back).
int netadjust_attempt(vexa_t *ctx, uint64_t budget, const uint8_t *refresh_flags);

}  // namespace varelto::orientation
