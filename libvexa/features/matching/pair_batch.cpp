/*
 * Runs pair matches singly or as pool tasks, and hands results and the first error back in index
 * order, whatever order the tasks finish in.
 */
#include "pair_batch.h"

#include <opencv2/features2d.hpp>

#include <exception>
#include <future>

#include "runtime/tasks/task_pool.h"

namespace varelto {

void sift_run_pair_job(vexa_t *ctx, int device, SiftPairJob &job, SiftMatchWorker *worker)
{
    cv::Ptr<cv::BFMatcher> matcher = cv::BFMatcher::create(cv::NORM_L2, false);
    sift_match_pair(ctx, &job.pair, -1, matcher.get(), device, job.matches, &job.features, worker);
}

void sift_run_ordered(size_t n, const std::function<void(size_t)> &job, TaskPool &pool,
                      const std::function<void(size_t)> &on_result)
{
    if (n == 0) return;
    if (n == 1) {
        job(0);
        if (on_result) on_result(0);
        return;
    }
    std::vector<std::future<void>> tasks;
    tasks.reserve(n);
    // The tasks hold job by reference, so each one must be waited for before this function
    // returns.
    for (size_t i = 0; i < n; ++i) tasks.push_back(pool.submit([&job, i] { job(i); }));
    std::exception_ptr failure;
    for (size_t i = 0; i < n; ++i) {
        try {
            tasks[i].get();
            if (!failure && on_result) on_result(i);
        } catch (...) {
            // Only the first failure is kept; later jobs are still waited for, but their results
            // are not reported.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace varelto
