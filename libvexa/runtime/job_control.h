// Shared pieces of the processing jobs: the cancel flag and job type of the
// progress record, the job-finished notice, and the job bodies.
#pragma once

#include "vexa.h"

namespace varelto::jobs {

// The cancel flag, read and set under the record lock.
bool cancelled(vexa_t *ctx);
void set_cancel(vexa_t *ctx);
// The progress record's type: the running job or the batch stage that ended last.
void set_type(vexa_t *ctx, int32_t type);

// Calls the job-finished callback with the context's progress record; an
// exception thrown by the callback is reported on stderr and swallowed.
void notice(vexa_t *ctx);
void notify(vexa_thread_cb cb, void *handler, vexa_prog_t *prog);

// Takes the busy marker in one atomic step: false when a job holds it.
// The starter then starts its thread and hands its handle to
// publish_marker (or gives the marker back with release_marker).
bool claim_marker(vexa_t *ctx);
void publish_marker(vexa_t *ctx, thread_t *handle);
// Gives the busy marker back; the last act of a job on the context.
void release_marker(vexa_t *ctx);

// The job bodies. Each runs on the job thread and neither notifies at its end
// nor releases the marker; the batch gives its stage notices itself.
void run_calibration(vexa_t *ctx);
void run_orientation(vexa_t *ctx);
void run_features(vexa_t *ctx);
void run_matching(vexa_t *ctx);
void run_adjustment(vexa_t *ctx);
// The dense stage; failure_line goes to stderr when fusion produced nothing.
void run_dense(vexa_t *ctx, const char *failure_line);
void run_tin(vexa_t *ctx);
void run_texture(vexa_t *ctx);
void run_reload(vexa_t *ctx);
// Every selected stage with its notice; ends with the type 9 and the marker
// released, but before the final notice.
void run_batch(vexa_t *ctx, const vexa_batch_param_t &stages);

// After a failed final adjustment: sets cancel and the message for the
// program, and writes the diagnostic line; nothing when cancel is set.
void adjustment_failed(vexa_t *ctx);

// Records a processing state: opens the update connection, runs the update,
// closes the connection.
void tin_flow_done(vexa_t *ctx);
void tex_flow_done(vexa_t *ctx);
void dpt_flow_done(vexa_t *ctx);

} // namespace varelto::jobs
