/* Mesh generators of the engine that stand on their own: iso-surfaces of
 * signed distance grids by marching cubes, and the greedy projection
 * triangulation of an oriented point cloud. Every array they hand back comes
 * from the C heap and belongs to the caller. Single-threaded; separate calls
 * share nothing. */
#pragma once

#include "vexa/api.h"
#include "vexa/util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Marching cubes                                                            */
/* ------------------------------------------------------------------------ */

/* A welded triangle mesh. */
typedef struct MCM {
    double *vertices;        /* x, y, z per vertex */
    int32_t *indices;        /* three vertex indices per triangle */
    int32_t vertex_capacity; /* doubles */
    int32_t vertex_count;    /* doubles written (3 per vertex) */
    int32_t index_capacity;
    int32_t index_count;     /* indices written (3 per triangle) */
    treemap_t *weld;         /* grid-edge key -> vertex record, while the mesh is built */
} MCM;

/* An oriented point cloud. */
typedef struct XYZ {
    double *points;  /* 3 per point */
    double *normals; /* 3 per point, unit length */
    int32_t count;
} XYZ;

/* The value of grid node (i, j, k) for generateMeshFromTSDFSparse. */
typedef float (*mcm_sample_fn)(void *user, int32_t i, int32_t j, int32_t k);

/* An empty mesh, or NULL when out of memory. */
VEXA_API MCM *initMCM(void);
/* Frees the mesh and everything it holds; *mesh is left as it was. */
VEXA_API void freeMCM(MCM **mesh);
/* A cloud of count points with uncleared arrays, or NULL (count < 0, out of
 * memory). */
VEXA_API XYZ *initXYZ(int32_t count);
VEXA_API void freeXYZ(XYZ **cloud);

/* out = the zero crossing between p1 (value v1) and p2 (value v2) along the
 * straight line; the midpoint when |v2 - v1| < 1e-8. */
VEXA_API void interpolateEdge(const double *p1, const double *p2, float v1, float v2, double *out);

/* The zero iso-surface of a dense grid of nx * ny * nz floats, node (x, y, z)
 * at x + nx * (y + ny * z), in grid units times voxel_size. Cubes with a NaN
 * corner are skipped. NULL for missing values, a side below 2 or above 32768,
 * a voxel size that is not finite and positive, or when out of memory. */
VEXA_API MCM *generateMeshFromTSDF(const float *values, int32_t nx, int32_t ny, int32_t nz, double voxel_size);
/* The same with every corner value read through sample (eight calls per cube). */
VEXA_API MCM *generateMeshFromTSDFSparse(int32_t nx, int32_t ny, int32_t nz, double voxel_size,
                                         mcm_sample_fn sample, void *user);
/* The surface of an oriented cloud: a signed distance grid of cell a * b over
 * the unit cube (the cloud is scaled into it when it does not lie there
 * already, and the mesh scaled back), polygonised with spacing a * b. NULL for
 * a missing or non-finite cloud, a * b not finite and positive, a grid above
 * 1024^3 nodes, or when out of memory. */
VEXA_API MCM *generateMeshFromXYZ(const XYZ *cloud, double a, double b);

/* ------------------------------------------------------------------------ */
/* Greedy projection triangulation                                           */
/* ------------------------------------------------------------------------ */

/* One neighbour of the point being processed. */
typedef struct greedy_angle_t {
    double angle;  /* in the tangent plane, atan2 */
    int32_t index; /* point index, -1 for none */
    int32_t slot;  /* neighbour slot */
    uint8_t visible;
} greedy_angle_t;

/* Point states. */
enum {
    GREEDY_NONE = -1,
    GREEDY_FREE = 0,
    GREEDY_FRINGE = 1,
    GREEDY_BOUNDARY = 2,
    GREEDY_COMPLETED = 3
};

/* Parameters, results and working state of one triangulation. */
typedef struct greedy_projection_t {
    double mu;                   /* neighbours within mu * nearest distance */
    double search_radius;        /* longest edge */
    int32_t max_neighbors;
    double min_angle;            /* radians */
    double max_angle;
    double max_surface_angle;
    uint8_t normal_consistency;  /* 0: opposite normals count as the same */
    uint8_t consistent_ordering; /* 1: triangles wind with their first vertex's normal */
    treemap_t *grid;             /* cell key -> kept point, during a call */
    int32_t kept_points;
    int32_t triangle_capacity;
    int32_t triangle_count;      /* indices written, 3 per triangle */
    int32_t *triangles;          /* output, owned by the caller */
    greedy_angle_t *angles;
    int32_t current;
    int32_t *state;
    int32_t *source;
    int32_t *first_fringe;
    int32_t *second_fringe;
    int32_t *part;
    int32_t queue_count, queue_capacity;
    int32_t *queue;
    uint8_t current_free;
    int32_t current_neighbor;
    uint8_t prev_is_first, prev_is_second, next_is_first, next_is_second, first_changed, second_changed;
    int32_t new_boundary;
    uint8_t already_connected;
    double projected[3];
    double u[3], v[3];
    double uv_first[2], uv_second[2], uv_next_first[2], uv_next_second[2];
    double scratch[3];
    double cell_size;
} greedy_projection_t;

/* Writes the default parameters for a thinning cell of cell_size; always 0. */
VEXA_API int32_t greedy_projection_init(greedy_projection_t *ctx, double cell_size);
/* Triangulates the cloud and returns the number of triangle indices written
 * to ctx->triangles (a new C-heap array the caller frees). The cloud's arrays
 * are thinned in place to one point per cell: their first ctx->kept_points
 * entries are the points the indices refer to. 0 when nothing could be
 * triangulated, for bad arguments, a cloud wider than 65536 cells on an axis
 * (arrays left as they were) or when out of memory. */
VEXA_API int32_t greedy_projection_reconstruct(greedy_projection_t *ctx, XYZ *cloud);

#ifdef __cplusplus
}
#endif
