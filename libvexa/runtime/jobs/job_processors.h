// The project's processor setting (featcfg.ncpu) on a job thread. Inline:
// the products library's job threads use it too.
#pragma once

#include <omp.h>

#include <algorithm>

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

// The threads a stage's own workers use outside OpenMP's teams (a pool of
// its own, a solver's thread option): as many as the calling thread's
// parallel regions get, so that on a job thread they follow the project's
// processor count too.
inline int stage_threads() { return std::max(1, omp_get_max_threads()); }

}  // namespace varelto::jobs
