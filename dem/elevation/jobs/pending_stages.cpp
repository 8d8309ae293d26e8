// Stand-ins for the product stages of subsystems that are not built yet (see
// pending_stages.h). Each reports on stderr that it is not available and, as
// a failing stage does, sets the context's cancel flag so that the program
// learns that the job did not complete.

#include "pending_stages.h"

#include <cstdio>

#include "elevation/jobs/job_control.h"

extern "C" void vexa_gen_contour_square(vexa_t *ctx, double, dsm_t *, contour_block_t *, double, double)
{
    std::fprintf(stderr, "STAGE_UNAVAILABLE function=vexa_gen_contour_square reason=not_available\n");
    if (ctx) varelto::dem::jobs::set_cancel(ctx);
}
