// Product jobs on a worker thread: one request, one detached thread that
// holds the context's busy marker, the stages in order with a flow row for
// every product that was finished, and the product callback after each
// stage of the all-stages job and at the end of every job. Folder-layout
// projects go to the distributed runners instead.
//
// A flow row marks a product finished in the project: it is written only
// when the stage succeeded, every tile was stored and the cancel flag is
// clear. A stage that fails without cancelling sets the flag, so that the
// program, which reads the flag in the callback, never takes a failure for
// a finished product.

#include "job_control.h"

#include "vexa/runtime.h"

namespace varelto::dem::jobs {
namespace {

void dsm_stage(vexa_t *ctx, prd_job_t *job)
{
    const int tiles = vexa_gen_dsm(ctx, job);
    if (tiles <= 0 && !cancelled(ctx)) set_cancel(ctx);
    if (tiles > 0 && !cancelled(ctx) && !mark_dsm_flow(ctx, job->dsm->nx * job->dsm->ny)) set_cancel(ctx);
}

void dem_stage(vexa_t *ctx, prd_job_t *job)
{
    // Refused fields leave the filter with its previous parameters.
    vexa_set_filter_param(job->filter_cell, job->filter_slope, job->filter_max_distance, job->filter_max_window);
    const int done = vexa_filter_dem(ctx, job);
    if (!done && !cancelled(ctx)) set_cancel(ctx);
    if (done && !cancelled(ctx) && !mark_dem_flow(ctx, job->dem->nx * job->dem->ny)) set_cancel(ctx);
}

void dom_stage(vexa_t *ctx, prd_job_t *job)
{
    dom_t *dom = job->dom;
    dom->cell = job->dom_cell;
    const int done = vexa_gen_dom(ctx, job->dom_source ? job->dem : job->dsm, dom, job->dom_gain);
    if (!done && !cancelled(ctx)) set_cancel(ctx);
    if (done && !cancelled(ctx) && !mark_dom_flow(ctx, dom->nsdom, dom->nx * dom->ny)) set_cancel(ctx);
}

// The end of every runner: callback (the marker still set), marker
// released, copy freed.
void end_job(vexa_t *ctx, prd_job_t *job)
{
    product_notice(ctx);
    vexa_busy_release(ctx);
    safe_free(job);
}

void *dsm_runner(void *arg)
{
    auto *job = static_cast<prd_job_t *>(arg);
    dsm_stage(job->ctx, job);
    end_job(job->ctx, job);
    return nullptr;
}

void *dem_runner(void *arg)
{
    auto *job = static_cast<prd_job_t *>(arg);
    dem_stage(job->ctx, job);
    end_job(job->ctx, job);
    return nullptr;
}

void *dom_runner(void *arg)
{
    auto *job = static_cast<prd_job_t *>(arg);
    dom_stage(job->ctx, job);
    end_job(job->ctx, job);
    return nullptr;
}

// The selected stages in order, each with its callback; a set cancel flag
// skips the rest. Ends with code 4.
void *all_runner(void *arg)
{
    auto *job = static_cast<prd_job_t *>(arg);
    vexa_t *ctx = job->ctx;
    struct Stage {
        int selected;
        int code;
        void (*run)(vexa_t *, prd_job_t *);
    };
    const Stage stages[] = {{job->do_dsm, 0, dsm_stage},
                            {job->do_dem, 1, dem_stage},
                            {job->do_dom, 2, dom_stage},
                            {job->do_contour, 3, contour_stage}};
    for (const Stage &s : stages) {
        if (cancelled(ctx)) break;
        if (!s.selected) continue;
        s.run(ctx, job);
        set_code(ctx, s.code);
        product_notice(ctx);
    }
    set_code(ctx, 4);
    end_job(ctx, job);
    return nullptr;
}

using Runner = void *(*)(void *);

Runner runner_of(int kind)
{
    switch (kind) {
    case 0: return dsm_runner;
    case 1: return dem_runner;
    case 2: return dom_runner;
    case 3: return contour_runner;
    default: return all_runner;
    }
}

}  // namespace
}  // namespace varelto::dem::jobs

using namespace varelto::dem;

extern "C" {

int vexa_start_prd_thread(vexa_t *ctx, const prd_job_t *job, const char *host)
{
    if (!ctx || !job || vexa_thread_finish(ctx)) return 0;
    if (static_cast<unsigned>(job->kind) > 4) return 0;
    if (ctx->edition == 2) return vexa_start_prd_svrthread(ctx, job, host);
    // Claimed before the thread exists, so that a job that ends at once
    // never leaves the marker set and no second starter can slip in.
    if (!vexa_busy_claim(ctx)) return 0;
    jobs::begin_job(ctx, job->kind);
    prd_job_t *copy = jobs::copy_job(ctx, job);
    if (!copy || !jobs::start_runner(ctx, jobs::runner_of(job->kind), copy)) {
        safe_free(copy);
        vexa_busy_release(ctx);
        return 0;
    }
    return 1;
}

void vexa_set_prd_thread_cb(vexa_t *ctx, vexa_thread_cb cb)
{
    if (ctx) ctx->prd_thread_cb = cb;
}

void vexa_set_prd_thread_handler(vexa_t *ctx, void *handler)
{
    if (ctx) ctx->prd_thread_handler = handler;
}

}  // extern "C"
