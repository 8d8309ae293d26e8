// Guided matching along epipolar lines: the steps behind
// vexa_guided_sift_match, open to the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "vexa/features.h"

namespace varelto {

// Cells of 2 radius pixels over the second image, shifted by (ox, oy); every
// cell lists the positions of the features that fall into it.
class GuidedGrid {
public:
    GuidedGrid(int32_t width, int32_t height, int32_t radius, int32_t ox, int32_t oy);

    // Lists every feature in its cell; features outside the grid (or with
    // positions that are not finite) go nowhere. Call once.
    void fill(int32_t n, const fpt_t *features);

    // The cell of (x, y); false when it lies outside the grid.
    bool cell_of(double x, double y, int32_t &cx, int32_t &cy) const;
    // Squared distance from (x, y) to the lower corner of its cell, 1e6
    // outside the grid.
    double corner_distance2(double x, double y) const;

    const int32_t *cell_begin(int32_t cx, int32_t cy) const { return &items_[start_[index(cx, cy)]]; }
    const int32_t *cell_end(int32_t cx, int32_t cy) const { return &items_[0] + start_[index(cx, cy) + 1]; }

private:
    size_t index(int32_t cx, int32_t cy) const { return static_cast<size_t>(cy) * nx_ + cx; }

    int32_t size_, nx_, ny_, ox_, oy_;
    std::vector<int32_t> start_;  // nx ny + 1 offsets into items_
    std::vector<int32_t> items_;
};

// The four grids of guided matching (cells of 16 pixels shifted by 0 or 8).
GuidedGrid guided_match_grid_new(int32_t width, int32_t height, int32_t radius, int32_t ox, int32_t oy);

// One key per first-image feature: the rounded end points of its epipolar
// segment (where the line crosses the second image's border, strictly inside
// the edges) packed as x0, y0, x1, y1 from the most significant 16 bits
// down; 0 when the line gives no segment.
std::vector<uint64_t> guided_match_epipolar_segments(int32_t n1, const fpt_t *first, int32_t width, int32_t height,
                                                     const double F[9]);

// Features whose segments start closer than 8 pixels to the start of a
// group's first (smallest-key) segment share that segment's search.
struct GuidedGroup {
    int32_t x0, y0, x1, y1;
    std::vector<int32_t> features;  // first-image positions
};
std::vector<GuidedGroup> guided_segment_groups(const std::vector<uint64_t> &keys);

// The distinct second-image features of the cells along the group's segment:
// every 8 pixels the cell (of the four grids) whose lower corner is nearest;
// a cell whose new features would not all fit into `capacity` is skipped.
// `seen` holds one stamp per second-image feature; stamp is new per call.
void guided_candidates(const GuidedGrid *grids, const GuidedGroup &group, int32_t capacity,
                       std::vector<int32_t> &seen, int32_t stamp, std::vector<int32_t> &out);

// How far a partner may lie from its feature's epipolar line: 0.002 times
// the larger side of the second image.
double guided_line_tolerance(int32_t width, int32_t height);

// Every group's candidate search, in parallel: a feature is matched to its
// nearest candidate when d2 / d1 > ratio and that candidate lies within the
// tolerance of the feature's own epipolar line. The new records, sorted by
// first-image position.
std::vector<idx_match_t> guided_match_groups(const std::vector<GuidedGroup> &groups, const fpt_t *first,
                                             int32_t n2, const fpt_t *second, int32_t width, int32_t height,
                                             const double F[9], double ratio);

}  // namespace varelto
