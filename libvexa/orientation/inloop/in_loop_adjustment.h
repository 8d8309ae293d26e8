// The bundle adjustments inside the incremental orientation: the guarded
// adjustment of the whole reconstruction (island alignment to the POS, one
// pass, support validation, and exact rollback with a retry budget), the
// pass itself, and the local adjustment of a new photo with its neighbours.
// The solver is called through the table of bundle_solvers.h.
#pragma once

#include <cstdint>

#include "orientation/reconstruction/sfm_recon.h"

namespace varelto::orientation {

// Adjusts the whole reconstruction; at most 3 attempts, halving the
// observation budget after an out-of-memory failure and refreshing the
// selection once around photos whose support broke. rms (may be nullptr)
// receives the accepted rms. 1 accepted; 0 failed, with photos, cameras,
// points, rec->ipt, the adjustment results and the external alignment
// exactly as before the call.
int strip_netadjust(vexa_t *ctx, sfm_recon_t *rec, double *rms, int final_mode);

// One adjustment pass: selection within budget (broken_photos, one byte per
// photo id, are favoured; may be nullptr), packing, the solver, write-back,
// re-triangulation and the structure check. 1 when adjusted and accepted.
// Changes the block also when it fails; the caller rolls back.
int strip_adjust_pass(vexa_t *ctx, sfm_recon_t *rec, double *rms, int final_mode, uint64_t budget,
                      const uint8_t *broken_photos);

// Local adjustment of photo (id) with up to `near` direct neighbours and a
// second ring up to `wide` photos, the rest held; returns partial_adjust's
// result (0 unless near > 0, wide > 0 and the photo is oriented).
int strip_partadjust_neib_wide(vexa_t *ctx, sfm_recon_t *rec, int photo_id, int near, int wide);

// Adjusts photo (id) and the oriented photos flagged in photo_flags (by photo
// index in the context; may be nullptr), holding the other oriented photos
// that see their points; with usepos their POS are priors. 1 when adjusted
// and written back (the photo's rms is the adjustment's).
int partial_adjust(vexa_t *ctx, sfm_recon_t *rec, int photo_id, const uint8_t *photo_flags);

}  // namespace varelto::orientation
