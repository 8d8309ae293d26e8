// Several pairs matched at once, one task per match worker: every task of a
// batch is started before the first is waited for, and results are taken in
// entry order.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "pair_matching.h"

namespace varelto {

class TaskPool;

// One pair of a batch: a copy of its record, its features and its matches.
struct SiftPairJob {
    pair_t pair{};
    SiftPairFeatures features;
    std::vector<mpt_t> matches;
};

// Matches the job's pair with its own brute-force matcher, worker slot
// `slot`, pair index -1 (nothing is stored).
void sift_run_pair_job(vexa_t *ctx, int device, SiftPairJob &job, SiftMatchWorker *worker);

// Entries (tag, job); entry i uses worker slot i.
template <class Tag>
struct SiftOrderedBatch {
    std::vector<std::pair<Tag, SiftPairJob>> entries;

    using Runner = std::function<void(SiftPairJob &job, int slot)>;
    // Runs every job: one entry on the calling thread, several as tasks of
    // the pool. An exception of a job is raised when that job is waited for
    // (the later jobs are still waited for first, so none outlives the call).
    // on_result(i) is called after job i was waited for successfully.
    void run(const Runner &runner, TaskPool &pool, const std::function<void(size_t)> &on_result = {});
    // Runs sift_run_pair_job with worker slot i of `workers` (may be empty).
    void run(vexa_t *ctx, int device, const std::vector<SiftMatchWorker *> &workers, TaskPool &pool);
    void clear() { entries.clear(); }
};

// Runs n jobs as above; the shared implementation of both batch kinds.
void sift_run_ordered(size_t n, const std::function<void(size_t)> &job, TaskPool &pool,
                      const std::function<void(size_t)> &on_result);

template <class Tag>
void SiftOrderedBatch<Tag>::run(const Runner &runner, TaskPool &pool, const std::function<void(size_t)> &on_result)
{
    sift_run_ordered(
        entries.size(), [&](size_t i) { runner(entries[i].second, static_cast<int>(i)); }, pool, on_result);
}

template <class Tag>
void SiftOrderedBatch<Tag>::run(vexa_t *ctx, int device, const std::vector<SiftMatchWorker *> &workers,
                                TaskPool &pool)
{
    run([&](SiftPairJob &job,
            int slot) { sift_run_pair_job(ctx, device, job, static_cast<size_t>(slot) < workers.size() ? workers[slot] : nullptr); },
        pool);
}

}  // namespace varelto
