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
/* Projection matrices of the dense-stage views (float, row-major)           */
/* ------------------------------------------------------------------------ */

/* out (3 x 4) = the top three rows of the inverse of [K R | K t; 0 0 0 1]:
 * applied to (u d, v d, d, 1) it gives the grid point that projects to pixel
 * (u, v) at depth d. Non-zero when the matrix could be inverted; out is left
 * unchanged otherwise. */
VEXA_API int32_t ComposeInverseProjectionMatrix(const float *K, const float *R, const float *t, float *out);
VEXA_API void Mat33DotVec3(const float *M, const float *v, float *out);
VEXA_API void Mat33Transpose(const float *M, float *out);
/* out (3 values) = M v for a 3 x 4 M and a 4-vector v. */
VEXA_API void Mat34DotVec4(const float *M, const float *v, float *out);

/* ------------------------------------------------------------------------ */
/* Image clusters of the dense stage (tables cluster and cluster_neib)       */
/* ------------------------------------------------------------------------ */

/* Groups the oriented photos into clusters of a reference photo and its best
 * neighbours and stores them; 1 once the clusters are made (also when none
 * could be made), 0 when they could not be stored. */
VEXA_API int32_t vexa_gen_cluster(vexa_t *ctx);
/* Recomputes every cluster's depth range and box from its reference photo's
 * final depth map and stores the clusters; 1, or 0 when not stored. */
VEXA_API int32_t vexa_update_cluster(vexa_t *ctx);
/* Loads the clusters of the project database, dropping those of deleted
 * photos; 1, or 0 with the context's clusters unchanged. */
VEXA_API int32_t vexa_import_cluster(vexa_t *ctx);
/* Replaces both tables by the context's clusters in one transaction; 1, or 0
 * with the tables as they were. */
VEXA_API int32_t vexa_export_cluster(vexa_t *ctx);
/* Chooses the neighbours of a cluster whose reference `id` is set; returns
 * their number. */
VEXA_API int32_t cluster_cal_neib(vexa_t *ctx, cluster_t *cluster);
/* Fills K, R, T of an image whose width and height are set, in grid units;
 * 1, or 0 (image unchanged) without the photo or its camera. */
VEXA_API int32_t cal_param_KRT(vexa_t *ctx, int32_t id, dense_image_t *image);
/* Sets the cluster's depth range and box from the image's depth map (the
 * float limits when no pixel lies on or above the grid's floor). */
VEXA_API void cal_depth_box(const dense_image_t *image, cluster_t *cluster);
/* A sparse depth map of the photo's tie points (the nearest one where two
 * meet on a pixel) with normals (0, 0, 1); K, R, T and the size must be set. */
VEXA_API void cal_depth_map(vexa_t *ctx, int32_t id, dense_image_t *image);
/* Appends the camera-frame depths of the photo's tie points to a list grown
 * with the engine allocator. */
VEXA_API void cal_depth_range(vexa_t *ctx, int32_t id, const dense_image_t *image, int *count, int *capacity,
                              float **depths);

/* ------------------------------------------------------------------------ */
/* Views of the dense stage and voxel points                                  */
/* ------------------------------------------------------------------------ */

/* A set of view slots following the views of one cluster at a time. Every
 * view buffer comes from the engine allocator and belongs to the buffer. */
typedef struct image_buffer_t {
    int32_t count;         /* slots */
    dense_image_t *images; /* count views */
    int32_t *ids;          /* photo id per slot, 0 = empty */
    void *extra;           /* released with the buffer */
    uint64_t value;        /* kept for the caller */
    int32_t nconn;         /* read connections in conns */
    sqlite3 **conns;       /* one per worker thread (or NULL), closed with the buffer */
} image_buffer_t;

VEXA_API void image_buffer_init(image_buffer_t *buffer, int32_t count, uint64_t value);
/* Slot 0 takes the cluster's reference photo and slot i its i-th neighbour;
 * views already held are swapped or moved into place, only the others are
 * loaded (grey pixels; with depth maps of the working depth file when
 * with_depth). The number of views loaded, or -1 when the cluster does not
 * fit the buffer (nothing changed). */
VEXA_API int32_t image_buffer_load(vexa_t *ctx, image_buffer_t *buffer, const cluster_t *cluster, int32_t level,
                                   int32_t with_depth, int32_t threads);
VEXA_API void image_buffer_reset(image_buffer_t *buffer);
VEXA_API void image_buffer_free(image_buffer_t *buffer);

/* A photo undistorted, masked and decimated by 2^level with its camera: grey
 * pixels (load_src_image, load_src_image_depth) or colour (load_matched_image),
 * then the depth and normal maps of the working (or final) depth file, read
 * through db when it is not NULL. The import's result; 0 when the photo
 * cannot be loaded. */
VEXA_API int32_t load_src_image(vexa_t *ctx, int32_t id, dense_image_t *image, int32_t level);
VEXA_API int32_t load_src_image_depth(vexa_t *ctx, int32_t id, dense_image_t *image, int32_t level, sqlite3 *db);
VEXA_API int32_t load_matched_image(vexa_t *ctx, int32_t id, dense_image_t *image, int32_t level, sqlite3 *db);
/* No pixels: the camera and the final depth map at the photo's size shifted
 * right by level (depth zero where no map is stored). */
VEXA_API int32_t load_depth_image(vexa_t *ctx, int32_t id, dense_image_t *image, int32_t level);
/* Releases an image's five buffers (the record's other fields stay). */
VEXA_API void vexa_free_dense_image(dense_image_t *image);

/* Makes the tile's dense points from the final depth maps of the clusters
 * that reach it, one point per cell of the tile seen by at least minimg
 * samples, and stores them (one-file layout: through the connection opened
 * by vexa_begin_export_dpt). The number of points made. */
VEXA_API int32_t vexa_gen_dpt(vexa_t *ctx, int32_t tile);
/* Adds the samples of one view that fall into the tile to a voxel map of
 * the engine's ordered map keyed by the 64-bit cell code (treemap_compare_u64),
 * whose values are vexa_voxel_t records from the engine allocator; mutex may
 * be NULL when the map is private to the caller's thread. */
typedef struct vexa_voxel_t {
    uint64_t key;
    double x, y, z;    /* sums of project coordinates */
    double nx, ny, nz; /* sums of normals */
    double red, green, blue;
    int32_t samples;
} vexa_voxel_t;
VEXA_API void tile_add_dpt(vexa_t *ctx, const tile_t *tile, const dense_image_t *image, treemap_t *map,
                           mutex_t *mutex);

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
/* Dense matching                                                            */
/* ------------------------------------------------------------------------ */

/* The dense matching of the oriented project: depth maps of the reference
 * views (reused from the depth cache when it matches), the tile grid when
 * there is none, and the fused dense points with their view records in
 * dense.qvb. 1 when points were fused and the run was not cancelled, else 0;
 * a failure (also exhausted memory) writes one line on stderr and gives 0. */
VEXA_API int32_t vexa_gen_dense(vexa_t *ctx);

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
