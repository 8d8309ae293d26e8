// Stages of the product jobs whose subsystems are not built yet. Each is
// defined in pending_stages.cpp as a stand-in that reports "not available"
// and fails; the subsystem that provides one declares it in dem.h and
// deletes both its line here and its stand-in.
#pragma once

#include "dem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Contour lines of a DSM or DEM into the contour record and database. */
void vexa_gen_contour_square(vexa_t *ctx, double interval, dsm_t *product, contour_block_t *contour,
                             double merge_threshold, double simp_threshold);

#ifdef __cplusplus
}
#endif
