// The pair-matching run of a project: spanning-forest passes over the
// candidate pairs, best score first, within a budget of three pairs per
// photo; fallback pairs for weak photos; tie points written at the end.
#pragma once

#include <cstdint>

#include "match_run.h"

namespace varelto {

// The run with its matching backend (vexa_opencv_sift_match_ortho_mst uses
// the default one). 1 when it finished, 0 when cancelled, failed, for a null
// context or fewer than 2 photos.
int32_t sift_match_ortho_mst_run(vexa_t *ctx, SiftMatchBackend &backend);

}  // namespace varelto
