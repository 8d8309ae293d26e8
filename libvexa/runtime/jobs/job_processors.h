// The project's processor setting (featcfg.ncpu) on a job thread. Inline:
// the products library's job threads use it too.
#pragma once

#include <omp.h>

#include "vexa/records.h"

namespace varelto::jobs {

// Makes the parallel regions that the calling thread starts use the
// project's processor count: featcfg.ncpu threads when it is above 0; 0
// (and any negative value) leaves OpenMP's default, every processor unless
// OMP_NUM_THREADS says otherwise. Called first on every job thread. The
// number of threads is a per-thread setting in OpenMP: a job thread sets
// its own, and its parallel regions follow it.
inline void use_project_processors(const vexa_t *ctx)
{
    if (ctx && ctx->featcfg.ncpu > 0) omp_set_num_threads(ctx->featcfg.ncpu);
}

}  // namespace varelto::jobs
