/*
 * Shares corrected photos between threads within a byte budget and works out how many workers
 * memory and hardware allow. A request looks in the map under the lock, loads without it on a
 * miss, then locks again to keep the result if it fits.
 */
#include "mesh/texture_images/texture_image_cache.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

#include <omp.h>

#include "core/util/system_memory.h"
#include "mesh/texture_scene/texture_scene.h"

namespace varelto::mvs {

TextureImageCache::TextureImageCache(vexa_t *ctx, uint64_t budget, Loader load)
    : ctx_(ctx), load_(std::move(load)), budget_(budget)
{
    images_.max_load_factor(1.0f);
    images_.rehash(8);
}

TextureImagePtr TextureImageCache::get(int photo_id)
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        const auto found = images_.find(photo_id);
        if (found != images_.end()) {
            ++hits_;
            return found->second;
        }
        // Counted before the load is tried, so failed loads and parallel loads of one photo each
        // add to the figure.
        ++loads_;
    }
    TextureImagePtr loaded = load_ ? load_(ctx_, photo_id) : load_corrected_texture_image(ctx_, photo_id);
    if (!loaded) return nullptr;
    std::lock_guard<std::mutex> lock(lock_);
    // Another thread may have stored the same photo meanwhile; its copy wins and is not charged
    // twice.
    const auto found = images_.find(photo_id);
    if (found != images_.end()) return found->second;
    const uint64_t charge = loaded->charge();
    // Subtracting from the budget, not adding to retained_, avoids overflow. An image that does
    // not fit is still returned and lives as long as its holders.
    if (budget_ >= retained_ && budget_ - retained_ >= charge) {
        images_.emplace(photo_id, loaded);
        retained_ += charge;
    }
    return loaded;
}

TextureImageCache::Counters TextureImageCache::counters() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return {hits_, loads_, retained_, budget_};
}

TextureImagePtr get_texture_image(const TextureScene &scene, int photo_id)
{
    if (scene.image_cache) return scene.image_cache->get(photo_id);
    return load_corrected_texture_image(scene.owner, photo_id);
}

uint64_t texture_cache_budget(uint64_t available) { return std::min<uint64_t>(available / 16, 536870912ull); }

uint64_t texture_cache_budget() { return texture_cache_budget(available_memory()); }

// With 8 GiB available and 1 GiB per worker, half the memory holds 4 workers. A zero or negative
// cap still ends at 1.
int parallel_worker_count(uint64_t bytes_per_worker, int cap, uint64_t available, unsigned hardware_threads)
{
    // Without an estimate nothing is known of the need: one worker.
    const uint64_t by_memory = bytes_per_worker ? available / 2 / bytes_per_worker : 1;
    uint64_t n = std::min<uint64_t>(by_memory, std::max(hardware_threads, 1u));
    n = std::min<uint64_t>(n, static_cast<uint64_t>(std::max(cap, 0)));
    n = std::min<uint64_t>(n, INT_MAX);
    return static_cast<int>(std::max<uint64_t>(n, 1));
}

namespace {
// Atomic, as the limit may be set while other threads size their teams.
std::atomic<int> worker_limit{0};
}

void set_parallel_worker_limit(int limit) { worker_limit = std::max(limit, 0); }

int parallel_worker_count(uint64_t bytes_per_worker, int cap)
{
    const int limit = worker_limit.load();
    if (limit > 0) cap = std::min(cap, limit);
    // The workers are an OpenMP team: a process started with a smaller
    // OpenMP limit (OMP_NUM_THREADS) keeps to it.
    const unsigned threads =
        std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(std::max(omp_get_max_threads(), 1)));
    return parallel_worker_count(bytes_per_worker, cap, available_memory(), threads);
}

}  // namespace varelto::mvs
