/*
 * vexamath: the numerical library of Varelto.
 *
 * A flat C interface over dense linear algebra. Conventions:
 *   - every matrix is an array of doubles stored row by row (row-major);
 *   - sizes are ints; results go into caller-provided arrays;
 *   - functions with an int result return non-zero on success, 0 on failure
 *     (bad sizes, singular or non-finite input); nothing is thrown;
 *   - outputs may alias inputs unless a function says otherwise;
 *   - no function keeps state, so all may run on any number of threads.
 *
 * Two behaviours that calling code expects differently have one function each:
 *   - normal equations: nrml / pnrml / solve_lsq hold the normal matrix as the
 *     packed upper triangle, row by row; nrml_full / pnrml_full /
 *     solve_lsq_full hold it as a full n x n matrix;
 *   - eigen decomposition: matrix_eigen treats a general (non-symmetric) matrix
 *     and returns eigenvectors as rows; matrix_eigen_symmetric leaves the
 *     eigenvalues on the diagonal of its input and the eigenvectors in the
 *     columns of its output;
 *   - vector_norm is the length, vector_norm2 the squared length.
 */
#ifndef VEXAMATH_H
#define VEXAMATH_H

#if defined(VEXAMATH_BUILDING)
#define VEXAMATH_API __attribute__((visibility("default")))
#else
#define VEXAMATH_API
#endif

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Dense matrices                                                            */
/* ------------------------------------------------------------------------ */

/* C = A * B for an m x n A and an n x p B (C is m x p). */
VEXAMATH_API void matrix_mult(const double *A, const double *B, double *C, int m, int n, int p);

/* R = A * B with both operands' sizes first (A is ma x na, B is mb x nb,
 * R is ma x nb). 0 when na != mb. */
VEXAMATH_API int matrix_product(int ma, int na, int mb, int nb, const double *A, const double *B, double *R);

/* R = A^T * B (A is ma x na, B is mb x nb, R is na x nb). 0 when ma != mb. */
VEXAMATH_API int matrix_transpose_product(int ma, int na, int mb, int nb, const double *A, const double *B,
                                          double *R);

/* R = A + B and R = A - B, element by element. 0 when the sizes differ. */
VEXAMATH_API int matrix_sum(int ma, int na, int mb, int nb, const double *A, const double *B, double *R);
VEXAMATH_API int matrix_diff(int ma, int na, int mb, int nb, const double *A, const double *B, double *R);

/* r = M * v for a 3 x 3 M and a 3-vector v. */
VEXAMATH_API void matrix_product331(const double *M, const double *v, double *r);

/* R = s * A for an m x n A (R may be A). */
VEXAMATH_API void matrix_scale(int m, int n, const double *A, double s, double *R);

/* R = A^T for an m x n A (R is n x m; R may be A). */
VEXAMATH_API void matrix_transpose(const double *A, double *R, int m, int n);

/* A = the n x n identity. */
VEXAMATH_API void matrix_ident(int n, double *A);

/* Determinant of a 3 x 3 matrix. */
VEXAMATH_API double matrix_det33(const double *A);

/* Infinity norm (largest absolute row sum) of an m x n matrix. */
VEXAMATH_API double matrix_norm_inf(const double *A, int m, int n);

/* Inverts the full n x n matrix N in place (LU with full pivoting). The two
 * work arrays are accepted for compatibility and may be NULL. 0, with N
 * unchanged, when N is singular or not finite. */
VEXAMATH_API int matrix_invert(double *N, int n, void *work1, void *work2);

/* Inverts the symmetric n x n matrix A in place (LDL^T; only the lower
 * triangle is read). 0, with A unchanged, when A is singular. */
VEXAMATH_API int matrix_symmetric_invert(double *A, int n);

/* Singular value decomposition A = U * S * Vt of the m x n A. U (m x m)
 * receives the left singular vectors as columns, Vt (n x n) the right
 * singular vectors as rows, both in order of decreasing singular value (the
 * last rows of Vt span the null space). A is overwritten by S: the singular
 * values, largest first, on its diagonal and zeros elsewhere. U or Vt may be
 * NULL when not wanted. 1 on success, 0 for bad sizes or non-finite input. */
VEXAMATH_API int svd(double *A, int m, int n, double *U, double *Vt);

/* Eigenvectors of a general (non-symmetric) n x n M, one per row of V
 * (n x n), each of unit length. For a complex pair the row holds the real
 * part of the normalised complex vector. M is not changed. 0 when the
 * decomposition fails. */
VEXAMATH_API int matrix_eigen(const double *M, int n, double *V);

/* As matrix_eigen, and the eigenvalues: wr[i] + i*wi[i] belongs to row i of V
 * (wr, wi of n doubles; either may be NULL). */
VEXAMATH_API int matrix_eigen_values(const double *M, int n, double *V, double *wr, double *wi);

/* Eigen decomposition of the symmetric n x n A: the eigenvalues, ascending,
 * are left on the diagonal of A (zeros elsewhere) and the unit eigenvectors
 * in the columns of `vectors` (n x n), column k belonging to A[k][k]. */
VEXAMATH_API int matrix_eigen_symmetric(double *A, int n, double *vectors);

/* x = the unit eigenvector of the smallest eigenvalue of the symmetric n x n
 * N. N is not changed; work may be NULL. */
VEXAMATH_API int solve_eigen(const double *N, double *x, double *work, int n);

/* ------------------------------------------------------------------------ */
/* Normal equations                                                          */
/* ------------------------------------------------------------------------ */

/* Packed form: N holds the upper triangle of the symmetric n x n normal
 * matrix row by row, n(n+1)/2 doubles; element (i, j), j >= i, lies at
 * i*n - i*(i-1)/2 + (j - i) (for n = 6 the diagonal is at 0, 6, 11, 15, 18,
 * 20). U is the right-hand side of n doubles. */

/* N += row * row^T, U += l * row. */
VEXAMATH_API void nrml(const double *row, int n, double l, double *N, double *U);

/* N += w * row * row^T, U += w * l * row. */
VEXAMATH_API void pnrml(const double *row, int n, double l, double *N, double *U, double w);

/* Solves the leading m x m block of the packed n x n system N x = U for m
 * unknowns (callers pass m = n). N and U are not changed; work may be NULL.
 * 0 when the system is not positive definite: x then holds NaNs. */
VEXAMATH_API int solve_lsq(const double *N, const double *U, double *x, int n, int m, double *work);

/* The same three with N a full row-major n x n matrix. */
VEXAMATH_API void nrml_full(const double *row, int n, double l, double *N, double *U);
VEXAMATH_API void pnrml_full(const double *row, int n, double l, double *N, double *U, double w);
VEXAMATH_API int solve_lsq_full(const double *N, const double *U, double *x, int n, int m, double *work);

/* N += row * row^T for a full row-major n x n N. */
VEXAMATH_API void ata(const double *row, int n, double *N);

/* ------------------------------------------------------------------------ */
/* Vectors of three doubles                                                  */
/* ------------------------------------------------------------------------ */

VEXAMATH_API void vector_add(const double *a, const double *b, double *out);   /* out = a + b */
VEXAMATH_API void vector_sub(const double *a, const double *b, double *out);   /* out = a - b */
VEXAMATH_API void vector_scale(const double *a, double s, double *out);        /* out = s * a */
VEXAMATH_API void vector_copy(const double *src, double *dst);
VEXAMATH_API void vector_swap(double *a, double *b);
VEXAMATH_API double vector_dot(const double *a, const double *b);
VEXAMATH_API void vector_cross(const double *a, const double *b, double *out); /* out = a x b */
VEXAMATH_API double vector_norm(const double *a);                              /* |a| */
VEXAMATH_API double vector_norm2(const double *a);                             /* |a|^2 */
/* Scales a to unit length in place and returns its former length; a zero
 * vector stays zero. */
VEXAMATH_API double vector_normalize(double *a);
/* out = a unit vector perpendicular to a (for a zero a: (1, 0, 0)). */
VEXAMATH_API void vector_unit_orthogonal(const double *a, double *out);

/* ------------------------------------------------------------------------ */
/* Sparse least squares and the view graph                                   */
/* ------------------------------------------------------------------------ */

/* Block-sparse least squares with Levenberg damping. The unknowns form
 * `blocks` parameter blocks of `block_size` values each. Every residual has
 * block_size components and touches at most two blocks; its cost is
 * sum_k weights[k] * (r_k + (J_i dx_i + J_j dx_j)_k)^2 in the linear model.
 * The caller owns the record (usually on its stack); the library owns what
 * `impl` points to. One state is not safe to share between threads; separate
 * states are independent. */
typedef struct sparse_lsq_t {
    int block_size;
    int blocks;
    double *x;        /* block_size * blocks increments, valid after a successful optimisation */
    double lambda;    /* current damping (0 until the first optimisation chooses one) */
    double cost;      /* cost of the accepted increments of the last optimisation */
    int residuals;    /* residuals added since the last reset */
    int attempts;     /* damped solves of the last optimisation */
    void *impl;
} sparse_lsq_t;

/* Total cost of the problem with the given increments applied
 * (block_size * blocks values, block by block). */
typedef double (*sparse_lsq_cost_fn)(const double *x);

/* Prepares the state for `blocks` blocks (0 allowed) of block_size (1 to 64)
 * values. 1 on success, 0 for bad sizes or no memory (the state is then
 * empty and safe to free). */
VEXAMATH_API int sparse_lsq_init(sparse_lsq_t *state, int block_size, int blocks);
/* Clears the accumulated system; keeps the sizes and the damping. */
VEXAMATH_API void sparse_lsq_reset(sparse_lsq_t *state);
/* Adds one residual of block_size values with its Jacobians J_i, J_j
 * (block_size x block_size, row-major: row = residual component, column =
 * parameter of the block) and block_size non-negative weights. A block index
 * of -1 stands for constant parameters (its Jacobian is ignored and may be
 * NULL); i == j adds J_i + J_j to that one block. 1 on success, 0 for an
 * index out of range, a missing array, a negative weight or non-finite
 * values (nothing is added then). */
VEXAMATH_API int sparse_lsq_add(sparse_lsq_t *state, int i, int j, const double *Ji, const double *Jj,
                                const double *residual, const double *weights);
/* One Levenberg-Marquardt step on the accumulated system: solves the damped
 * normal equations (H + lambda D) dx = -g, D the diagonal of H (floored at
 * 1e-9 of its largest entry), with a sparse Cholesky factorisation and
 * tries increasing damping, at most max_attempts times, until `cost` of the
 * candidate is below cost(0). On success returns 1 and leaves the increments
 * in state->x; increments of zero with result 1 mean that the system is
 * already at its minimum (largest gradient entry or the cost at most
 * `tolerance`, or a first step no longer than `tolerance` or promising a
 * decrease of at most tolerance times the cost). Returns 0, with x zero,
 * when no candidate lowers the cost or the cost is not finite. */
VEXAMATH_API int sparse_lsq_levenberg_optimize(sparse_lsq_t *state, double tolerance, int max_attempts,
                                               sparse_lsq_cost_fn cost);
/* Releases what the state holds and empties it; NULL and repeated calls are
 * harmless. */
VEXAMATH_API void sparse_lsq_free(sparse_lsq_t *state);

/* An undirected weighted graph over vertices 0 .. vertices-1 that keeps its
 * connected components up to date as edges are added. The first three fields
 * are read by callers: the vertex count, the number of edges added (an edge
 * added twice counts twice) and the number of connected components. */
typedef struct view_graph_t {
    int vertices;
    int edges;
    int components;
    int reserved;
    void *impl;
} view_graph_t;

/* A graph of n vertices (n >= 0), no edges and n components; NULL for a
 * negative n or no memory. Release it with view_graph_free. */
VEXAMATH_API view_graph_t *view_graph_create(int n);
/* Adds the edge a-b with its weight and merges the two components. 1 on
 * success, 0 for a vertex out of range or no memory (nothing changes). A loop
 * a-a is an edge that joins nothing. */
VEXAMATH_API int view_graph_add_edge(view_graph_t *g, int a, int b, double weight);
/* 1 when a and b lie in one component, else 0 (also for vertices out of
 * range). */
VEXAMATH_API int view_graph_conntected(view_graph_t *g, int a, int b);
/* Removes every edge: n components again. */
VEXAMATH_API void view_graph_reset(view_graph_t *g);
/* The edges in the order they were added (a, b and weight arrays of at least
 * g->edges entries; any may be NULL). Returns the edge count. */
VEXAMATH_API int view_graph_get_edges(const view_graph_t *g, int *a, int *b, double *weight);
VEXAMATH_API void view_graph_free(view_graph_t *g);

/* ------------------------------------------------------------------------ */
/* Plane projective transforms                                               */
/* ------------------------------------------------------------------------ */

/* The plane projective transform h (nine coefficients h11 .. h33, row by
 * row; its scale is free) that maps the n points from_xy (x, y pairs) onto
 * to_xy in the least-squares sense: a normalised linear solution refined on
 * the transfer error in the target plane. 1 on success; 0 for n < 4, a
 * non-finite coordinate, or a set that does not determine the transform
 * (coincident or collinear points). */
VEXAMATH_API int affine_init_points(int n, const double *from_xy, const double *to_xy, double h[9]);

/* out = h applied to (x, y): ((h11 x + h12 y + h13) / w, (h21 x + h22 y + h23) / w)
 * with w = h31 x + h32 y + h33. 0 when w vanishes or the result is not finite. */
VEXAMATH_API int affine_trans(const double h[9], double x, double y, double out[2]);

/* ------------------------------------------------------------------------ */
/* Morton codes                                                              */
/* ------------------------------------------------------------------------ */

/* Interleaves the low 16 bits of three cell indices into one code: bit k of
 * x goes to bit 3k, of y to bit 3k + 1, of z to bit 3k + 2 (higher bits of the
 * indices are ignored). Distinct triples of 16-bit indices give distinct
 * codes, ordered along a Z curve. */
VEXAMATH_API uint64_t encode_morton3d(uint32_t x, uint32_t y, uint32_t z);
/* The exact inverse of encode_morton3d: the three 16-bit indices of a code
 * (bits above 47 are ignored). Any output may be NULL. */
VEXAMATH_API void decode_morton3d(uint64_t code, uint32_t *x, uint32_t *y, uint32_t *z);

/* ------------------------------------------------------------------------ */
/* Polygon clipping                                                          */
/* ------------------------------------------------------------------------ */

/* A closed contour of npoint (x, y) points (the closing edge is implied).
 * hole is non-zero for a contour that bounds a hole. */
typedef struct clip_contour_t {
    int npoint;
    double *points; /* npoint (x, y) pairs */
    int hole;
} clip_contour_t;

/* A polygon of ncontour contours. Input polygons are read under the even-odd
 * rule over all their contours (hole flags of an input are not needed);
 * results hold outer contours counter-clockwise (hole 0) and holes clockwise
 * (hole 1). */
typedef struct clip_polygon_t {
    int ncontour;
    clip_contour_t *contours;
} clip_polygon_t;

/* Operations of gpc_polygon_clip. */
enum { CLIP_DIFFERENCE = 0, CLIP_INTERSECTION = 1, CLIP_UNION = 2, CLIP_XOR = 3 };

/* result = subject op clip. The polygons may share edges and vertices and
 * may intersect themselves. Returns 1 with the result filled (release it
 * with gpc_free_polygon), 0 for an unknown operation, a NULL argument or a
 * non-finite coordinate (result then empty). */
VEXAMATH_API int gpc_polygon_clip(int operation, const clip_polygon_t *subject, const clip_polygon_t *clip,
                                  clip_polygon_t *result);
/* Releases the contours of a polygon made by gpc_polygon_clip and leaves it
 * empty. */
VEXAMATH_API void gpc_free_polygon(clip_polygon_t *polygon);
/* Appends a copy of the contour's points to the polygon as a new contour
 * flagged `hole` (the contour's own flag is not read). 1, or 0 for a NULL
 * argument, a negative point count or an exhausted heap (polygon unchanged). */
VEXAMATH_API int gpc_add_contour(clip_polygon_t *polygon, const clip_contour_t *contour, int hole);

/* The polygon record under its name in the products library. */
typedef clip_polygon_t gpc_polygon;

#ifdef __cplusplus
}
#endif

#endif /* VEXAMATH_H */
