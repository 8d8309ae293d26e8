// Stand-ins for product stages whose subsystem is not built yet. Each reports
// on stderr that it is not available and, as a failing stage does, sets the
// context's cancel flag so that the job stops and the program learns that it
// did not complete. Delete a stand-in when its subsystem provides the real
// function.

#include "pending_products.h"

#include <cstdio>

#include "core/util/mutex_lock.h"

namespace varelto::dem {

void stage_unavailable(vexa_t *ctx, const char *function)
{
    std::fprintf(stderr, "STAGE_UNAVAILABLE function=%s reason=not_available\n", function);
    if (!ctx) return;
    varelto::MutexLock lock(ctx->prog.lock);
    ctx->prog.cancel = 1;
}

}  // namespace varelto::dem

extern "C" {

int csf_filter_dsm(int, const double *, const double *, const double *, int *, float, bool)
{
    // No context reaches this entry: the caller sets the cancel flag.
    varelto::dem::stage_unavailable(nullptr, "csf_filter_dsm");
    return 0;
}

}  // extern "C"
