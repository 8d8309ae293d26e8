// A progress phase that ends when it goes out of scope, so that every return
// path (errors included) closes what it opened.

#pragma once

#include "vexa/records.h"

namespace varelto {

class ProgressPhase {
public:
    ProgressPhase(vexa_t *ctx, int total, const char *msg) : ctx_(ctx) { vexa_begin_prog(ctx, total, msg); }
    ~ProgressPhase() { vexa_end_prog(ctx_); }
    ProgressPhase(const ProgressPhase &) = delete;
    ProgressPhase &operator=(const ProgressPhase &) = delete;

private:
    vexa_t *ctx_;
};

}  // namespace varelto
