/*
 * Keeps loaded feature arrays in memory up to a byte budget and sizes the pool of match workers. A
 * lookup goes through the map; a miss calls the loader and, if the result fits, evicts from the
 * old end of the recency list before storing it. Map, list and resident byte count must change
 * together. Callers share ownership through handles, so eviction never frees features still in
 * use.
 */
#include "feature_cache.h"

#include "../sift/cuda_engine.h"
#include "../sift/gpu_extraction.h"
#include "core/util/system_memory.h"

#include <omp.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace varelto {

SiftCachedFeatures::~SiftCachedFeatures() { safe_free(features); }

uint64_t sift_available_memory() { return available_physical_memory(); }

int32_t sift_match_worker_count(const vexa_t *ctx, int device, int32_t requested)
{
    // The processor matches as many pairs at once as it runs threads.
    if (device < 0) return std::max(1, std::min(requested, static_cast<int32_t>(omp_get_max_threads())));
    const SiftCudaEngine *engine = sift_cuda_engine();
    if (!engine || !engine->set_device(device)) return 1;
    // The photo with the most features sets the memory need of a worker; starting at 1 keeps that
    // size above zero.
    int max_features = 1;
    for (int i = 0; ctx && i < ctx->npht; ++i) max_features = std::max(max_features, ctx->pht[i].nf);
    uint64_t free_device = 0, total = 0;
    if (!engine->memory_info(free_device, total)) return 1;
    return sift_match_worker_limit(free_device, sift_available_memory(), max_features,
                                   std::thread::hardware_concurrency(), requested);
}

SiftFeatureHandle sift_feature_cache_load(vexa_t *ctx, int32_t id)
{
    fpt_t *array = nullptr;
    int capacity = 0;
    const int n = vexa_import_fpt_ext(ctx, id, &capacity, &array);
    if (n < 1 || !array) {
        safe_free(array);
        return {};
    }
    auto f = std::make_shared<SiftCachedFeatures>();
    f->features = array;
    f->count = n;
    f->capacity = capacity;
    return f;
}

size_t SiftFeatureCache::IdHash::operator()(int32_t id) const noexcept
{
    // 64-bit FNV-1a over the id's four bytes, low byte first.
    uint64_t h = 14695981039346656037ULL;
    const uint32_t v = static_cast<uint32_t>(id);
    for (int i = 0; i < 4; ++i) {
        h ^= (v >> (8 * i)) & 0xffu;
        h *= 1099511628211ULL;
    }
    return static_cast<size_t>(h);
}

SiftFeatureHandle SiftFeatureCache::get(int32_t id, const Loader &loader)
{
    if (auto it = map_.find(id); it != map_.end()) {
        ++hits_;
        // Splicing moves the node without invalidating the iterator stored in the entry.
        recency_.splice(recency_.begin(), recency_, it->second.place);
        return it->second.handle;
    }
    ++misses_;
    SiftFeatureHandle handle = loader ? loader(id) : SiftFeatureHandle{};
    if (!handle) return handle;
    const uint64_t records = static_cast<uint64_t>(std::max(handle->count, handle->capacity));
    const uint64_t bytes = records * sizeof(fpt_t);
    // Refusing oversized arrays first guarantees that the eviction loop can make room. The
    // subtraction there cannot wrap, as resident_ never exceeds budget_.
    if (records == 0 || bytes > budget_) return handle;
    while (!recency_.empty() && budget_ - resident_ < bytes) evict();
    recency_.push_front(id);
    // The entry needs the list iterator, so the id goes in first and is taken out again if the map
    // insertion throws.
    try {
        map_.emplace(id, Entry{handle, bytes, recency_.begin()});
    } catch (...) {
        recency_.pop_front();
        throw;
    }
    resident_ += bytes;
    return handle;
}

void SiftFeatureCache::evict()
{
    if (recency_.empty()) return;
    const int32_t id = recency_.back();
    if (auto it = map_.find(id); it != map_.end()) {
        resident_ -= it->second.bytes;
        map_.erase(it);
    }
    recency_.pop_back();
}

void SiftFeatureCache::set_budget(uint64_t bytes)
{
    budget_ = bytes;
    while (resident_ > budget_ && !recency_.empty()) evict();
}

void SiftFeatureCache::trim()
{
    const uint64_t available = sift_available_memory();
    // Held bytes no longer count as available, so they are added back: 6 GiB available and 2 GiB
    // held give a budget of 2 GiB.
    set_budget(available == 0 ? 0 : (available + resident_) / 4);
}

}  // namespace varelto
