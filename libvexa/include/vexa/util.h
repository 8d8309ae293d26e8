/*
 * vexa/util.h: portable threads and locks, 3D grids, the guarded heap, text
 * encodings, file utilities, the ordered map and pointer array, and the
 * engine's one 15-bit random generator.
 */
#pragma once

#include <pthread.h>
#include <stdio.h>
#include <wchar.h>

#include "vexa/api.h"

#ifdef __cplusplus
extern "C" {
#endif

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
/* Cells of 4-byte ints. */
VEXA_API int array3d_resize_int(array3d_t *grid, int width, int height, int depth);
VEXA_API void array3d_set_int(array3d_t *grid, int y, int x, int z, int value);
VEXA_API int array3d_get_int(const array3d_t *grid, int y, int x, int z);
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

/* Sleeps for the given number of milliseconds. */
VEXA_API void sleepms(int milliseconds);

/* ------------------------------------------------------------------------ */
/* Portable random numbers                                                  */
/* ------------------------------------------------------------------------ */


/* The engine's one pseudo-random generator where formulas expect the classic
 * 15-bit runtime generator: vexa_rand() returns 0 .. VEXA_RAND_MAX, so
 * vexa_rand() / 32768.0 * n is always a valid index below n. One process-wide
 * sequence (safe to call from any thread; the interleaving between threads is
 * not reproducible). vexa_srand(s) restarts the sequence. */
#define VEXA_RAND_MAX 32767
VEXA_API void vexa_srand(uint32_t seed);
VEXA_API int vexa_rand(void);

/* (end of section) */

#ifdef __cplusplus
}
#endif
