/*
 * Hands out depth maps and colour images by moving heap-allocated entries between two maps; an
 * image is in at most one of them at a time. A depth request updates the byte limit, then tries
 * the resident map, then the retained one, and calls the loader only when neither has the pixels.
 * Making room for a view pushes the least recently requested one into retention. A colour request
 * serves only resident views, so the depth request has to come first. The limit, the trimming and
 * the retention share one running byte total, which must equal the sum of the retained entries'
 * recorded sizes.
 */
#include "dense/fusion/fusion_view_cache.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>

#include "core/util/system_memory.h"

namespace varelto::mvs {

// One view, held by exactly one owner at a time. last_use ranks it while resident, retention_order
// while retained, and color_restored marks a colour that was carried over instead of loaded.
struct FusionViewCache::Entry {
    int image = -1;
    DepthMap map;
    FusionColorImage color;
    uint64_t last_use = 0;
    uint64_t retention_order = 0;
    uint64_t bytes = 0;  // while retained
    bool color_restored = false;

    bool has_depth() const { return !map.pixels.empty(); }
    bool has_color() const { return !color.bytes.empty(); }
    // 48 bytes a reserved depth pixel, 192 for the record, the colour bytes.
    uint64_t size() const
    {
        // Capacity is counted, not size, because that is what the vector occupies. 100 pixels and
        // a 300-byte colour give (100 + 4) * 48 + 300 = 5,292.
        return (static_cast<uint64_t>(map.pixels.capacity()) + 4) * 48 + color.bytes.capacity();
    }
    // Swapping with an empty vector releases the storage; clear() would keep the capacity, and
    // size() would not shrink.
    void drop_depth() { std::vector<DepthPixel>().swap(map.pixels); }
};

namespace {

using Clock = std::chrono::steady_clock;

uint64_t micros_since(Clock::time_point start)
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

}  // namespace

FusionViewCache::FusionViewCache(uint64_t capacity, uint64_t budget, DepthLoader depth, ColorLoader color,
                                 Admission admit, MemoryProbe probe, uint64_t depth_reserve, uint64_t color_reserve,
                                 uint64_t memory_floor)
    : capacity_(std::max<uint64_t>(capacity, 1)),
      budget_(budget),
      depth_loader_(std::move(depth)),
      color_loader_(std::move(color)),
      admit_(std::move(admit)),
      probe_(std::move(probe)),
      depth_reserve_(depth_reserve),
      color_reserve_(color_reserve),
      floor_(memory_floor)
{
    resident_.max_load_factor(0.5f);
    // With this many slots reserved, inserting up to the capacity causes no rehash.
    resident_.reserve(4 * capacity_ + 4);
}

// Defined here because destroying the maps needs the complete Entry, which the header only
// declares.
FusionViewCache::~FusionViewCache() = default;

// Sets the limit to the smaller of the budget and what remains of free memory after the reserve
// and the floor, then trims down to it. A budget of 0 leaves the limit at its initial 0.
void FusionViewCache::set_limit(uint64_t reserve)
{
    if (budget_ == 0) return;
    limit_ = budget_;
    if (probe_) {
        const uint64_t free_bytes = probe_();
        // Retained bytes count as available since they can be given back. A probe result of 0
        // makes the limit 0 whatever is retained.
        const uint64_t counted = free_bytes ? free_bytes + c_.retained_bytes : 0;
        const uint64_t need = reserve + floor_;
        // The comparison comes before the subtraction so that the unsigned difference cannot wrap.
        limit_ = std::min(budget_, need < counted ? counted - need : 0);
    }
    trim(limit_);
}

FusionViewCache::Entry *FusionViewCache::oldest_retained(bool with_depth)
{
    Entry *best = nullptr;
    for (auto &[image, entry] : retained_) {
        if (with_depth && !entry->has_depth()) continue;
        if (!best || entry->retention_order < best->retention_order) best = entry.get();
    }
    return best;
}

// The recorded size is subtracted before the erase, which destroys the entry. Only entries lost
// from retention count as evictions, not views leaving the resident area.
void FusionViewCache::drop_retained(Entry *entry)
{
    c_.retained_bytes -= entry->bytes;
    ++c_.evictions;
    retained_.erase(entry->image);
}

void FusionViewCache::resize_retained(Entry *entry)
{
    const uint64_t now = entry->size();
    c_.retained_bytes = c_.retained_bytes - entry->bytes + now;
    entry->bytes = now;
}

// Strips depth from the oldest entries first and drops whole entries only when none has depth
// left. Every entry counts at least 192 bytes, so a limit of 0 empties the area.
void FusionViewCache::trim(uint64_t limit)
{
    while (c_.retained_bytes > limit && !retained_.empty()) {
        Entry *victim = oldest_retained(true);
        if (!victim) {
            drop_retained(oldest_retained(false));
            continue;
        }
        victim->drop_depth();
        ++c_.depth_discards;
        if (victim->has_color())
            resize_retained(victim);
        else
            drop_retained(victim);
    }
}

// Takes the entry out together with its bytes, so neither the limit nor a following eviction
// counts it any more.
std::unique_ptr<FusionViewCache::Entry> FusionViewCache::take_retained(int image)
{
    const auto it = retained_.find(image);
    if (it == retained_.end()) return nullptr;
    std::unique_ptr<Entry> entry = std::move(it->second);
    retained_.erase(it);
    c_.retained_bytes -= entry->bytes;
    entry->bytes = 0;
    return entry;
}

void FusionViewCache::evict(int kept)
{
    if (resident_.size() < capacity_) return;
    auto victim = resident_.end();
    for (auto it = resident_.begin(); it != resident_.end(); ++it) {
        // The kept view is passed over even when it is the oldest; if no other view is resident,
        // nothing leaves.
        if (it->first == kept) continue;
        if (victim == resident_.end() || it->second->last_use < victim->second->last_use) victim = it;
    }
    if (victim == resident_.end()) return;
    std::unique_ptr<Entry> entry = std::move(victim->second);
    resident_.erase(victim);
    retain(std::move(entry));
}

// Tries to keep a view that left the resident area; on the early returns the entry is freed. Past
// the first check the entry fits the limit alone, so emptying the area always makes enough room.
void FusionViewCache::retain(std::unique_ptr<Entry> entry)
{
    if (budget_ == 0) return;
    uint64_t a = entry->size();
    if (a > limit_) {
        if (entry->has_color()) {
            entry->drop_depth();
            ++c_.depth_discards;
            a = entry->size();
        }
        if (a > limit_) return;
    }
    while (c_.retained_bytes + a > limit_) {
        Entry *older = oldest_retained(true);
        if (!older) {
            // No older entry has depth left, so the newcomer gives up its own, provided a colour
            // remains worth keeping.
            if (entry->has_depth() && entry->has_color()) {
                entry->drop_depth();
                ++c_.depth_discards;
                a = entry->size();
            }
            break;
        }
        older->drop_depth();
        ++c_.depth_discards;
        if (older->has_color())
            resize_retained(older);
        else
            drop_retained(older);
    }
    for (;;) {
        if (c_.retained_bytes + a <= limit_ || retained_.empty()) {
            try {
                entry->bytes = a;
                entry->retention_order = ++retention_counter_;
                // The key is copied out first because the entry is moved in the same call. The
                // byte total is raised only after the insertion succeeded.
                const int image = entry->image;
                retained_.emplace(image, std::move(entry));
            } catch (const std::bad_alloc &) {
                trim(0);
                ++c_.allocation_fallbacks;
                return;
            }
            c_.retained_bytes += a;
            c_.peak_retained_bytes = std::max(c_.peak_retained_bytes, c_.retained_bytes);
            return;
        }
        drop_retained(oldest_retained(false));
    }
}

const DepthMap *FusionViewCache::get_depth(int image, int kept)
{
    // Each request gets its own number, so two resident views never tie for the oldest.
    ++use_counter_;
    set_limit(0);
    if (const auto it = resident_.find(image); it != resident_.end()) {
        it->second->last_use = use_counter_;
        ++c_.hits;
        return &it->second->map;
    }
    // A refused view returns before anything is counted, evicted or loaded.
    if (!depth_loader_ || (admit_ && !admit_(image))) return nullptr;
    ++c_.active_misses;
    // Taken out before the eviction below, which could otherwise drop this very entry to make
    // room.
    std::unique_ptr<Entry> old = take_retained(image);
    if (old && old->has_depth()) {
        evict(kept);
        old->last_use = use_counter_;
        old->color_restored = old->has_color();
        // The pointer outlives the move into the map, because only the owning pointer moves and
        // the entry stays where it is on the heap.
        const DepthMap *map = &old->map;
        resident_.emplace(image, std::move(old));
        ++c_.retained_hits;
        return map;
    }
    set_limit(depth_reserve_);
    evict(kept);
    auto entry = std::make_unique<Entry>();
    entry->image = image;
    if (old) entry->color = std::move(old->color);
    const Clock::time_point start = Clock::now();
    bool loaded = false, retry = false;
    try {
        loaded = depth_loader_(image, entry->map);
    } catch (const std::bad_alloc &) {
        // Nothing to give back: the failure is the caller's.
        if (retained_.empty() && !entry->has_color()) throw;
        retry = true;
    }
    if (retry) {
        trim(0);
        entry->color = FusionColorImage{};
        ++c_.allocation_fallbacks;
        // Clears whatever the failed attempt left behind. A second bad_alloc is not caught and
        // reaches the caller.
        entry->map = DepthMap{};
        loaded = depth_loader_(image, entry->map);
    }
    c_.depth_load_us += micros_since(start);
    if (!loaded) return nullptr;
    entry->map.id = image;
    entry->last_use = use_counter_;
    // A carried-over colour is kept only if it matches the size of the newly loaded map.
    if (entry->color.width != entry->map.width || entry->color.height != entry->map.height)
        entry->color = FusionColorImage{};
    entry->color_restored = entry->has_color();
    const DepthMap *map = &entry->map;
    resident_.emplace(image, std::move(entry));
    ++c_.loads;
    return map;
}

// Does not refresh last_use: only depth requests protect a view from replacement. An empty colour
// does not count as present, so the loader is asked again on the next request.
const FusionColorImage *FusionViewCache::get_color(int image)
{
    const auto it = resident_.find(image);
    if (it == resident_.end()) return nullptr;
    Entry &entry = *it->second;
    if (entry.has_color()) {
        ++c_.color_hits;
        if (entry.color_restored) {
            ++c_.color_restores;
            entry.color_restored = false;
        }
        return &entry.color;
    }
    if (color_loader_) {
        set_limit(color_reserve_);
        const Clock::time_point start = Clock::now();
        try {
            entry.color = color_loader_(image, entry.map);
        } catch (const std::bad_alloc &) {
            // Without retained views there is nothing to release, so a retry would gain nothing.
            if (retained_.empty()) throw;
            trim(0);
            ++c_.allocation_fallbacks;
            entry.color = color_loader_(image, entry.map);
        }
        c_.color_load_us += micros_since(start);
        ++c_.color_loads;
    }
    return &entry.color;
}

std::vector<int> FusionViewCache::resident_images() const
{
    std::vector<int> images;
    images.reserve(resident_.size());
    for (const auto &item : resident_) images.push_back(item.first);
    // The map's iteration order is unspecified; sorting makes the result comparable.
    std::sort(images.begin(), images.end());
    return images;
}

}  // namespace varelto::mvs
