// The task pool: results and errors through futures, every queued task run.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "task_pool.h"

namespace varelto {
namespace {

TEST(TaskPool, ResultsErrorsAndDrainOnDestruction)
{
    // Declared outside the pool's scope, so it outlives the workers that increment it.
    std::atomic<int> ran{0};
    {
        TaskPool pool(3);
        EXPECT_EQ(pool.size(), 3u);
        std::vector<std::future<int>> results;
        for (int i = 0; i < 50; ++i) results.push_back(pool.submit([i, &ran] {
            // Counted before the throw, so task 7 is included: 50 tasks here and 20 below make 70.
            ++ran;
            if (i == 7) throw std::runtime_error("task 7");
            return i * i;
        }));
        for (int i = 0; i < 50; ++i) {
            if (i == 7) {
                EXPECT_THROW(results[i].get(), std::runtime_error);
            } else {
                EXPECT_EQ(results[i].get(), i * i);
            }
        }
        // These futures are dropped without waiting, so only the pool's destructor ensures that
        // the tasks have run.
        for (int i = 0; i < 20; ++i) pool.submit([&ran] { ++ran; });
    }
    EXPECT_EQ(ran, 70);
    EXPECT_GE(TaskPool::shared().size(), 1u);
}

}  // namespace
}  // namespace varelto
