/*
 * vexa/geometry.h: the geometry kernels (rotations, distortion, projection,
 * intersection, resection, polynomials, small vectors), similarity algebra
 * and the pose graph, the two-view and absolute-orientation estimators,
 * similarity fits, 2D polygons and the point quadtree.
 */
#pragma once

#include "vexa/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Geometry kernels: rotations, distortion, intersection, resection, polynomials, small vectors */
/* ------------------------------------------------------------------------ */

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

VEXA_API v3_t v3_new(double x, double y, double z);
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
/* RANSAC over five-point samples (seeded from the correspondences, so equal
 * input gives an equal model on any thread; threshold in pixels). The best inlier count, 0 when no hypothesis was accepted (E and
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
 * Sampson distance against threshold in pixels), the best model refitted by
 * getflsq on its inliers while the refit keeps as many and fits them at
 * least as closely (mean Sampson distance). The inlier count; 0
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
/* Random sampling (14 samples of three, seeded from the points) with the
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
 * Either may share edges and vertices with the inputs; an intersection
 * without area (polygons that only touch) counts as none, and so does the
 * union of polygons that touch at one point only (it is no single outline).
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

#ifdef __cplusplus
}
#endif
