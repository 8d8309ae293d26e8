// The corrected photos of one tile, shared by all its levels and by the
// threads of the visibility stage, within a byte budget; and the memory
// figures that size texturing's cache and its workers.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "mesh/texture_images/corrected_texture_image.h"

namespace varelto::mvs {

struct TextureScene;

class TextureImageCache {
public:
    struct Counters {
        uint64_t hits = 0, loads = 0, retained = 0, budget = 0;
    };
    // `load` replaces load_corrected_texture_image (tests).
    using Loader = std::function<TextureImagePtr(vexa_t *, int)>;

    TextureImageCache(vexa_t *ctx, uint64_t budget, Loader load = {});

    // The photo's corrected image, loaded outside the lock on a miss and
    // kept while it fits the budget; never evicts. Null when it cannot be
    // loaded.
    TextureImagePtr get(int photo_id);
    // The four figures, read together under the lock.
    Counters counters() const;
    vexa_t *context() const { return ctx_; }

private:
    vexa_t *ctx_;
    Loader load_;
    mutable std::mutex lock_;
    uint64_t hits_ = 0, loads_ = 0, retained_ = 0;
    const uint64_t budget_;
    std::unordered_map<int32_t, TextureImagePtr> images_;
};

// Through the scene's cache, or loaded directly (and not kept) when the
// scene has none.
TextureImagePtr get_texture_image(const TextureScene &scene, int photo_id);

// The smaller of available_memory() / 16 and 512 MiB (0 when memory cannot
// be read).
uint64_t texture_cache_budget();
uint64_t texture_cache_budget(uint64_t available);

// Workers whose `bytes_per_worker` fit into half the available memory, at
// most the hardware threads (and the process's OpenMP thread limit) and
// `cap`; at least 1, and 1 without an estimate (`bytes_per_worker` 0).
int parallel_worker_count(uint64_t bytes_per_worker, int cap);
// Caps every later parallel_worker_count (0: no cap), for runs that must
// keep to fewer threads.
void set_parallel_worker_limit(int limit);
int parallel_worker_count(uint64_t bytes_per_worker, int cap, uint64_t available, unsigned hardware_threads);

}  // namespace varelto::mvs
