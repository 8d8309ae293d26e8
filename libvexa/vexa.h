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

#ifdef __cplusplus
}
#endif

#endif /* VEXA_H */
