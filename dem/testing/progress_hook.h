// The engine's progress callbacks for one test: what to do as a phase
// begins and at every step (with the context, its message already set), and
// every message shown at a step; no callbacks again when the hook goes.
#pragma once

#include <functional>
#include <string>

#include "dem.h"

namespace varelto::dem::test {

struct ProgressHook {
    std::function<void(vexa_t *)> on_begin, on_step;
    std::string shown;  // the message of every step, one a line

    ProgressHook()
    {
        vexa_set_prog_cb(&begin, &step, nullptr);
        vexa_set_prog_handler(this);
    }
    ~ProgressHook()
    {
        vexa_set_prog_cb(nullptr, nullptr, nullptr);
        vexa_set_prog_handler(nullptr);
    }
    ProgressHook(const ProgressHook &) = delete;
    ProgressHook &operator=(const ProgressHook &) = delete;

    // Whether the current phase's message starts with `name`.
    static bool in_phase(const vexa_t *ctx, const char *name)
    {
        return std::string(ctx->prog.msg).rfind(name, 0) == 0;
    }

private:
    static int begin(vexa_t *ctx, void *handler)
    {
        auto *h = static_cast<ProgressHook *>(handler);
        if (h->on_begin) h->on_begin(ctx);
        return 1;
    }
    static int step(vexa_t *ctx, void *handler)
    {
        auto *h = static_cast<ProgressHook *>(handler);
        h->shown += std::string(ctx->prog.msg) + "\n";
        if (h->on_step) h->on_step(ctx);
        return 1;
    }
};

}  // namespace varelto::dem::test
