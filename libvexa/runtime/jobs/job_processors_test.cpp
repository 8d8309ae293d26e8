// The project's processor count on a job thread reaches the stages that run
// workers of their own beside OpenMP's teams.
#include "job_processors.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "features/hashing/cascade_hash.h"

namespace {

TEST(JobProcessors, StagesWithWorkersOfTheirOwnFollowTheProjectsCount)
{
    // A fresh thread's default: every processor (or what OMP_NUM_THREADS says).
    int fresh = 0;
    std::thread([&] { fresh = omp_get_max_threads(); }).join();
    for (const int ncpu : {3, 1, 0, -2}) {
        SCOPED_TRACE(ncpu);
        const int expected = ncpu > 0 ? ncpu : fresh;
        int stage = 0;
        unsigned hashing = 0, small_hashing = 0;
        std::thread([&] {
            varelto::test::Context ctx;
            ctx->featcfg.ncpu = ncpu;
            varelto::jobs::use_project_processors(ctx.get());
            stage = varelto::jobs::stage_threads();
            hashing = varelto::cascade_hash_workers(1 << 20);
            small_hashing = varelto::cascade_hash_workers(100);  // one worker per 64 descriptors
        }).join();
        EXPECT_EQ(stage, expected);
        EXPECT_EQ(hashing, unsigned(expected));
        EXPECT_EQ(small_hashing, unsigned(std::min(expected, 2)));
    }
}

}  // namespace
