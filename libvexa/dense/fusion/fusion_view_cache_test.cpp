// The fusion view cache: resident views replaced least recently used first,
// retention bounded in bytes and by the probed free memory, colour kept
// across retention, and an exhausted allocation answered once.
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dense/fusion/fusion_view_cache.h"

namespace varelto::mvs {
namespace {

constexpr uint64_t kMiB = 1048576;

// Loaders that count their calls and make 10 x 10 maps (4,992 bytes each
// with the record) and 10 x 10 colour images.
struct Loaders {
    // Calls are recorded before a load can throw or fail, so these lists show attempts, not
    // successes.
    std::vector<int> depth_calls, color_calls;
    int throw_next = 0;  // bad_alloc from the next n depth loads

    // Reserves and floor are 0, so the limit is simply the smaller of the budget and the free
    // bytes plus those already retained.
    FusionViewCache make(uint64_t capacity, uint64_t budget, uint64_t free_bytes = 64 * kMiB,
                         FusionViewCache::Admission admit = nullptr)
    {
        // The loaders capture this object's address, so it has to outlive the cache and stay in
        // place. The cache is not copyable; returning it as a temporary builds it directly in the
        // caller's variable.
        return FusionViewCache(
            capacity, budget,
            [this](int image, DepthMap &out) {
                depth_calls.push_back(image);
                if (throw_next > 0) {
                    --throw_next;
                    throw std::bad_alloc();
                }
                out.resize(10, 10);
                // View 99 fails after its map has been filled, so a false result must be enough to
                // keep it out.
                return image != 99;
            },
            [this](int image, const DepthMap &map) {
                color_calls.push_back(image);
                return FusionColorImage{map.width, map.height, std::vector<uint8_t>(size_t(map.width * map.height * 3), 7)};
            },
            std::move(admit), [free_bytes] { return free_bytes; }, 0, 0, 0);
    }
};

// Runs each request list on a fresh cache of capacity 4. With a budget of 5,000 and colours
// loaded, view 1 leaves at 5,292 bytes, loses its depth and is retained at 492. Asking for it
// again therefore needs a sixth load and is no retained hit.
TEST(FusionViewCache, ResidentAreaAndRetention)
{
    struct Case {
        const char *what;
        uint64_t budget, free_bytes;
        std::vector<std::pair<int, int>> requests;  // (image, kept)
        bool colour_first;                           // colour of every view on load
        std::vector<int> resident;
        uint64_t loads, hits, retained_hits, active_misses, evictions;
        std::vector<int> depth_calls;
    } cases[] = {
        {"capacity 4, five views: the first leaves", 0, 64 * kMiB,
         {{1, -1}, {2, -1}, {3, -1}, {4, -1}, {5, -1}}, false, {2, 3, 4, 5}, 5, 0, 0, 5, 0, {1, 2, 3, 4, 5}},
        {"the kept view stays", 0, 64 * kMiB,
         {{1, -1}, {2, -1}, {3, -1}, {4, -1}, {5, 1}}, false, {1, 3, 4, 5}, 5, 0, 0, 5, 0, {1, 2, 3, 4, 5}},
        {"a resident view is a hit", 0, 64 * kMiB, {{1, -1}, {1, -1}}, false, {1}, 1, 1, 0, 1, 0, {1}},
        {"budget 0: an evicted view is read again", 0, 64 * kMiB,
         {{1, -1}, {2, -1}, {3, -1}, {4, -1}, {5, -1}, {1, -1}}, false, {1, 3, 4, 5}, 6, 0, 0, 6, 0,
         {1, 2, 3, 4, 5, 1}},
        {"retained with depth: a retained hit, no load", 1 * kMiB, 512 * kMiB,
         {{1, -1}, {2, -1}, {3, -1}, {4, -1}, {5, -1}, {1, -1}}, false, {1, 3, 4, 5}, 5, 0, 1, 6, 0,
         {1, 2, 3, 4, 5}},
        {"probe 0: limit 0, nothing retained", 1 * kMiB, 0,
         {{1, -1}, {2, -1}, {3, -1}, {4, -1}, {5, -1}, {1, -1}}, true, {1, 3, 4, 5}, 6, 0, 0, 6, 0,
         {1, 2, 3, 4, 5, 1}},
        {"room for colour only: depth discarded, colour reused", 5000, 512 * kMiB,
         {{1, -1}, {2, -1}, {3, -1}, {4, -1}, {5, -1}, {1, -1}}, true, {1, 3, 4, 5}, 6, 0, 0, 6, 0,
         {1, 2, 3, 4, 5, 1}},
        {"a failed load leaves the view out", 0, 64 * kMiB, {{99, -1}}, false, {}, 0, 0, 0, 1, 0, {99}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Loaders l;
        FusionViewCache cache = l.make(4, c.budget, c.free_bytes);
        for (auto [image, kept] : c.requests) {
            cache.get_depth(image, kept);
            // Colour is requested while the view is still resident, so it travels along when a
            // later request evicts the view.
            if (c.colour_first) cache.get_color(image);
        }
        EXPECT_EQ(cache.resident_images(), c.resident);
        const FusionCacheCounters &k = cache.counters();
        EXPECT_EQ(k.loads, c.loads);
        EXPECT_EQ(k.hits, c.hits);
        EXPECT_EQ(k.retained_hits, c.retained_hits);
        EXPECT_EQ(k.active_misses, c.active_misses);
        EXPECT_EQ(l.depth_calls, c.depth_calls);
        if (c.budget == 0 || c.free_bytes == 0) {
            // The peak would also reveal an entry that was retained briefly and dropped again,
            // which the final count cannot show.
            EXPECT_EQ(k.peak_retained_bytes, 0u);
            EXPECT_EQ(cache.retained_count(), 0u);
        }
    }
}

// Capacity 1 makes every new view push out the previous one, so each step exercises the retention.
TEST(FusionViewCache, ColourKeptAcrossRetentionWithoutDepth)
{
    Loaders l;
    // 5,000 bytes hold a colour-only entry (192 + 300) but not one with depth (4,992 + 300).
    FusionViewCache cache = l.make(1, 5000, 512 * kMiB);
    ASSERT_NE(cache.get_depth(1), nullptr);
    ASSERT_EQ(cache.get_color(1)->bytes.size(), 300u);
    ASSERT_NE(cache.get_depth(2), nullptr);  // 1 retained, without depth
    EXPECT_EQ(cache.counters().depth_discards, 1u);
    EXPECT_EQ(cache.retained_count(), 1u);
    // View 1's 492 bytes leave the total before view 2 is evicted, so view 2 fits with its 4,992.
    // Counted together they would come to 5,484, over the 5,000 limit.
    ASSERT_NE(cache.get_depth(1), nullptr);  // read again, its colour reused
    EXPECT_EQ(l.depth_calls, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(cache.get_color(1)->bytes.size(), 300u);
    // The single call is the one from the first request; the second was answered from the
    // carried-over image.
    EXPECT_EQ(l.color_calls, (std::vector<int>{1}));
    EXPECT_EQ(cache.counters().color_restores, 1u);
}

TEST(FusionViewCache, RejectedViewsAndExhaustedMemory)
{
    {
        Loaders l;
        FusionViewCache cache = l.make(4, 0, 64 * kMiB, [](int image) { return image != 3; });
        EXPECT_EQ(cache.get_depth(3), nullptr);
        // The admission check comes before the miss is counted.
        EXPECT_EQ(cache.counters().active_misses, 0u);
        EXPECT_TRUE(l.depth_calls.empty());
        EXPECT_EQ(cache.get_color(3), nullptr);  // not resident
    }
    {
        // Nothing to give back: the failure reaches the caller.
        Loaders l;
        FusionViewCache cache = l.make(4, 1 * kMiB, 512 * kMiB);
        l.throw_next = 1;
        // Neither a retained view nor a carried-over colour exists here, so the exception is
        // passed on without a retry.
        EXPECT_THROW(cache.get_depth(1), std::bad_alloc);
    }
    {
        // With a retained view: emptied, one retry that succeeds.
        Loaders l;
        FusionViewCache cache = l.make(1, 1 * kMiB, 512 * kMiB);
        cache.get_depth(1);
        cache.get_depth(2);  // 1 retained
        ASSERT_EQ(cache.retained_count(), 1u);
        l.throw_next = 1;
        // View 2 is evicted into retention before the load, so views 1 and 2 are both retained
        // when it throws. Neither has colour, so giving up their depth removes them entirely.
        EXPECT_NE(cache.get_depth(3), nullptr);
        EXPECT_EQ(cache.counters().allocation_fallbacks, 1u);
        EXPECT_EQ(cache.retained_count(), 0u);
        // View 3 appears twice: the attempt that threw and the retry.
        EXPECT_EQ(l.depth_calls, (std::vector<int>{1, 2, 3, 3}));
    }
    {
        // A second failure propagates.
        Loaders l;
        FusionViewCache cache = l.make(1, 1 * kMiB, 512 * kMiB);
        cache.get_depth(1);
        cache.get_depth(2);
        // Two failures cover both the first attempt and the only retry.
        l.throw_next = 2;
        EXPECT_THROW(cache.get_depth(3), std::bad_alloc);
    }
}

}  // namespace
}  // namespace varelto::mvs
