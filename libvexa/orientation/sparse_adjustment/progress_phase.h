// The progress phase and iteration cap shared by the own adjustments.
#pragma once

#include "runtime/jobs/progress_phase.h"
#include "vexa/orientation.h"

namespace varelto::sba {

inline int iteration_cap(const sba_cfg_t &cfg) { return cfg.iter > 0 ? cfg.iter : 50; }

// The own adjustments' progress phase: "Bundle adjustment..." when asked.
inline varelto::ProgressPhase adjustment_progress(vexa_t *ctx, int progress, int total)
{
    return varelto::ProgressPhase(progress ? ctx : nullptr, total, "Bundle adjustment...");
}

// The end of an iteration: one progress step (when the phase is shown),
// then the cancel flag. True when the run was cancelled.
inline bool iteration_cancelled(vexa_t *ctx, int progress, varelto::ProgressPhase &phase)
{
    if (!ctx)
        return false;
    if (progress)
        phase.step();
    return vexa_prog_cancelled(ctx) != 0;
}

}  // namespace varelto::sba
