// Starting processing jobs: the busy marker of the context, the detached job
// thread, and the end of a job (notice and marker in the right order).

#include "busy_marker.h"
#include "job_control.h"
#include "job_processors.h"
#include "job_stages.h"
#include "core/store/save_generation.h"
#include "core/util/mutex_lock.h"

#include <cstdio>
#include <cstdlib>
#include "vexa/runtime.h"

namespace varelto::jobs {

namespace {

struct JobStart {
    vexa_t *ctx;
    int32_t code;
    vexa_batch_param_t stages; // the batch's own copy of its stage flags
};

bool busy(vexa_t *ctx) { return BusyMarker(ctx).held(); }

// A job that writes the store: one save, ended before the program is told.
void run_job(vexa_t *ctx, int32_t code)
{
    SaveScope save_scope(ctx);
    switch (code) {
    case VEXA_JOB_CALIBRATION: run_calibration(ctx); break;
    case VEXA_JOB_ORIENTATION: run_orientation(ctx); break;
    case VEXA_JOB_FEATURES: run_features(ctx); break;
    case VEXA_JOB_MATCHING: run_matching(ctx); break;
    case VEXA_JOB_ADJUSTMENT: run_adjustment(ctx); break;
    case VEXA_JOB_DENSE: run_dense(ctx, "Dense fusion failed; stopping before LOD generation.\n"); break;
    case VEXA_JOB_TIN: run_tin(ctx); break;
    case VEXA_JOB_TEXTURE: run_texture(ctx); break;
    default: break;
    }
}

void *job_main(void *arg)
{
    JobStart job = *static_cast<JobStart *>(arg);
    std::free(arg);
    vexa_t *ctx = job.ctx;
    use_project_processors(ctx);
    // Read now: the final notices of the batch and the reload come after the
    // context has been given back.
    const vexa_thread_cb cb = ctx->thread_cb;
    void *const handler = ctx->thread_handler;
    switch (job.code) {
    case VEXA_JOB_BATCH:
        run_batch(ctx, job.stages); // releases the marker before its final notice
        notify(cb, handler, &ctx->prog);
        return nullptr;
    case VEXA_JOB_RELOAD:
        run_reload(ctx);
        // The program finds the context idle when it is told.
        BusyMarker(ctx).release();
        notify(cb, handler, &ctx->prog);
        return nullptr;
    default: run_job(ctx, job.code); break;
    }
    notice(ctx);
    BusyMarker(ctx).release();
    return nullptr;
}

} // namespace

bool cancelled(vexa_t *ctx)
{
    varelto::MutexLock lock(ctx->prog.lock);
    return ctx->prog.cancel != 0;
}

void set_cancel(vexa_t *ctx)
{
    varelto::MutexLock lock(ctx->prog.lock);
    ctx->prog.cancel = 1;
}

void set_type(vexa_t *ctx, int32_t type)
{
    varelto::MutexLock lock(ctx->prog.lock);
    ctx->prog.type = type;
}

void notify(vexa_thread_cb cb, void *handler, vexa_prog_t *prog)
{
    if (!cb) return;
    try {
        cb(prog, handler);
    } catch (...) {
        // A callback must not take the job thread down with it.
        std::fputs("SFM_PROGRESS_WARNING reason=notification_exception\n", stderr);
    }
}

void notice(vexa_t *ctx) { notify(ctx->thread_cb, ctx->thread_handler, &ctx->prog); }

} // namespace varelto::jobs

using namespace varelto;
using namespace varelto::jobs;

extern "C" {

int32_t vexa_start_thread(vexa_t *ctx, int32_t code, const vexa_batch_param_t *params, const char *host)
{
    if (!ctx || static_cast<uint32_t>(code) > VEXA_JOB_RELOAD || busy(ctx)) return 0;
    if (code == VEXA_JOB_BATCH && !params) return 0;
    if (ctx->edition == 2) {
        switch (code) {
        case VEXA_JOB_FEATURES:
        case VEXA_JOB_MATCHING:
        case VEXA_JOB_DENSE:
        case VEXA_JOB_TIN:
        case VEXA_JOB_TEXTURE:
        case VEXA_JOB_BATCH: return job_stages().start_svrthread(ctx, code, params, host);
        default: break;
        }
    }

    BusyMarker marker(ctx);
    if (!marker.claim()) return 0;
    {
        varelto::MutexLock lock(ctx->prog.lock);
        ctx->prog.type = code;
        ctx->prog.cancel = 0;
    }
    auto *job = static_cast<JobStart *>(std::calloc(1, sizeof(JobStart)));
    if (code == VEXA_JOB_NONE || !job) {
        std::free(job);
        marker.release();
        return 0;
    }
    job->ctx = ctx;
    job->code = code;
    if (code == VEXA_JOB_BATCH) job->stages = *params;

    thread_attr_t attr;
    thread_attr_init(&attr);
    thread_attr_setdetached(&attr, 1);
    thread_t *handle = nullptr;
    if (thread_create(&handle, &attr, job_main, job) != VEXA_THREAD_OK) {
        std::free(job);
        marker.release();
        return 0;
    }
    marker.publish(handle);
    return 1;
}

void vexa_set_thread_cb(vexa_t *ctx, vexa_thread_cb cb)
{
    if (ctx) ctx->thread_cb = cb;
}

void vexa_set_thread_handler(vexa_t *ctx, void *handler)
{
    if (ctx) ctx->thread_handler = handler;
}

void vexa_stop_thread(vexa_t *ctx)
{
    if (!ctx) return;
    varelto::MutexLock lock(ctx->prog.lock);
    if (busy(ctx)) ctx->prog.cancel = 1;
}

int32_t vexa_thread_finish(vexa_t *ctx)
{
    return ctx && busy(ctx) ? 1 : 0;
}

} // extern "C"
