// What every product job runner shares: the progress code and cancel flag
// (only under the context's progress lock), the product callback, the flow
// rows, the start of a runner on a detached thread that holds the context's
// busy marker, and the contour stage.
#pragma once

#include "dem.h"

namespace varelto::dem::jobs {

bool cancelled(vexa_t *ctx);
void set_cancel(vexa_t *ctx);
void set_code(vexa_t *ctx, int code);
// The starter's part: the job's code, the cancel flag cleared.
void begin_job(vexa_t *ctx, int code);

// The product callback with the context's progress record; an exception
// thrown by it is reported on stderr and swallowed.
void product_notice(vexa_t *ctx);

// Flow rows of the project database: a product marked finished. False when
// the update connection did not open or the row was not written.
bool mark_dsm_flow(vexa_t *ctx, int ntile);
bool mark_dem_flow(vexa_t *ctx, int ntile);
bool mark_dom_flow(vexa_t *ctx, int northo, int nmosaic);
// The rows back to "not finished", as a product is laid out anew.
void unmark_dsm_flow(vexa_t *ctx);
void unmark_dom_flow(vexa_t *ctx);

// A copy of the request from the guarded heap (its ctx set to `ctx`), or
// null when memory runs out.
prd_job_t *copy_job(vexa_t *ctx, const prd_job_t *job);
// Starts runner(copy) on a detached thread and publishes its handle in the
// busy marker, which the caller has claimed. False when the thread did not
// start (the copy and the claim stay with the caller).
bool start_runner(vexa_t *ctx, void *(*runner)(void *), prd_job_t *copy);

// The contour stage (no flow row).
void contour_stage(vexa_t *ctx, prd_job_t *job);
// The local runner of kind 3: the contour stage, the callback, the marker
// released, the copy freed.
void *contour_runner(void *arg);

}  // namespace varelto::dem::jobs
