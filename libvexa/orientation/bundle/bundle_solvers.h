// The solver-based bundle adjustment entries and their failure query, as one
// table of function pointers. The guarded adjustments (in-loop and network)
// call the solver only through this table, which normally holds the engine's
// own entries; tests install a table of scripted fakes to make an entry fail
// for memory or otherwise, or return a chosen result.
#pragma once

#include "vexa/orientation.h"

namespace varelto::orientation {

struct BundleSolvers {
    decltype(&ceres_sparse_bundle_adjustment) adjust;
    decltype(&ceres_sparse_bundle_adjustment_calib) adjust_calib;
    decltype(&ceres_sparse_bundle_adjustment_fix_point) adjust_fix_point;
    decltype(&ceres_sparse_bundle_adjustment_fixed) adjust_fixed;
    // The calling thread's failure of its last entry call: 0 none, 1 out of
    // memory, 2 another failure.
    int (*last_failure_kind)();
};

// The engine's own entries.
const BundleSolvers &engine_bundle_solvers();
// The table the adjustments call through.
const BundleSolvers &bundle_solvers();
// Installs a table (the caller keeps it alive while adjustments may run);
// nullptr restores the engine's own. Only while no adjustment runs.
void set_bundle_solvers(const BundleSolvers *solvers);

}  // namespace varelto::orientation
