// Stage functions that the processing jobs call but whose subsystems are not
// built yet. Each is defined in pending_stages.cpp as a stand-in that reports
// "not available" and fails. When a subsystem provides one of them, its owner
// declares it in vexa.h and deletes both its line here and its stand-in.
#pragma once

#include "vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Calibration projects. */
int32_t vexa_calib(vexa_t *ctx);
int32_t vexa_calib_netadjust(vexa_t *ctx);

/* Features, pairs, matching and tracks. */
int32_t vexa_gen_pair(vexa_t *ctx);
int32_t vexa_sift_match_ortho_mst(vexa_t *ctx);
int32_t vexa_merge_sift_match(vexa_t *ctx, int32_t n, int32_t *pairs);

/* Orientation and adjustment (0: failed). */
int32_t vexa_orientation(vexa_t *ctx);
int32_t vexa_netadjust(vexa_t *ctx);
int32_t vexa_target_orientation(vexa_t *ctx);
int32_t vexa_target_netadjust(vexa_t *ctx);

/* Dense matching. */
int32_t vexa_gen_dense(vexa_t *ctx);

/* TIN tiles. */
int32_t vexa_begin_export_tin(vexa_t *ctx);
void vexa_end_export_tin(vexa_t *ctx);
int32_t vexa_begin_import_tin(vexa_t *ctx);
void vexa_end_import_tin(vexa_t *ctx);
int32_t vexa_export_tin(vexa_t *ctx, int32_t tile);
void vexa_free_tin(vexa_t *ctx, int32_t tile);
int32_t vexa_tin_count(vexa_t *ctx, int32_t tile);
int32_t vexa_tin_crop_cgal(vexa_t *ctx, int32_t tile);
int32_t vexa_tin_simplify_meshopt(vexa_t *ctx, int32_t tile);
int32_t vexa_tin_add_lod_skirts(vexa_t *ctx, int32_t tile);
int32_t vexa_tin_cal_normal(vexa_t *ctx, int32_t tile);
int32_t vexa_gen_tin(vexa_t *ctx, int32_t tile);

/* Texture tiles and colour adjustment. */
int32_t vexa_begin_export_tex(vexa_t *ctx);
void vexa_end_export_tex(vexa_t *ctx);
int32_t vexa_tex_count(vexa_t *ctx, int32_t tile);
int32_t vexa_gen_texture(vexa_t *ctx, int32_t tile);
int32_t vexa_solve_view_exposure(vexa_t *ctx, int32_t write);
int32_t vexa_tex_seamless(vexa_t *ctx);


/* View clusters, stored-state tests of the TIN and texture stores, and the
 * tie-point merging of the matching subsystem (called by the cluster drivers). */
int32_t vexa_gen_cluster(vexa_t *ctx);
int32_t vexa_import_cluster(vexa_t *ctx);
int32_t vexa_update_cluster(vexa_t *ctx);
int32_t vexa_tin_generated(vexa_t *ctx, int32_t tile);
int32_t vexa_tex_generated(vexa_t *ctx, int32_t tile);
/* Per photo (array index): the tie-point id of every feature (0: none) and a
 * flag (non-zero: the photo's array is in use). */
int32_t get_pair_numx(vexa_t *ctx, int32_t **feature_points, uint8_t *in_use, pair_t *pair);
int32_t merge_pair(vexa_t *ctx, int32_t **feature_points, uint8_t *in_use, pair_t *pair, int32_t n,
                   match_t *matches);

#ifdef __cplusplus
}
#endif
