// The progress phase and iteration cap shared by the own adjustments.
#pragma once

#include "vexa.h"

namespace varelto::sba {

inline int iteration_cap(const sba_cfg_t &cfg) { return cfg.iter > 0 ? cfg.iter : 50; }

// Begins "Bundle adjustment..." when asked and ends it however the run is left.
class ProgressPhase {
public:
    ProgressPhase(vexa_t *ctx, int progress, int total) : ctx_(progress ? ctx : nullptr)
    {
        if (ctx_)
            vexa_begin_prog(ctx_, total, "Bundle adjustment...");
    }
    ~ProgressPhase()
    {
        if (ctx_)
            vexa_end_prog(ctx_);
    }
    ProgressPhase(const ProgressPhase &) = delete;
    ProgressPhase &operator=(const ProgressPhase &) = delete;
    void step()
    {
        if (ctx_)
            vexa_step_prog(ctx_, nullptr);
    }

private:
    vexa_t *ctx_;
};

}  // namespace varelto::sba
