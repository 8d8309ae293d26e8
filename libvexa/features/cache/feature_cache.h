// The features of photos kept in memory for the pairs of one matching run,
// within a byte budget, least recently used photos evicted first; and the
// engine's measure of available host memory.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>

#include "vexa/features.h"

namespace varelto {

// One photo's feature array (guarded heap), freed with the last handle.
struct SiftCachedFeatures {
    fpt_t *features = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;  // records allocated
    SiftCachedFeatures() = default;
    ~SiftCachedFeatures();
    SiftCachedFeatures(const SiftCachedFeatures &) = delete;
    SiftCachedFeatures &operator=(const SiftCachedFeatures &) = delete;
};
using SiftFeatureHandle = std::shared_ptr<const SiftCachedFeatures>;

// Available physical memory in bytes (MemAvailable), 0 when it cannot be read.
uint64_t sift_available_memory();

// The number of parallel match workers for a device: within half its free
// memory and a quarter of the available host memory, the hardware threads
// and `requested`; 1 when a device query fails. On the processor (device
// < 0) the OpenMP thread count, at most `requested`.
int32_t sift_match_worker_count(const vexa_t *ctx, int device, int32_t requested);

// Reads a photo's features from the feature store: an empty handle when it
// has none or the read fails.
SiftFeatureHandle sift_feature_cache_load(vexa_t *ctx, int32_t id);

// Used from one thread only.
class SiftFeatureCache {
public:
    using Loader = std::function<SiftFeatureHandle(int32_t id)>;
    explicit SiftFeatureCache(uint64_t budget) : budget_(budget) {}

    // The photo's features, from memory or through the loader. Features
    // larger than the whole budget are returned without being kept.
    SiftFeatureHandle get(int32_t id, const Loader &loader);
    // Drops the least recently used photo (nothing when empty).
    void evict();
    // Sets the budget and evicts until the held bytes fit it.
    void set_budget(uint64_t bytes);
    // Budget = a quarter of the available memory plus what is held (0 when
    // the available memory is unknown).
    void trim();

    uint64_t budget() const { return budget_; }
    uint64_t resident() const { return resident_; }
    uint64_t hits() const { return hits_; }
    uint64_t misses() const { return misses_; }
    size_t size() const { return map_.size(); }

private:
    struct Entry {
        SiftFeatureHandle handle;
        uint64_t bytes = 0;
        std::list<int32_t>::iterator place;
    };
    struct IdHash {
        size_t operator()(int32_t id) const noexcept;
    };
    uint64_t budget_ = 0, resident_ = 0, hits_ = 0, misses_ = 0;
    std::list<int32_t> recency_;  // most recently used first
    std::unordered_map<int32_t, Entry, IdHash> map_{8};
};

}  // namespace varelto
