#pragma once

#include "vexa/records.h"

namespace varelto {

// Gives back the tie-point array's unused capacity after a bulk build (the
// array keeps its points when the smaller block cannot be had).
void shrink_tie_points(vexa_t *ctx);

}  // namespace varelto
