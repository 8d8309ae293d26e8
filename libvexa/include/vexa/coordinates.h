/*
 * vexa/coordinates.h: the project coordinate transform (WGS84 latitude,
 * longitude and height to the project's coordinate system and back, with a
 * geoid or a constant height correction), the folders of the shipped data,
 * and single-row writers of tie points into the track data file.
 */
#pragma once

#include "vexa/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Shipped data folders --------------------------------------------------
 *
 * kind VEXA_DATA_GEOIDS holds the geoid grids ("<name>.pgm"), default
 * "./geoids/" (environment VARELTO_GEOID_DIR); VEXA_DATA_DATUM the datum
 * catalogue, default "./datum/" (VARELTO_DATUM_DIR). A folder set here wins
 * over the environment; NULL or "" goes back to the environment or the
 * default. Paths are UTF-8. */
enum { VEXA_DATA_GEOIDS = 0, VEXA_DATA_DATUM = 1 };
VEXA_API void vexa_set_data_folder(int32_t kind, const char *folder);

/* --- Project coordinate transform -------------------------------------------
 *
 * One transform per process, built by vexa_proj_init from the context's
 * projection settings (projcfg: PROJ definition `args`, height correction
 * `useegm` 0 "egm84-15", 1 "egm96-5", 2 "egm2008-5", 3 the constant
 * `egmdelta`) and its photos (the geoid window covers their raw latitude and
 * longitude; without photos the whole grid is read). A grid that is not in
 * the geoid folder is replaced by "egm96-15" when that one is there, with one
 * line on stderr naming both. 1 when the transform and its height correction
 * stand; 0, with one line on stderr, when PROJ rejects the definition or no
 * grid can be read (the transform calls then give HUGE_VAL). Each init is
 * matched by one vexa_proj_free. The calls take a process-wide lock. */
VEXA_API int32_t vexa_proj_init(vexa_t *ctx);
/* geo: latitude, longitude (degrees), ellipsoidal height; prj: x, y as PROJ
 * gives them for the project system, height + undulation (or + egmdelta). */
VEXA_API void vexa_proj_trans(const double geo[3], double prj[3]);
/* The inverse: the undulation (or egmdelta) is subtracted from the height. */
VEXA_API void vexa_proj_rev_trans(const double prj[3], double geo[3]);
VEXA_API void vexa_proj_free(void);

/* --- Tie points in the track data file ---------------------------------------
 *
 * Writes the `count` tie points named by `ids` (ids naming no tie point are
 * skipped) with their observations into the track file (tables wpoint and
 * xpoint, created when missing), every value bound, in one transaction.
 * 1 when all rows were written; 0 for a NULL array, a file that cannot be
 * opened or any failing statement (a duplicate id), and then nothing of the
 * call stays in the file. */
VEXA_API int vexa_save_insert_wpts(vexa_t *ctx, int count, const int *ids);

/* --- Multi-image point measurement -------------------------------------------
 *
 * Refines one 3D point from its positions marked in several oriented photos.
 * The caller owns the record and passes it to every call, from meas2d_begin
 * to meas2d_end; the engine keeps no state outside it. */

/* One oriented photo: P maps homogeneous project coordinates to homogeneous
 * pixels of the distortion-free image (row-major 3 x 4). */
typedef struct meas2d_view_t {
    int32_t id;
    int32_t width;
    int32_t height;
    double P[12];
} meas2d_view_t;

typedef struct meas2d_t {
    vexa_t *ctx;
    int32_t n;              /* selected photos, 0..9 */
    int32_t sel[16];        /* sel[k]: index into views of the k-th selected photo */
    int32_t nview;
    meas2d_view_t *views;   /* one per oriented photo (guarded heap) */
    double obs[16][3];      /* per selected photo: u, v, 1 measured / 0 predicted */
    double pos[3];          /* the current position */
} meas2d_t;

/* Starts a measurement: a view for every photo whose `scale` is not 0, from
 * the calibrated camera without lens distortion. 1, or 0 for a NULL argument
 * or when the views cannot be allocated. The record may hold anything
 * before; a record still holding views must go through meas2d_end first. */
VEXA_API int32_t meas2d_begin(meas2d_t *m, vexa_t *ctx);
/* Sets the position and selects the (at most nine) photos that see it
 * strictly inside their frame, nearest their image centre first (sum of the
 * absolute offsets); every observation becomes a prediction. The number of
 * photos selected. */
VEXA_API int32_t meas2d_set_positon(meas2d_t *m, const double pos[3]);
/* The pixel of X in the selected photo `id` (no visibility test): 1, or 0
 * with uv untouched when the photo is not selected. */
VEXA_API int32_t meas2d_projection(meas2d_t *m, int32_t id, const double X[3], double uv[2]);
/* Records the user's position (u, v) in the selected photo `id` and
 * re-intersects the point from every measured photo (rays must meet at more
 * than 2 degrees). 1 with the new `pos` and the unmeasured photos'
 * positions predicted from it; 0 with `pos` unchanged when fewer than two
 * photos are measured or the intersection fails. */
VEXA_API int32_t meas2d_adjust(meas2d_t *m, int32_t id, double u, double v);
/* Releases the views and zeroes the record. 1. */
VEXA_API int32_t meas2d_end(meas2d_t *m);

#ifdef __cplusplus
}
#endif
