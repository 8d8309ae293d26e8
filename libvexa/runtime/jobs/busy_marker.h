// The context's busy marker (vexa_t::thread): non-null while a job, a
// distributed driver or a download holds the context. Every starter and
// every job goes through this one protocol:
//   claim    null -> the claim sentinel, in one atomic step, so two starters
//            never both win;
//   publish  the claim sentinel -> the job thread's handle block, unless the
//            job has already given the context back (the block is then
//            freed here);
//   release  -> null, the last act of a job on the context. A handle block
//            that publish stored is freed; any other marker (one the
//            products library's masters set and end through svr_free) is
//            cleared and left to its owner.
#pragma once

#include "vexa/records.h"

namespace varelto::jobs {

class BusyMarker {
public:
    explicit BusyMarker(vexa_t *ctx) : slot_(&ctx->thread) {}

    // True while something holds the context.
    bool held() const;
    // False, changing nothing, when the context is held already.
    bool claim();
    // Called by the starter once the detached job thread runs.
    void publish(thread_t *handle);
    // Gives the context back; also undoes a claim whose start failed.
    void release();

private:
    thread_t **slot_;
};

} // namespace varelto::jobs
