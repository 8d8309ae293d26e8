// Internal pieces of the un-coded target matching (see uncoded_matching.cpp).
#pragma once

#include <vector>

#include "vexa/records.h"

namespace varelto::targets {

inline double sq(double x)
{
    return x * x;
}

// Score of a triple of projection centres: 1.5 - theta / (2 pi / 3), theta
// the triangle's largest angle (1 for an equilateral triangle, 0 for centres
// on a line or coincident).
double triple_score(const double *a, const double *b, const double *c);

// The choice among the candidate pairs (b, c) of one target, given their
// distances (nb x nc, row by row) to the B-C epipolar lines: a pair closer
// than `tolerance` improves on the best so far; accepted (1) when there was
// an improvement and the value it replaced last is at least twice the best.
int pick_candidate_pair(const std::vector<double> &distances, int nb, int nc, double tolerance, int &best_b,
                        int &best_c);

// Moves all observations of point b into point a (kept ordered by photo id
// where a is); nothing when either is missing or they share a photo.
void merge_points(vexa_t *ctx, int a, int b);

}  // namespace varelto::targets
