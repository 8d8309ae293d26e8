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
VEXA_API void sleepms(int milliseconds);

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
/* Geometry kernels: rotations, distortion, intersection, resection, polynomials, small vectors */
/* ------------------------------------------------------------------------ */

/* An exterior orientation: projection centre in object coordinates, attitude
 * angles in radians (R = R_phi(Y) * R_omega(X) * R_kapa(Z), image space to
 * object space) and an rms value the kernels neither read nor write. Also the
 * layout of a seven-parameter transform (translation, angles; the scale
 * travels separately). */
typedef struct exori_t {
    double xs;
    double ys;
    double zs;
    double phi;
    double omega;
    double kapa;
    double rms;
} exori_t;

/* Camera parameters as the kernels read them. fx, fy: focal length in pixels
 * (0 means "use (width + height) / 2"); px: pixel size (not used by the
 * kernels); cx, cy: principal point offset from the image centre in pixels
 * (x right, y up); p1, p2 tangential and k1..k4 radial or fisheye terms;
 * type 0 pinhole (Brown-Conrady), 1 fisheye (equidistant). */
typedef struct cam_param_t {
    int width;
    int height;
    double fx;
    double fy;
    double px;
    double cx;
    double cy;
    double p1;
    double p2;
    double k1;
    double k2;
    double k3;
    double k4;
    uint8_t type;
} cam_param_t;

/* Records of the engine context that the kernels take (defined with the
 * context's records below). */
typedef struct xpt_t xpt_t;
typedef struct wpt_t wpt_t;
typedef struct vexa_sbacfg_t vexa_sbacfg_t;

/* --- Portable random numbers ------------------------------------------- */

/* The engine's one pseudo-random generator where formulas expect the classic
 * 15-bit runtime generator: vexa_rand() returns 0 .. VEXA_RAND_MAX, so
 * vexa_rand() / 32768.0 * n is always a valid index below n. One process-wide
 * sequence (safe to call from any thread; the interleaving between threads is
 * not reproducible). vexa_srand(s) restarts the sequence. */
#define VEXA_RAND_MAX 32767
VEXA_API void vexa_srand(uint32_t seed);
VEXA_API int vexa_rand(void);

/* --- Rotations, frames, distortion and projection ---------------------- */

/* Frames: pixel (u right, v down, origin at the image corner); image plane in
 * pixels (origin at the principal point, y up): x = u - width/2 - cx,
 * y = height/2 - v - cy; normalised: (x/fx, y/fy), ray (x, y, -1). Where
 * fx or fy is 0 the focal length (width + height) / 2 is used for both.
 * Distortion is an additive correction in the normalised frame. */

/* R = R_phi(Y) * R_omega(X) * R_kapa(Z), row-major. */
VEXA_API void direction_cos(double phi, double omega, double kapa, double *R);
/* The angles of a rotation built by direction_cos: phi = atan2(-a3, c3),
 * omega = asin(-b3), kapa = atan2(b1, b2). */
VEXA_API void rotation_angles(const double *R, double *phi, double *omega, double *kapa);

/* Brown-Conrady correction at the normalised point (x, y). */
VEXA_API void pinhole_distort(double x, double y, double k1, double k2, double k3, double p1, double p2, double *dx,
                              double *dy);
/* Equidistant fisheye correction (theta_d = theta (1 + k1 t^2 + .. + k4 t^8)). */
VEXA_API void fisheye_distort(double x, double y, double k1, double k2, double k3, double k4, double *dx,
                              double *dy);
/* type 0 pinhole, 1 fisheye; other types write nothing. */
VEXA_API void distort(double x, double y, int type, double k1, double k2, double k3, double k4, double p1,
                      double p2, double *dx, double *dy);
/* Replaces the distorted normalised point by the undistorted one (fixed-point
 * iteration to |h|^2 < 1e-10, at most 100 evaluations). Types other than 0
 * and 1 have no correction. */
VEXA_API void iterate_undistort(double *x, double *y, int type, double k1, double k2, double k3, double k4,
                                double p1, double p2);

/* Converts in->u, in->v into out->u, out->v (in may equal out):
 *   0 pixel -> image plane (integer half sizes), 1 image plane -> pixel
 *   (integer half sizes), 2 pixel -> undistorted image plane, 3 undistorted
 *   image plane -> distorted pixel, 4 pixel -> undistorted pixel with the
 *   principal point at the image centre. Other modes write nothing. */
VEXA_API void inner_orientation(const cam_param_t *cam, const xpt_t *in, xpt_t *out, int mode);
/* Projects point (x, y, z) by the collinearity equations into distorted
 * pixel coordinates out->u, out->v. */
VEXA_API void projection(const cam_param_t *cam, const exori_t *ext, const wpt_t *point, xpt_t *out);
/* Moves an orientation / a point by the similarity p -> scale * R_T * p + t
 * (T in exori_t layout). transform_point ignores a NULL T or point. */
VEXA_API void transform_exori(double scale, const exori_t *T, exori_t *ext);
VEXA_API void transform_point(double scale, const exori_t *T, wpt_t *point);

/* --- Forward intersection ---------------------------------------------- */

/* Two-ray intersection; writes point x, y, z when point is given. 1 when the
 * point lies in front of both projection centres. */
VEXA_API int _fore_intersection(const cam_param_t *cam1, const cam_param_t *cam2, const exori_t *ext1,
                                const exori_t *ext2, const xpt_t *obs1, const xpt_t *obs2, wpt_t *point);
/* Least-squares intersection of n rays (parallel arrays cams, exts, obs).
 * Writes x, y, z, the precisions m, mx, my, mz and each observation's
 * residuals u1, v1 (pixels, x right, y up); sigma (optional) receives sigma0.
 * 0 for n < 2, no pair with an angle cosine up to max_cos, or a non-finite
 * correction. */
VEXA_API int fore_intersection(int n, const cam_param_t *cams, const exori_t *exts, xpt_t *obs, wpt_t *point,
                               double max_cos, double *sigma);
/* Cheirality of one correspondence against a relative pose (R, B) with the
 * first camera at the origin: 1 when both depths lie in (0, 1000) |B|. */
VEXA_API int test_intersection(const cam_param_t *cam1, const cam_param_t *cam2, const double *R, const double *B,
                               const xpt_t *obs1, const xpt_t *obs2);

/* --- Space resection --------------------------------------------------- */

/* The orientation ext is the starting value and receives the result; sigma
 * (optional) the final rms image residual in pixels. 1 on success; 0 for
 * n < 3 or a non-finite correction (ext unchanged). Outliers are
 * down-weighted by sigma^2 / r^2 once the iteration stalls. */
VEXA_API int absolute_orientation(const cam_param_t *cam, exori_t *ext, int n, const xpt_t *obs, const wpt_t *pts,
                                  double *sigma);
/* The same with the rotation carried as a unit quaternion. */
VEXA_API int absolute_orientation4(const cam_param_t *cam, exori_t *ext, int n, const xpt_t *obs,
                                   const wpt_t *pts, double *sigma);
/* The same with the position and attitude prior weighted by the settings'
 * gpsh, gpsv and imu (degrees). */
VEXA_API int absolute_orientation_pos(const cam_param_t *cam, exori_t *ext, const vexa_sbacfg_t *settings,
                                      const exori_t *prior, int n, const xpt_t *obs, const wpt_t *pts,
                                      double *sigma);
/* Position only (angles fixed); 0 when it does not converge in 50
 * iterations, the position is written in every case. */
VEXA_API int absolute_orientation_xyz(const cam_param_t *cam, exori_t *ext, int n, const xpt_t *obs,
                                      const wpt_t *pts, double *sigma);
/* Scales pos about center by the median ratio of the point sets' spreads
 * about their centroids (|a_i - c_a| / |b_i - c_b|). 0 for n < 3. */
VEXA_API int absolute_orientation_scale(const double *center, double *pos, int n, const wpt_t *pts_a,
                                        const wpt_t *pts_b, double *scale);

/* --- Polynomials ------------------------------------------------------- */

/* One variable, degree <= 10: v[i] multiplies x^i. */
typedef struct poly1_t {
    double v[11];
} poly1_t;

/* Three variables, total degree <= 3, monomials in this order:
 * 1, x, y, z, xy, xz, yz, x^2, y^2, z^2, x^2y, x^2z, xy^2, y^2z, xz^2, yz^2,
 * xyz, x^3, y^3, z^3. */
typedef struct poly3_t {
    double v[20];
} poly3_t;

VEXA_API poly1_t poly1_new3(double a, double b, double c, double d);           /* a x^3 + b x^2 + c x + d */
VEXA_API poly1_t poly1_new4(double a, double b, double c, double d, double e); /* a x^4 + ... + e */
VEXA_API poly1_t poly1_add(poly1_t p, poly1_t q);
VEXA_API poly1_t poly1_sub(poly1_t p, poly1_t q);
VEXA_API poly1_t poly1_add3(poly1_t p, poly1_t q, poly1_t r);
VEXA_API poly1_t poly1_scale(poly1_t p, double s);
VEXA_API poly1_t poly1_mult(poly1_t p, poly1_t q); /* truncated at degree 10 */
VEXA_API int poly1_mult_check(poly1_t p, poly1_t q);
VEXA_API int poly1_degree(poly1_t p);
VEXA_API double poly1_eval(poly1_t p, double x);
VEXA_API poly1_t poly1_normalize(poly1_t p);

VEXA_API poly3_t poly3_new(double a, double b, double c, double d); /* a x + b y + c z + d */
VEXA_API poly3_t poly3_add(poly3_t p, poly3_t q);
VEXA_API poly3_t poly3_sub(poly3_t p, poly3_t q);
VEXA_API poly3_t poly3_add3(poly3_t p, poly3_t q, poly3_t r);
VEXA_API poly3_t poly3_scale(poly3_t p, double s);
VEXA_API double poly3_get(poly3_t p, int i);
VEXA_API poly3_t poly3_mult(poly3_t p, poly3_t q);   /* truncated at total degree 3 */
VEXA_API poly3_t poly3_mult11(poly3_t p, poly3_t q); /* linear part times linear part */
VEXA_API poly3_t poly3_mult21(poly3_t p, poly3_t q); /* degree <= 2 part times linear part */
VEXA_API int poly3_mult_check(poly3_t p, poly3_t q);
VEXA_API int poly3_degree(poly3_t p);
VEXA_API double poly3_eval(poly3_t p, double x, double y, double z);

/* --- Small vectors ------------------------------------------------------ */

/* Two signed 16-bit integers packed in one word: x low, y high. */
typedef uint32_t iv2_t;
typedef struct iv3_t {
    int16_t x;
    int16_t y;
    int16_t z;
} iv3_t;
typedef struct v2_t {
    double x;
    double y;
} v2_t;
typedef struct v3_t {
    double x;
    double y;
    double z;
} v3_t;
/* n doubles from malloc (released with vec_free). */
typedef struct vec_t {
    uint16_t n;
    double *data;
} vec_t;

VEXA_API iv2_t iv2_new(int x, int y);
VEXA_API int iv2_x(iv2_t a);
VEXA_API int iv2_y(iv2_t a);
VEXA_API iv2_t iv2_add(iv2_t a, iv2_t b); /* each half modulo 2^16 */
VEXA_API iv2_t iv2_sub(iv2_t a, iv2_t b);
VEXA_API iv2_t iv2_compute_centroid(const iv2_t *points, int n);
VEXA_API iv3_t *iv3_new(iv3_t *out, int x, int y, int z);
VEXA_API iv3_t *iv3_add(iv3_t *out, const iv3_t *a, const iv3_t *b);

VEXA_API v2_t v2_new(double x, double y);
VEXA_API v2_t *v2_add(v2_t *out, const v2_t *a, const v2_t *b);
VEXA_API v2_t *v2_sub(v2_t *out, const v2_t *a, const v2_t *b);
VEXA_API v2_t *v2_scale(v2_t *out, double s, const v2_t *a);
VEXA_API double v2_dotp(const v2_t *a, const v2_t *b);
VEXA_API double v2_norm(const v2_t *a);             /* the SQUARED length */
VEXA_API v2_t *v2_unit(v2_t *out, const v2_t *a);   /* divides by the squared length */
VEXA_API double v2_angle(const v2_t *a, const v2_t *b);
VEXA_API v2_t *v2_maximum(v2_t *out, const v2_t *a, const v2_t *b);
VEXA_API v2_t *v2_minimum(v2_t *out, const v2_t *a, const v2_t *b);
VEXA_API v2_t *v2_mean(v2_t *out, int n, const v2_t *points);
VEXA_API v2_t *v2_compute_centroid(v2_t *out, const v2_t *points, int n);
VEXA_API double *v2_covariance(int n, const v2_t *points, const v2_t *mean, double *out); /* 2x2 */

VEXA_API v3_t *v3_add(v3_t *out, const v3_t *a, const v3_t *b);
VEXA_API v3_t *v3_sub(v3_t *out, const v3_t *a, const v3_t *b);
VEXA_API v3_t *v3_scale(v3_t *out, double s, const v3_t *a);
VEXA_API double v3_dotp(const v3_t *a, const v3_t *b);
VEXA_API v3_t *v3_cross(v3_t *out, const v3_t *a, const v3_t *b);
VEXA_API double v3_mag(const v3_t *a);
VEXA_API double v3_magsq(const v3_t *a);
VEXA_API v3_t *v3_unit(v3_t *out, const v3_t *a);
VEXA_API v3_t *v3_homogenize(v3_t *out, const v3_t *a);
VEXA_API v3_t *v3_project(v3_t *out, const v3_t *a, const v3_t *n);
VEXA_API v3_t *v3_max(v3_t *out, const v3_t *a, const v3_t *b);
VEXA_API v3_t *v3_min(v3_t *out, const v3_t *a, const v3_t *b);
VEXA_API v3_t *v3_mean(v3_t *out, int n, const v3_t *points);
VEXA_API v3_t *v3_median(v3_t *out, int n, const v3_t *points); /* the medoid */
VEXA_API int v3_extremum_idx(int n, const v3_t *points, const v3_t *ref);
VEXA_API v3_t *v3_extremum(v3_t *out, int n, const v3_t *points, const v3_t *ref);
VEXA_API v3_t *v3_extremum2(v3_t *out, int n, const v3_t *points, const v3_t *ref1, const v3_t *ref2);
VEXA_API double v3_variance_zm(int n, const v3_t *points);
VEXA_API double *v3_covariance_zm(int n, const v3_t *points, double *out); /* 3x3 */
/* Scatter matrix sum(p p^T) = u * s * v (s diagonal, largest first). */
VEXA_API int v3_svd(int n, const v3_t *points, double *u, double *s, double *v);
VEXA_API void v3_print(const v3_t *a);

VEXA_API vec_t *vec_new(vec_t *v, int n);
VEXA_API vec_t *vec_new_set(vec_t *v, int n, double value);
VEXA_API void vec_free(vec_t *v);
VEXA_API vec_t *vec_copy(vec_t *dst, const vec_t *src);
VEXA_API vec_t *vec_add(vec_t *out, const vec_t *a, const vec_t *b);
VEXA_API vec_t *vec_sub(vec_t *out, const vec_t *a, const vec_t *b);
VEXA_API double vec_norm(const vec_t *v); /* the SQUARED length */
VEXA_API vec_t *vec_scale_inplace(double s, vec_t *v);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Engine context, progress and project records (records of photos, points, cameras, tiles) */
/* ------------------------------------------------------------------------ */

typedef struct vexa_t vexa_t;

/* --- Progress and cancellation ------------------------------------------ */

/* The progress record of a context (field `prog`). `lock` guards total, step,
 * cancel and msg. A total below 1 means that no phase is active. */
typedef struct vexa_prog_t {
    int32_t type;   /* job code, or the stage that ended last during a batch */
    int32_t total;  /* steps of the current phase */
    int32_t step;   /* steps done */
    int32_t cancel; /* 1: cancellation requested */
    char msg[264];  /* message of the current phase (at most 263 bytes) */
    mutex_t lock;
} vexa_prog_t;

/* Progress callbacks (begin, step, end): called as cb(ctx, handler) on the
 * reporting engine thread, one at a time; the result is ignored. */
typedef int32_t (*vexa_prog_cb)(vexa_t *ctx, void *handler);
/* Job-finished callback: called with the context's progress record. */
typedef int32_t (*vexa_thread_cb)(vexa_prog_t *prog, void *handler);

VEXA_API void vexa_init_prog(vexa_t *ctx);
VEXA_API void vexa_set_prog_cb(vexa_prog_cb begin, vexa_prog_cb step, vexa_prog_cb end);
VEXA_API void vexa_set_prog_handler(void *handler);
/* Only the first thread of an OpenMP team (and any thread outside a team)
 * calls the callbacks; every thread's step is counted. Messages longer than
 * 263 bytes are cut at a character boundary. */
VEXA_API void vexa_begin_prog(vexa_t *ctx, int32_t total, const char *msg);
VEXA_API void vexa_step_prog(vexa_t *ctx, const char *msg);
VEXA_API void vexa_update_prog(vexa_t *ctx, int32_t value, const char *msg);
VEXA_API void vexa_end_prog(vexa_t *ctx);
VEXA_API void vexa_get_prog(vexa_t *ctx, vexa_prog_t *out);
/* Sets cancel only while a job runs (thread non-null). */
VEXA_API void vexa_cancel_prog(vexa_t *ctx);
VEXA_API int32_t vexa_prog_cancelled(vexa_t *ctx);
/* Calls cb(ctx, handler); an exception thrown by the callback is caught,
 * reported on stderr, and gives 0. */
VEXA_API int32_t vexa_invoke_progress_callback(vexa_prog_cb cb, vexa_t *ctx, void *handler);

/* --- Records held by the context ----------------------------------------- */

/* A feature point of a photo. */
typedef struct fpt_t {
    int32_t id;
    double u;
    double v;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t desc[128];
} fpt_t;

/* A coded-target observation of a photo. */
typedef struct tpt_t {
    int32_t id;
    int32_t code;
    double u;
    double v;
    double angle;
    double a;
    double b;
    double rms;
} tpt_t;

/* A photo. Owns tpt, fpt and vis (guarded heap). */
typedef struct pht_t {
    int id;
    char path[260]; /* image file, UTF-8, at most 259 bytes */
    int width;
    int height;
    int icam;       /* camera id */
    exori_t ori;    /* exterior orientation */
    exori_t raw;    /* position and attitude as imported */
    exori_t pos;    /* position and attitude in project coordinates */
    int scale;      /* 1 oriented, 0 not oriented (-1 failed resection) */
    int thres;
    int nt;
    int tcap;
    tpt_t *tpt;
    int nf;         /* feature count, also while fpt is not loaded */
    int fcap;
    fpt_t *fpt;
    int nvis;
    int *vis;       /* ids of the tie points seen in this photo */
    int fisheye;
    int channels;
    int type;       /* bytes per sample */
    double k1;
    double k2;
    double k3;
    double k4;
    char b1[64];    /* band names */
    char b2[64];
    char b3[64];
    float a1;       /* colour-harmonising gains */
    float a2;
    float a3;
    float hb1;      /* colour-harmonising biases */
    float hb2;
    float hb3;
} pht_t;

/* An image pair. The relative orientation xs..rms has the layout of exori_t. */
typedef struct pair_t {
    int left;
    int right;
    int ntest;
    int ncoin;
    int nfeat;
    int ncheck;
    int disp;
    int overlap;
    double f1, f2, f3, f4, f5, f6, f7, f8, f9;
    double h1, h2, h3, h4, h5, h6, h7, h8, h9;
    double e1, e2, e3, e4, e5, e6, e7, e8, e9;
    double xs, ys, zs, phi, omega, kapa, rms;
} pair_t;

/* One observation of a point in a photo. */
typedef struct xpt_t {
    int id;         /* feature (or target) number in its photo */
    int code;
    int iphoto;     /* photo id */
    int iw;         /* id of the owning point */
    double u;
    double v;
    double u1;
    double v1;
    int sfm_state;
    float aux;
} xpt_t;

/* A tie point or a measured ground point. Owns xpt. type: 1 coded target,
 * 2 matched un-coded target, 3 control point, 4 scale-bar end, 5 from
 * matched features. */
typedef struct wpt_t {
    int id;
    int type;
    int code;
    double x, y, z;
    double m, mx, my, mz;
    double vx, vy, vz;
    int coord;      /* 1: position computed */
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    int nxpt;
    int xcap;
    xpt_t *xpt;
} wpt_t;

/* A control-point definition for tie point wid. */
typedef struct ctrl_t {
    char name[64];  /* at most 63 bytes */
    int type;       /* 0 plane, 1 height, 2 plane and height, 3 check point */
    int wid;
    double x, y, z;
} ctrl_t;

/* A scale bar between two points. */
typedef struct scale_t {
    int left;
    int right;
    double length;
} scale_t;

/* A measurement object (line, polyline, curve, surface, stockpile or point
 * object). Owns pts, exs and tris. For a point object npt holds its ground
 * point's id and pts is null. */
typedef struct geo_t {
    int id;
    char name[64];
    int npt;
    int *pts;       /* ground-point ids */
    int nex;
    double *exs;    /* nex triples x, y, z */
    int ntri;
    int *tris;      /* ntri triples of vertex numbers */
    double param1, param2, param3, param4, param5, param6;
    double rms;
    double length;
    double area;
    int type;       /* stockpile type */
    double pparam1, pparam2, pparam3, pparam4, pparam5, pparam6, pparam7, pparam8, pparam9;
    double fill;
    double exca;
    double volume;
} geo_t;

/* A camera: nominal parameters (table camera) and calibrated ones (table
 * calib). Plain data. */
typedef struct cam_t {
    int id;
    char name[68];  /* at most 67 bytes */
    cam_param_t nominal;
    cam_param_t calib;
} cam_t;
typedef cam_param_t cam_para_t;

/* Records of the dense store that a tile holds by pointer; the dense store
 * completes them under these tags. */
typedef struct dpoint_t dpoint_t;
typedef struct vertex_t vertex_t;
typedef struct tri_t tri_t;
typedef struct vexa_vertex_view_t vexa_vertex_view_t;
typedef struct vexa_tex_t vexa_tex_t;
typedef struct vexa_mat_t vexa_mat_t;
typedef struct vexa_textri_t vexa_textri_t;

/* A tile of the dense products. Owns every array (guarded heap). */
typedef struct tile_t {
    int32_t id;     /* index + 1 */
    int32_t ix, iy, iz;
    double minx, miny, minz;
    double maxx, maxy, maxz;
    int32_t dpt_cap;
    int32_t vertex_cap;
    int32_t tri_cap;
    int32_t tex_cap;
    int32_t mat_cap;
    int32_t ndpt;
    int32_t nvertex;
    int32_t ntri;
    int32_t ntex;
    int32_t nmat;
    int32_t nvertex_view;
    int32_t vertex_view_cap;
    int32_t textri_cap;
    int32_t ntextri;
    int32_t ntexvert;
    int32_t texvert_cap;
    dpoint_t *dpt;
    vertex_t *vertex;
    vexa_vertex_view_t *vertex_view;
    vertex_t *texvert;
    tri_t *tri;
    vexa_tex_t *tex;
    vexa_mat_t *mat;
    vexa_textri_t *textri;
} tile_t;

/* A neighbour of a view cluster. */
typedef struct cluster_neib_t {
    int32_t neib;   /* photo id */
    int32_t xpt;    /* tie-point observations shared with the reference photo */
    double angle;   /* |mean intersection angle in degrees - 20| */
} cluster_neib_t;

/* A view cluster of the dense stage: a reference photo and its neighbours. */
typedef struct cluster_t {
    int32_t id;     /* reference photo id */
    double mind, maxd;
    double minx, miny, minz;
    double maxx, maxy, maxz;
    int32_t nneib;
    int32_t neib_cap;
    cluster_neib_t *neib;
} cluster_t;

/* The cluster master's state while a distributed job runs. */
typedef struct svr_t svr_t;

/* --- Settings blocks (one per configuration table) ------------------------ */

typedef struct vexa_codecfg_t {
    int32_t minarea;
    int32_t maxrms;
    int32_t maxrect;
    int32_t bitnum;
} vexa_codecfg_t;

typedef struct vexa_featcfg_t {
    double peakThreshold;
    int32_t nfeat;
    int32_t npair;   /* candidate pairs per photo */
    int32_t nmatch;
    int32_t ncpu;
    int32_t gpu;
    int32_t bestgpu; /* -1: automatic */
    int32_t maximg;
    int32_t minimg;
    double maxangle;
    int32_t level;   /* dense image level */
} vexa_featcfg_t;

/* Handed whole to the adjustments. The switches free a calibration term (1)
 * or fix it (0). scalestd, rmsstop and samefocal have no table column. */
typedef struct vexa_sbacfg_t {
    int32_t cx, cy, fx, fy, k1, k2, k3, k4, p1, p2;
    double ctrl;     /* a-priori standard deviation of control points */
    double gpsh;
    double gpsv;
    double imu;
    double scalestd; /* a-priori standard deviation of scale-bar lengths */
    int32_t iter;
    double rmsstop;  /* image-rms stop threshold, 0: off */
    int32_t samefocal;
} vexa_sbacfg_t;

typedef struct vexa_poscfg_t {
    int32_t usepos;
    int32_t possys;
    double groundheight;
    double overlap;
    double camdir;
    double caminc;
} vexa_poscfg_t;

typedef struct vexa_projcfg_t {
    char args[1024]; /* projection definition of the project coordinate system */
    int32_t useegm;
    double egmdelta;
} vexa_projcfg_t;

typedef struct vexa_tincfg_t {
    int32_t depth;
    double sample;
    int32_t trinum;
    int32_t loddepth;
    int32_t texsize;
} vexa_tincfg_t;

typedef struct vexa_elecfg_t {
    int32_t data_source;
    double feature_dist;
    double common_dist;
} vexa_elecfg_t;

typedef struct vexa_sbares_t {
    int32_t nw, nx, np, npos, nctrl;
    double rms;
} vexa_sbares_t;

/* Mirrors of the processing-state tables. */
typedef struct vexa_dpt_flow_t {
    int32_t ndepth, nfusion, nlod, isfinish;
} vexa_dpt_flow_t;
typedef struct vexa_tile_flow_t {
    int32_t ntile, isfinish;
} vexa_tile_flow_t;
typedef struct vexa_dom_flow_t {
    int32_t northo, nmosaic, isfinish;
} vexa_dom_flow_t;

/* --- The engine context ---------------------------------------------------- */

enum {
    VEXA_PROJECT_VERSION = 78,
    VEXA_DAT_DB_SLOTS = 13,
    VEXA_POOL_SLOTS = 6
};

/* One record for everything the engine knows about the open project; the
 * layout is shared by vexa, dem, img and the scene plug-in. The caller owns
 * the memory; vexa_init gives the defaults, vexa_final releases what the
 * context owns. Arrays come from the guarded heap; a pointer into an array is
 * valid only until the next insertion into or removal from that array. */
struct vexa_t {
    /* project identity and storage */
    int32_t pid;
    int32_t edition;   /* 1 one data file per kind, 2 folder layout */
    int32_t type;      /* 0 camera calibration, 1 coded targets, 2 reconstruction */
    char path[1024];   /* project database file, UTF-8; empty: no project */
    int32_t version;
    int32_t pathuseid; /* side files named by photo id (1) or image base name (0) */
    char data_key[128];

    /* processing settings */
    vexa_codecfg_t codecfg;
    vexa_featcfg_t featcfg;
    vexa_sbacfg_t sbacfg;
    vexa_poscfg_t poscfg;
    vexa_projcfg_t projcfg;
    vexa_tincfg_t tincfg;
    vexa_elecfg_t elecfg;

    /* results of the last adjustment and alignment */
    vexa_sbares_t sbares;
    exori_t ext_align;

    /* record arrays */
    int32_t npht;
    pht_t *pht;
    int32_t norient;
    pair_t *pair;
    int32_t npair;
    int32_t cap_pair;
    int32_t nwpt;
    wpt_t *wpt;
    int32_t ncam;
    cam_t *cam;
    int32_t nctrl;
    ctrl_t *ctrl;
    int32_t nscale;
    scale_t *scale;
    int32_t ngpt;
    wpt_t *gpt;
    int32_t nline;
    geo_t *line;
    int32_t npline;
    geo_t *pline;
    int32_t ncurve;
    geo_t *curve;
    int32_t nsurface;
    geo_t *surface;
    int32_t npile;
    geo_t *pile;
    int32_t npoint;
    geo_t *point;

    int32_t cap_pht, cap_wpt, cap_gpt, cap_line, cap_curve, cap_surface, cap_pile, cap_pline, cap_point;
    int32_t last_pht, last_wpt, last_gpt, last_line, last_curve, last_surface, last_pile, last_pline, last_point;
    int32_t cap_windex;

    /* tiling of the dense products */
    double res;
    int32_t unit;
    double minx, miny, minz;
    int32_t nx, ny, nz;
    int32_t ntile;
    tile_t *tile;
    int32_t ncluster;
    cluster_t *cluster;

    /* runtime */
    vexa_prog_t prog;
    thread_t *thread; /* the running job; non-null: busy */
    vexa_thread_cb thread_cb;
    void *thread_handler;
    vexa_thread_cb prd_thread_cb;
    void *prd_thread_handler;
    int32_t *windex;  /* tie point id - 1 -> array position, -1: none */
    int32_t *pindex;  /* photo id - 1 -> array position, -1: none */
    uint8_t windex_valid;
    uint8_t pindex_valid;
    mutex_t wpt_lock; /* tie-point and pair-list changes */
    sqlite3 *dat_db[VEXA_DAT_DB_SLOTS]; /* by data kind; slot 2: the project update connection */
    vexa_db_pool_t *pool[VEXA_POOL_SLOTS]; /* dense, TIN, textured mesh, DSM, DEM, orthophoto */
    vexa_dpt_flow_t dpt_flow;
    vexa_tile_flow_t tin_flow;
    vexa_tile_flow_t tex_flow;
    vexa_tile_flow_t dsm_flow;
    vexa_tile_flow_t dem_flow;
    vexa_dom_flow_t dom_flow;
    svr_t *svr;
};

/* Gives the context its defaults (memory may hold anything). */
VEXA_API void vexa_init(vexa_t *ctx);
/* Releases everything the context owns and resets the settings; the
 * context must pass through vexa_init again before any other use. Keeps path,
 * edition, version, pathuseid, pid, data_key, projcfg, sbares, ext_align and
 * the tiling values. */
VEXA_API void vexa_final(vexa_t *ctx);

/* --- Photos and cameras -------------------------------------------------- */

VEXA_API pht_t *vexa_get_pht(vexa_t *ctx, int id);
VEXA_API void vexa_build_pindex(vexa_t *ctx);
/* The new id (also written to the record), or 0 when the record's path is not
 * terminated within its 260 bytes or the array cannot grow. */
VEXA_API int vexa_insert_pht(vexa_t *ctx, pht_t *pht);
/* Also drops the photo's observations from every tie point and every pair
 * that names it. */
VEXA_API int vexa_remove_pht(vexa_t *ctx, int id);
VEXA_API cam_t *vexa_get_cam(vexa_t *ctx, int id);
VEXA_API int vexa_insert_fpt(vexa_t *ctx, int id, const fpt_t *fpt);
VEXA_API int vexa_reserve_fpt(vexa_t *ctx, int id, int n);
VEXA_API void vexa_unload_fpt(vexa_t *ctx, int id);
VEXA_API int vexa_insert_tpt(vexa_t *ctx, int id, const tpt_t *tpt);
VEXA_API int vexa_reserve_tpt(vexa_t *ctx, int id, int n);
VEXA_API void vexa_unload_tpt(vexa_t *ctx, int id);

/* --- Tie points, observations, control points and scale bars ------------- */

VEXA_API wpt_t *vexa_get_wpt(vexa_t *ctx, int id);
VEXA_API void vexa_build_windex(vexa_t *ctx);
/* Under wpt_lock: the new id (also written to the record, whose observations
 * are cleared), or 0 when the array cannot grow. */
VEXA_API int vexa_insert_wpt(vexa_t *ctx, wpt_t *wpt);
VEXA_API int vexa_reserve_wpt(vexa_t *ctx, int n);
VEXA_API int vexa_merge_wpt(vexa_t *ctx, int a, int b);
VEXA_API int vexa_remove_wpt(vexa_t *ctx, int id);
VEXA_API int vexa_remove_wpts(vexa_t *ctx, int n, const int *ids);
VEXA_API void vexa_clear_wpt(vexa_t *ctx);
VEXA_API void vexa_clear_ghost_wpt(vexa_t *ctx);
VEXA_API xpt_t *vexa_get_xpt(wpt_t *wpt, int iphoto);
VEXA_API int vexa_add_xpt2wpt(wpt_t *wpt, xpt_t *xpt);
VEXA_API int vexa_add_xpts2wpt(wpt_t *wpt, int n, xpt_t *xpts);
VEXA_API int vexa_remove_xpt2wpt(wpt_t *wpt, int iphoto);
VEXA_API void vexa_update_vis(vexa_t *ctx);
/* The position of the definition, or -1 when the name does not fit 63 bytes
 * or the array cannot grow. */
VEXA_API int vexa_insert_ctrl(vexa_t *ctx, int wid, const char *name, int type, double x, double y, double z);
VEXA_API int vexa_remove_ctrl(vexa_t *ctx, int wid);
VEXA_API int vexa_clear_ctrl(vexa_t *ctx);
VEXA_API int vexa_insert_scale(vexa_t *ctx, int left, int right, double length);
VEXA_API int vexa_remove_scale(vexa_t *ctx, int index);

/* --- Measured ground points and measurement objects ---------------------- */

VEXA_API geo_t *vexa_get_line(vexa_t *ctx, int id);
VEXA_API geo_t *vexa_get_pline(vexa_t *ctx, int id);
VEXA_API geo_t *vexa_get_curve(vexa_t *ctx, int id);
VEXA_API geo_t *vexa_get_surface(vexa_t *ctx, int id);
VEXA_API geo_t *vexa_get_pile(vexa_t *ctx, int id);
VEXA_API geo_t *vexa_get_point(vexa_t *ctx, int id);
VEXA_API wpt_t *vexa_get_gpt(vexa_t *ctx, int id);
/* The new object's id, or 0 when it cannot be stored. */
VEXA_API int vexa_insert_line(vexa_t *ctx, int n, const int *ids);
VEXA_API int vexa_insert_pline(vexa_t *ctx, int n, const int *ids);
VEXA_API int vexa_insert_curve(vexa_t *ctx, int n, const int *ids);
VEXA_API int vexa_insert_surface(vexa_t *ctx, int n, const int *ids);
VEXA_API int vexa_insert_pile(vexa_t *ctx, int n, const int *ids);
VEXA_API int vexa_insert_point(vexa_t *ctx, int gpt_id);
/* Appends the record by value (the context takes over its observations). */
VEXA_API int vexa_insert_gpt(vexa_t *ctx, wpt_t *gpt);
VEXA_API int vexa_remove_line(vexa_t *ctx, int id);
VEXA_API int vexa_remove_pline(vexa_t *ctx, int id);
VEXA_API int vexa_remove_curve(vexa_t *ctx, int id);
VEXA_API int vexa_remove_surface(vexa_t *ctx, int id);
VEXA_API int vexa_remove_pile(vexa_t *ctx, int id);
VEXA_API int vexa_remove_point(vexa_t *ctx, int id);

/* --- Data kinds and data-file paths --------------------------------------- */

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
/* Stream layer, HTTP client, update check, NTRIP and scheduled downloads */
/* ------------------------------------------------------------------------ */

/* Channel kinds and modes of the stream layer. */
enum {
    CHAN_NONE = 0,
    CHAN_SERIAL = 1,       /* port[:bitrate[:databits[:parity[:stopbits[:flow]]]]] */
    CHAN_FILE = 2,         /* file name[::options] */
    CHAN_TCP_SERVER = 3,   /* [host]:port; an empty host listens on every address */
    CHAN_TCP_CLIENT = 4,   /* host:port */
    CHAN_UDP_SERVER = 5,   /* [host]:port */
    CHAN_UDP_CLIENT = 6,   /* host:port */
    CHAN_DOWNLOAD = 7,     /* [user[:password]@]address/file pattern[::T=start,interval,offset,retry] */
    CHAN_NTRIP_SERVER = 8, /* [user[:password]@]host[:port]/mountpoint[:extra] */
    CHAN_NTRIP_CLIENT = 9  /* as the server */
};
enum { CHAN_READ = 1, CHAN_WRITE = 2 };

/* A byte-stream channel, owned by the caller. Reads and writes never wait
 * for the network (the UDP server's read waits for one datagram); status and
 * error texts are left in msg. Counters wrap around; rates are bit/s. */
typedef struct chan_t {
    int kind;
    int mode;  /* bit 0 read, bit 1 write */
    int state; /* -1 open failed, 0 closed, 1 open */
    int bytes_in;
    int rate_in;
    int bytes_out;
    int rate_out;
    uint32_t sample_tick;   /* tick of the last rate sample (both directions) */
    uint32_t last_activity; /* tick of the last read or write that moved bytes */
    int bytes_in_at_sample;
    int bytes_out_at_sample;
    mutex_t lock; /* held by every read and write */
    void *record; /* the kind's own record; NULL when closed */
    char path[1024];
    char msg[1024];
} chan_t;

VEXA_API void chan_init(chan_t *chan);
/* 1 and state 1 on success; 0 and state -1 on failure (reason in msg); a kind
 * outside 1..9 gives 0 and leaves state 0. Paths hold at most 1,023 characters. */
VEXA_API int chan_open(chan_t *chan, int kind, int mode, const char *path);
VEXA_API int chan_read(chan_t *chan, void *buffer, int size);
VEXA_API int chan_write(chan_t *chan, const void *data, int length);
VEXA_API void chan_close(chan_t *chan);
/* Only for an open TCP client channel. */
VEXA_API void chan_set_tcp_timeouts(chan_t *chan, int inactivity_ms, int reconnect_ms);
/* Splits [user[:password]@]host[:port][/mount[:extra]]; every output is
 * optional (NULL), must hold 256 bytes and is cut to 255 characters. */
VEXA_API void split_address_path(const char *path, char *host, char *port, char *user, char *password,
                                 char *mount, char *extra);
/* Process-wide settings (empty by default): the folder that scheduled
 * downloads write to, and the HTTP proxy (host:port) for downloads and NTRIP. */
VEXA_API void chan_set_download_dir(const char *dir);
VEXA_API void chan_set_proxy(const char *address);

/* HTTP/1.1 over plain TCP; host is "name" (port 80) or "name:port". Every
 * call is bounded in time; only status 200 succeeds. Bodies handed out come
 * from malloc and are released with free. */
VEXA_API int http_get_to_memory(const char *host, const char *path, char **body);
VEXA_API int http_get_to_file(const char *host, const char *path, const char *local_file, int *total,
                              int *received);
VEXA_API int http_post_form(const char *host, const char *path, int content_length, const char *body,
                            char **reply);

/* The engine's version text, "major.minor.patch". */
VEXA_API extern const char *VEXA_VERSION_STRING;
/* 1 when text names a version newer than VEXA_VERSION_STRING. */
VEXA_API int version_late(const char *text);
/* Hosts of the update service and the download server ("name" or
 * "name:port"); none is built in. An empty download host means the update
 * host. Without an update host the check and the download do nothing. */
VEXA_API void vexa_set_update_hosts(const char *update_host, const char *download_host);
/* Asks the update service for its newest version. Each text is copied into
 * its buffer with the given size (the description is cut to fit; a version,
 * address or checksum that does not fit is not stored); a member missing from
 * the reply leaves its buffer as it was. sha256 may be NULL. 1 when the
 * service's version is newer than the engine's. */
VEXA_API int vexa_version_check(char *version, int version_size, char *url, int url_size, char *description,
                                int description_size, char *sha256, int sha256_size);

/* Outcome of vexa_download_file, valid once the context's thread is NULL. */
enum {
    VEXA_DOWNLOAD_RUNNING = 0,
    VEXA_DOWNLOAD_VERIFIED = 1,   /* complete, and its SHA-256 equals the expected one */
    VEXA_DOWNLOAD_UNVERIFIED = 2, /* complete, but no or a different checksum: never run it */
    VEXA_DOWNLOAD_FAILED = -1
};
/* Fetches the path of url (scheme://anyhost/path) from the download server
 * into local_file on a thread of its own, which holds the context's thread
 * marker while it runs. Refused (0) while another job holds the context.
 * total gets the Content-Length, received grows; sha256 (64 hex digits, may
 * be NULL) is the expected checksum; status (may be NULL) gets the outcome.
 * The four pointers must stay valid until thread is NULL again. */
VEXA_API int vexa_download_file(vexa_t *ctx, const char *url, const char *local_file, int *total, int *received,
                                const char *sha256, int *status);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Images and cameras: image records, files and codecs, camera records and catalogue */
/* ------------------------------------------------------------------------ */

/* Image records (Mat, see mat_record.h). The pixel buffer comes from the C
 * heap and only grows; release it with vexa_free_image. */
VEXA_API void vexa_init_image(Mat *image);
/* Sets width, height, channels, bytes per sample and size, growing the buffer
 * to exactly `size` when it is too small (pixels are not cleared). Returns 1,
 * or 0 when the size does not fit the record or the buffer cannot grow (the
 * record then describes no pixels and keeps its buffer). */
VEXA_API int vexa_reset_image(Mat *image, int width, int height, int channels, int depth);
VEXA_API void vexa_free_image(Mat *image);
/* Keeps every factor-th pixel of every factor-th row, in place. */
VEXA_API int vexa_downsample_image(Mat *image, int factor);

/* Conversions of a 1- or 3-channel record of 1 or 2 bytes per sample into
 * caller-provided buffers of width x height pixels; 0 for other records. */
VEXA_API int vexa_get_image_color(const Mat *image, uint8_t *rgb);
VEXA_API int vexa_get_image_gray(const Mat *image, float *gray);
VEXA_API int vexa_get_image_gray8(const Mat *image, uint8_t *gray);
VEXA_API int vexa_get_image_rgba(const Mat *image, uint8_t *rgba);

/* Drawing on 3-channel 8-bit records (other records are left alone). */
VEXA_API void vexa_image_draw_circle(Mat *image, int cx, int cy, int radius, int thickness, const uint8_t color[3]);
VEXA_API void vexa_image_draw_line(Mat *image, int x1, int y1, int x2, int y2, int width, const uint8_t color[3]);
VEXA_API void vexa_image_draw_point(Mat *image, int x, int y, int size, const uint8_t color[3]);
VEXA_API void vexa_image_fill(Mat *image, const uint8_t color[3]);
/* Pastes src scaled (nearest pixel) into the rectangle x, y, w, h of dst. */
VEXA_API void vexa_image_draw_image(Mat *dst, int x, int y, int w, int h, const Mat *src);

/* Image files, chosen by the case-sensitive extension: .jpg .JPG .jpeg .JPEG,
 * .png .PNG, .tif .TIF, .dng .DNG (loading; other names try JPEG, PNG, TIFF
 * and RAW in turn) and .pgm .PGM (saving only). Paths are UTF-8. */
VEXA_API int vexa_load_image(Mat *image, const char *path);
/* Reads a JPEG or PNG header into width, height, channels and depth. */
VEXA_API int vexa_load_image_header(Mat *image, const char *path);
/* Size of a JPEG, PNG or DNG file; both outputs are 0 on failure. */
VEXA_API int vexa_probe_image_size(const char *path, int *width, int *height);
VEXA_API int vexa_save_image(const Mat *image, const char *path);

/* In-memory textures, kind 0 PNG, 1 JPEG, 2 TIFF. vexa_save_tex encodes
 * width x height 8-bit RGB pixels and returns the encoded length (0 on
 * failure); vexa_load_tex decodes into a new pixel buffer. Both buffers come
 * from the C heap and are released by the caller with free(). */
VEXA_API int vexa_save_tex(uint8_t **out, int kind, int width, int height, const uint8_t *rgb);
VEXA_API int vexa_load_tex(const uint8_t *bytes, int length, int kind, int *width, int *height, uint8_t **pixels);

/* Cameras of the context (cam_t is defined with the context's records).
 * vexa_insert_cam returns the id of an existing camera of the same name, or
 * appends a copy under the largest id + 1 and returns that id (0 when the
 * array cannot grow); vexa_insert_cam_direct skips the name check. */
VEXA_API int vexa_insert_cam(vexa_t *ctx, cam_t *cam);
VEXA_API int vexa_insert_cam_direct(vexa_t *ctx, cam_t *cam);
VEXA_API int vexa_remove_cam(vexa_t *ctx, int id);

/* The camera parameter file (.cam, "key:value" lines) and the SBA camera
 * file (.scbacmr). Export writes nominal (flag 0) or calib (flag non-zero);
 * import fills nominal (and, for .cam, copies it into calib). */
VEXA_API int vexa_export_cam(const char *path, const cam_t *cam, int flag);
VEXA_API int vexa_import_cam(const char *path, cam_t *cam);
VEXA_API int vexa_export_sbacmr(const char *path, const cam_t *cam, int flag);
VEXA_API int vexa_import_sbacmr(const char *path, cam_t *cam);

/* A camera of the built-in catalogue or of the ring of recent cameras. */
typedef struct camera_db_t {
    char make[64];        /* as in the photos' metadata, e.g. "NIKON CORPORATION" */
    char model[64];
    float sensor_width;   /* mm */
    float sensor_height;  /* mm */
    int32_t width;        /* full image, pixels */
    int32_t height;
} camera_db_t;

/* Stores the catalogue's first row and returns its row count. */
VEXA_API int get_camera_database(const camera_db_t **table);
/* The first row of the ring (16 recent cameras), else of the catalogue,
 * whose make and model equal the arguments exactly; NULL when none. */
VEXA_API const camera_db_t *lookup_camera_database(const char *make, const char *model);
/* Copies the row into the ring, overwriting the oldest once it is full. */
VEXA_API void update_temp_camera(const camera_db_t *row);

/* Contrast filters: histogram equalisation of width x height samples in 0..1
 * and the Wallis filter of an 8-bit RGB image, both in place. */
VEXA_API void histo_equalize_image(float *samples, int width, int height);
VEXA_API void wallis_filter_color(int height, int width, uint8_t *pixels);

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

/* Reads a whole project into a fresh context: the stored format version (66
 * or more; newer formats are read like 78) or 0 when the file cannot be opened
 * or decrypted or is older than format 66. The third argument is unused. */
VEXA_API int vexa_import(vexa_t *ctx, const char *path, int reserved);
/* Re-reads the pairs of the context's project: the pair count, 0 on failure. */
VEXA_API int vexa_import_pair(vexa_t *ctx);
/* Re-reads photos, cameras, adjustment results and positions: 1, or 0 when the
 * project cannot be opened. */
VEXA_API int vexa_import_photo(vexa_t *ctx);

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
 * *capacity when needed; the number read. */
VEXA_API int vexa_import_fpt_ext(vexa_t *ctx, int id, int *capacity, fpt_t **array);
/* Reads at most n features into *array, which holds n records. */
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
/* 1 written, 0 on any failure (the previous matches stay readable). */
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
 * the orthophoto mosaic also the single orthophotos) and resets its
 * processing state. Opens and closes the update connection itself. */
VEXA_API void vexa_clear_data(vexa_t *ctx, int kind);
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

/* ------------------------------------------------------------------------ */
/* Similarity algebra and pose graph                                         */
/* ------------------------------------------------------------------------ */

/* A 3D similarity: p -> scale * R * p + t, R row-major. A camera pose is the
 * similarity of scale 1 with R = direction_cos(phi, omega, kapa) and t = the
 * projection centre (camera coordinates to object coordinates). */
typedef struct sim3_t {
    double scale;
    double R[9];
    double t[3];
} sim3_t;

/* Derivative of the vector part (qx, qy, qz) of the unit quaternion (qw >= 0)
 * of the rotation M^T with respect to the nine elements of M, given row by
 * row: out[9 i + j] = d q_i / d m_j (27 doubles). To differentiate a rotation
 * R's own quaternion pass R's elements column by column. */
VEXA_API void compute_dq_dR(double *out, double m00, double m01, double m02, double m10, double m11, double m12,
                            double m20, double m21, double m22);
/* The four branches of compute_dq_dR, chosen by the diagonal; each takes its
 * leading component (qw, qx, qy or qz) and the off-diagonal elements. */
VEXA_API void compute_dq_dR_w(double *out, double qw, double m01, double m02, double m10, double m12, double m20,
                              double m21);
VEXA_API void compute_dq_dR_x(double *out, double qx, double m01, double m02, double m10, double m12, double m20,
                              double m21);
VEXA_API void compute_dq_dR_y(double *out, double qy, double m01, double m02, double m10, double m12, double m20,
                              double m21);
VEXA_API void compute_dq_dR_z(double *out, double qz, double m01, double m02, double m10, double m12, double m20,
                              double m21);

/* Poses and similarities. Where an output is an exori_t, rms is left alone
 * except by seq_transform_ext and sim3_transform_ext, which clear the whole
 * record first. Outputs may alias inputs. */
VEXA_API void sim3_from_ext(const exori_t *ext, sim3_t *out);
VEXA_API void ext_from_sim3(const sim3_t *s, exori_t *out);
/* Scale 1, R = R2 R1^T, t = C2 - R C1: carries pose 1 onto pose 2. */
VEXA_API void sim3_from_ext2(const exori_t *ext1, const exori_t *ext2, sim3_t *out);
/* Scale 1, R = R1^T R2, t = R1^T (C2 - C1): pose 2 in the frame of pose 1. */
VEXA_API void seq_from_ext2(const exori_t *ext1, const exori_t *ext2, sim3_t *out);
/* The inverse of seq_from_ext2: R = R_in R_rel, centre = R_in t_rel + C_in. */
VEXA_API void seq_transform_ext(exori_t *out, const sim3_t *rel, const exori_t *in);
/* The pose moved by S: R = S.R R_in, centre = S.scale S.R C_in + S.t. */
VEXA_API void sim3_transform_ext(exori_t *out, const sim3_t *S, const exori_t *in);
VEXA_API void sim3_transform_point(double *out, const sim3_t *S, const double *p);
/* out = A after B. */
VEXA_API void sim3_multiply(const sim3_t *A, const sim3_t *B, sim3_t *out);
VEXA_API void sim3_reverse(const sim3_t *A, sim3_t *out);
/* Logarithm: 7 values (rotation vector, translation part, log of the scale). */
VEXA_API void sim3_log(const sim3_t *S, double *tangent);
/* Exponential of 7 values; the result's scale is always 1 (the log-scale
 * only shapes the translation part). */
VEXA_API void sim3_update(sim3_t *out, const double *tangent);
/* 6 values: t, then x, y, z of R's unit quaternion with w >= 0. */
VEXA_API void sim3_to_quat_vector(const sim3_t *S, double *qv);
/* Scale 1, t and the rotation of (sqrt(1 - |v|^2), v); R = I when |v| >= 1. */
VEXA_API void sim3_from_quat_vector(sim3_t *out, const double *qv);
/* One orthonormalising step R := R - 0.5 R (R^T R - I), in place. */
VEXA_API void sim3_approximate_nearest_rotation(double *R);
/* Robust fit target_i ~ scale R source_i + t over n points (3 doubles each),
 * starting from and written into S. 1 on success; 0 (S untouched) for fewer
 * than 3 points or a failing or non-finite solve. */
VEXA_API int sim3_optimize_lsq(int n, const double *source, const double *target, sim3_t *S);
/* Edge error of E = Z^-1 X^-1 Y: E's translation and the vector part of its
 * unit quaternion (6 values), with its 6 x 6 Jacobians (row-major) with
 * respect to right-multiplied increments X D and Y D, D = (dt, dq). */
VEXA_API void sim3_error_function(const sim3_t *X, const sim3_t *Y, const sim3_t *Z, double *JX, double *JY,
                                  double *error);

/* Pose graph: vertices are photo poses keyed by id, edges relative-pose
 * measurements (exori_t: position and angles of pose 2 in the frame of
 * pose 1, as seq_from_ext2 gives) or robust prior links. */
typedef struct posegraph_vertex_t {
    uint64_t id; /* first: the vertex record is its own key */
    exori_t ext;
    int fixed;   /* non-zero: held constant */
} posegraph_vertex_t;

typedef struct posegraph_edge_t {
    posegraph_vertex_t *first;
    posegraph_vertex_t *second;
    exori_t measurement;
    double weights[7]; /* rotation 3, translation 3, scale 1 */
    int prior;
} posegraph_edge_t;

typedef struct posegraph_t {
    treemap_t *vertices; /* posegraph_vertex_t, ordered by id */
    ptrarray_t *edges;   /* posegraph_edge_t */
} posegraph_t;

/* Returns 0 and the new graph, or 1 (out of memory) and NULL. */
VEXA_API int posegraph_new(posegraph_t **out);
VEXA_API void posegraph_destroy(posegraph_t *graph);
/* Adds a vertex; for an id already present its pose and fixed flag are
 * replaced. The map's code (0 on success). */
VEXA_API int posegraph_add_vertex(posegraph_t *graph, uint64_t id, int fixed, const exori_t *ext);
/* Append an edge; 0 on success. Nothing is added (non-zero result) when an id
 * has no vertex, both ids are the same or an argument is NULL. Default
 * weights: 1000 per rotation, 100 per translation, 0 for the scale value. */
VEXA_API int posegraph_add_edges(posegraph_t *graph, uint64_t id1, uint64_t id2, const exori_t *measurement);
VEXA_API int posegraph_add_weighted_edges(posegraph_t *graph, uint64_t id1, uint64_t id2, const double *weights,
                                          const exori_t *measurement);
/* A prior edge: its translation residual is the difference of the two
 * positions in object coordinates, and rotation, horizontal position and
 * height are down-weighted separately beyond 2.5 weighted units (Huber). */
VEXA_API void posegraph_add_prior_edge(posegraph_t *graph, uint64_t id1, uint64_t id2, const double *weights,
                                       const exori_t *measurement);
VEXA_API int posegraph_get_vertex(posegraph_t *graph, uint64_t id, exori_t *out);
/* Ids and poses in ascending id order (either array may be NULL); the count. */
VEXA_API int posegraph_get_vertexs(posegraph_t *graph, uint64_t *ids, exori_t *exts);
/* Optimises the free vertices in place over `rounds` Levenberg rounds. Only
 * one optimisation runs at a time in the process; a second caller waits.
 * 1 when done, 0 for no graph or no memory (nothing changed). */
VEXA_API int posegraph_optimize(posegraph_t *graph, int rounds);
/* The similarity that maps the poses a onto b (positions; with
 * use_orientations set, nearly collinear positions take the rotation about
 * their line from the orientations). 1 with the scale and the transform
 * (position = translation, angles, rms 0), else 0. */
VEXA_API int sim3_from_exts(int n, const exori_t *a, const exori_t *b, int use_orientations, double *scale,
                            exori_t *out);
/* Self-test of the prior weighting and residual convention: 1 when right. */
VEXA_API int vexa_test_robust_posegraph_priors(void);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Two-view geometry: essential, fundamental and homography matrices, relative orientation, focal estimation */
/* ------------------------------------------------------------------------ */

/* Conventions: F, E and H are nine doubles row by row; x2^T F x1 = 0 with
 * photo 1's pixel x1 = (u1, v1, 1) on the right. Correspondences are parallel
 * xpt_t arrays (only u, v read). Relative poses are photo 2's orientation in
 * photo 1's frame (unit baseline in xs, ys, zs; rms untouched). Masks are n
 * bytes, 1 for an inlier. Point pairs of the minimal solvers are v2_t. */

/* --- Five-point solver and essential matrix ------------------------------ */

/* The four null-space vectors X, Y, Z, W (36 doubles) of the epipolar
 * equations of the first five normalised pairs; n >= 5. */
VEXA_API void compute_nullspace_basis(int n, const v2_t *pts1, const v2_t *pts2, double *basis);
/* The ten cubic constraints (E E^T E - trace(E E^T) E / 2 and det E) of
 * E = xX + yY + zZ + W. */
VEXA_API void compute_constraint_matrix(const double *basis, poly3_t *constraints);
/* Gauss-Jordan (no pivoting) of the 10 x 20 constraint matrix; B is 10 x 10. */
VEXA_API void reduce_constraint_matrix(const poly3_t *constraints, double *B);
/* Ten hypotheses (10 x 9 doubles, each scaled to E[8] = 1) from five
 * normalised pairs; *count = 10. */
VEXA_API void generate_Ematrix_hypotheses(int n, const v2_t *pts1, const v2_t *pts2, int *count, double *Es);
/* Pixel pairs whose squared two-sided epipolar distance under F is below
 * threshold2; the mask (optional) is cleared and set. */
VEXA_API int count_epipolar_inliers(int n, const v2_t *px1, const v2_t *px2, double threshold2, const double *F,
                                    uint8_t *mask);
/* RANSAC over five-point samples (seeded from the clock; threshold in
 * pixels). The best inlier count, 0 when no hypothesis was accepted (E and
 * mask untouched). spare is not read. */
VEXA_API int getenpt(int n, const xpt_t *obs1, const xpt_t *obs2, const cam_param_t *cam1,
                     const cam_param_t *cam2, double spare, double threshold, double *E, uint8_t *mask);
/* The pose of photo 2 from E that puts most correspondences in front of both
 * photos; that count, 0 when none (ext and mask untouched). */
VEXA_API int essential2ext(const cam_param_t *cam1, const cam_param_t *cam2, const double *E, int n,
                           const xpt_t *obs1, const xpt_t *obs2, exori_t *ext, uint8_t *mask);

/* --- Fundamental matrix ------------------------------------------------- */

VEXA_API void ext2fund(const cam_param_t *cam1, const cam_param_t *cam2, const exori_t *ext1, const exori_t *ext2,
                       double *F);
/* As essential2ext, for a pixel-space F. */
VEXA_API int fund2ext(const cam_param_t *cam1, const cam_param_t *cam2, const double *F, int n,
                      const xpt_t *obs1, const xpt_t *obs2, exori_t *ext, uint8_t *mask);
/* 1 to 3 solutions (Fs: 3 x 9) from the first seven pairs; 0 for n < 7 or no
 * real root; -1 when the cubic vanishes. */
VEXA_API int seven_point_fundamental(int n, const v2_t *pts1, const v2_t *pts2, double *Fs);
/* Real roots of c0 x^3 + c1 x^2 + c2 x + c3; their count, -1 for the zero
 * polynomial. */
VEXA_API int solve_cubic(const double *coeffs, double *roots);
/* Centroid to the origin, mean distance sqrt(2), in place; T the transform. */
VEXA_API int normalize_v2(v2_t *pts, int n, double *T);
/* Normalised eight-point fit of rank two over the selected correspondences
 * (all when mask is NULL). 0 when fewer than 8 are selected. */
VEXA_API int getflsq(int n, const xpt_t *obs1, const xpt_t *obs2, const uint8_t *mask, double *F);
/* Deterministic RANSAC over seven-point samples (seeded from the data;
 * Sampson distance against threshold in pixels). The best inlier count; 0
 * for n < 7 (nothing written) or no accepted model (F unchanged, the mask
 * then computed from it). spare is not read. */
VEXA_API int getfnpt(int n, const xpt_t *obs1, const xpt_t *obs2, double spare, double threshold, double *F,
                     uint8_t *mask);
VEXA_API int has_coincident_points(const v2_t *pts, int k);
VEXA_API int has_collinear_with_last(const v2_t *pts, int k);
/* Squared Sampson distance in pixels^2. */
VEXA_API double sampson_error(const xpt_t *obs1, const xpt_t *obs2, const double *F);
/* The 64-bit FNV-1a hash of n and the pixel doubles, the samplers' seed. */
VEXA_API uint64_t hash_correspondences(int n, const xpt_t *obs1, const xpt_t *obs2);
/* 1 when both point-to-epipolar-line distances are below threshold. */
VEXA_API int test_fund(const double *F, const xpt_t *obs1, const xpt_t *obs2, double threshold);
/* Epipolar lines (a, b, c: a u + b v + c = 0) of the pixel pt of photo id1:
 * line2 in photo id2, line1 the matching line in photo id1 (either may be
 * NULL). From the orientations when both photos are oriented, else from the
 * stored pair (transposed when stored as id2, id1). 0 when a photo, a camera
 * or the pair is missing. */
VEXA_API int vexa_epipolar(vexa_t *ctx, int id1, int id2, const double *pt, double *line1, double *line2);

/* --- Homography --------------------------------------------------------- */

/* 1 when the sample (k points per photo) is usable. */
VEXA_API int check_homography_sample(const v2_t *pts1, const v2_t *pts2, int k);
/* H (scaled to H[8] = 1) from four pairs; 0 for a degenerate sample. */
VEXA_API int four_point_homography(const v2_t *pts1, const v2_t *pts2, double *H);
/* Deterministic RANSAC over four-point samples, scored in single precision.
 * The best inlier count; 0 for n < 4 (nothing written) or no accepted model
 * (H unchanged, the mask then computed from it). spare is not read. */
VEXA_API int gethnpt(int n, const xpt_t *obs1, const xpt_t *obs2, double spare, double threshold, double *H,
                     uint8_t *mask);
/* Normalised least-squares H over the selected correspondences (all when
 * mask is NULL); H is left alone with fewer than four selected. */
VEXA_API void gethlsq(int n, const xpt_t *obs1, const xpt_t *obs2, const uint8_t *mask, double *H);
/* The pose of photo 2 from H (baseline in units of the plane's distance);
 * 0 for a near rotation or no pose with a correspondence in front. */
VEXA_API int hom2ext(const cam_param_t *cam1, const cam_param_t *cam2, const double *H, int n,
                     const xpt_t *obs1, const xpt_t *obs2, exori_t *ext, uint8_t *mask);

/* --- Relative orientation ----------------------------------------------- */

/* Refines ro (baseline xs, ys, zs of any length, angles) in place by
 * Levenberg-Marquardt on the coplanarity residuals with robust weights;
 * returns 1 (the baseline comes back as a unit vector), -1 for n < 6.
 * sigma (optional) receives the final residual rms. */
VEXA_API int relative_orientation(const cam_param_t *cam1, const cam_param_t *cam2, exori_t *ro, int n,
                                  const xpt_t *obs1, const xpt_t *obs2, double *sigma);
/* The same by Gauss-Newton with a quaternion rotation; returns the number of
 * iterations made (1 to 50), -1 for n < 6. */
VEXA_API int relative_orientation4(const cam_param_t *cam1, const cam_param_t *cam2, exori_t *ro, int n,
                                   const xpt_t *obs1, const xpt_t *obs2, double *sigma);
/* The exterior orientation of the second photo from the first's (prev) and
 * the relative orientation ro with the baseline scaled to length; 0 when
 * prev is NULL. */
VEXA_API int sequent_orientation(const exori_t *prev, const exori_t *ro, exori_t *out, double length);
/* The line in the photo (ext, cam) through its pixel uv and the image of the
 * ground point point (3 doubles); spare is not read. */
VEXA_API void calepipolar_left(const exori_t *ext, const double *point, const cam_param_t *cam, double spare,
                               const double *uv, double *line);
/* The epipolar line in photo 2 of the pixel uv of photo 1. Lines are in the
 * undistorted pixel frame. */
VEXA_API void calepipolar_right(const exori_t *ext1, const exori_t *ext2, const cam_param_t *cam1,
                                const cam_param_t *cam2, const double *uv, double *line);

/* --- Focal length estimation -------------------------------------------- */

/* Cameras whose nominal fx or fy is 0 get the median of the focal lengths
 * implied by the fundamental matrices of their pairs (both photos on the
 * camera, at least 32 matches: nfeat for the context's pairs, ncoin for a
 * given list). Always 1. */
VEXA_API int vexa_estimate_focal(vexa_t *ctx);
VEXA_API int vexa_estimate_focal_pairs(vexa_t *ctx, const pair_t *pairs, int npairs);
/* The common body (mode 0: nfeat, 1: ncoin). */
VEXA_API int estimate_focal_lengths(vexa_t *ctx, const pair_t *pairs, int npairs, int mode);
/* Focal lengths of both photos (f[0], f[1]) from F and the principal points
 * in pixels; 0 when they cannot be computed. */
VEXA_API int focal_from_fundamental(const double *F, double c1x, double c1y, double c2x, double c2y, double *f);
/* qsort order of two doubles. */
VEXA_API int compare_double(const void *a, const void *b);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Absolute orientation, similarity, polygons, quadtree                      */
/* ------------------------------------------------------------------------ */

/* --- P3P solvers -------------------------------------------------------- */

/* Every pose of a camera that sees the object points P1, P2, P3 (3 doubles
 * each) along the camera-frame bearings f1, f2, f3 (3 doubles each, e.g.
 * (x/f, y/f, -1)). Writes up to four poses into solutions (centre in xs, ys,
 * zs; attitude angles as direction_cos builds them; rms untouched) and
 * returns their number; 0 for collinear points. Both normalise f1, f2, f3 in
 * place; pose_p3p_kneip may exchange P1 with P2 and f1 with f2 in place, and
 * a root of its quartic outside [-1, 1] yields a pose with non-finite values.
 * pose_p3p_ke prints "T:..." and "R:..." lines per pose on stdout. */
VEXA_API int32_t pose_p3p_kneip(double *P1, double *P2, double *P3, double *f1, double *f2, double *f3,
                                exori_t *solutions);
VEXA_API int32_t pose_p3p_ke(double *P1, double *P2, double *P3, double *f1, double *f2, double *f3,
                             exori_t *solutions);
/* The real parts of the four roots of factors[0] x^4 + ... + factors[4]
 * (closed form, no polishing). */
VEXA_API void solve_quartic(const double *factors, double *roots);

/* --- Robust space resection --------------------------------------------- */

/* Starting pose and inliers of one photo by P3P sampling over n
 * correspondences (obs[i] pixel u, v; pts[i] id, x, y, z). Deterministic:
 * the generator is seeded from the input. A correspondence is an inlier when
 * its reprojection lies closer than threshold pixels. With a usable prior
 * (xs and ys not 0) and max_distance > 0 or max_height > 0, poses farther
 * than max_distance horizontally or max_height vertically from the prior, or
 * turned more than max_angle degrees from it, are rejected (0 switches a test
 * off). Returns the best pose's inlier count (> 3) and writes the pose into
 * ext (all seven values) and the n-byte inlier mask (1 inlier) into mask when
 * given; 0 when no pose gathered four inliers (ext zeroed, mask untouched). */
VEXA_API int absolute_orientation_ransac_pos(const cam_param_t *cam, exori_t *ext, int n, const xpt_t *obs,
                                             const wpt_t *pts, double threshold, uint8_t *mask,
                                             const exori_t *prior, double max_distance, double max_height,
                                             double max_angle);
VEXA_API int absolute_orientation_ransac(const cam_param_t *cam, exori_t *ext, int n, const xpt_t *obs,
                                         const wpt_t *pts, double threshold, uint8_t *mask);
/* The P3P poses (up to four) of correspondences 0, 1, 2; 0 when n < 3. */
VEXA_API int absolute_orientation_p3p(const cam_param_t *cam, exori_t *solutions, int n, const xpt_t *obs,
                                      const wpt_t *pts);

/* --- Seven-parameter similarity ----------------------------------------- */

/* The similarity dst = scale * R_T * src + t (T: translation in xs, ys, zs,
 * angles in phi, omega, kapa; rms untouched) from n correspondences.
 * Closed form on points, on projection centres, and on centres with scale 1;
 * always 1 (callers pass at least three non-collinear correspondences; a
 * half-turn rotation cannot be represented by the linear estimate). */
VEXA_API int cal_transform_direct(int n, const wpt_t *src, const wpt_t *dst, double *scale, exori_t *T);
VEXA_API int cal_transform_ext(int n, const exori_t *src, const exori_t *dst, double *scale, exori_t *T);
VEXA_API int cal_transform_ext_noscale(int n, const exori_t *src, const exori_t *dst, exori_t *T);
/* Least-squares refinement of *scale and T (at most 50 iterations, until the
 * rms residual is below 1e-6): 1, or 0 for n < 3 or a non-finite step
 * (outputs unchanged). */
VEXA_API int cal_transform(int n, const wpt_t *src, const wpt_t *dst, double *scale, exori_t *T);
/* Random sampling (14 samples of three, seeded from the time) with the
 * threshold mean |dst - centroid| / n. Returns the inlier count of the best
 * sample (> 3), writes T, *scale and the n-byte mask (1 inlier) when given;
 * 0 when no sample was accepted (T zeroed, *scale 0, mask untouched) or
 * n < 3. */
VEXA_API int cal_transform_ransac(int n, const wpt_t *src, const wpt_t *dst, double *scale, exori_t *T,
                                  uint8_t *mask);

/* --- 2D polygons -------------------------------------------------------- */

typedef struct point2d_t {
    double x;
    double y;
} point2d_t;

/* n vertices in order, owned by the caller; the last may repeat the first. */
typedef struct polygon2d_t {
    int32_t n;
    point2d_t *pts;
} polygon2d_t;

/* Results of point_in_polygon2d. */
enum {
    VEXA_PIP_NONE = 0, /* no vertices, degenerate, or nothing to the right */
    VEXA_PIP_INSIDE = 1,
    VEXA_PIP_OUTSIDE = 2,
    VEXA_PIP_BOUNDARY = 3 /* within 1e-10 of the outline */
};

VEXA_API double point_dist2d(const point2d_t *a, const point2d_t *b);
VEXA_API int32_t point_in_polygon2d(const point2d_t *p, const polygon2d_t *poly);
/* Area of a convex polygon (no sign); 0 for fewer than 3 vertices. */
VEXA_API double polygon_area(const polygon2d_t *poly);
/* s1, s2: two consecutive points each. 1 and the crossing in out (when not
 * NULL) when the segments cross, else 0. */
VEXA_API int32_t segment2d_intersect(const point2d_t *s1, const point2d_t *s2, point2d_t *out);
/* Outline of the intersection / union of two convex polygons of the same
 * vertex order, in that order. out is overwritten; its vertices come from
 * the guarded heap (release with safe_free). When one polygon lies inside
 * the other, the intersection is the inner and the union the outer one.
 * 1 with the outline, 0 with out empty (n 0, pts NULL). */
VEXA_API int32_t polygon_intersect_polygon2d(const polygon2d_t *a, const polygon2d_t *b, polygon2d_t *out);
VEXA_API int32_t polygon_union_polygon2d(const polygon2d_t *a, const polygon2d_t *b, polygon2d_t *out);

/* --- Point quadtree ----------------------------------------------------- */

typedef struct quad_region_t {
    double ymin;
    double ymax;
    double xmin;
    double xmax;
} quad_region_t;

typedef struct quad_elem_t {
    double x;
    double y;
    int64_t id; /* carried, never read */
} quad_elem_t;

/* A node; the root is the caller's record, children and element copies come
 * from malloc and belong to the tree. Children of a split node: nw (y above
 * the middle, x at or below), sw (both at or below), ne (both above), se (y at
 * or below, x above). A leaf holds at most 4 elements. */
typedef struct quad_node_t {
    int depth;
    int leaf;
    quad_region_t box;
    struct quad_node_t *nw;
    struct quad_node_t *sw;
    struct quad_node_t *ne;
    struct quad_node_t *se;
    int count;
    quad_elem_t *elems[4];
} quad_node_t;

/* Note the argument order: upper y bound first. */
VEXA_API void initRegion(quad_region_t *region, double ymax, double ymin, double xmin, double xmax);
VEXA_API void initNode(quad_node_t *node, int depth, const quad_region_t *region);
VEXA_API quad_node_t *createChildNode(quad_node_t *parent, double ymax, double ymin, double xmin, double xmax);
/* Stores a copy of elem below node and returns it (the copy keeps its
 * address when its leaf splits). NULL, storing nothing, for non-finite
 * coordinates, a fifth element at one position (they could never be split
 * apart) or a leaf 1100 levels deep. */
VEXA_API quad_elem_t *insertEle(quad_node_t *node, const quad_elem_t *elem);
VEXA_API void splitNode(quad_node_t *node);
/* The leaf below node whose cell holds point (x, y). */
VEXA_API quad_node_t *queryEle(quad_node_t *node, const quad_elem_t *point);
/* Releases everything below node (not node itself); node becomes an empty leaf. */
VEXA_API void freeNode(quad_node_t *node);

/* --- Gaussian random numbers -------------------------------------------- */

/* One normal deviate (polar method on the engine's 15-bit generator; the
 * second value of each pair is kept process-wide for the next call). */
VEXA_API double randn(double mean, double std);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Processing jobs, batch driver and fast_io                                 */
/* ------------------------------------------------------------------------ */

/* Job codes of vexa_start_thread. During a batch the progress record's type
 * holds the stage that ended last: features 2, matching 3, orientation 4,
 * dense 6, TIN 7, texture 8, and 9 at the end. */
enum {
    VEXA_JOB_NONE = 0,
    VEXA_JOB_CALIBRATION = 1,
    VEXA_JOB_ORIENTATION = 2,
    VEXA_JOB_FEATURES = 3,
    VEXA_JOB_MATCHING = 4,
    VEXA_JOB_ADJUSTMENT = 5,
    VEXA_JOB_DENSE = 6,
    VEXA_JOB_TIN = 7,
    VEXA_JOB_TEXTURE = 8,
    VEXA_JOB_BATCH = 9,
    VEXA_JOB_RELOAD = 10
};

/* The stages a batch runs (non-zero: run). */
typedef struct vexa_batch_param_t {
    int32_t features;
    int32_t matching;
    int32_t orientation;
    int32_t dense;
    int32_t tin;
    int32_t tex;
} vexa_batch_param_t;

/* Starts job `code` (1..10) on a detached engine thread: 1 started, 0 refused
 * (a job already runs on the context, code 0 or above 10, code 9 without
 * params) or not started. params is read for code 9 only; host ("host:port"
 * of the cluster master) only in folder-layout projects, whose codes 3, 4, 6,
 * 7, 8 and 9 run distributed. At the end of every job (and of every batch
 * stage) thread_cb(&ctx->prog, thread_handler) is called on the job thread;
 * cancel set in the record means the job was cancelled or failed. */
VEXA_API int32_t vexa_start_thread(vexa_t *ctx, int32_t code, const vexa_batch_param_t *params, const char *host);
VEXA_API void vexa_set_thread_cb(vexa_t *ctx, vexa_thread_cb cb);
VEXA_API void vexa_set_thread_handler(vexa_t *ctx, void *handler);
/* Asks the running job to stop (as vexa_cancel_prog). */
VEXA_API void vexa_stop_thread(vexa_t *ctx);
/* 1 while a job holds the context, else 0. */
VEXA_API int32_t vexa_thread_finish(vexa_t *ctx);

/* Background prefetch and write-behind. A reader thread loads requested items
 * ahead into a ring of read slots; a writer thread stores queued writes. Keys
 * of one request list must be distinct and fetched in the requested order,
 * each at most once; the read ring needs at least 2 slots. */
typedef struct fast_io_slot_t {
    int32_t kind;  /* write slots: the caller's kind; read slots: 0 */
    int32_t key;   /* the item held; 0: none */
    int32_t len;   /* valid bytes */
    int32_t cap;   /* allocated bytes */
    uint8_t *data; /* guarded heap, kept from item to item */
} fast_io_slot_t;

typedef struct fast_io_req_t {
    int32_t kind;
    int32_t key;
    int32_t state; /* 1 queued, 2 loaded, 0 fetched */
    mutex_t lock;  /* guards state */
    struct fast_io_req_t *next;
} fast_io_req_t;

typedef struct fast_io_t fast_io_t;
/* Read: load the request's item into the slot (grow data and cap, e.g. with
 * fast_io_slot_reserve) and set len. Write: store the slot's len bytes for
 * its kind and key (the request is NULL). Results are ignored. */
typedef int32_t (*fast_io_cb)(fast_io_t *io, fast_io_slot_t *slot, fast_io_req_t *req);

/* Owned by the caller (usually on its stack) from fast_io_begin to fast_io_end. */
struct fast_io_t {
    thread_t *reader; /* NULL: no reader, or it has ended */
    thread_t *writer;
    vexa_t *ctx;
    fast_io_slot_t *rslot;
    fast_io_slot_t *wslot;
    int32_t nread;
    int32_t rfilled; /* read slots in use, counted from rhead */
    int32_t rhead;
    int32_t nwrite;
    int32_t wcount;  /* queued writes */
    int32_t whead;
    fast_io_req_t *requests; /* in fetch order */
    mutex_t rlock;   /* read ring counters and the request list */
    mutex_t wlock;   /* write ring counters */
    int32_t state;   /* 1 running, 2 pause requested, 3 reader paused, 0 stopping */
    mutex_t slock;   /* state */
    fast_io_cb read_cb;
    fast_io_cb write_cb;
};

/* A side whose ring size is below 1 gets no ring and no thread. */
VEXA_API void fast_io_begin(fast_io_t *io, vexa_t *ctx, int32_t nread, int32_t nwrite, fast_io_cb read_cb,
                            fast_io_cb write_cb);
/* Replaces the request list (items requested again stay loaded); 1. */
VEXA_API int32_t fast_io_read_add(fast_io_t *io, int32_t kind, int32_t n, const int32_t *keys);
/* Waits for the item, copies its bytes into dst (large enough) and returns
 * their count; 0 when the key is not requested, was fetched already, or is
 * no longer in the ring, and without a reader. */
VEXA_API int32_t fast_io_read_get(fast_io_t *io, int32_t key, void *dst);
/* Drops every request (loaded slots keep their items); 1. */
VEXA_API int32_t fast_io_read_clear(fast_io_t *io);
/* Queues a copy of the bytes, waiting while the write ring is full; 1, or 0
 * without a writer. */
VEXA_API int32_t fast_io_write(fast_io_t *io, int32_t kind, int32_t key, int32_t len, const void *data);
/* Returns once every queued write has been performed. */
VEXA_API void fast_io_wait_write(fast_io_t *io);
/* Performs the queued writes, stops both threads, frees everything and
 * zeroes the record. */
VEXA_API void fast_io_end(fast_io_t *io);
/* Grows a slot's buffer (guarded heap) to hold len bytes: 1, or 0 when it
 * cannot grow (the slot keeps its buffer). For read callbacks. */
VEXA_API int32_t fast_io_slot_reserve(fast_io_slot_t *slot, int32_t len);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Undistortion, metadata, video and harmonising                             */
/* ------------------------------------------------------------------------ */

/* --- Undistortion and masks ----------------------------------------------- */

/* Resamples a 1- or 2-byte-per-sample image in place through the calibrated
 * model of the photo's camera (bilinear; three pixels on every side never
 * serve as an interpolation base) and then applies the photo's colour gains
 * when every band's gain lies in 0.25..4 and bias in -100..100. map (may be
 * NULL) receives width x height bytes: 255 where the pixel had a source, 0
 * elsewhere. 1 done; 0 (image and map untouched) for an unknown photo, a
 * missing camera or an unusable image record. */
VEXA_API int vexa_correct_image(vexa_t *ctx, int id, Mat *image);
VEXA_API int vexa_correct_image_with_mask(vexa_t *ctx, int id, Mat *image, uint8_t *map);
/* s -> s * gain + bias (single precision, truncated, clamped to 0..255) on
 * the first three samples of every pixel that is not pure black; only for
 * 8-bit images of at least 3 channels. */
VEXA_API void apply_colour_gains(Mat *image, const float gains[3], const float biases[3]);
/* Writes every photo's undistorted copy to its vexa_get_crt_path file (only
 * the missing ones unless overwrite); the number of photos selected. */
VEXA_API int vexa_correct_images(vexa_t *ctx, int overwrite);
/* Replaces the photos of cameras with a nominal k1 by undistorted copies in
 * the project's "undist" folder. A photo's path changes only once its copy
 * was written and read back; a camera's nominal p1, p2, k1, k2, k3 are
 * cleared only when every selected photo of it succeeded and the run was not
 * cancelled. Rewrites the photo and camera tables. The number of photos
 * selected; 0 (nothing done) while the adjustment frees k1..k4 or p1. */
VEXA_API int vexa_correct_raw_images(vexa_t *ctx);
/* Mask files: 8-bit RGB PNGs of the photo's size, white where processing
 * may use the pixel. The path is <project folder>/mask/<name>_mask.png with
 * <name> the photo id when side files are named by id, else the image file's
 * name without extension. vexa_get_mask_path writes it into buf (1024 bytes;
 * empty for an unknown photo) and creates the mask folder. */
VEXA_API void vexa_get_mask_path(vexa_t *ctx, int id, char *buf);
/* White strictly inside the polygon (n vertices x, y = column, row), black
 * elsewhere. 1 written; 0 for an unknown photo or a failed write. */
VEXA_API int vexa_gen_mask(vexa_t *ctx, int id, int n, const double *vertices);
/* 1 when the mask file was deleted, 0 when the photo or the file is missing. */
VEXA_API int vexa_reset_mask(vexa_t *ctx, int id);
/* Inverts the mask file in place: 1 when it exists (and, once it loads, was
 * rewritten), 0 when the photo or the file is missing or the rewrite failed. */
VEXA_API int vexa_reverse_mask(vexa_t *ctx, int id);

/* --- Image metadata -------------------------------------------------------- */

/* One photo's metadata; the caller zeroes it before exif_extract_v2. Text
 * fields are NUL-terminated and cut to their width less one. */
typedef struct exif_t {
    char make[64];
    char model[452];       /* "-fisheye" appended for fisheye cameras */
    uint32_t bits;         /* bits per sample (8 when the file says nothing) */
    uint32_t channels;     /* samples per pixel (3 when the file says nothing) */
    float focal;           /* mm */
    float focal35;         /* 35 mm film equivalent, mm */
    float sensor_w;        /* mm, 0 when it cannot be derived */
    float sensor_h;
    int32_t width;
    int32_t height;
    float lat;             /* degrees, negative south */
    float lon;             /* degrees, negative west */
    float alt;             /* metres, negative below sea level */
    float dop;
    float pitch;           /* degrees, 0 = looking straight down */
    float roll;
    float yaw;
    char model_type[64];   /* Xmp.Camera.ModelType */
    float fisheye_coef[4]; /* Xmp.Camera.FisheyePolynomial */
    int32_t dewarp_flag;   /* Xmp.drone-dji.DewarpFlag; 1 when absent */
    float dewarp[9];       /* Xmp.drone-dji.DewarpData */
    char band[64];         /* Xmp.Camera.BandName */
    uint8_t *thumb;        /* embedded preview (malloc; the caller frees it) */
    int32_t thumb_size;
    char thumb_mime[68];
} exif_t;

/* Reads EXIF and XMP (and, for .dng/.DNG files, size and preview through
 * LibRaw) from one image file; for JPEGs above 512 KiB only the segments
 * before the image data are read. 1 when EXIF data was read, or for a DNG
 * file whose size or preview LibRaw gave; 0 otherwise. Fields not found
 * keep the caller's values. Safe to call from several threads at once. */
VEXA_API int exif_extract_v2(const char *path, exif_t *record);

/* --- Video frames and telemetry tracks ------------------------------------- */

/* One telemetry sample: time in seconds and three position values (for a
 * subtitle track latitude, longitude, altitude), then three attitude values
 * of a position file. Tracks are malloc'd arrays in time order; the caller
 * frees them. */
typedef struct video_pos_t {
    double t;
    double x;
    double y;
    double z;
    double ang1;
    double ang2;
    double ang3;
} video_pos_t;

/* 1 with the video's frame size and duration (seconds); 0 when the file has
 * no decodable video stream. */
VEXA_API int get_video_info(const char *path, int *width, int *height, double *duration);
/* Captures the first frame at or after start, then the first frame at or
 * after each previous capture's time + step, up to end, as
 * <folder>/<time %09.3f>.jpg (JPEG quality 90), with progress. Does nothing
 * for step <= 0, end < start or an unreadable video. */
VEXA_API void vexa_cut_video(vexa_t *ctx, const char *video, const char *folder, double start, double end,
                             double step);
/* Reads a drone subtitle track and evens it out to constant speed along the
 * recorded path: the sample count, or 0 (no track) below 2 samples. */
VEXA_API int vexa_read_srt_pos(const char *path, video_pos_t **track);
/* Reads a position file (name x y z [a1 a2 a3 [YYYY:MM:DD:hh:mm:ss]] per
 * line): the number of samples stored (0 and no track when none). */
VEXA_API int vexa_read_video_pos(const char *path, video_pos_t **track);
/* Linear interpolation of (x, y, z) at time t (extrapolation along the first
 * or last segment outside the track): the segment index, or -1 for fewer
 * than 2 samples or unsorted times (out untouched). */
VEXA_API int vexa_get_pos(int n, const video_pos_t *track, double t, double *out);
/* Releases a decoder context; 0. (FFmpeg's own avcodec_close keeps its
 * name, so the engine's carries the prefix.) */
struct AVCodecContext;
VEXA_API int vexa_avcodec_close(struct AVCodecContext *decoder);

/* --- Colour harmonising ----------------------------------------------------- */

/* Gives every oriented photo (scale != 0) a gain and bias per band so that
 * overlapping photos (pairs with at least 100 matches) show matching
 * brightness quantiles; other photos get gain 1 and bias 0. Rewrites the
 * photo tables. Nothing happens with fewer than two oriented photos. */
VEXA_API void vexa_harmonize_color(vexa_t *ctx);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* AES-CBC, Base64 and the cluster master                                    */
/* ------------------------------------------------------------------------ */

/* --- AES (FIPS-197) with cipher-block chaining, and Base64 (RFC 4648) ---- */

/* Expands a 128-, 192- or 256-bit key (16, 24 or 32 bytes read) into the
 * caller's schedule of 60 words (44, 52 or 60 written, big-endian within a
 * word); any other size writes nothing. */
VEXA_API void aes_key_expand(const uint8_t *key, uint32_t *schedule, int bits);
/* One 16-byte block; the key size picks 10, 12 or 14 rounds. */
VEXA_API void aes_encrypt_block(const uint8_t *in, uint8_t *out, const uint32_t *schedule, int bits);
VEXA_API void aes_decrypt_block(const uint8_t *in, uint8_t *out, const uint32_t *schedule, int bits);
/* CBC over whole blocks, no padding; every call starts from iv (which is
 * not updated); out may equal in. 1, or 0 with nothing written when the
 * length is not a multiple of 16. */
VEXA_API int aes_cbc_encrypt(const uint8_t *in, uint64_t length, uint8_t *out, const uint32_t *schedule, int bits,
                             const uint8_t *iv);
VEXA_API int aes_cbc_decrypt(const uint8_t *in, uint64_t length, uint8_t *out, const uint32_t *schedule, int bits,
                             const uint8_t *iv);
/* With out NULL: the number of characters (bytes) the call will write;
 * otherwise writes them (no NUL) and returns how many. With wrap set a line
 * feed follows every 76 characters. Decoding accepts a wrapped text and
 * never fails. */
VEXA_API uint64_t base64_encode(const uint8_t *data, char *out, uint64_t length, int wrap);
VEXA_API uint64_t base64_decode(const char *text, uint8_t *out, uint64_t length);

/* --- Cluster master and its task queue ----------------------------------- */

/* Records shared with the products library, which builds its own masters in
 * the same layout. Socket fields hold nng socket identifiers. Times are
 * readings of a 32-bit millisecond clock (differences taken unsigned). */
typedef struct svr_worker_t svr_worker_t;

/* One queued task. type: 1 features, 2 pairs, 3 matching, 4 orientation,
 * 5 undistortion, 6 depth, 7 fusion, 8 dense LOD, 9 TIN, 10 texture,
 * 18 depth filtering (the products library adds its own). */
typedef struct svr_task_t {
    int32_t type;
    svr_worker_t *worker; /* the node it is assigned to; NULL: free */
    int32_t timeout;      /* ms a node may work on it after accepting; 0: no limit */
    uint32_t started;     /* clock reading when the node accepted it */
    int32_t first;        /* first item (photo, pair, cluster or tile index) */
    int32_t count;        /* items from first */
    struct svr_task_t *next;
    struct svr_task_t *prev;
} svr_task_t;

/* Appended at the tail, taken in order from the head. */
typedef struct taskqueue_t {
    int32_t count;
    svr_task_t *head;
    svr_task_t *tail;
    mutex_t lock;
} taskqueue_t;

/* One processing node. `lock` guards connected, state and state_time. */
struct svr_worker_t {
    char name[64];        /* as announced, at most 63 characters */
    char url[64];         /* its private channel, "tcp://host:port" */
    int32_t type;         /* a type-0 node never gets tasks of types 1, 3 and 6 */
    uint32_t sock;        /* pair socket of the channel (listening side) */
    int32_t connected;    /* 1: the node confirmed its channel */
    int32_t last_first;   /* first and count of the last task it completed */
    int32_t last_count;
    svr_task_t *task;     /* NULL: none */
    int32_t state;        /* 0 idle, 1 task sent, 2 task running */
    uint32_t state_time;  /* clock reading of the last change of state */
    mutex_t lock;
    thread_t *thread;
    svr_worker_t *next;   /* new nodes are put in front */
};

/* The master. `lock` guards running and waiting. */
struct svr_t {
    int32_t nworker;
    svr_worker_t *workers;
    char url[64];         /* listen address "tcp://host:port" */
    int32_t port;         /* last port given to a node's channel; 0: not yet taken from url */
    vexa_t *ctx;
    taskqueue_t queue;
    uint32_t sock;        /* surveyor socket (listening side) */
    int32_t waiting;      /* 1 while svr_wait runs: only then are tasks handed out */
    int32_t flags[6];     /* batch stage flags of a distributed batch */
    thread_t *discovery;
    int32_t running;      /* 1 while the master runs; its threads end at 0 */
    mutex_t lock;
};

VEXA_API void taskqueue_init(taskqueue_t *queue);
/* Appends a free task with the template's type, timeout, first and count. */
VEXA_API void taskqueue_push(taskqueue_t *queue, const svr_task_t *task);
/* Unlinks and frees the task when it is in the queue; ignores it otherwise. */
VEXA_API void taskqueue_pop(taskqueue_t *queue, svr_task_t *task);
/* Frees every task, then destroys the lock. */
VEXA_API void taskqueue_free(taskqueue_t *queue);

/* On a zero-filled master with lock initialised and url and ctx set: listens
 * on url and starts discovery. Success shows as running == 1. */
VEXA_API void svr_init(svr_t *svr);
/* Hands out tasks until the queue is empty or the job is cancelled, with a
 * progress phase of one step per task (msg may be NULL). */
VEXA_API void svr_wait(svr_t *svr, const char *msg);
/* Stops and joins every thread, frees nodes, queue and the master (from the
 * ordinary heap), and releases the context's busy marker `thread`. */
VEXA_API void svr_free(svr_t *svr);
/* svr_free without the busy marker: for drivers that still write to the
 * project afterwards and release the marker themselves at their very end. */
VEXA_API void svr_release(svr_t *svr);

/* Starts job code 3, 4, 6, 7, 8 or 9 (9 with params) of a folder-layout
 * project on processing nodes, the master listening on host ("name:port",
 * port 1..65534, not a wildcard address). 1 started, 0 refused (the
 * context stays idle). */
VEXA_API int32_t vexa_start_svrthread(vexa_t *ctx, int32_t code, const vexa_batch_param_t *params, const char *host);

/* Settings of the cluster master, for the whole process.
 * The AES key text (at least 16 characters; the first 16 are the AES-128 key)
 * and the 16-character initialisation vector under which the data key travels
 * to the nodes; the node program must hold the same two texts. NULL or empty
 * restores the built-in defaults; the environment variables
 * VARELTO_CLUSTER_KEY and VARELTO_CLUSTER_IV (read once) replace them too.
 * 0 when a text is too short (the setting is unchanged). Never printed. */
VEXA_API int vexa_set_cluster_cipher(const char *key_text, const char *iv);
/* The hosts (names or addresses, separated by commas or spaces) whose nodes
 * the master accepts; NULL or empty: this machine's own addresses (also when
 * VARELTO_CLUSTER_NODES is unset). 0 when a name cannot be resolved (the
 * setting is unchanged). */
VEXA_API int vexa_set_cluster_allow_list(const char *hosts);
/* The most nodes one master accepts (default 64); 0 for a value below 1. */
VEXA_API int vexa_set_cluster_node_cap(int nodes);

/* (end of section) */

#ifdef __cplusplus
}
#endif

#include "vexa/features.h"
#include "vexa/densestore.h"
#include "vexa/targets.h"
#include "vexa/orientation.h"

#endif /* VEXA_H */
