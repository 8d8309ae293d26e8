/*
 * Runs queued jobs on a fixed set of threads, taking the oldest first. push() adds a job under the
 * lock and wakes one worker; work() removes it under the same lock but runs it unlocked, so jobs
 * can overlap. The destructor sets the stop flag, wakes all workers and joins them.
 */
#include "task_pool.h"

#include <algorithm>

namespace varelto {

TaskPool::TaskPool(int threads)
{
    const int n = threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    threads_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto &t : threads_) t.join();
}

void TaskPool::push(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void TaskPool::work()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            // An empty queue here means stopping, so jobs still queued at shutdown run before the
            // workers leave.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();  // a packaged task keeps its exception for the future
    }
}

TaskPool &TaskPool::shared()
{
    static TaskPool pool;
    return pool;
}

}  // namespace varelto
