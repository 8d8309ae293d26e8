/*
 * dem: the Varelto products library.
 *
 * Elevation models (DSM, DEM) and orthophotos (DOM) as compressed tiles in
 * product databases, their tile codecs, the product plane and a few support
 * routines. A flat interface of free functions on records that the caller
 * owns; buffers hung on the product records come from the engine's guarded
 * heap (safe_malloc) and are released by the library's free functions.
 * Nothing is thrown across this interface.
 *
 * Storage: every product database is opened through the engine's keyed open
 * (vexa_open_product_db). In the per-tile layout (the context's edition 2)
 * each tile and each single ortho has a database file of its own, n.qvb in
 * the folder named after the product's file (dsm/7.qvb beside dsm.qvb).
 */
#ifndef DEM_DEM_H
#define DEM_DEM_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "img.h"
#include "vexa.h"
#include "vexamath.h"

#if defined(DEM_BUILDING)
#define DEM_API __attribute__((visibility("default")))
#else
#define DEM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The format version this library writes into every product database. */
#define DEM_STORE_VERSION 78
/* Cells and pixels per tile side. */
#define DEM_TILE_SIZE 4096
/* A cell without data; any height at or below it counts as no data. */
#define DEM_NO_DATA (-32768.0f)

/* ------------------------------------------------------------------------ */
/* Elevation models                                                          */
/* ------------------------------------------------------------------------ */

/* One tile of an elevation raster: nx x ny float heights, row-major (cell i
 * of row j at i + j * nx), rows towards increasing y. */
typedef struct dsm_tile_t {
    double x0, y0;    /* lower corner in the product plane */
    double cell;
    int nx, ny;
    float maxh, minh; /* range of the data cells; -FLT_MAX / FLT_MAX while none */
    float *data;      /* NULL while not loaded */
} dsm_tile_t;

/* A DSM (type 9) or DEM (type 10): a grid of nx x ny tiles, tile (c, r) at
 * index c + r * nx, its database row id index + 1. */
typedef struct dsm_t {
    int type;
    double x0, y0;    /* corner of tile 0, cell 0 */
    double cell;
    double proj1, proj2, proj3, proj4, proj5, proj6, proj7, proj8, proj9; /* normal, up, centre */
    int nx, ny;
    float maxh, minh;
    dsm_tile_t *tiles;
    int win_x0, win_x1, win_y0, win_y1; /* tile window kept by dsm_import_rect, inclusive */
} dsm_t;

/* Connection slots of the context. In the per-tile layout the begin calls
 * open nothing and return 0 (every tile call opens its own file). */
DEM_API int vexa_begin_import_dsm(vexa_t *ctx);
DEM_API int vexa_begin_import_dem(vexa_t *ctx);
DEM_API void vexa_end_import_dsm(vexa_t *ctx);
DEM_API void vexa_end_import_dem(vexa_t *ctx);
DEM_API int vexa_begin_export_dsm(vexa_t *ctx);
DEM_API int vexa_begin_export_dem(vexa_t *ctx);
DEM_API void vexa_end_export_dem(vexa_t *ctx);

/* Info writers: version, dsm_info and one header row per tile (in the
 * per-tile layout in each tile's file). 1 when the whole layout was
 * written; 0 when a file does not open, a value is not finite or an insert
 * fails (a failed insert writes nothing of that file's rows). */
DEM_API int vexa_export_dsm_info(vexa_t *ctx, dsm_t *rec);
DEM_API int vexa_export_dem_info(vexa_t *ctx, dsm_t *rec);
/* Stores tile `tile`'s data (which the caller has set): its range is
 * scanned (the DSM writer also widens the record's), the heights are
 * compressed into the caller's reusable buffer (DSM) or one of its own (DEM)
 * and the row is updated. 1 stored, 0 otherwise. */
DEM_API int vexa_export_dsm(vexa_t *ctx, dsm_t *rec, int tile, int *buf_size, void **buf);
DEM_API int vexa_export_dem(vexa_t *ctx, dsm_t *rec, int tile);

/* Reads the layout (tiles unloaded) into the record: nx * ny, or 0 when the
 * product database does not open. The DEM reader leaves the projection
 * fields as they were. */
DEM_API int vexa_import_dsm(vexa_t *ctx, dsm_t *rec);
DEM_API int vexa_import_dem(vexa_t *ctx, dsm_t *rec);
/* Loads one tile's heights. A blob that does not decode to exactly
 * nx * ny * 4 bytes leaves the tile unloaded. 1 when a connection was
 * available, else 0. */
DEM_API int dsm_import_index(vexa_t *ctx, dsm_t *rec, int tile);
/* The same into a caller buffer of the tile's nx * ny floats; the buffer is
 * untouched unless a whole tile was decoded. */
DEM_API void dsm_import_index_data(vexa_t *ctx, dsm_t *rec, int tile, float *dst);
/* Keeps the tiles of rect = {first column, last column, first row, last row}
 * (clamped in place) loaded and frees the other tiles of the previous
 * window. Returns 1. */
DEM_API int dsm_import_rect(vexa_t *ctx, dsm_t *rec, int rect[4]);
/* The height at (x, y) of the product plane into *h: the cell's index in its
 * tile, or -1 outside the grid, in an unloaded tile or on a no-data cell. */
DEM_API int get_dem_height(const dsm_t *rec, double x, double y, double *h);
/* Byte length of the stored blob of DSM tile `tile`; 0 when none. */
DEM_API int vexa_dsm_generated(vexa_t *ctx, int tile);
/* Frees every tile's data and the tile array, then zero-fills the record. */
DEM_API void vexa_free_dsm(dsm_t *rec);

/* ------------------------------------------------------------------------ */
/* Elevation points                                                          */
/* ------------------------------------------------------------------------ */

/* A request for spot heights: the caller allocates and fills it. */
typedef struct elevation_point_t {
    int data_source;       /* 0: the DSM; nonzero: the DEM */
    dsm_t *dsm;            /* the DSM record (layout imported) */
    dsm_t *dem;            /* the DEM record (layout imported) */
    double common_dist;    /* common spacing, ground units */
    double feature_dist;   /* spacing along height edges, ground units */
    clip_polygon_t scope;  /* scope polygons; no contours: the whole product */
    char path[1024];       /* output file, UTF-8, NUL-terminated */
} elevation_point_t;

/* Writes the product's spot heights, one "x,y,height" line each (four
 * decimals, C locale) in tile order: per tile of 4096 cells a 512 x 512
 * overview of 8 x 8 cell blocks, Canny edges on it, every e-th edge pixel
 * (e = feature_dist / cell / 8, at least 1) and one pixel in each block of
 * d x d overview pixels that has none (d from common_dist); a point is the
 * corner of its block's first cell with that cell's height. With scope
 * contours only points strictly inside the scope are written (a point inside
 * a hole contour is outside unless an outer contour within the hole holds
 * it). The file is written beside the target and renamed over it at the end.
 * Runs on the caller's thread with one progress step per tile it reads, and
 * uses the product's import slot of the context.
 * 1 when the file was written; 0 (any existing file left as it was) for a
 * missing record, a path without NUL within its 1024 bytes, a file that does
 * not open or write, or a product database that does not open. A tile whose
 * edges cannot be found (out of memory) is skipped with one line on stderr. */
DEM_API int vexa_extract_elevation_point(vexa_t *ctx, elevation_point_t *req);

/* ------------------------------------------------------------------------ */
/* Tile codecs                                                               */
/* ------------------------------------------------------------------------ */

/* LZ4 blocks (no frame, no stored length). The compressor grows the
 * caller's buffer (safe_realloc) to the bound of len and returns the
 * compressed size; 0 for len < 1 or a failure. The decompressor returns the
 * bytes written, negative for a malformed block, 0 for len < 1. */
DEM_API int vexa_lz4_compress(const void *src, int len, void **buf, int *cap);
DEM_API int vexa_lz4_decompress(const void *src, int len, void *dst, int cap);

/* The LZW stream of older product files. The decompressor writes at most cap
 * bytes and returns the number written (0 for a bad first byte). The
 * compressor grows the buffer to the worst case of the format and returns
 * the stream's length, or 0 when the input is too long for that; it never
 * returns a cut stream. */
DEM_API int vexa_lzw_decompress(const void *src, int len, void *dst, int cap);
DEM_API int vexa_lzw_compress(const void *src, int len, void **buf, int *cap);

/* The raw coders: bytes are pulled from get_byte (-1 at the end) and pushed
 * to put_byte. lzw_compress: 1 for maxbits outside 9..12 or a state without
 * tables, else 0. lzw_decompress: 0 at the end code, 1 on any error. */
typedef struct lzw_state_t lzw_state_t;
typedef int (*lzw_get_byte_fn)(void);
typedef void (*lzw_put_byte_fn)(int byte);
DEM_API int lzw_compress(lzw_state_t *state, lzw_put_byte_fn put_byte, lzw_get_byte_fn get_byte, int maxbits);
DEM_API int lzw_decompress(lzw_state_t *state, lzw_put_byte_fn put_byte, lzw_get_byte_fn get_byte);
/* Frees both codec state pools (at exit; no codec call may follow). */
DEM_API void lzw_buffer_free(void);

/* ------------------------------------------------------------------------ */
/* Product plane and ground resolution                                       */
/* ------------------------------------------------------------------------ */

/* Nine parameters (normal, up, centre) -> M (3 x 3, row-major) and the
 * centre c: a project point X has product coordinates M (X - c). */
DEM_API void proj_param_to_matrix(const double proj[9], double out[12]);
/* Mean distance from tie point to projection centre over the camera's
 * calibrated fx, over the observations of points with coordinates and more
 * than two observations on oriented photos with a camera; 0 when none. */
DEM_API double vexa_get_ground_resolution(vexa_t *ctx);

/* ------------------------------------------------------------------------ */
/* Support routines                                                          */
/* ------------------------------------------------------------------------ */

/* Cell (x, y, z) of a float grid; 0.0 outside. Row before column. */
DEM_API float grid3d_get(const array3d_t *a, int y, int x, int z);
/* Bit i of a, b, c to bits 3i, 3i + 1, 3i + 2 (low 16 bits of each). */
DEM_API uint64_t morton3d(uint16_t a, uint16_t b, uint16_t c);
/* Ordered-map comparators: signed ints, and texts (strcmp). */
DEM_API int treemap_compare_int(const void *key_a, const void *key_b);
DEM_API int treemap_compare_str(const void *key_a, const void *key_b);

/* A growable first-in, first-out ring of pointers (capacity a power of two,
 * 8 at creation). Status codes: 0 done, 1 out of memory, 4 at the largest
 * capacity (2^31), 8 empty. */
typedef struct ring_deque_t {
    uint64_t size;
    uint64_t capacity;
    uint64_t first;
    uint64_t last;
    void **buffer;
    void *(*mem_alloc)(size_t size);
    void *(*mem_calloc)(size_t count, size_t size);
    void (*mem_free)(void *block);
} ring_deque_t;

DEM_API int ring_deque_new(ring_deque_t **out);
DEM_API int ring_deque_add_last(ring_deque_t *deque, void *item);
DEM_API int ring_deque_remove_first(ring_deque_t *deque, void **item);
DEM_API void ring_deque_destroy(ring_deque_t *deque);

/* ------------------------------------------------------------------------ */
/* Orthophotos                                                               */
/* ------------------------------------------------------------------------ */

/* One orthophoto tile. */
typedef struct dom_tile_t {
    int32_t col, row;
    double x0, y0;     /* lower-left corner in the product plane */
    int32_t nx, ny;
    double cell;
    int32_t channels;  /* samples per pixel */
    int32_t type;      /* bytes per sample */
    uint8_t *data;     /* pixels, NULL while not loaded */
    int32_t *mask;     /* label map (photo ids, 0 none), NULL while not loaded */
} dom_tile_t;

/* One photo's orthophoto. */
typedef struct single_dom_t {
    int32_t id;        /* photo id; 0 = empty record */
    int32_t nx, ny;
    double x0, y0;
    double cell;
    int32_t channels;
    int32_t type;
    uint8_t *data;     /* pixels, NULL while not loaded */
    uint8_t *mask;     /* 255 content, 0 none; NULL while not loaded */
    double rotation[9];
    double centre[3];
} single_dom_t;

/* The orthophoto of a project: tiles row by row (index row * nx + col) and
 * the single orthos sorted by photo id. Zero-filled by its owner. */
typedef struct dom_t {
    double x0, y0;
    double cell;
    double proj1, proj2, proj3, proj4, proj5, proj6, proj7, proj8, proj9;
    int32_t nx, ny;
    int32_t channels;
    int32_t type;
    int32_t nsdom;
    single_dom_t *sdom;
    dom_tile_t *tiles;
} dom_t;

/* Slots of the context for the DOM and the single-ortho database (0 in the
 * per-tile layout). The end functions close the slot whatever opened it. */
DEM_API int vexa_begin_export_dom(vexa_t *ctx);
DEM_API int vexa_begin_export_single_dom(vexa_t *ctx);
DEM_API int vexa_begin_import_dom(vexa_t *ctx);
DEM_API int vexa_begin_import_single_dom(vexa_t *ctx);
DEM_API void vexa_end_export_dom(vexa_t *ctx);
DEM_API void vexa_end_import_dom(vexa_t *ctx);
DEM_API void vexa_end_export_single_dom(vexa_t *ctx);
DEM_API void vexa_end_import_single_dom(vexa_t *ctx);
/* One more read-only connection to the single-ortho database, for a reader
 * thread of its own; closed with vexa_end_import_single_dom_db. */
DEM_API int vexa_begin_import_single_dom_db(vexa_t *ctx, sqlite3 **out);
DEM_API void vexa_end_import_single_dom_db(vexa_t *ctx, sqlite3 *db);

/* Writes the layout afresh: dom_info, one dom_tile row per tile and one
 * single_dom row per single ortho, blobs empty. 1, or 0 when a database
 * does not open or an insert fails (that file's rows are rolled back). */
DEM_API int vexa_export_dom(vexa_t *ctx, dom_t *dom);
/* Fills a zero or freed record with the layout (no pixels): 1, or 0 when
 * the DOM database does not open (record untouched) or the single-ortho
 * database does not open (tiles filled). */
DEM_API int vexa_import_dom(vexa_t *ctx, dom_t *dom);
/* Decodes tile i's blobs into the given buffers (either may be NULL); a
 * buffer is written only when its blob decodes to exactly the expected size
 * (nx * ny * channels * type pixels, nx * ny * 4 labels). 1 when the row
 * exists. */
DEM_API int vexa_import_dom_tile(vexa_t *ctx, dom_t *dom, int i, uint8_t *pixels, int32_t *labels);
DEM_API int vexa_export_dom_data(vexa_t *ctx, dom_t *dom, int i, const uint8_t *pixels, int32_t *cap, void **buf);
DEM_API int vexa_export_dom_mask(vexa_t *ctx, dom_t *dom, int i, const int32_t *labels, int32_t *cap, void **buf);
DEM_API int vexa_export_dom_data_mask(vexa_t *ctx, dom_t *dom, int i, const uint8_t *pixels, const int32_t *labels);
/* Reads single ortho j's row: header into dom->sdom[j], blobs into the
 * buffers (each written only when its blob decodes to exactly the expected
 * size). 1 when the row exists. */
DEM_API int vexa_import_single_dom(vexa_t *ctx, dom_t *dom, int j, uint8_t *pixels, uint8_t *mask);
DEM_API int vexa_import_single_dom_db(vexa_t *ctx, dom_t *dom, int j, uint8_t *pixels, uint8_t *mask, sqlite3 *db);
/* Replaces the photo's row with header, pixels and mask (from s->data and
 * s->mask); a failure rolls back and keeps the previous row. */
DEM_API int vexa_export_single_dom(vexa_t *ctx, dom_t *dom, const single_dom_t *s, int32_t *data_cap,
                                   void **data_buf, int32_t *mask_cap, void **mask_buf);
DEM_API int vexa_update_single_dom(vexa_t *ctx, dom_t *dom, const single_dom_t *s, const uint8_t *pixels,
                                   int32_t *cap, void **buf);
/* Stored blob lengths; 0 = not made yet (or unreadable). */
DEM_API int vexa_dom_data_generated(vexa_t *ctx, dom_t *dom, int i);
DEM_API int vexa_dom_mask_generated(vexa_t *ctx, dom_t *dom, int i);
DEM_API int vexa_sdom_generated(vexa_t *ctx, dom_t *dom, int j);
/* Frees every buffer and array of the record and zero-fills it. */
DEM_API void vexa_free_dom(dom_t *dom);


/* ------------------------------------------------------------------------ */
/* Product exports                                                           */
/* ------------------------------------------------------------------------ */

/* Creates (or truncates) the file at a UTF-8 path and opens it for writing
 * with libtiff in `mode` ("w", or "w8" for BigTIFF). The TIFF handle, or
 * NULL when the path is not UTF-8 or the file cannot be created. */
struct tiff;
DEM_API struct tiff *tiff_open_utf8(const char *path, const char *mode);

/* The DEM, the DSM and the orthophoto as files, trimmed to the part of the
 * grid that holds data (counted from the grid's south-west corner), with a
 * world file beside them (the file name's extension replaced; lines 5 and 6
 * give the top-left pixel's centre). A product on a level plane is written
 * in project coordinates (the plane's centre added to x, y and heights) with
 * the project's coordinate system; one on a tilted plane in its own frame
 * without one. Elevation: tiled 32-bit float GeoTIFF (LZW, 256 x 256 tiles,
 * no data -32768), ".TFW". Orthophoto TIFF: grey, or RGB with an alpha that
 * marks the pixels holding data; ".TFW". Orthophoto JPEG: 8-bit grey or RGB,
 * quality 90, every g-th pixel when a side exceeds 65000; ".jfw" and ".jgw".
 * Background of empty pixels: 0 transparent (black in a JPEG), 1 white,
 * 2 black. Each reports progress through the context and stops when a
 * cancel is asked for during the export (a flag an earlier job left set does
 * not count). 1 written; 0 for a product without tiles or data, an
 * unsupported channel count or sample size, a file that cannot be written,
 * or a cancel (an existing file of that name then stays as it was); also 0
 * when the raster was written but its world file cannot be. */
DEM_API int vexa_export_dem_tiff(vexa_t *ctx, dsm_t *dem, const char *path);
DEM_API int vexa_export_dsm_tiff(vexa_t *ctx, dsm_t *dsm, const char *path);
DEM_API int vexa_export_dom_tiff(vexa_t *ctx, dom_t *dom, const char *path, int background);
DEM_API int vexa_export_dom_jpg(vexa_t *ctx, dom_t *dom, const char *path, int background);

/* Points and measured vectors as exchange files. Kinds of data (`type`):
 * 0 tie points (those with coordinates), 1 dense points (every tile's,
 * streamed tile by tile with progress), 2 lines, 3 polylines, 4 curves,
 * 5 surfaces, 6 stockpiles, 7 point objects; ground points that do not
 * exist are skipped. CSV: "x,y,z,r,g,b" per point (types 0, 1), a
 * "[line:name]" (polyline, curve, surface, pile) line per object followed by
 * its points at millimetres (piles: their extra vertices), point objects
 * one line each; a type outside 0..7 gives an empty file. XYZ (types 0, 1
 * only): "x y z" per tie point, "x y z nx ny nz" per dense point. LAS 1.2,
 * point format 2 (types 0, 1 only): offset the mean of the tie points with
 * coordinates and at least three observations, scale 0.001 with positions
 * and 1e-6 without, grown by powers of ten when the points would not fit
 * 32-bit coordinates; 8-bit colours as stored. DXF (R12): points on layer
 * "main", lines as segments, polylines and curves as open and surfaces as
 * closed 3D polylines, each pile k as a closed polyline on "pile<k>" and
 * its extra vertices as points on "tri<k>", point objects on "point".
 * 1 written; 0 for a missing argument, a type these formats do not take
 * (XYZ, LAS), a file that cannot be written, or a cancel (an existing file
 * of that name then stays as it was). */
DEM_API int vexa_export_csv(vexa_t *ctx, const char *path, int type);
DEM_API int vexa_export_xyz(vexa_t *ctx, const char *path, int type);
DEM_API int vexa_export_las(vexa_t *ctx, const char *path, int type);
DEM_API int vexa_export_dxf(vexa_t *ctx, const char *path, int type);
/* Every contour of every polygon as an open 3D polyline (z 0) on layer
 * "Polygon" of a DXF drawing, holes like outer contours: 1, or 0 for a NULL
 * context or path, a negative count, a positive count without polygons, or
 * a file that cannot be written. */
DEM_API int vexa_export_gpc_polygon(vexa_t *ctx, int count, const gpc_polygon *polygons, const char *path);

/* Packs `count` rectangles into one width x height bin without rotating
 * them (maximal rectangles, best short side fit). records: five ints each,
 * x, y, width, height, id; width, height and id are read, and the placed
 * rectangles are written back into records 0 .. n-1 in placement order with
 * their ids. Returns n, the number placed. */
DEM_API int pack_texture(int count, int *records, int width, int height);

/* The textured model, every tile's finest level, as model files. Vertices
 * as stored in the textured model.
 * vexa_export_tin_obj: one OBJ at path with its MTL (path with the file
 * name's extension replaced by ".mtl") and one atlas "mat_<tile>.png" per
 * tile with materials in the path's folder; 0 when the OBJ or MTL cannot be
 * written or the export was cancelled.
 * vexa_export_tin_objs: "<path without extension>_tile_<n>.obj" (with its
 * ".mtl" and atlas) per tile with triangles; 1 when every tile was
 * processed (a tile whose file cannot be written is skipped).
 * vexa_export_tin_3ds: one 3DS file of meshes "mesh<n>" of at most 65000
 * vertices and faces, one material "mat_<tile>_<m>" per texture image, the
 * images written as stored to "mat_<tile>_<m>.png" in the path's folder; 0
 * when the file cannot be written.
 * Atlases: a tile's materials packed into one image 8192 pixels wide and at
 * most 32768 high; when they do not all fit, every material is halved until
 * they do; pixels no material covers are black. */
DEM_API int vexa_export_tin_obj(vexa_t *ctx, const char *path);
DEM_API int vexa_export_tin_objs(vexa_t *ctx, const char *path);
DEM_API int vexa_export_tin_3ds(vexa_t *ctx, const char *path);

/* The oriented block for other photogrammetry software, read from the
 * context's cameras, photos and tie points as the adjustment left them. A
 * photo is written when oriented (its adjusted pose) or, with positions in
 * use, with its position record's pose; a tie point when it has
 * coordinates and at least three observations.
 * vexa_export_blocks_exchange: a BlocksExchange 2.1 XML document (cameras as
 * photogroups, rotation diag(1, -1, -1) * R^T of direction_cos, tie points
 * with every observation); every text node XML-escaped.
 * vexa_export_bundle: "# Cameras (n)" and one line per oriented photo: image
 * file name, centre, phi, omega, kappa in degrees.
 * vexa_export_patb: the undistorted photos as "undist/<id>.tif" beside the
 * path (kept between exports while their camera's calibration is unchanged;
 * progress "Correcting image...", a cancel stops only this loop), one
 * "<path>.<camera name>.sbacmr" per camera (the name made a safe file-name
 * component), and "<path>.ori", ".adj", ".im".
 * 1 written; 0 for a missing argument or a file that cannot be written (an
 * existing file of that name then stays as it was). */
DEM_API int vexa_export_blocks_exchange(vexa_t *ctx, const char *path);
DEM_API int vexa_export_bundle(vexa_t *ctx, const char *path);
DEM_API int vexa_export_patb(vexa_t *ctx, const char *path);

/* The precision report of the aerial triangulation, computed afresh from
 * the context at each call. Both refuse (0, nothing written, no picture)
 * while a job runs, without photos or tie points, without an oriented photo
 * or without a tie point with coordinates. Both first draw the flight
 * preview to "preview.jpg" in the report folder (vexa_get_report_path).
 * vexa_export_report: a PDF document at path; 0 also when the document
 * cannot be rendered, read back or written.
 * vexa_generate_report: the HTML page at vexa_get_report_path (names
 * HTML-escaped); 0 also when the page cannot be written or closed.
 * draw_report_preview: the 600 x 600 picture of the photo positions saved
 * at path, and the block area (square project units) when area is given. */
DEM_API int vexa_export_report(vexa_t *ctx, const char *path);
DEM_API int vexa_generate_report(vexa_t *ctx);
DEM_API void draw_report_preview(vexa_t *ctx, const char *path, double *area);

/* ------------------------------------------------------------------------ */
/* Band formulas                                                             */
/* ------------------------------------------------------------------------ */

/* Node and binding types: 0 variable, 1 constant, 8 + n function of n
 * arguments, 16 + n closure of n arguments (context first); TE_PURE marks
 * a function without side effects, which the compiler folds over constants. */
enum {
    TE_VARIABLE = 0,
    TE_CONSTANT = 1,
    TE_FUNCTION0 = 8, TE_FUNCTION1, TE_FUNCTION2, TE_FUNCTION3, TE_FUNCTION4, TE_FUNCTION5, TE_FUNCTION6, TE_FUNCTION7,
    TE_CLOSURE0 = 16, TE_CLOSURE1, TE_CLOSURE2, TE_CLOSURE3, TE_CLOSURE4, TE_CLOSURE5, TE_CLOSURE6, TE_CLOSURE7,
    TE_PURE = 32
};

/* One node of a compiled formula, allocated with room for exactly its
 * children (and, for a closure, its context after them). */
typedef struct te_node_t {
    int32_t type;
    union {
        double value;
        const double *bound;
        const void *function;
    };
    void *parameters[1];
} te_node_t;

/* A name the compiler resolves: a variable (type 0, address of a double)
 * or a function / closure (address of the function). */
typedef struct te_binding_t {
    const char *name;
    const void *address;
    int32_t type;
    void *context;
} te_binding_t;

/* Token types of the scanner. */
enum {
    TE_TOK_NULL = 24, TE_TOK_ERROR, TE_TOK_END, TE_TOK_SEP, TE_TOK_OPEN, TE_TOK_CLOSE, TE_TOK_NUMBER,
    TE_TOK_VARIABLE, TE_TOK_INFIX
};

typedef struct te_parser_t {
    const char *start;
    const char *next;
    int32_t type;
    union {
        double value;
        const double *bound;
        const void *function;
    };
    void *context;
    const te_binding_t *lookup;
    int32_t lookup_len;
} te_parser_t;

/* Compiles a formula; NULL when it does not compile, with *error (when not
 * NULL) the 1-based position where scanning stopped, else 0. Numbers are
 * read in the C locale whatever the process's locale. */
DEM_API te_node_t *te_compile(const char *expression, const te_binding_t *bindings, int32_t count, int32_t *error);
/* The formula's value; NaN for a NULL tree. */
DEM_API double te_eval(const te_node_t *n);
/* Compile, evaluate and free, without bindings: NaN when it does not compile. */
DEM_API double te_interp(const char *expression, int32_t *error);
DEM_API void te_free(te_node_t *n);
DEM_API void te_free_parameters(te_node_t *n);
/* Prints the tree to the standard output, one node a line. */
DEM_API void te_print(const te_node_t *n);
/* Reads the next token into the parser state. */
DEM_API void next_token(te_parser_t *s);

/* ------------------------------------------------------------------------ */
/* Band maps                                                                 */
/* ------------------------------------------------------------------------ */

#define NDVI_BAND_COUNT 6
#define NDVI_PATH_MAX 1024
#define NDVI_NAME_MAX 64

/* One band source: a project with its orthophoto, the band it carries and
 * the channel of the orthophoto that holds it. */
typedef struct ndvi_source_t {
    char path[NDVI_PATH_MAX];
    int32_t band;     /* 0 red, 1 gre, 2 blu, 3 reg, 4 nir, 5 thm */
    int32_t channel;
    vexa_t context;   /* the source project's own engine context */
    dom_t dom;        /* its orthophoto (layout only; tiles are read on demand) */
} ndvi_source_t;

/* One layer: a float raster of a band formula, row 0 the southern edge. */
typedef struct ndvi_layer_t {
    char name[NDVI_NAME_MAX];
    char formula[NDVI_PATH_MAX];
    double cell;
    double x0, y0;
    int32_t width, height;
    float min, max;   /* over the valid cells */
    float area;       /* valid cells x cell^2 */
    Matf raster;
    float nodata;     /* value of cells without a result */
    char proj[NDVI_PATH_MAX]; /* projection definition (PROJ syntax) of the reference source */
} ndvi_layer_t;

typedef struct ndvi_class_t {
    float min, max, area;
    uint8_t r, g, b;
} ndvi_class_t;

typedef struct ndvi_stop_t {
    double value;
    uint8_t r, g, b;
} ndvi_stop_t;

typedef struct ndvi_palette_t {
    int32_t count;
    ndvi_stop_t *stops;
} ndvi_palette_t;

/* The band-map workspace. Zero-filled it is empty; ndvi_init adds the
 * default colour ramp. Everything it holds comes from the C heap. */
typedef struct ndvi_t {
    int32_t nsource;
    ndvi_source_t **sources;
    int32_t nlayer;
    ndvi_layer_t **layers;
    int32_t method;            /* of the class map: 0 equal intervals, 1 equal counts, 2 k-means */
    int32_t nclass;            /* class table entries: classes + 1 (entry 0 = no data) */
    ndvi_class_t *classes;
    Matb map;                  /* class per cell of map_layer, 0 no data */
    ndvi_layer_t *map_layer;   /* not owned */
    gpc_polygon bound;         /* selection bound in map coordinates */
    Matb mask;                 /* per cell of mask_layer: 0 free, 1 selected, 255 outside the bound */
    ndvi_layer_t *mask_layer;  /* not owned */
    int32_t nstop;
    ndvi_stop_t *stops;        /* colour ramp, ascending by value */
} ndvi_t;

DEM_API void ndvi_init(ndvi_t *ws);
DEM_API void ndvi_destroy(ndvi_t *ws);
/* Appends a source loaded from the project at `path` (an unreadable
 * project gives a source without orthophoto tiles). A path of 1024 bytes
 * or more, or a band outside 0..5, adds nothing. */
DEM_API void ndvi_add_source(ndvi_t *ws, int32_t band, int32_t channel, const char *path);
DEM_API void ndvi_delete_source(ndvi_t *ws, int32_t index);
/* "red", "gre", "blu", "reg", "nir", "thm"; NULL outside 0..5. */
DEM_API const char *ndvi_band_name(int32_t band);
/* Appends a layer; its cell is the largest orthophoto cell among the
 * sources whose band the formula names. A name of 64 bytes or more, or a
 * formula of 1024 or more, adds nothing. */
DEM_API void ndvi_add_layer(ndvi_t *ws, const char *name, const char *formula, float nodata);
/* Drops the layer; when it carries the class map or the selection mask,
 * those go with it. */
DEM_API void ndvi_delete_layer(ndvi_t *ws, int32_t index);
DEM_API void ndvi_set_palette(ndvi_t *ws, const ndvi_palette_t *palette);
/* Colour at ramp position x; rgb is left alone when no stop pair encloses x. */
DEM_API void ndvi_get_palette_color(const ndvi_t *ws, double x, uint8_t *rgb);
/* Computes the layer's raster over the sources' orthophotos at the given
 * cell size: extent of the first used source, a 0 sample in any used band
 * means no data, trailing no-data rows and columns cropped, statistics. */
DEM_API void ndvi_generate_layer(ndvi_t *ws, ndvi_layer_t *layer, double cell);

/* Classification of a layer into the workspace's class map and table. */
DEM_API int ndvi_generate_map(ndvi_t *ws, ndvi_layer_t *layer, int32_t classes, int32_t method);
DEM_API int ndvi_dist_classify(ndvi_t *ws, ndvi_layer_t *layer, int32_t classes);
DEM_API int ndvi_area_classify(ndvi_t *ws, ndvi_layer_t *layer, int32_t classes);
DEM_API int ndvi_cluster_classify(ndvi_t *ws, ndvi_layer_t *layer, int32_t classes);

/* Selection mask and histogram. */
DEM_API void ndvi_mask_reset(ndvi_t *ws, ndvi_layer_t *layer);
DEM_API int ndvi_mask_set_bound(ndvi_t *ws, ndvi_layer_t *layer, int32_t count, const double *xy);
DEM_API int ndvi_mask_reverse_bound(ndvi_t *ws);
DEM_API int ndvi_mask_magicstick(ndvi_t *ws, ndvi_layer_t *layer, const double *point, float tolerance,
                                 int32_t replace);
DEM_API int ndvi_mask_rangesegment(ndvi_t *ws, ndvi_layer_t *layer, float low, float high);
DEM_API int ndvi_generate_histo(ndvi_t *ws, ndvi_layer_t *layer, double *histogram);

/* Outlines of the cells equal to `value`, one polygon per 8-connected
 * region in map coordinates: the first contour outer, the others holes.
 * The caller frees each polygon with gpc_free_polygon and the array with
 * free(). ctx (may be NULL) receives the progress. */
DEM_API int ndvi_map_polygonize(vexa_t *ctx, ndvi_t *ws, int32_t value, gpc_polygon **out);
DEM_API int ndvi_mask_polygonize(vexa_t *ctx, ndvi_t *ws, int32_t value, gpc_polygon **out);
DEM_API int ndvi_polygonize(vexa_t *ctx, const ndvi_layer_t *layer, const Matb *raster, int32_t value,
                            gpc_polygon **out);

/* GeoTIFF files of a layer (32-bit float) and of the class map (RGB):
 * 1 when written, 0 for a bad index, an empty raster, no class map or a
 * file that cannot be created. */
DEM_API int ndvi_export_layer(ndvi_t *ws, int32_t index, const char *path);
DEM_API int ndvi_export_map(ndvi_t *ws, const char *path);

/* ------------------------------------------------------------------------ */
/* Orthophoto generation                                                     */
/* ------------------------------------------------------------------------ */

/* The orthophoto of the project over the elevation model (type 9 DSM, 10
 * DEM) at dom->cell (<= 0: 1.5 x the ground resolution): the old orthophoto
 * is cleared, the grid laid over the model's valid extent, every photo
 * within 60 degrees of the plane normal gets a single ortho, with `gain` set
 * (and a 3-channel 8-bit DOM without harmonised photos) the single orthos
 * are evened out, then every tile is labelled and blended. 1 done (also
 * when the mosaic was cancelled); 0 without elevation tiles or valid cells,
 * when the layout cannot be written, or when cancelled before the masks. */
DEM_API int vexa_gen_dom(vexa_t *ctx, dsm_t *elev, dom_t *dom, int gain);
/* Lays the tile grid (centred on the valid extent), copies the product
 * plane and takes the smallest channel count (at most 3) and sample size
 * (at most 2) of the photos: 1, or 0 when the model has no valid cell. */
DEM_API int vexa_gen_dom_info(vexa_t *ctx, dsm_t *elev, dom_t *dom);
/* Fills nsdom and sdom (sorted by photo id) with the oriented photos whose
 * viewing direction lies within 60 degrees of the plane normal; ro is the
 * product rotation (row-major) and origin of proj_param_to_matrix. */
DEM_API void vexa_select_dommap(vexa_t *ctx, dom_t *dom, const double ro[12]);
/* Computes and stores the single ortho of every record of dom->sdom; a
 * photo that gives none keeps an empty record (size 0). Photos whose file
 * does not match their record are skipped with one line on stderr. */
DEM_API void vexa_single_dom(vexa_t *ctx, dom_t *dom, dsm_t *elev, const double ro[12]);
/* Blends every tile from its stored label map with the working arrays
 * (photo index by id - 1, one flag, image and mask per single ortho). */
DEM_API void vexa_mosaic_dom(vexa_t *ctx, dom_t *dom, const int32_t *index, int32_t *flags, Mat *images, Matb *masks);
/* 1 when the photo of some single ortho carries colour harmonisation. */
DEM_API int vexa_dom_has_color_harmonization(vexa_t *ctx, dom_t *dom);

/* One photo's ortho: fills s's size, corner, cell, channels and type and
 * writes ortho (the photo's channels and sample size) and mask (one byte,
 * 255 content) for the loaded, undistorted photo. Over a DSM cells hidden
 * from the projection centre beyond 15 cells of the nadir hold no content.
 * 1 made; 0 when the photo has none (ray upwards, footprint off the model,
 * ortho above twice the image diagonal or 2 GiB, camera calibrated for
 * another size). proj is not read. */
DEM_API int single_dom(vexa_t *ctx, dom_t *dom, dsm_t *elev, single_dom_t *s, const double *proj, Mat *photo,
                       Mat *ortho, Mat *mask);
/* The visibility sweep over a height grid (float cells) from the nadir cell
 * (a, b) of the mask; grid cell (j, i) is mask pixel (j + ox, i + oy). */
DEM_API void single_dom_visibility(const array3d_t *grid, Mat *mask, int a, int b, int ox, int oy, double zc,
                                   double cell);
/* Ray of pixel point[0], point[1] to the elevation model from height h0:
 * point = {h, z, x, y} on return; 0 when the ray points upwards. */
DEM_API int proj2dem(const cam_param_t *cam, const dsm_t *elev, double h0, double step, const single_dom_t *s,
                     double point[4]);
/* Ray of a pixel to the level plane at height h: out = {x, y, h}; 0 when
 * the ray points upwards. */
DEM_API int proj2height(const cam_param_t *cam, const single_dom_t *s, double h, const double pixel[2],
                        double out[3]);
/* Paints the ortho's 8-bit RGB pixels into still black mosaic pixels whose
 * label is id. Returns 1. */
DEM_API int dom_map_process(Mat *mosaic, const int32_t *labels, const Mat *ortho, int ox, int oy, int id);
/* Warps the 8-bit RGB photo onto s (size, corner and cell set) by a
 * thin-plate spline through the photo's tie points (ground offsets from the
 * corner to normalised image coordinates); s->data and s->mask are new C
 * heap buffers. 1 when the spline was solved. */
DEM_API int single_dom_tps(vexa_t *ctx, int id, int width, int height, const uint8_t *rgb, single_dom_t *s);

/* Thin-plate spline in two variables with one or two outputs. */
typedef struct gdal_tps_t {
    int32_t state;     /* 0 none, 1 one point, 2 two, 3 along a line, 4 full, 5 added, 6 deleted */
    int32_t values;
    int32_t count;
    int32_t capacity;
    int32_t equations;
    double u, v;       /* direction of the line (states 2 and 3) */
    double *x, *y;
    double *rhs[2];    /* per output: 3 zeros, then the point values */
    double *coef[2];   /* per output: a0, a1, a2, then one weight per point */
    double *position;
    int32_t *used;
    int32_t *order;
} gdal_tps_t;

DEM_API gdal_tps_t *gdal_tps_create(int values);
DEM_API int gdal_tps_add_point(gdal_tps_t *t, double x, double y, const double *values);
/* 0 no point (or a singular system), 1, 2, 3 or 4: the state reached. */
DEM_API int gdal_tps_solve(gdal_tps_t *t);
/* 1 with the values (states 0 to 4), else 0 with zeros. */
DEM_API int gdal_tps_get_point(const gdal_tps_t *t, double x, double y, double *values);
DEM_API void gdal_tps_free(gdal_tps_t *t);
/* Grows every array to 2 x capacity + 5 entries: 1, or 0 without memory. */
DEM_API int tps_grow(gdal_tps_t *t);
/* Gauss-Jordan inverse of the m x m matrix a: 1, or 0 on a zero pivot. */
DEM_API int tps_matrix_invert(int m, const double *a, double *inverse);

/* Exposure compensation of the stored single orthos (one gain each). */
DEM_API void vexa_gain_comp_sdom(vexa_t *ctx, dom_t *dom);
/* Feeds the pairs (i, j >= i) of single ortho i into the compensator, on
 * copies reduced by f; connections by thread number (NULL: own files). */
DEM_API void gain_step_sdom(vexa_t *ctx, dom_t *dom, int i, GainCompensator *gc, int f, sqlite3 **connections);
/* Keeps the pixels whose frame column and row (corner px, py) are multiples
 * of f; nothing for f < 2. */
DEM_API void sdom_decimate_image(Mat *image, int f, int px, int py);
DEM_API void sdom_decimate_mask(Matb *mask, int f, int px, int py);

/* Label maps of every tile: each pixel to the covering single ortho whose
 * projection centre is nearest in the plane (ties to the smaller id). */
DEM_API void vexa_cal_mask(vexa_t *ctx, dom_t *dom, int32_t *flags, Matb *masks);
DEM_API int dom_cal_tile_mask(vexa_t *ctx, dom_t *dom, int t, int32_t *flags, Matb *masks, int32_t *labels,
                              int32_t *cap, void **buf, sqlite3 **connections);
/* Blends tile t from its stored label map (5 bands, holes inpainted). */
DEM_API void mosaic_step_tile(vexa_t *ctx, dom_t *dom, int t, const int32_t *index, int32_t *flags, Mat *images,
                              Matb *masks, int32_t *cap, void **buf, sqlite3 **connections);
/* The photo's labelled pixels of the tile grown by one pixel within its own
 * content, into out (the ortho's size): the labelled count (0: not fed). */
DEM_API int mosaic_blend_mask(const dom_tile_t *tile, const int32_t *labels, const single_dom_t *s,
                              const Matb *valid, int ox, int oy, Matb *out);

/* ------------------------------------------------------------------------ */
/* Graph-cut seams                                                           */
/* ------------------------------------------------------------------------ */

/* One vertex of the max-flow graph. parent: the edge towards the root of
 * its search tree, -1 hanging on its terminal, -2 orphan, 0 in no tree. */
typedef struct GraphVtx {
    struct GraphVtx *next; /* active list; NULL when not in it */
    int32_t parent;
    int32_t first;         /* first outgoing edge, 0 none */
    int32_t ts;
    int32_t dist;
    float weight;          /* terminal capacity, source minus sink */
    uint8_t tree;          /* 0 source tree, 1 sink tree */
} GraphVtx;

/* One directed edge; e and e ^ 1 form a pair (entries 0 and 1 unused). */
typedef struct GraphEdge {
    int32_t dst;
    int32_t next; /* next edge out of the same vertex, 0 none */
    float weight; /* residual capacity */
} GraphEdge;

/* An s-t max-flow graph (Boykov-Kolmogorov augmenting paths). Zero-filled
 * or GraphFree'd before GraphInit. */
typedef struct Graph {
    int32_t vtx_cap;
    int32_t edge_cap;  /* requested edges + 2 */
    int32_t nvtx;
    int32_t nedge;     /* 0 before the first pair, then 2 + 2 x pairs */
    GraphVtx *vtx;
    GraphEdge *edge;
    float flow;
} Graph;

/* Allocates room for nvtx vertices and nedge + 2 edges (a failed allocation
 * leaves both capacities 0, so that nothing can be added). */
DEM_API void GraphInit(Graph *g, int nvtx, int nedge);
/* The new vertex's index; -1 when the vertex capacity is used up. */
DEM_API int GraphAddVtx(Graph *g);
/* Adds i -> j with capacity w and j -> i with rw as one pair: 1, or 0 when
 * i or j is out of range, i = j, or the edge capacity is used up. */
DEM_API int GraphAddEdges(Graph *g, int i, int j, float w, float rw);
/* The vertex's terminal capacity grows by source - sink: 1, or 0 for a
 * vertex out of range. */
DEM_API int GraphAddTermWeights(Graph *g, int i, float source, float sink);
/* The maximum flow (capacities are updated in place); the part of the
 * terminal capacities that source and sink share is not counted. */
DEM_API float GraphMaxFlow(Graph *g);
/* After GraphMaxFlow: 1 when vertex i is on the source side of a minimum
 * cut (every vertex outside the sink tree). */
DEM_API int GraphInSourceSegment(const Graph *g, int i);
/* Releases both arrays and zeroes the record. */
DEM_API void GraphFree(Graph *g);

/* Label maps of every tile with seams cut by graph cuts through the colour
 * differences of overlapping single orthos (on copies reduced so that the
 * largest photo side is at most 400 pixels). flags: one int per single
 * ortho; images and masks: one empty record per single ortho, left empty.
 * Stops between tiles when the job is cancelled. */
DEM_API void vexa_cal_mask_gc(vexa_t *ctx, dom_t *dom, int32_t *flags, Mat *images, Matb *masks);
/* Fills tile t's labels (tile nx x ny, row by row) from the single orthos
 * that overlap it, loading those not loaded (reduced by len) and releasing
 * those that no longer overlap. */
DEM_API void mask_step_tile(vexa_t *ctx, dom_t *dom, int t, int32_t *flags, Mat *images, Matb *masks,
                            int32_t *labels, int len);
/* Stores labels as tile t's mask (vexa_export_dom_mask's result). */
DEM_API int mask_save_tile(vexa_t *ctx, dom_t *dom, int t, int32_t *labels, void **buf, int32_t *cap);

/* ------------------------------------------------------------------------ */
/* True orthophoto                                                           */
/* ------------------------------------------------------------------------ */

/* A raster rendered from the textured model: grid corner (c, r) lies at
 * X = x0 + c affine[0] + r affine[1], Y = y0 + c affine[2] + r affine[3]. */
typedef struct tdom_t {
    double affine[4]; /* cell cos, cell sin, cell sin, -cell cos */
    double x0, y0;
    int32_t width, height;
    uint8_t *pixels;  /* width x height 8-bit RGB, rows from the grid's top */
} tdom_t;

DEM_API void vexa_init_tdom(tdom_t *t);
/* Renders the highest textured surface of every tile onto a grid of `cell`
 * map units turned by `angle` radians: 1, or 0 (t untouched) when the
 * project has no tiles or memory runs out. */
DEM_API int vexa_gen_tdom(vexa_t *ctx, tdom_t *t, double cell, double angle);
DEM_API void vexa_free_tdom(tdom_t *t);

/* ------------------------------------------------------------------------ */
/* Product jobs                                                              */
/* ------------------------------------------------------------------------ */

typedef struct contour_block_t contour_block_t;

/* One product job request (kinds 0 DSM, 1 DEM filter, 2 orthophoto,
 * 3 contours, 4 the selected stages in that order). */
typedef struct prd_job_t {
    int kind;
    vexa_t *ctx;
    double dsm_cell;      /* <= 0: 2^level x the ground resolution */
    int dsm_source;       /* 0 tie-point TIN, nonzero dense points */
    int grid_method;      /* 1 inverse distance, 2 minimum, 3 maximum, 4 average */
    double search_radius; /* gridding radius and longest TIN edge kept */
    double fill_radius;   /* <= 0: 16 x the DSM cell */
    double proj1, proj2, proj3, proj4, proj5, proj6, proj7, proj8, proj9;
    double filter_cell;
    double filter_slope;
    double filter_max_distance;
    int filter_max_window;
    double dom_cell;
    int dom_source;
    int dom_gain;
    int contour_source;
    double interval;
    double merge_threshold;
    double simp_threshold;
    dsm_t *dsm;
    dom_t *dom;
    dsm_t *dem;
    contour_block_t *contour;
    int do_dsm, do_dem, do_dom, do_contour;
} prd_job_t;

/* Starts a product job on a detached thread of its own: 1 started; 0 while
 * the context is busy, for a kind outside 0..4, or when the thread did not
 * start. The request is copied, so the caller may reuse its record at once;
 * the product records it points to belong to the job until it ends. The
 * product callback gets the progress record after each stage of kind 4
 * (code 0 DSM, 1 DEM, 2 orthophoto, 3 contours) and at the end of every job
 * (kind 4: code 4), on the job thread while the context is still busy; a set
 * cancel flag means the job was cancelled or failed. A product's flow row is
 * written only when its stage succeeded and was not cancelled. Folder-layout
 * projects (edition 2) run the job on processing nodes through a master
 * listening on host (see vexa_start_prd_svrthread); host is otherwise
 * unused. */
DEM_API int vexa_start_prd_thread(vexa_t *ctx, const prd_job_t *job, const char *host);
DEM_API void vexa_set_prd_thread_cb(vexa_t *ctx, vexa_thread_cb cb);
DEM_API void vexa_set_prd_thread_handler(vexa_t *ctx, void *handler);
/* The same job in the folder layout: a master listening on host ("name:port",
 * checked as vexa_check_cluster_host does) queues one task per unit (code 12
 * DSM tile, 14 single ortho, 15 gain pass, 16 mask tile, 17 mosaic tile;
 * first item, count) to the processing nodes of its allow-list, waits, and
 * validates what they stored before any flow row is written: a unit whose
 * blobs are missing or do not decode to their size fails the job (cancel
 * flag, "%d ... from processing nodes failed validation") and is queued
 * again by the next run. The DEM filter runs here; kind 3 runs the contour
 * stage here. One callback at the end (kind 4: code 4). 1 started, 0
 * refused (the context stays idle). */
DEM_API int vexa_start_prd_svrthread(vexa_t *ctx, const prd_job_t *job, const char *host);

/* ------------------------------------------------------------------------ */
/* DSM generation                                                            */
/* ------------------------------------------------------------------------ */

/* Lays out `rec` over the projected tie points and writes its info and tile
 * header rows: what the info writer returns, 0 without tie points or
 * without an observation on a photo with a known camera. */
DEM_API int vexa_gen_dsm_info(vexa_t *ctx, dsm_t *rec, prd_job_t *job);
/* Makes job->dsm from the dense points (dsm_source nonzero) or the tie-point
 * TIN: the tile count; 0 when no layout could be made, the grid method is
 * not 1 to 4, or a tile could not be stored (then the cancel flag is set and
 * the progress message names the first failed tile). */
DEM_API int vexa_gen_dsm(vexa_t *ctx, prd_job_t *job);
/* The same road for a DEM gridded from ground points (no caller). */
DEM_API int vexa_gen_dem(vexa_t *ctx, prd_job_t *job);

/* Gridding context of one generation run; zero-filled by the caller. */
typedef struct grid_state_t {
    vexa_t *ctx;
    dsm_t *rec;
    int method;
    int use_ground_filter;
    double power;
    double bucket;
    double radius;
    int max_points;
    int min_points;
    double nodata;
    double base_cell;
    double fill_radius;
    double *tile_rects; /* per engine tile: x min, x max, y min, y max */
    double projection[12];
    int *used_tiles;
    int *tile_use;
    float *heights;
    int capacity, count;
    double *x, *y, *z;
    int *labels;
    int pack_size;
    void *pack;
    int failed_tiles;     /* tile writes that failed */
    int first_failed;     /* index of the first, -1 while none */
} grid_state_t;

/* 1 when set up; 0 when memory runs out or the method is not 1 to 4. */
DEM_API int gdal_grid_init(grid_state_t *g, prd_job_t *job, int kind);
/* Grids and stores product tile `tile`: 1 stored, 0 when the write failed. */
DEM_API int gdal_grid_generate(grid_state_t *g, int tile);
/* Fills the enclosed holes of every stored tile, reading the tiles into
 * `heights` (so after it that holds no gridded tile). */
DEM_API void gdal_grid_fill_hole(grid_state_t *g);
DEM_API void gdal_grid_free(grid_state_t *g);
/* Fills the enclosed holes of a window (regions narrower than 2 radius
 * cells not touching the border) by inverse squared distance from their
 * boundary: the cells filled, -1 for bad arguments or no memory. */
DEM_API int dsm_fill_enclosed_holes(const float *src, int width, int height, int radius, float nodata, float *dst);

/* Keeps the points on the cloud's top surface: label 2, else 0 (a point
 * goes when a neighbour within a reach set by the point spacing rises above
 * it more steeply than 45 degrees: walls, crown undersides, the ground under
 * crowns). The number of voxel-clustering cells; 0 (labels untouched)
 * without points. */
DEM_API int voxel_cluster_point_cloud(int count, const double *x, const double *y, const double *z, int *labels,
                                      float voxelSize, float clusterSize);

/* ------------------------------------------------------------------------ */
/* 2D TIN                                                                    */
/* ------------------------------------------------------------------------ */

typedef struct tin2d_t {
    int npoint;
    int ntri;
    double *points;  /* npoint pairs x, y */
    double *values;  /* npoint heights */
    int *triangles;  /* ntri triples of 0-based point indices */
    int *neighbours; /* filled only by the contour generator, freed by it */
} tin2d_t;

DEM_API int vexa_gen_tin2d(vexa_t *ctx, const double projection[12], tin2d_t *tin, double max_edge);
DEM_API int tile_gen_tin2d(vexa_t *ctx, int count, const int *tiles, tin2d_t *tin);
/* Interpolates every triangle at the cell corners of the tile's data. */
DEM_API int tin2dsm(const tin2d_t *tin, dsm_tile_t *tile);
/* Frees points, values and triangles (not neighbours) and zeroes the record. */
DEM_API int tin2d_destroy(tin2d_t *tin);

/* ------------------------------------------------------------------------ */
/* DEM filter                                                                */
/* ------------------------------------------------------------------------ */

typedef struct dem_filter_t {
    vexa_t *ctx;
    dsm_t *dsm;
    dsm_t *dem;
    int levels;
    int rows, cols;
    double *thresholds;
    float *opened;
    float *surface;
    float *tile_heights;
    uint8_t *flags; /* 0 ground, 2 object, 255 no data */
} dem_filter_t;

DEM_API int vexa_get_filter_param(double *cell, double *slope, double *max_distance, int *max_window);
DEM_API int vexa_set_filter_param(double cell, double slope, double max_distance, int max_window);
/* Makes job->dem from job->dsm: 1 (also when cancelled); 0 without DSM
 * tiles, when the filter cannot be set up, or when a tile could not be
 * stored (then the cancel flag is set). */
DEM_API int vexa_filter_dem(vexa_t *ctx, prd_job_t *job);
DEM_API int gdal_filter_init(dem_filter_t *f, prd_job_t *job);
DEM_API int gdal_filter_step(dem_filter_t *f, int tile);
DEM_API void gdal_filter_free(dem_filter_t *f);
DEM_API int vexa_export_dem_filter(vexa_t *ctx, const dem_filter_t *f);
DEM_API int vexa_import_dem_filter(vexa_t *ctx, dem_filter_t *f);
/* z = c0 + c1 dx + c2 dy + c3 dx dy + c4 dx^2 + c5 dy^2 by least squares:
 * 1, or 0 when the normal equations are singular. */
DEM_API int CurveFitting(const double *x, const double *y, const double *z, int n, double x_mean, double y_mean,
                         double coef[6]);

/* Ground classification of points by the cloth filter (spacing cellSize,
 * ground within half of it): labels 2 ground, 0 other. With topSurface the
 * cloth drapes the top of the cloud instead. 1; 0 (labels untouched) for a
 * cell size that is not positive or a cloth too large to build. */
DEM_API int csf_filter_dsm(int count, const double *x, const double *y, const double *z, int *labels, float cellSize,
                           bool topSurface);

/* ------------------------------------------------------------------------ */
/* Point lists (x, y, z doubles per point)                                   */
/* ------------------------------------------------------------------------ */

/* tile < 0: the tie points with coordinates (imported when the context holds
 * none); else the dense points of that engine tile. *points from malloc (the
 * caller frees it), NULL when the result is 0. Returns the point count. */
DEM_API int vexa_load_point(vexa_t *ctx, int tile, double **points);
/* The progressive morphological ground filter with the DEM filter's
 * parameters: keeps, in order, the indices of `ground` whose points stay
 * within each level's threshold of the opened surface. Returns how many. */
DEM_API int vexa_filter_point(vexa_t *ctx, int count, const double *points, int ground_count, int *ground);
/* Removes height outliers (mean height difference to the 8 nearest points in
 * plan above m + 3 s, three rounds) in place; returns the number kept. */
DEM_API int vexa_remove_outlier_dsm(vexa_t *ctx, int count, double *points);

/* Voxel segmentation: labels receive each point's group (negative on
 * near-vertical surfaces). Returns the last group number + 1; 0, labels
 * untouched, when voxelSize is not positive or neighbourRadius / voxelSize
 * rounds up to no neighbour voxel or to more than 64. Prints
 * "npt=..,cell_count=.." and "num_cluster=.." lines. */
DEM_API int voxel_segment_point_cloud(int count, const double *x, const double *y, const double *z, int *labels,
                                      float voxelSize, float neighbourRadius);

/* ------------------------------------------------------------------------ */
/* Orthophoto edit                                                           */
/* ------------------------------------------------------------------------ */

/* One edit of the orthophoto: a rectangle of DOM pixels around a polygon
 * (DOM pixel (X, Y) is pixel (X mod 4096, Y mod 4096) of tile (X div 4096,
 * Y div 4096)), its pixels and labels, the candidate photos cut to it, and
 * copies of the tiles under it. Zero before vexa_get_dom_edit; every buffer
 * from the guarded heap, released by vexa_free_dom_edit. */
typedef struct dom_edit_t {
    int32_t x, y;          /* lower-left corner of the rectangle, DOM pixels */
    int32_t width, height;
    Mat image;             /* the rectangle's pixels (DOM channels and type) */
    Mati labels;           /* photo id per pixel, 0 none */
    int32_t ncand;
    int32_t *cand;         /* single-ortho index of each candidate */
    Mat *cand_images;      /* per candidate: its ortho over the rectangle, zero where none */
    Matb *cand_masks;      /* per candidate: 255 where it has content */
    int32_t ntiles;        /* DOM tiles under the rectangle */
    dom_tile_t *tiles;     /* copies with pixels and labels of their own */
    int32_t nupdated;      /* tiles written back by the last apply */
    int32_t updated[4];
} dom_edit_t;

/* Loads the area of the polygon (n >= 3 vertices, int32 pairs x, y in DOM
 * pixels, extent at most 4096 pixels each way; otherwise the record stays
 * zero) with its candidates, largest coverage first. Above 4 tiles only
 * ntiles is set. */
DEM_API void vexa_get_dom_edit(vexa_t *ctx, dom_t *dom, int n, const int32_t *v, dom_edit_t *e);
/* Previews candidate c inside the polygon (strictly inside) in image. */
DEM_API void vexa_try_dom_edit(vexa_t *ctx, dom_edit_t *e, int n, const int32_t *v, int c);
/* Gives the pixels strictly inside the polygon to candidate c's photo,
 * blends the rectangle (5 bands) and writes every loaded tile back. */
DEM_API void vexa_apply_dom_edit(vexa_t *ctx, dom_t *dom, dom_edit_t *e, int n, const int32_t *v, int c);
DEM_API void vexa_free_dom_edit(dom_edit_t *e);

/* ------------------------------------------------------------------------ */
/* One-pass grid interpolation                                               */
/* ------------------------------------------------------------------------ */

typedef struct core_interp_cell_t {
    double minZ;
    double maxZ;
    double meanZ;
    unsigned int hits;
    double idwZ;
    double devZ;
    double runMean;
    double weightSum; /* -1 once a height lay exactly on the node */
    int hasData;
    int windowFilled;
} core_interp_cell_t;

typedef struct core_interp_t {
    double cellX, cellY;
    int nodesX, nodesY;
    double param[4]; /* stored as given */
    double radius2;
    int window;                  /* fill window size, 0 off */
    core_interp_cell_t **nodes;  /* nodes[i][j] at (i cellX, j cellY) */
} core_interp_t;

/* 1, or 0 with nodes NULL (bad sizes, no memory); update and calculate then
 * do nothing. */
DEM_API int core_interp_init(core_interp_t *ip, double cellX, double cellY, int nodesX, int nodesY, double radius,
                             double a, double b, double c, double d, int window);
DEM_API int core_interp_update(core_interp_t *ip, double x, double y, double z);
DEM_API void core_interp_calculate(core_interp_t *ip);
DEM_API void core_interp_free(core_interp_t *ip);


/* ------------------------------------------------------------------------ */
/* Contours                                                                  */
/* ------------------------------------------------------------------------ */

/* One contour line: an open or closed polyline of npoint points (x, y in
 * project units); x and y hold capacity slots each. */
typedef struct contour_item_t {
    double *x;
    double *y;
    int npoint;
    int capacity;
} contour_item_t;

/* The lines of one height. */
typedef struct contour_level_t {
    double height;
    int nitem;
    int capacity;
    contour_item_t *items;
} contour_level_t;

/* The lines of one DSM tile, levels ascending when built with
 * contour_insert_level. */
typedef struct contour_tile_t {
    int col;
    int row;
    int nlevel;
    int capacity;
    contour_level_t *levels;
} contour_tile_t;

/* A contour set: a grid of tiles mirroring the DSM/DEM tile grid, tile
 * (c, r) at c + r * nx. Only the header and the empty tiles live here; the
 * lines are in the contour data file and loaded one tile at a time. */
struct contour_block_t {
    int nx;
    int ny;
    double base;     /* lowest level: interval x ceil(minimum height / interval) */
    double interval;
    double merge_threshold;
    double simp_threshold;
    contour_tile_t *tiles;
};

/* The context's contour connection: the begin calls open the contour data
 * file (write: created when missing) into the slot, 1 when open or already
 * open, 0 when it does not open (also in the folder layout). */
DEM_API int vexa_begin_export_contour(vexa_t *ctx);
DEM_API int vexa_begin_import_contour(vexa_t *ctx);
DEM_API void vexa_end_import_contour(vexa_t *ctx);
DEM_API void vexa_end_export_contour(vexa_t *ctx);
/* Rewrites contour_info from the block's header: 1, or 0 without an open
 * slot or when the insert fails. */
DEM_API int vexa_export_contour_info(vexa_t *ctx, contour_block_t *block);
/* Replaces the tile's three tables with its levels, lines and points in one
 * transaction: 1, or 0 without an open slot or when an insert fails (then
 * the transaction is rolled back and the tile's tables are left empty). */
DEM_API int vexa_export_contour_tile(vexa_t *ctx, contour_tile_t *tile);
/* Reads the header through a connection of its own and allocates the empty
 * tile grid: nx * ny, or 0 (block untouched) when the file does not open. */
DEM_API int vexa_import_contour(vexa_t *ctx, contour_block_t *block);
/* Appends the stored levels, lines and points of the tile (col, row) from
 * the open slot; rows naming absent levels, lines or points are skipped.
 * 1, or 0 without an open slot. */
DEM_API int vexa_import_contour_tile(vexa_t *ctx, contour_tile_t *tile);
/* Frees every level and line; col and row stay. */
DEM_API void vexa_free_contour_tile(contour_tile_t *tile);
/* Frees every tile and zero-fills the block. */
DEM_API void vexa_free_contour(contour_block_t *block);
/* List builders: the level of that exact height (inserted in ascending
 * order when missing), a new line with room for n points, one more point.
 * Arrays grow to capacity x 2 + 10; new slots are zero-filled. */
DEM_API contour_level_t *contour_insert_level(contour_tile_t *tile, double height);
DEM_API contour_item_t *contour_insert_item(contour_level_t *level, int n);
DEM_API void contour_insert_point(contour_item_t *item, double x, double y);

/* The stored contour lines of the block's tiles (loaded one at a time into
 * the block's slots and emptied again) as a DXF drawing (R12; one layer
 * "%.2fm" per height, colour 250, each declared; one 3D polyline per line at
 * its height) or as CSV rows "n,x,y,height" numbered from 1 through the
 * file (to 0.001). A level product plane adds its centre to x, y and the
 * heights. Progress "Exporting contour..." one step per tile; a cancel asked
 * for during the export stops it. 1 written; 0 when the output or the
 * contour data file does not open, a write fails or the export is cancelled
 * (an existing file of that name then stays as it was). */
DEM_API int vexa_export_contour(vexa_t *ctx, contour_block_t *block, const char *path);
DEM_API int vexa_export_contour_csv(vexa_t *ctx, contour_block_t *block, const char *path);

/* Line post-processing of one tile, level by level: joins a line's end to
 * the nearest start within threshold (returns the level count); thins every
 * line (radial pass, then Douglas-Peucker) to within tolerance; replaces the
 * y of every inner point (5 from each end) by an 11-point Gaussian fit. */
DEM_API int contour_merge(contour_tile_t *tile, double threshold);
DEM_API void contour_simpilify(contour_tile_t *tile, double tolerance);
DEM_API contour_tile_t *contour_smooth(contour_tile_t *tile, double error);

/* The product job's contour generator: every tile of the DSM or DEM
 * contoured by marching squares at base + k x interval (with one column and
 * row of its east and north neighbours, so that lines meet at the seams),
 * smoothed and written to the contour data file; the block gets the header
 * and the empty tile grid. A file that does not open, a tile that is not
 * stored or a missing record sets the context's cancel flag. Returns 0. */
DEM_API int vexa_gen_contour_square(vexa_t *ctx, double interval, dsm_t *dsm, contour_block_t *block,
                                    double merge_threshold, double simp_threshold);

/* The raster contour tracer: a raster fed line by line, each 2 x 2 quad
 * cut into rectangles whose edges are interpolated per level, segments
 * chained into open contours per level and written out once a line passes
 * without extending them. */
typedef void (*contour_writer_t)(double level, int n, double *x, double *y, void *data);

typedef struct contour_trace_t {
    int touched;        /* extended during the current line */
    double level;
    int npoint;
    int capacity;
    double *x;
    double *y;
    int left_high;      /* the higher ground lies left of the direction of travel */
    double tail_x;      /* x of the last point */
} contour_trace_t;

typedef struct contour_trace_level_t {
    double value;
    int capacity;
    int count;
    contour_trace_t **contours; /* ascending by tail x */
} contour_trace_level_t;

typedef struct contour_generator_t {
    int width;
    int height;
    int line;           /* -1 before the first */
    double *last_line;
    double *this_line;
    int level_capacity;
    int level_count;
    contour_trace_level_t **levels; /* ascending by value */
    int nodata_set;     /* 0: non-finite values are no data; 1: values at or below nodata */
    double nodata;
    int fixed_levels;
    double interval;
    double base;
    contour_writer_t writer;
    void *writer_data;
} contour_generator_t;

DEM_API contour_generator_t *gdal_contour_create(int width, int height, double base, double interval,
                                                 contour_writer_t writer, void *data);
DEM_API void gdal_contour_set_nodata(contour_generator_t *g, double value);
DEM_API void gdal_contoure_set_fixed_levels(contour_generator_t *g, int count, double *values);
DEM_API int gdal_contour_feed_line(contour_generator_t *g, double *line);
DEM_API int gdal_contour_process_pixel(contour_generator_t *g, int column);
DEM_API int gdal_contour_process_rect(contour_generator_t *g, double h1, double x1, double y1, double h2, double x2,
                                      double y2, double h3, double x3, double y3, double h4, double x4, double y4);
DEM_API int gdal_contour_add_segment(contour_generator_t *g, double level, double x1, double y1, double x2, double y2,
                                     int left_high);
DEM_API contour_trace_level_t *gdal_contour_find_level(contour_generator_t *g, double value);
DEM_API int gdal_contour_eject_contours(contour_generator_t *g, int only_untouched);
DEM_API void gdal_contour_free(contour_generator_t *g);
DEM_API contour_trace_level_t *contour_level_create(double value);
DEM_API int contour_level_find_contour(contour_trace_level_t *level, double x, double y);
DEM_API contour_trace_t *contour_level_get_contour(contour_trace_level_t *level, int index);
DEM_API int contour_level_insert_contour(contour_trace_level_t *level, contour_trace_t *contour);
DEM_API void contour_level_remove_contour(contour_trace_level_t *level, int index);
DEM_API void contour_level_adjust_contour(contour_trace_level_t *level, int index);
DEM_API contour_trace_t *contour_item_create(double level);
DEM_API int contour_item_add_segment(contour_trace_t *c, double x1, double y1, double x2, double y2, int left_high);
DEM_API int contour_item_merge(contour_trace_t *a, contour_trace_t *b);
DEM_API void contour_item_prepare_ejection(contour_trace_t *c);
/* Contours every tile with the tracer (no data at or below the DSM's
 * minimum), joins (merge_threshold) and thins (simp_threshold) the lines and
 * stores each tile: nx * ny, 0 when the DSM has no tiles. */
DEM_API int vexa_gen_contour(vexa_t *ctx, double interval, dsm_t *dsm, contour_block_t *block, double merge_threshold,
                             double simp_threshold);

/* Contours over a triangulation of every tile's valid cells (cell centres),
 * from the lowest tie point seen in at least 3 photos up, every
 * interval_mm / 1000: all lines into `out` (overwritten, levels in the order
 * met; release with vexa_free_contour_tile). Nothing is stored. */
DEM_API void vexa_gen_contour_tin(vexa_t *ctx, int interval_mm, dsm_t *dsm, contour_tile_t *out);

/* ------------------------------------------------------------------------ */
/* Least-squares fitter                                                      */
/* ------------------------------------------------------------------------ */

/* Residuals of parameters p: fills m residuals, 0, or a negative status that
 * ends the fit. derivs is NULL unless a parameter asks for analytic
 * derivatives (side 3): then derivs[j], when not NULL, takes the m
 * derivatives of the residuals by parameter j. */
typedef int (*mp_func)(int m, int n, double *p, double *deviates, double **derivs, void *private_data);

typedef struct mpfit_param_t {
    int fixed;          /* 1: held at its starting value */
    int limited[2];     /* lower, upper bound active */
    double limits[2];   /* lower, upper bound */
    char *parname;      /* for printing only; may be NULL */
    double step;        /* absolute finite-difference step; 0 automatic */
    double relstep;     /* step as a fraction of the parameter; 0 automatic */
    int side;           /* 0 auto one-sided, 1 forward, -1 backward, 2 two-sided, 3 analytic */
    int deriv_debug;    /* 1: print analytic next to numerical derivatives */
    double deriv_reltol;
    double deriv_abstol;
} mpfit_param_t;

typedef struct mpfit_config_t {
    double ftol;        /* relative chi-square convergence (1e-10) */
    double xtol;        /* relative parameter convergence (1e-10) */
    double gtol;        /* orthogonality convergence (1e-10) */
    double epsfcn;      /* finite-difference step fraction (machine precision) */
    double stepfactor;  /* initial step bound (100) */
    double covtol;      /* rank tolerance of the covariance (1e-14) */
    int maxiter;        /* 200; -1: no iterations, errors at the start values */
    int maxfev;         /* residual evaluations, 0 unlimited */
    int nprint;
    int douserscale;    /* nonzero: caller's scale in diag */
    int nofinitecheck;  /* nonzero: no check of the residuals for infinities */
    void *iterproc;     /* reserved, must be NULL */
} mpfit_config_t;

typedef struct mpfit_result_t {
    double bestnorm;    /* final chi-square */
    double orignorm;    /* starting chi-square */
    int niter;
    int nfev;
    int status;
    int npar;
    int nfree;
    int npegged;
    int nfunc;
    double *resid;      /* caller's array of m, or NULL */
    double *xerror;     /* caller's array of n, or NULL */
    double *covar;      /* caller's array of n x n, or NULL */
    char version[20];
} mpfit_result_t;

/* Bounded Levenberg-Marquardt least squares: the status (1..8 converged or
 * stopped by a limit, 0 or negative for input errors, see the codes of
 * MP_ERR_* below). The best parameters are written back into p. */
DEM_API int mpfit(mp_func funct, int m, int npar, double *xall, mpfit_param_t *pars, mpfit_config_t *config,
                  void *private_data, mpfit_result_t *result);

#define MP_ERR_INPUT 0
#define MP_ERR_NAN (-16)
#define MP_ERR_FUNC (-17)
#define MP_ERR_NPOINTS (-18)
#define MP_ERR_NFREE (-19)
#define MP_ERR_MEMORY (-20)
#define MP_ERR_INITBOUNDS (-21)
#define MP_ERR_BOUNDS (-22)
#define MP_ERR_PARAM (-23)
#define MP_ERR_DOF (-24)
#define MP_OK_CHI 1
#define MP_OK_PAR 2
#define MP_OK_BOTH 3
#define MP_OK_DIR 4
#define MP_MAXITER 5
#define MP_FTOL 6
#define MP_XTOL 7
#define MP_GTOL 8

/* ------------------------------------------------------------------------ */
/* Volume above a base                                                       */
/* ------------------------------------------------------------------------ */

/* The plan area and the volume between the lower height and the surface of
 * `count` points (x, y, z floats) triangulated in plan. lower = the lowest z,
 * raised to *base when given; upper = the highest z, lowered to *top when
 * given; only points with lower <= z <= upper are triangulated. Each
 * triangle adds its plan area and area x (mean corner height - lower). Writes
 * area and volume when given, lower into *base and upper into *top when
 * given; 1, or 0 (nothing written) for fewer than 3 points or when neither
 * area nor volume is asked for. */
DEM_API int cal_volume(int count, const float *points, double *base, double *top, double *area, double *volume);

/* --- Files of the 3D Tiles converter ---------------------------------------
 *
 * mkdirs: creates the folder (UTF-8 path) and every missing parent; true when
 * no error occurred (an existing folder is none); false for NULL or "".
 * write_file: writes length bytes of data to the file, replacing its content,
 * after creating its parent folders; false for NULL or "" as the path, NULL
 * data with a non-zero length, a folder or file that cannot be created, or a
 * failed write. Length 0 leaves an empty file. */
DEM_API bool mkdirs(const char *path);
DEM_API bool write_file(const char *path, const char *data, uint32_t length);

/* ------------------------------------------------------------------------ */
/* The textured model as paged scene-graph tiles                             */
/* ------------------------------------------------------------------------ */

/* Writes the textured model as paged scene-graph tiles beside the root file
 * at `path` (its extension sets the format, ".osg" without one), the root
 * translated by the tiling origin: 1 when every tile and the root were
 * written, else 0 (see osg_write_model_tiles in scene/model_tiles/). */
DEM_API int osg_export_tex(vexa_t *ctx, const char *path);
/* Reads a paged scene-graph model of that shape (a transform over a proxy
 * node naming one file per tile) into the project's textured model: one
 * tile per proxy entry, positions through the root transform, images stored
 * as PNG materials; writes the tile table and the settings (loddepth 10).
 * 1 when imported; 0, nothing written, when the file is not a transform over
 * a proxy node or the texture data file does not open. */
DEM_API int osg_import_scene(vexa_t *ctx, const char *path);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* --- Elevation profiles (C++) ------------------------------------------------
 *
 * Samples of a profile product (vexa_profile::Product, vexa/coordinates.h)
 * along its transect. */
#include <functional>
#include <string>
#include <vector>

namespace vexa_profile {

/* The stations of the product's transect: source 0, z 0, invalid, lateral =
 * offset, x and y on the offset line. Throws std::invalid_argument with the
 * validation message for a transect that cannot be sampled. */
DEM_API std::vector<Sample> Stations(const Product &product);

/* Replaces the product's samples with the corridor points of the dense
 * cloud (source 0), one dense-cloud median per station (source 1) and one
 * DSM height per station (source 2), as the product's `sources` bits 1 and 2
 * ask. Works on a private copy of the context with connections of its own;
 * the caller's connections, tiles and DSM record are only read. `progress`
 * (may be empty) gets 0 to 100 and cancels by returning false. On failure
 * false, the message in `error` and the product unchanged; never throws. */
DEM_API bool Generate(vexa_t *ctx, dsm_t *dsm, Product &product, const std::function<bool(int)> &progress,
                      std::string &error);

}  // namespace vexa_profile
#endif

#endif /* DEM_DEM_H */
