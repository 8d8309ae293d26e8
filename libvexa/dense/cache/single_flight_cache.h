// A byte-budgeted cache of shared read-only values that many worker threads
// fill at once: one mutex and one condition variable guard the entries, the
// set of keys being loaded and the counters; a load runs outside the mutex,
// and a key that several threads want at once is loaded by the first of them
// while the others wait for its result (single flight). Every hit and every
// insertion advances a use clock; eviction removes the entry with the oldest
// use.
//
// Two admission rules:
//  - FitWithinBudget: a value larger than the whole budget is returned but not
//    kept; otherwise the oldest entries are evicted (whether a user still
//    holds them or not) until the value fits.
//  - EvictUnheldOnly: only entries that no user holds are evicted; when none
//    is left the value is kept anyway and the budget is exceeded.
// A failed load (null) is never remembered: the next call loads again, and
// waiting threads retry the load themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace varelto::mvs {

enum class CacheAdmission { FitWithinBudget, EvictUnheldOnly };

struct CacheStats {
    uint64_t hits = 0, misses = 0, evictions = 0;
    uint64_t resident = 0, budget = 0;
    size_t entries = 0;
};

template <class Key, class Value>
class SingleFlightCache {
public:
    using Ptr = std::shared_ptr<const Value>;

    SingleFlightCache(uint64_t budget, CacheAdmission admission) : budget_(budget), admission_(admission) {}
    SingleFlightCache(const SingleFlightCache &) = delete;
    SingleFlightCache &operator=(const SingleFlightCache &) = delete;

    // The kept value of `key`, or what load() returns (null on failure).
    // `bytes(value)` gives a loaded value's size; a value that `keep(value)`
    // refuses is returned without being kept.
    template <class Load, class Bytes, class Keep>
    Ptr get(const Key &key, Load &&load, Bytes &&bytes, Keep &&keep)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            auto it = entries_.find(key);
            if (it != entries_.end()) {
                ++hits_;
                it->second.last_use = ++clock_;
                return it->second.value;
            }
            if (loading_.insert(key).second) break;
            loaded_.wait(lock, [&] { return loading_.count(key) == 0; });
        }
        ++misses_;
        lock.unlock();

        Ptr value;
        try {
            value = load();
        } catch (...) {
            finish(key);
            throw;
        }

        lock.lock();
        if (value && keep(*value)) insert(key, value, static_cast<uint64_t>(bytes(*value)));
        loading_.erase(key);
        lock.unlock();
        loaded_.notify_all();
        return value;
    }

    CacheStats stats() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return CacheStats{hits_, misses_, evictions_, resident_, budget_, entries_.size()};
    }

    // Runs f(stats) under the cache mutex (for a log line written as one).
    template <class F>
    void with_stats(F &&f) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        f(CacheStats{hits_, misses_, evictions_, resident_, budget_, entries_.size()});
    }

private:
    struct Entry {
        Ptr value;
        uint64_t bytes = 0;
        uint64_t last_use = 0;
    };

    void finish(const Key &key)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            loading_.erase(key);
        }
        loaded_.notify_all();
    }

    // Under the mutex.
    void insert(const Key &key, Ptr value, uint64_t bytes)
    {
        if (admission_ == CacheAdmission::FitWithinBudget) {
            if (bytes > budget_) return;
            while (resident_ > budget_ - bytes && evict_oldest(false)) {
            }
        } else {
            while (budget_ < resident_ + bytes && evict_oldest(true)) {
            }
        }
        entries_[key] = Entry{std::move(value), bytes, ++clock_};
        resident_ += bytes;
    }

    // Removes the entry with the oldest use (among those no user holds when
    // `unheld_only`); false when there is none.
    bool evict_oldest(bool unheld_only)
    {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (unheld_only && it->second.value.use_count() > 1) continue;
            if (oldest == entries_.end() || it->second.last_use < oldest->second.last_use) oldest = it;
        }
        if (oldest == entries_.end()) return false;
        resident_ -= oldest->second.bytes;
        entries_.erase(oldest);
        ++evictions_;
        return true;
    }

    mutable std::mutex mutex_;
    std::condition_variable loaded_;
    std::set<Key> loading_;
    std::map<Key, Entry> entries_;
    uint64_t budget_;
    CacheAdmission admission_;
    uint64_t resident_ = 0, clock_ = 0;
    uint64_t hits_ = 0, misses_ = 0, evictions_ = 0;
};

}  // namespace varelto::mvs
