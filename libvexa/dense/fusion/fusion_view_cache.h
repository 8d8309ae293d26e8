// The views that depth fusion works with: their final depth maps and, on
// request, their colour images. A resident area of at most `capacity` views,
// replaced least recently used first, hands them out; views leaving it go to
// a retention area bounded in bytes instead of being freed, so that a view
// needed again is restored without reading or decoding it again. When room
// runs short a retained view first gives up its depth pixels (keeping its
// colour) and only then disappears. The retention limit follows the
// machine's free memory before every load. The cache does not read anything
// itself: the caller hands it the loaders. Single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/util/system_memory.h"
#include "dense/depthmap/depth_map.h"
#include "dense/images/image_pyramid.h"

namespace varelto::mvs {

struct FusionCacheCounters {
    uint64_t loads = 0, hits = 0, active_misses = 0;
    uint64_t color_loads = 0, color_hits = 0, retained_hits = 0;
    uint64_t evictions = 0, allocation_fallbacks = 0, color_restores = 0, depth_discards = 0;
    uint64_t depth_load_us = 0, color_load_us = 0;
    uint64_t retained_bytes = 0, peak_retained_bytes = 0;
};

class FusionViewCache {
public:
    using DepthLoader = std::function<bool(int image, DepthMap &out)>;
    using ColorLoader = std::function<FusionColorImage(int image, const DepthMap &map)>;
    using Admission = std::function<bool(int image)>;
    using MemoryProbe = std::function<uint64_t()>;

    FusionViewCache(uint64_t capacity, uint64_t budget, DepthLoader depth, ColorLoader color, Admission admit,
                    MemoryProbe probe, uint64_t depth_reserve, uint64_t color_reserve, uint64_t memory_floor);
    ~FusionViewCache();
    FusionViewCache(const FusionViewCache &) = delete;
    FusionViewCache &operator=(const FusionViewCache &) = delete;

    // The view's depth map, loaded when it is not resident; null when it
    // cannot be had. Valid until the view leaves the resident area; `kept`
    // (or -1) is never evicted by this call.
    const DepthMap *get_depth(int image, int kept = -1);
    // The resident view's colour image (loaded on first request; possibly
    // empty); null when the view is not resident.
    const FusionColorImage *get_color(int image);
    std::vector<int> resident_images() const;

    uint64_t capacity() const { return capacity_; }
    uint64_t budget() const { return budget_; }
    uint64_t limit() const { return limit_; }
    size_t retained_count() const { return retained_.size(); }
    const FusionCacheCounters &counters() const { return c_; }

    struct Entry;

private:
    void set_limit(uint64_t reserve);
    void trim(uint64_t limit);
    void evict(int kept);
    void retain(std::unique_ptr<Entry> entry);
    std::unique_ptr<Entry> take_retained(int image);
    Entry *oldest_retained(bool with_depth);
    void drop_retained(Entry *entry);
    void resize_retained(Entry *entry);

    uint64_t capacity_, budget_, limit_ = 0;
    DepthLoader depth_loader_;
    ColorLoader color_loader_;
    Admission admit_;
    MemoryProbe probe_;
    uint64_t depth_reserve_, color_reserve_, floor_;
    uint64_t use_counter_ = 0, retention_counter_ = 0;
    FusionCacheCounters c_;
    std::unordered_map<int, std::unique_ptr<Entry>> resident_;
    std::unordered_map<int, std::unique_ptr<Entry>> retained_;
};

}  // namespace varelto::mvs
