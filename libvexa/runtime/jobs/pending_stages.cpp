// Stand-ins for the stage functions of subsystems that are not built yet (see
// pending_stages.h). Each reports on stderr that it is not available and, as a
// failing stage does, sets the context's cancel flag so that the job stops and
// the program learns that it did not complete. Delete a stand-in when its
// subsystem provides the real function.

#include "pending_stages.h"
#include "core/util/mutex_lock.h"

#include <cstdio>
#include "vexa/store.h"

namespace {

[[maybe_unused]] void unavailable(vexa_t *ctx, const char *function)
{
    std::fprintf(stderr, "STAGE_UNAVAILABLE function=%s reason=not_available\n", function);
    if (!ctx) return;
    varelto::MutexLock lock(ctx->prog.lock);
    ctx->prog.cancel = 1;
}

}  // namespace

// No stand-in is left: every stage the jobs call is built.
