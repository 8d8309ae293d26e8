// The table of solver entries the guarded adjustments call (see bundle_solvers.h).
#include "orientation/bundle/bundle_solvers.h"

#include <atomic>

namespace varelto::orientation {

namespace {

// Adjustments fetch their solver entries through one atomic pointer, which starts at this constant
// table and can be switched to another at run time.
const BundleSolvers kEngine = {
    .adjust = ceres_sparse_bundle_adjustment,
    .adjust_calib = ceres_sparse_bundle_adjustment_calib,
    .adjust_fix_point = ceres_sparse_bundle_adjustment_fix_point,
    .adjust_fixed = ceres_sparse_bundle_adjustment_fixed,
    .last_failure_kind = ceres_sparse_bundle_adjustment_last_failure,
};

std::atomic<const BundleSolvers *> g_current{&kEngine};

}  // namespace

const BundleSolvers &engine_bundle_solvers() { return kEngine; }

const BundleSolvers &bundle_solvers() { return *g_current.load(std::memory_order_acquire); }

void set_bundle_solvers(const BundleSolvers *solvers)
{
    // The release pairs with the acquire in bundle_solvers, so a thread that sees the new pointer
    // also sees the table's contents.
    g_current.store(solvers ? solvers : &kEngine, std::memory_order_release);
}

}  // namespace varelto::orientation
