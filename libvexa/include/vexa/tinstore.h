/* The TIN and textured-mesh stores of the tiles (tin.qvb and tex.qvb, or one
 * file per tile in the folder layout), the in-memory meshes of a tile, their
 * vertex normals and box crop, and the planar triangulation. */
#pragma once

#include "vexa/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Records                                                                   */
/* ------------------------------------------------------------------------ */

/* One TIN vertex. Ids are 1-based within the tile (array position + 1 after
 * every build or sort); a negative level marks a deleted vertex. */
struct vertex_t {
    int32_t id;
    int32_t level; /* coarsest level whose triangles use the vertex */
    double x, y, z;
    double nx, ny, nz; /* unit length after vexa_tin_cal_normal; 0 when unknown */
    uint8_t red, green, blue;
    uint8_t alpha; /* 0: the vertex has no colour */
};

/* One triangle: the ids of its corners in winding order. */
struct tri_t {
    int32_t id;
    int32_t level; /* 0 full resolution, higher coarser, negative deleted */
    int32_t va, vb, vc;
};

/* One triangle of an index list. */
typedef struct triple_t {
    int32_t a, b, c;
} triple_t;

/* One image that sees a vertex. */
struct vexa_vertex_view_t {
    int32_t vertex_id;   /* id of the vertex in the same tile, at least 1 */
    int32_t image_index; /* the dense matcher's image number, at least 0 */
    float weight;
};

/* Texture coordinates of one triangle corner: 0..1 across the material
 * image's width (u) and height (v, 0 at the first row). */
struct vexa_tex_t {
    int32_t id;
    int32_t material;
    double u, v;
};

/* One material: an encoded texture image owned by the tile's material array
 * (released by vexa_free_tex). */
struct vexa_mat_t {
    int32_t id;
    char name[64]; /* NUL-terminated, at most 63 characters */
    int32_t image_size;
    int32_t image_kind; /* 0 PNG, 1 JPEG, 2 TIFF */
    uint8_t *image;
};

/* One textured triangle: corner vertex ids and their texture-coordinate ids. */
struct vexa_textri_t {
    int32_t id;
    int32_t level;
    int32_t material;
    int32_t va, vb, vc;
    int32_t ta, tb, tc;
};

/* Triangle's input/output record, passed through by vexa_trianglulate. */
struct triangulateio;

/* ------------------------------------------------------------------------ */
/* TIN of the tiles                                                          */
/* ------------------------------------------------------------------------ */

/* Brackets of the one-file layout (the folder layout: begin returns 0, end
 * does nothing). vexa_end_import_tin is the same operation as
 * vexa_end_export_tin. */
VEXA_API int32_t vexa_begin_export_tin(vexa_t *ctx);
VEXA_API int32_t vexa_begin_import_tin(vexa_t *ctx);
VEXA_API void vexa_end_export_tin(vexa_t *ctx);
VEXA_API void vexa_end_import_tin(vexa_t *ctx);

/* In memory. Inserts write the new id into the caller's record and return
 * it (0 when the array cannot grow); reserves resize to exactly n records
 * and refuse n below the count. A view insert that cannot grow keeps the
 * views held and returns 0. */
VEXA_API int32_t vexa_insert_vertex(vexa_t *ctx, int32_t tile, vertex_t *v);
VEXA_API int32_t vexa_insert_tri(vexa_t *ctx, int32_t tile, tri_t *t);
VEXA_API int32_t vexa_insert_vertex_view(vexa_t *ctx, int32_t tile, const vexa_vertex_view_t *w);
VEXA_API int32_t vexa_reserve_vertex(vexa_t *ctx, int32_t tile, int32_t n);
VEXA_API int32_t vexa_reserve_tri(vexa_t *ctx, int32_t tile, int32_t n);
VEXA_API vertex_t *vexa_get_vertex(vexa_t *ctx, int32_t tile, int32_t id);
VEXA_API tri_t *vexa_get_tri(vexa_t *ctx, int32_t tile, int32_t id);
VEXA_API int32_t vexa_free_tin(vexa_t *ctx, int32_t tile);
/* Orders vertices and triangles by level (highest first), drops deleted
 * records, renumbers and remaps the triangles' corners and the views. */
VEXA_API void vexa_tin_sort(vexa_t *ctx, int32_t tile);

/* In the file. Export replaces the tile's stored TIN in one transaction (1,
 * or 0 with the stored TIN unchanged); import loads it (1 whenever a
 * connection was available, also for a tile with nothing stored). */
VEXA_API int32_t vexa_export_tin(vexa_t *ctx, int32_t tile);
VEXA_API int32_t vexa_import_tin(vexa_t *ctx, int32_t tile);
VEXA_API int32_t vexa_import_tin_db(vexa_t *ctx, int32_t tile, sqlite3 *db);
/* Stored triangles of the tile. */
VEXA_API int32_t vexa_tin_count(vexa_t *ctx, int32_t tile);
/* Non-zero when the tile's TIN is stored (complete packed object, else the
 * legacy table's row count). */
VEXA_API int32_t vexa_tin_generated(vexa_t *ctx, int32_t tile);

/* Unit vertex normals from the corner angles of every triangle using the
 * vertex (facing the side from which va, vb, vc run clockwise). */
VEXA_API void vexa_tin_cal_normal(vexa_t *ctx, int32_t tile);
/* Cuts the tile's triangles against its box widened by its own size on every
 * side; the number of triangles left, or -1 for a bad tile or when memory
 * runs out (the tile unchanged). */
VEXA_API int32_t vexa_tin_crop(vexa_t *ctx, int32_t tile);

/* ------------------------------------------------------------------------ */
/* Textured meshes of the tiles                                              */
/* ------------------------------------------------------------------------ */

VEXA_API int32_t vexa_begin_export_tex(vexa_t *ctx);
VEXA_API int32_t vexa_begin_import_tex(vexa_t *ctx);
VEXA_API void vexa_end_export_tex(vexa_t *ctx);
/* Closes a held texture connection in either layout. */
VEXA_API void vexa_end_import_tex(vexa_t *ctx);

/* In memory. Inserts double the capacity (1 from empty) and return the new
 * id, 0 when the array cannot grow; vexa_insert_mat hands the record's image
 * to the tile. Reserves resize to exactly n and refuse n below the capacity. */
VEXA_API int32_t vexa_insert_texvert(vexa_t *ctx, int32_t tile, vertex_t *v);
VEXA_API int32_t vexa_insert_tex(vexa_t *ctx, int32_t tile, vexa_tex_t *t);
VEXA_API int32_t vexa_insert_textri(vexa_t *ctx, int32_t tile, vexa_textri_t *t);
VEXA_API int32_t vexa_insert_mat(vexa_t *ctx, int32_t tile, vexa_mat_t *m);
VEXA_API int32_t vexa_reserve_texvert(vexa_t *ctx, int32_t tile, int32_t n);
VEXA_API int32_t vexa_reserve_tex(vexa_t *ctx, int32_t tile, int32_t n);
VEXA_API int32_t vexa_reserve_textri(vexa_t *ctx, int32_t tile, int32_t n);
VEXA_API int32_t vexa_reserve_mat(vexa_t *ctx, int32_t tile, int32_t n);
VEXA_API vexa_tex_t *vexa_get_tex(vexa_t *ctx, int32_t tile, int32_t id);
/* Releases the four arrays and every material image. */
VEXA_API int32_t vexa_free_tex(vexa_t *ctx, int32_t tile);
/* Orders vertices and triangles by level, drops deleted ones and renumbers
 * the vertices; texture coordinates and materials stay as they are. */
VEXA_API void vexa_tex_sort(vexa_t *ctx, int32_t tile);

VEXA_API int32_t vexa_export_tex(vexa_t *ctx, int32_t tile);
VEXA_API int32_t vexa_import_tex(vexa_t *ctx, int32_t tile);
/* Reloads material id's image from the legacy material table; 1 when found. */
VEXA_API int32_t vexa_import_mat(vexa_t *ctx, int32_t tile, int32_t id);
VEXA_API int32_t vexa_tex_count(vexa_t *ctx, int32_t tile);
VEXA_API int32_t vexa_tex_generated(vexa_t *ctx, int32_t tile);

/* ------------------------------------------------------------------------ */
/* Clipping by a drawn polygon                                               */
/* ------------------------------------------------------------------------ */

/* Cuts the listed tiles' TIN (vexa_tin_clip) or textured mesh (vexa_tex_clip)
 * by a polygon of npoint (x, y) points in the 2D space of `matrix` (4 x 4,
 * row-major; a point is the row vector (x, y, z, 1) times the matrix, then
 * divided by its fourth component). keep_inside non-zero keeps the surface
 * inside the polygon, 0 removes it. Each tile with triangles is rebuilt,
 * sorted, oriented to its vertex normals and stored again (a clipped TIN
 * without vertex views). 1 when every listed tile was loaded and stored (or
 * had nothing to clip); 0 otherwise, a tile that failed keeping its stored
 * state. A polygon of fewer than 3 points, a bad tile list, or a matrix that
 * maps a corner to w = 0 changes nothing and gives 0. */
VEXA_API int32_t vexa_tin_clip(vexa_t *ctx, const double *matrix, int32_t npoint, const double *points,
                               int32_t ntile, const int32_t *tiles, int32_t keep_inside);
VEXA_API int32_t vexa_tex_clip(vexa_t *ctx, const double *matrix, int32_t npoint, const double *points,
                               int32_t ntile, const int32_t *tiles, int32_t keep_inside);

/* ------------------------------------------------------------------------ */
/* Planar triangulation                                                      */
/* ------------------------------------------------------------------------ */

/* Triangulates the input's points (scaled into the unit square for the call
 * and restored afterwards) with Triangle's switches; the caller owns every
 * list, including those the call allocates in `out` (released with free).
 * Fewer than three points, or points without extent, give no triangles. */
VEXA_API void vexa_trianglulate(const char *switches, struct triangulateio *in, struct triangulateio *out,
                                struct triangulateio *vorout);

/* ------------------------------------------------------------------------ */
/* Border crop, levels of detail and curtains of a TIN tile                  */
/* ------------------------------------------------------------------------ */

/* Meshes the tile from the dense points loaded for it and its neighbours:
 * writes its TIN arrays and makes one progress step. 1 when the tile received
 * a surface and the job is not cancelled, else 0 (a failed tile keeps no TIN).
 * The two names are one operation. */
VEXA_API int32_t vexa_gen_tin(vexa_t *ctx, int32_t tile);
VEXA_API int32_t vexa_gen_tin_poisson(vexa_t *ctx, int32_t tile);
/* Textures the tile from its stored TIN, level of detail by level, and
 * writes the textured mesh, making four progress steps. 1 on success and
 * for a tile without triangles; 0 for an invalid tile (no progress step) or
 * when any level fails (nothing of the tile is written). */
VEXA_API int32_t vexa_gen_texture(vexa_t *ctx, int32_t tile);
/* Evens out the colour steps between the stored textured tiles: samples both
 * sides of every face two tiles share, solves one smooth RGB correction per
 * tile, checks it on held-out samples and, when it helps, rewrites every
 * tile's material images with it (8-bit RGB materials only; others keep
 * their bytes). 1 when there is nothing to adjust (fewer than 2 tiles) or the
 * correction was accepted and every tile written; 0 on cancellation,
 * rejection or a failed write ("... texture cache unchanged" when rejected).
 * The dry run prints the same lines, writes nothing and returns the
 * acceptance. */
VEXA_API int32_t vexa_tex_seamless(vexa_t *ctx);
VEXA_API int32_t vexa_tex_seamless_dry_run(vexa_t *ctx);
/* Solves a gain and a bias per channel for every photo so that the colours of
 * the tie points agree across the oriented photos (scale > 0) that see them,
 * and checks the solution on every fifth sample held out. 1 when a solution
 * was found and accepted; with apply non-zero it is then written into the
 * photo records (a1..a3, hb1..hb3) and the project's photoharmo table. 0 when
 * there is nothing to solve, the job is cancelled, the samples are too few,
 * the solution is rejected or the project cannot be written: the records and
 * the project then keep their values. Diagnostics begin "view-exposure". */
VEXA_API int32_t vexa_solve_view_exposure(vexa_t *ctx, int32_t apply);
/* Cuts every triangle of the tile to its box, welds the cut points on the
 * weld grid (res, else the tile tolerance) and aligns the border vertices
 * with the face neighbours held in memory; the triangle count afterwards, 0
 * (tile unchanged) for an empty tile or when memory runs out. */
VEXA_API int32_t vexa_tin_crop_cgal(vexa_t *ctx, int32_t tile);
/* Repairs the tile's TIN before use and writes it back as level 0 (every
 * level is read): drops triangles naming no vertex, triangles smaller than a
 * weld cell (res, else the tile tolerance), pieces of fewer than 100
 * triangles hanging on one edge, components below 1 % of the faces (at least
 * 100) or of the area; fills holes of at most 128 edges away from the box
 * faces (never a component's outer border); moves points far outside onto the
 * box, welds on the weld grid and aligns the border with the face neighbours
 * in memory. Vertex views, colours and normals follow their weld cell. The
 * triangle count afterwards; 0 (tile unchanged) for an index outside the grid
 * or a tile without a valid triangle. */
VEXA_API int32_t vexa_tin_clean_cgal(vexa_t *ctx, int32_t tile);
/* Builds levels 1..tincfg.loddepth, each from the level below, with
 * meshoptimizer; the triangle count afterwards, 0 for an empty tile. */
VEXA_API int32_t vexa_tin_simplify_meshopt(vexa_t *ctx, int32_t tile);
/* The same levels by edge collapse with the edges on the box faces kept. */
VEXA_API int32_t vexa_tin_simplify_cgal(vexa_t *ctx, int32_t tile);
/* Levels of detail by quadric edge collapse, the open border locked: level 0
 * from the tile's level-0 triangles (simplified to tincfg.trinum when it has
 * more), levels 1..tincfg.loddepth each a quarter of the one below, over the
 * tile's own vertices; earlier levels above 0 are replaced. Triangles with
 * unknown, deleted or repeated corners are dropped. 1 when levels were
 * built; 0 for a bad tile, one of at most 256 usable triangles, or when
 * memory runs out (the tile unchanged in these cases). */
VEXA_API int32_t vexa_tin_simplify(vexa_t *ctx, int32_t tile);
/* Hangs curtains of level L from each level-L border edge on a box face to
 * the level-(L + 1) border; the triangles added. Prints one line on stderr. */
VEXA_API int32_t vexa_tin_add_lod_skirts(vexa_t *ctx, int32_t tile);

#ifdef __cplusplus
}
#endif
