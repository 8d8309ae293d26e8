/*
 * Orientation and bundle adjustment: the records every adjustment takes, the
 * position test, the solver-based bundle adjustment and the robust similarity
 * fit of an island to its positions.
 */
#pragma once

#include "vexa/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The records of every bundle adjustment are those of the geometry kernels
 * and the context: one camera (calibrated part of cam_t), one exterior
 * orientation (also a position record), the settings block of the context. */
typedef cam_param_t sba_cam_t;
typedef exori_t sba_ext_t;
typedef vexa_sbacfg_t sba_cfg_t;

/* 1 when both xs and ys of the record differ from 0 by more than 1e-10 (a
 * position whose x or y is zero counts as missing), else 0; 0 for NULL. */
VEXA_API int is_valid_pos(const sba_ext_t *orientation);

/* --- Solver-based bundle adjustment ---------------------------------------
 *
 * Arrays as the engine's own adjustments take them: cams by camera index,
 * exts (and pos, the POS records) by photo index, pts by point index, obs in
 * any order; cam_index and photo_index map photo id - 1, point_index point
 * id - 1 (negative: not taking part). report_path (UTF-8, optional) receives
 * an appended text report; rms_out (optional) the rms of the robustified cost
 * whenever the solve ran, also when it fails or is cancelled; ctx (optional)
 * gives progress (when progress is non-zero) and cancellation.
 * 1 when the adjusted values were written back into exts, pts (and, in the
 * self-calibrating entry, the calibration fields of cams); 0 otherwise, with
 * nothing written back. */
VEXA_API int ceres_sparse_bundle_adjustment(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams,
                                            int32_t nphoto, const int32_t *photo_index, sba_ext_t *exts,
                                            int32_t nobs, xpt_t *const *obs, int32_t npoint,
                                            const int32_t *point_index, wpt_t *const *pts, int32_t nctrl,
                                            const ctrl_t *ctrls, int32_t npos, const sba_ext_t *pos, int32_t nscale,
                                            const scale_t *scales, const char *report_path, double *rms_out,
                                            const sba_cfg_t *cfg, vexa_t *ctx, int progress);
/* Self-calibrating: the intrinsic terms switched on in cfg are adjusted too
 * (cfg required). */
VEXA_API int ceres_sparse_bundle_adjustment_calib(int32_t ncam, const int32_t *cam_index, sba_cam_t *cams,
                                                  int32_t nphoto, const int32_t *photo_index, sba_ext_t *exts,
                                                  int32_t nobs, xpt_t *const *obs, int32_t npoint,
                                                  const int32_t *point_index, wpt_t *const *pts, int32_t nctrl,
                                                  const ctrl_t *ctrls, int32_t npos, const sba_ext_t *pos,
                                                  int32_t nscale, const scale_t *scales, const char *report_path,
                                                  double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx, int progress);
/* Every point held at its coordinates. */
VEXA_API int ceres_sparse_bundle_adjustment_fix_point(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams,
                                                      int32_t nphoto, const int32_t *photo_index, sba_ext_t *exts,
                                                      int32_t nobs, xpt_t *const *obs, int32_t npoint,
                                                      const int32_t *point_index, wpt_t *const *pts, int32_t nctrl,
                                                      const ctrl_t *ctrls, int32_t npos, const sba_ext_t *pos,
                                                      int32_t nscale, const scale_t *scales, const char *report_path,
                                                      double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx,
                                                      int progress);
/* The photos whose byte in fixed (by photo index; may be NULL) is non-zero
 * are held; no control points, POS records or scale bars. */
VEXA_API int ceres_sparse_bundle_adjustment_fixed(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams,
                                                  int32_t nphoto, const int32_t *photo_index, sba_ext_t *exts,
                                                  const uint8_t *fixed, int32_t nobs, xpt_t *const *obs,
                                                  int32_t npoint, const int32_t *point_index, wpt_t *const *pts,
                                                  const char *report_path, double *rms_out, const sba_cfg_t *cfg,
                                                  vexa_t *ctx, int progress);
/* The calling thread's failure code of its last entry call: 0 none, 1 out of
 * memory (worth a retry with fewer observations), 2 any other failure. */
VEXA_API int ceres_sparse_bundle_adjustment_last_failure(void);

/* --- The engine's own sparse bundle adjustment ---------------------------
 *
 * Damped Gauss-Newton over the photos' exterior orientations and the points,
 * with fixed cameras; the arrays as for the solver-based entries above
 * (photos, and pos, by photo index; pts by point index; obs in any order).
 * The observations' u1, v1 receive the residuals of the last evaluation; with
 * control points, the valid POS records are shifted in place onto the block.
 * report_path (UTF-8, optional) receives an appended text report. rms_out
 * (optional) receives the image rms when the run ends with a finite rms.
 * ctx (optional) gives cancellation and, when progress is non-zero, the
 * progress phase. 1 when the run ends with a finite rms and was not
 * cancelled; 0 otherwise, also at once for a problem without observations
 * and priors, for bad arguments and when memory runs out. */
VEXA_API int sparse_bundle_adjustment(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams, int32_t nphoto,
                                      const int32_t *photo_index, sba_ext_t *exts, int32_t nobs, xpt_t *const *obs,
                                      int32_t npoint, const int32_t *point_index, wpt_t *const *pts, int32_t nctrl,
                                      const ctrl_t *ctrls, int32_t npos, sba_ext_t *pos, int32_t nscale,
                                      const scale_t *scales, const char *report_path, double *rms_out,
                                      const sba_cfg_t *cfg, vexa_t *ctx, int32_t progress);
/* Self-calibrating: as sparse_bundle_adjustment, and the camera terms whose
 * switches in cfg are on (cx, cy, fx, fy, k1..k4, p1, p2; the same for every
 * camera) are adjusted too, the camera model inside the residual. cams
 * receives the adjusted terms (a lone free fx or fy carries its partner
 * along); every point's m, mx, my, mz receive its precision. */
VEXA_API int sparse_bundle_adjustment_calib(int32_t ncam, const int32_t *cam_index, sba_cam_t *cams, int32_t nphoto,
                                            const int32_t *photo_index, sba_ext_t *exts, int32_t nobs,
                                            xpt_t *const *obs, int32_t npoint, const int32_t *point_index,
                                            wpt_t *const *pts, int32_t nctrl, const ctrl_t *ctrls, int32_t npos,
                                            sba_ext_t *pos, int32_t nscale, const scale_t *scales,
                                            const char *report_path, double *rms_out, const sba_cfg_t *cfg,
                                            vexa_t *ctx, int32_t progress);
/* Every point held at its coordinates: the photos alone are adjusted. No
 * closing block in the report; rms_out receives the last image rms. */
VEXA_API int sparse_bundle_adjustment_fix_point(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams,
                                                int32_t nphoto, const int32_t *photo_index, sba_ext_t *exts,
                                                int32_t nobs, xpt_t *const *obs, int32_t npoint,
                                                const int32_t *point_index, wpt_t *const *pts, int32_t nctrl,
                                                const ctrl_t *ctrls, int32_t npos, sba_ext_t *pos, int32_t nscale,
                                                const scale_t *scales, const char *report_path, double *rms_out,
                                                const sba_cfg_t *cfg, vexa_t *ctx, int32_t progress);
/* The photos whose byte in fixed (by photo index; may be NULL) is non-zero
 * keep their orientation; image observations only, unit weights; only the
 * iteration cap of cfg is read. */
VEXA_API int sparse_bundle_adjustment_fixed(int32_t ncam, const int32_t *cam_index, const sba_cam_t *cams,
                                            int32_t nphoto, const int32_t *photo_index, sba_ext_t *exts,
                                            const uint8_t *fixed, int32_t nobs, xpt_t *const *obs, int32_t npoint,
                                            const int32_t *point_index, wpt_t *const *pts, const char *report_path,
                                            double *rms_out, const sba_cfg_t *cfg, vexa_t *ctx, int32_t progress);

/* --- Island alignment ------------------------------------------------------
 *
 * Refines the similarity target ~ scale * R * source + T (T and the angles of
 * R in transform) by robust least squares over count pairs of positions
 * (xs, ys, zs of source[i] and target[i]), the horizontal and vertical
 * differences weighted by their standard deviations. 1 when the refined
 * similarity was written into scale and transform; 0 when the fit refused
 * (fewer than 6 pairs, non-finite input, a non-positive sigma or start scale,
 * sources on a line or at one place, no improvement), leaving both unchanged. */
VEXA_API int32_t robust_similarity_fit(int32_t count, const sba_ext_t *source, const sba_ext_t *target,
                                       double sigma_horizontal, double sigma_vertical, double *scale,
                                       sba_ext_t *transform);

/* --- Point coordinates, projection, scale and control prediction ---------- */

/* Intersects the point from its observations in oriented photos (mode non-zero
 * and usepos set: also from the POS of photos not oriented yet) and writes its
 * residuals; points of type 5 in mode 0 go through the robust triangulation.
 * Returns the point's coord afterwards (1 computed, 0 not). */
VEXA_API int32_t vexa_coord(vexa_t *ctx, wpt_t *point, int32_t mode);
/* Projects the point into the photo obs->iphoto (its adjusted orientation, or
 * its POS when it is not oriented and usepos is set) and writes obs->u, v.
 * 1 when the pixel lies inside the photo. */
VEXA_API int32_t vexa_project(vexa_t *ctx, const wpt_t *point, xpt_t *obs);
/* Scales the oriented photos' positions, the points and their precisions
 * about the points' centre so that the scale bars get their lengths (factor
 * weighted by the squared lengths of the usable bars: both points with
 * coordinates, given and measured length above 0). The number of usable bars;
 * 0 and nothing changed without one. */
VEXA_API int32_t vexa_rescale(vexa_t *ctx);
/* Predicts the block position of control point `point` from its ground
 * coordinates and the control points with coordinates (shift, plane rotation,
 * or similarity). 1 when x, y, z were written; 0 for no control point or a
 * reference point, or a failed similarity. */
VEXA_API int32_t vexa_predict_ctrl(vexa_t *ctx, wpt_t *point);
/* 1 when every photo has a camera, a positive size shared by all photos of
 * its camera and matching the camera's sizes where these are set, and finite
 * camera parameters; the cameras then take the photos' sizes. 0 otherwise. */
VEXA_API int32_t vexa_validate_camera_dimensions(vexa_t *ctx);
/* Clears coord of every type-5 point with fewer than two fitting
 * observations or an rms residual above three times the mean tolerance;
 * rebuilds the point index and the visible lists. Returns the point count. */
VEXA_API int32_t vexa_remove_outlier_wpt(vexa_t *ctx);
/* Self-tests of the orientation building blocks: 1 when they pass. */
VEXA_API int32_t vexa_test_sfm_point_transport(void);
VEXA_API int32_t vexa_test_sfm_small_prior_support(void);

/* --- Nadir attitude priors ------------------------------------------------
 *
 * A nadir photo whose POS roll lies beyond +-90 degrees can be read in two
 * ways that differ by half a turn of kappa. vexa_resolve_nadir_priors lets
 * oriented photos with unambiguous attitudes vote per ambiguous oriented photo
 * (ids: count photo ids forming one group; NULL: the whole block, grouped by
 * shared tie points) and switches the POS angles of those whose reading
 * disagrees; vexa_correct_nadir_priors does that over the block and brings
 * every other ambiguous photo not yet oriented back to the default reading.
 * Both return the number of photos whose POS angles changed. */
VEXA_API int32_t vexa_resolve_nadir_priors(vexa_t *ctx, int32_t count, const int32_t *ids);
VEXA_API int32_t vexa_correct_nadir_priors(vexa_t *ctx);

/* --- Network adjustment ---------------------------------------------------
 *
 * The final bundle adjustment of the oriented block: all oriented photos,
 * their cameras (self-calibrating when any calibration switch of sbacfg is
 * on) and a selection of the tie points within the memory budget, tied to
 * the control points (the block is first moved onto them), else to the POS,
 * and to the scale bars; every point is recomputed afterwards and outliers
 * removed; photos, points and the summary (sbares, ext_align) are written to
 * the project. Each attempt is checked against the state before it and
 * rolled back when rejected: at most three attempts (half the observations
 * after the solver ran out of memory; one refresh around photos whose
 * support broke). Non-zero on success; 0 on failure or cancel, with the
 * block as it was unless the final export failed. */
VEXA_API int32_t vexa_netadjust(vexa_t *ctx);
/* Moves the oriented photos and the points by the similarity that maps the
 * points of at least three usable control points (type not 3, with
 * coordinates; sbacfg.ctrl above 0) onto their ground coordinates. 1 when
 * moved, else 0 and nothing changed. */
VEXA_API int32_t vexa_align_ctrl(vexa_t *ctx);
/* Aligns the oriented photos with valid positions (and with them the whole
 * block) onto their POS by a similarity, refined by a pose graph of
 * co-visibility and position links with three photos or more; applied only
 * when the sum of position distances falls: 1 then, else 0 and nothing
 * changed. Needs usepos and gpsh above 0. */
VEXA_API int32_t vexa_align_pos(vexa_t *ctx);

/* --- Positions and control points ------------------------------------------
 *
 * vexa_load_pos reads a POS text file (name or 1-based photo number, three
 * coordinates, optionally three attitudes in degrees; separators tab, space,
 * comma, semicolon) into the photos' raw POS records. cls: 0 common, 1
 * precise accuracy (sets gpsh, gpsv, imu); mode: 0 lat lon, 1 lon lat, 2
 * easting northing, 3 northing easting. Sets usepos, possys = mode / 2,
 * camdir, caminc. 1 when read; 0 when the file cannot be opened or has a
 * line longer than 1023 bytes (nothing changed then). */
VEXA_API int vexa_load_pos(vexa_t *ctx, const char *path, int cls, int mode, double camdir, double caminc);
/* Converts every photo's raw POS into its POS exterior in project
 * coordinates (through the project transform when possys is 0) with angles
 * from the attitudes, or kappa along the flight when the file had none (imu
 * then becomes 0). 1 when done; 0, with every POS unchanged, when the
 * project transform cannot be built. */
VEXA_API int vexa_cal_pos(vexa_t *ctx);
/* Loads control points: a path ending in ".ctrl" reads the control file
 * (header "name type x y z n", then n lines "photo u v"), computes each new
 * type-3 point from its measurements and stores points and definitions; any
 * other path reads a plain list "name x y z" as plane-and-height control
 * without measurements. 1 when read and stored; 0 when the file cannot be
 * opened, has a line longer than 1023 bytes or a name longer than 63
 * characters (then nothing changes), or the project cannot be written. */
VEXA_API int vexa_load_ctrl(vexa_t *ctx, const char *path);
/* Writes the control definitions whose points exist as a .ctrl file. */
VEXA_API int vexa_save_ctrl(vexa_t *ctx, const char *path);
/* quad: 4 ground points (x, y) for the image corners (0, 0), (w-1, 0),
 * (w-1, h-1), (0, h-1) on the plane Z = groundheight from the photo's POS
 * exterior; corners whose ray misses the plane are mirrored through the
 * centre. Untouched when the centre's ray misses the plane. The caller
 * passes a zeroed quadrilateral. */
VEXA_API void vexa_predict_photo_area(vexa_t *ctx, int id, double quad[8]);
/* The overlap of two footprints in percent of the smaller one. */
VEXA_API double vexa_cal_overlap(const double a[8], const double b[8]);
/* Sets groundheight to the median flying-height estimate of consecutive
 * photos (an eighth of the image per step); unchanged with fewer than two
 * photos with cameras. */
VEXA_API void vexa_predict_ground_height(vexa_t *ctx);

/* --- Pair list ---------------------------------------------------------------
 *
 * The context's photo pairs, sorted ascending by (left, right) as long as
 * callers pass left < right. Insertion, test insertion, removal and reserving
 * take the context's point lock (wpt_lock); clearing and rebuilding from coded
 * points expect no other thread on the list. */

/* Index of the new pair (zero except left, right and overlap) or of the pair
 * already listed (unchanged); -1 when left = right or the list cannot grow. */
VEXA_API int32_t vexa_insert_pair(vexa_t *ctx, int32_t left, int32_t right, int32_t overlap);
/* Index of the new pair (zero except left, right and ntest = score); -1 when
 * left = right, when the list cannot grow, or when the pair was listed: its
 * ntest then becomes the truncated root mean square of the old and new score. */
VEXA_API int32_t vexa_insert_pair_test(vexa_t *ctx, int32_t left, int32_t right, int32_t score);
/* Removes the first pair (a, b) or (b, a); nothing when there is none. */
VEXA_API void vexa_remove_pair(vexa_t *ctx, int32_t a, int32_t b);
/* Grows the capacity to n zero-filled records when it is below n. */
VEXA_API void vexa_reserve_pair(vexa_t *ctx, int32_t n);
/* Empties the list and frees its storage. */
VEXA_API void vexa_clear_pair(vexa_t *ctx);
/* Rebuilds the list from the coded points (code > 0): one pair (smaller photo
 * id, larger) for every two observations in different photos, ncoin counting
 * them. Returns the number of pairs. */
VEXA_API int32_t vexa_gen_pair_code(vexa_t *ctx);

/* --- Coded-target projects --------------------------------------------------
 *
 * The orientation of a coded-target project (job 2): pairs from shared codes,
 * relative orientations, a seed pair (the first photo at the origin, the
 * second at a baseline of 1000), resections photo by photo with block
 * adjustments, the final adjustment, point coordinates and photo rms; then
 * points, photos and adjustment results are stored. Returns the number of
 * photos oriented. Fewer than two photos, a photo without camera, no pair
 * with four confirmed points or a cancel before the seed leave the context
 * and the project unchanged and fail as a stage does (cancel flag, message,
 * a line on stderr). */
VEXA_API int32_t vexa_target_orientation(vexa_t *ctx);
/* The network adjustment of an oriented coded-target project (job 5): 1 when
 * the adjustment succeeded; the results are stored in every case. */
VEXA_API int32_t vexa_target_netadjust(vexa_t *ctx);

/* --- Incremental orientation ---------------------------------------------
 *
 * Orients the photos from their tracks: pairwise relative orientation, seed
 * pairs, island growth by resection with in-loop adjustments, a final
 * adjustment, point coordinates and the photos' residual rms; removes outlier
 * points (unless cancelled) and writes points, photos, positions and the
 * adjustment results. norient counts the photos added. Returns the number of
 * photos oriented (all islands together); 0 when nothing was oriented or the
 * run ended early (fewer than 2 photos or inconsistent cameras: nothing is
 * changed or written). */
VEXA_API int32_t vexa_orientation(vexa_t *ctx);

#ifdef __cplusplus
}
#endif
