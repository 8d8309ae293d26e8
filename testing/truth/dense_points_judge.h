// The dense points of a block-small project against the true surface: the
// points binned in 0.8 m cells (mean height) and compared with dsm.tif
// averaged over the same cells. Cells count inside the truth's extent where
// at least three photos see them; open terrain is where the surface is the
// terrain (dsm.tif within 5 cm of dem.tif) for 1 m around. The chain's dense
// check and the road benchmark judge with it.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "truth/truth.h"

struct vexa_t;

namespace varelto::truth {

struct DenseCellFigures {
    size_t eligible = 0, filled = 0, outliers = 0;
    double sq = 0, sum = 0;
    std::vector<double> abs_dz;

    double completeness() const { return eligible ? double(filled) / double(eligible) : 0; }
    double rmse() const { return filled ? std::sqrt(sq / double(filled)) : 0; }
    double mean() const { return filled ? sum / double(filled) : 0; }
    double outlier_share() const { return filled ? double(outliers) / double(filled) : 1; }
    double median() const;
};

struct DensePointsFigures {
    bool read = false;  // every tile's points were read
    size_t points = 0;
    size_t weak = 0;  // points with fewer than three views
    double gsd = 0;
    DenseCellFigures open, all, open_five;
    double reach = 0;  // share of the cells inside three corrected photos, off their edges
};

// The figures of the dense points of `ctx` (its tiles imported).
DensePointsFigures judge_dense_points(const Surface &surface, vexa_t *ctx);

// The figures as the chain's dense check prints them (several lines).
std::string describe(const DensePointsFigures &f);

// The bounds the chain's dense step keeps (today's figures kept from getting
// worse).
std::vector<Bound> dense_points_bounds(const DensePointsFigures &f);

}  // namespace varelto::truth
