// Speculative pair batches: the order of results and errors, and the
// single-job batch on the calling thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pair_batch.h"
#include "runtime/tasks/task_pool.h"

namespace varelto {
namespace {

TEST(PairBatch, OneJobRunsOnTheCallingThread)
{
    TaskPool pool(2);
    SiftOrderedBatch<int> batch;
    batch.entries.emplace_back(5, SiftPairJob{});
    std::thread::id where;
    batch.run([&](SiftPairJob &job, int slot) {
        where = std::this_thread::get_id();
        job.pair.nfeat = 40 + slot;
    }, pool);
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(batch.entries[0].second.pair.nfeat, 40);
}

// Three jobs started together; the second fails. The first's result is
// taken before the error surfaces, and the third is waited for too.
TEST(PairBatch, ErrorSurfacesAtItsWaitInEntryOrder)
{
    TaskPool pool(3);
    SiftOrderedBatch<std::pair<int, int>> batch;
    for (int i = 0; i < 3; ++i) batch.entries.emplace_back(std::make_pair(i, i + 1), SiftPairJob{});
    std::atomic<int> started{0};
    std::atomic<bool> third_done{false};
    std::vector<size_t> results;
    auto runner = [&](SiftPairJob &job, int slot) {
        ++started;
        // Every job waits until all three started: none is waited for first.
        while (started < 3) std::this_thread::yield();
        if (slot == 1) throw std::runtime_error("worker 1 failed");
        if (slot == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            third_done = true;
        }
        job.pair.nfeat = 100 + slot;
    };
    try {
        batch.run(runner, pool, [&](size_t i) { results.push_back(i); });
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "worker 1 failed");
    }
    EXPECT_EQ(results, std::vector<size_t>{0});
    EXPECT_EQ(batch.entries[0].second.pair.nfeat, 100);
    EXPECT_TRUE(third_done);
}

// The real job on empty features: rejected, nothing stored.
TEST(PairBatch, JobsWithoutFeaturesAreRejected)
{
    vexa_t ctx{};
    vexa_init(&ctx);
    TaskPool pool(2);
    SiftOrderedBatch<int> batch;
    for (int i = 0; i < 2; ++i) {
        SiftPairJob job;
        job.pair.left = 1;
        job.pair.right = 2;
        job.pair.nfeat = 9;
        batch.entries.emplace_back(i, std::move(job));
    }
    batch.run(&ctx, -1, {}, pool);
    for (auto &e : batch.entries) {
        EXPECT_EQ(e.second.pair.nfeat, 0);
        EXPECT_TRUE(e.second.matches.empty());
    }
    vexa_final(&ctx);
}

}  // namespace
}  // namespace varelto
