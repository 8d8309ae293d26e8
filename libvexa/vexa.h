/*
 * vexa: the Varelto engine library.
 *
 * The flat interface of the engine: plain records, free functions with C
 * linkage, integer results. Functions that work on a project take the engine
 * context first and return non-zero on success and 0 on failure; getters
 * return a pointer into the context or NULL. Nothing is thrown across this
 * interface. The record layouts are one contract for vexa, dem, img and the
 * qvb scene plug-in.
 */
#ifndef VEXA_H
#define VEXA_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include "mat_record.h"

#if defined(VEXA_BUILDING)
#define VEXA_API __attribute__((visibility("default")))
#else
#define VEXA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sqlite3 sqlite3;

/* ------------------------------------------------------------------------ */
/* Portable threads and 3D grids                                             */
/* ------------------------------------------------------------------------ */

/* Error numbers of the thread layer (as POSIX threads use them). */
enum {
    VEXA_THREAD_OK = 0,
    VEXA_THREAD_EAGAIN = 11, /* the thread could not be started */
    VEXA_THREAD_ENOMEM = 12,
    VEXA_THREAD_EINVAL = 22
};

typedef struct thread_attr_t {
    int detached;        /* 1: start detached; any other value: joinable */
    uint64_t stack_size; /* 0: the system's default */
} thread_attr_t;

/* A heap block that holds the system's thread handle; thread_create hands out
 * a pointer to it and thread_join releases it. */
typedef struct thread_t {
    uint64_t handle;
} thread_t;

/* A recursive lock, embedded by value in the record it guards. */
typedef struct mutex_t {
    pthread_mutex_t m;
} mutex_t;

typedef void *(*thread_func_t)(void *arg);

VEXA_API int thread_attr_init(thread_attr_t *attr);
VEXA_API int thread_attr_setdetached(thread_attr_t *attr, int detached);
VEXA_API int thread_create(thread_t **out, const thread_attr_t *attr, thread_func_t fn, void *arg);
VEXA_API int thread_join(thread_t *thread, void **result);
VEXA_API int mutex_init(mutex_t *mutex, void *unused);
VEXA_API int mutex_destroy(mutex_t *mutex);
VEXA_API int mutex_lock(mutex_t *mutex);
VEXA_API int mutex_unlock(mutex_t *mutex);

/* A grid of width x height x depth cells; cell (x, y, z) lies at index
 * (z * height + y) * width + x. Cells are bytes (u8 functions) or 4-byte
 * floats (float functions). The owner frees `data` with free(). */
typedef struct array3d_t {
    int width;
    int height;
    int depth;
    int capacity; /* bytes */
    void *data;
} array3d_t;

/* The resizers return 0, or 12 when the buffer cannot be grown (the grid is
 * then left as it was). Accessors take row, column, layer. */
VEXA_API int array3d_resize_u8(array3d_t *grid, int width, int height, int depth);
VEXA_API int array3d_resize_float(array3d_t *grid, int width, int height, int depth);
VEXA_API uint8_t array3d_get_u8(const array3d_t *grid, int y, int x, int z);
VEXA_API void array3d_set_u8(array3d_t *grid, int y, int x, int z, uint8_t value);
VEXA_API void array3d_set_float(array3d_t *grid, int y, int x, int z, float value);
VEXA_API void array3d_get_float_column(const array3d_t *grid, int y, int x, float *out);

/* ------------------------------------------------------------------------ */
/* Guarded heap, text encodings and file utilities                           */
/* ------------------------------------------------------------------------ */

VEXA_API int safe_memory_init(void);
VEXA_API void *safe_malloc(uint64_t size);
VEXA_API void *safe_calloc(uint64_t count, uint64_t size);
VEXA_API void *safe_realloc(void *block, uint64_t size);
VEXA_API void safe_free(void *block);

/* sscanf that reads nothing and returns 0 for a NULL text (SQL NULL cells). */
VEXA_API int safe_sscanf(const char *text, const char *format, ...);

VEXA_API char Char2Hex(unsigned char byte, char *out);
VEXA_API unsigned char Hex2Char(const char *in, unsigned char *out);

/* "ANSI" is the locale's character set (UTF-8 on our systems); "Unicode" is
 * wchar_t text. New strings come from malloc and are released with free. */
VEXA_API void ANSIToUTF8(char *text);
VEXA_API void UTF8ToANSI(char *text);
VEXA_API wchar_t *ANSIToUnicode(const char *text);
VEXA_API wchar_t *UTF8ToUnicode(const char *text);
VEXA_API char *UnicodeToANSI(const wchar_t *text);
VEXA_API char *UnicodeToUTF8(const wchar_t *text);
VEXA_API wchar_t *m2w(const char *text);
VEXA_API char *w2m(const wchar_t *text);

/* Paths are UTF-8 and use '/' as the separator. */
VEXA_API FILE *fopen_utf8(const char *path, const char *mode);
VEXA_API void createdir(const char *path);
VEXA_API int file_exists(const char *path);
VEXA_API void remove_file(const char *path);

/* ------------------------------------------------------------------------ */
/* Ordered map and pointer array                                             */
/* ------------------------------------------------------------------------ */

enum {
    VEXA_CONT_OK = 0,
    VEXA_CONT_NOMEM = 1,
    VEXA_CONT_LIMIT = 4,
    VEXA_CONT_NOT_FOUND = 6,
    VEXA_CONT_RANGE = 8,
    VEXA_CONT_DONE = 9
};

typedef int (*treemap_cmp_t)(const void *key_a, const void *key_b);
typedef void *(*vexa_alloc_fn)(size_t size);
typedef void *(*vexa_calloc_fn)(size_t count, size_t size);
typedef void (*vexa_free_fn)(void *block);

typedef struct treemap_node_t {
    void *key;
    void *value;
    uint8_t color; /* 1 black, 0 red */
    struct treemap_node_t *parent;
    struct treemap_node_t *left;
    struct treemap_node_t *right;
} treemap_node_t;

typedef struct treemap_t {
    treemap_node_t *root;
    treemap_node_t *nil; /* the sentinel */
    uint64_t count;
    treemap_cmp_t compare;
    vexa_alloc_fn alloc;
    vexa_calloc_fn alloc_zeroed;
    vexa_free_fn free;
} treemap_t;

typedef struct treemap_entry_t {
    void *key;
    void *value;
} treemap_entry_t;

typedef struct treemap_iter_t {
    treemap_t *map;
    treemap_node_t *last;
    treemap_node_t *next;
} treemap_iter_t;

VEXA_API int treemap_compare_u64(const void *key_a, const void *key_b);
VEXA_API int treemap_new(treemap_cmp_t compare, treemap_t **out);
VEXA_API int treemap_add(treemap_t *map, void *key, void *value);
VEXA_API int treemap_get(treemap_t *map, const void *key, void **value);
VEXA_API int treemap_contains(treemap_t *map, const void *key);
VEXA_API void treemap_foreach_value(treemap_t *map, void (*fn)(void *value));
VEXA_API void treemap_iter_init(treemap_iter_t *iter, treemap_t *map);
VEXA_API int treemap_iter_next(treemap_iter_t *iter, treemap_entry_t *entry);
VEXA_API void treemap_free(treemap_t *map);

typedef struct ptrarray_t {
    uint64_t count;
    uint64_t capacity;
    float growth;
    void **items;
    vexa_alloc_fn alloc;
    vexa_calloc_fn alloc_zeroed;
    vexa_free_fn free;
} ptrarray_t;

VEXA_API int ptrarray_new(ptrarray_t **out);
VEXA_API int ptrarray_add(ptrarray_t *array, void *item);
VEXA_API int ptrarray_get(ptrarray_t *array, uint64_t index, void **out);
VEXA_API void ptrarray_free_cb(ptrarray_t *array, void (*fn)(void *item));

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

/* Returns 1 and stores the pool, or 0 and stores nothing. */
VEXA_API int vexa_init_db_pool(vexa_db_pool_t **out, const char *path, const char key[128], int flags);
VEXA_API sqlite3 *vexa_get_db(vexa_db_pool_t *pool);
VEXA_API void vexa_release_db(vexa_db_pool_t *pool, sqlite3 *db);
VEXA_API int vexa_lock_db(vexa_db_pool_t *pool);
VEXA_API int vexa_unlock_db(vexa_db_pool_t *pool);
VEXA_API void vexa_free_db_pool(vexa_db_pool_t **pool);
VEXA_API void sleepms(int milliseconds);

/* ------------------------------------------------------------------------ */
/* Packed-object store                                                       */
/* ------------------------------------------------------------------------ */

/* The checksum that every chunk carries. */
VEXA_API uint64_t vexa_packed_checksum(const void *data, uint64_t size);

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

/* ------------------------------------------------------------------------ */
/* Engine context, progress and project records (records of photos, points, cameras, tiles) */
/* ------------------------------------------------------------------------ */

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Geometry kernels: rotations, distortion, intersection, resection, polynomials, small vectors */
/* ------------------------------------------------------------------------ */

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Stream layer, HTTP client, update check, NTRIP and scheduled downloads */
/* ------------------------------------------------------------------------ */

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Images and cameras: image records, files and codecs, camera records and catalogue */
/* ------------------------------------------------------------------------ */

/* (end of section) */

#ifdef __cplusplus
}
#endif

#endif /* VEXA_H */
