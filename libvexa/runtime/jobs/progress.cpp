// Progress and cancellation: each context's progress record, the process-wide
// callback registry and the notification lock. Only the first thread of an
// OpenMP team notifies; every thread's step is counted.

#include "core/util/text_encoding.h"
#include "vexa/records.h"
#include "busy_marker.h"
#include "core/util/mutex_lock.h"

#include <omp.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Set once by the program at start-up, read without the record lock.
std::atomic<vexa_prog_cb> g_begin_cb{nullptr};
std::atomic<vexa_prog_cb> g_step_cb{nullptr};
std::atomic<vexa_prog_cb> g_end_cb{nullptr};
std::atomic<void *> g_handler{nullptr};

// One callback runs at a time in the whole process. Recursive, so that a
// callback that reports progress itself does not deadlock its thread.
std::recursive_mutex &notification_lock()
{
    static std::recursive_mutex *lock = new std::recursive_mutex;
    return *lock;
}


// Copies a message into the record; a message longer than the record holds is
// cut before the last whole UTF-8 character that fits.
void copy_message(vexa_prog_t &prog, const char *msg)
{
    varelto::copy_utf8_cut(prog.msg, sizeof prog.msg, msg);
}

void notify(const std::atomic<vexa_prog_cb> &slot, vexa_t *ctx)
{
    vexa_prog_cb cb = slot.load(std::memory_order_acquire);
    if (!cb || omp_get_thread_num() != 0) return;
    std::lock_guard<std::recursive_mutex> guard(notification_lock());
    vexa_invoke_progress_callback(cb, ctx, g_handler.load(std::memory_order_acquire));
}

bool phase_active(vexa_t *ctx)
{
    varelto::MutexLock lock(ctx->prog.lock);
    return ctx->prog.total >= 1;
}

}  // namespace

extern "C" {

void vexa_init_prog(vexa_t *ctx)
{
    if (!ctx) return;
    vexa_prog_t &p = ctx->prog;
    p.type = 0;
    p.total = 0;
    p.step = 0;
    p.cancel = 0;
    std::memset(p.msg, 0, sizeof p.msg);
    mutex_init(&p.lock, nullptr);
}

void vexa_set_prog_cb(vexa_prog_cb begin, vexa_prog_cb step, vexa_prog_cb end)
{
    g_begin_cb.store(begin, std::memory_order_release);
    g_step_cb.store(step, std::memory_order_release);
    g_end_cb.store(end, std::memory_order_release);
}

void vexa_set_prog_handler(void *handler)
{
    g_handler.store(handler, std::memory_order_release);
}

int32_t vexa_invoke_progress_callback(vexa_prog_cb cb, vexa_t *ctx, void *handler)
{
    if (!cb) return 0;
    try {
        return cb(ctx, handler);
    } catch (...) {
        std::fputs("SFM_PROGRESS_WARNING reason=notification_exception\n", stderr);
        std::fflush(stderr);
        return 0;
    }
}

void vexa_begin_prog(vexa_t *ctx, int32_t total, const char *msg)
{
    if (!ctx || total < 1) return;
    {
        varelto::MutexLock lock(ctx->prog.lock);
        ctx->prog.total = total;
        ctx->prog.step = 0;
        if (msg) copy_message(ctx->prog, msg);
    }
    notify(g_begin_cb, ctx);
}

void vexa_step_prog(vexa_t *ctx, const char *msg)
{
    if (!ctx) return;
    {
        varelto::MutexLock lock(ctx->prog.lock);
        if (ctx->prog.total < 1) return;
        ++ctx->prog.step;
        if (msg) copy_message(ctx->prog, msg);
    }
    notify(g_step_cb, ctx);
}

void vexa_update_prog(vexa_t *ctx, int32_t value, const char *msg)
{
    if (!ctx) return;
    {
        varelto::MutexLock lock(ctx->prog.lock);
        if (ctx->prog.total < 1) return;
        ctx->prog.step = value;
        if (msg) copy_message(ctx->prog, msg);
    }
    notify(g_step_cb, ctx);
}

void vexa_end_prog(vexa_t *ctx)
{
    if (!ctx || !phase_active(ctx)) return;
    // The end callback still sees total, step and the message.
    notify(g_end_cb, ctx);
    varelto::MutexLock lock(ctx->prog.lock);
    ctx->prog.total = 0;
    ctx->prog.step = 0;
    std::memset(ctx->prog.msg, 0, sizeof ctx->prog.msg);
}

void vexa_get_prog(vexa_t *ctx, vexa_prog_t *out)
{
    if (!ctx || !out) return;
    varelto::MutexLock lock(ctx->prog.lock);
    out->type = ctx->prog.type;
    out->total = ctx->prog.total;
    out->step = ctx->prog.step;
    out->cancel = ctx->prog.cancel;
    const size_t n = strnlen(ctx->prog.msg, sizeof ctx->prog.msg - 1);
    std::memcpy(out->msg, ctx->prog.msg, n);
    out->msg[n] = '\0';
}

void vexa_cancel_prog(vexa_t *ctx)
{
    if (!ctx) return;
    varelto::MutexLock lock(ctx->prog.lock);
    if (varelto::jobs::BusyMarker(ctx).held()) ctx->prog.cancel = 1;
}

int32_t vexa_prog_cancelled(vexa_t *ctx)
{
    if (!ctx) return 0;
    varelto::MutexLock lock(ctx->prog.lock);
    return ctx->prog.cancel;
}

}  // extern "C"
