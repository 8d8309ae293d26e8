// The hand-out of the pairwise stages: a team of threads that take one item
// at a time, and the one lock under which they advance the progress.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace varelto::orientation {

// min(count, requested or the parallel runtime's maximum), at least 1.
inline int team_size(int count, int requested)
{
    const int limit = requested > 0 ? requested : omp_get_max_threads();
    return std::max(1, std::min(count, limit));
}

// Runs body(thread, index) for every index below count on `threads` threads
// (the caller is thread 0); each idle thread takes the next index. Each
// thread calls finish(thread) once when nothing is left for it.
template <class Body, class Finish>
void for_each_dynamic(int count, int threads, const Body &body, const Finish &finish)
{
    std::atomic<int> next{0};
    auto run = [&](int thread) {
        for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;)
            body(thread, i);
        finish(thread);
    };
    std::vector<std::thread> team;
    for (int t = 1; t < threads; ++t)
        team.emplace_back(run, t);
    run(0);
    for (auto &member : team)
        member.join();
}

template <class Body>
void for_each_dynamic(int count, int threads, const Body &body)
{
    for_each_dynamic(count, threads, body, [](int) {});
}

// Both pairwise stages step the progress under this lock.
inline std::mutex &pairwise_progress_lock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace varelto::orientation
