/* Feature extraction: SIFT keypoints of every photo into the feature store. */
#pragma once

#include "vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Extracts the features of every photo that has none yet (nf < 1) and stores
 * them in the feature data file; photos with features are skipped, so a
 * repeated run handles only new photos. One progress step per photo; the
 * photo table is rewritten at the end. A photo whose image cannot be read or
 * whose features cannot be stored keeps nf 0 (a line on stderr names it) and
 * the run goes on. 1 when the run was not cancelled (also when photos
 * failed), 0 when cancelled, for a NULL context, a project without photos or
 * a feature store that cannot be opened with the project's key (nothing is
 * extracted then). */
VEXA_API int32_t vexa_feat_all(vexa_t *ctx);
/* The same run (the feature stage of the batch job). */
VEXA_API int32_t vexa_opencv_sift_feat_all(vexa_t *ctx);

#ifdef __cplusplus
}
#endif
