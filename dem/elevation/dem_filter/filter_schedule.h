// The window schedule of the progressive morphological filter, from the
// process's filter parameters: level k opens with a square of half size
// 2^k cells and keeps what stands less than thresholds[k] above the opening.
#pragma once

#include <vector>

namespace varelto::dem {

struct FilterSchedule {
    double cell = 0;               // filter cell size
    std::vector<int> half;         // half window per level
    std::vector<double> thresholds;  // height threshold per level
    int levels() const { return static_cast<int>(half.size()); }
};

FilterSchedule filter_schedule();

// Square erosion (take_max false) or dilation of half size h of a rows x
// cols grid whose no-data is DEM_NO_DATA; cells whose square holds no value
// keep what `result` held. tmp and tmp2 are scratch grids of the same size.
void morph_square(const std::vector<float> &in, std::vector<float> &result, std::vector<float> &tmp,
                  std::vector<float> &tmp2, int rows, int cols, int h, bool take_max);

}  // namespace varelto::dem
