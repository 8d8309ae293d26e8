// Points tied by scale bars, eliminated together. A bar couples its two end
// points; block-diagonal point blocks cannot hold that coupling, and without
// it the step either overshoots the bar (each end takes the full correction)
// or, with a bound on the diagonal, resists moving both ends together, which
// stalls a block whose position or orientation only priors determine. So the
// points joined by bars form groups whose blocks (3 per point) are inverted
// as one matrix; every other point keeps its own 3 x 3 block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orientation/sparse_adjustment/work_arena.h"

namespace varelto::sba {

struct Inputs;

struct BarGroups {
    // A group larger than this is not joined further; the bar that would join
    // it stays uncoupled (bounded on the diagonal).
    static constexpr int32_t kMaxPoints = 64;

    int32_t count = 0;                // groups of two or more points
    int32_t *first = nullptr;         // count + 1 offsets into members
    int32_t *members = nullptr;       // point indexes, group by group
    size_t *dense_first = nullptr;    // count + 1 offsets into dense
    double *dense = nullptr;          // per group the inverted (3k x 3k) matrix
    int32_t *position = nullptr;      // per point: place within its group, -1 for none
    int32_t *group = nullptr;         // per point: its group, -1 for none
    uint8_t *coupled = nullptr;       // per bar: 1 when its coupling block is kept
    double *coupling = nullptr;       // per bar: the 3 x 3 block between its ends
    int32_t nbars = 0;

    // Builds the groups from the bars whose ends both take part (once per
    // adjustment). Without it no bar is coupled.
    bool init(WorkArena &arena, const Inputs &in);
    bool is_coupled(int32_t bar) const { return coupled && coupled[bar]; }
    void zero();
    // Assembles every group from the damped point blocks and the coupling
    // blocks and inverts it; then clears the members' own blocks, so that the
    // block products leave them to add_products. Call before the blocks are
    // inverted; a singular group becomes NaN.
    void invert(const Inputs &in, const double *damped_blocks);
    void clear_member_blocks(double *blocks) const;
    // y += (group inverse) x over every group's points.
    void add_products(const double *x, double *y) const;
};

}  // namespace varelto::sba
