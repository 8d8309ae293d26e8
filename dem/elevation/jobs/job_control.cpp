/*
 * Carries a product job from its request to its runner's thread. A starter holding the busy marker
 * calls begin_job, copy_job and start_runner in that order; start_runner passes the copy to
 * runner_main, and the runner frees it at its end. Writes to the code and cancel flag take the
 * progress lock, while the product callback runs without it. Flow rows go through mark, which
 * brackets each write with the update pair.
 */
#include "job_control.h"

#include <cstdio>
#include <exception>
#include <new>

#include "core/util/mutex_lock.h"
#include "dem.h"
#include "runtime/jobs/job_processors.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace varelto::dem::jobs {

bool cancelled(vexa_t *ctx) { return vexa_prog_cancelled(ctx) != 0; }

void set_cancel(vexa_t *ctx)
{
    MutexLock lock(ctx->prog.lock);
    ctx->prog.cancel = 1;
}

void set_code(vexa_t *ctx, int code)
{
    MutexLock lock(ctx->prog.lock);
    ctx->prog.type = code;
}

void begin_job(vexa_t *ctx, int code)
{
    MutexLock lock(ctx->prog.lock);
    ctx->prog.type = code;
    ctx->prog.cancel = 0;
}

void product_notice(vexa_t *ctx)
{
    const vexa_thread_cb cb = ctx->prd_thread_cb;
    if (!cb) return;
    // An exception leaving a runner's thread function would end the process, so none may pass this
    // point.
    try {
        cb(&ctx->prog, ctx->prd_thread_handler);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "product job: the callback threw: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "product job: the callback threw\n");
    }
}

namespace {

template <class Update>
bool mark(vexa_t *ctx, Update &&update)
{
    if (!vexa_begin_update_pair(ctx)) return false;
    // The result is kept first because the pair must be closed whether or not the row was written.
    const bool ok = update() != 0;
    vexa_end_update_pair(ctx);
    return ok;
}

}  // namespace

bool mark_dsm_flow(vexa_t *ctx, int ntile)
{
    return mark(ctx, [&] { return vexa_update_dsm_flow(ctx, ntile, 1); });
}

bool mark_dem_flow(vexa_t *ctx, int ntile)
{
    return mark(ctx, [&] { return vexa_update_dem_flow(ctx, ntile, 1); });
}

bool mark_dom_flow(vexa_t *ctx, int northo, int nmosaic)
{
    return mark(ctx, [&] { return vexa_update_dom_flow(ctx, northo, nmosaic, 1); });
}

void unmark_dsm_flow(vexa_t *ctx)
{
    mark(ctx, [&] { return vexa_update_dsm_flow(ctx, 0, 0); });
}

void unmark_dom_flow(vexa_t *ctx)
{
    mark(ctx, [&] { return vexa_update_dom_flow(ctx, 0, 0, 0); });
}

// The copy is shallow: dsm, dem, dom and contour still point at the caller's objects, which must
// outlive the job.
prd_job_t *copy_job(vexa_t *ctx, const prd_job_t *job)
{
    auto *copy = static_cast<prd_job_t *>(safe_malloc(sizeof(prd_job_t)));
    if (!copy) return nullptr;
    *copy = *job;
    copy->ctx = ctx;
    return copy;
}

namespace {

struct RunnerStart {
    void *(*runner)(void *);
    prd_job_t *copy;
};

// The runner on its thread, with the project's processor setting.
void *runner_main(void *arg)
{
    // Taken by value so that the heap block can go before the runner starts.
    const RunnerStart start = *static_cast<RunnerStart *>(arg);
    delete static_cast<RunnerStart *>(arg);
    varelto::jobs::use_project_processors(start.copy->ctx);
    return start.runner(start.copy);
}

}  // namespace

bool start_runner(vexa_t *ctx, void *(*runner)(void *), prd_job_t *copy)
{
    auto *start = new (std::nothrow) RunnerStart{runner, copy};
    if (!start) return false;
    thread_attr_t attr;
    thread_attr_init(&attr);
    thread_attr_setdetached(&attr, 1);
    thread_t *handle = nullptr;
    if (thread_create(&handle, &attr, runner_main, start) != VEXA_THREAD_OK) {
        // No thread took the block over, so it is freed here; otherwise runner_main deletes it.
        delete start;
        return false;
    }
    // The runner may already have finished and freed the copy, so nothing from here on may touch
    // it.
    vexa_busy_publish(ctx, handle);
    return true;
}

void contour_stage(vexa_t *ctx, prd_job_t *job)
{
    vexa_gen_contour_square(ctx, job->interval, job->contour_source ? job->dem : job->dsm, job->contour,
                            job->merge_threshold, job->simp_threshold);
}

void *contour_runner(void *arg)
{
    auto *job = static_cast<prd_job_t *>(arg);
    vexa_t *ctx = job->ctx;
    contour_stage(ctx, job);
    product_notice(ctx);
    vexa_busy_release(ctx);
    safe_free(job);
    return nullptr;
}

}  // namespace varelto::dem::jobs
