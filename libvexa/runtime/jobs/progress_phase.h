// A progress phase that ends when it goes out of scope, so that every return
// path (errors included) closes what it opened. Without a context (a caller
// that reports no progress) it does nothing.

#pragma once

#include "vexa/records.h"

namespace varelto {

class ProgressPhase {
public:
    ProgressPhase(vexa_t *ctx, int total, const char *msg) : ctx_(ctx)
    {
        if (ctx_)
            vexa_begin_prog(ctx_, total, msg);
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

}  // namespace varelto
