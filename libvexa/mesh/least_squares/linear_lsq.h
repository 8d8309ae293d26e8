// Linear least squares with box bounds on the variables and optional Huber
// weighting, as a small flat interface: create, bound, add residuals, solve,
// free. The seamless colour adjustment of texturing states its per-tile
// colour grid this way. One thread uses a problem at a time.
#pragma once

#include <cstdint>

struct linear_lsq;

// n variables, all 0; null when n < 1.
linear_lsq *linear_lsq_new(int n);
// 1, or 0 (nothing changed) for a null problem, an index outside [0, n) or
// lower > upper.
int linear_lsq_set_bounds(linear_lsq *problem, int index, double lower, double upper);
// Adds sqrt(weight) * (sum coefficients[i] * x[indices[i]] - target). With
// huber_scale > 0 the residual gets a Huber loss of threshold
// sqrt(weight) * huber_scale. A variable named more than once counts once,
// with its coefficients added. 0 (nothing added) for a null problem, k < 1,
// null arrays, a weight that is not positive or any index outside [0, n).
int linear_lsq_add_residual(linear_lsq *problem, int k, const int *indices, const double *coefficients,
                            double target, double weight, double huber_scale);
// Adds a residual like linear_lsq_add_residual, without loss, that ties
// unknowns spread over the whole problem (a gauge over many tiles, say).
// Folded into the normal equations such residuals would make their factor
// dense; they are kept out of it instead: a problem that has them is solved
// to its exact minimum by projected Newton steps, each solved by conjugate
// gradients preconditioned with the sparse factor of all the other
// residuals (the general solver takes it when that factor fails or the
// steps do not settle). Refusals as for linear_lsq_add_residual.
int linear_lsq_add_coupling(linear_lsq *problem, int k, const int *indices, const double *coefficients,
                            double target, double weight);
// Solves with at most max_iterations iterations (100 when below 1): each set
// of variables that the residuals tie together on its own, by projected
// Newton steps on the sparse normal equations (the general solver takes the
// problem when a factor fails or the steps do not settle). Writes
// the initial and final cost and the iteration log's length (the initial
// evaluation included) to the outputs given; 1 with the n variables in x_out
// when the solution is usable, else 0 with x_out untouched.
int linear_lsq_solve(linear_lsq *problem, int max_iterations, double *x_out, double *initial_cost,
                     double *final_cost, int32_t *iterations);
// Null is ignored.
void linear_lsq_free(linear_lsq *problem);
