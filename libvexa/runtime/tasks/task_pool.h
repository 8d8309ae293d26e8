// A small pool of worker threads running tasks for futures: an exception
// thrown by a task is delivered by its future's get().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace varelto {

class TaskPool {
public:
    // threads < 1: the hardware thread count (at least 1).
    explicit TaskPool(int threads = 0);
    // Finishes the queued tasks, then joins the threads.
    ~TaskPool();
    TaskPool(const TaskPool &) = delete;
    TaskPool &operator=(const TaskPool &) = delete;

    size_t size() const { return threads_.size(); }

    template <class F>
    auto submit(F &&f) -> std::future<std::invoke_result_t<std::decay_t<F>>>
    {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        std::future<R> result = task->get_future();
        push([task] { (*task)(); });
        return result;
    }

    // The engine's shared pool, started on first use.
    static TaskPool &shared();

private:
    void push(std::function<void()> job);
    void work();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace varelto
