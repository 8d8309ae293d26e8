/* The dense product store: the tile grid with its tile records, the depth
 * maps of the views and the dense points of the tiles. */
#pragma once

#include "vexa/records.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Records                                                                   */
/* ------------------------------------------------------------------------ */

/* One dense point of a tile. `code` is the Morton code (encode_morton3d) of
 * the point's cell in its tile; `level` its level of detail (0 base). */
struct dpoint_t {
    int32_t id; /* 1-based within its tile */
    double x, y, z;
    double nx, ny, nz;
    uint8_t red, green, blue;
    uint64_t code;
    int32_t level;
    int32_t support; /* observations merged into the point */
};

/* One observation of a dense point by an image. */
typedef struct vexa_dpoint_view_t {
    int32_t point_id;    /* id of the point in the same tile */
    int32_t image_index; /* the dense matcher's image number */
    float weight;
} vexa_dpoint_view_t;

/* One depth map as the dense matcher hands it to the store; the buffers
 * belong to the caller. */
typedef struct vexa_depth_blob_t {
    int32_t width;
    int32_t height;
    float min_depth;
    float max_depth;
    float *depth;  /* width x height, row-major (required) */
    float *normal; /* three planes of width x height: x, then y, then z (required) */
    float *cost;   /* width x height, or NULL */
    uint8_t *valid; /* width x height, or NULL */
} vexa_depth_blob_t;

/* One view at depth-map resolution; the buffers belong to whoever filled it.
 * A grid point G maps to c = R G + T in the camera frame (looking along +z,
 * y down the image); its pixel is (fx c.x / c.z + cx, fy c.y / c.z + cy). */
typedef struct dense_image_t {
    int32_t width, height;
    float K[9]; /* fx 0 cx / 0 fy cy / 0 0 1 */
    float R[9]; /* grid to camera frame, row-major */
    float T[3];
    float *depth;  /* width x height */
    float *normal; /* three planes of width x height */
    float *gray;   /* width x height */
    uint8_t *color; /* width x height x 3, RGB */
    void *spare;
} dense_image_t;

/* ------------------------------------------------------------------------ */
/* Tile grid                                                                 */
/* ------------------------------------------------------------------------ */

/* Lays a new grid over the oriented block, writes it to the project database
 * and then replaces the context's grid; the tile count, or 0 when no grid
 * could be made or stored (the context keeps its previous grid). */
VEXA_API int32_t vexa_gen_tile(vexa_t *ctx);
/* Replaces tables tile and tile_info by the context's grid in one
 * transaction: 1, or 0 (tables as before) when anything fails. */
VEXA_API int32_t vexa_export_tile(vexa_t *ctx);
/* Loads the grid from the project database: 1 (also when it holds none), 0
 * when the database cannot be opened or its tables cannot be read (the
 * context unchanged). */
VEXA_API int32_t vexa_import_tile(vexa_t *ctx);
/* Releases every tile with all its arrays, and the tile array. */
VEXA_API void vexa_clear_tile(vexa_t *ctx);

/* ------------------------------------------------------------------------ */
/* Depth maps (files depth.qvb and fdepth.qvb, or per view in the folder      */
/* layout). `final` 0 selects the working file, non-zero the final one.       */
/* ------------------------------------------------------------------------ */

VEXA_API int32_t vexa_begin_export_depth(vexa_t *ctx);
VEXA_API int32_t vexa_begin_export_fdepth(vexa_t *ctx);
VEXA_API void vexa_end_export_depth(vexa_t *ctx);
VEXA_API void vexa_end_export_fdepth(vexa_t *ctx);
VEXA_API int32_t vexa_begin_import_depth(vexa_t *ctx);
VEXA_API int32_t vexa_begin_import_fdepth(vexa_t *ctx);
VEXA_API void vexa_end_import_depth(vexa_t *ctx);
VEXA_API void vexa_end_import_fdepth(vexa_t *ctx);

VEXA_API int32_t vexa_export_depth_blob(vexa_t *ctx, int32_t id, const vexa_depth_blob_t *map);
VEXA_API int32_t vexa_export_fdepth_blob(vexa_t *ctx, int32_t id, const vexa_depth_blob_t *map);
VEXA_API int32_t vexa_export_depth(vexa_t *ctx, int32_t id, const dense_image_t *image);
VEXA_API int32_t vexa_export_fdepth(vexa_t *ctx, int32_t id, const dense_image_t *image);

/* The `_db` forms read through the caller's connection when it is not NULL. */
VEXA_API int32_t vexa_query_depth_blob(vexa_t *ctx, int32_t id, int32_t final, int32_t *width, int32_t *height,
                                       float *min_depth, float *max_depth);
VEXA_API int32_t vexa_query_depth_blob_db(vexa_t *ctx, int32_t id, int32_t final, int32_t *width, int32_t *height,
                                          float *min_depth, float *max_depth, sqlite3 *db);
VEXA_API int32_t vexa_read_depth_blob(vexa_t *ctx, int32_t id, int32_t final, float *depth, float *normal,
                                      float *cost, uint8_t *valid, int32_t width, int32_t height);
VEXA_API int32_t vexa_read_depth_blob_db(vexa_t *ctx, int32_t id, int32_t final, float *depth, float *normal,
                                         float *cost, uint8_t *valid, int32_t width, int32_t height, sqlite3 *db);
VEXA_API int32_t vexa_read_geometric_depth_blob_db(vexa_t *ctx, int32_t id, int32_t final, float *depth,
                                                   uint8_t *valid, int32_t width, int32_t height, sqlite3 *db);
VEXA_API int32_t vexa_import_depth(vexa_t *ctx, int32_t id, dense_image_t *image);
VEXA_API int32_t vexa_import_fdepth(vexa_t *ctx, int32_t id, dense_image_t *image);
VEXA_API int32_t vexa_import_depth_db(vexa_t *ctx, int32_t id, dense_image_t *image, sqlite3 *db);
VEXA_API int32_t vexa_import_fdepth_db(vexa_t *ctx, int32_t id, dense_image_t *image, sqlite3 *db);

/* A private read-only connection for one worker thread (one-file layout). */
VEXA_API sqlite3 *vexa_open_depth_read_connection(vexa_t *ctx, int32_t final);
VEXA_API void vexa_close_depth_read_connection(sqlite3 *db);

/* Non-zero when the view's map is stored at the photo's size shifted right
 * by the dense level. Never creates a file. */
VEXA_API int32_t vexa_depth_generated(vexa_t *ctx, int32_t id);
VEXA_API int32_t vexa_fdepth_generated(vexa_t *ctx, int32_t id);

/* ------------------------------------------------------------------------ */
/* Dense points (dense.qvb, or per tile in the folder layout)                */
/* ------------------------------------------------------------------------ */

VEXA_API int32_t vexa_begin_export_dpt(vexa_t *ctx);
/* The same operation under the name the 3D view's deletion uses. */
VEXA_API int32_t vexa_begin_remove_dpt(vexa_t *ctx);
VEXA_API void vexa_end_export_dpt(vexa_t *ctx);
VEXA_API int32_t vexa_begin_import_dpt(vexa_t *ctx);
VEXA_API void vexa_end_import_dpt(vexa_t *ctx);

/* In memory only. */
VEXA_API int32_t vexa_reserve_dpt(vexa_t *ctx, int32_t tile, int32_t n);
VEXA_API int32_t vexa_insert_dpt(vexa_t *ctx, int32_t tile, dpoint_t *point);
VEXA_API int32_t vexa_free_dpt(vexa_t *ctx, int32_t tile);
/* For qsort over dpoint_t: highest level first. */
VEXA_API int compare_dpoint_level(const void *a, const void *b);

VEXA_API int32_t vexa_import_dpt(vexa_t *ctx, int32_t tile);
VEXA_API int32_t vexa_export_dpt(vexa_t *ctx, int32_t tile);
VEXA_API int32_t vexa_clear_export_dpt(vexa_t *ctx, int32_t tile);
VEXA_API int32_t vexa_clear_export_dpt_views(vexa_t *ctx, int32_t tile);
VEXA_API int32_t vexa_append_export_dpt(vexa_t *ctx, int32_t tile);
VEXA_API int32_t vexa_append_export_dpt_views(vexa_t *ctx, int32_t tile, const vexa_dpoint_view_t *views,
                                              int32_t n);
VEXA_API int32_t vexa_clear_export_dpt_all(vexa_t *ctx);
VEXA_API int32_t vexa_import_dpt_views(vexa_t *ctx, int32_t tile, vexa_dpoint_view_t **out, int32_t *n);
VEXA_API int32_t vexa_import_dpt_views_selected(vexa_t *ctx, int32_t tile, const int32_t *ids, int32_t nids,
                                                vexa_dpoint_view_t **out, int32_t *n);
typedef void (*vexa_dpt_view_cb)(const vexa_dpoint_view_t *view, uint64_t user);
VEXA_API int32_t vexa_visit_dpt_views_selected(vexa_t *ctx, int32_t tile, const int32_t *ids, int32_t nids,
                                               vexa_dpt_view_cb callback, uint64_t user, int32_t *n);
VEXA_API int32_t vexa_dpt_count(vexa_t *ctx, int32_t tile);
/* Stored-state tests of the cluster master: the tile's points are stored
 * (complete packed object, else legacy table); their levels are assigned
 * (the first stored point has a level above 0, or the tile is empty). */
VEXA_API int32_t vexa_dpt_generated(vexa_t *ctx, int32_t tile);
VEXA_API int32_t vexa_lod_generated(vexa_t *ctx, int32_t tile);

/* ------------------------------------------------------------------------ */
/* Moving-least-squares surface around one point                             */
/* ------------------------------------------------------------------------ */

/* The fit around one query point. The local frame is (u_axis, v_axis,
 * normal) at `mean`; the height polynomial of order p is
 * z(u, v) = sum c[i] u^k v^j over k = 0..p (outer) and j = 0..p-k (inner), so
 * the six coefficients of order 2 belong to 1, v, v^2, u, uv, u^2. */
typedef struct mls_result_t {
    double query[3];
    double mean[3];   /* the query projected onto the plane (the query when invalid) */
    double normal[3]; /* unit plane normal */
    double u_axis[3]; /* normal x v_axis */
    double v_axis[3]; /* a unit vector orthogonal to normal */
    int32_t ncoef;    /* coefficients held in coef (0: none) */
    double *coef;     /* from malloc; the caller frees it */
    int32_t nneighbor;
    double curvature; /* |smallest eigenvalue / trace| of the neighbours' covariance */
    int32_t order;    /* order in use; 1 when no polynomial is held */
    bool valid;       /* the plane could be fitted */
} mls_result_t;

/* A projected point with its local coordinates and the surface normal. */
typedef struct mls_projection_t {
    double u, v;
    double point[3];
    double normal[3];
} mls_projection_t;

/* The height and its partial derivatives at one (u, v). */
typedef struct mls_derivatives_t {
    double z, z_u, z_v, z_uu, z_vv, z_uv;
} mls_derivatives_t;

/* Projection methods. */
#define MLS_PROJECT_NONE 0       /* the plane only */
#define MLS_PROJECT_SIMPLE 1     /* along the plane normal */
#define MLS_PROJECT_ORTHOGONAL 2 /* the closest point of the polynomial surface */

/* Fits `result` for positions[query] (packed x, y, z) from `count` neighbour
 * indices into the same array; h is the Gaussian weight parameter. */
VEXA_API void computeMLSSurface(mls_result_t *result, const double *positions, int32_t query, int32_t count,
                                const int32_t *neighbors, double h, int32_t order);
/* Projects the query point: 1 when the polynomial was used, else `valid`. */
VEXA_API int32_t projectQueryPoint(const mls_result_t *result, int32_t method, int32_t required,
                                   mls_projection_t *out);
/* Projects any point: 1 onto the polynomial, 0 onto the plane. */
VEXA_API int32_t projectPoint(const mls_result_t *result, const double *point, int32_t method, int32_t required,
                              mls_projection_t *out);
VEXA_API void projectPointToMLSPlane(mls_projection_t *out, const mls_result_t *result, double u, double v);
VEXA_API void projectPointSimpleToPolynomialSurface(mls_projection_t *out, const mls_result_t *result, double u,
                                                    double v);
/* uvw: the local coordinates of the point to project. */
VEXA_API void projectPointOrthogonalToPolynomialSurface(mls_projection_t *out, const mls_result_t *result,
                                                        const double *uvw);
/* out = (u, v, w) of a point in the local frame. */
VEXA_API void getMLSCoordinates(const mls_result_t *result, const double *point, double *out);
VEXA_API double getPolynomialValue(const mls_result_t *result, double u, double v);
VEXA_API void getPolynomialPartialDerivative(mls_derivatives_t *out, const mls_result_t *result, double u, double v);
/* The two principal curvatures, the smaller in magnitude first (1e-5 both
 * without a usable polynomial). */
VEXA_API void calculatePrincipalCurvatures(const mls_result_t *result, double u, double v, double *out);

/* ------------------------------------------------------------------------ */
/* Levels of detail of the dense points                                      */
/* ------------------------------------------------------------------------ */

/* Filters, smooths and levels every tile's points and stores them in level
 * order with their view records renumbered. When dense.qvb cannot be opened
 * the cancel flag is set, the jobs' sign of a failed stage. */
VEXA_API void vexa_gen_dense_lod(vexa_t *ctx);
/* The same for one tile (0-based index); dense.qvb held open by the caller
 * outside the folder layout. */
VEXA_API void vexa_gen_dense_lod_tile(vexa_t *ctx, int32_t tile);
/* Moves every loaded point of the tile onto its local surface with a fresh
 * normal and drops the points that have too few neighbours. */
VEXA_API void tile_smooth(vexa_t *ctx, tile_t *tile);

/* ------------------------------------------------------------------------ */
/* Deletion, outlier removal and the tile pool                               */
/* ------------------------------------------------------------------------ */

/* Deletes the listed point ids of one tile with their view records; the
 * other points keep their ids. 1 on success, 0 with the tile as stored. */
VEXA_API int32_t vexa_remove_dpt(vexa_t *ctx, int32_t tile, int32_t count, const int32_t *ids);
/* Closes the dense connection held in the context, in every layout. */
VEXA_API void vexa_end_remove_dpt(vexa_t *ctx);
/* Thins every tile by the nearest-neighbour distances of its points' cells;
 * always 0. */
VEXA_API int32_t vexa_remove_outlier_dpt(vexa_t *ctx);
/* Slots hold tile ids (index + 1) whose points are loaded, 0 when empty.
 * Afterwards slot i holds wanted[i], each loaded once; tiles no longer
 * wanted are released. The wanted ids must be distinct and no more than the
 * slots (else nothing happens). */
VEXA_API void read_dpt_pool(vexa_t *ctx, int32_t nslots, int32_t *slots, int32_t nwanted, const int32_t *wanted);
/* Releases the points of every tile in the slots; the slots stay as they are. */
VEXA_API void release_dpt_pool(vexa_t *ctx, int32_t nslots, const int32_t *slots);

#ifdef __cplusplus
}
#endif
