// Internal entry of the orthophoto stage.
#pragma once

#include <cstddef>

#include "dem.h"

namespace varelto::dem {

// vexa_gen_dom with at most `kept_bytes` of single orthos held in memory
// between the passes (0: every pass reads them from the store).
int gen_dom(vexa_t *ctx, dsm_t *elev, dom_t *dom, int gain, size_t kept_bytes);

}  // namespace varelto::dem
