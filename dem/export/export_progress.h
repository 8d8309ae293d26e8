// The context's progress around one export on the caller's thread: begun
// with the export's message, stepped, ended on every way out. A cancel
// counts only when it is asked for during the export: a flag left set by an
// earlier job does not stop it.
#pragma once

#include <cstdint>

#include "dem.h"

namespace varelto::dem {

class ExportProgress {
public:
    ExportProgress(vexa_t *ctx, int64_t steps, const char *msg) : ctx_(ctx), stale_(vexa_prog_cancelled(ctx) != 0)
    {
        vexa_begin_prog(ctx, int32_t(steps > INT32_MAX ? INT32_MAX : steps), msg);
    }
    ~ExportProgress() { vexa_end_prog(ctx_); }
    ExportProgress(const ExportProgress &) = delete;
    ExportProgress &operator=(const ExportProgress &) = delete;

    // One step (with a new message when one is given); false once the
    // caller has asked to stop.
    bool step(const char *msg = nullptr)
    {
        vexa_step_prog(ctx_, msg);
        return stale_ || !vexa_prog_cancelled(ctx_);
    }

private:
    vexa_t *ctx_;
    bool stale_;
};

}  // namespace varelto::dem
