/*
 * vexa/store.h: the project database, the data files of every data kind and
 * their paths, the packed-object store, the connection pool, single-row
 * updates and the processing-state tables.
 */
#pragma once

#include "vexa/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Connection pool                                                           */
/* ------------------------------------------------------------------------ */

typedef struct vexa_db_pool_t {
    mutex_t lock;
    char path[1024];
    char key[128];
    int flags;
    int count;
    sqlite3 **dbs;
    int *used;
    int closing;
} vexa_db_pool_t;

/* A pool of keyed connections (all 128 key bytes) to one data file. Any
 * thread may get and release; a connection handed out belongs to its caller
 * until released. Freeing waits until every connection is back.
 * Returns 1 and stores the pool, or 0 and stores nothing. */
VEXA_API int vexa_init_db_pool(vexa_db_pool_t **out, const char *path, const char key[128], int flags);
VEXA_API sqlite3 *vexa_get_db(vexa_db_pool_t *pool);
VEXA_API void vexa_release_db(vexa_db_pool_t *pool, sqlite3 *db);
VEXA_API int vexa_lock_db(vexa_db_pool_t *pool);
VEXA_API int vexa_unlock_db(vexa_db_pool_t *pool);
VEXA_API void vexa_free_db_pool(vexa_db_pool_t **pool);
/* How long a pool's connection waits for another connection's lock on the
 * file before a statement fails as busy (milliseconds, default 5000; 0 or
 * less: no wait). Applies to connections that pools open afterwards. */
VEXA_API void vexa_set_db_pool_busy_timeout(int milliseconds);
VEXA_API int vexa_db_pool_busy_timeout(void);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Packed-object store                                                       */
/* ------------------------------------------------------------------------ */

/* The checksum that every chunk carries. */
VEXA_API uint64_t vexa_packed_checksum(const void *data, uint64_t size);

/* Objects named by domain and four keys, in generations that become visible
 * once finished. Every function returns 1 on success and 0 on failure. The
 * store opens no transaction: a writer wraps begin, its chunks and finish in
 * one. Readers clear their outs first and hand out buffers from malloc (one
 * byte when empty), released with free; a chunk whose length or checksum
 * does not match fails the read. */
VEXA_API int vexa_packed_ensure_schema(sqlite3 *db);
VEXA_API int vexa_packed_begin_object(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                                      int format_version, int64_t item_count, int64_t *generation);
VEXA_API int vexa_packed_write_chunk(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                                     int64_t generation, int stream, int chunk_index, int64_t item_begin,
                                     int item_count, const void *data, int size);
VEXA_API int vexa_packed_finish_object(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                                       int64_t generation);
VEXA_API int vexa_packed_object_info(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                                     int *format_version, int64_t *generation, int64_t *item_count);
VEXA_API int vexa_packed_read_chunk(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                                    int64_t generation, int stream, int chunk_index, void **data, int *raw_bytes,
                                    int64_t *item_begin, int *item_count);
VEXA_API int vexa_packed_read_stream(sqlite3 *db, const char *domain, int key0, int key1, int key2, int key3,
                                     int64_t generation, int stream, void **data, int64_t *byte_count,
                                     int64_t *item_count);
VEXA_API int vexa_packed_read_single_object(sqlite3 *db, const char *domain, int key0, int key1, int key2,
                                            int key3, int stream, int *format_version, void **data,
                                            int64_t *byte_count, int64_t *item_count);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Data kinds and data-file paths                                           */
/* ------------------------------------------------------------------------ */


typedef enum dat_kind {
    VEXA_DAT_FEAT = 0,
    VEXA_DAT_MAT = 1,
    VEXA_DAT_TRACK = 2,
    VEXA_DAT_DEPTH = 3,
    VEXA_DAT_FDEPTH = 4,
    VEXA_DAT_DENSE = 5,
    VEXA_DAT_TIN = 6,
    VEXA_DAT_TEX = 7,
    VEXA_DAT_GEO = 8,
    VEXA_DAT_DSM = 9,
    VEXA_DAT_DEM = 10,
    VEXA_DAT_SDOM = 11,
    VEXA_DAT_DOM = 12,
    VEXA_DAT_CONTOUR = 13,
    VEXA_DAT_FEATURE = 14,
    VEXA_DAT_KINDS = 15
} dat_kind;

/* Every path below fits a buffer of this many bytes (like vexa_t.path). */
#define VEXA_DAT_PATH_MAX 1024

/* Each writes a path into buf (VEXA_DAT_PATH_MAX bytes), or an empty text when
 * there is none: no project path, a kind outside 0..14, an unknown photo, or
 * (reported on stderr) a project or image file name longer than 63 bytes or a
 * result longer than 1023 bytes. Folder paths end with '/'. */
VEXA_API void vexa_get_dat_path(vexa_t *ctx, int kind, char *buf);
VEXA_API void vexa_get_slt_path(vexa_t *ctx, int id, char *buf);
VEXA_API void vexa_get_crt_path(vexa_t *ctx, int id, char *buf);
VEXA_API void vexa_get_report_path(vexa_t *ctx, char *buf);
VEXA_API void get_log_path(vexa_t *ctx, char *buf);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Project database and data files                                           */
/* ------------------------------------------------------------------------ */

/* The key of every project database (.qva). The built-in default keeps
 * existing projects readable; the environment variable VARELTO_PROJECT_KEY
 * (read once, at the first use) or this call replaces it for the process.
 * NULL or an empty text restores the default. The key is never printed. */
VEXA_API void vexa_set_project_key(const char *key);

/* Whole-project writer: writes the project database at path (UTF-8) in the
 * current format 78, records path as the project path and creates the project
 * folders. A context without a data key gets the one the file holds, else a new
 * random one, which is stored in the (encrypted) project database. 1 written;
 * 0 when the file cannot be opened, the key does not open it, or any write
 * fails (then the file keeps its previous content). */
VEXA_API int vexa_export(vexa_t *ctx, const char *path);
/* Per-table writers on the project named by the context's path; each rewrites
 * its tables in one transaction. 1 written, 0 on any failure (nothing changed). */
VEXA_API int vexa_export_para(vexa_t *ctx);
VEXA_API int vexa_export_photo(vexa_t *ctx);
VEXA_API int vexa_export_pair(vexa_t *ctx);
VEXA_API int vexa_export_pos(vexa_t *ctx);
VEXA_API int vexa_export_sba(vexa_t *ctx);
VEXA_API int vexa_export_ctrl(vexa_t *ctx);
VEXA_API int vexa_export_scale(vexa_t *ctx);
VEXA_API int vexa_export_elecfg(vexa_t *ctx);
VEXA_API int vexa_export_version(vexa_t *ctx);

/* A save as one generation. A save writes its units one after the other (the
 * project tables, the track file, the feature and match files), each atomic
 * on its own; between vexa_begin_save and vexa_end_save every unit written
 * for this context carries the save's generation, the project is marked
 * pending before the first unit and records the generation at the end. A
 * save killed in between leaves the mark, and the next vexa_import reconciles
 * the project with what is stored (feature and match counts from the stored
 * features and matches, tie-point observations of removed features dropped)
 * and prints one line saying so. Saves to the context's path; a new project
 * (no file yet) gets the mark with its first tables. A save begun while the
 * context has one open joins it (the engine's jobs and stages run inside
 * saves of their own). 1 begun, 0 with a line when the project cannot be
 * written. */
VEXA_API int vexa_begin_save(vexa_t *ctx);
/* Ends the context's save: completed 1 records its generation (1, or 0 with
 * a line when the project cannot be written or a unit of the save was not
 * written; the mark then stays); completed 0 (a step of the save failed)
 * leaves the mark for the next open. A joined save ends with the outermost
 * end, which records nothing when the save wrote nothing. */
VEXA_API int vexa_end_save(vexa_t *ctx, int completed);

/* Reads a whole project into a fresh context: the stored format version (66
 * or more; newer formats are read like 78) or 0 when the file cannot be opened
 * or decrypted or is older than format 66. The third argument is unused. */
VEXA_API int vexa_import(vexa_t *ctx, const char *path, int reserved);
/* 1 when the last vexa_import of the context found the project's last save
 * interrupted and reconciled it; text (size bytes, may be NULL) receives the
 * line that says what was rolled back (the one printed on stderr). 0 after a
 * clean open. */
VEXA_API int vexa_open_reconciled(vexa_t *ctx, char *text, int size);

/* Data files of the context's project that a reader found but could not
 * read (damaged, cut off, not opened by the key; a lock held by another
 * writer does not count). What they held is not in the context, so no writer
 * replaces such a file (it fails with a line) until the caller allows it
 * with vexa_allow_replace_unread. A later read of the file that succeeds, or
 * another project read into the context, forgets it. The count of files not
 * yet allowed. */
VEXA_API int vexa_unread_file_count(vexa_t *ctx);
/* Unread file i (0-based): its path, and a sentence for the user saying why
 * it could not be read and what it held, each into `size` bytes (cut on a
 * UTF-8 boundary; either may be NULL). 1, or 0 when i is out of range. */
VEXA_API int vexa_get_unread_file(vexa_t *ctx, int i, char *path, char *text, int size);
/* The caller's consent that writers replace the unread file `path` (NULL:
 * every unread file): the damaged file is first renamed beside it to
 * "<name>.damaged" (".damaged-2", ... when taken), its journal with it. 1
 * when done (or nothing was unread), 0 with a line when a rename failed
 * (that file stays protected). */
VEXA_API int vexa_allow_replace_unread(vexa_t *ctx, const char *path);

/* Re-reads the pairs of the context's project: the pair count, 0 on failure. */
VEXA_API int vexa_import_pair(vexa_t *ctx);
/* Re-reads photos, cameras, adjustment results and positions: 1, or 0 when the
 * project cannot be opened. */
VEXA_API int vexa_import_photo(vexa_t *ctx);

/* Builds a new reconstruction project in the folder layout from image files
 * without the wizard: the context (given fresh from vexa_init, or released by
 * vexa_final) is initialised again; every image becomes a photo in the given
 * order (ids from 1), with one camera per model, focal length and image size
 * ("<model>_<focal>mm_<width>X<height>", cut to the name field on a UTF-8
 * boundary), focal length in pixels from the camera catalogue, else from the
 * EXIF focal-plane resolution, else from the 35 mm-equivalent focal length,
 * else from a pixel size of 0.00154 mm. Photos with GPS positions, or position
 * files (class 1, latitude first), set usepos; the positions are then taken
 * into projdef (NULL: a spherical Mercator) as approximate orientations.
 * dir is joined directly before every file name (it ends with '/'); the
 * project is written to dir + name + ".qva". Returns the number of photos in
 * the context. An existing file of that name is never written over: 0, one
 * line on stderr, nothing written and the context untouched; so also for
 * null or invalid arguments and a projdef longer than 1023 bytes. An image
 * whose metadata cannot be read still becomes a photo (no size, focal length
 * 3.6 mm); an image path longer than 259 bytes is left out with a line on
 * stderr. The two reserved arguments are not read. */
VEXA_API int vexa_generate_project(vexa_t *ctx, const char *dir, const char *name, int nimage,
                                   const char *const *images, int npos, const char *const *posfiles,
                                   int reserved1, const void *reserved2, const char *projdef);

/* Feature data file: features (packed objects) and coded targets per photo.
 * In the single-file layout a begin operation keeps one connection until its
 * end operation; in the folder layout every call opens the photo's own file. */
VEXA_API int vexa_begin_export_fpt(vexa_t *ctx);
VEXA_API int vexa_begin_import_fpt(vexa_t *ctx);
VEXA_API void vexa_end_export_fpt(vexa_t *ctx);
VEXA_API void vexa_end_import_fpt(vexa_t *ctx);
VEXA_API int vexa_export_fpt(vexa_t *ctx, int id);
VEXA_API int vexa_export_tpt(vexa_t *ctx, int id);
/* Loads the photo's features into its record; the number loaded. */
VEXA_API int vexa_import_fpt(vexa_t *ctx, int id);
/* Reads all features into the caller's guarded-heap array, growing it and
 * *capacity when needed; the number read (0 for a photo without stored
 * features), or -1 with a line on stderr when the photo's stored features
 * cannot be read (damaged or unopenable file, no memory). */
VEXA_API int vexa_import_fpt_ext(vexa_t *ctx, int id, int *capacity, fpt_t **array);
/* Reads at most n features into *array, which holds n records; the number
 * read, or -1 as vexa_import_fpt_ext. */
VEXA_API int vexa_import_fpt_ext_num(vexa_t *ctx, int id, int n, fpt_t **array);
/* Copies at most n descriptors (128 bytes each) into out. */
VEXA_API int vexa_import_fpt_desc_num(vexa_t *ctx, int id, int n, uint8_t *out);
VEXA_API int vexa_import_fpt_desc_num_db(vexa_t *ctx, int id, int n, uint8_t *out, sqlite3 *db);
/* Loads the photo's targets into its record; always 0. */
VEXA_API int vexa_import_tpt(vexa_t *ctx, int id);
VEXA_API void vexa_clear_fpt(vexa_t *ctx);

/* Track data file: every tie point with its observations. The writer replaces
 * both tables in one transaction: 1, or 0 when the file cannot be opened or a
 * write fails (the previous tables stay). The reader replaces the context's
 * points: 1, or 0 when the file cannot be opened (context untouched). */
VEXA_API int vexa_export_wpt(vexa_t *ctx);
VEXA_API int vexa_import_wpt(vexa_t *ctx);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Match and geometry data files, row updates, processing state             */
/* ------------------------------------------------------------------------ */

/* One feature match of an image pair. The colour is kept as signed bytes
 * (a colour of 200 is held and stored as -56; its bit pattern is 200). */
typedef struct match_t {
    int32_t left;  /* feature id in the left photo */
    int32_t right; /* feature id in the right photo */
    double u1, v1; /* left position, pixels */
    double u2, v2; /* right position, pixels */
    int8_t red;
    int8_t green;
    int8_t blue;
} match_t;

/* Match data file: each pair's matches as a packed object. In the
 * single-file layout a begin operation keeps one connection until its end
 * operation; in the folder layout each pair has its own file, which also
 * carries the pair's match count and matrices (tables num_, fund_, homo_ and
 * the row form pair_<left>_<right>). Arrays handed in for reading come from
 * the guarded heap and are grown there. */
VEXA_API int vexa_begin_export_match(vexa_t *ctx);
VEXA_API int vexa_begin_import_match(vexa_t *ctx);
/* Does nothing in the folder layout. */
VEXA_API void vexa_end_export_match(vexa_t *ctx);
/* Closes a kept connection in either layout. */
VEXA_API void vexa_end_import_match(vexa_t *ctx);
/* 1 written, 0 on any failure (the previous matches stay readable). Inside a
 * transaction that the caller opened on the kept connection the caller
 * commits or rolls back (an import that replaces many pairs at once). */
VEXA_API int vexa_export_match(vexa_t *ctx, int left, int right, int n, const match_t *matches);
/* Folder layout only: rewrites the pair's file whole (count, F, H, rows and
 * packed object) in one transaction; 1 written, else 0. */
VEXA_API int vexa_export_match_pair(vexa_t *ctx, int left, int right, int n, const match_t *matches,
                                    const double F[9], const double H[9]);
/* Reads the matches of the pair at position pos (0-based) into *array,
 * growing it and *capacity when needed; the number read. */
VEXA_API int vexa_import_match(vexa_t *ctx, int pos, match_t **array, int *capacity);
/* The same on a read-only connection of its own. */
VEXA_API int vexa_import_match_ext(vexa_t *ctx, int pos, match_t **array, int *capacity);
/* Drops the tie points of type 5 or more and renumbers the rest 1..n
 * (control points, scale bars and observations follow), optionally discards
 * every pair, and rewrites control points, scale bars, pairs and the track
 * file: 1 when every rewrite succeeded. */
VEXA_API int vexa_clear_sift_match(vexa_t *ctx, int drop_pairs);
/* Drops the tie points of type 2; nothing is written. */
VEXA_API void vexa_clear_uncode_match(vexa_t *ctx);
/* Drops the tie points of type below 3 and every photo's targets. */
VEXA_API void vexa_clear_tpt(vexa_t *ctx);

/* The update connection to the project database, held from begin to end;
 * single-row updates and the processing-state updates run on it and return 0
 * without it (or when the statement fails). */
VEXA_API int vexa_begin_update_pair(vexa_t *ctx);
VEXA_API void vexa_end_update_pair(vexa_t *ctx);
VEXA_API int vexa_update_photo(vexa_t *ctx, int id);
/* Pair positions are 0-based; a position outside the pair array gives 0. */
VEXA_API int vexa_update_pair(vexa_t *ctx, int pos);
VEXA_API int vexa_update_pair_test(vexa_t *ctx, int pos);
/* Folder layout only (0 otherwise): pull the counts and matrices that
 * processing nodes wrote into the per-photo and per-pair files into the
 * context, then rewrite the rows in one transaction. 1, or 0 when the project
 * database cannot be opened or the rewrite fails. */
VEXA_API int vexa_update_photos(vexa_t *ctx);
VEXA_API int vexa_update_pairs(vexa_t *ctx);
VEXA_API int vexa_update_some_pairs(vexa_t *ctx, int n, const int *positions);
/* Refreshes every pair from its file and rewrites its row on the update
 * connection, which is closed at the end (also when the caller opened it). */
VEXA_API int vexa_update_match_pair(vexa_t *ctx);

/* Processing-state tables (one row each) and their mirrors in the context. */
VEXA_API int vexa_update_dpt_flow(vexa_t *ctx, int ndepth, int nfusion, int nlod, int isfinish);
VEXA_API int vexa_update_tin_flow(vexa_t *ctx, int ntile, int isfinish);
VEXA_API int vexa_update_tex_flow(vexa_t *ctx, int ntile, int isfinish);
VEXA_API int vexa_update_dsm_flow(vexa_t *ctx, int ntile, int isfinish);
VEXA_API int vexa_update_dem_flow(vexa_t *ctx, int ntile, int isfinish);
VEXA_API int vexa_update_dom_flow(vexa_t *ctx, int northo, int nmosaic, int isfinish);
/* Deletes the data of a kind (dense also clears depth and filtered depth,
 * the orthophoto mosaic also the single orthophotos; in the folder layout
 * the per-tile and per-photo files of kinds 9 to 12 as well) and resets its
 * processing state. Opens and closes the update connection itself. */
VEXA_API void vexa_clear_data(vexa_t *ctx, int kind);
/* Opens a product data file (kinds 9 DSM, 10 DEM, 11 single orthos, 12
 * orthophoto, 13 contours: item 0 only) keyed with the project's data key: item 0 is the kind's own
 * file, item n > 0 the per-tile or per-photo file n.qvb in the folder named
 * after it (dsm/7.qvb beside dsm.qvb). With write the file (and its folder)
 * is created when missing; a read never creates anything. NULL when the
 * kind or item is invalid, the context holds no project, or the file is
 * missing, damaged or not opened by the key. Close with sqlite3_close. */
VEXA_API sqlite3 *vexa_open_product_db(vexa_t *ctx, int kind, int item, int write);
/* Deletes a file, or only the plain files directly inside a folder. */
VEXA_API void remove_path(const char *path);

/* Geometry data file: measurement objects and ground points, written and
 * read whole. The writer replaces every table in one transaction: 1, or 0
 * when the file cannot be opened or a write fails (the file keeps its
 * previous content). The reader: 1, or 0 when the file cannot be opened or
 * read (context untouched); ground points come back with their observations. */
VEXA_API int vexa_export_geo(vexa_t *ctx);
VEXA_API int vexa_import_geo(vexa_t *ctx);

/* (end of section) */

#ifdef __cplusplus
}
#endif
